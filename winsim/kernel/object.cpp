// Object manager: reference-counted object bodies and the kernel handle table.
#include "ke.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

using winsim::BugCheck;

namespace {

constexpr ULONG kObjectMagic = 0x6A624F57; // "WObj"

struct alignas(16) ObjectHeader {
    std::atomic<LONG_PTR> PointerCount;
    POBJECT_TYPE Type;
    ULONG Magic;
};

ObjectHeader *HeaderOf(void *body) {
    auto *header = static_cast<ObjectHeader *>(body) - 1;
    if (body == nullptr || header->Magic != kObjectMagic)
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION,
                 "object reference on memory that is not an object", 0x1010,
                 reinterpret_cast<ULONG_PTR>(body));
    return header;
}

struct HandleEntry {
    void *Body;
    ACCESS_MASK Granted;
};

struct HandleTable {
    std::mutex Lock;
    std::unordered_map<ULONG_PTR, HandleEntry> Entries;
    ULONG_PTR Next = 4;
};

HandleTable &Handles() {
    static HandleTable table;
    return table;
}

// Kernel handles have the top bit set, as on Windows.
constexpr ULONG_PTR kKernelHandleBit = 0xFFFFFFFF80000000ull;

} // namespace

namespace winsim::ke {

void *ObCreateObject(POBJECT_TYPE type, size_t bodySize) {
    auto *header = static_cast<ObjectHeader *>(std::calloc(1, sizeof(ObjectHeader) + bodySize));
    if (header == nullptr)
        return nullptr;
    new (&header->PointerCount) std::atomic<LONG_PTR>(1);
    header->Type = type;
    header->Magic = kObjectMagic;
    type->Live.fetch_add(1);
    return header + 1;
}

POBJECT_TYPE ObTypeOf(void *body) { return HeaderOf(body)->Type; }

HANDLE ObInsertHandle(void *body, ACCESS_MASK granted) {
    ObfReferenceObject(body);
    HandleTable &table = Handles();
    std::lock_guard guard(table.Lock);
    ULONG_PTR value = table.Next;
    table.Next += 4;
    table.Entries.emplace(value, HandleEntry{body, granted});
    return reinterpret_cast<HANDLE>(value | kKernelHandleBit);
}

size_t ObKernelHandleCount() {
    std::lock_guard guard(Handles().Lock);
    return Handles().Entries.size();
}

} // namespace winsim::ke

extern "C" {

LONG_PTR ObfReferenceObject(PVOID Object) { return ++HeaderOf(Object)->PointerCount; }

LONG_PTR ObfDereferenceObject(PVOID Object) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "ObDereferenceObject");
    ObjectHeader *header = HeaderOf(Object);
    LONG_PTR left = --header->PointerCount;
    if (left < 0)
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION,
                 "object dereferenced more often than referenced", 0x1011,
                 reinterpret_cast<ULONG_PTR>(Object));
    if (left == 0) {
        POBJECT_TYPE type = header->Type;
        if (type->Delete)
            type->Delete(Object);
        header->Magic = 0;
        std::free(header);
        type->Live.fetch_sub(1);
    }
    return left;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                   POBJECT_TYPE ObjectType, KPROCESSOR_MODE, PVOID *Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ObReferenceObjectByHandle");
    HandleTable &table = Handles();
    std::lock_guard guard(table.Lock);
    auto it = table.Entries.find(reinterpret_cast<ULONG_PTR>(Handle) & ~kKernelHandleBit);
    if (it == table.Entries.end())
        return STATUS_INVALID_HANDLE;
    if (ObjectType != nullptr && HeaderOf(it->second.Body)->Type != ObjectType)
        return STATUS_OBJECT_TYPE_MISMATCH;
    ACCESS_MASK wanted = DesiredAccess & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE |
                                           GENERIC_ALL);
    if ((it->second.Granted & wanted) != wanted)
        return STATUS_ACCESS_DENIED;
    ObfReferenceObject(it->second.Body);
    *Object = it->second.Body;
    if (HandleInformation) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = it->second.Granted;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE Handle) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
    void *body;
    {
        HandleTable &table = Handles();
        std::lock_guard guard(table.Lock);
        auto it = table.Entries.find(reinterpret_cast<ULONG_PTR>(Handle) & ~kKernelHandleBit);
        if (it == table.Entries.end())
            return STATUS_INVALID_HANDLE;
        body = it->second.Body;
        table.Entries.erase(it);
    }
    ObfDereferenceObject(body);
    return STATUS_SUCCESS;
}

} // extern "C"
