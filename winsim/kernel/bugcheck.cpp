// Bug checks: the verifier's way of stopping the computer when a rule is broken.
#include <kernel/contract/ke.h>

#include <cstdio>
#include <cstdlib>

namespace winsim::ke {
// Stops the whole process when a rule is broken, after reporting the rule on stderr. The IRQL
// checks, the failed assertion and the driver entry points all end in winsim::BugCheck, which
// prints, runs the registered cleanup and exits, so control never comes back to the caller. The
// cleanup must be registered beforehand, and this pointer is the only state kept here.
std::atomic<void (*)()> g_stopCleanup{nullptr};
// There is one slot: a later call replaces the earlier cleanup, and null removes it. The store is
// atomic because the stop may happen on another thread.
void SetStopCleanup(void (*cleanup)()) {
    g_stopCleanup.store(cleanup);
}
} // namespace winsim::ke

namespace winsim {

const char *BugCheckName(ULONG code) {
    switch (code) {
        case INVALID_PROCESS_ATTACH_ATTEMPT:
            return "INVALID_PROCESS_ATTACH_ATTEMPT";
        case IRQL_NOT_GREATER_OR_EQUAL:
            return "IRQL_NOT_GREATER_OR_EQUAL";
        case IRQL_NOT_LESS_OR_EQUAL:
            return "IRQL_NOT_LESS_OR_EQUAL";
        case SPIN_LOCK_ALREADY_OWNED:
            return "SPIN_LOCK_ALREADY_OWNED";
        case SPIN_LOCK_NOT_OWNED:
            return "SPIN_LOCK_NOT_OWNED";
        case APC_INDEX_MISMATCH:
            return "APC_INDEX_MISMATCH";
        case THREAD_NOT_MUTEX_OWNER:
            return "THREAD_NOT_MUTEX_OWNER";
        case KMODE_EXCEPTION_NOT_HANDLED:
            return "KMODE_EXCEPTION_NOT_HANDLED";
        case NO_MORE_IRP_STACK_LOCATIONS:
            return "NO_MORE_IRP_STACK_LOCATIONS";
        case MULTIPLE_IRP_COMPLETE_REQUESTS:
            return "MULTIPLE_IRP_COMPLETE_REQUESTS";
        case BAD_POOL_CALLER:
            return "BAD_POOL_CALLER";
        case SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION:
            return "SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION";
        case TIMER_OR_DPC_INVALID:
            return "TIMER_OR_DPC_INVALID";
        case DRIVER_VERIFIER_DETECTED_VIOLATION:
            return "DRIVER_VERIFIER_DETECTED_VIOLATION";
        case DRIVER_VERIFIER_IOMANAGER_VIOLATION:
            return "DRIVER_VERIFIER_IOMANAGER_VIOLATION";
        case PNP_DETECTED_FATAL_ERROR:
            return "PNP_DETECTED_FATAL_ERROR";
        case DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS:
            return "DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS";
        case MANUALLY_INITIATED_CRASH:
            return "MANUALLY_INITIATED_CRASH";
        case ASSERTION_FAILURE:
            return "ASSERTION_FAILURE";
        case KERNEL_SECURITY_CHECK_FAILURE:
            return "KERNEL_SECURITY_CHECK_FAILURE";
        case WINSIM_UNMODELLED_CALL:
            return "WINSIM_UNMODELLED_CALL";
        case WINSIM_UNANSWERED_MESSAGE_BOX:
            return "WINSIM_UNANSWERED_MESSAGE_BOX";
        case WINSIM_PROGRAM_LEFT_RUNNING:
            return "WINSIM_PROGRAM_LEFT_RUNNING";
        default:
            return "BUGCHECK";
    }
}

void BugCheck(ULONG code, const char *rule, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3,
              ULONG_PTR p4) {
    std::fprintf(stderr,
                 "\n*** STOP: 0x%08X %s\n*** rule: %s\n*** parameters: 0x%016llX 0x%016llX "
                 "0x%016llX 0x%016llX\n",
                 code, BugCheckName(code), rule, static_cast<unsigned long long>(p1),
                 static_cast<unsigned long long>(p2), static_cast<unsigned long long>(p3),
                 static_cast<unsigned long long>(p4));
    // Flushed before the cleanup runs, so the report is out even if the cleanup hangs; _Exit is
    // not required to flush streams.
    std::fflush(stderr);
    // Loaded once into a local, so the pointer tested is the pointer called even if SetStopCleanup
    // runs meanwhile.
    if (void (*cleanup)() = ke::g_stopCleanup.load())
        cleanup();
    // No unwinding and no exit handlers: the computer stops where it stands.
    std::_Exit(0xBC);
}

} // namespace winsim

namespace winsim::ke {

static const char *IrqlName(KIRQL irql) {
    switch (irql) {
        case PASSIVE_LEVEL:
            return "PASSIVE_LEVEL";
        case APC_LEVEL:
            return "APC_LEVEL";
        case DISPATCH_LEVEL:
            return "DISPATCH_LEVEL";
        default:
            return "above DISPATCH_LEVEL";
    }
}

// Returns quietly when the current level is allowed. With max APC_LEVEL (1) and a thread at
// DISPATCH_LEVEL (2), it stops with the actual level 2 as first parameter and the limit 1 as
// second.
void RequireIrqlAtMost(KIRQL max, const char *routine) {
    KIRQL irql = Current().Irql;
    if (irql <= max)
        return;
    // A stack buffer is enough because BugCheck prints the text before the process ends; snprintf
    // cuts off an overlong name instead of overrunning.
    char rule[256];
    std::snprintf(rule, sizeof rule, "%s called at %s; it requires at most %s", routine,
                  IrqlName(irql), IrqlName(max));
    BugCheck(IRQL_NOT_LESS_OR_EQUAL, rule, irql, max);
}

} // namespace winsim::ke

extern "C" {

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
    winsim::BugCheck(BugCheckCode, "KeBugCheckEx called by a driver", P1, P2, P3, P4);
}

VOID KeBugCheck(ULONG BugCheckCode) {
    winsim::BugCheck(BugCheckCode, "KeBugCheck called by a driver");
}

// The expression and file go only into the text, cut to fit the buffer; the line is also passed as
// the first parameter.
VOID WinsimAssertFailed(PCSTR Expression, PCSTR File, ULONG Line) {
    char rule[512];
    std::snprintf(rule, sizeof rule, "assertion failed: %s (%s:%u)", Expression, File, Line);
    winsim::BugCheck(winsim::ASSERTION_FAILURE, rule, Line);
}

// Pageable code may run up to and including APC_LEVEL, because a page fault cannot be served at
// DISPATCH_LEVEL. The check looks at the level on entry, so raising it later in the function goes
// unnoticed here.
VOID WinsimPagedCode(PCSTR Function) {
    if (winsim::ke::Current().Irql > APC_LEVEL) {
        char rule[256];
        std::snprintf(rule, sizeof rule, "pageable code (%s) run at DISPATCH_LEVEL or above",
                      Function);
        winsim::BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION, rule, 0x1003,
                         winsim::ke::Current().Irql);
    }
}

} // extern "C"
