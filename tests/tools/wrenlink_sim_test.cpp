// The simulator as a person runs it: its command line, the transcript it prints and its exit
// status. Each run boots its own simulated PC in its own process.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Transcript {
    int Exit = -1;
    std::string Output; // standard output and standard error together
};

Transcript RunSimulator(const std::vector<std::string> &args) {
    std::string command = "'" WRENLINK_SIM "'";
    for (const std::string &arg : args) {
        command += " '";
        for (char c : arg)
            command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += "'";
    }
    command += " 2>&1";
    Transcript run;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        run.Output.append(buffer, n);
    int status = pclose(pipe);
    run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The transcript cut at each echoed command: the command and the lines it printed.
using Section = std::pair<std::string, std::vector<std::string>>;

std::vector<Section> Sections(const std::string &output) {
    std::vector<Section> sections;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("> "))
            sections.push_back({line.substr(2), {}});
        else if (!sections.empty())
            sections.back().second.push_back(line);
    }
    return sections;
}

std::vector<std::vector<std::string>> OutputsOf(const std::vector<Section> &sections,
                                                const std::string &command) {
    std::vector<std::vector<std::string>> outputs;
    for (const Section &s : sections)
        if (s.first == command)
            outputs.push_back(s.second);
    return outputs;
}

std::vector<std::string> Words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// The ports a `devices` listing shows, as their descriptions; each must sit under the bus, with
// an instance path that ends in its serial number.
std::set<std::string> PortsListed(const std::vector<std::string> &listing) {
    std::set<std::string> ports;
    size_t busIndent = std::string::npos;
    for (const std::string &line : listing) {
        std::vector<std::string> words = Words(line);
        if (words.size() < 3)
            continue;
        size_t indent = line.find_first_not_of(' ');
        if (words[0] == "ROOT\\KESTREL\\0000") {
            busIndent = indent;
            EXPECT_NE(line.find("  started, driver Kestrel"), std::string::npos) << line;
            continue;
        }
        if (!words[1].starts_with("Ibis_Plover_"))
            continue;
        std::string serial = words[1].substr(std::string("Ibis_Plover_").size());
        EXPECT_TRUE(words[0].ends_with("&" + serial)) << line;
        EXPECT_TRUE(busIndent != std::string::npos && indent > busIndent) << line;
        ports.insert(words[1]);
    }
    EXPECT_NE(busIndent, std::string::npos) << "no bus in the listing";
    return ports;
}

const std::string kClean = "  clean: no pool, thread, handle, request, device or driver left";

bool Contains(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The demonstration script plugs ports 1, 2, 7 and 123, unplugs 2, ejects 7, then unplugs the
// rest; the bus refuses a serial number in use and unplugs of what is not there.
TEST(WrenlinkSimTest, DemonstrationRunsAsDescribed) {
    Transcript run = RunSimulator({DEMO_SCRIPT});
    ASSERT_EQ(run.Exit, 0) << run.Output;
    std::vector<Section> sections = Sections(run.Output);

    EXPECT_EQ(OutputsOf(sections, "version"),
              (std::vector<std::vector<std::string>>{{"  0x2001"}}));

    std::vector<std::vector<std::string>> listings = OutputsOf(sections, "devices");
    ASSERT_EQ(listings.size(), 3u) << run.Output;
    EXPECT_EQ(PortsListed(listings[0]),
              (std::set<std::string>{"Ibis_Plover_01", "Ibis_Plover_02", "Ibis_Plover_07",
                                     "Ibis_Plover_123"}))
        << run.Output;
    EXPECT_EQ(PortsListed(listings[1]),
              (std::set<std::string>{"Ibis_Plover_01", "Ibis_Plover_123"}))
        << run.Output;
    EXPECT_EQ(PortsListed(listings[2]), std::set<std::string>{}) << run.Output;

    // Ports take their device ID from the first hardware ID they were plugged in with.
    bool ownId = false, defaultId = false;
    for (const std::string &line : listings[0]) {
        ownId |= line.find("WRENLINK\\Demo\\") != std::string::npos &&
                 line.find("Ibis_Plover_123") != std::string::npos;
        defaultId |=
            line.find("{B2B09CEF-9819-469a-984E-5B28CD07D0BF}\\Plover\\") != std::string::npos &&
            line.find("Ibis_Plover_01") != std::string::npos;
    }
    EXPECT_TRUE(ownId && defaultId) << run.Output;

    EXPECT_EQ(OutputsOf(sections, "count 4"),
              (std::vector<std::vector<std::string>>{{"  4 ports"}}));
    EXPECT_EQ(OutputsOf(sections, "count 0"),
              (std::vector<std::vector<std::string>>{{"  0 ports"}}));
    EXPECT_EQ(OutputsOf(sections, "expect STATUS_INVALID_PARAMETER plug 7"),
              (std::vector<std::vector<std::string>>{
                  {"  refused as expected: STATUS_INVALID_PARAMETER (0xC000000D)"}}));
    EXPECT_EQ(OutputsOf(sections, "expect STATUS_NO_SUCH_DEVICE unplug all"),
              (std::vector<std::vector<std::string>>{
                  {"  refused as expected: STATUS_NO_SUCH_DEVICE (0xC000000E)",
                   "Shutting down: every device removed, every driver unloaded, leaks checked",
                   kClean}}));
}

// ---------------------------------------------------------------------------------------------
// Runs that must not end in success

struct FailureCase {
    const char *Name;
    std::vector<std::string> Args;
    int Exit;
    std::string Shows;  // a line of the transcript
    std::string Absent; // text the transcript must not hold
};

void PrintTo(const FailureCase &c, std::ostream *os) {
    *os << c.Name;
}

class WrenlinkSimFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(WrenlinkSimFailureTest, EndsWithItsExitStatus) {
    const FailureCase &c = GetParam();
    Transcript run = RunSimulator(c.Args);
    EXPECT_EQ(run.Exit, c.Exit) << run.Output;
    std::istringstream lines(run.Output);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);)
        all.push_back(line);
    EXPECT_TRUE(Contains(all, c.Shows)) << "missing \"" << c.Shows << "\" in\n" << run.Output;
    if (!c.Absent.empty()) {
        EXPECT_EQ(run.Output.find(c.Absent), std::string::npos) << run.Output;
    }
    // A machine that booted is shut down with its leak checks, whatever went wrong before.
    if (run.Output.find("Booting") != std::string::npos) {
        EXPECT_TRUE(Contains(all, kClean)) << run.Output;
    }
}

