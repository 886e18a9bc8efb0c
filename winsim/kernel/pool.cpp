// Pool: every block is tracked with its tag, type, size and allocator, so that leaks, double
// frees and foreign pointers are caught, and allocations can be made to fail on demand.
#include <kernel/contract/ke.h>

#include <winsim/departures.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <unordered_map>

using winsim::BugCheck;
using winsim::ke::ProcessQuota;

// A process's pool quota; guarded by the pool lock.
struct winsim::ke::ProcessQuota {
    size_t NonPagedCharged = 0;
    long References = 1;
};

namespace {

// Windows grants a process more non-paged quota on demand while the pool has room, so what bounds
// one process is what the PC can spare. winsim's PC spares 256 MB to a process: a sixteenth of a
// small PC's 4 GB, far above any queue or buffer a program asks a driver for (kilobytes to a few
// megabytes), and low enough that a request no such PC could meet fails at once instead of
// committing the host's memory.
constexpr size_t kDefaultNonPagedQuota = size_t{256} << 20;

struct Block {
    ULONG Tag;
    POOL_TYPE Type;
    SIZE_T Size;
    void *Caller;
    ProcessQuota *Charged; // the process this block is charged to, or null
};

// Two independent plans: Tag, Skip and Count fail a fixed number of allocations, the Random group
// fails them by chance. Injected counts the failures of both.
struct Faults {
    ULONG Tag = 0;
    ULONG Skip = 0;
    ULONG Count = 0;
    bool Random = false;
    double Probability = 0;
    ULONG RandomTag = 0;
    std::mt19937 Generator;
    uint64_t Injected = 0;
};

struct Pool {
    std::mutex Lock;
    std::unordered_map<void *, Block> Blocks;
    std::map<ULONG, uint64_t> Allocations;
    Faults Fault;
    size_t NonPagedQuotaLimit = kDefaultNonPagedQuota;
    ProcessQuota HostQuota; // the host program's process; never freed
};

Pool &ThePool() {
    static Pool pool;
    return pool;
}

// Special pool: every block lies between two guards of a known pattern, checked when it is
// freed, so that a driver writing before or past its block stops the machine there.
constexpr size_t kGuard = 16; // keeps the block 16-byte aligned, as pool blocks are
constexpr unsigned char kGuardByte = 0xFD;

// Finds the rear guard from the recorded size: for a 24-byte block it is p[24] to p[39], and the
// front guard is p[-16] to p[-1]. It must run before the block is released.
void CheckGuards(void *p, const Block &block) {
    auto *bytes = static_cast<unsigned char *>(p);
    for (size_t i = 0; i < kGuard; ++i) {
        bool under =
            bytes[-static_cast<ptrdiff_t>(kGuard) + static_cast<ptrdiff_t>(i)] != kGuardByte;
        bool over = bytes[block.Size + i] != kGuardByte;
        if (under || over) {
            std::string rule = std::string("special pool: a write ") +
                               (under ? "before the start" : "past the end") + " of a " +
                               std::to_string(block.Size) + "-byte block tagged " +
                               winsim::TagText(block.Tag) + ", found when it was freed";
            BugCheck(winsim::SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION, rule.c_str(),
                     reinterpret_cast<ULONG_PTR>(p), block.Size, block.Tag);
        }
    }
}

// The low bit of a pool type marks paged pool, so PagedPool (1) passes and NonPagedPool (0) and
// NonPagedPoolNx (512) do not.
bool IsPaged(POOL_TYPE type) {
    return (type & 1) != 0;
}
// Reports keep no-execute nonpaged pool apart: drivers' data belongs there.
POOL_TYPE BaseType(POOL_TYPE type) {
    if (IsPaged(type))
        return PagedPool;
    return (type & NonPagedPoolNx) ? NonPagedPoolNx : NonPagedPool;
}

// A filter of 0 selects every tag. That is unambiguous because Allocate refuses a tag of 0.
bool Matches(ULONG filter, ULONG tag) {
    return filter == 0 || filter == tag;
}

// Decides, under the pool lock, whether this allocation is one a test asked to fail.
bool ShouldFail(Faults &f, ULONG tag, POOL_TYPE type) {
    // Such a request uses up neither Skip nor Count and draws no random number.
    if (type == NonPagedPoolMustSucceed)
        return false;
    if (f.Count > 0 && Matches(f.Tag, tag)) {
        // With Skip 2 and Count 1, two matching allocations pass this plan, the third fails, and
        // the plan is then spent. A skipped allocation can still fail by the random plan below.
        if (f.Skip > 0) {
            --f.Skip;
        } else {
            --f.Count;
            ++f.Injected;
            return true;
        }
    }
    // The generator advances only for allocations that reach it and match, so the same seed and
    // the same order of matching requests fail at the same places.
    if (f.Random && Matches(f.RandomTag, tag) &&
        std::uniform_real_distribution<double>(0.0, 1.0)(f.Generator) < f.Probability) {
        ++f.Injected;
        return true;
    }
    return false;
}

void DereferenceQuotaLocked(ProcessQuota *quota) {
    if (--quota->References == 0)
        delete quota;
}

// The quota a charge made now goes to: the process of the program whose call runs in this
// thread; none (the system process) outside a program's call.
ProcessQuota *RequestersQuota(Pool &pool) {
    winsim::ke::ThreadState &thread = winsim::ke::Current();
    if (thread.ProgramCalls == 0)
        return nullptr;
    return thread.Quota ? thread.Quota : &pool.HostQuota;
}

enum class Refusal { None, Quota, Pool };

PVOID Allocate(POOL_TYPE type, SIZE_T size, ULONG tag, void *caller, bool chargeQuota = false,
               Refusal *refusal = nullptr) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL || (IsPaged(type) && irql > APC_LEVEL))
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION,
                 IsPaged(type) ? "paged pool allocated at DISPATCH_LEVEL or above"
                               : "pool allocated above DISPATCH_LEVEL",
                 0x1030, irql, type, size);
    if (tag == 0)
        BugCheck(winsim::BAD_POOL_CALLER, "pool allocation without a tag", 0x9B, type, size);
    Pool &pool = ThePool();
    std::lock_guard guard(pool.Lock);
    ProcessQuota *charged = chargeQuota && !IsPaged(type) ? RequestersQuota(pool) : nullptr;
    // The quota is checked before any memory is taken, so a refused request costs nothing.
    if (charged != nullptr && (charged->NonPagedCharged > pool.NonPagedQuotaLimit ||
                               size > pool.NonPagedQuotaLimit - charged->NonPagedCharged)) {
        if (refusal)
            *refusal = Refusal::Quota;
        return nullptr;
    }
    if (refusal)
        *refusal = Refusal::Pool;
    if (ShouldFail(pool.Fault, tag, type))
        return nullptr;
    auto *base = static_cast<unsigned char *>(std::malloc(size + 2 * kGuard));
    if (base == nullptr)
        return nullptr;
    if (refusal)
        *refusal = Refusal::None;
    if (charged != nullptr) {
        charged->NonPagedCharged += size;
        ++charged->References;
    }
    std::memset(base, kGuardByte, kGuard);
    std::memset(base + kGuard + size, kGuardByte, kGuard);
    void *p = base + kGuard;
    // Pool is not zeroed: a pattern makes uninitialised use show.
    std::memset(p, 0xA5, size);
    pool.Blocks.emplace(p, Block{tag, BaseType(type), size, caller, charged});
    ++pool.Allocations[tag];
    return p;
}

