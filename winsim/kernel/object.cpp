// Object manager: reference-counted object bodies and the handle table.
#include <kernel/contract/ke.h>

#include <winsim/departures.h>
#include <ntifs.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>

using winsim::BugCheck;

namespace {

constexpr ULONG kObjectMagic = 0x6A624F57; // "WObj"

// The body starts right after the header. The fields take 36 bytes on a 64-bit build and the
// alignment pads them to 48, so a body keeps the 16-byte alignment of the allocation.
struct alignas(16) ObjectHeader {
    // Counts every reference, including the one each handle holds; HandleCount counts the handles
    // alone. The object is deleted when this one reaches zero.
    std::atomic<LONG_PTR> PointerCount;
    std::atomic<LONG_PTR> HandleCount;
    POBJECT_TYPE Type;
    size_t BodySize;
    ULONG Magic;
};

ObjectHeader *HeaderOf(void *body) {
    auto *header = static_cast<ObjectHeader *>(body) - 1;
    // The magic is read from just in front of the body, so only pointers returned by
    // ObCreateObject pass. DeleteObject clears it before freeing the memory.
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
    // Values go up in steps of 4 and are not reused, so a closed handle does not come to name a
    // newer object. Zero is never handed out.
    ULONG_PTR Next = 4;
};

HandleTable &Handles() {
    static HandleTable table;
    return table;
}

// Covers bit 31 and all bits above it: table value 4 becomes kernel handle 0xFFFFFFFF80000004, and
// Key turns that back into 4. Both kinds of handle share one table.
constexpr ULONG_PTR kKernelHandleBit = 0xFFFFFFFF80000000ull;

ULONG_PTR Key(HANDLE handle) {
    return reinterpret_cast<ULONG_PTR>(handle) & ~kKernelHandleBit;
}

void DeleteObject(void *body) {
    ObjectHeader *header = HeaderOf(body);
    POBJECT_TYPE type = header->Type;
    // The type's Delete runs first, while the body is whole, and may still cancel timers or DPCs
    // in it; what is left after that bug-checks in the next step. The type was read beforehand
    // because the header is gone when Live is lowered.
    if (type->Delete)
        type->Delete(body);
    winsim::ke::RequireNoTimerOrDpcIn(body, header->BodySize, "object deletion");
    winsim::ke::ForgetLockOrder(body, header->BodySize);
    header->Magic = 0;
    std::free(header);
    type->Live.fetch_sub(1);
}

// Deletion procedures may wait (a file's close request does), so objects whose last reference
// goes at DISPATCH_LEVEL are deleted by a worker at PASSIVE_LEVEL.
winsim::ke::WorkQueue &Deferred() {
    // Never destroyed: its detached worker may outlive static destruction.
    static auto *deferred = new winsim::ke::WorkQueue;
    return *deferred;
}

} // namespace

namespace winsim::ke {

void ObWaitForDeferredDeletes() {
    Deferred().WaitIdle();
}

void WorkQueue::Queue(std::function<void()> work) {
    std::lock_guard guard(lock_);
    if (!started_) {
        std::thread([this] { Run(); }).detach();
        started_ = true;
    }
    queue_.push_back(std::move(work));
    ++pending_;
    wake_.notify_all();
}

void WorkQueue::Start(const char *role) {
    role_.store(role);
    std::lock_guard guard(lock_);
    if (!started_) {
        std::thread([this] { Run(); }).detach();
        started_ = true;
    }
}

void StartSystemWorkers() {
    Deferred().Start("system worker: deferred deletes");
    StartDpcProcessor();
}

void WorkQueue::WaitIdle() {
    HostWaitScope waiting("a system worker to finish its work");
    std::unique_lock lock(lock_);
    idle_.wait(lock, [this] { return pending_ == 0; });
}

void WorkQueue::Run() {
    KeGetCurrentThread()->SystemThread = TRUE;
    SetThreadRole(role_.load());
    std::unique_lock lock(lock_);
    for (;;) {
        {
            HostWaitScope idle("work (idle)");
            wake_.wait(lock, [this] { return !queue_.empty(); });
        }
        auto work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        lock.lock();
        if (--pending_ == 0)
            idle_.notify_all();
    }
}

void *ObCreateObject(POBJECT_TYPE type, size_t bodySize) {
    // The body is handed out zeroed. Its single reference belongs to the caller, who must drop it
    // even after making a handle.
    auto *header = static_cast<ObjectHeader *>(std::calloc(1, sizeof(ObjectHeader) + bodySize));
    if (header == nullptr)
        return nullptr;
    new (&header->PointerCount) std::atomic<LONG_PTR>(1);
    new (&header->HandleCount) std::atomic<LONG_PTR>(0);
    header->Type = type;
    header->BodySize = bodySize;
    header->Magic = kObjectMagic;
    type->Live.fetch_add(1);
    return header + 1;
}

POBJECT_TYPE ObTypeOf(void *body) {
    return HeaderOf(body)->Type;
}

HANDLE ObInsertHandle(void *body, ACCESS_MASK granted, bool kernelHandle) {
    // Both counts go up before the entry is in the table, since from then on another thread could
    // find the handle and close it.
    ObfReferenceObject(body);
    ++HeaderOf(body)->HandleCount;
    HandleTable &table = Handles();
    std::lock_guard guard(table.Lock);
    ULONG_PTR value = table.Next;
    table.Next += 4;
    table.Entries.emplace(value, HandleEntry{body, granted});
    return reinterpret_cast<HANDLE>(kernelHandle ? value | kKernelHandleBit : value);
}

void *ObReferenceHandle(HANDLE handle, ACCESS_MASK *granted) {
    HandleTable &table = Handles();
    std::lock_guard guard(table.Lock);
    auto it = table.Entries.find(Key(handle));
    if (it == table.Entries.end())
        return nullptr;
    // Taken while the table is locked. ObCloseHandle removes the entry under the same lock before
    // it drops the handle's reference, so an entry found here still keeps its body alive.
    ObfReferenceObject(it->second.Body);
    if (granted)
        *granted = it->second.Granted;
    return it->second.Body;
}

LONG_PTR ObHandleCount(void *body) {
    return HeaderOf(body)->HandleCount.load();
}

size_t ObHandleCountAll() {
    std::lock_guard guard(Handles().Lock);
    return Handles().Entries.size();
}

void RequireKernelHandle(POBJECT_ATTRIBUTES attributes, const char *routine) {
    if (Current().ProgramCalls == 0 ||
        (attributes != nullptr && (attributes->Attributes & OBJ_KERNEL_HANDLE)))
        return;
    std::string rule = std::string(routine) +
                       " called in a program's context without OBJ_KERNEL_HANDLE: the handle "
                       "would belong to the program";
    BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, rule.c_str(),
             reinterpret_cast<ULONG_PTR>(attributes));
}

