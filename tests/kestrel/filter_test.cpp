// The real-port filter and the distributor control codes, through the control program's
// requests on the bus, a program that holds the real port, and the real port's wire.
#include "filter_fixture.h"

#include <winsim/trace.h>

#include <atomic>
#include <thread>

namespace kestreltest {
namespace {

using namespace std::chrono_literals;

TEST_F(FilterTest, AttachCountsOneFilterAndTheStateFollowsItsSettingsAndTheDeviceAbove) {
    EXPECT_EQ(FilterCount(), 0u);
    EXPECT_EQ(FilterState(), ULONG{DISTRIBUTOR_STATE_NO_FILTER});
    ASSERT_STATUS(Attach("\\Device\\Serial0"), STATUS_SUCCESS);
    EXPECT_EQ(FilterCount(), 1u);
    EXPECT_EQ(FilterState(), 0u);
    EXPECT_STATUS(Attach("\\Device\\Serial0"), STATUS_DEVICE_ALREADY_ATTACHED);

    DWORD bytes = 0;
    ASSERT_STATUS(Apply(Settings(DISTRIBUTOR_MODE_READ), &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, sizeof(DistributorSettings));
    EXPECT_EQ(FilterState(), ULONG{DISTRIBUTOR_STATE_BUSY});

    // Another driver attached above the filter: reported, and the detach refuses to leave it
    // pointing at a deleted device.
    TestDriver above(u"AboveFilter");
    PDEVICE_OBJECT serialFdo = nullptr;
    {
        WCHAR serial[] = L"\\Device\\Serial0";
        UNICODE_STRING name = RTL_CONSTANT_STRING(serial);
        PFILE_OBJECT file = nullptr;
        ASSERT_STATUS(IoGetDeviceObjectPointer(&name, 0, &file, &serialFdo), STATUS_SUCCESS);
        PDEVICE_OBJECT top = above.AddDevice(PassDown(), serialFdo);
        ASSERT_NE(top, nullptr);
        ObDereferenceObject(file);
    }
    EXPECT_EQ(FilterState(), ULONG{DISTRIBUTOR_STATE_BUSY | DISTRIBUTOR_STATE_DEVICE_ABOVE});
    EXPECT_STATUS(Detach(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(FilterCount(), 1u);
    above.RemoveDevice(above.Object()->DeviceObject);

    ASSERT_STATUS(Stop(), STATUS_SUCCESS);
    EXPECT_EQ(FilterState(), 0u);
    ASSERT_STATUS(Detach(), STATUS_SUCCESS);
    EXPECT_EQ(FilterCount(), 0u);
    EXPECT_EQ(FilterState(), ULONG{DISTRIBUTOR_STATE_NO_FILTER});
    EXPECT_STATUS(Detach(), STATUS_DEVICE_DOES_NOT_EXIST);
    EXPECT_STATUS(Stop(), STATUS_DEVICE_DOES_NOT_EXIST);
    // Attach works again after a detach.
    ASSERT_STATUS(Attach("\\Device\\Serial0"), STATUS_SUCCESS);
    ASSERT_STATUS(Detach(), STATUS_SUCCESS);
}

// Attaches at the same time are serialised: exactly one wins, and one filter exists.
TEST_F(FilterTest, OfTwoAttachesAtOnceExactlyOneWins) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        NTSTATUS first = 0, second = 0;
        std::thread a([&] { first = Attach("\\Device\\Serial0"); });
        std::thread b([&] { second = Attach("\\Device\\Serial0"); });
        a.join();
        b.join();
        EXPECT_TRUE((first == STATUS_SUCCESS) != (second == STATUS_SUCCESS))
            << std::hex << first << " " << second;
        EXPECT_EQ(FilterCount(), 1u);
        ASSERT_STATUS(Detach(), STATUS_SUCCESS);
    }
}

TEST_F(FilterTest, SettingsWithoutAFilterStillApplyTheRoutingAndPacing) {
    DistributorSettings s = Settings(0x81 & 0x7F);
    s.PacingOff = 1;
    s.TargetPort = 5;
    EXPECT_STATUS(Apply(s), STATUS_DEVICE_DOES_NOT_EXIST);
    DWORD bytes = 0;
    EXPECT_STATUS(Distribute(IOCTL_DISTRIBUTOR_SET_ROUTING, &s, sizeof s, nullptr, 0, &bytes),
                  STATUS_SUCCESS);
    EXPECT_EQ(bytes, sizeof s);
    EXPECT_STATUS(Distribute(IOCTL_DISTRIBUTOR_SET_ROUTING, &s, sizeof s - 1),
                  STATUS_INVALID_PARAMETER);
    ULONG small = 0;
    EXPECT_STATUS(Distribute(IOCTL_DISTRIBUTOR_GET_FILTER_COUNT, nullptr, 0, &small, 2),
                  STATUS_BUFFER_TOO_SMALL);
}

// A program may hand any output buffer, aligned or not: the queries store their value as bytes
// (a misaligned store is undefined behaviour, which the sanitizer build stops on).
TEST_F(FilterTest, QueriesAnswerIntoAnOutputBufferAtAnOddAddress) {
    alignas(8) unsigned char buffer[16] = {};
    DWORD bytes = 0;
    EXPECT_STATUS(Distribute(IOCTL_DISTRIBUTOR_GET_FILTER_STATE, nullptr, 0, buffer + 1, 4, &bytes),
                  STATUS_SUCCESS);
    EXPECT_EQ(bytes, 4u);
    ULONG state = 0;
    std::memcpy(&state, buffer + 1, 4);
    EXPECT_EQ(state, ULONG(DISTRIBUTOR_STATE_NO_FILTER));
    EXPECT_STATUS(Distribute(IOCTL_DISTRIBUTOR_GET_FILTER_COUNT, nullptr, 0, buffer + 7, 4, &bytes),
                  STATUS_SUCCESS);
    EXPECT_EQ(buffer[7] | buffer[8] | buffer[9] | buffer[10], 0);
}

struct RefusedAttach {
    const char *Name;
    std::vector<char> Input;
    NTSTATUS Expected;
};

class FilterRefusalTest : public FilterTest, public testing::WithParamInterface<RefusedAttach> {};

// Each refusal leaves no filter and no device behind.
TEST_P(FilterRefusalTest, AttachIsRefusedAndLeavesNothing) {
    const RefusedAttach &c = GetParam();
    machine->AddSerialPort({5, true}); // \Device\Serial1, direct I/O
    HANDLE held = INVALID_HANDLE_VALUE;
    if (std::string(c.Name) == "held")
        held = CreateFileW(L"COM1", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    std::vector<char> input = c.Input;
    if (std::string(c.Name) == "guarded") {
        // A device only the system may open: the attach is made on the caller's rights, an
        // administrator's here, never on the driver's own.
        winsim::DeviceProperties properties = InfProperties();
        properties.Exclusive.reset();
        properties.Security.emplace(u"D:P(A;;GA;;;SY)");
        std::u16string guarded = machine->AddRootDevice(u"root\\guarded", u"TestFunc", properties);
        machine->WaitForPnpIdle();
        winsim::pnp::DeviceNode *node = winsim::pnp::NodeOfInstance(guarded);
        ASSERT_NE(node, nullptr);
        std::string name = Utf8(node->Pdo->DeviceObjectExtension->Name);
        input.assign(name.begin(), name.end());
        input.push_back('\0');
    }
    if (std::string(c.Name) == "own") {
        // A second bus, which nobody holds open: its device's name opens Kestrel's own stack.
        std::u16string second = machine->AddRootDevice(kBusHardwareId, u"Kestrel", InfProperties());
        machine->WaitForPnpIdle();
        winsim::pnp::DeviceNode *node = winsim::pnp::NodeOfInstance(second);
        ASSERT_NE(node, nullptr);
        std::string name = Utf8(node->Pdo->DeviceObjectExtension->Name);
        input.assign(name.begin(), name.end());
        input.push_back('\0');
    }
    size_t devices = winsim::io::LiveDeviceObjects();
    EXPECT_STATUS(
        Distribute(IOCTL_DISTRIBUTOR_ATTACH_FILTER, input.data(), static_cast<DWORD>(input.size())),
        c.Expected);
    EXPECT_EQ(FilterCount(), 0u);
    EXPECT_EQ(FilterState(), ULONG{DISTRIBUTOR_STATE_NO_FILTER});
    EXPECT_EQ(winsim::io::LiveDeviceObjects(), devices);
    if (held != INVALID_HANDLE_VALUE)
        CloseHandle(held);
}

std::vector<char> Name(const char *text) {
    return std::vector<char>(text, text + strlen(text) + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, FilterRefusalTest,
    testing::Values(
        RefusedAttach{"direct", Name("\\Device\\Serial1"), STATUS_PORT_CONNECTION_REFUSED},
        RefusedAttach{"missing", Name("\\Device\\Serial9"), STATUS_OBJECT_NAME_NOT_FOUND},
        RefusedAttach{"held", Name("\\Device\\Serial0"), STATUS_ACCESS_DENIED},
        RefusedAttach{"empty", {}, STATUS_INVALID_PARAMETER},
        RefusedAttach{"unterminated", {'\\', 'D'}, STATUS_INVALID_PARAMETER},
        RefusedAttach{"guarded", {}, STATUS_ACCESS_DENIED},
        // One of the driver's own stacks: a port's write would come back to it for ever.
        RefusedAttach{"own", {}, STATUS_INVALID_PARAMETER}),
    [](const auto &info) { return std::string(info.param.Name); });

// Mode 0: what the real port's user reads reaches the open ports numbered up to 8, except the
// excluded one; failed, empty and write transfers copy nothing.
TEST_F(FilterTest, ModeZeroCopiesWhatTheOwnerReadsToTheOpenPortsUpToEightButTheExcluded) {
    ReceiveBuffer *one = PlugOpenPort(1);
    ReceiveBuffer *two = PlugOpenPort(2);
    ReceiveBuffer *nine = PlugOpenPort(9);
    ReceiveBuffer *closed = PlugOpenPort(3);
    ASSERT_TRUE(one && two && nine && closed);
    closed->Enable(FALSE);
    ASSERT_STATUS(Attach("\\Device\\Serial0"), STATUS_SUCCESS);
    OpenOwner();
    // Before any settings: the owner's reads pass and nothing is copied.
    OwnerTimeouts(0, 0, 5000);
    serial->Send("early");
    EXPECT_EQ(OwnerRead(5), "early");
    EXPECT_EQ(Take(one), "");

    ASSERT_STATUS(Apply(Settings(DISTRIBUTOR_MODE_READ, 2)), STATUS_SUCCESS);
    serial->Send("hello");
    EXPECT_EQ(OwnerRead(5), "hello");
    EXPECT_EQ(Take(one), "hello");
    EXPECT_EQ(Take(two), "") << "the excluded port";
    EXPECT_EQ(Take(nine), "") << "ports above 8 never receive";
    EXPECT_EQ(Take(closed), "") << "a closed port stores nothing";

    // A read that times out with part of its length copies that part; one with nothing, nothing.
    OwnerTimeouts(0, 0, 200);
    serial->Send("abc");
    EXPECT_EQ(OwnerRead(8), "abc");
    EXPECT_EQ(Take(one), "abc");
    EXPECT_EQ(OwnerRead(8), "");
    EXPECT_EQ(Take(one), "");
    // Writes copy nothing in mode 0.
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(owner, "out", 3, &n, nullptr));
    ASSERT_TRUE(serial->WaitSent(3, 5s));
    EXPECT_EQ(Take(one), "");

    // Stop ends the copies, a new block starts them again.
    ASSERT_STATUS(Stop(), STATUS_SUCCESS);
    serial->Send("quiet");
    EXPECT_EQ(OwnerRead(5), "quiet");
    EXPECT_EQ(Take(one), "");
    ASSERT_STATUS(Apply(Settings(DISTRIBUTOR_MODE_READ, 2)), STATUS_SUCCESS);
    serial->Send("again");
    EXPECT_EQ(OwnerRead(5), "again");
    EXPECT_EQ(Take(one), "again");
    // Mode 2 copies nothing.
    ASSERT_STATUS(Apply(Settings(2)), STATUS_SUCCESS);
    serial->Send("mode2");
    EXPECT_EQ(OwnerRead(5), "mode2");
    EXPECT_EQ(Take(one), "");
}

// A read that fails after part of its data arrived passes back unchanged and copies nothing.
TEST_F(FilterTest, AFailedReadCopiesNothing) {
    ReceiveBuffer *one = PlugOpenPort(1);
    ASSERT_TRUE(one);
    ASSERT_STATUS(Attach("\\Device\\Serial0"), STATUS_SUCCESS);
    ASSERT_STATUS(Apply(Settings(DISTRIBUTOR_MODE_READ)), STATUS_SUCCESS);
    OpenOwner(true);
    char buffer[4];
    OVERLAPPED read{};
    read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(ReadFile(owner, buffer, sizeof buffer, nullptr, &read));
    serial->Send("ab");
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (SERIALPERF_STATS stats{}; stats.ReceivedCount < 2;) {
        DWORD bytes = 0;
        OVERLAPPED control{};
        control.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DeviceIoControl(owner, IOCTL_SERIAL_GET_STATS, nullptr, 0, &stats, sizeof stats, nullptr,
                        &control);
        GetOverlappedResult(owner, &control, &bytes, TRUE);
        CloseHandle(control.hEvent);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    ASSERT_TRUE(CancelIoEx(owner, &read));
    DWORD got = 0;
    EXPECT_FALSE(GetOverlappedResult(owner, &read, &got, TRUE));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_OPERATION_ABORTED});
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(Take(one), "");
    CloseHandle(read.hEvent);
}

// Mode 1: what the real port's user writes, and its immediate characters, reach the ports.
TEST_F(FilterTest, ModeOneCopiesWhatTheOwnerWritesAndItsImmediateCharacters) {
    ReceiveBuffer *four = PlugOpenPort(4);
    ReceiveBuffer *zero = PlugOpenPort(0);
    ASSERT_TRUE(four && zero);
    ASSERT_STATUS(Attach("\\Device\\Serial0"), STATUS_SUCCESS);
    OpenOwner();
    ASSERT_STATUS(Apply(Settings(DISTRIBUTOR_MODE_WRITE)), STATUS_SUCCESS);
    std::string twenty = "0123456789abcdefghij";
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(owner, twenty.data(), 20, &n, nullptr));
    EXPECT_EQ(Take(four), twenty);
    EXPECT_EQ(Take(zero), twenty) << "port 0 is numbered 8 or below";
    ASSERT_TRUE(TransmitCommChar(owner, 'Z'));
    EXPECT_EQ(Take(four), "Z");
    ASSERT_TRUE(serial->WaitSent(21, 5s));
    EXPECT_EQ(serial->TakeSent(), twenty + "Z");
    // Reads copy nothing in mode 1.
    OwnerTimeouts(0, 0, 5000);
    serial->Send("in");
    EXPECT_EQ(OwnerRead(2), "in");
    EXPECT_EQ(Take(four), "");
}

TEST_F(FilterTest, ASurpriseRemovedRealPortFailsLateReadsPassesTheCloseAndTakesTheFilter) {
    ASSERT_STATUS(Attach("\\Device\\Serial0"), STATUS_SUCCESS);
    OpenOwner(true);
    ASSERT_STATUS(Apply(Settings(DISTRIBUTOR_MODE_READ)), STATUS_SUCCESS);
    // A read pending in the real port when it goes comes back through the filter.
    char buffer[4];
    OVERLAPPED pending{};
    pending.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(ReadFile(owner, buffer, sizeof buffer, nullptr, &pending));
    std::u16string instance = SerialInstance();
    machine->SurpriseRemoveDevice(instance);
    EXPECT_EQ(WaitForSingleObject(pending.hEvent, 5000), DWORD{WAIT_OBJECT_0});
    EXPECT_STATUS(static_cast<NTSTATUS>(pending.Internal), STATUS_CANCELLED);
    OVERLAPPED late{};
    late.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(ReadFile(owner, buffer, sizeof buffer, nullptr, &late));
    EXPECT_STATUS(static_cast<NTSTATUS>(late.Internal), STATUS_DELETE_PENDING);
    EXPECT_EQ(FilterCount(), 1u) << "the filter stays until the removal";
    CloseHandle(owner);
    owner = INVALID_HANDLE_VALUE;
    machine->WaitForPnpIdle();
    EXPECT_FALSE(machine->Device(instance).has_value());
    EXPECT_EQ(FilterCount(), 0u);
    EXPECT_EQ(FilterState(), ULONG{DISTRIBUTOR_STATE_NO_FILTER});
    CloseHandle(pending.hEvent);
    CloseHandle(late.hEvent);
}

// After the real port's surprise removal, its owner's cleanup still reaches the real port's
// driver, which must end the owner's requests, and power requests go on down the stack, as
// every power request must reach the device's bus driver (here those the device's power policy
// owner asks for as it goes).
TEST_F(FilterTest, ASurpriseRemovedRealPortStillGetsItsOwnersCleanupAndPowerRequests) {
    ASSERT_STATUS(Attach("\\Device\\Serial0"), STATUS_SUCCESS);
    OpenOwner(true);
    std::u16string instance = SerialInstance();
    winsim::pnp::DeviceNode *node = winsim::pnp::NodeOfInstance(instance);
    ASSERT_NE(node, nullptr);
    PDEVICE_OBJECT pdo = node->Pdo;
    machine->SurpriseRemoveDevice(instance);
    machine->WaitForPnpIdle();
    ASSERT_TRUE(winsim::SetTraceChannels("io"));
    winsim::StartTraceCapture();
    struct Answer {
        HANDLE Done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        NTSTATUS Status = STATUS_PENDING;
    };
    auto request = [&](UCHAR minor) {
        Answer answer;
        POWER_STATE d3;
        d3.DeviceState = PowerDeviceD3;
        PoRequestPowerIrp(
            pdo, minor, d3,
            [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
                auto *a = static_cast<Answer *>(context);
                a->Status = status->Status;
                SetEvent(a->Done);
            },
            &answer, nullptr);
        EXPECT_EQ(WaitForSingleObject(answer.Done, 5000), DWORD(WAIT_OBJECT_0));
        CloseHandle(answer.Done);
        return answer.Status;
    };
    // A query may fail; a set must not, so it is only sent once the query passed.
    NTSTATUS query = request(IRP_MN_QUERY_POWER);
    EXPECT_STATUS(query, STATUS_SUCCESS);
    if (NT_SUCCESS(query)) {
        EXPECT_STATUS(request(IRP_MN_SET_POWER), STATUS_SUCCESS);
    }
    CloseHandle(owner);
    owner = INVALID_HANDLE_VALUE;
    std::string trace = winsim::CapturedTrace();
    winsim::StopTraceCapture();
    winsim::SetTraceChannels("");
    for (const char *sent :
         {"IRP_MJ_POWER IRP_MN_QUERY_POWER", "IRP_MJ_POWER IRP_MN_SET_POWER", "IRP_MJ_CLEANUP"}) {
        std::string line = std::string("send ") + sent;
        bool reached = false;
        for (size_t at = trace.find(line); at != std::string::npos && !reached;
             at = trace.find(line, at + 1)) {
            size_t end = trace.find('\n', at);
            reached = trace.substr(at, end - at).find("to \\Device\\Serial0 ") != std::string::npos;
        }
        EXPECT_TRUE(reached) << sent << " did not reach the real port's driver";
    }
    machine->WaitForPnpIdle();
    EXPECT_FALSE(machine->Device(instance).has_value());
    EXPECT_EQ(FilterCount(), 0u);
}

// A settings block takes effect whole: while the control program switches between two blocks,
// every transfer the owner reads is copied under one of them, never under the mode of one with
// the exclusion of the other.
TEST_F(FilterTest, EveryTransferIsCopiedUnderOneWholeSettingsBlock) {
    ReceiveBuffer *one = PlugOpenPort(1);
    ReceiveBuffer *two = PlugOpenPort(2);
    ASSERT_TRUE(one && two);
    ASSERT_STATUS(Attach("\\Device\\Serial0"), STATUS_SUCCESS);
    // Reads copied, all but port 1; or writes copied, all but port 2: reads never reach port 1.
    DistributorSettings reads = Settings(DISTRIBUTOR_MODE_READ, 1);
    DistributorSettings writes = Settings(DISTRIBUTOR_MODE_WRITE, 2);
    ASSERT_STATUS(Apply(reads), STATUS_SUCCESS);
    OpenOwner();
    OwnerTimeouts(MAXDWORD, MAXDWORD, 1000);
    std::atomic<bool> done{false};
    std::thread control([&] {
        for (bool flip = false; !done; flip = !flip)
            EXPECT_STATUS(Apply(flip ? writes : reads), STATUS_SUCCESS);
    });
    std::string copied;
    for (int round = 0; round < 400; ++round) {
        serial->Send("x");
        ASSERT_EQ(OwnerRead(1), "x");
        copied += Take(two);
        ASSERT_EQ(Take(one), "") << "a read was copied under a torn block, round " << round;
    }
    done = true;
    control.join();
    EXPECT_FALSE(copied.empty()) << "no read was copied under the reads' block";
}

// The distributor's requests hold their lock inside a critical region: the holder's normal
// kernel APCs, the one that suspends a thread among them, wait until it lets go, so that a
// suspended program never stalls the routed writes and the bus's removal. Seen from the target's
// driver, which the attach opens while it holds the lock.
TEST_F(FilterTest, TheDistributorLockIsHeldWithNormalKernelApcsDisabled) {
    std::atomic<int> opens{0}, disabled{0};
    TestDriver target(u"LockedOpen");
    PDEVICE_OBJECT device = target.AddDevice(
        [&](PDEVICE_OBJECT, PIRP irp) {
            if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE) {
                ++opens;
                disabled += KeAreApcsDisabled() ? 1 : 0;
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        },
        nullptr, L"\\Device\\LockedOpen");
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(KeAreApcsDisabled());
    ASSERT_STATUS(Attach("\\Device\\LockedOpen"), STATUS_SUCCESS);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(disabled, 1) << "the lock's holder can be suspended";
    ASSERT_STATUS(Detach(), STATUS_SUCCESS);
}

// The real port's own rebalance passes the filter both ways: the stop is never refused.
TEST_F(FilterTest, TheRealPortStopsAndStartsAgainThroughTheFilter) {
    ReceiveBuffer *one = PlugOpenPort(1);
    ASSERT_STATUS(Attach("\\Device\\Serial0"), STATUS_SUCCESS);
    ASSERT_TRUE(machine->RebalanceDevice(SerialInstance()));
    ASSERT_STATUS(Apply(Settings(DISTRIBUTOR_MODE_READ)), STATUS_SUCCESS);
    OpenOwner();
    OwnerTimeouts(0, 0, 5000);
    serial->Send("after");
    EXPECT_EQ(OwnerRead(5), "after");
    EXPECT_EQ(Take(one), "after");
}

TEST_F(FilterTest, TheFilterFollowsTheRealPortToSleepAndBack) {
    ReceiveBuffer *one = PlugOpenPort(1);
    ASSERT_STATUS(Attach("\\Device\\Serial0"), STATUS_SUCCESS);
    ASSERT_STATUS(Apply(Settings(DISTRIBUTOR_MODE_READ)), STATUS_SUCCESS);
    OpenOwner();
    OwnerTimeouts(0, 0, 5000);
    machine->Sleep();
    machine->Wake();
    serial->Send("awake");
    EXPECT_EQ(OwnerRead(5), "awake");
    EXPECT_EQ(Take(one), "awake");
}

// Ports plugged in and out while the owner's reads fan out: a port leaving waits for a put
// into its ring to finish, and a walk never meets a port that is gone.
TEST_F(FilterTest, PortsComeAndGoWhileReadsFanOut) {
    ReceiveBuffer *two = PlugOpenPort(2);
    ASSERT_TRUE(two);
    ASSERT_STATUS(Attach("\\Device\\Serial0"), STATUS_SUCCESS);
    ASSERT_STATUS(Apply(Settings(DISTRIBUTOR_MODE_READ)), STATUS_SUCCESS);
    OpenOwner();
    OwnerTimeouts(MAXDWORD, MAXDWORD, 1000);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::string got;
        while (!done) {
            serial->Send("x");
            got += OwnerRead(1);
        }
    });
    for (int round = 0; round < 10; ++round) {
        ASSERT_EQ(Plug(1), DWORD(ERROR_SUCCESS));
        machine->WaitForPnpIdle();
        ASSERT_EQ(Unplug(1), DWORD(ERROR_SUCCESS));
        machine->WaitForPnpIdle();
    }
    done = true;
    reader.join();
    EXPECT_FALSE(Take(two).empty());
}

