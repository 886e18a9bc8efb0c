// Trace channels: what each channel shows of a small scenario driven through the doors real
// callers use, read back through the trace capture; and how channel lists are checked.
#include "pnp_fixture.h"

#include <winsim/trace.h>

#include <algorithm>
#include <cctype>

namespace pnptest {
namespace {

using Strings = std::vector<std::string>;

// Switches the named channels on and keeps their lines for the test; both end with it.
class Traced {
public:
    // An unknown name in the list records a failure but doesn't end the test: the capture still
    // starts, and the destructor undoes both steps either way. Channels and capture belong to the
    // whole process, not to this object.
    explicit Traced(std::string_view channels) {
        std::string error;
        EXPECT_TRUE(winsim::SetTraceChannels(channels, &error)) << error;
        winsim::StartTraceCapture();
    }
    // The empty list switches every channel off rather than putting back an earlier set. Two of
    // these must therefore not overlap: the end of the inner one would silence the outer one too.
    ~Traced() {
        winsim::StopTraceCapture();
        winsim::SetTraceChannels("");
    }
    // A copy would run the destructor a second time and switch tracing off while the original is
    // still in use.
    Traced(const Traced &) = delete;
    Traced &operator=(const Traced &) = delete;

    // Static, because it reads the process-wide capture: it works without an object too, as when a
    // test starts the capture itself. Each call splits the text captured so far anew, so take the
    // lines before the capture is stopped or started again. An empty capture gives an empty list.
    static Strings Lines() {
        Strings lines;
        std::istringstream text(winsim::CapturedTrace());
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }
};

// The line with each address (0x and lower-case hex digits, as %p prints them) written "0x#";
// codes and statuses, in upper-case hex, stay.
std::string MaskAddresses(const std::string &line) {
    // Scans left to right. "(irp 0x7f3a10)" becomes "(irp 0x#)", while "0xC000000D" stays because
    // of its capital letters. A number without any letters counts as an address as well, so
    // 0x00000000 would also become 0x#.
    std::string out;
    for (size_t i = 0; i < line.size();) {
        // May point past the end of the line when one character is left, but it is used only once
        // "0x" has matched, which proves that two characters are there.
        size_t end = i + 2;
        if (line.compare(i, 2, "0x") == 0) {
            // The cast is needed because isxdigit is undefined for a negative char.
            while (end < line.size() && std::isxdigit(static_cast<unsigned char>(line[end])))
                ++end;
            std::string digits = line.substr(i + 2, end - i - 2);
            // A bare "0x" with no digits after it is no address and is copied as it stands.
            if (!digits.empty() && std::none_of(digits.begin(), digits.end(),
                                                [](char c) { return std::isupper(c); })) {
                out += "0x#";
                i = end;
                continue;
            }
        }
        // Copies one character only, even where a whole number was rejected. Its remaining digits
        // follow one by one, and no second "0x" can start among them, since x is not a hex digit.
        out += line[i++];
    }
    return out;
}

// The IRP a request line names: "(irp 0x...)" at its end.
std::string IrpOf(const std::string &line) {
    // Searches from the end, and the result includes the closing bracket. A line without an IRP
    // gives an empty string, so two such lines would compare equal; check first that the text is
    // there.
    size_t at = line.rfind("(irp ");
    return at == std::string::npos ? std::string() : line.substr(at);
}

// Keeps the order of the lines. Comparing the size of the result with that of the input shows
// whether any line came from elsewhere.
Strings WithPrefix(const Strings &lines, const std::string &prefix) {
    Strings kept;
    for (const std::string &line : lines)
        if (line.starts_with(prefix))
            kept.push_back(line);
    return kept;
}

// Sets an environment variable for one scope and puts back what was there.
class ScopedEnvironment {
public:
    // Keeps the pointer to the name, not a copy, so the name must outlive the object; a string
    // literal does.
    ScopedEnvironment(const char *name, const char *value) : name_(name) {
        // The old value is copied before setenv runs, since that call may invalidate the pointer
        // getenv returned.
        if (const char *old = std::getenv(name))
            old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnvironment() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    // Empty when the variable was not set at all, which differs from set to an empty string: the
    // first is undone with unsetenv, the second with setenv.
    std::optional<std::string> old_;
};

// ---------------------------------------------------------------------------------------------
// Channel lists

TEST(TraceChannelsTest, ListsNameChannelsAndUnknownNamesAreRefused) {
    using winsim::TraceChannels;
    const struct {
        const char *List;
        bool Accepted;
        uint32_t Channels; // when accepted
    } cases[] = {
        {"io", true, winsim::TraceIo},
        {"io,pnp,power", true, winsim::TraceIo | winsim::TracePnp | winsim::TracePower},
        {" Registry  SETUPAPI ", true, winsim::TraceRegistry | winsim::TraceSetupApi},
        {"all", true, winsim::TraceAll},
        {"", true, 0},
        {"io,bogus", false, 0},
        {"i o", false, 0},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(winsim::SetTraceChannels("pnp"));
        std::string error;
        EXPECT_EQ(winsim::SetTraceChannels(c.List, &error), c.Accepted) << c.List;
        if (c.Accepted) {
            EXPECT_EQ(TraceChannels(), c.Channels) << c.List;
            EXPECT_EQ(error, "") << c.List;
        } else {
            // Nothing changes, and the message says which name and what the names are.
            EXPECT_EQ(TraceChannels(), uint32_t(winsim::TracePnp)) << c.List;
            EXPECT_NE(error.find("unknown trace channel \""), std::string::npos) << error;
            EXPECT_NE(error.find("(channels: io, pnp, power, registry, setupapi, all)"),
                      std::string::npos)
                << error;
        }
    }
    std::string error;
    EXPECT_FALSE(winsim::SetTraceChannels("io,bogus", &error));
    EXPECT_NE(error.find("\"bogus\""), std::string::npos) << error;
    EXPECT_TRUE(winsim::SetTraceChannels(""));
    EXPECT_FALSE(winsim::TraceEnabled(winsim::TracePnp));
    // The SetupAPI channel says what it shows, now that SetupAPI traces its calls.
    EXPECT_NE(winsim::TraceChannelList().find(
                  "setupapi  SetupAPI and configuration manager calls: device information sets"),
              std::string::npos)
        << winsim::TraceChannelList();
}

// The variable takes effect when a Machine is constructed, so each scope sets it first. Locals are
// destroyed in reverse order, so the machine is gone before the old value is put back.
TEST(TraceChannelsTest, BootSwitchesOnWhatTheEnvironmentNamesAndReportsUnknownNames) {
    winsim::SetTraceChannels("");
    // Started directly rather than through Traced, as the channels themselves are under test. The
    // report is expected in the capture although no channel is on.
    winsim::StartTraceCapture();
    {
        ScopedEnvironment variable("WINSIM_TRACE", "pnp,bogus");
        winsim::Machine machine;
        // The valid pnp in the list is not switched on either: a list with an unknown name is
        // refused as a whole.
        EXPECT_EQ(winsim::TraceChannels(), 0u);
    }
    Strings reports = WithPrefix(Traced::Lines(), "[trace] ");
    ASSERT_EQ(reports.size(), 1u) << Joined(Traced::Lines());
    EXPECT_EQ(reports[0], "[trace] WINSIM_TRACE: unknown trace channel \"bogus\" (channels: io, "
                          "pnp, power, registry, setupapi, all); no channel switched on");

    // Channels set by a program (the simulator's --trace) stay on beside the environment's.
    ASSERT_TRUE(winsim::SetTraceChannels("io"));
    {
        ScopedEnvironment variable("WINSIM_TRACE", "registry,power");
        winsim::Machine machine;
        // Unlike SetTraceChannels, which replaces the set, the boot adds to it: io from before,
        // plus registry and power from the variable.
        EXPECT_EQ(winsim::TraceChannels(),
                  uint32_t(winsim::TraceIo | winsim::TraceRegistry | winsim::TracePower));
    }
    winsim::StopTraceCapture();
    winsim::SetTraceChannels("");
}

// ---------------------------------------------------------------------------------------------
// What the channels show

using TraceTest = PnpTest;

// A program's device control that the bus refuses: sent to the top of the bus's stack, an
// unnamed device (its driver and address), and completed with the status by name.
TEST_F(TraceTest, IoChannelShowsARequestAsSentAndAsCompleted) {
    // The bus starts before tracing does, so the requests of its start stay out of the capture and
    // exactly two lines can be expected below.
    ASSERT_NO_FATAL_FAILURE(StartBus());
    char code[16];
    // Eight upper-case digits, as the trace writes codes. With "0x" and the terminator that takes
    // 11 of the 16 bytes.
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(IOCTL_TESTBUS_UNPLUG));
    {
        Traced traced("io");
        DWORD bytes = 0;
        // Too short an input: the bus answers STATUS_INVALID_PARAMETER, as without tracing.
        EXPECT_FALSE(DeviceIoControl(busHandle, IOCTL_TESTBUS_UNPLUG, nullptr, 0, nullptr, 0,
                                     &bytes, nullptr));
        // Read straight after the failed call, before another call can change the last error.
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
        Strings lines = Traced::Lines();
        // Fatal, because the checks below index both lines.
        ASSERT_EQ(lines.size(), 2u) << Joined(lines);
        std::string request =
            std::string("IRP_MJ_DEVICE_CONTROL ") + code + " (input 0, output 0 bytes)";
        std::string device = "\\Driver\\TestBus device 0x#";
        EXPECT_EQ(MaskAddresses(lines[0]), "[io] send " + request + " to " + device + " (irp 0x#)");
        EXPECT_EQ(MaskAddresses(lines[1]),
                  "[io] complete " + request + " at " + device +
                      ": 0xC000000D STATUS_INVALID_PARAMETER, information 0 (irp 0x#)");
        // Uses the unmasked lines: once masked, any two IRPs look alike as "0x#".
        EXPECT_EQ(IrpOf(lines[0]), IrpOf(lines[1])) << "the same IRP";
    }
    // Off again: nothing is written.
    winsim::StartTraceCapture();
    DWORD bytes = 0;
    EXPECT_FALSE(
        DeviceIoControl(busHandle, IOCTL_TESTBUS_UNPLUG, nullptr, 0, nullptr, 0, &bytes, nullptr));
    // The capture is running here, so an empty text means that the request wrote no line, not that
    // nobody was recording.
    EXPECT_EQ(winsim::CapturedTrace(), "");
    winsim::StopTraceCapture();
}

// Plug and Play requests name their minor function and what they ask; a named device (the root
// PDO) is named by its name.
TEST_F(TraceTest, IoChannelNamesPlugAndPlayRequestsAndNamedDevices) {
    // Switched on before the bus starts, since the start requests are themselves what is checked.
    Traced traced("io");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    // The start is sent to the top of the stack first, then on to the root PDO, where it
    // completes. Only after that are the bus's children queried and a handle opened. The expected
    // texts stop before addresses and other parts that vary.
    EXPECT_TRUE(InOrderIn(Traced::Lines(),
                          {"[io] send IRP_MJ_PNP IRP_MN_START_DEVICE to \\Driver\\TestBus device ",
                           "[io] send IRP_MJ_PNP IRP_MN_START_DEVICE to \\Device\\",
                           "[io] complete IRP_MJ_PNP IRP_MN_START_DEVICE at \\Device\\",
                           "[io] send IRP_MJ_PNP IRP_MN_QUERY_DEVICE_RELATIONS BusRelations to ",
                           "[io] send IRP_MJ_CREATE to \\Driver\\TestBus device "},
                          true));
}

TEST_F(TraceTest, PnpChannelFollowsADeviceFromStartToRemovalAndEject) {
    // Binds by the compatible ID, so both children get TestFunc although their hardware ID is
    // TESTBUS\Port.
    machine->BindDriver(kChildCompatibleId, u"TestFunc");
    std::string busText;
    {
        Traced traced("pnp");
        ASSERT_NO_FATAL_FAILURE(StartBus());
        busText = Utf8(bus);
        EXPECT_TRUE(InOrderIn(
            Traced::Lines(),
            {"[pnp] root device " + busText +
                 " added: hardware ID root\\testbus, service TestBus (PDO \\Device\\",
             "[pnp] load driver TestBus from ",
             "[pnp] AddDevice of \\Driver\\TestBus for " + busText + ": 0x00000000 STATUS_SUCCESS",
             "[pnp] start " + busText + " (service TestBus)", "[pnp] " + busText + " started",
             "[pnp] enumerate " + busText + ": 0 children reported, 0 no longer"},
            true));
    }
    {
        // The first object switched the channel off at the end of its scope, so the children need
        // a new one.
        Traced traced("pnp");
        ASSERT_NO_FATAL_FAILURE(AddChild(1));
        ASSERT_NO_FATAL_FAILURE(AddChild(2));
        ASSERT_TRUE(Child(1) && Child(2));
        // Copied while both children exist: the lines about their removal still need the IDs once
        // the device nodes are gone.
        std::string one = Utf8(Child(1)->InstanceId), two = Utf8(Child(2)->InstanceId);
        EXPECT_TRUE(InOrderIn(
            Traced::Lines(),
            {"[pnp] IoInvalidateDeviceRelations(BusRelations) on " + busText +
                 ": enumeration queued",
             "[pnp] enumerate " + busText + ": 1 children reported, 0 no longer",
             "[pnp] new child " + one + " of " + busText + " (PDO \\Device\\",
             "[pnp] load driver TestFunc from ", "[pnp] start " + one + " (service TestFunc)",
             "[pnp] " + one + " started", "[pnp] enumerate " + busText + ": 2 children reported",
             "[pnp] new child " + two, "[pnp] " + two + " started"},
            true));
        Strings found = WithPrefix(Traced::Lines(), "[pnp] new child " + one);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_NE(found[0].find("): hardware IDs TESTBUS\\Port; compatible IDs TESTBUS\\Child; "),
                  std::string::npos)
            << found[0];

        // The channel stays on; just the capture is started again, ahead of the unplug. Child 2
        // remains, hence 1 child reported and 1 no longer. The child is already gone, so the
        // removal begins as a surprise, without a query-remove.
        winsim::StartTraceCapture();
        ASSERT_TRUE(Unplug(busHandle, 1)) << GetLastError();
        // The enumeration and the removals it leads to are queued work, so the lines are complete
        // only once Plug and Play is idle.
        machine->WaitForPnpIdle();
        EXPECT_TRUE(InOrderIn(Traced::Lines(),
                              {"[pnp] enumerate " + busText + ": 1 children reported, 1 no longer",
                               "[pnp] " + one + " no longer reported by its bus: surprise removal",
                               "[pnp] surprise removal of " + one, "[pnp] remove " + one,
                               "[pnp] device node " + one + " deleted"},
                              true));

        // An eject asks first: the query-remove comes before the remove. The node is deleted only
        // after a new enumeration in which the bus no longer reports the child.
        winsim::StartTraceCapture();
        ASSERT_TRUE(Eject(busHandle, 2)) << GetLastError();
        machine->WaitForPnpIdle();
        EXPECT_TRUE(InOrderIn(Traced::Lines(),
                              {"[pnp] IoRequestDeviceEject on " + two + ": eject queued",
                               "[pnp] eject " + two, "[pnp] query remove " + two,
                               "[pnp] remove " + two, "[pnp] " + two + " ejected: ",
                               "[pnp] enumerate " + busText + ": 0 children reported, 1 no longer",
                               "[pnp] device node " + two + " deleted"},
                              true));
        EXPECT_FALSE(Child(2));
    }
}

TEST_F(TraceTest, PnpChannelNamesTheResourcesAStartGives) {
    winsim::DeviceProperties properties;
    // The port range is given as base and length and shown with its last port: 0x2F8 + 8 - 1 =
    // 0x2FF. The 3 is the interrupt line.
    properties.BootConfig = winsim::BootConfiguration{{{0x2F8, 8}}, {3}};
    Traced traced("pnp");
    ASSERT_NO_FATAL_FAILURE(StartBus(properties));
    EXPECT_TRUE(InOrderIn(
        Traced::Lines(),
        {"[pnp] start " + Utf8(bus) + " (service TestBus; resources I/O 0x2F8-0x2FF, IRQ 3)"}));
}

TEST_F(TraceTest, PnpChannelShowsAVetoedDisable) {
    ASSERT_NO_FATAL_FAILURE(StartBus());
    // Makes the bus fail its own query-remove, so the disable ends there and DisableDevice returns
    // false.
    ASSERT_TRUE(SetFlags(busHandle, TESTBUS_TARGET_BUS, TESTBUS_VETO_QUERY_REMOVE))
        << GetLastError();
    std::string busText = Utf8(bus);
    Traced traced("pnp");
    EXPECT_FALSE(machine->DisableDevice(bus));
    EXPECT_TRUE(InOrderIn(Traced::Lines(),
                          {"[pnp] disable " + busText, "[pnp] query remove " + busText,
                           "[pnp] " + busText + " refused the query-remove: 0x",
                           "[pnp] disable of " + busText + " vetoed"},
                          true));
}

// Sleep and wake: the system's requests to the bus's stack, the device power request its policy
// asks for, and nothing of the other channels.
TEST_F(TraceTest, PowerChannelShowsSystemPowerChangesAndPowerRequests) {
    ASSERT_NO_FATAL_FAILURE(StartBus());
    std::string busText = Utf8(bus);
    Traced traced("power");
    machine->Sleep();
    machine->Wake();
    Strings lines = Traced::Lines();
    // The order shows the device power request nested in the system's: D3 is requested and carried
    // out before the S3 request completes, and likewise D0 is requested before S0 completes.
    EXPECT_TRUE(
        InOrderIn(lines,
                  {"[power] system power to S3: 1 device stacks",
                   "[power] IRP_MN_QUERY_POWER S3 to " + busText + ": 0x00000000 STATUS_SUCCESS",
                   "[power] PoRequestPowerIrp IRP_MN_SET_POWER D3 for \\Device\\",
                   "[power] PoSetPowerState \\Driver\\TestBus device 0x",
                   "[power] power request IRP_MN_SET_POWER D3 for \\Device\\",
                   "[power] IRP_MN_SET_POWER S3 to " + busText + ": 0x00000000 STATUS_SUCCESS",
                   "[power] system in S3", "[power] system power to S0: 1 device stacks",
                   "[power] PoRequestPowerIrp IRP_MN_SET_POWER D0 for \\Device\\",
                   "[power] IRP_MN_SET_POWER S0 to " + busText + ": 0x00000000 STATUS_SUCCESS",
                   "[power] system in S0"},
                  true));
    EXPECT_EQ(WithPrefix(lines, "[power] ").size(), lines.size()) << Joined(lines);
    Strings states = WithPrefix(lines, "[power] PoSetPowerState ");
    // front and back are undefined on an empty list, so the test must stop here if there are no
    // such lines.
    ASSERT_FALSE(states.empty());
    // The bus reports no state until it sleeps.
    EXPECT_TRUE(states.front().ends_with(" D3 (was unspecified)")) << states.front();
    EXPECT_TRUE(states.back().ends_with(" D0 (was D3)")) << states.back();
}

TEST_F(TraceTest, RegistryChannelShowsKeysValuesAndResults) {
    Traced traced("registry");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    // Built after the start, when the bus has its instance ID. The trace writes the key without
    // the \Registry\Machine root.
    std::string key = "System\\CurrentControlSet\\Enum\\" + Utf8(bus);
    Strings lines = Traced::Lines();
    // The first query answers "no" and the key is then created, as this bus is new to the
    // registry. The last text stops at "REG_", leaving the type and data of ImagePath open.
    EXPECT_TRUE(InOrderIn(
        lines,
        {"[registry] key exists " + key + ": no", "[registry] create key " + key + ": created",
         "[registry] get value " + key + " \"CompatibleIDs\": value not found",
         "[registry] set value " + key + " \"HardwareID\": REG_MULTI_SZ \"root\\testbus\"",
         "[registry] set value " + key + " \"Service\": REG_SZ \"TestBus\"",
         "[registry] get value System\\CurrentControlSet\\Services\\TestBus \"ImagePath\": "
         "REG_"},
        true));
    EXPECT_EQ(WithPrefix(lines, "[registry] ").size(), lines.size()) << Joined(lines);
}

} // namespace
} // namespace pnptest
