// Device registry properties: what the Enum key holds for a device, and what Plug and Play
// knows of it, read and written through a device information set.
#include "device_info.h"
#include "devices.h"

#include <kernel/contract/device.h>
#include <kernel/contract/pnp.h>
#include <kernel/contract/trace.h>
#include <user/contract/tokens.h>

#include <winsim/departures.h>

#include <cstring>

namespace winsim::setupapi {

namespace {

// Maps property codes to registry values and moves their raw bytes between the registry and the
// caller. One table gives each stored property its value name and says whether programs may write
// it. A read passes Known, then ReadProperty, which also computes the enumerator name and the PDO
// name; having no row, those two can be read but not set. A write goes by the table alone, checks
// the arguments and the caller's rights, and then changes the device's Enum key.
struct PropertyRow {
    DWORD Property;
    const char16_t *ValueName; // in the device's Enum key
    bool Settable;             // by programs (root-enumerated devices only for the ID lists)
};

// A new row makes its property readable at once. If it is settable, the setter stores it as a
// single string unless its choice of type names the property.
constexpr PropertyRow kProperties[] = {
    {SPDRP_DEVICEDESC, u"DeviceDesc", false},
    {SPDRP_HARDWAREID, u"HardwareID", true},
    {SPDRP_COMPATIBLEIDS, u"CompatibleIDs", true},
    {SPDRP_SERVICE, u"Service", false},
    {SPDRP_CLASS, u"Class", false},
    {SPDRP_CLASSGUID, u"ClassGUID", false},
    {SPDRP_DRIVER, u"Driver", false},
    {SPDRP_CONFIGFLAGS, u"ConfigFlags", true},
    {SPDRP_MFG, u"Mfg", false},
    {SPDRP_FRIENDLYNAME, u"FriendlyName", true},
    {SPDRP_LOCATION_INFORMATION, u"LocationInformation", true},
    {SPDRP_UPPERFILTERS, u"UpperFilters", true},
    {SPDRP_LOWERFILTERS, u"LowerFilters", true},
};

// Returns null for a code without a row, which includes the computed properties.
const PropertyRow *RowOf(DWORD property) {
    for (const auto &row : kProperties)
        if (row.Property == property)
            return &row;
    return nullptr;
}

cm::Value Text(const std::u16string &text) {
    return cm::Value::String(text);
}

// The name of the PDO of a present device.
std::optional<std::u16string> PdoName(const std::u16string &instanceId) {
    // Declared outside the block because it is used after the tree lock is released.
    PDEVICE_OBJECT pdo;
    {
        std::lock_guard tree(pnp::TreeLock());
        pnp::DeviceNode *node = pnp::FindInstanceLocked(instanceId);
        if (node == nullptr || node->Pdo == nullptr)
            return std::nullopt;
        pdo = node->Pdo;
        // The reference is taken while the tree lock still protects the node, so the object
        // outlives the lock; each path from here must release it.
        ObfReferenceObject(pdo);
    }
    std::u16string name;
    {
        // The tree lock is already released here, so the two locks are not held together and no
        // order between them arises.
        std::lock_guard guard(io::DatabaseLock());
        name = io::RecordOf(pdo)->Name;
    }
    // Released only after the name is copied, because the record is looked up through the object.
    ObfDereferenceObject(pdo);
    // A PDO without a name reads as a property the device does not have.
    return name.empty() ? std::nullopt : std::optional(name);
}

// The property's value, or nullopt when the device does not have it.
std::optional<cm::Value> ReadProperty(const Element &device, DWORD property) {
    const std::u16string &instanceId = device.InstanceId;
    switch (property) {
        case SPDRP_ENUMERATOR_NAME:
            // The part before the first backslash: "USB\VID_1234\5" gives "USB". Without a
            // backslash, find returns npos and the whole ID is taken.
            return Text(instanceId.substr(0, instanceId.find(u'\\')));
        case SPDRP_PHYSICAL_DEVICE_OBJECT_NAME:
            if (auto name = PdoName(instanceId))
                return Text(*name);
            return std::nullopt;
        case SPDRP_CLASS:
            // Installation stores the class name; a device given only its class GUID takes
            // the name its class key gives.
            if (auto value = KeyValue(device.Key, u"Class"))
                return value;
            if (auto cls = DeviceClass(device.Key))
                return cm::MachineRegistry().GetValue(
                    std::u16string(cm::kClassKey) + u"\\" + GuidText(*cls), u"Class");
            return std::nullopt;
        default:
            // RowOf is not tested for null here, so callers must have checked the property with
            // Known.
            return KeyValue(device.Key, RowOf(property)->ValueName);
    }
}

// Has to agree with ReadProperty: a property computed there without a table row must be named here
// too, or the getter refuses it.
bool Known(DWORD property) {
    return RowOf(property) != nullptr || property == SPDRP_ENUMERATOR_NAME ||
           property == SPDRP_PHYSICAL_DEVICE_OBJECT_NAME;
}

} // namespace

} // namespace winsim::setupapi

