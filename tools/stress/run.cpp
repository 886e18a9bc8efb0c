#include "run.h"

#include "pc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace kstress {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Reproducers

std::string Text(const Reproducer &r) {
    std::ostringstream text;
    text << "# kestrel-stress reproducer: kestrel-stress replay FILE\n";
    text << "mode " << r.Mode << "\nseed " << r.Seed << "\nargument " << r.Argument << "\n";
    for (const std::string &step : r.Steps)
        text << "step " << step << "\n";
    return text.str();
}

bool ReadReproducer(const std::string &file, Reproducer &r, std::string &error) {
    std::ifstream in(file);
    if (!in) {
        error = "cannot read " + file;
        return false;
    }
    r = Reproducer{};
    bool seeded = false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t space = line.find(' ');
        std::string word = line.substr(0, space);
        std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (word == "mode")
            r.Mode = rest;
        else if (word == "seed") {
            r.Seed = std::strtoull(rest.c_str(), nullptr, 10);
            seeded = true;
        } else if (word == "argument")
            r.Argument = rest;
        else if (word == "step")
            r.Steps.push_back(rest);
        else {
            error = file + ": unknown line \"" + line + "\"";
            return false;
        }
    }
    if (r.Mode != "fuzz" && r.Mode != "df" && r.Mode != "soak") {
        error = file + ": no mode fuzz, df or soak";
        return false;
    }
    if (!seeded) {
        error = file + ": no seed";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Figures

Figures &Stats() {
    static Figures figures;
    return figures;
}

void PrintStats(const Reproducer &r) {
    Figures &f = Stats();
    std::printf("STATS mode=%s seed=%llu requests=%llu checked=%llu unchecked=%llu sent=%llu "
                "received=%llu declared_lost=%llu undeclared_lost=%llu duplicated=%llu "
                "out_of_order=%llu leaks=%llu\n",
                r.Mode.c_str(), static_cast<unsigned long long>(r.Seed),
                static_cast<unsigned long long>(f.Requests.load()),
                static_cast<unsigned long long>(f.Checked.load()),
                static_cast<unsigned long long>(f.Unchecked.load()),
                static_cast<unsigned long long>(f.Sent.load()),
                static_cast<unsigned long long>(f.Received.load()),
                static_cast<unsigned long long>(f.DeclaredLost.load()),
                static_cast<unsigned long long>(f.UndeclaredLost.load()),
                static_cast<unsigned long long>(f.Duplicated.load()),
                static_cast<unsigned long long>(f.OutOfOrder.load()),
                static_cast<unsigned long long>(f.Leaks.load()));
    std::fflush(stdout);
}

int FinishRun(Pc &pc, const Reproducer &r, bool ok) {
    if (!pc.Shutdown()) {
        Stats().Leaks++;
        ok = false;
    }
    PrintStats(r);
    return ok ? kPassed : kFailed;
}

// ---------------------------------------------------------------------------------------------
// Progress and the watchdog (in the child)

namespace {

std::atomic<uint64_t> g_progress{0};
std::atomic<size_t> g_step{SIZE_MAX};
int g_progressFile = -1; // the parent reads the last step started from it
std::atomic<bool> g_watching{false};
std::thread g_watchdog;

void WriteProgress(size_t step) {
    if (g_progressFile < 0)
        return;
    char line[32];
    int length = std::snprintf(line, sizeof line, "%20zu\n", step);
    if (pwrite(g_progressFile, line, static_cast<size_t>(length), 0) < 0)
        std::perror("kestrel-stress: progress file");
}

} // namespace

void Progress(size_t step) {
    g_progress.fetch_add(1, std::memory_order_relaxed);
    if (step != SIZE_MAX) {
        g_step = step;
        WriteProgress(step);
    }
}

std::chrono::seconds WatchdogBound() {
    return std::chrono::duration_cast<std::chrono::seconds>(RequestBound()) + 10s;
}

void StartWatchdog(winsim::Machine &machine) {
    g_watching = true;
    g_watchdog = std::thread([&machine] {
        uint64_t seen = g_progress.load();
        Clock::time_point changed = Clock::now();
        while (g_watching) {
            std::this_thread::sleep_for(100ms);
            uint64_t now = g_progress.load();
            if (now != seen) {
                seen = now;
                changed = Clock::now();
                continue;
            }
            if (Clock::now() - changed < WatchdogBound())
                continue;
            size_t step = g_step.load();
            std::printf("\nHANG: no progress for %lld s",
                        static_cast<long long>(WatchdogBound().count()));
            if (step != SIZE_MAX)
                std::printf(" at step %zu", step);
            std::printf("\nhang report:\n%s", machine.HangReport().c_str());
            std::fflush(stdout);
            std::_Exit(kHang);
        }
    });
}

void StopWatchdog() {
    g_watching = false;
    if (g_watchdog.joinable())
        g_watchdog.join();
}

int RunChild(const std::string &file) {
    Reproducer r;
    std::string error;
    if (!ReadReproducer(file, r, error)) {
        std::fprintf(stderr, "kestrel-stress: %s\n", error.c_str());
        return kUsage;
    }
    if (const char *progress = std::getenv("KESTREL_STRESS_PROGRESS"))
        g_progressFile = open(progress, O_WRONLY);
    if (r.Mode == "fuzz")
        return RunFuzz(r);
    if (r.Mode == "df")
        return RunRemoval(r);
    return RunSoak(r);
}

// ---------------------------------------------------------------------------------------------
// The parent

namespace {

struct Outcome {
    int Status = kPassed; // the child's exit status, or 128 + signal for a host crash
    size_t LastStep = SIZE_MAX;
    bool Failed() const { return Status != kPassed; }
};

const char *KindOf(int status) {
    switch (status) {
        case kPassed:
            return "passed";
        case kFailed:
            return "check failed";
        case kHang:
            return "hang";
        case kBugCheck:
            return "bug check";
        case kUsage:
            return "usage error";
        default:
            return status > 128 ? "host crash" : "abnormal exit";
    }
}

fs::path WorkFolder() {
    static fs::path folder = [] {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp ? tmp : "/tmp") + "/kestrel-stress-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) {
            std::perror("kestrel-stress: mkdtemp");
            std::exit(kUsage);
        }
        return fs::path(name.data());
    }();
    return folder;
}