void Free(PVOID p, ULONG tag, bool checkTag) {
    if (p == nullptr)
        BugCheck(winsim::BAD_POOL_CALLER, "ExFreePool of a null pointer", 0x46);
    Pool &pool = ThePool();
    Block block;
    {
        std::lock_guard guard(pool.Lock);
        auto it = pool.Blocks.find(p);
        if (it == pool.Blocks.end())
            BugCheck(winsim::BAD_POOL_CALLER,
                     "ExFreePool of a pointer that is not an allocated pool block (double free?)",
                     0x46, reinterpret_cast<ULONG_PTR>(p));
        block = it->second;
        if (checkTag && block.Tag != tag)
            BugCheck(winsim::BAD_POOL_CALLER, "ExFreePoolWithTag with a tag that does not match",
                     0x0A, reinterpret_cast<ULONG_PTR>(p), block.Tag, tag);
        pool.Blocks.erase(it);
        // The charge goes back to the process it was made to, whoever frees the block.
        if (block.Charged != nullptr) {
            block.Charged->NonPagedCharged -= block.Size;
            DereferenceQuotaLocked(block.Charged);
        }
    }
    winsim::ke::RequireNoTimerOrDpcIn(p, block.Size, "ExFreePool");
    winsim::ke::ForgetLockOrder(p, block.Size);
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL || (IsPaged(block.Type) && irql > APC_LEVEL))
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION,
                 "paged pool freed at DISPATCH_LEVEL or above", 0x1031, irql,
                 reinterpret_cast<ULONG_PTR>(p));
    CheckGuards(p, block);
    std::memset(p, 0xDD, block.Size);
    std::free(static_cast<unsigned char *>(p) - kGuard);
}

