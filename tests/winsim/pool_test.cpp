#include "executive_fixture.h"

#include <kernel/contract/ke.h>

#include <thread>
#include <vector>

namespace {

using PoolTest = ExecutiveTest;

// The literal holds the tag back to front: 'l' is its high byte and 'K' its low one, so reading
// from the lowest byte up gives "Kstl".
constexpr ULONG kTagA = 'ltsK'; // "Kstl"
constexpr ULONG kTagB = 'BtsT';

TEST_F(PoolTest, CountsPerTagAndType) {
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 100, kTagA);
    PVOID b = ExAllocatePoolWithTag(PagedPool, 40, kTagA);
    PVOID c = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagB);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(winsim::TagText(kTagA), "Kstl");
    EXPECT_EQ(winsim::PoolBlocks(kTagA), 2u);
    EXPECT_EQ(winsim::PoolBlocks(kTagB), 1u);

    size_t nonPagedBytes = 0, pagedBytes = 0;
    // A tag can have one entry per pool type, so the conditional picks the sum to add to: the
    // 40-byte block goes to pagedBytes, the 100-byte one to nonPagedBytes.
    for (const auto &u : winsim::PoolUsageByTag())
        if (u.Tag == kTagA)
            (u.Type == PagedPool ? pagedBytes : nonPagedBytes) += u.Bytes;
    EXPECT_EQ(nonPagedBytes, 100u);
    EXPECT_EQ(pagedBytes, 40u);

    std::string report = winsim::PoolReport(kTagA);
    EXPECT_NE(report.find("Kstl nonpaged 100 bytes"), std::string::npos) << report;
    EXPECT_NE(report.find("Kstl paged 40 bytes"), std::string::npos) << report;
    EXPECT_EQ(report.find("TstB"), std::string::npos) << report;

    ExFreePoolWithTag(a, kTagA);
    ExFreePool(b);
    ExFreePoolWithTag(c, kTagB);
    EXPECT_EQ(winsim::PoolBlocks(kTagA), 0u);
    EXPECT_EQ(winsim::PoolReport(kTagA), "");
}

// Allocates `n` blocks of each tag in turn (A, B, A, B...) and returns which succeeded.
std::vector<bool> AllocateAlternating(int n) {
    std::vector<bool> ok;
    for (int i = 0; i < n; ++i) {
        // Even i takes tag A, odd i tag B. The block is freed at once so that a round leaves no
        // usage behind.
        PVOID p = ExAllocatePoolWithTag(NonPagedPool, 16, i % 2 ? kTagB : kTagA);
        ok.push_back(p != nullptr);
        if (p)
            ExFreePool(p);
    }
    return ok;
}

TEST_F(PoolTest, FailureInjection) {
    struct Case {
        const char *name;
        // Tag 0 matches both tags, and skip lets that many matching allocations through first.
        // With count 1, tag A and skip 1, the A at index 0 passes and the A at index 2 fails.
        ULONG count, tag, skip;
        std::vector<bool> expected; // for A, B, A, B, A, B
    };
    const Case cases[] = {
        {"next two", 2, 0, 0, {false, false, true, true, true, true}},
        {"every B", ~0u, kTagB, 0, {true, false, true, false, true, false}},
        {"one A after skipping one A", 1, kTagA, 1, {true, true, false, true, true, true}},
    };
    for (const Case &c : cases) {
        uint64_t before = winsim::PoolFailuresInjected();
        winsim::FailPoolAllocations(c.count, c.tag, c.skip);
        EXPECT_EQ(AllocateAlternating(6), c.expected) << c.name;
        size_t failed = 0;
        for (bool ok : c.expected)
            failed += !ok;
        EXPECT_EQ(winsim::PoolFailuresInjected() - before, failed) << c.name;
        // The "every B" case asks for ~0u failures, so without this call they would run on into
        // the next case.
        winsim::ClearPoolFaults();
    }

    // Must-succeed pool is never failed.
    winsim::FailPoolAllocations(1);
    PVOID p = ExAllocatePoolWithTag(NonPagedPoolMustSucceed, 8, kTagA);
    EXPECT_NE(p, nullptr);
    ExFreePool(p);
}