// Runs one child with this reproducer and waits for it. The watchdog inside the child reports
// hangs; this outer bound only catches a child whose watchdog could not run.
Outcome RunOnce(const Reproducer &r, bool quiet) {
    static int runs = 0;
    fs::path folder = WorkFolder();
    fs::path file = folder / ("run" + std::to_string(++runs) + ".repro");
    fs::path progress = folder / ("run" + std::to_string(runs) + ".progress");
    {
        std::ofstream(file) << Text(r);
        std::ofstream(progress) << std::string(21, ' ');
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        setenv("KESTREL_STRESS_PROGRESS", progress.c_str(), 1);
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
        }
        execl("/proc/self/exe", "kestrel-stress", "child", file.c_str(),
              static_cast<char *>(nullptr));
        std::_Exit(127);
    }
    Outcome outcome;
    int status = 0;
    Clock::time_point started = Clock::now();
    std::chrono::seconds outer =
        WatchdogBound() * 4 +
        std::chrono::seconds(r.Mode == "soak" ? std::atoi(r.Argument.c_str()) : 0) +
        std::chrono::seconds(r.Mode == "fuzz" ? r.Steps.size() / 10 : 0);
    for (;;) {
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (Clock::now() - started > outer) {
            std::printf("HANG: the run did not end within %lld s and its watchdog did not report; "
                        "killed\n",
                        static_cast<long long>(outer.count()));
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            outcome.Status = kHang;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    if (outcome.Status != kHang)
        outcome.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(progress);
    std::string line;
    std::getline(in, line);
    if (line.find_first_not_of(' ') != std::string::npos)
        outcome.LastStep = std::strtoull(line.c_str(), nullptr, 10);
    return outcome;
}

fs::path SaveReproducer(const Reproducer &r, const std::string &suffix) {
    const char *out = std::getenv("KESTREL_STRESS_OUT");
    fs::path file = fs::path(out ? out : ".") /
                    ("kestrel-stress-" + r.Mode + "-" + std::to_string(r.Seed) + suffix + ".repro");
    std::ofstream(file) << Text(r);
    return fs::absolute(file);
}

} // namespace

int RunAndReport(const Reproducer &r) {
    Outcome outcome = RunOnce(r, false);
    if (!outcome.Failed()) {
        std::printf("RESULT %s seed %llu: passed\n", r.Mode.c_str(),
                    static_cast<unsigned long long>(r.Seed));
        fs::remove_all(WorkFolder());
        return kPassed;
    }
    std::printf("\nRESULT %s seed %llu: FAILED (%s, exit status %d)", r.Mode.c_str(),
                static_cast<unsigned long long>(r.Seed), KindOf(outcome.Status), outcome.Status);
    if (outcome.LastStep != SIZE_MAX)
        std::printf(" at step %zu", outcome.LastStep);
    std::printf("\n");

    // The steps it ran: up to the one it failed in.
    Reproducer ran = r;
    if (!ran.Steps.empty() && outcome.LastStep != SIZE_MAX &&
        outcome.LastStep + 1 < ran.Steps.size())
        ran.Steps.resize(outcome.LastStep + 1);
    fs::path file = SaveReproducer(ran, "");
    std::printf("seed %llu; the steps it ran (replay with: kestrel-stress replay %s):\n%s",
                static_cast<unsigned long long>(r.Seed), file.c_str(), Text(ran).c_str());

    // The shortest failing prefix, in a few tries: fuzz by steps, the soak by its seconds.
    Reproducer shortest = ran;
    if (r.Mode == "fuzz" && ran.Steps.size() > 1) {
        size_t low = 1, high = ran.Steps.size();
        for (int tries = 0; tries < 6 && low < high; ++tries) {
            size_t middle = (low + high) / 2;
            Reproducer prefix = ran;
            prefix.Steps.resize(middle);
            if (RunOnce(prefix, true).Failed()) {
                high = middle;
                shortest = prefix;
            } else {
                low = middle + 1;
            }
        }
    } else if (r.Mode == "soak") {
        for (int seconds : {2, 5}) {
            Reproducer shorter = ran;
            shorter.Argument = std::to_string(seconds);
            if (seconds < std::atoi(ran.Argument.c_str()) && RunOnce(shorter, true).Failed()) {
                shortest = shorter;
                break;
            }
        }
    }
    if (Text(shortest) != Text(ran)) {
        fs::path shortFile = SaveReproducer(shortest, "-shortest");
        std::printf("shortest failing prefix found: %zu steps%s%s, in %s\n", shortest.Steps.size(),
                    r.Mode == "soak" ? ", seconds " : "",
                    r.Mode == "soak" ? shortest.Argument.c_str() : "", shortFile.c_str());
    } else {
        std::printf("no shorter failing prefix found in a few tries\n");
    }
    fs::remove_all(WorkFolder());
    return outcome.Status == kFailed || outcome.Status == kUsage ? outcome.Status : kFailed;
}

} // namespace kstress
