// Kernel contract. Included by the configuration manager and Plug and Play, and above by the
// Win32 registry and service calls, SetupAPI (class, driver and device keys) and the machine (it
// persists the store across restarts): one registry for all of them.
//
// The registry: an in-memory tree of keys with typed values, names compared without case as
// Windows compares them, written to a file on the machine's disk when it restarts and read back
// at the next boot (volatile keys stay out). The kernel's configuration manager and the Win32
// registry calls work on this one store; Plug and Play keeps services, the Enum tree and class
// keys here.
#pragma once

#include <ntdef.h>

#include <text/case.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace winsim::cm {

// Any ULONG is a valid type: Windows stores whatever type number it is given.
enum ValueType : ULONG {
    RegNone = 0,
    RegSz = 1,
    RegExpandSz = 2,
    RegBinary = 3,
    RegDword = 4,
    RegDwordBigEndian = 5,
    RegLink = 6,
    RegMultiSz = 7,
    RegResourceList = 8,
    RegFullResourceDescriptor = 9,
    RegResourceRequirementsList = 10,
    RegQword = 11,
};

struct Value {
    ValueType Type = RegNone;
    std::vector<uint8_t> Data; // exactly as a program would read it back (strings in UTF-16)

    static Value String(const std::u16string &text, ValueType type = RegSz);
    static Value MultiString(const std::vector<std::u16string> &texts);
    static Value Dword(ULONG value);
    std::optional<std::u16string> AsString() const;
    std::optional<std::vector<std::u16string>> AsMultiString() const;
    std::optional<ULONG> AsDword() const;
};

// The order of key and value names: without case, by Windows' rule for names.
using NameLess = text::NameLess;

// A key as a handle holds it. It outlives its deletion from the tree, as a key does on Windows:
// calls on a deleted key fail with STATUS_KEY_DELETED.
struct KeyNode;
using KeyRef = std::shared_ptr<KeyNode>;

// Keys are named by paths below the machine root, backslash-separated, e.g.
// u"System\\CurrentControlSet\\Services\\Kestrel". Every call is atomic with respect to others.
class Registry {
public:
    Registry();
    ~Registry();

    void Clear(); // an empty registry, as a freshly booted machine has

    // The keys kept across a restart (registry_file.cpp): Save writes every non-volatile key
    // with its class, values and last write time; Load replaces the tree with a file's keys.
    // Both false when the file cannot be written or read, or is not one of ours.
    bool Save(const std::filesystem::path &file) const;
    bool Load(const std::filesystem::path &file);

    // The machine's own calls (Plug and Play, the machine). They create missing parents; a key
    // created below a volatile key is volatile too, as Windows requires.
    bool CreateKey(const std::u16string &path, bool isVolatile = false); // true if it was new
    bool KeyExists(const std::u16string &path) const;
    bool DeleteKey(const std::u16string &path); // with its subkeys; false if missing
    std::vector<std::u16string> SubKeys(const std::u16string &path) const;
    // The lowest four-digit name ("0000"-"9999") that is not a subkey of the key, as a class key
    // numbers its driver keys ("0000" when the key does not exist, "" when every one is taken).
    std::u16string FreeNumberedSubKey(const std::u16string &path) const;

    void SetValue(const std::u16string &path, const std::u16string &name, const Value &value);
    std::optional<Value> GetValue(const std::u16string &path, const std::u16string &name) const;
    bool DeleteValue(const std::u16string &path, const std::u16string &name);
    std::vector<std::u16string> ValueNames(const std::u16string &path) const;