TEST_F(PoolTest, RandomFailuresRepeatWithTheirSeed) {
    winsim::FailPoolAllocationsRandomly(1234, 0.5);
    std::vector<bool> first = AllocateAlternating(64);
    // Arming again with the same seed restarts the sequence; otherwise the second run would
    // continue it and differ.
    winsim::FailPoolAllocationsRandomly(1234, 0.5);
    std::vector<bool> second = AllocateAlternating(64);
    winsim::FailPoolAllocationsRandomly(99, 0.5, kTagB);
    std::vector<bool> onlyB = AllocateAlternating(64);
    winsim::ClearPoolFaults();

    EXPECT_EQ(first, second);
    size_t failures = 0, failuresOfA = 0;
    for (size_t i = 0; i < first.size(); ++i)
        failures += !first[i];
    for (size_t i = 0; i < onlyB.size(); i += 2)
        failuresOfA += !onlyB[i];
    // 64 draws at 0.5 average 32 failures with a standard deviation of 4, so both limits lie 5.5
    // deviations out.
    EXPECT_GT(failures, 10u);
    EXPECT_LT(failures, 54u);
    EXPECT_EQ(failuresOfA, 0u);
}

TEST(PoolDeathTest, MisuseBugChecks) {
    EXPECT_DEATH(
        {
            PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
            ExFreePool(p);
            ExFreePool(p);
        },
        "BAD_POOL_CALLER.*not an allocated pool block");
    EXPECT_DEATH(
        {
            PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
            ExFreePoolWithTag(p, kTagB);
        },
        "BAD_POOL_CALLER.*tag that does not match");
    EXPECT_DEATH(
        {
            PVOID p = ExAllocatePoolWithTag(PagedPool, 8, kTagA);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            ExFreePool(p);
        },
        "paged pool freed at DISPATCH_LEVEL");
    EXPECT_DEATH(
        {
            ExAllocatePoolWithTag(NonPagedPool, 24, kTagA);
            winsim::CheckExecutiveClean();
        },
        "pool blocks left allocated:\nKstl nonpaged 24 bytes");
}

// A lower quota limit for one test, so that it needs no large blocks.
class NonPagedQuotaLimit {
public:
    explicit NonPagedQuotaLimit(size_t bytes) : previous_(winsim::SetNonPagedQuotaLimit(bytes)) {}
    ~NonPagedQuotaLimit() { winsim::SetNonPagedQuotaLimit(previous_); }
    NonPagedQuotaLimit(const NonPagedQuotaLimit &) = delete;
    NonPagedQuotaLimit &operator=(const NonPagedQuotaLimit &) = delete;

private:
    size_t previous_;
};

constexpr auto kQuotaNx = static_cast<POOL_TYPE>(NonPagedPoolNx | POOL_QUOTA_FAIL_INSTEAD_OF_RAISE);

// Windows charges a quota allocation to the process that made the request until the block is
// freed, by whichever thread; beyond the quota, POOL_QUOTA_FAIL_INSTEAD_OF_RAISE makes it return
// null. Kernel threads run in the system process, which is charged nothing.
TEST_F(PoolTest,
       ExAllocatePoolWithQuotaTagChargesTheRequestersProcessAndReturnsNullBeyondItsQuota) {
    NonPagedQuotaLimit limit(64 * 1024);
    size_t before = winsim::HostNonPagedQuotaCharged();
    PVOID first = nullptr, rest = nullptr;
    {
        winsim::ke::ProgramContext program; // a program's request, in the host program's process
        first = ExAllocatePoolWithQuotaTag(kQuotaNx, 40 * 1024, kTagA);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(winsim::HostNonPagedQuotaCharged() - before, 40u * 1024);
        size_t left = 64 * 1024 - winsim::HostNonPagedQuotaCharged();
        size_t blocks = winsim::PoolBlocks(kTagA);
        EXPECT_EQ(ExAllocatePoolWithQuotaTag(kQuotaNx, left + 1, kTagA), nullptr);
        EXPECT_EQ(winsim::PoolBlocks(kTagA), blocks) << "a refused request takes nothing";
        EXPECT_EQ(winsim::HostNonPagedQuotaCharged() - before, 40u * 1024);
        rest = ExAllocatePoolWithQuotaTag(kQuotaNx, left, kTagA);
        ASSERT_NE(rest, nullptr) << "the quota is used up to its last byte";
        EXPECT_EQ(winsim::HostNonPagedQuotaCharged(), 64u * 1024);
    }
    // Outside a program's call: the system process, with no quota.
    PVOID system = ExAllocatePoolWithQuotaTag(kQuotaNx, 128 * 1024, kTagB);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(winsim::HostNonPagedQuotaCharged(), 64u * 1024);
    ExFreePoolWithTag(system, kTagB);
    // A block freed by another thread returns its charge to the process it was charged to.
    std::thread([&] { ExFreePoolWithTag(first, kTagA); }).join();
    EXPECT_EQ(winsim::HostNonPagedQuotaCharged(), 64u * 1024 - 40 * 1024);
    ExFreePoolWithTag(rest, kTagA);
    EXPECT_EQ(winsim::HostNonPagedQuotaCharged(), before);
}

