// The kernel's registry services on key handles: keys are objects of the key type, so ZwClose
// closes them and the shutdown check counts a leaked one.
#include <kernel/contract/keys.h>

#include <kernel/contract/ke.h>
#include <kernel/contract/trace.h>

#include <winsim/departures.h>
#include <winsim/executive.h>

#include <algorithm>
#include <cstring>
#include <new>

using winsim::cm::KeyRef;
using winsim::cm::MachineRegistry;

namespace {

// Gives drivers registry calls that work on handles. Opening or creating a key turns the caller's
// object attributes into a starting key and a relative path, lets the machine's registry find or
// make the key, and wraps the resulting KeyRef in a key object behind a new handle. Calls on an
// open key go the other way, from handle to KeyRef, and then ask the registry to do the work under
// its own lock. The object holds a reference to the key, so a key deleted while handles are open
// stays in memory and answers STATUS_KEY_DELETED.
struct KeyObject {
    KeyRef Key;
};

// The type's delete procedure, run when the last reference to the object goes. The body was built
// with placement new, so its destructor has to be called by hand; without it the KeyRef would
// never be released and the key's memory would leak.
void DeleteKeyObject(void *body) {
    static_cast<KeyObject *>(body)->~KeyObject();
}

_OBJECT_TYPE g_keyType{"Key", nullptr, DeleteKeyObject, {0}};
POBJECT_TYPE g_keyTypePointer = &g_keyType;

// Generic rights as the key type maps them.
ACCESS_MASK MapGenericKeyRights(ACCESS_MASK access) {
    // MAXIMUM_ALLOWED is treated like GENERIC_ALL, as there is no security descriptor to work out
    // a smaller set from.
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED))
        access |= KEY_ALL_ACCESS;
    if (access & GENERIC_READ)
        access |= KEY_READ;
    if (access & GENERIC_WRITE)
        access |= KEY_WRITE;
    if (access & GENERIC_EXECUTE)
        access |= KEY_EXECUTE;
    // The generic bits are dropped once mapped, so a handle records only specific and standard
    // rights. GENERIC_READ | DELETE becomes KEY_READ | DELETE, for example.
    return access &
           ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | MAXIMUM_ALLOWED);
}

constexpr std::u16string_view kRegistryRoot = u"\\Registry";
constexpr std::u16string_view kMachineRoot = u"\\Registry\\Machine";

