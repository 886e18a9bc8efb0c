// Remove locks. The count starts at one for the device itself; IoReleaseRemoveLockAndWait drops
// that and its caller's hold, then waits for the requests still holding the lock. The verifier
// keeps each lock's holds per tag, as the checked kernel does, so that a release of a tag that
// was never acquired, or a lock that goes negative, stops the machine where it happens.
#include <kernel/contract/iomgr.h>

#include <map>
#include <mutex>

using winsim::BugCheck;

namespace {

struct Holds {
    std::mutex Lock;
    std::map<PIO_REMOVE_LOCK, std::map<PVOID, LONG>> ByLock; // guarded by Lock
};

Holds &TagHolds() {
    static Holds holds;
    return holds;
}

void Violation(const char *rule, PIO_REMOVE_LOCK lock, PVOID tag) {
    BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION, rule, 0x1050,
             reinterpret_cast<ULONG_PTR>(lock), reinterpret_cast<ULONG_PTR>(tag));
}

void CheckSize(PIO_REMOVE_LOCK lock, ULONG size) {
    if (size != sizeof(IO_REMOVE_LOCK))
        Violation("remove lock call with a size that is not sizeof(IO_REMOVE_LOCK)", lock,
                  reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(size)));
}

void AddHold(PIO_REMOVE_LOCK lock, PVOID tag) {
    std::lock_guard guard(TagHolds().Lock);
    ++TagHolds().ByLock[lock][tag];
}

void DropHold(PIO_REMOVE_LOCK lock, PVOID tag) {
    std::lock_guard guard(TagHolds().Lock);
    auto &tags = TagHolds().ByLock[lock];
    auto it = tags.find(tag);
    if (it == tags.end())
        Violation("remove lock released with a tag that holds no acquisition", lock, tag);
    if (--it->second == 0)
        tags.erase(it);
}

void Release(PIO_REMOVE_LOCK lock) {
    LONG count = InterlockedDecrement(&lock->Common.IoCount);
    if (count < 0)
        Violation("remove lock released more often than it was acquired", lock, nullptr);
    if (count == 0)
        KeSetEvent(&lock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
}

} // namespace

extern "C" {

VOID IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG, ULONG, ULONG, ULONG RemlockSize) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "IoInitializeRemoveLock");
    CheckSize(Lock, RemlockSize);
    Lock->Common.Removed = FALSE;
    Lock->Common.IoCount = 1;
    KeInitializeEvent(&Lock->Common.RemoveEvent, SynchronizationEvent, FALSE);
    std::lock_guard guard(TagHolds().Lock);
    TagHolds().ByLock.erase(Lock); // a lock at a reused address starts clean
}

NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR, ULONG,
                               ULONG RemlockSize) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAcquireRemoveLock");
    CheckSize(RemoveLock, RemlockSize);
    InterlockedIncrement(&RemoveLock->Common.IoCount);
    if (ReadBooleanAcquire(&RemoveLock->Common.Removed)) {
        Release(RemoveLock);
        return STATUS_DELETE_PENDING;
    }
    AddHold(RemoveLock, Tag);
    return STATUS_SUCCESS;
}

VOID IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "IoReleaseRemoveLock");
    CheckSize(RemoveLock, RemlockSize);
    DropHold(RemoveLock, Tag);
    Release(RemoveLock);
}

// The caller holds the lock with Tag; after this the lock admits no one.
VOID IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "IoReleaseRemoveLockAndWait");
    CheckSize(RemoveLock, RemlockSize);
    if (ReadBooleanAcquire(&RemoveLock->Common.Removed))
        Violation("IoReleaseRemoveLockAndWait called twice for one remove lock", RemoveLock, Tag);
    WriteBooleanRelease(&RemoveLock->Common.Removed, TRUE);
    DropHold(RemoveLock, Tag);
    Release(RemoveLock); // the device's own hold
    Release(RemoveLock); // the caller's
    KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE, nullptr);
    std::lock_guard guard(TagHolds().Lock);
    TagHolds().ByLock.erase(RemoveLock);
}

} // extern "C"
