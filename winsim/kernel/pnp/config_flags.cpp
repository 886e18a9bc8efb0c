// What the registry keeps of a device's state across restarts: its disable, for every hardware
// profile (CONFIGFLAG_DISABLED in ConfigFlags) or for the current one (CSCONFIGFLAG_DISABLED in
// the profile's CSConfigFlags), and a removal that a driver's veto put off until the next boot
// (CONFIGFLAG_REMOVED).
#include "manager.h"

using winsim::cm::MachineRegistry;
using winsim::cm::Value;

namespace winsim::pnp {

namespace {

constexpr ULONG kConfigFlagDisabled = 0x1;   // CONFIGFLAG_DISABLED
constexpr ULONG kConfigFlagRemoved = 0x2;    // CONFIGFLAG_REMOVED
constexpr ULONG kCsConfigFlagDisabled = 0x1; // CSCONFIGFLAG_DISABLED

// Departure from Windows: the current hardware profile's keys live under "Hardware
// Profiles\0001" only; Windows also reaches them through the link "Hardware Profiles\Current".
constexpr char16_t kProfileEnumKey[] =
    u"System\\CurrentControlSet\\Hardware Profiles\\0001\\System\\CurrentControlSet\\Enum";

std::u16string EnumKey(const std::u16string &instancePath) {
    return std::u16string(cm::kEnumKey) + u"\\" + instancePath;
}

std::u16string ProfileKey(const std::u16string &instancePath) {
    return std::u16string(kProfileEnumKey) + u"\\" + instancePath;
}

ULONG Flags(const std::u16string &key, const char16_t *name) {
    auto value = MachineRegistry().GetValue(key, name);
    return value ? value->AsDword().value_or(0) : 0;
}

// Sets or clears one bit of a flags value, leaving its other bits; a value that was never
// written is not created to clear a bit.
void SetFlag(const std::u16string &key, const char16_t *name, ULONG bit, bool on) {
    auto &reg = MachineRegistry();
    auto value = reg.GetValue(key, name);
    if (!value && !on)
        return;
    ULONG flags = value ? value->AsDword().value_or(0) : 0;
    reg.SetValue(key, name, Value::Dword(on ? flags | bit : flags & ~bit));
}

} // namespace

void RecordDisable(const std::u16string &instancePath, DisableScope scope, bool disabled) {
    if (scope == DisableScope::Global)
        SetFlag(EnumKey(instancePath), u"ConfigFlags", kConfigFlagDisabled, disabled);
    else
        SetFlag(ProfileKey(instancePath), u"CSConfigFlags", kCsConfigFlagDisabled, disabled);
}

bool DisableRecorded(const std::u16string &instancePath) {
    return (Flags(EnumKey(instancePath), u"ConfigFlags") & kConfigFlagDisabled) ||
           (Flags(ProfileKey(instancePath), u"CSConfigFlags") & kCsConfigFlagDisabled);
}

void RecordPendingRemoval(const std::u16string &instancePath) {
    SetFlag(EnumKey(instancePath), u"ConfigFlags", kConfigFlagRemoved, true);
}

void CompletePendingRemovals() {
    auto &reg = MachineRegistry();
    std::u16string root = cm::kEnumKey;
    for (const auto &enumerator : reg.SubKeys(root))
        for (const auto &device : reg.SubKeys(root + u"\\" + enumerator))
            for (const auto &instance : reg.SubKeys(root + u"\\" + enumerator + u"\\" + device)) {
                std::u16string path = enumerator + u"\\" + device + u"\\" + instance;
                if (!(Flags(EnumKey(path), u"ConfigFlags") & kConfigFlagRemoved))
                    continue;
                if (trace::On(TracePnp))
                    trace::Line(TracePnp, "%s removed at boot: its removal waited for a restart",
                                trace::Text(path).c_str());
                DeleteDeviceKeys(path);
            }
}

void DeleteDeviceKeys(const std::u16string &instancePath) {
    MachineRegistry().DeleteKey(EnumKey(instancePath));
    MachineRegistry().DeleteKey(ProfileKey(instancePath));
}

} // namespace winsim::pnp
