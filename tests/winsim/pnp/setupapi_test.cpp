// SetupAPI's view of the device tree, as a program reaches it: device information sets of
// present and registered devices, properties with Windows' sizes, types and errors, device
// interfaces, setup classes, and remote machine names refused.
#include "pnp_fixture.h"

#include <cstring>

#include <setupapi.h>
#include <cfgmgr32.h>

namespace pnptest {
namespace {

using SetupApiTest = PnpTest;

// The setup class of COM and LPT ports, spelled out so that the lookups by name are checked
// against an independent value.
const GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// A record whose cbSize is set, as SetupAPI's callers pass them.
template <typename T> T Sized() {
    // Value initialization zeroes the other fields. A cbSize that is not the structure's size is
    // refused with ERROR_INVALID_USER_BUFFER, as two tests below provoke on purpose.
    T record{};
    record.cbSize = sizeof record;
    return record;
}

// The cast relies on WCHAR being a 16-bit unit like char16_t. The pointer is borrowed from the
// string, so it must not outlive it or a change to it.
LPCWSTR W(const std::u16string &text) {
    return reinterpret_cast<LPCWSTR>(text.c_str());
}

// The record means something only together with the set it came from, so both are passed.
std::string InstanceId(HDEVINFO set, SP_DEVINFO_DATA &device) {
    WCHAR id[MAX_DEVICE_ID_LEN];
    DWORD required = 0;
    EXPECT_TRUE(SetupDiGetDeviceInstanceIdW(set, &device, id, MAX_DEVICE_ID_LEN, &required));
    return Utf8(id);
}

// The instance IDs of a set, in its order.
std::vector<std::string> Members(HDEVINFO set) {
    // An empty set fails at index 0 and gives an empty list. One record serves for every index, as
    // each successful call overwrites it.
    std::vector<std::string> ids;
    auto device = Sized<SP_DEVINFO_DATA>();
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i)
        ids.push_back(InstanceId(set, device));
    // The loop ends at any failure, so this tells running out of elements from a real error. The
    // failed enumeration is the last API call before it, which keeps the error code intact.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    return ids;
}

// The comparison is exact, so the ID must be in the case the set reports, not merely an equivalent
// spelling.
bool Has(const std::vector<std::string> &ids, const std::u16string &id) {
    return std::find(ids.begin(), ids.end(), Utf8(id)) != ids.end();
}

// A set of every device (present ones only with DIGCF_PRESENT), destroyed with the scope.
struct DeviceSet {
    // Without a class the API needs DIGCF_ALLCLASSES; with one the flag must stay off, or the
    // class would be ignored. DeviceSet(0) thus asks for every registered device, phantoms
    // included. The null arguments mean no enumerator filter, no existing set to extend and the
    // local machine.
    explicit DeviceSet(DWORD flags, const GUID *cls = nullptr)
        : Handle(SetupDiGetClassDevsExW(cls, nullptr, nullptr, flags | (cls ? 0 : DIGCF_ALLCLASSES),
                                        nullptr, nullptr, nullptr)) {
        // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
        // used in a constructor.
        EXPECT_NE(Handle, INVALID_HANDLE_VALUE) << GetLastError();
    }
    ~DeviceSet() {
        // A set that could not be created leaves nothing to destroy, and its failure was already
        // reported by the constructor.
        if (Handle != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(SetupDiDestroyDeviceInfoList(Handle));
        }
    }
    // The element of a device, opened into the set.
    SP_DEVINFO_DATA Open(const std::u16string &id) {
        // Opening adds the device to the set when it is not yet in it, so a call can change what
        // Members returns afterwards.
        auto device = Sized<SP_DEVINFO_DATA>();
        EXPECT_TRUE(SetupDiOpenDeviceInfoW(Handle, W(id), nullptr, 0, &device))
            << Utf8(id) << ": " << std::hex << GetLastError();
        return device;
    }
    HDEVINFO Handle;
};

// Child 2 is unplugged to become a phantom, registered but not present, while the bus and child 1
// stay as controls. The phantom is then looked for in a present set, through the configuration
// manager and in a set of all registered devices.
TEST_F(SetupApiTest, PresentSetsLeaveOutPhantomsWhichOpeningByInstanceIdStillReaches) {
    machine->BindDriver(kChildCompatibleId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(AddChild(1));
    ASSERT_NO_FATAL_FAILURE(AddChild(2));
    // Copied before the unplug, since Child(2) is empty once the node is gone.
    std::u16string gone = Child(2)->InstanceId;
    ASSERT_TRUE(Unplug(busHandle, 2));
    // The unplug is handled by queued Plug and Play work, so the sets may be built only after it
    // has finished.
    machine->WaitForPnpIdle();
    ASSERT_FALSE(Child(2));

    {
        DeviceSet present(DIGCF_PRESENT);
        // Taken before the phantom is opened: its size is the base for the two counts below.
        std::vector<std::string> ids = Members(present.Handle);
        EXPECT_TRUE(Has(ids, bus));
        EXPECT_TRUE(Has(ids, Child(1)->InstanceId));
        EXPECT_FALSE(Has(ids, gone));
        // Opened by its instance ID (in any case), the phantom joins the set.
        std::u16string lower = gone;
        // Folds ASCII capitals only: 'T' (84) becomes 't' (116), while digits and backslashes stay
        // as they are.
        for (char16_t &c : lower)
            c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
        SP_DEVINFO_DATA phantom = present.Open(lower);
        // The ID comes back in its registered case, not in the lower case it was opened with.
        EXPECT_EQ(InstanceId(present.Handle, phantom), Utf8(gone));
        EXPECT_EQ(Members(present.Handle).size(), ids.size() + 1);
        // Opening it again finds the same element.
        present.Open(gone);
        // Still one more than the base: the element is matched by device, not by spelling, so the
        // original case adds no second one.
        EXPECT_EQ(Members(present.Handle).size(), ids.size() + 1);
        // The configuration manager knows it only as registered.
        ULONG status = 0, problem = 0;
        // The CM_ functions return their result directly, so GetLastError plays no part here.
        EXPECT_EQ(CM_Get_DevNode_Status_Ex(&status, &problem, phantom.DevInst, 0, nullptr),
                  static_cast<CONFIGRET>(CR_NO_SUCH_DEVINST));
        // DEVINSTID_W points to writable characters, so the call gets a mutable copy.
        std::u16string id = gone;
        DEVINST located = 0;
        // CR_NO_SUCH_DEVNODE and CR_NO_SUCH_DEVINST above are two names for one value in
        // cfgmgr32.h.
        EXPECT_EQ(CM_Locate_DevNode_ExW(&located, reinterpret_cast<DEVINSTID_W>(id.data()),
                                        CM_LOCATE_DEVNODE_NORMAL, nullptr),
                  static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE));
        // The same ID is found once the phantom flag lets the search go beyond present devices.
        EXPECT_EQ(CM_Locate_DevNode_ExW(&located, reinterpret_cast<DEVINSTID_W>(id.data()),
                                        CM_LOCATE_DEVNODE_PHANTOM, nullptr),
                  static_cast<CONFIGRET>(CR_SUCCESS));
        // SetupAPI's record and the configuration manager must name the device by the same
        // DEVINST, since programs pass it from one to the other.
        EXPECT_EQ(located, phantom.DevInst);
    }
    // Without DIGCF_PRESENT the phantom is listed from the start, with no opening by ID.
    DeviceSet registered(0);
    EXPECT_TRUE(Has(Members(registered.Handle), gone));

    auto device = Sized<SP_DEVINFO_DATA>();
    EXPECT_FALSE(
        SetupDiOpenDeviceInfoW(registered.Handle, L"ROOT\\NOSUCH\\0000", nullptr, 0, &device));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
    // An index far past the end gives the same error as the first one past it, which is the error
    // Members relies on to stop.
    EXPECT_FALSE(SetupDiEnumDeviceInfo(registered.Handle, 100000, &device));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    // Done last, because it spoils the record for further calls. Index 0 exists in this set, so
    // the wrong size is the sole reason for the refusal.
    device.cbSize = 4;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(registered.Handle, 0, &device));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
}

