// Kestrel's ports leaving while programs hold them: unplugs and ejects in either order, of one
// port or of all, before Plug and Play has handled the first; and what a surprise removal or a
// removal does to the reads and waits a program has pending. TestFunc sits above the ports and
// passes a program's reads and serial control down to them.

#include "port_io_fixture.h"

namespace kestreltest {
namespace {

// A program's overlapped handle on a port, through TestFunc's interface of that port.
HANDLE OpenThroughTestFunc(const std::u16string &instance) {
    for (const std::u16string &path : InterfacePaths(GUID_DEVINTERFACE_TESTFUNC))
        if (path.find(u"&" + instance + u"#{") != std::u16string::npos)
            return CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()),
                               GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
    return INVALID_HANDLE_VALUE;
}

// Two reads (one held by the read worker, one queued behind it) and a wait held by the wait
// worker, none of which any byte will end.
struct PendingRequests {
    std::vector<std::unique_ptr<Overlapped>> All;

    void Start(HANDLE port, PDEVICE_OBJECT device) {
        Timeouts(port, 0, 0, 0);
        ASSERT_TRUE(SetCommMask(port, EV_RXCHAR)) << GetLastError();
        All.push_back(StartRead(port, 4));
        All.push_back(StartRead(port, 4));
        All.push_back(StartWait(port));
        ASSERT_TRUE(WaitForWorker(device, false, true)) << "a read held and one queued";
        ASSERT_TRUE(WaitForWorker(device, true, false)) << "the wait held";
    }

