#include "registry.h"

#include "../trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace winsim::cm {

namespace {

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
        case RegMultiSz:
            return "REG_MULTI_SZ";
        case RegQword:
            return "REG_QWORD";
    }
    return "REG_?";
}

// A value as traces show it: its type and data, strings quoted.
std::string ValueText(const Value &value) {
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

} // namespace

struct Registry::Key {
    std::map<std::u16string, std::unique_ptr<Key>, NameLess> Children;
    std::map<std::u16string, Value, NameLess> Values;
};

Value Value::String(const std::u16string &text, ValueType type) {
    Value v;
    v.Type = type;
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
        char16_t c = static_cast<char16_t>(Data[i] | (Data[i + 1] << 8));
        if (c == 0) {
            if (current.empty())
                break;
            texts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        texts.push_back(current);
    return texts;
}

std::optional<ULONG> Value::AsDword() const {
    if (Type != RegDword || Data.size() < 4)
        return std::nullopt;
    ULONG value;
    memcpy(&value, Data.data(), 4);
    return value;
}

Registry::Registry() : root_(std::make_unique<Key>()) {}
Registry::~Registry() = default;

Registry::Key *Registry::Find(const std::u16string &path) const {
    Key *key = root_.get();
    for (const auto &part : Split(path)) {
        auto it = key->Children.find(part);
        if (it == key->Children.end())
            return nullptr;
        key = it->second.get();
    }
    return key;
}

Registry::Key *Registry::FindOrCreate(const std::u16string &path, bool *created) {
    Key *key = root_.get();
    *created = false;
    for (const auto &part : Split(path)) {
        auto &child = key->Children[part];
        if (!child) {
            child = std::make_unique<Key>();
            *created = true;
        }
        key = child.get();
    }
    return key;
}

void Registry::Clear() {
    std::lock_guard guard(lock_);
    root_ = std::make_unique<Key>();
    if (trace::On(TraceRegistry))
        trace::Line(TraceRegistry, "clear: an empty registry");
}

bool Registry::CreateKey(const std::u16string &path) {
    std::lock_guard guard(lock_);
    bool created;
    FindOrCreate(path, &created);
    if (trace::On(TraceRegistry))
        TraceCall("create key", path, nullptr, created ? "created" : "already there");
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
    Key *parent = root_.get();
    for (const auto &part : parts) {
        auto it = parent->Children.find(part);
        if (it == parent->Children.end()) {
            if (trace::On(TraceRegistry))
                TraceCall("delete key", path, nullptr, "not found");
            return false;
        }
        parent = it->second.get();
    }
    bool deleted = parent->Children.erase(leaf) > 0;
    if (trace::On(TraceRegistry))
        TraceCall("delete key", path, nullptr, deleted ? "deleted with its subkeys" : "not found");
    return deleted;
}

std::vector<std::u16string> Registry::SubKeys(const std::u16string &path) const {
    std::lock_guard guard(lock_);
    std::vector<std::u16string> names;
    Key *key = Find(path);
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
    FindOrCreate(path, &created)->Values[name] = value;
    if (trace::On(TraceRegistry))
        TraceCall("set value", path, &name, ValueText(value) + (created ? " (key created)" : ""));
}

std::optional<Value> Registry::GetValue(const std::u16string &path,
                                        const std::u16string &name) const {
    std::lock_guard guard(lock_);
    Key *key = Find(path);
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
    return it->second;
}

bool Registry::DeleteValue(const std::u16string &path, const std::u16string &name) {
    std::lock_guard guard(lock_);
    Key *key = Find(path);
    bool deleted = key && key->Values.erase(name) > 0;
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
    Key *key = Find(path);
    if (key)
        for (const auto &[name, value] : key->Values)
            names.push_back(name);
    if (trace::On(TraceRegistry))
        TraceCall("list values", path, nullptr,
                  key ? std::to_string(names.size()) + " values" : "key not found");
    return names;
}

Registry &MachineRegistry() {
    static Registry registry;
    return registry;
}

} // namespace winsim::cm
