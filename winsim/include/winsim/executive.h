// What tests and the machine use to control and inspect winsim's executive. Drivers never
// include this: they see only the Windows headers.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace winsim {

// Bug check codes the verifier raises, with Windows' values.
enum BugCheckCode : ULONG {
    APC_INDEX_MISMATCH = 0x01,
    IRQL_NOT_GREATER_OR_EQUAL = 0x09,
    IRQL_NOT_LESS_OR_EQUAL = 0x0A,
    SPIN_LOCK_ALREADY_OWNED = 0x0F,
    SPIN_LOCK_NOT_OWNED = 0x10,
    NO_MORE_IRP_STACK_LOCATIONS = 0x35,
    MULTIPLE_IRP_COMPLETE_REQUESTS = 0x44,
    KMODE_EXCEPTION_NOT_HANDLED = 0x1E,
    INVALID_PROCESS_ATTACH_ATTEMPT = 0x05,
    PNP_DETECTED_FATAL_ERROR = 0xCA,
    BAD_POOL_CALLER = 0xC2,
    SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION = 0xC1,
    TIMER_OR_DPC_INVALID = 0xC7,
    DRIVER_VERIFIER_DETECTED_VIOLATION = 0xC4,
    DRIVER_VERIFIER_IOMANAGER_VIOLATION = 0xC9,
    DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS = 0xCE,
    THREAD_NOT_MUTEX_OWNER = 0x11,
    KERNEL_SECURITY_CHECK_FAILURE = 0x139,
    MANUALLY_INITIATED_CRASH = 0xE2,
    ASSERTION_FAILURE = 0xEF,
    // winsim's own, not a Windows code: the machine met calls it does not model (departures.h).
    WINSIM_UNMODELLED_CALL = 0x57530001,
    // winsim's own: a program showed a message box that the scripted desktop had no answer for,
    // or a program did not end when the machine shut down.
    WINSIM_UNANSWERED_MESSAGE_BOX = 0x57530002,
    WINSIM_PROGRAM_LEFT_RUNNING = 0x57530003,
};

// Stops the simulated computer: prints the code's name, the rule that was broken and the
// parameters to standard error, then ends the process.
[[noreturn]] void BugCheck(ULONG code, const char *rule, ULONG_PTR p1 = 0, ULONG_PTR p2 = 0,
                           ULONG_PTR p3 = 0, ULONG_PTR p4 = 0);

// Name of a bug check code, such as "IRQL_NOT_LESS_OR_EQUAL".
const char *BugCheckName(ULONG code);

// Name of a status winsim's headers define, such as "STATUS_INVALID_PARAMETER"; null for any
// other value.
const char *StatusName(NTSTATUS status);
// The status of a name StatusName gives, such as "STATUS_INVALID_PARAMETER".
std::optional<NTSTATUS> StatusOfName(std::string_view name);
// A status as traces and messages print it: "0xC000000D STATUS_INVALID_PARAMETER", or the hex
// value alone when it has no name.
std::string StatusText(NTSTATUS status);

// ---------------------------------------------------------------------------------------------
// Pool

// A pool tag as its four characters: 'ltsK' reads "Kstl".
std::string TagText(ULONG tag);

struct PoolUsage {
    ULONG Tag;
    POOL_TYPE Type;
    size_t Blocks; // outstanding blocks
    size_t Bytes;  // outstanding bytes
};

// Outstanding allocations, per tag and pool type.
std::vector<PoolUsage> PoolUsageByTag();
// Outstanding blocks of one tag (any pool type), or of every tag when tag is 0.
size_t PoolBlocks(ULONG tag = 0);
// Successful allocations made so far with a tag (0: every tag).
uint64_t PoolAllocations(ULONG tag = 0);
// One line per outstanding block of a tag (0: every tag): tag, pool type, size, allocator.
std::string PoolReport(ULONG tag = 0);

// Failure injection. tag 0 matches every tag; must-succeed pool never fails.
// After `skip` matching allocations have succeeded, the next `count` matching ones fail.
void FailPoolAllocations(ULONG count, ULONG tag = 0, ULONG skip = 0);
// Every matching allocation fails with the given probability, drawn from a generator seeded
// with `seed`, so a failing run can be repeated.
void FailPoolAllocationsRandomly(uint32_t seed, double probability, ULONG tag = 0);
void ClearPoolFaults();
uint64_t PoolFailuresInjected();

// Pool quota. Every process may be charged this much non-paged pool (ExAllocatePoolWithQuotaTag)
// at a time; a test may lower it, and restores it. Returns the limit that was in effect.
size_t SetNonPagedQuotaLimit(size_t bytes);
size_t NonPagedQuotaLimit();
// Non-paged pool the host program's process is charged now.
size_t HostNonPagedQuotaCharged();

// The next `count` mappings of MDLs to system addresses fail (MmGetSystemAddressForMdlSafe
// returns null), as they can under memory pressure.
void FailMdlMappings(ULONG count);

// ---------------------------------------------------------------------------------------------
// Time. The clock ticks at the machine's timer resolution: Windows' default of 15.625 ms
// (KeQueryTimeIncrement()) at boot, finer while a program (timeBeginPeriod) or driver
// (ExSetTimerResolution) asks for it. Timers, delays and timed waits expire at ticks.

// The timer resolution now in effect, in 100 ns units: what a timing test runs at.
ULONG TimerResolution();

// Moves system time by delta (100 ns units), as setting the clock does; waits on relative
// time-outs are unaffected.
void AdjustSystemTime(int64_t delta100ns);
// System time right now, without waiting for the next clock tick.
int64_t PreciseSystemTime();

// ---------------------------------------------------------------------------------------------
// Threads and waits

// Threads now waiting on a dispatcher object (event, semaphore, thread).
size_t WaitingThreads(PVOID object);

// System threads created and not yet ended.
size_t LiveSystemThreads();
// Priority recorded for a thread.
KPRIORITY ThreadPriority(PKTHREAD thread);
// The threads drivers and programs create (PsCreateSystemThread, CreateThread) can be made to
// fail on demand, as when the host has none left: after `skip` creations that succeed, the next
// `count` fail as Windows fails them when out of resources. Cleared at every boot (which sets
// them from WINSIM_FAIL_THREADS when the environment has it).
void FailThreadCreations(ULONG count, ULONG skip = 0);
void ClearThreadFaults();
// Creations made to fail so far.
uint64_t ThreadFailuresInjected();

// ---------------------------------------------------------------------------------------------
// Leak checks: bug-checks when pool blocks, system threads, kernel handles or set timers are
// left. Also ends every request for a finer clock, so the next machine boots at the default.

void CheckExecutiveClean();

// ---------------------------------------------------------------------------------------------
// Debug output (DbgPrint, KdPrint): also written to standard error.

std::string DebugOutput();
void ClearDebugOutput();

} // namespace winsim
