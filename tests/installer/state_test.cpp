// The device state commands (enable, disable, restart, remove), rescan and reboot, run through
// the engine's entry on a PC with the bus, its ports, a phantom port and a real serial port.
#include "devices_fixture.h"

#include <winsim/executive.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using StateTest = DevicesTest;

LPCWSTR W(const std::u16string &text) {
    return reinterpret_cast<LPCWSTR>(text.c_str());
}

std::string Failed(LPCWSTR command) {
    return Message(MSG_COMMAND_FAILED, {Text(L"setup.exe"), Text(command)});
}

// One state command's texts: its name, the device texts and the closing messages.
struct StateCommand {
    LPCWSTR Name;
    const char *Done, *Restart, *Fail;
    DWORD None, RestartMessage, DoneMessage;
};
const StateCommand kEnable = {L"enable",       "Enabled",       "Enabled on reboot",
                              "Enable failed", MSG_ENABLE_NONE, MSG_ENABLE_REBOOT,
                              MSG_ENABLE_DONE};
const StateCommand kDisable = {L"disable",       "Disabled",       "Disabled on reboot",
                               "Disable failed", MSG_DISABLE_NONE, MSG_DISABLE_REBOOT,
                               MSG_DISABLE_DONE};
const StateCommand kRestart = {L"restart",       "Restarted",      "Requires reboot",
                               "Restart failed", MSG_RESTART_NONE, MSG_RESTART_REBOOT,
                               MSG_RESTART_DONE};
const StateCommand kRemove = {L"remove",       "Removed",       "Removed on reboot",
                              "Remove failed", MSG_REMOVE_NONE, MSG_REMOVE_REBOOT,
                              MSG_REMOVE_DONE};