    // Every one ends cancelled, with nothing transferred.
    void ExpectCancelled() {
        for (size_t i = 0; i < All.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(All[i]->Done(10s)) << "still pending";
            EXPECT_STATUS(All[i]->Status(), STATUS_CANCELLED);
            EXPECT_EQ(All[i]->Bytes(), 0u);
        }
    }
};

// A request the port refuses at once: the status its overlapped block shows.
NTSTATUS RefusedRead(HANDLE port) {
    Overlapped read;
    read.buffer.assign(4, '\0');
    EXPECT_FALSE(ReadFile(port, read.buffer.data(), 4, nullptr, &read.o));
    EXPECT_NE(GetLastError(), DWORD(ERROR_IO_PENDING));
    return read.Status();
}
NTSTATUS RefusedWait(HANDLE port) {
    Overlapped wait;
    EXPECT_FALSE(WaitCommEvent(port, &wait.mask, &wait.o));
    EXPECT_NE(GetLastError(), DWORD(ERROR_IO_PENDING));
    return wait.Status();
}

// ---------------------------------------------------------------------------------------------
// Unplug and eject before Plug and Play has handled the first

enum LeaveStep { UnplugTwelve, EjectTwelve, UnplugAll, EjectAll };
enum HandleUse { NoHandle, OpenHandle, PendingReads };

struct LeaveCase {
    std::string Name;
    std::vector<LeaveStep> Steps;
    HandleUse Handle;
};

std::vector<LeaveCase> LeaveCases() {
    const struct {
        const char *Name;
        std::vector<LeaveStep> Steps;
    } sequences[] = {
        {"UnplugThenEject", {UnplugTwelve, EjectTwelve}},
        {"EjectThenUnplug", {EjectTwelve, UnplugTwelve}},
        {"UnplugAllThenEjectAll", {UnplugAll, EjectAll}},
        {"EjectAllThenUnplugAll", {EjectAll, UnplugAll}},
    };
    const struct {
        const char *Name;
        HandleUse Use;
    } uses[] = {{"NoHandle", NoHandle}, {"HandleOpen", OpenHandle}, {"PendingReads", PendingReads}};
    std::vector<LeaveCase> cases;
    for (const auto &sequence : sequences)
        for (const auto &use : uses)
            cases.push_back({std::string(sequence.Name) + "_" + use.Name, sequence.Steps, use.Use});
    return cases;
}

class PortLeaveTest : public PortTest, public testing::WithParamInterface<LeaveCase> {};

// Port 12 (with port 11 beside it) is unplugged and ejected while Plug and Play's worker is
// held, so that it meets both at once when it goes on. No power request of the removal may
// fail (the machine would stop), the reads pending on 12 end, and the ports the steps named are
// gone once their handle is closed.
TEST_P(PortLeaveTest, LeavesWithoutStoppingTheMachine) {
    const LeaveCase &c = GetParam();
    ASSERT_EQ(Plug(11), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Plug(12), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    HANDLE port = INVALID_HANDLE_VALUE;
    PendingRequests pending;
    if (c.Handle != NoHandle) {
        port = OpenThroughTestFunc(u"12");
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    }
    if (c.Handle == PendingReads) {
        ASSERT_NO_FATAL_FAILURE(pending.Start(port, PortDevice(u"12")));
    }

    bool all = false;
    {
        PnpHold hold;
        for (LeaveStep step : c.Steps) {
            all |= step == UnplugAll || step == EjectAll;
            DWORD error = step == UnplugTwelve  ? Unplug(12)
                          : step == EjectTwelve ? Eject(12)
                          : step == UnplugAll   ? Unplug(0)
                                                : Eject(0);
            EXPECT_EQ(error, DWORD(ERROR_SUCCESS)) << "step " << int(step);
        }
    }
    machine->WaitForPnpIdle();
    pending.ExpectCancelled();

    if (port != INVALID_HANDLE_VALUE)
        CloseHandle(port);
    machine->WaitForPnpIdle();
    EXPECT_FALSE(PortWithInstance(u"12"));
    EXPECT_EQ(PortWithInstance(u"11").has_value(), !all);
    EXPECT_EQ(Count(), all ? 0u : 1u);
    EXPECT_EQ(winsim::LiveSystemThreads(), all ? 0u : 2u) << "the workers of the ports left";
}

INSTANTIATE_TEST_SUITE_P(Sequences, PortLeaveTest, testing::ValuesIn(LeaveCases()),
                         [](const testing::TestParamInfo<LeaveCase> &info) {
                             return info.param.Name;
                         });

// ---------------------------------------------------------------------------------------------
// What a surprise removal or a removal ends

enum RemovalEvent { UnplugPort, EjectPort, BusSurpriseRemoval };

struct RemovalCase {
    const char *Name;
    RemovalEvent Event;
};

class PortRemovalTest : public PortTest, public testing::WithParamInterface<RemovalCase> {};

// The program keeps its handle: Plug and Play's removal of the port waits for it (the unplug,
// the bus's surprise removal) or goes ahead without it (the eject, which TestFunc does not
// refuse). Either way the program's pending reads and its wait end at once, and new ones are
// refused, as Windows serial drivers do.
TEST_P(PortRemovalTest, EndsPendingReadsAndWaitsAndRefusesNewOnes) {
    const RemovalCase &c = GetParam();
    ASSERT_EQ(Plug(12), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    HANDLE port = OpenThroughTestFunc(u"12");
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    PDEVICE_OBJECT device = PortDevice(u"12");
    ASSERT_NE(device, nullptr);
    PendingRequests pending;
    ASSERT_NO_FATAL_FAILURE(pending.Start(port, device));

    switch (c.Event) {
        case UnplugPort:
            ASSERT_EQ(Unplug(12), DWORD(ERROR_SUCCESS));
            ASSERT_TRUE(WaitForLine("TestFunc: child 12 SURPRISE_REMOVAL"));
            break;
        case EjectPort:
            ASSERT_EQ(Eject(12), DWORD(ERROR_SUCCESS));
            ASSERT_TRUE(WaitForLine("TestFunc: child 12 REMOVE_DEVICE"));
            break;
        case BusSurpriseRemoval:
            machine->SurpriseRemoveDevice(bus);
            ASSERT_TRUE(WaitForLine("TestFunc: child 12 SURPRISE_REMOVAL"));
            break;
    }
    pending.ExpectCancelled();
    machine->WaitForPnpIdle();
    EXPECT_STATUS(RefusedRead(port), STATUS_DELETE_PENDING);
    EXPECT_STATUS(RefusedWait(port), STATUS_DELETE_PENDING);

    CloseHandle(port);
    machine->WaitForPnpIdle();
    EXPECT_FALSE(PortWithInstance(u"12"));
}

INSTANTIATE_TEST_SUITE_P(Events, PortRemovalTest,
                         testing::Values(RemovalCase{"Unplug", UnplugPort},
                                         RemovalCase{"Eject", EjectPort},
                                         RemovalCase{"BusSurpriseRemoval", BusSurpriseRemoval}),
                         [](const testing::TestParamInfo<RemovalCase> &info) {
                             return info.param.Name;
                         });

} // namespace
} // namespace kestreltest

namespace kestreltest {
namespace {

// A port disabled while a program holds it, and enabled again: the waits it refused meanwhile
// leave it free to take the program's next one.
TEST_F(PortTest, AWaitRefusedWhileThePortWasDisabledLeavesItTakingWaitsOnceEnabled) {
    ASSERT_EQ(Plug(12), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    HANDLE port = OpenThroughTestFunc(u"12");
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR)) << GetLastError();
    std::u16string instance = PortWithInstance(u"12")->InstanceId;
    ASSERT_TRUE(machine->DisableDevice(instance));
    EXPECT_STATUS(RefusedWait(port), STATUS_DELETE_PENDING);
    machine->EnableDevice(instance);
    machine->WaitForPnpIdle();
    ASSERT_TRUE(PortWithInstance(u"12")->Started);
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR)) << GetLastError();
    std::unique_ptr<Overlapped> wait = StartWait(port);
    EXPECT_FALSE(wait->Done(20ms)) << winsim::StatusText(wait->Status());
    ASSERT_TRUE(CancelIoEx(port, &wait->o));
    ASSERT_TRUE(wait->Done(5s));
    EXPECT_STATUS(wait->Status(), STATUS_CANCELLED);
    CloseHandle(port);
}

} // namespace
} // namespace kestreltest
