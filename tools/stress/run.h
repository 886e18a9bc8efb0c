// How a stress run is carried out: the run itself in a child process (a bug check or a host
// crash ends the process, and a hang must be seen from outside), the reproducer it leaves, the
// shortest failing prefix, and the watchdog inside the child.
#pragma once

#include <machine/machine.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kstress {

// What a run is: its mode, seed and argument, and for fuzz the steps it takes. Its text is what
// `kestrel-stress replay FILE` reads.
struct Reproducer {
    std::string Mode; // fuzz, df or soak
    uint64_t Seed = 0;
    std::string Argument;           // fuzz: the step count; df: the scenario; soak: the seconds
    std::vector<std::string> Steps; // fuzz only
};
std::string Text(const Reproducer &reproducer);
bool ReadReproducer(const std::string &file, Reproducer &reproducer, std::string &error);

// Exit statuses of a child.
constexpr int kPassed = 0;
constexpr int kFailed = 1;      // an oracle, accounting, leak or bound check failed
constexpr int kUsage = 2;       // nothing was run
constexpr int kHang = 3;        // the watchdog saw no progress
constexpr int kBugCheck = 0xBC; // the simulated PC stopped (winsim's bug check)

// Runs the reproducer in a child process; on a failure prints the seed and the step list,
// writes them to a file the program replays, and looks for the shortest failing prefix in a
// few tries. The exit status of the whole run.
int RunAndReport(const Reproducer &reproducer);

// In the child: what the run does, by mode (fuzz.cpp, df.cpp, soak.cpp). Each returns kPassed
// or kFailed and prints a STATS line with its figures.
int RunFuzz(const Reproducer &reproducer);
int RunRemoval(const Reproducer &reproducer);
int RunSoak(const Reproducer &reproducer);
int RunChild(const std::string &file);

// Progress, seen by the watchdog: each step, each request that ended.
void Progress(size_t step = SIZE_MAX);
// Watches the machine: a run that makes no progress for the bound is ended with a hang report.
void StartWatchdog(winsim::Machine &machine);
void StopWatchdog();
std::chrono::seconds WatchdogBound();

// The figures every mode reports in its STATS line.
struct Figures {
    std::atomic<uint64_t> Requests{0};
    std::atomic<uint64_t> Checked{0};   // answers the oracle checked
    std::atomic<uint64_t> Unchecked{0}; // answers it only counted
    std::atomic<uint64_t> Sent{0};
    std::atomic<uint64_t> Received{0};
    std::atomic<uint64_t> DeclaredLost{0};
    std::atomic<uint64_t> UndeclaredLost{0};
    std::atomic<uint64_t> Duplicated{0};
    std::atomic<uint64_t> OutOfOrder{0};
    std::atomic<uint64_t> Leaks{0};
};
Figures &Stats();
void PrintStats(const Reproducer &reproducer);
class Pc;
// The end of every mode's run: shuts the PC down (what it leaves counts as a leak and fails the
// run), prints the figures and gives the run's result.
int FinishRun(Pc &pc, const Reproducer &reproducer, bool ok);

// A small deterministic generator (splitmix64), the same on every host.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(Next() % n); }
    bool Chance(uint32_t percent) { return Below(100) < percent; }

private:
    uint64_t state_;
};

} // namespace kstress
