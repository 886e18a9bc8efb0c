// Rundown protection. The reference word counts acquired references in steps of two; its low bit
// says a rundown has begun, and then the rest of the word points to the waiter's block, which
// counts the references still out.
#include <kernel/contract/ke.h>

using winsim::BugCheck;

namespace {

constexpr ULONG_PTR kRundownActive = 1;
constexpr ULONG_PTR kReference = 2;

// On the stack of the thread running the object down.
struct RundownWait {
    volatile LONG Left; // references acquired before the rundown and not yet released
    KEVENT Released;
};

ULONG_PTR Load(PEX_RUNDOWN_REF ref) {
    return __atomic_load_n(&ref->Count, __ATOMIC_ACQUIRE);
}

bool Exchange(PEX_RUNDOWN_REF ref, ULONG_PTR &expected, ULONG_PTR value) {
    return __atomic_compare_exchange_n(&ref->Count, &expected, value, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

} // namespace

extern "C" {

VOID ExInitializeRundownProtection(PEX_RUNDOWN_REF RunRef) {
    __atomic_store_n(&RunRef->Count, 0, __ATOMIC_RELEASE);
}

VOID ExReInitializeRundownProtection(PEX_RUNDOWN_REF RunRef) {
    ExInitializeRundownProtection(RunRef);
}

BOOLEAN ExAcquireRundownProtection(PEX_RUNDOWN_REF RunRef) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "ExAcquireRundownProtection");
    ULONG_PTR value = Load(RunRef);
    do {
        if (value & kRundownActive)
            return FALSE;
    } while (!Exchange(RunRef, value, value + kReference));
    return TRUE;
}

VOID ExReleaseRundownProtection(PEX_RUNDOWN_REF RunRef) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "ExReleaseRundownProtection");
    ULONG_PTR value = Load(RunRef);
    for (;;) {
        if (value & kRundownActive) {
            auto *wait = reinterpret_cast<RundownWait *>(value & ~kRundownActive);
            LONG left = wait != nullptr ? InterlockedDecrement(&wait->Left) : -1;
            if (left < 0)
                break;
            // The last one out wakes the waiter, whose block is gone once it has woken.
            if (left == 0)
                KeSetEvent(&wait->Released, IO_NO_INCREMENT, FALSE);
            return;
        }
        if (value < kReference)
            break;
        if (Exchange(RunRef, value, value - kReference))
            return;
    }
    BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION,
             "ExReleaseRundownProtection without an acquired reference", 0x1083,
             reinterpret_cast<ULONG_PTR>(RunRef));
}

VOID ExWaitForRundownProtectionRelease(PEX_RUNDOWN_REF RunRef) {
    winsim::ke::RequireIrqlAtMost(APC_LEVEL, "ExWaitForRundownProtectionRelease");
    RundownWait wait;
    KeInitializeEvent(&wait.Released, NotificationEvent, FALSE);
    ULONG_PTR value = Load(RunRef);
    LONG references;
    do {
        if (value & kRundownActive)
            return; // already run down
        references = static_cast<LONG>(value / kReference);
        wait.Left = references;
    } while (!Exchange(RunRef, value,
                       references ? reinterpret_cast<ULONG_PTR>(&wait) | kRundownActive
                                  : kRundownActive));
    if (references != 0) {
        KeWaitForSingleObject(&wait.Released, Executive, KernelMode, FALSE, nullptr);
        // The block goes with this frame; the object stays run down.
        __atomic_store_n(&RunRef->Count, kRundownActive, __ATOMIC_RELEASE);
    }
}

VOID ExRundownCompleted(PEX_RUNDOWN_REF RunRef) {
    __atomic_store_n(&RunRef->Count, kRundownActive, __ATOMIC_RELEASE);
}

} // extern "C"