using namespace winsim::setupapi;

extern "C" {

BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet,
                                              PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize) {
    auto *set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    Element *element = ElementOf(set, DeviceInfoData);
    if (element == nullptr)
        return FALSE;
    // Codes beyond the range are invalid properties. Codes within it that Known refuses are
    // reported as unmodelled and fail like a property the device lacks.
    if (Property >= SPDRP_MAXIMUM_PROPERTY)
        return Fail(ERROR_INVALID_REG_PROPERTY, FALSE);
    if (!Known(Property)) {
        winsim::Unmodelled("SetupDiGetDeviceRegistryPropertyW",
                           "property " + std::to_string(Property), __builtin_return_address(0));
        return Fail(ERROR_INVALID_DATA, FALSE);
    }
    // A null buffer is allowed only with size 0, the form used to ask for the size.
    if (PropertyBuffer == nullptr && PropertyBufferSize != 0)
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    auto value = ReadProperty(*element, Property);
    if (!value)
        return Fail(ERROR_INVALID_DATA, FALSE);
    DWORD size = static_cast<DWORD>(value->Data.size());
    // Type and size are given out before the size check. For 10 stored bytes and a buffer of 4,
    // the caller gets 10 in RequiredSize along with ERROR_INSUFFICIENT_BUFFER.
    if (PropertyRegDataType != nullptr)
        *PropertyRegDataType = value->Type;
    if (RequiredSize != nullptr)
        *RequiredSize = size;
    if (PropertyBufferSize < size)
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    // The data as stored: a text is terminated only if it was stored so.
    if (size != 0)
        std::memcpy(PropertyBuffer, value->Data.data(), size);
    return TRUE;
}

BOOL WINAPI SetupDiSetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet,
                                              PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              const BYTE *PropertyBuffer,
                                              DWORD PropertyBufferSize) {
    auto *set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    Element *element = ElementOf(set, DeviceInfoData);
    if (element == nullptr)
        return FALSE;
    const PropertyRow *row = RowOf(Property);
    // Read-only properties and those without a row fail alike.
    if (row == nullptr || !row->Settable)
        return Fail(ERROR_INVALID_REG_PROPERTY, FALSE);
    // Only a root-enumerated device's IDs are the registry's to give; other devices' come
    // from their bus.
    bool idList = Property == SPDRP_HARDWAREID || Property == SPDRP_COMPATIBLEIDS;
    // Compares the enumerator, the part before the first backslash, without case: "Root\X\0000"
    // may be given IDs, "USB\X\1" may not.
    if (idList && !winsim::text::EqualNoCase(
                      element->InstanceId.substr(0, element->InstanceId.find(u'\\')), u"ROOT"))
        return Fail(ERROR_INVALID_REG_PROPERTY, FALSE);
    if (PropertyBuffer == nullptr && PropertyBufferSize != 0)
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    if (!winsim::user::CallerIsAdministrator())
        return Fail(ERROR_ACCESS_DENIED, FALSE);
    auto &reg = winsim::cm::MachineRegistry();
    std::u16string key = EnumKeyOf(element->InstanceId);
    // A device in the set whose Enum key does not exist is reported before anything is written or
    // deleted.
    if (!reg.KeyExists(key))
        return Fail(ERROR_NO_SUCH_DEVINST, FALSE);
    // No data deletes the property.
    if (PropertyBufferSize == 0) {
        // Comes before the type and size checks, so ConfigFlags can be deleted this way too. The
        // call succeeds without looking at the outcome of the deletion.
        reg.DeleteValue(key, row->ValueName);
        return TRUE;
    }
    winsim::cm::Value value;
    // The caller passes no type, so it follows from the property: ConfigFlags is a DWORD, ID and
    // filter lists are multi-strings, and the rest, such as FriendlyName, are strings.
    value.Type = Property == SPDRP_CONFIGFLAGS ? winsim::cm::RegDword
                 : (idList || Property == SPDRP_UPPERFILTERS || Property == SPDRP_LOWERFILTERS)
                     ? winsim::cm::RegMultiSz
                     : winsim::cm::RegSz;
    // A DWORD must be exactly 4 bytes; strings may have any length other than 0.
    if (value.Type == winsim::cm::RegDword && PropertyBufferSize != sizeof(DWORD))
        return Fail(ERROR_INVALID_DATA, FALSE);
    // The bytes are kept as given and no terminator is added, so the getter later returns just
    // these. The buffer cannot be null here, as the size is not 0.
    value.Data.assign(PropertyBuffer, PropertyBuffer + PropertyBufferSize);
    reg.SetValue(key, row->ValueName, value);
    if (winsim::trace::On(winsim::TraceSetupApi))
        winsim::trace::Line(winsim::TraceSetupApi, "SetupDiSetDeviceRegistryPropertyW(%s, %s)",
                            winsim::trace::Text(element->InstanceId).c_str(),
                            winsim::trace::Text(row->ValueName).c_str());
    return TRUE;
}

} // extern "C"
