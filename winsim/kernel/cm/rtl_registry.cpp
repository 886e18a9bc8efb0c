// The runtime library's registry helpers: a key named relative to one of the well-known places
// (or by a handle), opened or created for one call and closed again.
#include <kernel/contract/keys.h>

#include <kernel/contract/ke.h>

#include <winsim/departures.h>

namespace {

// The full name of a path relative to `relativeTo` (RTL_REGISTRY_OPTIONAL already removed).
NTSTATUS KeyName(const char *routine, ULONG relativeTo, PCWSTR path, std::u16string *name,
                 const void *caller) {
    std::u16string below;
    // A null path counts as an empty one and so names the place itself.
    if (path != nullptr)
        for (PCWSTR c = path; *c; ++c)
            below += static_cast<char16_t>(*c);
    const char16_t *place = nullptr;
    switch (relativeTo) {
        // An absolute path is passed on unchanged, so it must already be a full kernel name.
        case RTL_REGISTRY_ABSOLUTE:
            *name = below;
            return STATUS_SUCCESS;
        case RTL_REGISTRY_SERVICES:
            place = winsim::cm::kServicesKey;
            break;
        case RTL_REGISTRY_CONTROL:
            place = winsim::cm::kControlKey;
            break;
        case RTL_REGISTRY_WINDOWS_NT:
            place = u"Software\\Microsoft\\Windows NT\\CurrentVersion";
            break;
        case RTL_REGISTRY_DEVICEMAP:
            place = winsim::cm::kDeviceMapKey;
            break;
        case RTL_REGISTRY_USER:
            // The caller's address was taken in the exported routine, so the report points at the
            // code that called the helper.
            winsim::Unmodelled(routine, "RTL_REGISTRY_USER (there is no user's key)", caller);
            return STATUS_OBJECT_NAME_NOT_FOUND;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    *name = winsim::cm::KernelName(place);
    // The separator is added only when something follows it, since a trailing backslash would
    // leave an empty component, which is not a valid name.
    if (!below.empty())
        *name += u"\\" + below;
    return STATUS_SUCCESS;
}

// Opens (or, with `create`, creates) the key the helpers name; *close says whether the caller
// must close *key (not when the caller passed the handle).
NTSTATUS OpenKeyFor(const char *routine, ULONG relativeTo, PCWSTR path, bool create,
                    ACCESS_MASK access, PHANDLE key, bool *close, const void *caller) {
    // The optional flag is cleared first so that the handle test and the switch in KeyName compare
    // the bare place number. It has no other effect here.
    relativeTo &= ~RTL_REGISTRY_OPTIONAL;
    *close = false;
    if (relativeTo & RTL_REGISTRY_HANDLE) {
        // The handle flag must stand alone: combined with a place number it would leave unclear
        // whether Path is a handle or text.
        if (relativeTo != RTL_REGISTRY_HANDLE)
            return STATUS_INVALID_PARAMETER;
        *key = const_cast<PWSTR>(path);
        // Path itself carries the handle here. *close is still false, so the key stays open for
        // its owner, and `access` and `create` play no part.
        return STATUS_SUCCESS;
    }
    std::u16string name;
    NTSTATUS status = KeyName(routine, relativeTo, path, &name, caller);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING counted;
    counted.Buffer = reinterpret_cast<PWSTR>(name.data());
    // The cast can wrap, for example 40000 units are 80000 bytes and become 14464, so the full
    // size is tested below before `counted` is used. `counted` borrows the buffer of `name`, which
    // must stay unchanged until the key is opened.
    counted.Length = counted.MaximumLength = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    if (name.size() * sizeof(WCHAR) > UNICODE_STRING_MAX_BYTES)
        return STATUS_OBJECT_NAME_INVALID;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    // Creating also opens a key that already exists. The null disposition means the caller is not
    // told which of the two happened.
    status =
        create ? ZwCreateKey(key, access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr)
               : ZwOpenKey(key, access, &attributes);
    *close = NT_SUCCESS(status);
    return status;
}

// The result points at the caller's characters and copies nothing, so it is valid only as long as
// they are. A null name becomes an empty string, which names the key's default value.
UNICODE_STRING CountedName(PCWSTR name) {
    UNICODE_STRING counted;
    RtlInitUnicodeString(&counted, name);
    return counted;
}

} // namespace

extern "C" {

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlWriteRegistryValue");
    HANDLE key;
    bool close;
    // The last key of the path is created when missing; its parent must exist.
    NTSTATUS status = OpenKeyFor("RtlWriteRegistryValue", RelativeTo, Path, true, KEY_SET_VALUE,
                                 &key, &close, __builtin_return_address(0));
    // Nothing was opened on failure, so there is no handle to close.
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING name = CountedName(ValueName);
    status = ZwSetValueKey(key, &name, 0, ValueType, ValueData, ValueLength);
    // `status` keeps the outcome of the write; the result of closing is not looked at.
    if (close)
        ZwClose(key);
    return status;
}

// Opens the key without creating it, so deleting a value below a missing key fails and leaves no
// new key behind.
NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlDeleteRegistryValue");
    HANDLE key;
    bool close;
    NTSTATUS status = OpenKeyFor("RtlDeleteRegistryValue", RelativeTo, Path, false, KEY_SET_VALUE,
                                 &key, &close, __builtin_return_address(0));
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING name = CountedName(ValueName);
    status = ZwDeleteValueKey(key, &name);
    if (close)
        ZwClose(key);
    return status;
}

NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlCheckRegistryKey");
    HANDLE key;
    bool close;
    NTSTATUS status = OpenKeyFor("RtlCheckRegistryKey", RelativeTo, Path, false, KEY_READ, &key,
                                 &close, __builtin_return_address(0));
    // `close` is tested rather than `status`: after a failed open `key` holds nothing usable, and
    // with a handle from the caller the status is success but the key must stay open.
    if (close)
        ZwClose(key);
    return status;
}

// Success means the key exists now, whether or not this call made it. The handle serves only to
// create the key and is closed at once.
NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlCreateRegistryKey");
    HANDLE key;
    bool close;
    NTSTATUS status = OpenKeyFor("RtlCreateRegistryKey", RelativeTo, Path, true, KEY_WRITE, &key,
                                 &close, __builtin_return_address(0));
    if (close)
        ZwClose(key);
    return status;
}

} // extern "C"
