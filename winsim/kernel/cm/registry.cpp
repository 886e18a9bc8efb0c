#include "key_node.h"

#include <kernel/contract/trace.h>

#include <ntstatus.h>
#include <wdm.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace winsim::cm {

namespace {

// The machine's own paths are lenient: empty components are skipped.
std::vector<std::u16string> Split(const std::u16string &path) {
    std::vector<std::u16string> parts;
    std::u16string part;
    for (char16_t c : path) {
        if (c == u'\\') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

// A caller's relative name is strict, as Windows parses it: no empty component.
bool SplitStrict(const std::u16string &path, std::vector<std::u16string> *parts) {
    parts->clear();
    // No parts and success: the name means the base key itself.
    if (path.empty())
        return true;
    size_t start = 0;
    for (;;) {
        size_t end = path.find(u'\\', start);
        std::u16string part = path.substr(start, end == std::u16string::npos ? end : end - start);
        if (part.empty())
            return false;
        parts->push_back(std::move(part));
        if (end == std::u16string::npos)
            return true;
        start = end + 1;
    }
}

const char *TypeName(ValueType type) {
    switch (type) {
        case RegNone:
            return "REG_NONE";
        case RegSz:
            return "REG_SZ";
        case RegExpandSz:
            return "REG_EXPAND_SZ";
        case RegBinary:
            return "REG_BINARY";
        case RegDword:
            return "REG_DWORD";
        case RegDwordBigEndian:
            return "REG_DWORD_BIG_ENDIAN";
        case RegLink:
            return "REG_LINK";
        case RegMultiSz:
            return "REG_MULTI_SZ";
        case RegResourceList:
            return "REG_RESOURCE_LIST";
        case RegFullResourceDescriptor:
            return "REG_FULL_RESOURCE_DESCRIPTOR";
        case RegResourceRequirementsList:
            return "REG_RESOURCE_REQUIREMENTS_LIST";
        case RegQword:
            return "REG_QWORD";
    }
    // Reached for type numbers outside the enumeration, which ZwSetValueKey lets through.
    return "REG_?";
}

// A value as traces show it: its type and data, strings quoted.
std::string ValueText(const Value &value) {
    // Each reader returns nothing when the value is not of its type, so they can be tried in turn.
    // What none of them reads, such as binary data or a REG_DWORD shorter than four bytes, is
    // shown by its size.
    std::string text = TypeName(value.Type);
    if (auto s = value.AsString())
        return text + " \"" + trace::Text(*s) + "\"";
    if (auto list = value.AsMultiString()) {
        for (size_t i = 0; i < list->size(); ++i)
            text += (i ? ", \"" : " \"") + trace::Text((*list)[i]) + "\"";
        return list->empty() ? text + " (empty)" : text;
    }
    if (auto dword = value.AsDword()) {
        char number[24];
        std::snprintf(number, sizeof number, " 0x%08X", static_cast<unsigned>(*dword));
        return text + number;
    }
    return text + " (" + std::to_string(value.Data.size()) + " bytes)";
}

// "[registry] <operation> <key>[ \"<value>\"]: <result>"
void TraceCall(const char *operation, const std::u16string &path, const std::u16string *name,
               const std::string &result) {
    if (name)
        trace::Line(TraceRegistry, "%s %s \"%s\": %s", operation, trace::Text(path).c_str(),
                    trace::Text(*name).c_str(), result.c_str());
    else
        trace::Line(TraceRegistry, "%s %s: %s", operation, trace::Text(path).c_str(),
                    result.c_str());
}

uint64_t Now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return static_cast<uint64_t>(now.QuadPart);
}

void MarkDeleted(KeyNode *key) {
    key->Deleted = true;
    key->Parent = nullptr;
    for (auto &[name, child] : key->Children)
        MarkDeleted(child.get());
    key->Children.clear();
    key->Numbers.reset();
}

// "0000"-"9999": the number; -1 for any other name.
int FourDigitNumber(const std::u16string &name) {
    if (name.size() != 4)
        return -1;
    int number = 0;
    for (char16_t c : name) {
        if (c < u'0' || c > u'9')
            return -1;
        number = number * 10 + (c - u'0');
    }
    return number;
}

std::u16string FourDigits(int n) {
    return {char16_t(u'0' + n / 1000), char16_t(u'0' + n / 100 % 10), char16_t(u'0' + n / 10 % 10),
            char16_t(u'0' + n % 10)};
}

// The key's lowest free four-digit subkey number (10000 when none), its index built first.
int LowestFreeNumber(KeyNode *key) {
    if (!key->Numbers) {
        key->Numbers = std::make_unique<KeyNode::NumberIndex>();
        for (const auto &[name, child] : key->Children)
            if (int n = FourDigitNumber(name); n >= 0)
                key->Numbers->Used[n] = true;
        while (key->Numbers->LowestFree < 10000 && key->Numbers->Used[key->Numbers->LowestFree])
            ++key->Numbers->LowestFree;
    }
    return key->Numbers->LowestFree;
}

KeyRef NewKey(KeyNode *parent, const std::u16string &name, bool isVolatile) {
    auto key = std::make_shared<KeyNode>();
    key->Name = name;
    key->Parent = parent;
    key->Volatile = isVolatile;
    parent->Children.emplace(name, key);
    parent->ChildChanged(name, true);
    key->LastWrite = parent->LastWrite = Now();
    return key;
}

} // namespace

void KeyNode::NumberIndex::Mark(int number, bool used) {
    Used[number] = used;
    if (!used && number < LowestFree)
        LowestFree = number;
    while (LowestFree < 10000 && Used[LowestFree])
        ++LowestFree;
}

void KeyNode::ChildChanged(const std::u16string &name, bool added) {
    if (Numbers)
        if (int n = FourDigitNumber(name); n >= 0)
            Numbers->Mark(n, added);
}

void KeyNode::Store(const std::u16string &name, const Value &value) {
    auto it = Values.find(name);
    if (it != Values.end()) {
        it->second = value; // the name keeps the case it was created with
    } else {
        Values.emplace(name, value);
        // ValueOrder gains a name only when Values does, so both hold the same names. Overwriting
        // a value leaves its place in the order unchanged.
        ValueOrder.push_back(name);
    }
    LastWrite = Now();
}

bool KeyNode::Remove(const std::u16string &name) {
    auto it = Values.find(name);
    if (it == Values.end())
        return false;
    // The search cannot come up empty because ValueOrder holds every name in Values. It ignores
    // case, as the map does, since the caller's spelling may differ from the stored one.
    ValueOrder.erase(std::find_if(ValueOrder.begin(), ValueOrder.end(), [&](const auto &stored) {
        return text::EqualNoCase(stored, name);
    }));
    Values.erase(it);
    LastWrite = Now();
    return true;
}

Value Value::String(const std::u16string &text, ValueType type) {
    Value v;
    v.Type = type;
    // Room for the terminator is included, and c_str() supplies it: "AB" takes 6 bytes.
    v.Data.resize((text.size() + 1) * 2);
    memcpy(v.Data.data(), text.c_str(), v.Data.size());
    return v;
}

Value Value::MultiString(const std::vector<std::u16string> &texts) {
    std::u16string all;
    for (const auto &t : texts) {
        all += t;
        all += u'\0';
    }
    // Each text brings its own NUL and String adds the one that ends the list, so A and B become
    // A, NUL, B, NUL, NUL: 10 bytes.
    Value v = String(all, RegMultiSz);
    if (texts.empty()) // an empty list is one terminating NUL pair
        v.Data.assign(4, 0);
    return v;
}

Value Value::Dword(ULONG value) {
    Value v;
    v.Type = RegDword;
    v.Data.resize(4);
    memcpy(v.Data.data(), &value, 4);
    return v;
}

std::optional<std::u16string> Value::AsString() const {
    if (Type != RegSz && Type != RegExpandSz)
        return std::nullopt;
    // Counts whole characters, so an odd last byte is dropped. The bytes are copied rather than
    // read in place, as the vector holds bytes, not aligned characters.
    std::u16string text(Data.size() / 2, u'\0');
    memcpy(text.data(), Data.data(), text.size() * 2);
    // Stored strings may or may not carry their terminator.
    size_t end = text.find(u'\0');
    if (end != std::u16string::npos)
        text.resize(end);
    return text;
}

std::optional<std::vector<std::u16string>> Value::AsMultiString() const {
    if (Type != RegMultiSz)
        return std::nullopt;
    std::vector<std::u16string> texts;
    std::u16string current;
    for (size_t i = 0; i + 1 < Data.size(); i += 2) {
        // Characters are stored low byte first: 0x41 0x00 is A.
        char16_t c = static_cast<char16_t>(Data[i] | (Data[i + 1] << 8));
        if (c == 0) {
            // An empty string marks the end of the list, so texts after an empty one are not read
            // back.
            if (current.empty())
                break;
            texts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // Data that stops without a terminator still yields its last string.
    if (!current.empty())
        texts.push_back(current);
    return texts;
}

std::optional<ULONG> Value::AsDword() const {
    // Data longer than four bytes is accepted and its first four are used; shorter data counts as
    // no number.
    if (Type != RegDword || Data.size() < 4)
        return std::nullopt;
    ULONG value;
    memcpy(&value, Data.data(), 4);
    return value;
}

// The root has no name and no parent. Other keys in the tree have a parent, so a null Parent on a
// key that is not deleted identifies the root.
Registry::Registry() : root_(std::make_shared<KeyNode>()) {}

Registry::~Registry() = default;

// Returns a plain pointer that holds no reference, so it may be used only while the caller keeps
// the lock. An empty path finds the root.
KeyNode *Registry::Find(const std::u16string &path) const {
    KeyNode *key = root_.get();
    for (const auto &part : Split(path)) {
        auto it = key->Children.find(part);
        if (it == key->Children.end())
            return nullptr;
        key = it->second.get();
    }
    return key;
}

KeyNode *Registry::FindOrCreate(const std::u16string &path, bool isVolatile, bool *created) {
    KeyNode *key = root_.get();
    *created = false;
    for (const auto &part : Split(path)) {
        auto it = key->Children.find(part);
        if (it != key->Children.end()) {
            key = it->second.get();
            continue;
        }
        // Every missing component is created, and each takes on its parent's volatility, so no
        // lasting key ends up below a volatile one. The pointer outlives the temporary KeyRef
        // because the parent's Children holds another.
        key = NewKey(key, part, isVolatile || key->Volatile).get();
        *created = true;
    }
    return key;
}

void Registry::Clear() {
    std::lock_guard guard(lock_);
    // Handles still open on the old tree see their keys deleted.
    MarkDeleted(root_.get());
    // A fresh node is needed, as the old root is now marked deleted and would refuse calls made
    // through it.
    root_ = std::make_shared<KeyNode>();
    if (trace::On(TraceRegistry))
        trace::Line(TraceRegistry, "clear: an empty registry");
}

bool Registry::CreateKey(const std::u16string &path, bool isVolatile) {
    std::lock_guard guard(lock_);
    bool created;
    // A key that already exists keeps its volatility, whatever isVolatile says; the result tells
    // whether the key itself was missing.
    KeyNode *key = FindOrCreate(path, isVolatile, &created);
    if (trace::On(TraceRegistry))
        TraceCall("create key", path, nullptr,
                  !created        ? "already there"
                  : key->Volatile ? "created (volatile)"
                                  : "created");
    return created;
}

bool Registry::KeyExists(const std::u16string &path) const {
    std::lock_guard guard(lock_);
    bool exists = Find(path) != nullptr;
    if (trace::On(TraceRegistry))
        TraceCall("key exists", path, nullptr, exists ? "yes" : "no");
    return exists;
}

bool Registry::DeleteKey(const std::u16string &path) {
    std::lock_guard guard(lock_);
    auto parts = Split(path);
    if (parts.empty())
        return false;
    std::u16string leaf = parts.back();
    parts.pop_back();
    KeyNode *parent = root_.get();
    for (const auto &part : parts) {
        auto it = parent->Children.find(part);
        if (it == parent->Children.end()) {
            if (trace::On(TraceRegistry))
                TraceCall("delete key", path, nullptr, "not found");
            return false;
        }
        parent = it->second.get();
    }
    auto it = parent->Children.find(leaf);
    bool deleted = it != parent->Children.end();
    if (deleted) {
        MarkDeleted(it->second.get());
        parent->ChildChanged(it->first, false);
        parent->Children.erase(it);
    }
    if (trace::On(TraceRegistry))
        TraceCall("delete key", path, nullptr, deleted ? "deleted with its subkeys" : "not found");
    return deleted;
}

std::vector<std::u16string> Registry::SubKeys(const std::u16string &path) const {
    std::lock_guard guard(lock_);
    std::vector<std::u16string> names;
    KeyNode *key = Find(path);
    // A missing key gives an empty list, just like a key without subkeys; a caller that must tell
    // them apart asks KeyExists.
    if (key)
        for (const auto &[name, child] : key->Children)
            names.push_back(name);
    if (trace::On(TraceRegistry))
        TraceCall("list subkeys", path, nullptr,
                  key ? std::to_string(names.size()) + " subkeys" : "key not found");
    return names;
}

void Registry::SetValue(const std::u16string &path, const std::u16string &name,
                        const Value &value) {
    std::lock_guard guard(lock_);
    bool created;
    // Setting a value never fails for want of a key: the missing part of the path is created,
    // lasting unless it lies below a volatile key.
    FindOrCreate(path, false, &created)->Store(name, value);
    if (trace::On(TraceRegistry))
        TraceCall("set value", path, &name, ValueText(value) + (created ? " (key created)" : ""));
}

std::optional<Value> Registry::GetValue(const std::u16string &path,
                                        const std::u16string &name) const {
    std::lock_guard guard(lock_);
    KeyNode *key = Find(path);
    if (!key) {
        if (trace::On(TraceRegistry))
            TraceCall("get value", path, &name, "key not found");
        return std::nullopt;
    }
    auto it = key->Values.find(name);
    if (it == key->Values.end()) {
        if (trace::On(TraceRegistry))
            TraceCall("get value", path, &name, "value not found");
        return std::nullopt;
    }
    if (trace::On(TraceRegistry))
        TraceCall("get value", path, &name, ValueText(it->second));
    // Returned as a copy made under the lock, so later changes to the registry do not reach the
    // caller.
    return it->second;
}

bool Registry::DeleteValue(const std::u16string &path, const std::u16string &name) {
    std::lock_guard guard(lock_);
    KeyNode *key = Find(path);
    bool deleted = key && key->Remove(name);
    if (trace::On(TraceRegistry))
        TraceCall("delete value", path, &name,
                  deleted ? "deleted"
                  : key   ? "value not found"
                          : "key not found");
    return deleted;
}

std::vector<std::u16string> Registry::ValueNames(const std::u16string &path) const {
    std::lock_guard guard(lock_);
    std::vector<std::u16string> names;
    KeyNode *key = Find(path);
    if (key)
        for (const auto &[name, value] : key->Values)
            names.push_back(name);
    if (trace::On(TraceRegistry))
        TraceCall("list values", path, nullptr,
                  key ? std::to_string(names.size()) + " values" : "key not found");
    return names;
}

// ---------------------------------------------------------------------------------------------
// The calls behind key handles

KeyRef Registry::Root() const {
    std::lock_guard guard(lock_);
    return root_;
}

NTSTATUS Registry::OpenKey(const KeyRef &base, const std::u16string &relative, KeyRef *key) const {
    std::lock_guard guard(lock_);
    std::vector<std::u16string> parts;
    if (!SplitStrict(relative, &parts))
        return STATUS_OBJECT_NAME_INVALID;
    KeyRef at = base ? base : root_;
    // Testing the starting key is enough. MarkDeleted empties Children, so a deleted key cannot be
    // reached from one that is not.
    if (at->Deleted)
        return STATUS_KEY_DELETED;
    for (const auto &part : parts) {
        auto it = at->Children.find(part);
        if (it == at->Children.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        at = it->second;
    }
    *key = at;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::CreateKey(const KeyRef &base, const std::u16string &relative, bool isVolatile,
                             const std::u16string &keyClass, KeyRef *key, bool *created) {
    std::lock_guard guard(lock_);
    *created = false;
    std::vector<std::u16string> parts;
    if (!SplitStrict(relative, &parts))
        return STATUS_OBJECT_NAME_INVALID;
    KeyRef at = base ? base : root_;
    if (at->Deleted)
        return STATUS_KEY_DELETED;
    for (size_t i = 0; i < parts.size(); ++i) {
        auto it = at->Children.find(parts[i]);
        if (it != at->Children.end()) {
            at = it->second;
            continue;
        }
        // Only the last component may be missing. If A does not exist, A\B fails and A is not
        // created either.
        if (i + 1 < parts.size())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        // A lasting key below a volatile one would lose its parent at a restart, so the request is
        // refused. The path-based calls make the child volatile instead.
        if (at->Volatile && !isVolatile)
            return STATUS_CHILD_MUST_BE_VOLATILE;
        at = NewKey(at.get(), parts[i], isVolatile);
        // The class is recorded at creation only; opening an existing key leaves its class as it
        // was and ignores keyClass.
        at->Class = keyClass;
        *created = true;
    }
    *key = at;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::SetValue(const KeyRef &key, const std::u16string &name, const Value &value) {
    std::lock_guard guard(lock_);
    if (key->Deleted)
        return STATUS_KEY_DELETED;
    key->Store(name, value);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::QueryValue(const KeyRef &key, const std::u16string &name,
                              std::u16string *storedName, Value *value) const {
    std::lock_guard guard(lock_);
    if (key->Deleted)
        return STATUS_KEY_DELETED;
    // The outputs are written only when the value is found; on failure they keep what the caller
    // put there.
    auto it = key->Values.find(name);
    if (it == key->Values.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    *storedName = it->first;
    *value = it->second;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::DeleteValue(const KeyRef &key, const std::u16string &name) {
    std::lock_guard guard(lock_);
    if (key->Deleted)
        return STATUS_KEY_DELETED;
    return key->Remove(name) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS Registry::DeleteKey(const KeyRef &key) {
    std::lock_guard guard(lock_);
    if (key->Deleted)
        return STATUS_KEY_DELETED;
    if (!key->Children.empty() || key->Parent == nullptr)
        return STATUS_CANNOT_DELETE;
    KeyNode *parent = key->Parent;
    MarkDeleted(key.get());
    parent->ChildChanged(key->Name, false);
    parent->Children.erase(key->Name);
    parent->LastWrite = Now();
    return STATUS_SUCCESS;
}

NTSTATUS Registry::Check(const KeyRef &key) const {
    std::lock_guard guard(lock_);
    return key->Deleted ? STATUS_KEY_DELETED : STATUS_SUCCESS;
}

std::u16string Registry::PathOf(const KeyRef &key) const {
    std::lock_guard guard(lock_);
    if (key->Deleted)
        return u"(deleted)";
    std::u16string path;
    // Climbs from the key and puts each name in front. The loop stops at the root without adding
    // it, so the root's own path is empty and a key C below B below A gives A\B\C.
    for (const KeyNode *at = key.get(); at->Parent; at = at->Parent)
        path = at->Name + (path.empty() ? u"" : u"\\") + path;
    return path;
}

std::u16string Registry::FreeNumberedSubKey(const std::u16string &path) const {
    std::lock_guard guard(lock_);
    KeyNode *key = Find(path);
    if (!key)
        return FourDigits(0);
    int n = LowestFreeNumber(key);
    return n < 10000 ? FourDigits(n) : std::u16string();
}

NTSTATUS Registry::DeviceSoftwareKey(const std::u16string &instancePath, std::u16string *path) {
    std::lock_guard guard(lock_);
    std::u16string enumKey = std::u16string(kEnumKey) + u"\\" + instancePath;
    KeyNode *device = Find(enumKey);
    if (!device)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    auto driver = device->Values.find(u"Driver");
    if (driver != device->Values.end()) {
        if (auto name = driver->second.AsString(); name && !name->empty()) {
            *path = std::u16string(kClassKey) + u"\\" + *name;
            bool created;
            FindOrCreate(*path, false, &created);
            return STATUS_SUCCESS;
        }
    }
    auto classGuid = device->Values.find(u"ClassGUID");
    std::optional<std::u16string> guid;
    if (classGuid != device->Values.end())
        guid = classGuid->second.AsString();
    if (!guid || guid->empty())
        return STATUS_OBJECT_NAME_NOT_FOUND; // no class: no software key to make
    bool created;
    KeyNode *classKey = FindOrCreate(std::u16string(kClassKey) + u"\\" + *guid, false, &created);
    if (int n = LowestFreeNumber(classKey); n < 10000) {
        std::u16string digits = FourDigits(n);
        NewKey(classKey, digits, false);
        std::u16string name = *guid + u"\\" + digits;
        device->Store(u"Driver", Value::String(name));
        *path = std::u16string(kClassKey) + u"\\" + name;
        if (trace::On(TraceRegistry))
            TraceCall("allocate software key", enumKey, nullptr, trace::Text(name));
        return STATUS_SUCCESS;
    }
    return STATUS_INSUFFICIENT_RESOURCES;
}

Registry &MachineRegistry() {
    // Built on first use, which C++ makes safe between threads, so it is ready even for code that
    // runs during static initialisation.
    static Registry registry;
    return registry;
}

void CreateVolatileBootKeys() {
    // Has to run before anything sets a value under this key: SetValue would create it as a
    // lasting key, and this call would then leave it so. Parents missing from the path become
    // volatile as well.
    MachineRegistry().CreateKey(kSerialCommKey, true);
}

} // namespace winsim::cm
