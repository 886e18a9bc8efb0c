// The system clock, as the clock interrupt keeps it on Windows: the interrupt time advances only
// at ticks, by the increment, on a grid that starts anew at the last tick when the resolution
// changes. The clock is tickless: its thread sleeps until the first tick at or past the earliest
// due timer (at most one default interval, so that the shared user data page stays fresh), and
// the query calls work out the tick they are in, so what they return is the same as if the clock
// had woken at every tick. A thread in a timed wait does not need the clock either: it sleeps until
// the tick its time-out falls at and takes that tick itself (TakeTickLocked), so a poll's delay
// costs one host wake-up. Readers of the page loop on High1Time/High2Time.
#include <kernel/contract/ke.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <set>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr ULONG kMaximumIncrement = 156250; // 15.625 ms, Windows' default clock interval
// The finest interval this clock supports (on Windows it depends on the hardware).
constexpr ULONG kMinimumIncrement = 10000; // 1 ms
constexpr UINT kMaximumPeriod = 1000000;   // milliseconds, as timeGetDevCaps reports it
constexpr LONGLONG kEpochDifference = 116444736000000000LL; // 1601-01-01 to 1970-01-01
// Interrupt times past this (about 100 years after boot) are never reached: a wait due then
// sleeps without a host deadline.
constexpr LONGLONG kFarAhead = 100LL * 365 * 24 * 3600 * 10000000;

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

struct Tick {
    LONGLONG Time;      // interrupt time, 100 ns units since boot
    LONGLONG Increment; // the grid's
};

class SystemClock {
public:
    SystemClock() : boot_(Clock::now()) {
        systemOffset_ = HostSystemTime();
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

    // Writes the tick now in effect into the shared user data page. Named so that sanitizer
    // suppressions can find the page's writer.
    Tick WinsimClockTick() {
        std::lock_guard guard(writer_);
        last_ = LastTickLocked(SinceBoot());
        // System time keeps its distance to interrupt time, so that it too moves only at ticks,
        // unless the host's clock was set.
        LONGLONG host = HostSystemTime() - SinceBoot();
        if (host - systemOffset_ > kMaximumIncrement || systemOffset_ - host > kMaximumIncrement)
            systemOffset_ = host;
        g_sharedUserData.TickCountMultiplier = 0x0FA00000;
        Store(g_sharedUserData.InterruptTime, last_);
        Store(g_sharedUserData.SystemTime, last_ + systemOffset_);
        return {last_, increment_.load()};
    }

    // The host time of the first tick on the grid now in effect at or past interrupt time `due`;
    // false when it lies too far ahead for the host clock.
    bool TickAtOrPast(LONGLONG due, Clock::time_point *at) {
        std::lock_guard guard(writer_);
        LONGLONG increment = increment_.load();
        if (due > kFarAhead)
            return false;
        LONGLONG tick =
            due <= last_ ? last_ : last_ + (due - last_ + increment - 1) / increment * increment;
        *at = boot_ + std::chrono::nanoseconds(tick * 100);
        return true;
    }

    // System time was set `delta` later.
    void MoveSystemTime(LONGLONG delta) {
        {
            std::lock_guard guard(writer_);
            g_adjustment.fetch_add(delta);
            systemOffset_ += delta;
        }
        WinsimClockTick();
    }

    // The interrupt time of the tick now in effect.
    LONGLONG InterruptTime() {
        std::lock_guard guard(writer_);
        return LastTickLocked(SinceBoot());
    }
    // The system time of the tick now in effect.
    LONGLONG SystemTime() {
        std::lock_guard guard(writer_);
        return LastTickLocked(SinceBoot()) + systemOffset_;
    }

    LONGLONG SinceBoot() const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - boot_).count() /
               100;
    }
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

    // A timer was set due before the tick the clock sleeps until.
    void Rearm() {
        {
            std::lock_guard guard(lock_);
            rearm_ = true;
        }
        wake_.notify_one();
    }

private:
    // The latest tick on the grid not past `now`: the ticks the clock slept through, or the host
    // held its thread up for, count as taken.
    LONGLONG LastTickLocked(LONGLONG now) const {
        LONGLONG increment = increment_.load();
        return last_ + (now - last_) / increment * increment;
    }

    void UpdateLocked() {
        ULONG finest = kernelDesired_;
        if (!periods_.empty())
            finest = std::min<ULONGLONG>(finest, *periods_.begin() * 10000ULL);
        finest = std::max(finest, kMinimumIncrement);
        if (increment_.load() == finest)
            return;
        {
            // The new grid starts at the last tick of the old one.
            std::lock_guard guard(writer_);
            last_ = LastTickLocked(SinceBoot());
            increment_.store(finest);
        }
        changed_ = true;
        wake_.notify_one();
    }

    void Run() {
        winsim::ke::SetThreadRole("clock");
        std::unique_lock lock(lock_);
        while (!stop_) {
            bool changed = changed_;
            changed_ = false;
            rearm_ = false;
            lock.unlock();
            Tick tick = WinsimClockTick();
            LONGLONG latest =
                tick.Time +
                std::max(tick.Increment, kMaximumIncrement / tick.Increment * tick.Increment);
            LONGLONG next = winsim::ke::ExpireTimers(tick.Time, tick.Increment, latest, changed);
            lock.lock();
            winsim::ke::HostWaitScope waiting("the next timer due");
            wake_.wait_until(lock, boot_ + std::chrono::nanoseconds(next * 100),
                             [this] { return stop_ || changed_ || rearm_; });
        }
    }

    Clock::time_point boot_;
    std::mutex lock_;
    std::mutex writer_;
    std::condition_variable wake_;
    bool stop_ = false;                               // guarded by lock_
    bool changed_ = false;                            // guarded by lock_: the resolution changed
    bool rearm_ = false;                              // guarded by lock_: an earlier timer was set
    std::multiset<UINT> periods_;                     // guarded by lock_
    ULONG kernelRequests_ = 0;                        // guarded by lock_
    ULONG kernelDesired_ = kMaximumIncrement;         // guarded by lock_
    LONGLONG last_ = 0;                               // guarded by writer_: a tick on the grid
    LONGLONG systemOffset_ = 0;                       // guarded by writer_: system - interrupt
    std::atomic<ULONG> increment_{kMaximumIncrement}; // written under lock_ and writer_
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
    TheClock().MoveSystemTime(delta100ns);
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

LONGLONG InterruptTime() {
    return TheClock().InterruptTime();
}

LONGLONG ClockTick() {
    return TheClock().WinsimClockTick().Time;
}

bool TickAtOrPast(LONGLONG due, std::chrono::steady_clock::time_point *at) {
    return TheClock().TickAtOrPast(due, at);
}

void RearmClock() {
    TheClock().Rearm();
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
    CurrentTime->QuadPart = TheClock().SystemTime();
}

VOID KeQueryTickCount(PLARGE_INTEGER TickCount) {
    // The tick count counts default intervals whatever the resolution, as on Windows.
    TickCount->QuadPart = TheClock().InterruptTime() / kMaximumIncrement;
}

ULONG KeQueryTimeIncrement(VOID) {
    return kMaximumIncrement;
}

ULONGLONG KeQueryInterruptTime(VOID) {
    return TheClock().InterruptTime();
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