// Polls a condition that other threads make true, for at most five seconds.
bool Eventually(const std::function<bool()> &condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(StateTest, DisableEnableAndRestartChangeEachMatchingPresentDevice) {
    struct Case {
        std::u16string Device, Pattern;
    };
    // The serial port named by its instance ID; the bus's port by its hardware ID, which the
    // phantom port shares.
    const Case cases[] = {{serialPort, u"@" + serialPort}, {PortInstance(1), kPloverId}};
    for (const Case &c : cases) {
        SCOPED_TRACE(Utf8(c.Device));
        struct Step {
            const StateCommand &Command;
            bool Started, Disabled;
        };
        for (const Step &step : {Step{kDisable, false, true}, Step{kEnable, true, false},
                                 Step{kRestart, true, false}}) {
            SCOPED_TRACE(Utf8(step.Command.Name));
            EXPECT_EQ(Run({L"setup.exe", step.Command.Name, W(c.Pattern)}), ResultOk);
            EXPECT_EQ(Printed(), DeviceLine(c.Device, step.Command.Done));
            EXPECT_EQ(Output(), Message(step.Command.DoneMessage, {1}));
            auto node = machine.Device(c.Device);
            ASSERT_TRUE(node);
            EXPECT_EQ(node->Started, step.Started);
            EXPECT_EQ(node->Disabled, step.Disabled);
        }
    }
    EXPECT_FALSE(machine.Device(phantom)) << "not present: untouched";
}

// The serial port refuses to stop while it is open: the change waits for the next restart.
TEST_F(StateTest, ADeviceThatCannotStopNowIsReportedAsChangedOnRebootAndAsksForARestart) {
    HANDLE port = CreateFileW(W(u"\\\\.\\" + serialCom), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    std::u16string pattern = u"@" + serialPort;
    for (const StateCommand *command : {&kRestart, &kDisable}) {
        SCOPED_TRACE(Utf8(command->Name));
        EXPECT_EQ(Run({L"setup.exe", command->Name, W(pattern)}), ResultReboot);
        EXPECT_EQ(Printed(), DeviceLine(serialPort, command->Restart));
        EXPECT_EQ(Output(), Message(command->RestartMessage, {1}));
        EXPECT_TRUE(machine.Device(serialPort)->Started);
    }
    // With the restart option the engine restarts the computer itself.
    size_t before = machine.RestartRequests().size();
    EXPECT_EQ(Run({L"setup.exe", L"-r", L"remove", W(pattern)}), ResultReboot);
    EXPECT_EQ(Printed(), DeviceLine(serialPort, "Removed on reboot"));
    EXPECT_EQ(machine.RestartRequests().size(), before + 1);
    CloseHandle(port);
    CloseHandle(busHandle);
    busHandle = INVALID_HANDLE_VALUE;
    machine.Restart();
    EXPECT_FALSE(machine.Device(serialPort)) << "removed at the restart";
}

// Disabling the bus takes its ports with it and unloads its drivers, leaving none of their pool;
// enabling it brings back a bus the control program plugs ports into again, and a second cycle
// leaves no thread behind.
TEST_F(StateTest, DisablingTheBusRemovesItsPortsAndACycleLeavesNoThreadOrPoolBehind) {
    CloseHandle(busHandle);
    busHandle = INVALID_HANDLE_VALUE;
    constexpr ULONG kKestrelTag = 'ltsK', kPloverTag = 'volP';
    size_t threads = 0;
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        EXPECT_EQ(Run({L"setup.exe", L"disable", L"root\\kestrel"}), ResultOk) << Output();
        EXPECT_EQ(Printed(), DeviceLine(bus, "Disabled"));
        EXPECT_TRUE(Ports().empty());
        EXPECT_TRUE(machine.Device(bus)->Disabled);
        // Nothing of the bus driver's or the port function driver's is left once the last
        // closes below the removed ports have run.
        EXPECT_TRUE(Eventually([&] {
            return winsim::PoolBlocks(kKestrelTag) + winsim::PoolBlocks(kPloverTag) == 0;
        })) << winsim::PoolReport();
        if (cycle == 0) {
            threads = winsim::LiveSystemThreads();
        } else {
            EXPECT_EQ(winsim::LiveSystemThreads(), threads);
            break;
        }
        EXPECT_EQ(Run({L"setup.exe", L"enable", L"root\\kestrel"}), ResultOk) << Output();
        EXPECT_EQ(Printed(), DeviceLine(bus, "Enabled"));
        EXPECT_TRUE(machine.Device(bus)->Started);
        busHandle = OpenBus();
        ASSERT_NE(busHandle, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_TRUE(Plug(5, {kPloverId}));
        EXPECT_TRUE(machine.Device(PortInstance(5))->Started);
        CloseHandle(busHandle);
        busHandle = INVALID_HANDLE_VALUE;
    }
}

TEST_F(StateTest, RemoveUnregistersEachMatchingPresentDevice) {
    std::u16string port = PortInstance(2);
    EXPECT_EQ(Run({L"setup.exe", L"remove", L"*Heron"}), ResultOk);
    EXPECT_EQ(Printed(), DeviceLine(port, "Removed"));
    EXPECT_EQ(Output(), Message(MSG_REMOVE_DONE, {1}));
    EXPECT_FALSE(machine.Device(port));
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    EXPECT_FALSE(SetupDiOpenDeviceInfoW(set, W(port), nullptr, 0, &device));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
    SetupDiDestroyDeviceInfoList(set);
}

// A device the class installer refuses shows the failed text and is not counted; the command
// fails, so that the uninstall learns of it, whatever the other devices did.
TEST_F(StateTest, ARefusedDeviceFailsTheCommandWithItsLineAndTheCountOfTheOthers) {
    // The serial port's ID holds a '*', so the walk searches the present devices; the phantom,
    // named exactly, joins after them and cannot change state.
    EXPECT_EQ(Run({L"setup.exe", L"restart", W(u"@" + phantom), W(u"@" + serialPort)}), ResultFail);
    EXPECT_EQ(Printed(),
              DeviceLine(serialPort, "Restarted") + DeviceLine(phantom, "Restart failed"));
    EXPECT_EQ(Output(), Message(MSG_RESTART_DONE, {1}) + Failed(L"restart"));

    // A standard user is refused every device: the message is the one for no device.
    machine.SetUser(winsim::UserKind::StandardUser);
    for (const StateCommand *command : {&kEnable, &kDisable, &kRestart, &kRemove}) {
        SCOPED_TRACE(Utf8(command->Name));
        EXPECT_EQ(Run({L"setup.exe", command->Name, W(u"@" + serialPort)}), ResultFail);
        EXPECT_EQ(Printed(), DeviceLine(serialPort, command->Fail));
        EXPECT_EQ(Output(), Message(command->None) + Failed(command->Name));
    }
    EXPECT_TRUE(machine.Device(serialPort)->Started);
}

TEST_F(StateTest, NoMatchingDeviceIsNoFailureAndMissingArgumentsAreUsageErrors) {
    for (const StateCommand *command : {&kEnable, &kDisable, &kRestart, &kRemove}) {
        SCOPED_TRACE(Utf8(command->Name));
        EXPECT_EQ(Run({L"setup.exe", command->Name, L"root\\nothing"}), ResultOk);
        EXPECT_EQ(Output(), Message(command->None));
        EXPECT_EQ(Run({L"setup.exe", command->Name}), ResultUsage);
        EXPECT_EQ(Output(), Message(MSG_COMMAND_USAGE, {Text(L"setup.exe"), Text(command->Name)}));
    }
    EXPECT_EQ(Printed(), "");
}

TEST_F(StateTest, RescanEnumeratesTheTreeAgainAndNeedsTheRightToLoadDrivers) {
    EXPECT_EQ(Run({L"setup.exe", L"rescan"}), ResultOk);
    EXPECT_EQ(Output(), Message(MSG_RESCAN_LOCAL) + Message(MSG_RESCAN_DONE));
    // Windows 8 and later reach no other machine's configuration manager.
    EXPECT_EQ(Run({L"setup.exe", L"-m:\\\\pc", L"rescan"}), ResultFail);
    EXPECT_EQ(Output(), Failed(L"rescan"));
    machine.SetUser(winsim::UserKind::StandardUser);
    EXPECT_EQ(Run({L"setup.exe", L"rescan"}), ResultFail);
    EXPECT_EQ(Output(), Message(MSG_RESCAN_LOCAL) + Failed(L"rescan"));
}

TEST_F(StateTest, RebootAsksWindowsForARestart) {
    EXPECT_EQ(Run({L"setup.exe", L"reboot", L"ignored"}), ResultOk);
    EXPECT_EQ(Output(), Message(MSG_REBOOT_STARTING));
    auto requests = machine.RestartRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.back().Flags, static_cast<uint32_t>(EWX_REBOOT));
}

} // namespace
