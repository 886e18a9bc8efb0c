// Device information sets: creating them, filling them from the device tree, opening devices
// into them by instance ID, walking and releasing them.
#include "device_info.h"

#include "devices.h"

#include <kernel/contract/pnp.h>
#include <kernel/contract/trace.h>

#include <winsim/departures.h>

#include <cstring>
#include <mutex>
#include <unordered_set>

namespace winsim::setupapi {

namespace {

// Hands programs device information sets and answers for the devices in them. An HDEVINFO is the
// address of a heap-allocated set, and g_sets lists the addresses still held, so a handle is
// looked up there before anything behind it is touched. A set gains elements from the registered
// devices through SetupDiGetClassDevsExW or SetupDiOpenDeviceInfoW. Describe writes an element's
// address into the caller's SP_DEVINFO_DATA, and ElementOf accepts it back only for the same set.
// g_setsLock guards the list of sets, not their contents, and a set lives until
// SetupDiDestroyDeviceInfoList.
std::mutex g_setsLock;
// Guarded by g_setsLock: the sets programs hold, so that a stale handle is refused, not followed.
std::unordered_set<const DeviceInfoSet *> g_sets;

bool SameGuid(const GUID &a, const GUID &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

HDEVINFO NewSet(const GUID *classGuid, PCWSTR machine) {
    if (!IsLocalMachine(machine))
        return Fail(ERROR_REMOTE_COMM_FAILURE, INVALID_HANDLE_VALUE);
    auto *set = new DeviceInfoSet();
    std::lock_guard guard(g_setsLock);
    // From here on SetOf accepts the address. The class is filled in under the same lock, so no
    // lookup can return the set before it is complete.
    g_sets.insert(set);
    if (classGuid != nullptr)
        set->ClassGuid = *classGuid;
    return set;
}

// A device known not to be in the set yet.
Element &AddNewElement(DeviceInfoSet &set, const RegisteredDevice &device) {
    // Elements is a deque because appending to it leaves the earlier elements where they are.
    // Callers hold those addresses in Reserved, so a container that moves its elements would break
    // them.
    Element &e = set.Elements.emplace_back();
    e.InstanceId = device.InstanceId;
    e.Key = device.Key;
    e.ClassGuid = DeviceClass(device.Key).value_or(GUID{});
    e.DevInst = DevInstOf(device.InstanceId);
    // ElementOf accepts only addresses recorded here, so an element added without this step could
    // be enumerated but not used in later calls.
    set.Addresses.insert(reinterpret_cast<ULONG_PTR>(&e));
    return e;
}

// The devices with an interface of the class (any class when null); with `present`, only
// interfaces programs can open now.
std::unordered_set<std::u16string> DevicesWithInterfaces(const GUID *interfaceClass, bool present) {
    // IDs are kept in upper case because lookups ignore case; whoever searches the result must
    // upcase as well. A device with several matching interfaces appears once.
    std::unordered_set<std::u16string> devices;
    for (const auto &i : pnp::ListInterfaces())
        if ((interfaceClass == nullptr || SameGuid(i.Class, *interfaceClass)) &&
            (!present || i.Published))
            devices.insert(text::Upcase(i.InstancePath));
    return devices;
}

} // namespace

size_t LiveDeviceInfoSets() {
    std::lock_guard guard(g_setsLock);
    return g_sets.size();
}

// The handle serves only as a search key until it is found, so a stale one is not dereferenced.
// The lock ends with the lookup: the caller must not let the set be destroyed while it uses the
// result.
DeviceInfoSet *SetOf(HDEVINFO handle) {
    auto *set = static_cast<DeviceInfoSet *>(handle);
    std::lock_guard guard(g_setsLock);
    if (!g_sets.count(set))
        return Fail(ERROR_INVALID_HANDLE, static_cast<DeviceInfoSet *>(nullptr));
    return set;
}

Element *ElementOf(DeviceInfoSet *set, PSP_DEVINFO_DATA data) {
    if (data == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, static_cast<Element *>(nullptr));
    // The size is checked before Reserved is read, since a structure of another size may not have
    // that field in the same place.
    if (data->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER, static_cast<Element *>(nullptr));
    if (!set->Addresses.count(data->Reserved))
        return Fail(ERROR_INVALID_PARAMETER, static_cast<Element *>(nullptr));
    // The cast is valid only because the address was just found among this set's elements.
    return reinterpret_cast<Element *>(data->Reserved);
}

// The element must be the one inside the set, not a copy, because its address becomes the caller's
// key to it. cbSize is left alone; callers here check it first.
void Describe(const Element &element, PSP_DEVINFO_DATA data) {
    data->ClassGuid = element.ClassGuid;
    data->DevInst = element.DevInst;
    data->Reserved = reinterpret_cast<ULONG_PTR>(&element);
}

Element &AddElement(DeviceInfoSet &set, const RegisteredDevice &device) {
    // A linear search, with case ignored. A device already in the set keeps its element and its
    // state, so adding it twice changes nothing.
    for (auto &e : set.Elements)
        if (text::EqualNoCase(e.InstanceId, device.InstanceId))
            return e;
    return AddNewElement(set, device);
}

} // namespace winsim::setupapi

using namespace winsim::setupapi;
using winsim::trace::On;
using winsim::trace::Text;

extern "C" {

HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID *ClassGuid, HWND hwndParent) {
    return SetupDiCreateDeviceInfoListExW(ClassGuid, hwndParent, nullptr, nullptr);
}

HDEVINFO WINAPI SetupDiCreateDeviceInfoListExW(const GUID *ClassGuid, HWND, PCWSTR MachineName,
                                               PVOID Reserved) {
    if (Reserved != nullptr)
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    return NewSet(ClassGuid, MachineName);
}

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *ClassGuid, PCWSTR Enumerator, HWND hwndParent,
                                     DWORD Flags) {
    return SetupDiGetClassDevsExW(ClassGuid, Enumerator, hwndParent, Flags, nullptr, nullptr,
                                  nullptr);
}

