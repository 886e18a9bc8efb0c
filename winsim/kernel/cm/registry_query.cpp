// The store's enumeration and key information, behind RegEnumKeyExW, RegEnumValueW and
// RegQueryInfoKeyW.
#include "key_node.h"

#include <ntstatus.h>

#include <algorithm>

namespace winsim::cm {

// The index is a position among the subkeys at the moment of this call, and the lock is released
// between calls. With subkeys A, B and C, deleting A after reading index 0 makes index 1 return C,
// so a caller counting upwards misses B.
NTSTATUS Registry::EnumerateKey(const KeyRef &key, ULONG index, std::u16string *name,
                                std::u16string *keyClass, uint64_t *lastWrite) const {
    std::lock_guard guard(lock_);
    if (key->Deleted)
        return STATUS_KEY_DELETED;
    if (index >= key->Children.size())
        return STATUS_NO_MORE_ENTRIES;
    auto it = std::next(key->Children.begin(), index);
    *name = it->second->Name;
    *keyClass = it->second->Class;
    *lastWrite = it->second->LastWrite;
    return STATUS_SUCCESS;
}

// Copies the whole list under one hold of the lock, so no change can slip in halfway as it can
// between EnumerateKey calls. The returned references keep the nodes alive, but a key may be
// deleted afterwards.
std::vector<std::pair<std::u16string, KeyRef>> Registry::SubKeyRefs(const KeyRef &key) const {
    std::lock_guard guard(lock_);
    std::vector<std::pair<std::u16string, KeyRef>> children;
    if (key->Deleted)
        return children;
    children.reserve(key->Children.size());
    for (const auto &entry : key->Children)
        children.emplace_back(entry.second->Name, entry.second);
    return children;
}

// ValueOrder gives the position and Values the data, looked up by name. The two must change
// together: at() throws for a name found only in ValueOrder.
NTSTATUS Registry::EnumerateValue(const KeyRef &key, ULONG index, std::u16string *name,
                                  Value *value) const {
    std::lock_guard guard(lock_);
    if (key->Deleted)
        return STATUS_KEY_DELETED;
    if (index >= key->ValueOrder.size())
        return STATUS_NO_MORE_ENTRIES;
    *name = key->ValueOrder[index];
    *value = key->Values.at(*name);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::QueryKey(const KeyRef &key, KeyInfo *info) const {
    std::lock_guard guard(lock_);
    if (key->Deleted)
        return STATUS_KEY_DELETED;
    *info = KeyInfo{};
    info->Class = key->Class;
    info->SubKeys = static_cast<ULONG>(key->Children.size());
    info->Values = static_cast<ULONG>(key->Values.size());
    info->LastWrite = key->LastWrite;
    // The maxima start at zero and stay so for a key without subkeys. Subkeys "Enum" and
    // "Services" give MaxSubKeyName 8, with no terminator counted.
    for (const auto &[name, child] : key->Children) {
        info->MaxSubKeyName = std::max(info->MaxSubKeyName, static_cast<ULONG>(name.size()));
        info->MaxClass = std::max(info->MaxClass, static_cast<ULONG>(child->Class.size()));
    }
    for (const auto &[name, value] : key->Values) {
        info->MaxValueName = std::max(info->MaxValueName, static_cast<ULONG>(name.size()));
        info->MaxValueData = std::max(info->MaxValueData, static_cast<ULONG>(value.Data.size()));
    }
    return STATUS_SUCCESS;
}

} // namespace winsim::cm
