// The system clock: a clock thread writes system time into the shared user data page every
// tick, as the clock interrupt does on Windows, and expires the timers due; readers loop on
// High1Time/High2Time. The clock ticks at the timer resolution, which programs and drivers can
// make finer than the default.
#include "ke.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr ULONG kMaximumIncrement = 156250; // 15.625 ms, Windows' default clock interval
// The finest interval this clock supports (on Windows it depends on the hardware).
constexpr ULONG kMinimumIncrement = 10000; // 1 ms
constexpr UINT kMaximumPeriod = 1000000;   // milliseconds, as timeGetDevCaps reports it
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
    SystemClock() : boot_(Clock::now()) {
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
        LONGLONG interrupt = SinceBoot();
        g_sharedUserData.TickCountMultiplier = 0x0FA00000;
        Store(g_sharedUserData.InterruptTime, interrupt);
        Store(g_sharedUserData.SystemTime, HostSystemTime());
        // The tick count counts default intervals whatever the resolution, as on Windows.
        ticks_.store(interrupt / kMaximumIncrement);
    }

    LONGLONG SinceBoot() const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - boot_).count() /
               100;
    }
    LONGLONG Ticks() const { return ticks_.load(); }
    ULONG Increment() const { return increment_.load(); }

    // Requests for a finer clock. Programs' periods are counted one by one; the kernel's
    // requests share one count and the finest interval any of them asked for.
    bool BeginPeriod(UINT milliseconds) {
        if (milliseconds == 0 || milliseconds > kMaximumPeriod)
            return false;
        std::lock_guard guard(lock_);
        periods_.insert(milliseconds);
        UpdateLocked();
        return true;
    }
    bool EndPeriod(UINT milliseconds) {
        std::lock_guard guard(lock_);
        auto it = periods_.find(milliseconds);
        if (it == periods_.end())
            return false;
        periods_.erase(it);
        UpdateLocked();
        return true;
    }
    ULONG SetKernelResolution(ULONG desired, bool set) {
        std::lock_guard guard(lock_);
        if (set) {
            desired = std::clamp(desired, kMinimumIncrement, kMaximumIncrement);
            kernelDesired_ = kernelRequests_++ == 0 ? desired : std::min(kernelDesired_, desired);
        } else if (kernelRequests_ > 0 && --kernelRequests_ == 0) {
            kernelDesired_ = kMaximumIncrement;
        }
        UpdateLocked();
        return increment_.load();
    }
    void Reset() {
        std::lock_guard guard(lock_);
        periods_.clear();
        kernelRequests_ = 0;
        kernelDesired_ = kMaximumIncrement;
        UpdateLocked();
    }

private:
    void UpdateLocked() {
        ULONG finest = kernelDesired_;
        if (!periods_.empty())
            finest = std::min<ULONGLONG>(finest, *periods_.begin() * 10000ULL);
        finest = std::max(finest, kMinimumIncrement);
        if (increment_.exchange(finest) != finest) {
            changed_ = true;
            wake_.notify_one();
        }
    }

    void Run() {
        std::unique_lock lock(lock_);
        auto last = Clock::now();
        while (!stop_) {
            auto interval = std::chrono::nanoseconds(increment_.load() * 100LL);
            auto next = last + interval;
            changed_ = false;
            // A new resolution times the next tick anew from the last one.
            if (wake_.wait_until(lock, next, [this] { return stop_ || changed_; }))
                continue;
            // After a stall (the host did not run this thread for a whole interval), ticks
            // start again from now instead of catching up in a burst.
            auto now = Clock::now();
            last = now - next > interval ? now : next;
            lock.unlock();
            WinsimClockTick();
            winsim::ke::ExpireTimers(SinceBoot());
            lock.lock();
        }
    }

    Clock::time_point boot_;
    std::mutex lock_;
    std::mutex writer_;
    std::condition_variable wake_;
    bool stop_ = false;                               // guarded by lock_
    bool changed_ = false;                            // guarded by lock_: the resolution changed
    std::multiset<UINT> periods_;                     // guarded by lock_
    ULONG kernelRequests_ = 0;                        // guarded by lock_
    ULONG kernelDesired_ = kMaximumIncrement;         // guarded by lock_
    std::atomic<ULONG> increment_{kMaximumIncrement}; // written under lock_
    std::atomic<LONGLONG> ticks_{0};
    std::thread thread_;
};

SystemClock &TheClock() {
    static SystemClock clock;
    return clock;
}

// The page must be live before any driver reads it.
[[maybe_unused]] SystemClock &g_clockAtLoad = TheClock();

// A time as the clock interrupt last wrote it, never more than one interval old, as on Windows:
// when the host held the tick thread up, the ticks it owes count as taken.
LONGLONG LastTick(volatile KSYSTEM_TIME &written, LONGLONG precise) {
    LONGLONG value = Load(written);
    LONGLONG increment = TheClock().Increment();
    if (precise - value > increment)
        value += (precise - value) / increment * increment;
    return value;
}

} // namespace

namespace winsim {

void AdjustSystemTime(int64_t delta100ns) {
    g_adjustment.fetch_add(delta100ns);
    TheClock().WinsimClockTick();
    ke::MoveAbsoluteTimers(delta100ns);
}

int64_t PreciseSystemTime() {
    return HostSystemTime();
}

ULONG TimerResolution() {
    return TheClock().Increment();
}

} // namespace winsim

namespace winsim::ke {

LONGLONG PreciseInterruptTime() {
    return TheClock().SinceBoot();
}

bool BeginProgramPeriod(UINT milliseconds) {
    return TheClock().BeginPeriod(milliseconds);
}

bool EndProgramPeriod(UINT milliseconds) {
    return TheClock().EndPeriod(milliseconds);
}

void ResetTimerResolution() {
    TheClock().Reset();
}

} // namespace winsim::ke

extern "C" {

KUSER_SHARED_DATA *const WinsimSharedUserData = &g_sharedUserData;

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = LastTick(g_sharedUserData.SystemTime, HostSystemTime());
}

VOID KeQueryTickCount(PLARGE_INTEGER TickCount) {
    TickCount->QuadPart = TheClock().Ticks();
}

ULONG KeQueryTimeIncrement(VOID) {
    return kMaximumIncrement;
}

ULONGLONG KeQueryInterruptTime(VOID) {
    return LastTick(g_sharedUserData.InterruptTime, TheClock().SinceBoot());
}

ULONGLONG KeQueryInterruptTimePrecise(PULONG64 QpcTimeStamp) {
    LONGLONG now = TheClock().SinceBoot();
    // The performance counter runs at 10 MHz, as on current Windows.
    *QpcTimeStamp = now;
    return now;
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
    auto until = Clock::now() + std::chrono::microseconds(MicroSeconds);
    while (Clock::now() < until) {
    }
}

ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) {
    winsim::ke::RequireIrqlAtMost(APC_LEVEL, "ExSetTimerResolution");
    return TheClock().SetKernelResolution(DesiredTime, SetResolution);
}

} // extern "C"