const std::string kImage = "--image";

INSTANTIATE_TEST_SUITE_P(
    , WrenlinkSimFailureTest,
    testing::Values(
        // Mistakes in a script are found before anything runs.
        FailureCase{"UnknownCommand",
                    {"-c", "version", "-c", "frobnicate 3"},
                    2,
                    "wrenlink-sim: -c #2: unknown command 'frobnicate' (try help)",
                    "Booting"},
        FailureCase{"BadSerial",
                    {"-c", "plug seven"},
                    2,
                    "wrenlink-sim: -c #1: usage: plug SERIAL [HWID...]",
                    "Booting"},
        FailureCase{"MissingSerial",
                    {"-c", "unplug"},
                    2,
                    "wrenlink-sim: -c #1: usage: unplug SERIAL|all",
                    "Booting"},
        FailureCase{"UnknownStatus",
                    {"-c", "expect STATUS_NOPE plug 1"},
                    2,
                    "wrenlink-sim: -c #1: 'STATUS_NOPE' is not a status name or 0x value",
                    "Booting"},
        FailureCase{"ExpectOnAPlugAndPlayCommand",
                    {"-c", "expect STATUS_SUCCESS wait"},
                    2,
                    "wrenlink-sim: -c #1: expect applies to plug, unplug, eject, count and "
                    "version only",
                    "Booting"},
        FailureCase{"NoDriverImage",
                    {kImage, "/nonexistent/Kestrel.sys", "-c", "count"},
                    2,
                    "wrenlink-sim: no driver image at /nonexistent/Kestrel.sys",
                    "Booting"},
        // A file that is no driver: the bus never starts, and no command runs.
        FailureCase{"ImageThatIsNoDriver",
                    {kImage, DEMO_SCRIPT, "-c", "count"},
                    1,
                    "  the bus ROOT\\KESTREL\\0000 did not start: not started, driver Kestrel; "
                    "problem 39 CM_PROB_DRIVER_FAILED_LOAD (its driver did not load)",
                    "> count"},
        // The bus refuses; the run stops at the refusal.
        FailureCase{"DuplicateSerial",
                    {"-c", "plug 3", "-c", "plug 3", "-c", "version"},
                    1,
                    "  FAILED: STATUS_INVALID_PARAMETER (0xC000000D), Win32 error "
                    "ERROR_INVALID_PARAMETER (87)",
                    "> version"},
        FailureCase{"UnplugOnAnEmptyBus",
                    {"-c", "unplug 5", "-c", "version"},
                    1,
                    "  FAILED: STATUS_NO_SUCH_DEVICE (0xC000000E), Win32 error "
                    "ERROR_FILE_NOT_FOUND (2)",
                    "> version"},
        FailureCase{"ExpectedRefusalThatSucceeds",
                    {"-c", "expect STATUS_INVALID_PARAMETER plug 4"},
                    1,
                    "  FAILED: succeeded, but STATUS_INVALID_PARAMETER (0xC000000D) was expected",
                    ""},
        FailureCase{"WrongCount",
                    {"-c", "plug 1", "-c", "count 2"},
                    1,
                    "  FAILED: the count should be 2",
                    ""}));

} // namespace
