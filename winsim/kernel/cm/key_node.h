// A key of the registry's tree, shared by the store's parts (registry.cpp, its queries, its file).
#pragma once

#include <kernel/contract/registry.h>

#include <memory>
#include <vector>

namespace winsim::cm {

struct KeyNode {
    // All fields under the registry's lock. Parent is valid while the key is not deleted.
    std::u16string Name; // as created
    KeyNode *Parent = nullptr;
    bool Volatile = false; // not kept across a restart: persistence must leave it out
    bool Deleted = false;
    std::u16string Class;
    uint64_t LastWrite = 0; // system time (100 ns since 1601) of its last change
    std::map<std::u16string, KeyRef, NameLess> Children;
    std::map<std::u16string, Value, NameLess> Values;
    // The value names in the order they were created: Windows enumerates values in that order
    // (subkeys in name order).
    std::vector<std::u16string> ValueOrder;

    // The four-digit subkeys ("0000"-"9999") in use, as a class key numbers its devices' driver
    // keys: built on the first search for a free number, then kept by every change of Children.
    struct NumberIndex {
        std::vector<bool> Used = std::vector<bool>(10000);
        int LowestFree = 0; // 10000 when every number is in use
        void Mark(int number, bool used);
    };
    std::unique_ptr<NumberIndex> Numbers;
    // Keeps Numbers, when built, for a child added or removed.
    void ChildChanged(const std::u16string &name, bool added);

    // Sets a value, keeping the case of an existing name; removes one. Both mark the key written.
    void Store(const std::u16string &name, const Value &value);
    bool Remove(const std::u16string &name);
};

} // namespace winsim::cm