    // The calls behind key handles, with the statuses Windows' registry services return. A
    // relative path is below `base` (the root when null): "" is `base` itself, and an empty
    // component ("a\\\\b", a trailing backslash) is STATUS_OBJECT_NAME_INVALID.
    KeyRef Root() const;
    NTSTATUS OpenKey(const KeyRef &base, const std::u16string &relative, KeyRef *key) const;
    // Only the last component may be new: a missing parent is STATUS_OBJECT_NAME_NOT_FOUND. A
    // new key below a volatile one must be volatile (STATUS_CHILD_MUST_BE_VOLATILE); an existing
    // key is opened whatever `isVolatile` says.
    NTSTATUS CreateKey(const KeyRef &base, const std::u16string &relative, bool isVolatile,
                       const std::u16string &keyClass, KeyRef *key, bool *created);
    NTSTATUS SetValue(const KeyRef &key, const std::u16string &name, const Value &value);
    // The value and its name as it was first stored (the case it was created with).
    NTSTATUS QueryValue(const KeyRef &key, const std::u16string &name, std::u16string *storedName,
                        Value *value) const;
    NTSTATUS DeleteValue(const KeyRef &key, const std::u16string &name);
    // A key with subkeys cannot be deleted (STATUS_CANNOT_DELETE); nor can the root.
    NTSTATUS DeleteKey(const KeyRef &key);
    NTSTATUS Check(const KeyRef &key) const; // STATUS_KEY_DELETED once deleted

    // Enumeration (registry_query.cpp): subkeys in name order without case, values in the order
    // they were created, as Windows lists them; STATUS_NO_MORE_ENTRIES past the last.
    NTSTATUS EnumerateKey(const KeyRef &key, ULONG index, std::u16string *name,
                          std::u16string *keyClass, uint64_t *lastWrite) const;
    NTSTATUS EnumerateValue(const KeyRef &key, ULONG index, std::u16string *name,
                            Value *value) const;
    // Every subkey with its name as created, in one pass (none for a deleted key).
    std::vector<std::pair<std::u16string, KeyRef>> SubKeyRefs(const KeyRef &key) const;
    struct KeyInfo {
        std::u16string Class;
        ULONG SubKeys = 0, MaxSubKeyName = 0, MaxClass = 0; // lengths in characters
        ULONG Values = 0, MaxValueName = 0;                 // characters
        ULONG MaxValueData = 0;                             // bytes
        uint64_t LastWrite = 0;
    };
    NTSTATUS QueryKey(const KeyRef &key, KeyInfo *info) const;
    // The key's path below the root, for traces ("" for the root, "(deleted)" once deleted).
    std::u16string PathOf(const KeyRef &key) const;

    // The software key of a device (below Control\Class, named by the device's Driver value),
    // allocated as installation does when the device has none: the next free four-digit number
    // below the device's class, and Driver set to it. STATUS_OBJECT_NAME_NOT_FOUND when the
    // device has no Enum key or no class. *path is below the root.
    NTSTATUS DeviceSoftwareKey(const std::u16string &instancePath, std::u16string *path);

private:
    KeyNode *Find(const std::u16string &path) const;
    KeyNode *FindOrCreate(const std::u16string &path, bool isVolatile, bool *created);

    // Every KeyNode reachable from root_, and every node's fields, are guarded by lock_.
    mutable std::recursive_mutex lock_;
    KeyRef root_;
};

// The computer's registry.
Registry &MachineRegistry();

// Creates the keys the machine has at every boot that are not kept across restarts:
// HARDWARE\DEVICEMAP\SERIALCOMM, where serial drivers list their ports, and its parents, all
// volatile.
void CreateVolatileBootKeys();

// Paths Plug and Play uses.
inline const char16_t kServicesKey[] = u"System\\CurrentControlSet\\Services";
inline const char16_t kEnumKey[] = u"System\\CurrentControlSet\\Enum";
inline const char16_t kClassKey[] = u"System\\CurrentControlSet\\Control\\Class";
inline const char16_t kControlKey[] = u"System\\CurrentControlSet\\Control";
inline const char16_t kDeviceMapKey[] = u"HARDWARE\\DEVICEMAP";
inline const char16_t kSerialCommKey[] = u"HARDWARE\\DEVICEMAP\\SERIALCOMM";

} // namespace winsim::cm