HDEVINFO WINAPI SetupDiGetClassDevsExW(const GUID *ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags,
                                       HDEVINFO DeviceInfoSet, PCWSTR MachineName, PVOID Reserved) {
    constexpr DWORD kModelled = DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE;
    // Unsupported flags are refused before a set is created or changed, so these early failures
    // leave nothing to release.
    if (Flags & ~kModelled) {
        winsim::Unmodelled("SetupDiGetClassDevsExW",
                           "flags other than PRESENT, ALLCLASSES and "
                           "DEVICEINTERFACE",
                           __builtin_return_address(0));
        return Fail(ERROR_INVALID_FLAGS, INVALID_HANDLE_VALUE);
    }
    if (Reserved != nullptr)
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    bool allClasses = Flags & DIGCF_ALLCLASSES, interfaces = Flags & DIGCF_DEVICEINTERFACE;
    bool present = Flags & DIGCF_PRESENT;
    // Without DIGCF_ALLCLASSES the GUID is needed in both modes: as an interface class with
    // DIGCF_DEVICEINTERFACE, otherwise as a setup class.
    if (ClassGuid == nullptr && !allClasses)
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    if (Enumerator != nullptr && Enumerator[0] != L'\0' && interfaces) {
        winsim::Unmodelled("SetupDiGetClassDevsExW", "an instance ID with DIGCF_DEVICEINTERFACE",
                           __builtin_return_address(0));
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    }
    // The parameter DeviceInfoSet hides the type of the same name, hence the word struct.
    struct DeviceInfoSet *set;
    HDEVINFO handle = DeviceInfoSet;
    if (DeviceInfoSet != nullptr) {
        if ((set = SetOf(DeviceInfoSet)) == nullptr)
            return INVALID_HANDLE_VALUE;
        if (!IsLocalMachine(MachineName))
            return Fail(ERROR_INVALID_MACHINENAME, INVALID_HANDLE_VALUE);
    } else {
        // A set of interfaces has no setup class; a set of one class's devices has.
        handle = NewSet(interfaces || allClasses ? nullptr : ClassGuid, MachineName);
        if (handle == INVALID_HANDLE_VALUE)
            return handle;
        set = SetOf(handle);
    }
    std::u16string enumerator = Enumerator != nullptr
                                    ? std::u16string(reinterpret_cast<const char16_t *>(Enumerator))
                                    : u"";
    std::unordered_set<std::u16string> withInterfaces;
    if (interfaces) {
        // In this mode ClassGuid names an interface class, so it is matched against interfaces and
        // not against the device's setup class below.
        withInterfaces = DevicesWithInterfaces(allClasses ? nullptr : ClassGuid, present);
        set->PresentInterfacesOnly = present;
    }
    // Decided before the loop, as the set grows within it. The device tree yields each instance
    // once, so an empty set can take the devices without AddElement's search, which would make the
    // time grow with the square of their number. A set that already has elements needs the search
    // to avoid duplicates.
    bool fresh = set->Elements.empty();
    size_t before = set->Elements.size();
    for (const auto &device : RegisteredDevices()) {
        const std::u16string &id = device.InstanceId;
        // Only the first component of the ID is compared: for ROOT\A\0 the backslash is at 4, so
        // "ROOT" is matched against the enumerator, in either case.
        if (!enumerator.empty() &&
            !winsim::text::EqualNoCase(id.substr(0, id.find(u'\\')), enumerator))
            continue;
        if (interfaces) {
            if (!withInterfaces.count(winsim::text::Upcase(id)))
                continue;
        } else if (!allClasses) {
            // A device whose class is missing or unreadable belongs to no class and is left out.
            auto cls = DeviceClass(device.Key);
            if (!cls || std::memcmp(&*cls, ClassGuid, sizeof(GUID)) != 0)
                continue;
        }
        // A registered device without a node in the device tree is a phantom, and DIGCF_PRESENT
        // leaves it out.
        if (present && !IsPresent(id))
            continue;
        if (fresh)
            AddNewElement(*set, device);
        else
            AddElement(*set, device);
    }
    if (On(winsim::TraceSetupApi))
        winsim::trace::Line(winsim::TraceSetupApi,
                            "SetupDiGetClassDevsExW(%s, flags 0x%X): %zu devices",
                            ClassGuid ? Text(GuidText(*ClassGuid)).c_str() : "no class",
                            static_cast<unsigned>(Flags), set->Elements.size() - before);
    // When nothing matches, the handle is still valid and its set may be empty; the caller has to
    // release it all the same.
    return handle;
}