TEST_F(SetupApiTest, PropertyReadsReportSizesTypesAndErrorsAsWindowsDoes) {
    ASSERT_NO_FATAL_FAILURE(StartBus());
    DeviceSet set(DIGCF_PRESENT);
    SP_DEVINFO_DATA device = set.Open(bus);

    // The size and type first, then the data exactly as stored.
    DWORD type = 0, required = 0;
    // A null buffer of size 0 is the usual way to ask for the size: the call fails, yet still
    // fills in type and required.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set.Handle, &device, SPDRP_HARDWAREID, &type,
                                                   nullptr, 0, &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    // A REG_MULTI_SZ ends each string with a null and the list with another. For root\testbus that
    // is 12 + 2 = 14 characters, or 28 bytes.
    EXPECT_EQ(required, (kBusHardwareId.size() + 2) * sizeof(WCHAR));
    std::vector<WCHAR> ids(required / sizeof(WCHAR));
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set.Handle, &device, SPDRP_HARDWAREID, &type,
                                                  reinterpret_cast<PBYTE>(ids.data()), required,
                                                  &required));
    // The conversion stops at the first null, so this checks the first string; the next line
    // checks the null that closes the list.
    EXPECT_EQ(Utf8(ids.data()), Utf8(kBusHardwareId));
    EXPECT_EQ(ids.back(), L'\0');

    WCHAR text[64];
    // The enumerator is the first part of the instance ID. The required size may be left null when
    // the buffer is known to suffice.
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set.Handle, &device, SPDRP_ENUMERATOR_NAME, &type,
                                                  reinterpret_cast<PBYTE>(text), sizeof text,
                                                  nullptr));
    EXPECT_EQ(Utf8(text), "ROOT");
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set.Handle, &device, SPDRP_SERVICE, &type,
                                                  reinterpret_cast<PBYTE>(text), sizeof text,
                                                  nullptr));
    EXPECT_EQ(Utf8(text), "TestBus");

    // One refused read: the property asked for, the record size claimed and the error expected.
    struct Refusal {
        DWORD Property;
        DWORD CbSize;
        DWORD Error;
    };
    // Each row is wrong in one way: a property the device lacks, a number outside the property
    // range, and a bad record size. The last asks for the hardware IDs, which were read
    // successfully above, so only the size can be at fault.
    for (const Refusal &r : {
             Refusal{SPDRP_FRIENDLYNAME, sizeof device, static_cast<DWORD>(ERROR_INVALID_DATA)},
             Refusal{SPDRP_MAXIMUM_PROPERTY, sizeof device, ERROR_INVALID_REG_PROPERTY},
             Refusal{SPDRP_HARDWAREID, 8, static_cast<DWORD>(ERROR_INVALID_USER_BUFFER)},
         }) {
        SCOPED_TRACE(r.Property);
        // A copy per row keeps the wrong cbSize away from the record shared by the others.
        SP_DEVINFO_DATA asked = device;
        asked.cbSize = r.CbSize;
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set.Handle, &asked, r.Property, &type,
                                                       reinterpret_cast<PBYTE>(text), sizeof text,
                                                       &required));
        EXPECT_EQ(GetLastError(), r.Error);
    }
}