// Gives symbol plus offset, or the bare address when no symbol is found. The address is a return
// address, so the offset points just after the call.
std::string CallerText(void *caller) {
    Dl_info info{};
    std::ostringstream out;
    if (dladdr(caller, &info) && info.dli_sname)
        out << info.dli_sname << "+0x" << std::hex
            << (static_cast<char *>(caller) - static_cast<char *>(info.dli_saddr));
    else
        out << caller;
    return out.str();
}

} // namespace

namespace winsim {

// Takes the low byte first: 0x656E6F4E yields 4E, 6F, 6E, 65, which reads "None". Bytes outside
// printable ASCII become dots.
std::string TagText(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return text;
}

std::vector<PoolUsage> PoolUsageByTag() {
    Pool &pool = ThePool();
    std::lock_guard guard(pool.Lock);
    // The ordered map merges blocks of equal tag and type and makes the result sorted by tag, then
    // type.
    std::map<std::pair<ULONG, int>, PoolUsage> usage;
    for (auto &[p, block] : pool.Blocks) {
        PoolUsage &u = usage[{block.Tag, block.Type}];
        u.Tag = block.Tag;
        u.Type = block.Type;
        ++u.Blocks;
        u.Bytes += block.Size;
    }
    std::vector<PoolUsage> result;
    for (auto &[key, u] : usage)
        result.push_back(u);
    return result;
}

size_t PoolBlocks(ULONG tag) {
    Pool &pool = ThePool();
    std::lock_guard guard(pool.Lock);
    size_t n = 0;
    for (auto &[p, block] : pool.Blocks)
        n += Matches(tag, block.Tag);
    return n;
}

// Counts allocations that succeeded since the start, freed ones included, whereas PoolBlocks
// counts those still held.
uint64_t PoolAllocations(ULONG tag) {
    Pool &pool = ThePool();
    std::lock_guard guard(pool.Lock);
    uint64_t n = 0;
    for (auto &[t, count] : pool.Allocations)
        if (Matches(tag, t))
            n += count;
    return n;
}

// One line per outstanding block that `match` selects.
template <typename Match> std::string ReportBlocks(Match match) {
    // The lock is held while `match` runs, so `match` must not call back into the pool.
    Pool &pool = ThePool();
    std::lock_guard guard(pool.Lock);
    std::ostringstream out;
    for (auto &[p, block] : pool.Blocks) {
        if (!match(block))
            continue;
        out << TagText(block.Tag) << ' '
            << (IsPaged(block.Type)            ? "paged"
                : block.Type == NonPagedPoolNx ? "nonpaged-nx"
                                               : "nonpaged")
            << ' ' << block.Size << " bytes at " << p << ", allocated by "
            << CallerText(block.Caller) << '\n';
    }
    return out.str();
}

std::string ke::PoolBlockOf(const void *address) {
    Pool &pool = ThePool();
    std::lock_guard guard(pool.Lock);
    for (auto &[p, block] : pool.Blocks) {
        auto offset = static_cast<const char *>(address) - static_cast<const char *>(p);
        if (offset >= 0 && static_cast<SIZE_T>(offset) < block.Size) {
            char text[96];
            std::snprintf(text, sizeof text, "pool block '%s' +0x%zx (of %zu bytes)",
                          TagText(block.Tag).c_str(), static_cast<size_t>(offset),
                          static_cast<size_t>(block.Size));
            return text;
        }
    }
    return "";
}

std::string PoolReport(ULONG tag) {
    return ReportBlocks([tag](const Block &b) { return Matches(tag, b.Tag); });
}

// Replaces any earlier counted plan. With count 2 and skip 3 the fourth and fifth matching
// allocations fail; a count of 0 switches the plan off.
void FailPoolAllocations(ULONG count, ULONG tag, ULONG skip) {
    Pool &pool = ThePool();
    std::lock_guard guard(pool.Lock);
    pool.Fault.Count = count;
    pool.Fault.Tag = tag;
    pool.Fault.Skip = skip;
}

// Leaves the counted plan alone. A probability of 0 or less switches the random plan off.
void FailPoolAllocationsRandomly(uint32_t seed, double probability, ULONG tag) {
    Pool &pool = ThePool();
    std::lock_guard guard(pool.Lock);
    pool.Fault.Random = probability > 0;
    pool.Fault.Probability = probability;
    pool.Fault.RandomTag = tag;
    pool.Fault.Generator.seed(seed);
}

void ClearPoolFaults() {
    Pool &pool = ThePool();
    std::lock_guard guard(pool.Lock);
    // The total of injected failures outlives the reset, so it can still be read after the plans
    // are cleared.
    uint64_t injected = pool.Fault.Injected;
    pool.Fault = Faults{};
    pool.Fault.Injected = injected;
}

uint64_t PoolFailuresInjected() {
    Pool &pool = ThePool();
    std::lock_guard guard(pool.Lock);
    return pool.Fault.Injected;
}

size_t SetNonPagedQuotaLimit(size_t bytes) {
    Pool &pool = ThePool();
    std::lock_guard guard(pool.Lock);
    size_t previous = pool.NonPagedQuotaLimit;
    pool.NonPagedQuotaLimit = bytes;
    return previous;
}

size_t NonPagedQuotaLimit() {
    Pool &pool = ThePool();
    std::lock_guard guard(pool.Lock);
    return pool.NonPagedQuotaLimit;
}

size_t HostNonPagedQuotaCharged() {
    Pool &pool = ThePool();
    std::lock_guard guard(pool.Lock);
    return pool.HostQuota.NonPagedCharged;
}

// The order matters: queued DPCs and deferred deletes are let finish first, since they may still
// free pool, and blocks are counted last.
void CheckExecutiveClean() {
    ke::ResetTimerResolution();
    if (size_t timers = ke::SetTimers())
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "timers left set", 0x1082, timers);
    KeFlushQueuedDpcs();
    ke::ObWaitForDeferredDeletes();
    if (size_t threads = LiveSystemThreads())
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "system threads left running", 0x1021,
                 threads);
    if (size_t handles = ke::ObHandleCountAll())
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "handles left open", 0x1022, handles);
    if (size_t blocks = PoolBlocks()) {
        std::string rule = "pool blocks left allocated:\n" + PoolReport();
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, rule.c_str(), 0x1032, blocks);
    }
}

} // namespace winsim