BOOL WINAPI SetupDiOpenDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceInstanceId, HWND,
                                   DWORD OpenFlags, PSP_DEVINFO_DATA DeviceInfoData) {
    auto *set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    if (OpenFlags & ~DIOD_INHERIT_CLASSDRVS) {
        winsim::Unmodelled("SetupDiOpenDeviceInfoW", "DIOD_CANCEL_REMOVE",
                           __builtin_return_address(0));
        return Fail(ERROR_INVALID_FLAGS, FALSE);
    }
    // Checked before the device is added, so that a call with a bad structure leaves the set
    // unchanged.
    if (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    if (DeviceInstanceId == nullptr || DeviceInstanceId[0] == L'\0')
        return Fail(ERROR_INVALID_DEVINST_NAME, FALSE);
    auto device = FindRegistered(reinterpret_cast<const char16_t *>(DeviceInstanceId));
    if (!device)
        return Fail(ERROR_NO_SUCH_DEVINST, FALSE);
    // A set made for one setup class takes only devices of that class; a device without a class
    // fails too. A set without a class takes any device.
    if (set->ClassGuid) {
        auto cls = DeviceClass(device->Key);
        if (!cls || std::memcmp(&*cls, &*set->ClassGuid, sizeof(GUID)) != 0)
            return Fail(ERROR_CLASS_MISMATCH, FALSE);
    }
    // Present or not: a phantom joins the set as well.
    Element &element = AddElement(*set, *device);
    if (DeviceInfoData != nullptr)
        Describe(element, DeviceInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                  PSP_DEVINFO_DATA DeviceInfoData) {
    auto *set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    if (DeviceInfoData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    // Programs count up from 0 until this error. An empty set gives it at once, since 0 >= 0.
    if (MemberIndex >= set->Elements.size())
        return Fail(ERROR_NO_MORE_ITEMS, FALSE);
    Describe(set->Elements[MemberIndex], DeviceInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInfoListDetailW(
    HDEVINFO DeviceInfoSet, PSP_DEVINFO_LIST_DETAIL_DATA_W DeviceInfoSetDetailData) {
    auto *set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    if (DeviceInfoSetDetailData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (DeviceInfoSetDetailData->cbSize != sizeof(SP_DEVINFO_LIST_DETAIL_DATA_W))
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    // GUID_NULL tells the caller that the set is not tied to a setup class.
    DeviceInfoSetDetailData->ClassGuid = set->ClassGuid.value_or(GUID{});
    // This computer: no machine handle, no name.
    DeviceInfoSetDetailData->RemoteMachineHandle = nullptr;
    DeviceInfoSetDetailData->RemoteMachineName[0] = L'\0';
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    auto *set = static_cast<struct DeviceInfoSet *>(DeviceInfoSet);
    {
        std::lock_guard guard(g_setsLock);
        // Checking and removing are one step under the lock: of two threads that release the same
        // handle, just one gets past this point. After it SetOf refuses the handle, so the rest
        // runs without the lock.
        if (!g_sets.erase(set))
            return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    // A device created in the set and never registered goes with it.
    for (const auto &e : set->Elements)
        if (!e.Registered)
            winsim::cm::MachineRegistry().DeleteKey(EnumKeyOf(e.InstanceId));
    // The elements go with the set, and with them each address handed out in Reserved.
    delete set;
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
                                        PDWORD RequiredSize) {
    auto *set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    Element *element = ElementOf(set, DeviceInfoData);
    if (element == nullptr)
        return FALSE;
    // A null buffer with size 0 is let through as a question for the length: CopyOut then fills
    // RequiredSize and fails with ERROR_INSUFFICIENT_BUFFER.
    if (DeviceInstanceId == nullptr && DeviceInstanceIdSize != 0)
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    return CopyOut(element->InstanceId, DeviceInstanceId, DeviceInstanceIdSize, RequiredSize);
}

} // extern "C"
