// The registry on the disk. Departure from Windows: one file of our own format holds every key of
// HKEY_LOCAL_MACHINE, where Windows keeps a hive file per root key in its own format.
//
// The file: the text "winsim registry 1\n", then the root key. A key is its name, class, last
// write time, its values (count, then name, type and data of each, in creation order) and its
// non-volatile subkeys (count, then each key). Strings are a 32-bit count of UTF-16 units and
// the units; numbers are little-endian.
#include "key_node.h"

#include <kernel/contract/trace.h>

#include <cstring>
#include <fstream>

namespace winsim::cm {

namespace {

constexpr char kMagic[] = "winsim registry 1\n";

class Writer {
public:
    explicit Writer(std::ofstream &out) : out_(out) {}
    void Number(uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out_.put(static_cast<char>(value >> (8 * i)));
    }
    void Text(const std::u16string &text) {
        Number(text.size(), 4);
        for (char16_t c : text)
            Number(c, 2);
    }
    void Key(const KeyNode &key) {
        Text(key.Name);
        Text(key.Class);
        Number(key.LastWrite, 8);
        Number(key.ValueOrder.size(), 4);
        for (const auto &name : key.ValueOrder) {
            const Value &value = key.Values.at(name);
            Text(name);
            Number(value.Type, 4);
            Number(value.Data.size(), 4);
            out_.write(reinterpret_cast<const char *>(value.Data.data()),
                       static_cast<std::streamsize>(value.Data.size()));
        }
        size_t lasting = 0;
        for (const auto &[name, child] : key.Children)
            lasting += !child->Volatile;
        Number(lasting, 4);
        for (const auto &[name, child] : key.Children)
            if (!child->Volatile)
                Key(*child);
    }

private:
    std::ofstream &out_;
};

class Reader {
public:
    explicit Reader(std::ifstream &in) : in_(in) {}
    bool Number(uint64_t *value, int bytes) {
        *value = 0;
        for (int i = 0; i < bytes; ++i) {
            int c = in_.get();
            if (c == EOF)
                return false;
            *value |= static_cast<uint64_t>(c) << (8 * i);
        }
        return true;
    }
    bool Text(std::u16string *text) {
        uint64_t size, unit;
        if (!Number(&size, 4) || size > kLimit)
            return false;
        text->clear();
        for (uint64_t i = 0; i < size; ++i) {
            if (!Number(&unit, 2))
                return false;
            *text += static_cast<char16_t>(unit);
        }
        return true;
    }
    bool Key(KeyNode *key, int depth) {
        uint64_t count, type, size;
        if (depth > 512 || !Text(&key->Name) || !Text(&key->Class) || !Number(&key->LastWrite, 8) ||
            !Number(&count, 4))
            return false;
        for (uint64_t i = 0; i < count; ++i) {
            std::u16string name;
            Value value;
            if (!Text(&name) || !Number(&type, 4) || !Number(&size, 4) || size > kLimit)
                return false;
            value.Type = static_cast<ValueType>(type);
            value.Data.resize(size);
            if (!in_.read(reinterpret_cast<char *>(value.Data.data()),
                          static_cast<std::streamsize>(size)))
                return false;
            uint64_t written = key->LastWrite;
            key->Store(name, value);
            key->LastWrite = written;
        }
        if (!Number(&count, 4))
            return false;
        for (uint64_t i = 0; i < count; ++i) {
            auto child = std::make_shared<KeyNode>();
            child->Parent = key;
            if (!Key(child.get(), depth + 1))
                return false;
            key->Children.emplace(child->Name, child);
        }
        return true;
    }

private:
    static constexpr uint64_t kLimit = 1u << 26; // no name or value of ours is near this
    std::ifstream &in_;
};

} // namespace

bool Registry::Save(const std::filesystem::path &file) const {
    std::lock_guard guard(lock_);
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(kMagic, sizeof kMagic - 1);
    Writer(out).Key(*root_);
    out.close();
    bool saved = !out.fail();
    if (trace::On(TraceRegistry))
        trace::Line(TraceRegistry, "save to %s: %s", file.c_str(), saved ? "done" : "failed");
    return saved;
}

bool Registry::Load(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    char magic[sizeof kMagic - 1];
    if (!in || !in.read(magic, sizeof magic) || memcmp(magic, kMagic, sizeof magic) != 0)
        return false;
    auto root = std::make_shared<KeyNode>();
    if (!Reader(in).Key(root.get(), 0))
        return false;
    std::lock_guard guard(lock_);
    Clear(); // handles on the old tree see their keys deleted
    root_ = root;
    if (trace::On(TraceRegistry))
        trace::Line(TraceRegistry, "load from %s: done", file.c_str());
    return true;
}

} // namespace winsim::cm
