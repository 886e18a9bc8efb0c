// The system clock: a clock thread writes system time into the shared user data page every
// tick, as the clock interrupt does on Windows; readers loop on High1Time/High2Time.
#include "ke.h"

#include <chrono>
#include <thread>

namespace {

constexpr LONGLONG kTimeIncrement = 156250; // 15.625 ms, Windows' default clock interval
constexpr LONGLONG kEpochDifference = 116444736000000000LL; // 1601-01-01 to 1970-01-01

KUSER_SHARED_DATA g_sharedUserData;
std::atomic<LONGLONG> g_adjustment{0};

LONGLONG HostSystemTime() {
    auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100 +
           kEpochDifference + g_adjustment.load();
}

void Store(volatile KSYSTEM_TIME &t, LONGLONG value) {
    __atomic_store_n(&t.High2Time, static_cast<LONG>(value >> 32), __ATOMIC_RELEASE);
    __atomic_store_n(&t.LowPart, static_cast<ULONG>(value), __ATOMIC_RELEASE);
    __atomic_store_n(&t.High1Time, static_cast<LONG>(value >> 32), __ATOMIC_RELEASE);
}

LONGLONG Load(volatile KSYSTEM_TIME &t) {
    for (;;) {
        LONG high1 = __atomic_load_n(&t.High1Time, __ATOMIC_ACQUIRE);
        ULONG low = __atomic_load_n(&t.LowPart, __ATOMIC_ACQUIRE);
        LONG high2 = __atomic_load_n(&t.High2Time, __ATOMIC_ACQUIRE);
        if (high1 == high2)
            return (static_cast<LONGLONG>(high1) << 32) | low;
    }
}

class SystemClock {
public:
    SystemClock() : boot_(std::chrono::steady_clock::now()) {
        WinsimClockTick();
        thread_ = std::thread([this] { Run(); });
    }
    ~SystemClock() {
        {
            std::lock_guard guard(lock_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    // Named so that sanitizer suppressions can find the page's writer.
    void WinsimClockTick() {
        std::lock_guard guard(writer_);
        auto sinceBoot = std::chrono::steady_clock::now() - boot_;
        LONGLONG interrupt =
            std::chrono::duration_cast<std::chrono::nanoseconds>(sinceBoot).count() / 100;
        g_sharedUserData.TickCountMultiplier = 0x0FA00000;
        Store(g_sharedUserData.InterruptTime, interrupt);
        Store(g_sharedUserData.SystemTime, HostSystemTime());
        ticks_.store(interrupt / kTimeIncrement);
    }

    LONGLONG Ticks() const { return ticks_.load(); }

private:
    void Run() {
        std::unique_lock lock(lock_);
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            next += std::chrono::nanoseconds(kTimeIncrement * 100);
            wake_.wait_until(lock, next, [this] { return stop_; });
            if (!stop_)
                WinsimClockTick();
        }
    }

    std::chrono::steady_clock::time_point boot_;
    std::mutex lock_;
    std::mutex writer_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<LONGLONG> ticks_{0};
    std::thread thread_;
};

SystemClock &TheClock() {
    static SystemClock clock;
    return clock;
}

// The page must be live before any driver reads it.
[[maybe_unused]] SystemClock &g_clockAtLoad = TheClock();

} // namespace

namespace winsim {

void AdjustSystemTime(int64_t delta100ns) {
    g_adjustment.fetch_add(delta100ns);
    TheClock().WinsimClockTick();
}

int64_t PreciseSystemTime() {
    return HostSystemTime();
}

} // namespace winsim

extern "C" {

KUSER_SHARED_DATA *const WinsimSharedUserData = &g_sharedUserData;

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = Load(g_sharedUserData.SystemTime);
}

VOID KeQueryTickCount(PLARGE_INTEGER TickCount) {
    TickCount->QuadPart = TheClock().Ticks();
}

ULONG KeQueryTimeIncrement(VOID) {
    return kTimeIncrement;
}

} // extern "C"
