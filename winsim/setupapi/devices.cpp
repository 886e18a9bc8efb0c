// The user-mode view of the machine's devices, shared by SetupAPI and the configuration manager.
#include "devices.h"

#include <kernel/contract/pnp.h>

#include <text/case.h>
#include <text/utf.h>

#include <cstdio>
#include <unordered_map>
#include <mutex>

namespace winsim::setupapi {

namespace {

// Reads the registered devices from the registry's Enum tree, tells which are present, and
// translates between instance IDs, device handles and GUID text. An instance ID is the path of a
// device's key below the Enum key, in three components. DevInstOf numbers IDs on first use and
// IdOfDevInst turns a number back into its ID; both rely on g_handles and g_ids, which must change
// together under g_lock.
std::mutex g_lock;
// Guarded by g_lock: instance handles, by upper-case instance ID and by number.
std::unordered_map<std::u16string, DEVINST> g_handles;
// A handle is an index into this list. The empty entry at 0 keeps 0 from being a handle, so the
// first device gets 1.
std::vector<std::u16string> g_ids{u""};

} // namespace

std::vector<RegisteredDevice> RegisteredDevices() {
    auto &reg = cm::MachineRegistry();
    cm::KeyRef root;
    std::vector<RegisteredDevice> devices;
    if (!NT_SUCCESS(reg.OpenKey(reg.Root(), cm::kEnumKey, &root)))
        return devices;
    // Key by key, never by path: a tree of thousands of devices is walked once.
    for (const auto &[enumerator, enumeratorKey] : reg.SubKeyRefs(root))
        for (const auto &[device, deviceKey] : reg.SubKeyRefs(enumeratorKey))
            for (const auto &[instance, instanceKey] : reg.SubKeyRefs(deviceKey))
                devices.push_back({enumerator + u"\\" + device + u"\\" + instance, instanceKey});
    return devices;
}

std::u16string EnumKeyOf(const std::u16string &instanceId) {
    return std::u16string(cm::kEnumKey) + u"\\" + instanceId;
}

std::optional<RegisteredDevice> FindRegistered(const std::u16string &instanceId) {
    // Three components, none empty: anything else names no device (and no other key).
    size_t first = instanceId.find(u'\\');
    // For ROOT\A\0 first is 4 and second is 6, and the one character at 7 is the instance. For
    // ROOT\A there is no second backslash and the ID is refused.
    size_t second = first == std::u16string::npos ? first : instanceId.find(u'\\', first + 1);
    if (first == 0 || second == std::u16string::npos || second == first + 1 ||
        second + 1 >= instanceId.size() ||
        instanceId.find(u'\\', second + 1) != std::u16string::npos)
        return std::nullopt;
    auto &reg = cm::MachineRegistry();
    cm::KeyRef key;
    if (!NT_SUCCESS(reg.OpenKey(reg.Root(), EnumKeyOf(instanceId), &key)))
        return std::nullopt;
    // The path names each key as it was created.
    std::u16string path = reg.PathOf(key);
    // Cuts off the Enum key's path and the backslash after it. The result has the registry's
    // spelling, whatever case the caller used.
    return RegisteredDevice{path.substr(std::u16string_view(cm::kEnumKey).size() + 1), key};
}

bool IsPresent(const std::u16string &instanceId) {
    return pnp::NodeOfInstance(instanceId) != nullptr;
}

std::optional<cm::Value> KeyValue(const cm::KeyRef &key, const std::u16string &name) {
    std::u16string stored;
    cm::Value value;
    if (!NT_SUCCESS(cm::MachineRegistry().QueryValue(key, name, &stored, &value)))
        return std::nullopt;
    return value;
}

// No class results in three cases: the value is missing, it is not text, or the text is not a
// braced GUID.
std::optional<GUID> DeviceClass(const cm::KeyRef &key) {
    auto value = KeyValue(key, u"ClassGUID");
    if (!value)
        return std::nullopt;
    auto text = value->AsString();
    return text ? ParseGuid(*text) : std::nullopt;
}

DEVINST DevInstOf(const std::u16string &instanceId) {
    std::lock_guard guard(g_lock);
    // The 0 is a placeholder: emplace stores it only for an ID not seen before, and it is replaced
    // below. IDs that differ only in case share a handle, and g_ids keeps the spelling that came
    // first.
    auto [it, added] = g_handles.emplace(text::Upcase(instanceId), 0);
    if (added) {
        it->second = static_cast<DEVINST>(g_ids.size());
        g_ids.push_back(instanceId);
    }
    return it->second;
}

// Numbering starts again at 1, so a handle from before the reset may afterwards stand for a
// different device.
void ResetDevInsts() {
    std::lock_guard guard(g_lock);
    g_handles.clear();
    g_ids.assign(1, u"");
}

std::optional<std::u16string> IdOfDevInst(DEVINST devInst) {
    std::lock_guard guard(g_lock);
    if (devInst == 0 || devInst >= g_ids.size())
        return std::nullopt;
    return g_ids[devInst];
}

// No names are compared: any non-empty name counts as another machine.
bool IsLocalMachine(PCWSTR machineName) {
    return machineName == nullptr || machineName[0] == L'\0';
}

std::u16string GuidText(const GUID &g) {
    char text[48];
    // The text has 38 characters and a terminator, which fits the buffer. It is plain ASCII, so
    // the conversion below has a value.
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text::Utf8ToUtf16(text).value();
}

std::optional<GUID> ParseGuid(const std::u16string &text) {
    // Exactly the braced form, hex digits of either case.
    static constexpr char kShape[] = "{________-____-____-____-____________}";
    // The equal length keeps kShape[i] in range below, and the 32 blanks in the shape fill digits
    // exactly.
    if (text.size() != sizeof kShape - 1)
        return std::nullopt;
    uint8_t digits[32];
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (kShape[i] != '_') {
            if (c != kShape[i])
                return std::nullopt;
            continue;
        }
        int v = c >= u'0' && c <= u'9'   ? c - u'0'
                : c >= u'a' && c <= u'f' ? c - u'a' + 10
                : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                         : -1;
        if (v < 0)
            return std::nullopt;
        digits[n++] = static_cast<uint8_t>(v);
    }
    // Joins `count` hex digits from position `at`, highest first: 1 and A give 1 << 4 | 10 = 26.
    // The dashes were never stored, so positions run from 0 to 31 without gaps.
    auto number = [&](size_t at, size_t count) {
        uint32_t v = 0;
        for (size_t i = 0; i < count; ++i)
            v = v << 4 | digits[at + i];
        return v;
    };
    GUID g;
    g.Data1 = number(0, 8);
    g.Data2 = static_cast<uint16_t>(number(8, 4));
    g.Data3 = static_cast<uint16_t>(number(12, 4));
    // Two digits make each byte: byte 0 comes from digits 16 and 17, byte 7 from 30 and 31.
    for (size_t i = 0; i < 8; ++i)
        g.Data4[i] = static_cast<uint8_t>(number(16 + 2 * i, 2));
    return g;
}

bool CopyOut(const std::u16string &text, PWSTR buffer, DWORD capacity, PDWORD required) {
    // Counts characters with the terminator: "abc" needs 4, so a capacity of 3 fails. On failure
    // the buffer is left untouched, not filled with a shortened text, while *required is set
    // either way.
    DWORD size = static_cast<DWORD>(text.size() + 1);
    if (required != nullptr)
        *required = size;
    if (buffer == nullptr || capacity < size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::copy(text.begin(), text.end(), reinterpret_cast<char16_t *>(buffer));
    buffer[text.size()] = L'\0';
    return true;
}

} // namespace winsim::setupapi
