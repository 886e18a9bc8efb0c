// Programs' registry calls, on the machine's one store. A key handle is the program's handle to a
// key object of the kernel's registry services, so RegCloseKey closes it and the shutdown check
// counts a leaked one. Rights are checked when a key is opened, against the caller's token, and
// later calls are checked against the rights the handle was granted, as on Windows.
#include "win32.h"

#include <kernel/contract/keys.h>
#include <kernel/contract/se.h>
#include <kernel/contract/trace.h>

#include <winsim/departures.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>

using winsim::cm::KeyRef;
using winsim::cm::MachineRegistry;

namespace {

// Departure from Windows: every key under HKEY_LOCAL_MACHINE has this one security descriptor
// (SYSTEM and Administrators full control, Users read); Windows keeps one per key and some keys
// differ from it.
constexpr char16_t kKeySecurity[] = u"D:P(A;;0xF003F;;;SY)(A;;0xF003F;;;BA)(A;;0x20019;;;BU)";

const winsim::se::GenericMapping kKeyMapping = {KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};

// The 64-bit and 32-bit views are one here: a 64-bit program's registry.
constexpr REGSAM kViewFlags = KEY_WOW64_64KEY | KEY_WOW64_32KEY;

bool IsPredefined(HKEY key) {
    auto value = reinterpret_cast<ULONG_PTR>(key);
    return value >= static_cast<ULONG_PTR>(static_cast<LONG_PTR>(LONG(0x80000000))) &&
           value <= static_cast<ULONG_PTR>(static_cast<LONG_PTR>(LONG(0x800000FF)));
}

LONG ErrorOf(NTSTATUS status) {
    return static_cast<LONG>(RtlNtStatusToDosError(status));
}

void Trace(const char *call, const std::string &what, LONG result) {
    if (winsim::trace::On(winsim::TraceRegistry))
        winsim::trace::Line(winsim::TraceRegistry, "%s %s: %ld", call, what.c_str(),
                            static_cast<long>(result));
}

std::u16string TextOf(LPCWSTR text) {
    return text ? std::u16string(reinterpret_cast<const char16_t *>(text)) : std::u16string();
}

// The rights the caller's token gets on a key for `desired` (generic rights and MAXIMUM_ALLOWED
// mapped); ERROR_ACCESS_DENIED when one is refused.
LONG CheckKeyAccess(REGSAM desired, ACCESS_MASK *granted) {
    desired &= ~kViewFlags;
    *granted = 0;
    if (desired == 0)
        return ERROR_SUCCESS;
    PVOID descriptor = nullptr;
    ULONG length = 0;
    NTSTATUS status = winsim::se::SecurityDescriptorFromSddl(kKeySecurity, &descriptor, &length);
    if (NT_SUCCESS(status)) {
        status = winsim::se::AccessCheck(descriptor, winsim::se::CurrentToken(), desired,
                                         kKeyMapping, granted);
        ExFreePool(descriptor);
    }
    return ErrorOf(status);
}

// The key a program's HKEY stands for, when it grants all of `access`. HKEY_LOCAL_MACHINE is the
// store's root, its rights the caller's token's, as Windows opens it for each call.
LONG KeyOf(HKEY handle, ACCESS_MASK access, KeyRef *key, const char *call) {
    if (handle == HKEY_LOCAL_MACHINE) {
        ACCESS_MASK granted;
        LONG error = CheckKeyAccess(access, &granted);
        if (error == ERROR_SUCCESS)
            *key = MachineRegistry().Root();
        return error;
    }
    if (IsPredefined(handle)) {
        winsim::Unmodelled(call, "a predefined key other than HKEY_LOCAL_MACHINE",
                           __builtin_return_address(0));
        return ERROR_INVALID_HANDLE;
    }
    if (reinterpret_cast<LONG_PTR>(handle) <= 0)
        return ERROR_INVALID_HANDLE;
    NTSTATUS status = winsim::cm::KeyOfUserHandle(handle, access, key);
    if (NT_SUCCESS(status))
        status = MachineRegistry().Check(*key);
    return ErrorOf(status);
}

// A new program handle to `key` with the rights the token gets for `desired`.
LONG OpenHandle(const KeyRef &key, REGSAM desired, PHKEY result) {
    ACCESS_MASK granted;
    LONG error = CheckKeyAccess(desired, &granted);
    if (error != ERROR_SUCCESS)
        return error;
    HANDLE handle;
    NTSTATUS status = winsim::cm::InsertKeyHandle(key, granted, false, &handle);
    if (!NT_SUCCESS(status))
        return ErrorOf(status);
    *result = static_cast<HKEY>(handle);
    return ERROR_SUCCESS;
}

// Copies a name with its terminator into a buffer of *chars characters; ERROR_MORE_DATA when it
// does not fit. On success *chars is the length without the terminator.
LONG CopyName(const std::u16string &name, LPWSTR buffer, LPDWORD chars) {
    if (name.size() + 1 > *chars)
        return ERROR_MORE_DATA;
    memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    *chars = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// A value's data as RegQueryValueExW and RegEnumValueW return it: exactly as stored, no
// terminator added. A null buffer asks for the size only.
LONG CopyData(const winsim::cm::Value &value, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (data != nullptr && size == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (type)
        *type = value.Type;
    if (size == nullptr)
        return ERROR_SUCCESS;
    DWORD needed = static_cast<DWORD>(value.Data.size());
    DWORD room = *size;
    *size = needed;
    if (data == nullptr)
        return ERROR_SUCCESS;
    if (room < needed)
        return ERROR_MORE_DATA;
    if (needed)
        memcpy(data, value.Data.data(), needed);
    return ERROR_SUCCESS;
}

void SetFileTime(uint64_t time, PFILETIME out) {
    if (out) {
        out->dwLowDateTime = static_cast<DWORD>(time);
        out->dwHighDateTime = static_cast<DWORD>(time >> 32);
    }
}

// Splits a relative key name into its components; an empty one (a doubled or trailing
// backslash) is an invalid name, a leading backslash a bad path, as the kernel parses them.
LONG SplitName(const std::u16string &name, std::vector<std::u16string> *parts) {
    parts->clear();
    if (name.empty())
        return ERROR_SUCCESS;
    if (name[0] == u'\\')
        return ERROR_BAD_PATHNAME;
    size_t start = 0;
    for (;;) {
        size_t end = name.find(u'\\', start);
        std::u16string part = name.substr(start, end == std::u16string::npos ? end : end - start);
        if (part.empty())
            return ERROR_INVALID_NAME;
        parts->push_back(std::move(part));
        if (end == std::u16string::npos)
            return ERROR_SUCCESS;
        start = end + 1;
    }
}

} // namespace

extern "C" {

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult) {
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    if (ulOptions & REG_OPTION_OPEN_LINK)
        winsim::Unmodelled("RegOpenKeyExW", "REG_OPTION_OPEN_LINK", __builtin_return_address(0));
    if (ulOptions & ~REG_OPTION_OPEN_LINK)
        return ERROR_INVALID_PARAMETER;
    KeyRef base, key;
    LONG error = KeyOf(hKey, 0, &base, "RegOpenKeyExW");
    std::u16string name = TextOf(lpSubKey);
    if (error == ERROR_SUCCESS && !name.empty() && name[0] == u'\\')
        error = ERROR_BAD_PATHNAME;
    if (error == ERROR_SUCCESS)
        error = ErrorOf(MachineRegistry().OpenKey(base, name, &key));
    if (error == ERROR_SUCCESS)
        error = OpenHandle(key, samDesired, phkResult);
    Trace("RegOpenKeyExW", winsim::trace::Text(name), error);
    return error;
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                               PHKEY phkResult, LPDWORD lpdwDisposition) {
    const void *caller = __builtin_return_address(0);
    if (phkResult == nullptr || lpSubKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    if (dwOptions & ~REG_LEGAL_OPTION)
        return ERROR_INVALID_PARAMETER;
    if (dwOptions & (REG_OPTION_CREATE_LINK | REG_OPTION_OPEN_LINK))
        winsim::Unmodelled("RegCreateKeyExW", "symbolic link keys", caller);
    if (dwOptions & REG_OPTION_BACKUP_RESTORE)
        winsim::Unmodelled("RegCreateKeyExW", "REG_OPTION_BACKUP_RESTORE", caller);
    if (lpSecurityAttributes && lpSecurityAttributes->lpSecurityDescriptor)
        winsim::Unmodelled("RegCreateKeyExW", "a security descriptor for the new key", caller);
    std::u16string name = TextOf(lpSubKey);
    std::vector<std::u16string> parts;
    KeyRef key;
    LONG error = KeyOf(hKey, 0, &key, "RegCreateKeyExW");
    if (error == ERROR_SUCCESS)
        error = SplitName(name, &parts);
    // Missing keys along the path are created too, each with the same options, as Windows does;
    // creating one needs the right to create subkeys of its parent.
    bool created = false;
    for (size_t i = 0; error == ERROR_SUCCESS && i < parts.size(); ++i) {
        KeyRef next;
        NTSTATUS status = MachineRegistry().OpenKey(key, parts[i], &next);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            ACCESS_MASK granted;
            error = CheckKeyAccess(KEY_CREATE_SUB_KEY, &granted);
            if (error != ERROR_SUCCESS)
                break;
            bool isNew = false;
            status = MachineRegistry().CreateKey(
                key, parts[i], (dwOptions & REG_OPTION_VOLATILE) != 0,
                i + 1 == parts.size() ? TextOf(lpClass) : u"", &next, &isNew);
            created = isNew;
        } else {
            created = false;
        }
        error = ErrorOf(status);
        key = next;
    }
    if (error == ERROR_SUCCESS)
        error = OpenHandle(key, samDesired, phkResult);
    if (error == ERROR_SUCCESS && lpdwDisposition)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    Trace("RegCreateKeyExW", winsim::trace::Text(name) + (created ? " (created)" : ""), error);
    return error;
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    KeyRef key;
    LONG error = KeyOf(hKey, KEY_QUERY_VALUE, &key, "RegQueryValueExW");
    std::u16string name = TextOf(lpValueName), stored;
    winsim::cm::Value value;
    if (error == ERROR_SUCCESS)
        error = ErrorOf(MachineRegistry().QueryValue(key, name, &stored, &value));
    if (error == ERROR_SUCCESS)
        error = CopyData(value, lpType, lpData, lpcbData);
    Trace("RegQueryValueExW", "\"" + winsim::trace::Text(name) + "\"", error);
    return error;
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType,
                              const BYTE *lpData, DWORD cbData) {
    if (lpData == nullptr && cbData != 0)
        return ERROR_NOACCESS;
    KeyRef key;
    LONG error = KeyOf(hKey, KEY_SET_VALUE, &key, "RegSetValueExW");
    std::u16string name = TextOf(lpValueName);
    if (error == ERROR_SUCCESS) {
        // Stored as given: Windows neither adds nor checks a string's terminator.
        winsim::cm::Value value;
        value.Type = static_cast<winsim::cm::ValueType>(dwType);
        if (cbData)
            value.Data.assign(lpData, lpData + cbData);
        error = ErrorOf(MachineRegistry().SetValue(key, name, value));
    }
    Trace("RegSetValueExW",
          "\"" + winsim::trace::Text(name) + "\", type " + std::to_string(dwType) + ", " +
              std::to_string(cbData) + " bytes",
          error);
    return error;
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    KeyRef key;
    LONG error = KeyOf(hKey, KEY_SET_VALUE, &key, "RegDeleteValueW");
    std::u16string name = TextOf(lpValueName);
    if (error == ERROR_SUCCESS)
        error = ErrorOf(MachineRegistry().DeleteValue(key, name));
    Trace("RegDeleteValueW", "\"" + winsim::trace::Text(name) + "\"", error);
    return error;
}

// The key is opened for DELETE, then deleted: one with subkeys refuses (ERROR_ACCESS_DENIED).
LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (lpSubKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    KeyRef base, key;
    std::u16string name = TextOf(lpSubKey);
    LONG error = KeyOf(hKey, 0, &base, "RegDeleteKeyW");
    if (error == ERROR_SUCCESS && !name.empty() && name[0] == u'\\')
        error = ERROR_BAD_PATHNAME;
    if (error == ERROR_SUCCESS)
        error = ErrorOf(MachineRegistry().OpenKey(base, name, &key));
    ACCESS_MASK granted;
    if (error == ERROR_SUCCESS)
        error = CheckKeyAccess(DELETE, &granted);
    if (error == ERROR_SUCCESS)
        error = ErrorOf(MachineRegistry().DeleteKey(key));
    Trace("RegDeleteKeyW", winsim::trace::Text(name), error);
    return error;
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                             LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                             PFILETIME lpftLastWriteTime) {
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr ||
        (lpClass != nullptr && lpcchClass == nullptr))
        return ERROR_INVALID_PARAMETER;
    KeyRef key;
    LONG error = KeyOf(hKey, KEY_ENUMERATE_SUB_KEYS, &key, "RegEnumKeyExW");
    std::u16string name, keyClass;
    uint64_t lastWrite = 0;
    if (error == ERROR_SUCCESS)
        error = ErrorOf(MachineRegistry().EnumerateKey(key, dwIndex, &name, &keyClass, &lastWrite));
    if (error == ERROR_SUCCESS && lpClass != nullptr && keyClass.size() + 1 > *lpcchClass)
        error = ERROR_MORE_DATA;
    if (error == ERROR_SUCCESS)
        error = CopyName(name, lpName, lpcchName);
    if (error == ERROR_SUCCESS && lpClass != nullptr)
        CopyName(keyClass, lpClass, lpcchClass);
    if (error == ERROR_SUCCESS)
        SetFileTime(lastWrite, lpftLastWriteTime);
    return error;
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    KeyRef key;
    LONG error = KeyOf(hKey, KEY_QUERY_VALUE, &key, "RegEnumValueW");
    std::u16string name;
    winsim::cm::Value value;
    if (error == ERROR_SUCCESS)
        error = ErrorOf(MachineRegistry().EnumerateValue(key, dwIndex, &name, &value));
    if (error == ERROR_SUCCESS)
        error = CopyName(name, lpValueName, lpcchValueName);
    if (error == ERROR_SUCCESS)
        error = CopyData(value, lpType, lpData, lpcbData);
    return error;
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen,
                                LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    if (lpReserved != nullptr || (lpClass != nullptr && lpcchClass == nullptr))
        return ERROR_INVALID_PARAMETER;
    KeyRef key;
    LONG error = KeyOf(hKey, KEY_QUERY_VALUE, &key, "RegQueryInfoKeyW");
    winsim::cm::Registry::KeyInfo info;
    if (error == ERROR_SUCCESS)
        error = ErrorOf(MachineRegistry().QueryKey(key, &info));
    if (error == ERROR_SUCCESS && lpClass != nullptr)
        error = CopyName(info.Class, lpClass, lpcchClass);
    if (error != ERROR_SUCCESS)
        return error;
    if (lpClass == nullptr && lpcchClass != nullptr)
        *lpcchClass = static_cast<DWORD>(info.Class.size());
    auto set = [](LPDWORD out, DWORD value) {
        if (out)
            *out = value;
    };
    // The maxima of names are in characters without the terminator, the data's in bytes.
    set(lpcSubKeys, info.SubKeys);
    set(lpcbMaxSubKeyLen, info.MaxSubKeyName);
    set(lpcbMaxClassLen, info.MaxClass);
    set(lpcValues, info.Values);
    set(lpcbMaxValueNameLen, info.MaxValueName);
    set(lpcbMaxValueLen, info.MaxValueData);
    if (lpcbSecurityDescriptor) {
        PVOID descriptor = nullptr;
        ULONG length = 0;
        if (NT_SUCCESS(
                winsim::se::SecurityDescriptorFromSddl(kKeySecurity, &descriptor, &length))) {
            ExFreePool(descriptor);
            *lpcbSecurityDescriptor = length;
        }
    }
    SetFileTime(info.LastWrite, lpftLastWriteTime);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    if (IsPredefined(hKey))
        return ERROR_SUCCESS;
    KeyRef key;
    if (reinterpret_cast<LONG_PTR>(hKey) <= 0 ||
        !NT_SUCCESS(winsim::cm::KeyOfUserHandle(hKey, 0, &key)))
        return ERROR_INVALID_HANDLE;
    winsim::ke::ProgramContext context;
    return ErrorOf(winsim::ke::ObCloseHandle(hKey));
}

} // extern "C"