namespace winsim::ke {

std::string PoolReportOfCode(const void *start, size_t size) {
    return ReportBlocks([=](const Block &b) {
        // The signed offset is tested for being negative before the cast, which would turn it into
        // a huge value. For a start of 0x1000 and a size of 0x200, 0x11FF is inside and 0x1200 is
        // not.
        auto offset = static_cast<const char *>(b.Caller) - static_cast<const char *>(start);
        return offset >= 0 && static_cast<size_t>(offset) < size;
    });
}

ProcessQuota *NewProcessQuota() {
    return new ProcessQuota;
}

void ReferenceProcessQuota(ProcessQuota *quota) {
    Pool &pool = ThePool();
    std::lock_guard guard(pool.Lock);
    ++quota->References;
}

void DereferenceProcessQuota(ProcessQuota *quota) {
    Pool &pool = ThePool();
    std::lock_guard guard(pool.Lock);
    DereferenceQuotaLocked(quota);
}

size_t NonPagedQuotaCharged(ProcessQuota *quota) {
    Pool &pool = ThePool();
    std::lock_guard guard(pool.Lock);
    return quota->NonPagedCharged;
}

} // namespace winsim::ke

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    // The return address must be taken here; taken inside Allocate it could name this function
    // instead of its caller.
    return Allocate(PoolType, NumberOfBytes, Tag, __builtin_return_address(0));
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return Allocate(PoolType, NumberOfBytes, 0x656E6F4E /* "None" */, __builtin_return_address(0));
}

PVOID ExAllocatePoolWithQuotaTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    void *caller = __builtin_return_address(0);
    bool failInsteadOfRaise = (PoolType & POOL_QUOTA_FAIL_INSTEAD_OF_RAISE) != 0;
    auto type = static_cast<POOL_TYPE>(PoolType & ~POOL_QUOTA_FAIL_INSTEAD_OF_RAISE);
    if (IsPaged(type))
        winsim::Unmodelled("ExAllocatePoolWithQuotaTag",
                           "paged pool (only the non-paged quota is modelled: nothing is charged)",
                           caller);
    Refusal refusal = Refusal::None;
    PVOID p = Allocate(type, NumberOfBytes, Tag, caller, true, &refusal);
    // Windows raises the status. Departure from Windows: with no structured exception handling,
    // no driver can catch it, so it always stops the machine.
    if (p == nullptr && !failInsteadOfRaise) {
        NTSTATUS raised =
            refusal == Refusal::Quota ? STATUS_QUOTA_EXCEEDED : STATUS_INSUFFICIENT_RESOURCES;
        std::string rule = "ExAllocatePoolWithQuotaTag without POOL_QUOTA_FAIL_INSTEAD_OF_RAISE "
                           "failed and raised " +
                           winsim::StatusText(raised);
        BugCheck(winsim::KMODE_EXCEPTION_NOT_HANDLED, rule.c_str(), static_cast<ULONG>(raised),
                 PoolType, NumberOfBytes, Tag);
    }
    return p;
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
    Free(P, Tag, true);
}

VOID ExFreePool(PVOID P) {
    // The 0 is not compared with anything: without a tag check a block of any tag is accepted.
    Free(P, 0, false);
}

} // extern "C"