// Three writes of the same data are tried: to the root device as a standard user, to a bus's child
// as an administrator, and to the root device as an administrator. Just the last may succeed, and
// it is then read back and deleted.
TEST_F(SetupApiTest, HardwareIdsAreWrittenOnlyForRootDevicesAndOnlyByAdministrators) {
    machine->BindDriver(kChildCompatibleId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(AddChild(1));
    DeviceSet set(DIGCF_PRESENT);
    SP_DEVINFO_DATA root = set.Open(bus);
    SP_DEVINFO_DATA child = set.Open(Child(1)->InstanceId);
    // The written null and the literal's own form the double end of a REG_MULTI_SZ. That makes 10
    // + 1 + 12 + 1 + 1 = 25 characters, so sizeof gives the 50 bytes to store.
    const WCHAR ids[] = L"root\\other\0root\\testbus\0";

    winsim::SetProgramUser(winsim::UserKind::StandardUser);
    EXPECT_FALSE(SetupDiSetDeviceRegistryPropertyW(
        set.Handle, &root, SPDRP_HARDWAREID, reinterpret_cast<const BYTE *>(ids), sizeof ids));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Elevated again before the child is tried, so that its refusal comes from the kind of device
    // and not from the user's rights.
    winsim::SetProgramUser(winsim::UserKind::AdministratorElevated);

    // A child's hardware IDs are reported by its bus driver, so even an administrator may not
    // replace them.
    EXPECT_FALSE(SetupDiSetDeviceRegistryPropertyW(
        set.Handle, &child, SPDRP_HARDWAREID, reinterpret_cast<const BYTE *>(ids), sizeof ids));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_REG_PROPERTY));

    ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyW(set.Handle, &root, SPDRP_HARDWAREID,
                                                  reinterpret_cast<const BYTE *>(ids), sizeof ids));
    WCHAR read[64];
    DWORD type = 0, size = 0;
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set.Handle, &root, SPDRP_HARDWAREID, &type,
                                                  reinterpret_cast<PBYTE>(read), sizeof read,
                                                  &size));
    // The stored size counts both closing nulls: nothing is trimmed or added on the way.
    EXPECT_EQ(size, sizeof ids);
    // Compared as bytes, since a string comparison would stop at the null after the first ID.
    EXPECT_EQ(std::memcmp(read, ids, sizeof ids), 0);

    // No data deletes the property.
    ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyW(set.Handle, &root, SPDRP_HARDWAREID, nullptr, 0));
    // A deleted property reads like one that was not set: ERROR_INVALID_DATA, not an empty value.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set.Handle, &root, SPDRP_HARDWAREID, &type,
                                                   reinterpret_cast<PBYTE>(read), sizeof read,
                                                   &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
}

