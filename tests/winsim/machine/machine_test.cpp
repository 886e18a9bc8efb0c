// Booting and shutting down the machine; its disk and registry.
#include "wide.h"

#include <cfgmgr32.h>
#include <wdm.h>
#include <windows.h>
#include <gtest/gtest.h>
#include <machine/machine.h>
#include <winsim/departures.h>
#include <winsim/executive.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

TEST(MachineTest, BootsEmptyAndShutsDownClean) {
    std::filesystem::path sandbox;
    {
        winsim::Machine machine;
        sandbox = machine.SandboxRoot();
        EXPECT_TRUE(
            std::filesystem::is_directory(machine.HostPath(u"C:\\Windows\\System32\\drivers")));
        auto devices = machine.Devices();
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(Utf8(devices[0].InstanceId), "HTREE\\ROOT\\0");
    }
    EXPECT_FALSE(std::filesystem::exists(sandbox));
}

TEST(MachineTest, DiskPathsIgnoreCase) {
    winsim::Machine machine;
    std::filesystem::path file =
        machine.HostPath(u"C:\\Windows\\System32\\drivers") / "Kestrel.sys";
    std::ofstream(file) << "image";
    for (const char16_t *path :
         {u"C:\\WINDOWS\\system32\\DRIVERS\\kestrel.SYS",
          u"\\SystemRoot\\System32\\drivers\\Kestrel.sys", u"System32\\drivers\\Kestrel.sys",
          u"\\??\\c:\\windows\\system32\\drivers\\kestrel.sys"})
        EXPECT_EQ(machine.HostPath(path), file) << Utf8(path);
}

TEST(MachineTest, DeviceWhoseDriverFileIsMissingFailsToLoad) {
    winsim::Machine machine;
    std::u16string id = machine.AddRootDevice(u"root\\missing", u"Missing");
    machine.WaitForPnpIdle();
    EXPECT_EQ(Utf8(id), "ROOT\\MISSING\\0000");
    auto device = machine.Device(id);
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->Started);
    EXPECT_EQ(device->Problem, static_cast<uint32_t>(CM_PROB_DRIVER_FAILED_LOAD));
    EXPECT_EQ(Utf8(device->Service), "Missing");
}

} // namespace

namespace {

// Shutdown stops the machine when something is left behind.
TEST(MachineDeathTest, ShutdownFindsWhatIsLeft) {
    EXPECT_DEATH(
        {
            winsim::Machine machine;
            CreateEventW(nullptr, TRUE, FALSE, nullptr);
        },
        "handles left open at shutdown");
    EXPECT_DEATH(
        {
            winsim::Machine machine;
            IoAllocateIrp(1, FALSE);
        },
        "IRPs left at shutdown");
    EXPECT_DEATH(
        {
            winsim::Machine machine;
            ExAllocatePoolWithTag(NonPagedPoolNx, 16, 'kaeL');
        },
        "pool blocks left allocated:\nLeak ");
}

// A bug check or an interrupt (Ctrl-C) ends the process; the machine's sandbox folder goes too.
TEST(MachineDeathTest, AStopOrAnInterruptLeavesNoSandboxBehind) {
    // One name for the parent and the death tests' children, which run this body again.
    std::filesystem::path base = "/tmp/winsim-stop-test";
    std::filesystem::create_directories(base);
    const char *previous = std::getenv("TMPDIR");
    std::string kept = previous ? previous : "";
    setenv("TMPDIR", base.c_str(), 1);
    EXPECT_DEATH(
        {
            winsim::Machine machine;
            KeBugCheck(winsim::MANUALLY_INITIATED_CRASH);
        },
        "MANUALLY_INITIATED_CRASH");
    EXPECT_EXIT(
        {
            winsim::Machine machine;
            std::raise(SIGINT);
        },
        testing::KilledBySignal(SIGINT), "");
    if (previous)
        setenv("TMPDIR", kept.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_TRUE(std::filesystem::is_empty(base));
    std::filesystem::remove_all(base);
}

// A driver's alertable wait: winsim delivers user APCs only to programs' alertable waits, so it
// cannot do what Windows would.
void WaitAlertably() {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    KeWaitForSingleObject(&event, Executive, KernelMode, TRUE, nullptr);
}

// What winsim does not model stops the machine at shutdown, naming the image and the call,
// unless the test said it expects it.
TEST(MachineDeathTest, AnUnmodelledCallStopsTheMachineUnlessExpected) {
    EXPECT_DEATH(
        {
            winsim::Machine machine;
            WaitAlertably();
        },
        "WINSIM_UNMODELLED_CALL.*\n.*winsim_machine_tests: KeWaitForSingleObject: an alertable "
        "wait");

    winsim::Machine machine;
    winsim::ExpectUnmodelled("KeWaitForSingleObject");
    WaitAlertably();
    WaitAlertably();
    std::vector<std::string> uses = winsim::UnmodelledUses();
    ASSERT_EQ(uses.size(), 1u) << "recorded once";
    EXPECT_EQ(uses[0], "winsim_machine_tests: KeWaitForSingleObject: an alertable wait in a "
                       "driver (user APCs reach only programs' alertable waits)");
}

} // namespace
