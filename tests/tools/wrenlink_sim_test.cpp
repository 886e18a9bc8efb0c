// The simulator as a person runs it: its command line, the transcript it prints and its exit
// status. Each run boots its own simulated PC in its own process.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Transcript {
    int Exit = -1;
    std::string Output; // standard output and standard error together
    std::vector<std::pair<double, std::string>> Lines; // each line and when it came, in seconds
};

std::string Quote(const std::string &text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs a shell command line, reading its output as it comes.
Transcript RunShell(const std::string &commandLine) {
    Transcript run;
    auto start = std::chrono::steady_clock::now();
    FILE *pipe = popen((commandLine + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return run;
    char *line = nullptr;
    size_t capacity = 0;
    for (ssize_t n; (n = getline(&line, &capacity, pipe)) > 0;) {
        std::chrono::duration<double> at = std::chrono::steady_clock::now() - start;
        run.Output.append(line, static_cast<size_t>(n));
        std::string text(line, static_cast<size_t>(n));
        if (text.ends_with('\n'))
            text.pop_back();
        run.Lines.push_back({at.count(), text});
    }
    free(line);
    int status = pclose(pipe);
    run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

Transcript RunSimulator(const std::vector<std::string> &args) {
    std::string command = Quote(WRENLINK_SIM);
    for (const std::string &arg : args)
        command += " " + Quote(arg);
    return RunShell(command);
}

// A folder of its own under /tmp, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/wrenlink-sim-test-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            path_ = pattern;
    }
    ~TempFolder() {
        std::error_code error;
        if (!path_.empty())
            fs::remove_all(path_, error);
    }
    const fs::path &Path() const { return path_; }
    std::string Write(const fs::path &name, const std::string &content,
                      bool executable = false) const {
        fs::path file = path_ / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        if (executable)
            fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add);
        return file.string();
    }

private:
    fs::path path_;
};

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

// Terminal columns of UTF-8 text: one a character.
size_t Columns(const std::string &text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The ports a `devices` listing shows, as their descriptions; each must sit under the bus, with
// an instance path that ends in its serial number. Every line fits 100 columns.
std::set<std::string> PortsListed(const std::vector<std::string> &listing) {
    std::set<std::string> ports;
    size_t busIndent = std::string::npos;
    for (const std::string &line : listing) {
        EXPECT_LE(Columns(line), 100u) << line;
        std::vector<std::string> words = Words(line);
        if (words.size() < 2)
            continue;
        size_t indent = line.find_first_not_of(' ');
        if (words[0] == "ROOT\\SYSTEM\\0000") {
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
const std::string kPlover = "{B2B09CEF-9819-469a-984E-5B28CD07D0BF}";
const std::string kGuidLegend = "  {B2B09CEF…} stands for " + kPlover;

bool Contains(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> LinesOf(const std::string &output) {
    std::istringstream in(output);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The demonstration script plugs ports 3, 4, 9, 10 and 123, lets the pair 9 and 10 talk, unplugs
// 9, ejects 10, shares the real port's traffic with 3 and 4, then unplugs the rest; the bus
// refuses a serial number in use, a hardware ID with a space and unplugs of what is not there,
// and the simulator says why.
TEST(WrenlinkSimTest, DemonstrationRunsAsDescribed) {
    Transcript run = RunSimulator({DEMO_SCRIPT});
    ASSERT_EQ(run.Exit, 0) << run.Output;
    std::vector<Section> sections = Sections(run.Output);

    EXPECT_EQ(OutputsOf(sections, "version"),
              (std::vector<std::vector<std::string>>{{"  0x2001"}}));

    std::vector<std::vector<std::string>> listings = OutputsOf(sections, "devices");
    ASSERT_EQ(listings.size(), 3u) << run.Output;
    EXPECT_EQ(PortsListed(listings[0]),
              (std::set<std::string>{"Ibis_Plover_03", "Ibis_Plover_04", "Ibis_Plover_09",
                                     "Ibis_Plover_10", "Ibis_Plover_123"}))
        << run.Output;
    EXPECT_EQ(PortsListed(listings[1]),
              (std::set<std::string>{"Ibis_Plover_03", "Ibis_Plover_04", "Ibis_Plover_123"}))
        << run.Output;
    EXPECT_EQ(PortsListed(listings[2]), std::set<std::string>{}) << run.Output;

    // Ports take their device ID from the first hardware ID they were plugged in with; the
    // port driver's GUID is shortened, and the legend gives it whole. The port function driver
    // serves them all.
    bool ownId = false, defaultId = false;
    for (const std::string &line : listings[0]) {
        ownId |= line.find("WRENLINK\\Demo\\") != std::string::npos &&
                 line.find("Ibis_Plover_123") != std::string::npos;
        defaultId |= line.find("{B2B09CEF…}\\Plover\\") != std::string::npos &&
                     line.find("Ibis_Plover_03") != std::string::npos;
        if (line.find("Ibis_Plover_") != std::string::npos) {
            EXPECT_TRUE(line.ends_with("started, driver Plover")) << line;
        }
    }
    EXPECT_TRUE(ownId && defaultId) << run.Output;
    for (size_t i = 0; i < 2; ++i)
        EXPECT_TRUE(Contains(listings[i], kGuidLegend)) << run.Output;

    // A null-modem pair talks both ways, and a wait ends on the character that came.
    EXPECT_EQ(OutputsOf(sections, "com wait COM10"),
              (std::vector<std::vector<std::string>>{{"  events on COM10: rxchar"}}));
    EXPECT_EQ(OutputsOf(sections, "com status COM10"),
              (std::vector<std::vector<std::string>>{
                  {"  COM10: 9 bytes to read, 0 to send; errors: none"}}));
    EXPECT_EQ(
        OutputsOf(sections, "com read COM10 9 1 \"hello, 10\""),
        (std::vector<std::vector<std::string>>{{"  read 9 of 9 bytes from COM10: \"hello, 10\""}}));
    EXPECT_EQ(
        OutputsOf(sections, "com read COM9 5 1 \"hi, 9\""),
        (std::vector<std::vector<std::string>>{{"  read 5 of 5 bytes from COM9: \"hi, 9\""}}));

    EXPECT_EQ(OutputsOf(sections, "count 5"),
              (std::vector<std::vector<std::string>>{{"  5 ports"}}));
    EXPECT_EQ(OutputsOf(sections, "count 0"),
              (std::vector<std::vector<std::string>>{{"  0 ports"}}));
    EXPECT_EQ(OutputsOf(sections, "expect STATUS_INVALID_PARAMETER plug 4"),
              (std::vector<std::vector<std::string>>{
                  {"  refused as expected: STATUS_INVALID_PARAMETER (0xC000000D)",
                   "  because serial 4 is already plugged in"}}));
    EXPECT_EQ(OutputsOf(sections, "expect STATUS_INVALID_PARAMETER plug 11 \"WREN LINK\""),
              (std::vector<std::vector<std::string>>{
                  {"  refused as expected: STATUS_INVALID_PARAMETER (0xC000000D)",
                   "  because hardware ID \"WREN LINK\" contains a space"}}));
    EXPECT_EQ(OutputsOf(sections, "expect STATUS_INVALID_PARAMETER unplug 5"),
              (std::vector<std::vector<std::string>>{
                  {"  refused as expected: STATUS_INVALID_PARAMETER (0xC000000D)",
                   "  because no port has serial 5"}}));
    // The real port: the filter is refused while the program holds the port, attaches once it
    // has let go, and the program reads what arrives on the wire through it.
    EXPECT_EQ(OutputsOf(sections, "expect STATUS_ACCESS_DENIED attach"),
              (std::vector<std::vector<std::string>>{
                  {"  refused as expected: STATUS_ACCESS_DENIED (0xC0000022)",
                   "  because COM1 is open in this program: attach first, then open"}}));
    EXPECT_EQ(OutputsOf(sections, "filter-state"),
              (std::vector<std::vector<std::string>>{
                  {"  no filter (0x08)"},
                  {"  attached: idle (0x00)"},
                  {"  attached: busy (requests inside the filter, or settings applied) (0x01)"},
                  {"  attached: idle (0x00)"},
                  {"  no filter (0x08)"}}))
        << run.Output;
    EXPECT_EQ(
        OutputsOf(sections, "com read 5 2 \"ATZ\\r\\n\""),
        (std::vector<std::vector<std::string>>{{"  read 5 of 5 bytes from COM1: \"ATZ\\r\\n\""}}));
    // The road of a byte: the wire, COM1's program, the filter, the open virtual port but the
    // excluded one; and back from the virtual port to the wire.
    EXPECT_EQ(OutputsOf(sections, "com wait COM3"),
              (std::vector<std::vector<std::string>>{{"  events on COM3: rxchar"}}));
    EXPECT_EQ(
        OutputsOf(sections, "com read COM3 5 1 \"ATZ\\r\\n\""),
        (std::vector<std::vector<std::string>>{{"  read 5 of 5 bytes from COM3: \"ATZ\\r\\n\""}}));
    EXPECT_EQ(OutputsOf(sections, "com status COM4"),
              (std::vector<std::vector<std::string>>{
                  {"  COM4: 0 bytes to read, 0 to send; errors: none"}}));
    EXPECT_EQ(OutputsOf(sections, "line sent \"AT+GMI\\r\""),
              (std::vector<std::vector<std::string>>{{"  COM1 sent 7 bytes: \"AT+GMI\\r\""}}));
    EXPECT_EQ(OutputsOf(sections, "line sent \"OK\\r\\n\""),
              (std::vector<std::vector<std::string>>{{"  COM1 sent 4 bytes: \"OK\\r\\n\""}}));
    EXPECT_EQ(OutputsOf(sections, "filters 0"),
              (std::vector<std::vector<std::string>>{{"  0 filters attached"}}));

    EXPECT_EQ(OutputsOf(sections, "expect STATUS_NO_SUCH_DEVICE unplug all"),
              (std::vector<std::vector<std::string>>{
                  {"  refused as expected: STATUS_NO_SUCH_DEVICE (0xC000000E)",
                   "  because no ports are plugged in",
                   "Shutting down: every device removed, every driver unloaded, leaks checked",
                   kClean}}));
}

// Nothing in a listing goes past 100 columns: a path too wide for its column has a line of its
// own, cut in the middle when wider than the screen, and the port's columns follow on the next.
TEST(WrenlinkSimTest, DevicesFitAHundredColumns) {
    std::string longId = "WRENLINK\\" + std::string(150, 'L');
    Transcript run =
        RunSimulator({"-c", "plug 1 " + longId, "-c", "plug 2 WRENLINK\\FairlyLongName", "-c",
                      "wait", "-c", "devices"});
    ASSERT_EQ(run.Exit, 0) << run.Output;
    std::vector<std::vector<std::string>> listings = OutputsOf(Sections(run.Output), "devices");
    ASSERT_EQ(listings.size(), 1u) << run.Output;
    const std::vector<std::string> &listing = listings[0];
    for (const std::string &line : listing)
        EXPECT_LE(Columns(line), 100u) << line;
    // Each port: its path, then its description and state on the same line or the next.
    for (const auto &[path, description] :
         {std::pair{"      WRENLINK\\LLLLLLLLLL", "Ibis_Plover_01"},
          std::pair{"      WRENLINK\\FairlyLongName\\", "Ibis_Plover_02"}}) {
        auto line = std::find_if(listing.begin(), listing.end(),
                                 [&](const std::string &l) { return l.starts_with(path); });
        ASSERT_NE(line, listing.end()) << path << " in\n" << run.Output;
        std::vector<std::string> words = Words(*line);
        std::vector<std::string> rest(words.begin() + 1, words.end());
        if (rest.empty() && line + 1 != listing.end())
            rest = Words(line[1]);
        EXPECT_EQ(rest, (std::vector<std::string>{description, "started,", "driver", "Plover"}))
            << run.Output;
    }
    EXPECT_TRUE(std::any_of(listing.begin(), listing.end(), [](const std::string &l) {
        return l.starts_with("      WRENLINK\\LLL") && l.find("…") != std::string::npos;
    })) << run.Output;
}

// A `wait` with a time limit that Plug and Play outlasts, slowed down on purpose: it says every
// second how far Plug and Play got, then fails once the time is up, not before.
TEST(WrenlinkSimTest, WaitThatRunsOutOfTimeFails) {
    TempFolder folder;
    Transcript run = RunShell("WINSIM_PNP_DELAY_MS=2500 " + Quote(WRENLINK_SIM) + " " +
                              Quote(folder.Write("slow.sim", "plug 1\nwait 1.2\ncount\n")));
    EXPECT_EQ(run.Exit, 1) << run.Output;

    auto at = [&](auto match) {
        return std::find_if(run.Lines.begin(), run.Lines.end(),
                            [&](const auto &line) { return match(line.second); });
    };
    auto wait = at([](const std::string &l) { return l == "> wait 1.2"; });
    ASSERT_NE(wait, run.Lines.end()) << run.Output;
    ASSERT_GE(run.Lines.end() - wait, 4) << run.Output;
    EXPECT_TRUE(wait[1].second.starts_with("  still busy after 1 s: ") &&
                wait[1].second.find(" devices in the tree, ") != std::string::npos)
        << wait[1].second;
    EXPECT_TRUE(wait[2].second.starts_with("  FAILED: Plug and Play is still busy after 1.2 s ("))
        << wait[2].second;
    EXPECT_EQ(wait[3].second, "Stopped at slow.sim:2: the command did not do what was expected");
    EXPECT_GE(wait[1].first - wait[0].first, 0.9);
    EXPECT_GE(wait[2].first - wait[0].first, 1.1);
    EXPECT_LT(wait[2].first - wait[0].first, 15.0);
    EXPECT_EQ(at([](const std::string &l) { return l == "> count"; }), run.Lines.end());
    EXPECT_EQ(run.Lines.back().second, kClean);
}

// scripts/demo.sh runs from the repository's root, but takes paths from where the user stands.
// Here it runs in a tree of its own whose build is done already: its setup and cmake do
// nothing, and build/tools/wrenlink-sim is the simulator built here.
TEST(WrenlinkSimTest, DemoScriptTakesPathsFromWhereTheUserStands) {
    TempFolder folder;
    const fs::path &root = folder.Path();
    std::ifstream demo(DEMO_SH);
    std::stringstream text;
    text << demo.rdbuf();
    folder.Write("repo/scripts/demo.sh", text.str(), true);
    folder.Write("repo/scripts/setup.sh", "#!/bin/sh\nexit 0\n", true);
    folder.Write("bin/cmake", "#!/bin/sh\nexit 0\n", true);
    fs::create_directories(root / "repo/build/tools");
    fs::create_symlink(WRENLINK_SIM, root / "repo/build/tools/wrenlink-sim");
    folder.Write("user/scripts/mine.sim", "version\n");
    fs::copy_file(KESTREL_IMAGE, root / "user/Kestrel.sys");

    Transcript run = RunShell("cd " + Quote((root / "user").string()) +
                              " && PATH=" + Quote((root / "bin").string()) + ":\"$PATH\" " +
                              Quote((root / "repo/scripts/demo.sh").string()) +
                              " --image Kestrel.sys scripts/mine.sim -c 'count 0'");
    EXPECT_EQ(run.Exit, 0) << run.Output;
    std::vector<Section> sections = Sections(run.Output);
    EXPECT_EQ(OutputsOf(sections, "version"), (std::vector<std::vector<std::string>>{{"  0x2001"}}))
        << run.Output;
    EXPECT_EQ(OutputsOf(sections, "count 0").size(), 1u) << run.Output;
}

// ---------------------------------------------------------------------------------------------
// The real serial port and the filter

// The control panel's distributor requests as a person types them: the filter attaches, takes a
// settings block given by field names (and shows the block it sent), reports its state by name
// as the block and a stop change it, and goes; the routing alone needs no filter.
TEST(WrenlinkSimTest, FilterAttachesTakesSettingsReportsItsStateAndDetaches) {
    Transcript run =
        RunSimulator({"-c", "routing pacing=off target=5 write-to-real=yes enable=1,1,1,1,0,1,1,1",
                      "-c", "attach \\Device\\Serial0",
                      "-c", "filters 1",
                      "-c", "filter-state",
                      "-c", "settings mode=write exclude=none",
                      "-c", "filter-state",
                      "-c", "stop",
                      "-c", "filter-state",
                      "-c", "detach",
                      "-c", "filters 0",
                      "-c", "filter-state",
                      "-c", "version"});
    ASSERT_EQ(run.Exit, 0) << run.Output;
    std::vector<Section> sections = Sections(run.Output);
    EXPECT_EQ(
        OutputsOf(sections, "routing pacing=off target=5 write-to-real=yes enable=1,1,1,1,0,1,1,1"),
        (std::vector<std::vector<std::string>>{
            {"  applied as routing: pacing off, target 5, write-to-real yes, enable "
             "1,1,1,1,0,1,1,1"}}));
    EXPECT_EQ(
        OutputsOf(sections, "attach \\Device\\Serial0"),
        (std::vector<std::vector<std::string>>{{"  ok: the filter sits above \\Device\\Serial0"}}));
    EXPECT_EQ(OutputsOf(sections, "filters 1"),
              (std::vector<std::vector<std::string>>{{"  1 filter attached"}}));
    EXPECT_EQ(OutputsOf(sections, "settings mode=write exclude=none"),
              (std::vector<std::vector<std::string>>{
                  {"  applied: mode write, exclude none, pacing on, target none, write-to-real no, "
                   "enable 0,0,0,0,0,0,0,0"}}));
    EXPECT_EQ(OutputsOf(sections, "filter-state"),
              (std::vector<std::vector<std::string>>{
                  {"  attached: idle (0x00)"},
                  {"  attached: busy (requests inside the filter, or settings applied) (0x01)"},
                  {"  attached: idle (0x00)"},
                  {"  no filter (0x08)"}}))
        << run.Output;
    EXPECT_EQ(OutputsOf(sections, "filters 0"),
              (std::vector<std::vector<std::string>>{{"  0 filters attached"}}));
}

// Bytes on the wire reach the program that holds COM1 through the filter, a read ends with what
// came when its time runs out (not before), and what the program writes leaves on the wire.
TEST(WrenlinkSimTest, WireBytesReachTheOwnerThroughTheFilterAndItsWritesLeaveOnTheWire) {
    Transcript run = RunSimulator({"-c", "attach",
                                   "-c", "settings mode=read",
                                   "-c", "com open",
                                   "-c", "line send \"hi \\x00\\xFF\\\\\"",
                                   "-c", "com read 3 5",
                                   "-c", "com read 8 0.5",
                                   "-c", "com write \"\\x1B[0m\"",
                                   "-c", "line sent",
                                   "-c", "line sent",
                                   "-c", "com close",
                                   "-c", "detach"});
    ASSERT_EQ(run.Exit, 0) << run.Output;
    std::vector<Section> sections = Sections(run.Output);
    EXPECT_EQ(OutputsOf(sections, "line send \"hi \\x00\\xFF\\\\\""),
              (std::vector<std::vector<std::string>>{
                  {"  6 bytes on the wire to COM1, 1.04 ms apart: \"hi \\x00\\xFF\\\\\""}}));
    EXPECT_EQ(OutputsOf(sections, "com read 3 5"),
              (std::vector<std::vector<std::string>>{{"  read 3 of 3 bytes from COM1: \"hi \""}}));
    EXPECT_EQ(OutputsOf(sections, "com read 8 0.5"),
              (std::vector<std::vector<std::string>>{
                  {"  read 3 of 8 bytes from COM1 (the time ran out): \"\\x00\\xFF\\\\\""}}));
    EXPECT_EQ(OutputsOf(sections, "line sent"),
              (std::vector<std::vector<std::string>>{{"  COM1 sent 4 bytes: \"\\x1B[0m\""},
                                                     {"  COM1 sent nothing"}}));
    // The short read waited out its half second.
    auto at = [&](const std::string &line) {
        auto found = std::find_if(run.Lines.begin(), run.Lines.end(),
                                  [&](const auto &l) { return l.second == line; });
        return found == run.Lines.end() ? -1.0 : found->first;
    };
    double start = at("> com read 8 0.5"), end = at("> com write \"\\x1B[0m\"");
    ASSERT_GE(start, 0) << run.Output;
    EXPECT_GE(end - start, 0.45);
    EXPECT_LT(end - start, 10.0);
}

// ---------------------------------------------------------------------------------------------
// Runs and how they end

struct RunCase {
    const char *Name;
    std::string Script; // when not empty: written to case.sim, which is the first argument
    std::vector<std::string> Args;
    int Exit;
    std::vector<std::string> Shows; // lines of the transcript, in this order
    std::string Absent;             // text the transcript must not hold
};

void PrintTo(const RunCase &c, std::ostream *os) {
    *os << c.Name;
}

class WrenlinkSimRunTest : public testing::TestWithParam<RunCase> {};

TEST_P(WrenlinkSimRunTest, EndsWithItsExitStatus) {
    const RunCase &c = GetParam();
    TempFolder folder;
    std::vector<std::string> args = c.Args;
    if (!c.Script.empty())
        args.insert(args.begin(), folder.Write("case.sim", c.Script));
    Transcript run = RunSimulator(args);
    EXPECT_EQ(run.Exit, c.Exit) << run.Output;
    std::vector<std::string> all = LinesOf(run.Output);
    auto from = all.begin();
    for (const std::string &line : c.Shows) {
        auto found = std::find(from, all.end(), line);
        EXPECT_NE(found, all.end()) << "missing \"" << line << "\" (in this order) in\n"
                                    << run.Output;
        if (found != all.end())
            from = found + 1;
    }
    if (!c.Absent.empty()) {
        EXPECT_EQ(run.Output.find(c.Absent), std::string::npos) << run.Output;
    }
    // A machine that booted is shut down with its leak checks, whatever went wrong before.
    if (run.Output.find("Booting") != std::string::npos) {
        EXPECT_TRUE(Contains(all, kClean)) << run.Output;
    }
}

const std::string kImage = "--image";
const std::string kRefused = "  refused as expected: STATUS_INVALID_PARAMETER (0xC000000D)";
const std::string kFailedInvalid = "  FAILED: STATUS_INVALID_PARAMETER (0xC000000D), Win32 error "
                                   "ERROR_INVALID_PARAMETER (87)";
const std::string k200 = std::string(200, 'B');
const std::string kWaitUsage =
    "usage: wait [SECONDS] (SECONDS: more than 0, at most 86400, fractions allowed)";

INSTANTIATE_TEST_SUITE_P(
    , WrenlinkSimRunTest,
    testing::Values(
        // Mistakes in a script are found before anything runs.
        RunCase{"UnknownCommand",
                "",
                {"-c", "version", "-c", "frobnicate 3"},
                2,
                {"wrenlink-sim: -c #2: unknown command 'frobnicate' (try help)"},
                "Booting"},
        RunCase{"BadSerial",
                "",
                {"-c", "plug seven"},
                2,
                {"wrenlink-sim: -c #1: usage: plug SERIAL [HWID...]"},
                "Booting"},
        RunCase{"MissingSerial",
                "",
                {"-c", "unplug"},
                2,
                {"wrenlink-sim: -c #1: usage: unplug SERIAL|all"},
                "Booting"},
        RunCase{"UnknownStatus",
                "",
                {"-c", "expect STATUS_NOPE plug 1"},
                2,
                {"wrenlink-sim: -c #1: 'STATUS_NOPE' is not a status name or 0x value"},
                "Booting"},
        RunCase{"ExpectOnAPlugAndPlayCommand",
                "",
                {"-c", "expect STATUS_SUCCESS wait"},
                2,
                {"wrenlink-sim: -c #1: expect applies to plug, unplug, eject, count, version, "
                 "attach, detach, settings, routing, stop, filters, filter-state, com open, com "
                 "read, com write, com mask, com wait and com status only"},
                "Booting"},
        RunCase{"BadWaitTimes",
                "",
                {"-c", "wait soon", "-c", "wait 0", "-c", "wait 86401"},
                2,
                {"wrenlink-sim: -c #1: " + kWaitUsage, "wrenlink-sim: -c #2: " + kWaitUsage,
                 "wrenlink-sim: -c #3: " + kWaitUsage},
                "Booting"},
        RunCase{"UnclosedQuote",
                "version\nplug 1 \"WREN LINK\n",
                {},
                2,
                {"wrenlink-sim: case.sim:2: the quote at column 8 is not closed"},
                "Booting"},
        RunCase{"EmptyHardwareIdBeforeOthers",
                "",
                {"-c", "plug 1 \"\" WRENLINK\\Demo"},
                2,
                {"wrenlink-sim: -c #1: an empty hardware ID (\"\") ends the list: the IDs after "
                 "it would be lost"},
                "Booting"},
        RunCase{"UnknownTraceChannel",
                "",
                {"--trace", "io,bogus", "-c", "version"},
                2,
                {"wrenlink-sim: unknown trace channel \"bogus\" (channels: io, pnp, power, "
                 "registry, setupapi, all)"},
                "Booting"},
        // The package comes through the engine; `engine` runs any of its commands, and one that
        // fails stops the run.
        RunCase{"EngineCommands",
                "",
                {"-c", "engine status root\\kestrel", "-c", "engine remove"},
                1,
                {"  Plover.inf staged as C:\\Windows\\INF\\oem0.inf: the ports get their "
                 "function driver from it",
                 "  engine: Driver updated.", "  result 0, ResultOk",
                 "> engine status root\\kestrel", "  engine: The device is running.",
                 "  result 0, ResultOk", "> engine remove", "  result 3, ResultUsage",
                 "Stopped at -c #2: the command did not do what was expected"},
                "result 2"},
        // What Plug and Play did with the bus, as its trace channel tells it.
        RunCase{"TracedPlugAndPlay",
                "",
                {"--trace", "pnp", "-c", "version"},
                0,
                {"[pnp] start ROOT\\SYSTEM\\0000 (service Kestrel)",
                 "[pnp] ROOT\\SYSTEM\\0000 started", "> version"},
                "[io]"},
        RunCase{"FolderAsScript",
                "",
                {"/", "-c", "version"},
                2,
                {"wrenlink-sim: / is a folder, not a script"},
                "Booting"},
        RunCase{"NoScriptAtAll",
                "",
                {},
                2,
                {"usage: wrenlink-sim [--image KESTREL.SYS] [--trace CHANNELS] [SCRIPT]... [-c "
                 "COMMAND]..."},
                "Booting"},
        RunCase{"NoDriverImage",
                "",
                {kImage, "/nonexistent/Kestrel.sys", "-c", "count"},
                2,
                {"wrenlink-sim: no driver image at /nonexistent/Kestrel.sys"},
                "Booting"},
        // What a script may hold that is no mistake.
        RunCase{"BlanksOfEveryKind",
                "\f\n\v\n \t\r\n\fversion\v# a comment after a vertical tab\r\n",
                {},
                0,
                {"> version", "  0x2001", kClean},
                ""},
        RunCase{
            "ByteOrderMark", "\xEF\xBB\xBFversion\n", {}, 0, {"> version", "  0x2001", kClean}, ""},
        RunCase{"OnlyCommentsAndBlanks",
                "# nothing yet\n\n \t\n",
                {"-c", ""},
                0,
                {"Nothing to run: what was given holds only blank lines and comments"},
                "Booting"},
        RunCase{"WaitWithinItsTime",
                "",
                {"-c", "plug 1", "-c", "wait 10", "-c", "count 1"},
                0,
                {"> wait 10", "  ok: Plug and Play is idle", "> count 1", "  1 port"},
                ""},
        // A file that is no driver: the bus never starts, and no command runs.
        RunCase{"ImageThatIsNoDriver",
                "",
                {kImage, DEMO_SCRIPT, "-c", "count"},
                1,
                {"  the bus ROOT\\SYSTEM\\0000 did not start: not started, driver Kestrel; "
                 "problem 39 CM_PROB_DRIVER_FAILED_LOAD (its driver did not load)"},
                "> count"},
        // The bus refuses, and the simulator says why; the run stops at the refusal.
        RunCase{"DuplicateSerial",
                "",
                {"-c", "plug 3", "-c", "plug 3", "-c", "version"},
                1,
                {kFailedInvalid, "  because serial 3 is already plugged in"},
                "> version"},
        RunCase{"QuotedHardwareIdWithASpace",
                "",
                {"-c", "plug 1 \"WREN LINK\"", "-c", "version"},
                1,
                {kFailedInvalid, "  because hardware ID \"WREN LINK\" contains a space"},
                "> version"},
        RunCase{"UnplugOnAnEmptyBus",
                "",
                {"-c", "unplug 5", "-c", "version"},
                1,
                {"  FAILED: STATUS_NO_SUCH_DEVICE (0xC000000E), Win32 error "
                 "ERROR_FILE_NOT_FOUND (2)",
                 "  because no ports are plugged in"},
                "> version"},
        RunCase{"UnplugOfASerialNoPortHas",
                "",
                {"-c", "plug 1", "-c", "eject 5"},
                1,
                {kFailedInvalid, "  because no port has serial 5"},
                ""},
        RunCase{"HardwareIdRules",
                "",
                {"-c", "expect INVALID_PARAMETER plug 1 \"A,B\" é \"x\ty\"", "-c",
                 "expect INVALID_PARAMETER plug 2 " + std::string(201, 'A'), "-c",
                 "expect INVALID_PARAMETER plug 3 " + k200 + " " + k200 + " " + k200 + " " + k200 +
                     " " + k200 + " " + k200,
                 "-c", "expect INVALID_PARAMETER plug 4 \"\""},
                0,
                {kRefused, "  because hardware ID \"A,B\" contains a comma",
                 "  and hardware ID \"é\" contains a character outside ASCII (é, U+00E9)",
                 "  and hardware ID \"x\\x09y\" contains a control character (0x09)", kRefused,
                 "  because hardware ID \"" + std::string(20, 'A') + "…" + std::string(19, 'A') +
                     "\" is longer than 200 characters (201)",
                 kRefused,
                 "  because the hardware IDs are longer than 1024 characters together (1207, "
                 "NULs included)",
                 kRefused, "  because the hardware-ID list is empty"},
                ""},
        RunCase{"ExpectedRefusalThatSucceeds",
                "",
                {"-c", "expect STATUS_INVALID_PARAMETER plug 4"},
                1,
                {"  FAILED: succeeded, but STATUS_INVALID_PARAMETER (0xC000000D) was expected"},
                ""},
        RunCase{"WrongCount",
                "",
                {"-c", "plug 1", "-c", "count 2"},
                1,
                {"  FAILED: the count should be 2"},
                ""},
        // The filter's refusals, each with its status by name and the reason as far as the
        // simulator can tell.
        RunCase{"AttachWhileTheOwnerHoldsThePort",
                "",
                {"-c", "com open", "-c", "attach", "-c", "filters"},
                1,
                {"  ok: COM1 open, 9600 baud, 8 data bits, no parity, 1 stop bit",
                 "  FAILED: STATUS_ACCESS_DENIED (0xC0000022), Win32 error ERROR_ACCESS_DENIED "
                 "(5)",
                 "  because COM1 is open in this program: attach first, then open"},
                "> filters"},
        RunCase{"AttachToADeviceThatIsNotThere",
                "",
                {"-c", "attach \\Device\\Serial9"},
                1,
                {"  FAILED: STATUS_OBJECT_NAME_NOT_FOUND (0xC0000034), Win32 error "
                 "ERROR_FILE_NOT_FOUND (2)",
                 "  because no device is named \\Device\\Serial9"},
                ""},
        RunCase{"FilterCommandsWithoutAFilter",
                "",
                {"-c", "expect STATUS_DEVICE_DOES_NOT_EXIST settings mode=write", "-c",
                 "expect DEVICE_DOES_NOT_EXIST stop", "-c", "detach"},
                1,
                {"  refused as expected: STATUS_DEVICE_DOES_NOT_EXIST (0xC00000C0)",
                 "  because no filter is attached (routing applies without one)",
                 "  refused as expected: STATUS_DEVICE_DOES_NOT_EXIST (0xC00000C0)",
                 "  because no filter is attached",
                 "  FAILED: STATUS_DEVICE_DOES_NOT_EXIST (0xC00000C0), Win32 error "
                 "ERROR_DEV_NOT_EXIST (55)",
                 "  because no filter is attached"},
                ""},
        RunCase{"SecondAttach",
                "",
                {"-c", "attach", "-c", "expect STATUS_DEVICE_ALREADY_ATTACHED attach", "-c",
                 "filters 2"},
                1,
                {"  refused as expected: STATUS_DEVICE_ALREADY_ATTACHED (0xC0000038)",
                 "  because a filter is already attached: detach it first", "  1 filter attached",
                 "  FAILED: the number of filters should be 2"},
                ""},
        RunCase{"ReadWithCOM1Closed",
                "",
                {"-c", "com read 1", "-c", "version"},
                1,
                {"  FAILED: COM1 is not open in this program (com open opens it)"},
                "> version"},
        RunCase{"ReadOtherBytesThanExpected",
                "",
                {"-c", "com open", "-c", "line send abc", "-c", "com read 3 5 abd"},
                1,
                {"  read 3 of 3 bytes from COM1: \"abc\"", "  FAILED: \"abd\" was expected"},
                ""},
        // Mistakes in the new commands are found before anything runs.
        RunCase{"BadSettingsAndBytes",
                "",
                {"-c", "settings mode=sideways", "-c", "routing enable=1,1", "-c",
                 "settings colour=blue", "-c", "line send \"bad \\q\"", "-c", "com read 0", "-c",
                 "expect STATUS_SUCCESS line send x", "-c", "com mask COM3 rxchar,sparkle"},
                2,
                {"wrenlink-sim: -c #1: usage: settings [FIELD=VALUE...]: 'sideways' is not a "
                 "value for mode (read, write or 0 to 127)",
                 "wrenlink-sim: -c #2: usage: routing [FIELD=VALUE...]: '1,1' is not a value for "
                 "enable (eight 0s and 1s separated by commas, ports 1 to 8)",
                 "wrenlink-sim: -c #3: usage: settings [FIELD=VALUE...]: unknown field 'colour' "
                 "(mode, pacing, exclude, target, write-to-real, enable)",
                 "wrenlink-sim: -c #4: usage: line send TEXT (a backslash starts \\r, \\n, \\t, "
                 "\\\\ or \\xNN)",
                 "wrenlink-sim: -c #5: usage: com read [COMn] COUNT [SECONDS [TEXT]] (COUNT: 1 to "
                 "65536; SECONDS: more than 0, fractions allowed)",
                 "wrenlink-sim: -c #6: expect applies to plug, unplug, eject, count, version, "
                 "attach, detach, settings, routing, stop, filters, filter-state, com open, com "
                 "read, com write, com mask, com wait and com status only",
                 "wrenlink-sim: -c #7: usage: com mask [COMn] EVENTS (EVENTS: rxchar, rxflag, "
                 "txempty, cts, dsr, rlsd, break, err or ring, joined by commas)"},
                "Booting"}));

} // namespace
