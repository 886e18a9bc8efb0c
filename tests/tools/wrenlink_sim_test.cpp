// The simulator as a person runs it: its command line, the transcript it prints and its exit
// status. Each run boots its own simulated PC in its own process.
#include "sim_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace simtest;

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

const std::string kPlover = "{B2B09CEF-9819-469a-984E-5B28CD07D0BF}";
const std::string kGuidLegend = "  {B2B09CEF…} stands for " + kPlover;

// The bus script plugs ports 3, 4, 9, 10 and 123, lets the pair 9 and 10 talk, unplugs 9, ejects
// 10, shares the real port's traffic with 3 and 4, then unplugs the rest; the bus refuses a
// serial number in use, a hardware ID with a space and unplugs of what is not there, and the
// simulator says why.
TEST(WrenlinkSimTest, BusScriptRunsAsDescribed) {
    Transcript run = RunSimulator({BUS_SCRIPT});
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
    EXPECT_EQ(
        OutputsOf(sections, "com status COM10"),
        (std::vector<std::vector<std::string>>{{"  COM10: 9 bytes to read, 0 to send; errors: none",
                                                "  COM10 sees CTS on, DSR on, RING off, DCD on"}}));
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
    EXPECT_EQ(
        OutputsOf(sections, "com status COM4"),
        (std::vector<std::vector<std::string>>{{"  COM4: 0 bytes to read, 0 to send; errors: none",
                                                "  COM4 sees CTS on, DSR on, RING off, DCD on"}}));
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
    // Each port: its path, then its description with its COM name (COM1 is the real port's)
    // and state on the same line or the next.
    for (const auto &[path, description, com] :
         {std::tuple{"      WRENLINK\\LLLLLLLLLL", "Ibis_Plover_01", "(COM2)"},
          std::tuple{"      WRENLINK\\FairlyLongName\\", "Ibis_Plover_02", "(COM3)"}}) {
        auto line = std::find_if(listing.begin(), listing.end(),
                                 [&](const std::string &l) { return l.starts_with(path); });
        ASSERT_NE(line, listing.end()) << path << " in\n" << run.Output;
        std::vector<std::string> words = Words(*line);
        std::vector<std::string> rest(words.begin() + 1, words.end());
        if (rest.empty() && line + 1 != listing.end())
            rest = Words(line[1]);
        EXPECT_EQ(rest,
                  (std::vector<std::string>{description, com, "started,", "driver", "Plover"}))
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

// With the host out of threads, a plug-in fails as on Windows, where PsCreateSystemThread fails
// with STATUS_INSUFFICIENT_RESOURCES; the simulator says why, the ports plugged before stay, and
// nothing is left at the end.
TEST(WrenlinkSimTest, APlugInWithoutThreadsFailsWithInsufficientResourcesAndSaysWhy) {
    Transcript run =
        RunShell("WINSIM_FAIL_THREADS=2 " + Quote(WRENLINK_SIM) +
                 " -c 'plug 1' -c 'expect STATUS_INSUFFICIENT_RESOURCES plug 2' -c 'count 1'");
    EXPECT_EQ(run.Exit, 0) << run.Output;
    auto plug = std::find_if(run.Lines.begin(), run.Lines.end(), [](const auto &line) {
        return line.second == "> expect STATUS_INSUFFICIENT_RESOURCES plug 2";
    });
    ASSERT_GE(run.Lines.end() - plug, 3) << run.Output;
    EXPECT_EQ(plug[1].second, "  refused as expected: STATUS_INSUFFICIENT_RESOURCES (0xC000009A)");
    EXPECT_EQ(plug[2].second, "  because the computer is out of resources: the bus could not have "
                              "what a port needs (its two worker threads, its memory)");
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

} // namespace
