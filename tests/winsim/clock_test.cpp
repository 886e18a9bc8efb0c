#include "executive_fixture.h"

#include <chrono>
#include <thread>
#include <vector>

namespace {

using ClockTest = ExecutiveTest;

// Reads the shared page the way drivers do: until the two high parts agree.
LONGLONG ReadSharedSystemTime() {
    LARGE_INTEGER t;
    do {
        t.HighPart = SharedUserData->SystemTime.High1Time;
        t.LowPart = SharedUserData->SystemTime.LowPart;
    } while (t.HighPart != SharedUserData->SystemTime.High2Time);
    return t.QuadPart;
}

constexpr LONGLONG kTick = 156250;

TEST_F(ClockTest, SystemTimeCountsHundredsOfNanosecondsSince1601) {
    auto unix100ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() /
                     100;
    LONGLONG expected = unix100ns + 116444736000000000LL;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    EXPECT_NEAR(static_cast<double>(now.QuadPart), static_cast<double>(expected), 2.0 * kTick);
    EXPECT_NEAR(static_cast<double>(ReadSharedSystemTime()), static_cast<double>(now.QuadPart),
                2.0 * kTick);
    EXPECT_EQ(KeQueryTimeIncrement(), static_cast<ULONG>(kTick));
}

TEST_F(ClockTest, AdvancesByTicks) {
    LONGLONG first = ReadSharedSystemTime();
    LARGE_INTEGER ticks1, ticks2;
    KeQueryTickCount(&ticks1);
    // The page moves only when the clock ticks: watch it pass 100 ms in whole ticks.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<LONGLONG> seen{first};
    while (seen.back() - first < 100 * 10000 && std::chrono::steady_clock::now() < deadline) {
        LONGLONG now = ReadSharedSystemTime();
        if (now != seen.back())
            seen.push_back(now);
        std::this_thread::yield();
    }
    KeQueryTickCount(&ticks2);
    ASSERT_GE(seen.back() - first, 100 * 10000);
    EXPECT_GE(ticks2.QuadPart - ticks1.QuadPart, 100 * 10000 / kTick);
    // Fewer distinct values than a finer clock would show: one per tick at most.
    EXPECT_LE(seen.size(), static_cast<size_t>((seen.back() - first) / kTick + 2));
}

TEST_F(ClockTest, SettingTheClockMovesSystemTimeAtOnce) {
    LONGLONG before = ReadSharedSystemTime();
    constexpr LONGLONG kHour = 36000000000LL;
    winsim::AdjustSystemTime(kHour);
    LONGLONG after = ReadSharedSystemTime();
    winsim::AdjustSystemTime(-kHour);
    EXPECT_GE(after - before, kHour);
    EXPECT_LT(after - before, kHour + 1000 * 10000LL);
}

} // namespace