// The bus and a serial port belong to different setup classes, so a set of the Ports class must
// hold one and refuse the other.
TEST_F(SetupApiTest, ClassesAreFoundByNameAndGuidAndSelectTheirDevices) {
    ASSERT_NO_FATAL_FAILURE(StartBus());
    machine->AddSerialPort();
    GUID found[2] = {};
    DWORD required = 0;
    // The lower-case name shows that the lookup ignores case. With room for no GUID the call fails
    // but reports that one is needed.
    EXPECT_FALSE(SetupDiClassGuidsFromNameExW(L"ports", found, 0, &required, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(required, 1u);
    // Room for two GUIDs with one match: required gives the number found, not the size of the
    // array.
    ASSERT_TRUE(SetupDiClassGuidsFromNameExW(L"ports", found, 2, &required, nullptr, nullptr));
    EXPECT_TRUE(IsEqualGUID(found[0], kPortsClass));
    EXPECT_TRUE(
        SetupDiClassGuidsFromNameExW(L"NoSuchClass", found, 2, &required, nullptr, nullptr));
    // An unknown name is a success with no GUIDs, so a caller must look at the count and not just
    // at the result.
    EXPECT_EQ(required, 0u);

    WCHAR name[MAX_CLASS_NAME_LEN];
    ASSERT_TRUE(SetupDiClassNameFromGuidExW(&kPortsClass, name, MAX_CLASS_NAME_LEN, &required,
                                            nullptr, nullptr));
    EXPECT_EQ(Utf8(name), "Ports");
    // The length counts characters with the closing null: 5 for "Ports" and 1 more.
    EXPECT_EQ(required, 6u);
    WCHAR description[LINE_LEN];
    ASSERT_TRUE(SetupDiGetClassDescriptionExW(&kPortsClass, description, LINE_LEN, nullptr, nullptr,
                                              nullptr));
    EXPECT_EQ(Utf8(description), "Ports (COM & LPT)");
    const GUID unknown = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    // Unlike an unknown name above, an unknown GUID is an error.
    EXPECT_FALSE(SetupDiClassNameFromGuidExW(&unknown, name, MAX_CLASS_NAME_LEN, &required, nullptr,
                                             nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_CLASS));

    DWORD classes = 0;
    // The same two steps as for a property, but the size is a number of GUIDs and not of bytes.
    EXPECT_FALSE(SetupDiBuildClassInfoListExW(0, nullptr, 0, &classes, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<GUID> all(classes);
    EXPECT_TRUE(SetupDiBuildClassInfoListExW(0, all.data(), classes, &classes, nullptr, nullptr));
    EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                            [](const GUID &g) { return IsEqualGUID(g, kPortsClass); }));

    // A set of one class holds its devices only, and refuses another class's device.
    DeviceSet ports(DIGCF_PRESENT, &kPortsClass);
    std::vector<std::string> ids = Members(ports.Handle);
    ASSERT_EQ(ids.size(), 1u);
    // The last part of the ID, the instance number, is left open.
    EXPECT_TRUE(ids[0].starts_with("ROOT\\*PNP0501\\")) << ids[0];
    auto device = Sized<SP_DEVINFO_DATA>();
    // The bus exists and is present, so the error must name the class and not a missing device.
    EXPECT_FALSE(SetupDiOpenDeviceInfoW(ports.Handle, W(bus), nullptr, 0, &device));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_MISMATCH));
    auto detail = Sized<SP_DEVINFO_LIST_DETAIL_DATA_W>();
    ASSERT_TRUE(SetupDiGetDeviceInfoListDetailW(ports.Handle, &detail));
    // The set remembers the class it was created for; a null machine handle below means it is a
    // local one.
    EXPECT_TRUE(IsEqualGUID(detail.ClassGuid, kPortsClass));
    EXPECT_EQ(detail.RemoteMachineHandle, nullptr);
}

