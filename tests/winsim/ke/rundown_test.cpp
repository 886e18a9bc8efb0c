/*
 * Checks the life cycle of rundown protection: references can be taken until a wait begins
 * rundown, later attempts are refused, and the wait ends when the last reference is released. One
 * test steps through the states on a single thread, and two others run the wait against references
 * still held or being taken. Each successful acquisition needs exactly one release, while a
 * refused one must not be released.
 */
#include "executive_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using RundownTest = ExecutiveTest;
using Clock = std::chrono::steady_clock;

TEST_F(RundownTest, AcquisitionsFailOnceRundownHasBegunUntilReinitialised) {
    EX_RUNDOWN_REF ref;
    ExInitializeRundownProtection(&ref);
    ASSERT_TRUE(ExAcquireRundownProtection(&ref));
    ASSERT_TRUE(ExAcquireRundownProtection(&ref));
    ExReleaseRundownProtection(&ref);
    ExReleaseRundownProtection(&ref);
    // Even with no references left, this call begins rundown, which is why the next acquisition
    // fails.
    ExWaitForRundownProtectionRelease(&ref); // nothing acquired: returns at once
    EXPECT_FALSE(ExAcquireRundownProtection(&ref));
    ExRundownCompleted(&ref);
    EXPECT_FALSE(ExAcquireRundownProtection(&ref));
    ExReInitializeRundownProtection(&ref);
    EXPECT_TRUE(ExAcquireRundownProtection(&ref));
    ExReleaseRundownProtection(&ref);
}

TEST_F(RundownTest, WaitForRundownReturnsOnlyWhenEveryReferenceIsReleased) {
    EX_RUNDOWN_REF ref;
    ExInitializeRundownProtection(&ref);
    ASSERT_TRUE(ExAcquireRundownProtection(&ref));
    ASSERT_TRUE(ExAcquireRundownProtection(&ref));
    std::atomic<bool> ranDown{false};
    std::thread waiter([&] {
        ExWaitForRundownProtectionRelease(&ref);
        ranDown = true;
    });
    // Rundown has begun once acquisitions fail.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // A reference gained while polling is given back at once, so the count returns to the two
    // taken above. The attempt that is refused adds nothing to release.
    while (ExAcquireRundownProtection(&ref) && Clock::now() < deadline)
        ExReleaseRundownProtection(&ref);
    ASSERT_FALSE(ExAcquireRundownProtection(&ref));
    EXPECT_FALSE(ranDown);
    ExReleaseRundownProtection(&ref);
    EXPECT_FALSE(ranDown);
    ExReleaseRundownProtection(&ref);
    waiter.join();
    EXPECT_TRUE(ranDown);
    EXPECT_FALSE(ExAcquireRundownProtection(&ref));
}

TEST_F(RundownTest, NoReferenceIsHeldAfterTheWaitReturns) {
    EX_RUNDOWN_REF ref;
    ExInitializeRundownProtection(&ref);
    // Raised after an acquisition and lowered before the matching release, so a nonzero value
    // after the wait would prove that a reference was still held.
    std::atomic<int> inside{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t)
        users.emplace_back([&] {
            for (;;) {
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old); // callable at DISPATCH_LEVEL
                bool acquired = ExAcquireRundownProtection(&ref);
                if (acquired) {
                    ++inside;
                    std::this_thread::yield();
                    --inside;
                    ExReleaseRundownProtection(&ref);
                }
                KeLowerIrql(old);
                if (!acquired) {
                    ++refused;
                    return;
                }
            }
        });
    // Let the users get going, then run the object down under them.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // Without this, rundown could begin before any user held a reference, and the wait would have
    // nothing to wait for.
    while (inside == 0 && Clock::now() < deadline)
        std::this_thread::yield();
    ExWaitForRundownProtectionRelease(&ref);
    EXPECT_EQ(inside, 0);
    for (auto &t : users)
        t.join();
    // A user leaves its loop only on a refusal and counts it once, so four threads give 4.
    EXPECT_EQ(refused, 4);
}

TEST(RundownDeathTest, ReleaseWithoutAcquisitionBugChecks) {
    EXPECT_DEATH(
        {
            EX_RUNDOWN_REF ref;
            ExInitializeRundownProtection(&ref);
            ExReleaseRundownProtection(&ref);
        },
        "DRIVER_VERIFIER_DETECTED_VIOLATION.*\n.*ExReleaseRundownProtection without an acquired "
        "reference");
}

} // namespace
