// The registry: an in-memory tree of keys with typed values, names compared without case as
// Windows compares them. Departure from Windows: it lives as long as the machine and is not kept
// on the disk, so nothing survives a restart. The kernel's configuration manager and, later, the Win32 registry calls
// work on it; Plug and Play keeps services, the Enum tree and class keys here.
#pragma once

#include <ntdef.h>

#include <text/case.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace winsim::cm {

enum ValueType : ULONG {
    RegNone = 0,
    RegSz = 1,
    RegExpandSz = 2,
    RegBinary = 3,
    RegDword = 4,
    RegMultiSz = 7,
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

// Keys are named by paths below the machine root, backslash-separated, e.g.
// u"System\\CurrentControlSet\\Services\\Kestrel". Every call is atomic with respect to others.
class Registry {
public:
    Registry();
    ~Registry();

    void Clear(); // an empty registry, as a freshly booted machine has

    bool CreateKey(const std::u16string &path); // creates missing parents; true if it was new
    bool KeyExists(const std::u16string &path) const;
    bool DeleteKey(const std::u16string &path); // with its subkeys; false if missing
    std::vector<std::u16string> SubKeys(const std::u16string &path) const;

    void SetValue(const std::u16string &path, const std::u16string &name, const Value &value);
    std::optional<Value> GetValue(const std::u16string &path, const std::u16string &name) const;
    bool DeleteValue(const std::u16string &path, const std::u16string &name);
    std::vector<std::u16string> ValueNames(const std::u16string &path) const;

private:
    struct Key;
    Key *Find(const std::u16string &path) const;
    Key *FindOrCreate(const std::u16string &path, bool *created);

    mutable std::recursive_mutex lock_;
    std::unique_ptr<Key> root_;
};

// The computer's registry.
Registry &MachineRegistry();

// Paths Plug and Play uses.
inline const char16_t kServicesKey[] = u"System\\CurrentControlSet\\Services";
inline const char16_t kEnumKey[] = u"System\\CurrentControlSet\\Enum";
inline const char16_t kClassKey[] = u"System\\CurrentControlSet\\Control\\Class";

} // namespace winsim::cm