TEST_F(FilterTest, TheRealPortsUserKeepsWorkingWhenTheBusGoes) {
    ReceiveBuffer *one = PlugOpenPort(1);
    ASSERT_TRUE(one);
    ASSERT_STATUS(Attach("\\Device\\Serial0"), STATUS_SUCCESS);
    ASSERT_STATUS(Apply(Settings(DISTRIBUTOR_MODE_READ)), STATUS_SUCCESS);
    OpenOwner();
    OwnerTimeouts(0, 0, 5000);
    CloseBus();
    ASSERT_TRUE(machine->UninstallDevice(bus));
    serial->Send("still");
    EXPECT_EQ(OwnerRead(5), "still");
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(owner, "ok", 2, &n, nullptr));
    ASSERT_TRUE(serial->WaitSent(2, 5s));
}

// A detach while hooked reads complete from the real port's DPCs: each completion finds the
// filter's record alive, and nothing is left at shutdown.
TEST_F(FilterTest, DetachRacingRealPortCompletionsAtDispatchLevel) {
    ReceiveBuffer *one = PlugOpenPort(1);
    ASSERT_TRUE(one);
    OpenOwner(true);
    CloseHandle(owner); // the attach needs the port closed; the owner opens again after
    owner = INVALID_HANDLE_VALUE;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_STATUS(Attach("\\Device\\Serial0"), STATUS_SUCCESS);
        ASSERT_STATUS(Apply(Settings(DISTRIBUTOR_MODE_READ)), STATUS_SUCCESS);
        OpenOwner(true);
        char buffer[2];
        OVERLAPPED read{};
        read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        EXPECT_FALSE(ReadFile(owner, buffer, sizeof buffer, nullptr, &read));
        serial->Send("rr");
        EXPECT_STATUS(Detach(), STATUS_SUCCESS);
        EXPECT_EQ(WaitForSingleObject(read.hEvent, 5000), DWORD{WAIT_OBJECT_0});
        EXPECT_STATUS(static_cast<NTSTATUS>(read.Internal), STATUS_SUCCESS);
        CloseHandle(read.hEvent);
        CloseHandle(owner);
        owner = INVALID_HANDLE_VALUE;
        Take(one);
    }
}