// Where a name leads: the key it starts from (null: the store's root) and the path below it.
NTSTATUS ResolveName(const char *routine, POBJECT_ATTRIBUTES attributes, KeyRef *base,
                     std::u16string *relative, const void *caller) {
    // A name is required even when RootDirectory is given; to mean the root directory's key
    // itself, the caller passes an empty string, not a null pointer.
    if (attributes->ObjectName == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::u16string name = winsim::ke::FromCounted(attributes->ObjectName);
    if (attributes->RootDirectory != nullptr) {
        // Below a root directory the name must be relative, so a leading backslash is a syntax
        // error. The other way round, a name without a root directory has to start with one.
        if (!name.empty() && name[0] == u'\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        NTSTATUS status = winsim::cm::KeyOfHandle(attributes->RootDirectory, base);
        if (!NT_SUCCESS(status))
            return status;
        *relative = name;
        return STATUS_SUCCESS;
    }
    if (name.empty() || name[0] != u'\\')
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    // A null base stands for the store's root, which the registry's OpenKey and CreateKey put in
    // its place.
    base->reset();
    if (winsim::text::EqualNoCase(name, kMachineRoot)) {
        relative->clear();
        return STATUS_SUCCESS;
    }
    // The backslash is part of the prefix so that a name such as \Registry\MachineX does not
    // match. \Registry\Machine\System\Foo leaves System\Foo as the relative path.
    std::u16string machine = std::u16string(kMachineRoot) + u"\\";
    if (winsim::text::StartsWithNoCase(name, machine)) {
        *relative = name.substr(machine.size());
        return STATUS_SUCCESS;
    }
    if (winsim::text::EqualNoCase(name, kRegistryRoot) ||
        winsim::text::StartsWithNoCase(name, u"\\Registry\\User")) {
        // Reported because these are names that exist on Windows but have no counterpart in this
        // store; other unknown names below \Registry simply are not found.
        winsim::Unmodelled(routine, "a key outside \\Registry\\Machine", caller);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (winsim::text::StartsWithNoCase(name, std::u16string(kRegistryRoot) + u"\\"))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // Departure from Windows: a name outside the registry is not looked up in the object
    // namespace; it never leads to a key.
    return STATUS_OBJECT_PATH_NOT_FOUND;
}

// A name as traces show it: the full kernel name where it is known.
std::string ShownName(const KeyRef &base, const std::u16string &relative) {
    // PathOf takes the registry's lock and yields "(deleted)" for a deleted key, so this shows the
    // key's state at the time of the trace, not at the time of the call.
    std::u16string path = base ? MachineRegistry().PathOf(base) : u"";
    if (!relative.empty())
        path += (path.empty() ? u"" : u"\\") + relative;
    return winsim::trace::Text(winsim::cm::KernelName(path));
}

std::string ShownValue(const KeyRef &key, const std::u16string &name) {
    return winsim::trace::Text(winsim::cm::KernelName(MachineRegistry().PathOf(key))) + " \"" +
           winsim::trace::Text(name) + "\"";
}

void TraceResult(const char *routine, const std::string &what, NTSTATUS status,
                 const std::string &detail = "") {
    // Checks the trace switch itself, so callers may call it unconditionally; those that test the
    // switch first do so to avoid building the texts.
    if (winsim::trace::On(winsim::TraceRegistry))
        winsim::trace::Line(winsim::TraceRegistry, "%s %s: %s%s", routine, what.c_str(),
                            winsim::StatusText(status).c_str(), detail.c_str());
}

// The value's information in the layout its class asks for. As on Windows, a buffer too small
// for the fixed part is STATUS_BUFFER_TOO_SMALL; one too small for the name or data gets the
// fixed part and what fits, with STATUS_BUFFER_OVERFLOW; the size needed is always returned.
NTSTATUS FillValueInformation(KEY_VALUE_INFORMATION_CLASS kind, const std::u16string &name,
                              const winsim::cm::Value &value, PVOID buffer, ULONG length,
                              PULONG resultLength) {
    // Works in two passes: the first finds the offsets and the full size for the class, the second
    // writes the fixed fields and copies what fits. The size must be known before anything is
    // written, as it is returned even when the buffer is too small.
    auto *out = static_cast<UCHAR *>(buffer);
    ULONG nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    ULONG dataBytes = static_cast<ULONG>(value.Data.size());
    ULONG fixed, required, nameOffset = 0, dataOffset = 0;
    switch (kind) {
        case KeyValueBasicInformation:
            fixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
            nameOffset = fixed;
            required = fixed + nameBytes;
            break;
        case KeyValueFullInformation:
            fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
            nameOffset = fixed;
            // With a fixed part of 20 bytes and a name of three characters (6 bytes), the name
            // ends at 26 and the data starts at 28. Four bytes of data then make 32 required.
            dataOffset = (fixed + nameBytes + 3) & ~3u; // the data starts ULONG-aligned
            required = dataOffset + dataBytes;
            break;
        case KeyValuePartialInformation:
            fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
            dataOffset = fixed;
            required = fixed + dataBytes;
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    *resultLength = required;
    // Nothing has been written to the buffer at this point, so a caller may pass length 0 and a
    // null buffer just to learn the size.
    if (length < fixed)
        return STATUS_BUFFER_TOO_SMALL;
    // Copies only the part that lies inside the buffer. The offset is tested first because length
    // - offset is unsigned and would wrap if the offset were past the end. With the 32 byte
    // example and a length of 30, the whole name and two bytes of data are copied.
    auto copy = [&](ULONG offset, const void *from, ULONG bytes) {
        if (offset < length && bytes > 0)
            memcpy(out + offset, from, std::min(bytes, length - offset));
    };
    switch (kind) {
        case KeyValueBasicInformation: {
            auto *info = static_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer);
            info->TitleIndex = 0;
            info->Type = value.Type;
            info->NameLength = nameBytes;
            copy(nameOffset, name.data(), nameBytes);
            break;
        }
        case KeyValueFullInformation: {
            auto *info = static_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
            info->TitleIndex = 0;
            info->Type = value.Type;
            info->DataOffset = dataOffset;
            // The lengths reported are the full ones, even when the copy below is cut short, so on
            // STATUS_BUFFER_OVERFLOW a caller must not read that many bytes from its buffer.
            info->DataLength = dataBytes;
            info->NameLength = nameBytes;
            copy(nameOffset, name.data(), nameBytes);
            copy(dataOffset, value.Data.data(), dataBytes);
            break;
        }
        // Only the partial class can get here, since the first switch has turned away everything
        // but the three classes it knows.
        default: {
            auto *info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
            info->TitleIndex = 0;
            info->Type = value.Type;
            info->DataLength = dataBytes;
            copy(dataOffset, value.Data.data(), dataBytes);
            break;
        }
    }
    return length < required ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

} // namespace

namespace winsim::cm {

// Looks the handle up as a kernel caller with no rights asked for, so the rights the handle was
// opened with are not checked here. The type is still checked.
NTSTATUS KeyOfHandle(HANDLE handle, KeyRef *key) {
    PVOID object;
    NTSTATUS status =
        ObReferenceObjectByHandle(handle, 0, g_keyTypePointer, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    *key = static_cast<KeyObject *>(object)->Key;
    // The KeyRef is copied before this, because dropping the reference may free the object if the
    // handle has been closed meanwhile. The copy keeps the key alive for the caller.
    ObDereferenceObject(object);
    return STATUS_SUCCESS;
}

// Differs from KeyOfHandle in passing UserMode and the wanted rights, which makes the object
// manager refuse a handle that was not granted them. Code acting for a program must come through
// here.
NTSTATUS KeyOfUserHandle(HANDLE handle, ACCESS_MASK desiredAccess, KeyRef *key) {
    PVOID object;
    NTSTATUS status = ObReferenceObjectByHandle(handle, desiredAccess, g_keyTypePointer, UserMode,
                                                &object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    *key = static_cast<KeyObject *>(object)->Key;
    ObDereferenceObject(object);
    return STATUS_SUCCESS;
}

// The object starts with the creator's reference and gains one from the handle. The creator's is
// dropped at the end, so closing the handle is what frees the object, unless someone else has
// referenced it.
NTSTATUS InsertKeyHandle(const KeyRef &key, ACCESS_MASK desiredAccess, bool kernelHandle,
                         PHANDLE handle) {
    void *body = ke::ObCreateObject(&g_keyType, sizeof(KeyObject));
    if (body == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Builds the KeyObject in the storage just created, so that its KeyRef is properly
    // constructed; DeleteKeyObject is the counterpart.
    new (body) KeyObject{key};
    // Departure from Windows: no security descriptor is kept on keys; the handle gets the rights
    // asked for. Kernel callers (previous mode kernel) are not checked against them anyway.
    *handle = ke::ObInsertHandle(body, MapGenericKeyRights(desiredAccess), kernelHandle);
    ObDereferenceObject(body); // the handle keeps it
    return STATUS_SUCCESS;
}

// An empty path gives \Registry\Machine itself, without a trailing backslash. ResolveName takes
// the same prefix off again.
std::u16string KernelName(const std::u16string &path) {
    std::u16string name(kMachineRoot);
    if (!path.empty())
        name += u"\\" + path;
    return name;
}

} // namespace winsim::cm

extern "C" {

// A pointer to the type pointer, as wdm.h declares it: drivers pass *CmKeyObjectType where an
// object type is wanted, and get the type the handles here are made with.
POBJECT_TYPE *CmKeyObjectType = &g_keyTypePointer;

// Opens the key if it exists and creates it otherwise; the disposition tells which. Only the last
// component of the name can be created, so a driver that needs a deeper path has to create it
// level by level. The title index is ignored.
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                     POBJECT_ATTRIBUTES ObjectAttributes, ULONG, PUNICODE_STRING Class,
                     ULONG CreateOptions, PULONG Disposition) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwCreateKey");
    const void *caller = __builtin_return_address(0);
    if (KeyHandle == nullptr || ObjectAttributes == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Option bits outside the legal set are refused before the name is looked at, so nothing is
    // created for such a call.
    if (CreateOptions & ~REG_LEGAL_OPTION)
        return STATUS_INVALID_PARAMETER;
    if (CreateOptions & (REG_OPTION_CREATE_LINK | REG_OPTION_OPEN_LINK))
        winsim::Unmodelled("ZwCreateKey", "symbolic link keys", caller);
    if (CreateOptions & REG_OPTION_BACKUP_RESTORE)
        winsim::Unmodelled("ZwCreateKey", "REG_OPTION_BACKUP_RESTORE", caller);
    // REG_OPTION_DONT_VIRTUALIZE concerns programs' virtualised views only: nothing to do here.
    winsim::ke::RequireKernelHandle(ObjectAttributes, "ZwCreateKey");
    KeyRef base, key;
    std::u16string relative;
    bool created = false;
    NTSTATUS status = ResolveName("ZwCreateKey", ObjectAttributes, &base, &relative, caller);
    if (NT_SUCCESS(status))
        status =
            MachineRegistry().CreateKey(base, relative, (CreateOptions & REG_OPTION_VOLATILE) != 0,
                                        winsim::ke::FromCounted(Class), &key, &created);
    if (NT_SUCCESS(status))
        status = winsim::cm::InsertKeyHandle(
            key, DesiredAccess, (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE) != 0, KeyHandle);
    // The disposition is optional and is written only on success; on failure the caller's variable
    // keeps its old value.
    if (NT_SUCCESS(status) && Disposition)
        *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    if (winsim::trace::On(winsim::TraceRegistry))
        TraceResult("ZwCreateKey", ShownName(base, relative), status,
                    !NT_SUCCESS(status)                     ? ""
                    : !created                              ? ", opened"
                    : (CreateOptions & REG_OPTION_VOLATILE) ? ", created volatile"
                                                            : ", created");
    return status;
}

// Never creates anything: a missing component anywhere in the name gives
// STATUS_OBJECT_NAME_NOT_FOUND. An empty name relative to a root directory opens a second handle
// to the same key.
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                   POBJECT_ATTRIBUTES ObjectAttributes) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwOpenKey");
    const void *caller = __builtin_return_address(0);
    if (KeyHandle == nullptr || ObjectAttributes == nullptr)
        return STATUS_INVALID_PARAMETER;
    winsim::ke::RequireKernelHandle(ObjectAttributes, "ZwOpenKey");
    KeyRef base, key;
    std::u16string relative;
    NTSTATUS status = ResolveName("ZwOpenKey", ObjectAttributes, &base, &relative, caller);
    if (NT_SUCCESS(status))
        status = MachineRegistry().OpenKey(base, relative, &key);
    if (NT_SUCCESS(status))
        status = winsim::cm::InsertKeyHandle(
            key, DesiredAccess, (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE) != 0, KeyHandle);
    if (winsim::trace::On(winsim::TraceRegistry))
        TraceResult("ZwOpenKey", ShownName(base, relative), status);
    return status;
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwSetValueKey");
    // A null Data pointer is accepted only with size 0, which stores a value that has a type but
    // no bytes.
    if (ValueName == nullptr || (Data == nullptr && DataSize != 0))
        return STATUS_INVALID_PARAMETER;
    KeyRef key;
    NTSTATUS status = winsim::cm::KeyOfHandle(KeyHandle, &key);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string name = winsim::ke::FromCounted(ValueName);
    // Stored as given: Windows neither adds nor checks a string's terminator.
    winsim::cm::Value value;
    // Any number is accepted as the type and kept, including ones ValueType has no name for; a
    // query returns it unchanged.
    value.Type = static_cast<winsim::cm::ValueType>(Type);
    if (DataSize)
        value.Data.assign(static_cast<const uint8_t *>(Data),
                          static_cast<const uint8_t *>(Data) + DataSize);
    status = MachineRegistry().SetValue(key, name, value);
    if (winsim::trace::On(winsim::TraceRegistry))
        TraceResult("ZwSetValueKey", ShownValue(key, name), status,
                    ", type " + std::to_string(Type) + ", " + std::to_string(DataSize) + " bytes");
    return status;
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwQueryValueKey");
    if (ValueName == nullptr || ResultLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    // These classes are told apart from plain bad numbers so that a driver relying on them shows
    // up in the report; the status is the same for both.
    if (KeyValueInformationClass == KeyValueFullInformationAlign64 ||
        KeyValueInformationClass == KeyValuePartialInformationAlign64 ||
        KeyValueInformationClass == KeyValueLayerInformation) {
        winsim::Unmodelled("ZwQueryValueKey",
                           "information class " + std::to_string(KeyValueInformationClass),
                           __builtin_return_address(0));
        return STATUS_INVALID_PARAMETER;
    }
    // Rejected before the handle is looked up, so a bad class gives STATUS_INVALID_PARAMETER
    // whatever the handle and whether or not the value exists.
    if (KeyValueInformationClass != KeyValueBasicInformation &&
        KeyValueInformationClass != KeyValueFullInformation &&
        KeyValueInformationClass != KeyValuePartialInformation)
        return STATUS_INVALID_PARAMETER;
    KeyRef key;
    NTSTATUS status = winsim::cm::KeyOfHandle(KeyHandle, &key);
    if (!NT_SUCCESS(status))
        return status;
    // storedName receives the name as the key spells it, and that is what goes into the buffer:
    // asking for "portname" returns "PortName" if the value was created so.
    std::u16string name = winsim::ke::FromCounted(ValueName), storedName;
    winsim::cm::Value value;
    status = MachineRegistry().QueryValue(key, name, &storedName, &value);
    // ResultLength is written only from here, so it stays untouched when the key is deleted or the
    // value does not exist.
    if (NT_SUCCESS(status))
        status = FillValueInformation(KeyValueInformationClass, storedName, value,
                                      KeyValueInformation, Length, ResultLength);
    if (winsim::trace::On(winsim::TraceRegistry))
        TraceResult("ZwQueryValueKey", ShownValue(key, name), status);
    return status;
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwDeleteValueKey");
    if (ValueName == nullptr)
        return STATUS_INVALID_PARAMETER;
    KeyRef key;
    NTSTATUS status = winsim::cm::KeyOfHandle(KeyHandle, &key);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string name = winsim::ke::FromCounted(ValueName);
    status = MachineRegistry().DeleteValue(key, name);
    if (winsim::trace::On(winsim::TraceRegistry))
        TraceResult("ZwDeleteValueKey", ShownValue(key, name), status);
    return status;
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwDeleteKey");
    KeyRef key;
    NTSTATUS status = winsim::cm::KeyOfHandle(KeyHandle, &key);
    if (!NT_SUCCESS(status))
        return status;
    // Taken before the deletion, since afterwards PathOf could only say "(deleted)".
    std::string shown = ShownName(key, u"");
    status = MachineRegistry().DeleteKey(key);
    TraceResult("ZwDeleteKey", shown, status);
    return status;
}

// Departure from Windows: the store reaches the disk when the machine restarts
// (registry_file.cpp), not at a flush; nothing else ends the machine with its disk kept.
NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwFlushKey");
    KeyRef key;
    NTSTATUS status = winsim::cm::KeyOfHandle(KeyHandle, &key);
    // All that is left to do is to report a key that has been deleted.
    if (NT_SUCCESS(status))
        status = MachineRegistry().Check(key);
    return status;
}

} // extern "C"