// Each process has a quota of its own: one program's charges leave another's whole.
TEST_F(PoolTest, EachProcessIsChargedAgainstAQuotaOfItsOwn) {
    NonPagedQuotaLimit limit(64 * 1024);
    size_t hostBefore = winsim::HostNonPagedQuotaCharged();
    winsim::ke::ProcessQuota *other = winsim::ke::NewProcessQuota();
    struct Run {
        PVOID Whole = nullptr, Beyond = nullptr;
    } run;
    PKTHREAD thread = winsim::ke::CreateProgramThread(
        [](PVOID context) -> ULONG {
            auto *r = static_cast<Run *>(context);
            winsim::ke::ProgramContext program;
            r->Whole = ExAllocatePoolWithQuotaTag(kQuotaNx, 64 * 1024, kTagA);
            r->Beyond = ExAllocatePoolWithQuotaTag(kQuotaNx, 1, kTagA);
            return 0;
        },
        &run, other);
    ASSERT_NE(thread, nullptr);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObfDereferenceObject(thread);
    ASSERT_NE(run.Whole, nullptr);
    EXPECT_EQ(run.Beyond, nullptr);
    EXPECT_EQ(winsim::ke::NonPagedQuotaCharged(other), 64u * 1024);
    EXPECT_EQ(winsim::HostNonPagedQuotaCharged(), hostBefore);
    {
        winsim::ke::ProgramContext program;
        PVOID host = ExAllocatePoolWithQuotaTag(kQuotaNx, 16 * 1024, kTagA);
        ASSERT_NE(host, nullptr) << "the host program's quota is its own";
        ExFreePoolWithTag(host, kTagA);
    }
    // The charged block keeps the process's quota after the process has let it go.
    winsim::ke::DereferenceProcessQuota(other);
    ExFreePoolWithTag(run.Whole, kTagA);
}

// Without POOL_QUOTA_FAIL_INSTEAD_OF_RAISE Windows raises STATUS_QUOTA_EXCEEDED, which no driver
// can catch here: the machine stops.
TEST(PoolDeathTest, ExAllocatePoolWithQuotaTagBeyondTheQuotaRaisesStatusQuotaExceeded) {
    EXPECT_DEATH(
        {
            winsim::SetNonPagedQuotaLimit(1024);
            winsim::ke::ProgramContext program;
            ExAllocatePoolWithQuotaTag(NonPagedPoolNx, 1025, kTagA);
        },
        "KMODE_EXCEPTION_NOT_HANDLED.*STATUS_QUOTA_EXCEEDED");
}

// Windows' special pool: a driver that writes past the end of its block, or before its start,
// is caught (here when the block is freed).
TEST(PoolDeathTest, SpecialPoolCatchesWritesOutsideABlock) {
    EXPECT_DEATH(
        {
            auto *p = static_cast<char *>(ExAllocatePoolWithTag(NonPagedPoolNx, 10, kTagA));
            p[10] = 0;
            ExFreePoolWithTag(p, kTagA);
        },
        "SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION.*past the end of a 10-byte block tagged Kstl");
    EXPECT_DEATH(
        {
            auto *p = static_cast<char *>(ExAllocatePoolWithTag(PagedPool, 32, kTagA));
            p[-1] = 0;
            ExFreePool(p);
        },
        "SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION.*before the start of a 32-byte block");
}

} // namespace