// Every allocation the attach makes, failed in turn: each failure leaves no filter and no
// device, and the first run without a failure attaches.
TEST_F(FilterTest, AnAttachWhoseAllocationsFailLeavesNothingBehind) {
    size_t devices = winsim::io::LiveDeviceObjects();
    for (ULONG skip = 0;; ++skip) {
        SCOPED_TRACE(skip);
        ASSERT_LT(skip, 200u);
        uint64_t before = winsim::PoolFailuresInjected();
        std::string name = "\\Device\\Serial0";
        NTSTATUS status =
            Distribute(IOCTL_DISTRIBUTOR_ATTACH_FILTER, name.c_str(), DWORD(name.size() + 1),
                       nullptr, 0, nullptr, [&] { winsim::FailPoolAllocations(1, 0, skip); });
        bool injected = winsim::PoolFailuresInjected() != before;
        if (!injected) {
            ASSERT_STATUS(status, STATUS_SUCCESS);
            EXPECT_EQ(FilterCount(), 1u);
            ASSERT_STATUS(Detach(), STATUS_SUCCESS);
            break;
        }
        if (NT_SUCCESS(status)) {
            ASSERT_STATUS(Detach(), STATUS_SUCCESS); // a failure the attach could take
        } else {
            EXPECT_EQ(FilterCount(), 0u);
        }
        EXPECT_EQ(winsim::io::LiveDeviceObjects(), devices);
    }
}

} // namespace
} // namespace kestreltest