NTSTATUS ObCloseHandle(HANDLE Handle) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "closing a handle");
    void *body;
    {
        HandleTable &table = Handles();
        std::lock_guard guard(table.Lock);
        auto it = table.Entries.find(Key(Handle));
        if (it == table.Entries.end())
            return STATUS_INVALID_HANDLE;
        body = it->second.Body;
        // Removing the entry under the lock makes a second close of the same handle fail with
        // STATUS_INVALID_HANDLE. The rest runs unlocked, because a Close or Delete procedure that
        // used a handle would otherwise block on the table's lock.
        table.Entries.erase(it);
    }
    ObjectHeader *header = HeaderOf(body);
    // The handle's own reference is dropped only after Close, which therefore gets a live body.
    // Other references may remain: with 2 references and 1 handle, Close runs now and Delete when
    // the last reference goes.
    if (--header->HandleCount == 0 && header->Type->Close)
        header->Type->Close(body);
    ObfDereferenceObject(body);
    return STATUS_SUCCESS;
}

} // namespace winsim::ke

extern "C" {

LONG_PTR ObfReferenceObject(PVOID Object) {
    return ++HeaderOf(Object)->PointerCount;
}

LONG_PTR ObfDereferenceObject(PVOID Object) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "ObDereferenceObject");
    ObjectHeader *header = HeaderOf(Object);
    // The count is kept in a local because the header may be freed before the return. The caller
    // may not touch the object after this unless it holds another reference.
    LONG_PTR left = --header->PointerCount;
    if (left < 0)
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION,
                 "object dereferenced more often than referenced", 0x1011,
                 reinterpret_cast<ULONG_PTR>(Object));
    if (left == 0) {
        // A type without a Delete procedure has nothing that could wait, so its objects are freed
        // at once at any level allowed here.
        if (header->Type->Delete && KeGetCurrentIrql() > APC_LEVEL)
            Deferred().Queue([Object] { DeleteObject(Object); });
        else
            DeleteObject(Object);
    }
    return left;
}

// For UserMode, as for a handle a program passed in: kernel handles are not the program's, and
// the handle must grant the access asked for. KernelMode trusts the caller and checks neither.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                   POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                   PVOID *Object, POBJECT_HANDLE_INFORMATION HandleInformation) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ObReferenceObjectByHandle");
    if (AccessMode == UserMode && (reinterpret_cast<ULONG_PTR>(Handle) & kKernelHandleBit))
        return STATUS_INVALID_HANDLE;
    ACCESS_MASK granted = 0;
    void *body = winsim::ke::ObReferenceHandle(Handle, &granted);
    if (body == nullptr)
        return STATUS_INVALID_HANDLE;
    NTSTATUS status = STATUS_SUCCESS;
    // Generic rights are left out of the comparison; every other right asked for must be granted.
    // A program's handle that grants only SYNCHRONIZE fails if more than that is wanted.
    ACCESS_MASK wanted =
        DesiredAccess & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    // The type is checked in both modes; a null ObjectType accepts an object of any type.
    if (ObjectType != nullptr && HeaderOf(body)->Type != ObjectType)
        status = STATUS_OBJECT_TYPE_MISMATCH;
    else if (AccessMode == UserMode && (granted & wanted) != wanted)
        status = STATUS_ACCESS_DENIED;
    if (!NT_SUCCESS(status)) {
        // Gives back the reference ObReferenceHandle took. On failure the caller's Object is not
        // written and nothing needs releasing; on success that reference passes to the caller.
        ObfDereferenceObject(body);
        return status;
    }
    *Object = body;
    if (HandleInformation) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = granted;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE Handle) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
    winsim::ke::KernelModeCall kernel; // the cleanup and close it may send come from the kernel
    return winsim::ke::ObCloseHandle(Handle);
}

NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    if (Alertable)
        winsim::Unmodelled("ZwWaitForSingleObject",
                           "an alertable wait in a driver (user APCs reach only programs' "
                           "alertable waits)",
                           __builtin_return_address(0));
    PVOID object;
    NTSTATUS status =
        ObReferenceObjectByHandle(Handle, SYNCHRONIZE, nullptr, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    status = KeWaitForSingleObject(object, Executive, KernelMode, FALSE, Timeout);
    ObDereferenceObject(object);
    return status;
}

} // extern "C"