// Opens the port's hardware key, its software key and its class key. Each failure returns
// INVALID_HANDLE_VALUE, not null, which is what the checks must compare with.
TEST_F(SetupApiTest, DeviceKeysOpenWithTheRightsOfTheCaller) {
    machine->AddSerialPort();
    std::u16string port;
    // The port is found by its service name, since AddSerialPort's result is not used here. With
    // no match the ID stays empty and the test fails at the lookup.
    for (const auto &d : machine->Devices())
        if (d.Service == u"Serial")
            port = d.InstanceId;
    DeviceSet set(DIGCF_PRESENT);
    SP_DEVINFO_DATA device = set.Open(port);

    // The hardware key: Enum\<instance>\Device Parameters, where the port's name is kept.
    HKEY key = SetupDiOpenDevRegKey(set.Handle, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    ASSERT_NE(key, INVALID_HANDLE_VALUE) << std::hex << GetLastError();
    WCHAR name[16];
    // In and out, in bytes: the buffer's size goes in and the value's size comes back.
    DWORD size = sizeof name, type = 0;
    EXPECT_EQ(
        RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE *>(name), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(Utf8(name), "COM1");
    RegCloseKey(key);

    // A standard user reads it but may not write; a device without a software key has none.
    winsim::SetProgramUser(winsim::UserKind::StandardUser);
    // The key is the one just read, so the refusal is due to the write access asked for.
    EXPECT_EQ(SetupDiOpenDevRegKey(set.Handle, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_WRITE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Elevated again so that the next failure means a missing key and not missing rights.
    winsim::SetProgramUser(winsim::UserKind::AdministratorElevated);
    EXPECT_EQ(SetupDiOpenDevRegKey(set.Handle, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_KEY_DOES_NOT_EXIST));

    // The class key, for reading; an unknown class has none.
    key = SetupDiOpenClassRegKeyExW(&kPortsClass, KEY_READ, DIOCR_INSTALLER, nullptr, nullptr);
    ASSERT_NE(key, INVALID_HANDLE_VALUE);
    // The query for the port's name has overwritten size. "COM1" with its null takes 10 bytes and
    // "Ports" 12, so with the old value the buffer would count as too small.
    size = sizeof name;
    EXPECT_EQ(
        RegQueryValueExW(key, L"Class", nullptr, &type, reinterpret_cast<BYTE *>(name), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(Utf8(name), "Ports");
    RegCloseKey(key);
    const GUID unknown = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
    EXPECT_EQ(SetupDiOpenClassRegKeyExW(&unknown, KEY_READ, DIOCR_INSTALLER, nullptr, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_CLASS));
}

// Follows the path of a program that looks for a device: a set for the interface class, the
// interface in it, the size of its detail, then the detail with the path to open.
TEST_F(SetupApiTest, InterfacesAreEnumeratedWithThePathProgramsOpen) {
    ASSERT_NO_FATAL_FAILURE(StartBus());
    // With DIGCF_DEVICEINTERFACE the GUID names an interface class, not a setup class. The handle
    // is kept without DeviceSet because destroying it twice is part of the test.
    HDEVINFO set =
        SetupDiGetClassDevsExW(&GUID_DEVINTERFACE_TESTBUS, nullptr, nullptr,
                               DIGCF_DEVICEINTERFACE | DIGCF_PRESENT, nullptr, nullptr, nullptr);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Members(set), std::vector<std::string>{Utf8(bus)});
    auto data = Sized<SP_DEVICE_INTERFACE_DATA>();
    // A null device enumerates the interfaces of the whole set rather than those of one element.
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_TESTBUS, 0, &data));
    EXPECT_EQ(data.Flags, static_cast<DWORD>(SPINT_ACTIVE));
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // Allocated in 8-byte units so that the structure is aligned, rounding up: 90 bytes would give
    // 97 / 8 = 12 units, or 96 bytes.
    std::vector<uint64_t> storage((required + 7) / 8);
    auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
    // The size of the fixed structure, not of the allocation: the variable-length path is covered
    // by the required size passed to the call.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    auto device = Sized<SP_DEVINFO_DATA>();
    // The last argument also returns the device that owns the interface, which is checked against
    // the bus below.
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, &device));
    EXPECT_EQ(Utf8(detail->DevicePath), Utf8(busPath));
    EXPECT_EQ(InstanceId(set, device), Utf8(bus));
    // The bus has one active interface of this class, so index 1 is already past the end.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_TESTBUS, 1, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // The first call ended the handle's life, so a second one must be refused and not release
    // anything twice.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(SetupApiTest, RemoteMachinesAreUnreachableAsOnCurrentWindowsAndTheLibrariesLoadByName) {
    LPCWSTR remote = L"\\\\OTHERPC";
    // A remote name fails outright, so a caller cannot mistake the result for a machine without
    // devices.
    EXPECT_EQ(SetupDiGetClassDevsExW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES, nullptr, remote,
                                     nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_REMOTE_COMM_FAILURE));
    EXPECT_EQ(SetupDiCreateDeviceInfoListExW(nullptr, nullptr, remote, nullptr),
              INVALID_HANDLE_VALUE);
    GUID guid;
    DWORD required;
    EXPECT_FALSE(SetupDiClassGuidsFromNameExW(L"Ports", &guid, 1, &required, remote, nullptr));
    HMACHINE handle = nullptr;
    EXPECT_EQ(CM_Connect_MachineW(remote, &handle), static_cast<CONFIGRET>(CR_REMOTE_COMM_FAILURE));
    // A null name stands for the local machine; it yields a real handle, which has to be
    // disconnected.
    ASSERT_EQ(CM_Connect_MachineW(nullptr, &handle), static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(CM_Disconnect_Machine(handle), static_cast<CONFIGRET>(CR_SUCCESS));

    // Programs may look these functions up at run time instead of linking to them. Equal addresses
    // show that both ways reach the same implementation.
    for (auto [library, name, address] :
         {std::tuple{L"setupapi.dll", "SetupDiGetClassDevsExW",
                     reinterpret_cast<void *>(&SetupDiGetClassDevsExW)},
          std::tuple{L"cfgmgr32.dll", "CM_Get_DevNode_Status_Ex",
                     reinterpret_cast<void *>(&CM_Get_DevNode_Status_Ex)}}) {
        // Each load takes a reference, which FreeLibrary gives back at the end of the round.
        HMODULE module = LoadLibraryW(library);
        ASSERT_NE(module, nullptr) << name;
        EXPECT_EQ(reinterpret_cast<void *>(GetProcAddress(module, name)), address) << name;
        FreeLibrary(module);
    }
}

} // namespace
} // namespace pnptest
