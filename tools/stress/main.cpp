// kestrel-stress: hostile and random use of the Kestrel package on a simulated PC of its own.
//   fuzz SEED COUNT      COUNT seeded steps over every control surface, with an oracle
//   df SEED SCENARIO     one removal or power change with requests in flight everywhere
//   soak SEED SECONDS    churn around ports that carry data, with exact byte accounting
//   replay FILE          a reproducer a failed run wrote
// Each run happens in a child process; a failure prints the seed and the steps, writes them to
// a file `replay` reads, and tries a few shorter prefixes.
#include "pc.h"
#include "run.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kstress {
std::vector<std::string> FuzzSteps(uint64_t seed, size_t count);
bool KnownScenario(const std::string &name);
std::string ScenarioList();
} // namespace kstress

namespace {

using namespace kstress;

int Usage() {
    std::fprintf(stderr,
                 "usage: kestrel-stress fuzz SEED COUNT\n"
                 "       kestrel-stress df SEED SCENARIO   (%s)\n"
                 "       kestrel-stress soak SEED SECONDS\n"
                 "       kestrel-stress replay FILE\n",
                 ScenarioList().c_str());
    return kUsage;
}

bool Number(const char *text, uint64_t &value) {
    char *end = nullptr;
    value = std::strtoull(text, &end, 10);
    return end != text && *end == '\0';
}

} // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "child" && argc == 3)
        return RunChild(argv[2]);
    Reproducer r;
    if (mode == "replay" && argc == 3) {
        std::string error;
        if (!ReadReproducer(argv[2], r, error)) {
            std::fprintf(stderr, "kestrel-stress: %s\n", error.c_str());
            return kUsage;
        }
        return RunAndReport(r);
    }
    uint64_t seed = 0, count = 0;
    if (argc != 4 || !Number(argv[2], seed))
        return Usage();
    r.Mode = mode;
    r.Seed = seed;
    r.Argument = argv[3];
    if (mode == "fuzz") {
        if (!Number(argv[3], count) || count == 0)
            return Usage();
        r.Steps = FuzzSteps(seed, count);
    } else if (mode == "df") {
        if (!KnownScenario(r.Argument))
            return Usage();
    } else if (mode == "soak") {
        if (!Number(argv[3], count) || count == 0)
            return Usage();
    } else {
        return Usage();
    }
    return RunAndReport(r);
}
