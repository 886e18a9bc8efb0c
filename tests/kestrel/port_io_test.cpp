// The virtual ports' open, read and write, through the Win32 calls of a serial program.
#include "port_io_fixture.h"

namespace kestreltest {
namespace {

constexpr DWORD MAX = MAXDWORD;

TEST_F(PortIoTest, AnOpenStartsEmptyAndAFlushEmptiesTheRingWhileAReadWaits) {
    HANDLE nine = OpenPort(9);
    HANDLE ten = OpenPort(10);
    ASSERT_EQ(Write(nine, "before"), STATUS_SUCCESS);
    EXPECT_EQ(InQueue(ten), 6u);
    // Opened again, the port has a fresh ring: what it held is gone.
    Close(ten);
    ten = OpenPort(10, false);
    EXPECT_EQ(InQueue(ten), 0u);

    ASSERT_EQ(Write(nine, "abc"), STATUS_SUCCESS);
    Timeouts(ten, 0, 0, 0);
    std::unique_ptr<Overlapped> read = StartRead(ten, 5);
    EXPECT_TRUE(FlushFileBuffers(ten)) << GetLastError();
    EXPECT_EQ(InQueue(ten), 0u);
    EXPECT_FALSE(read->Done(50ms)) << "the read goes on waiting";
    ASSERT_EQ(Write(nine, "vwxyz"), STATUS_SUCCESS);
    ASSERT_TRUE(read->Done(5s));
    EXPECT_STATUS(read->Status(), STATUS_SUCCESS);
    EXPECT_EQ(read->Data(), "vwxyz");
}

// A read of each kind the port's timeouts choose: what it returns and when. `held` is in the
// ring before the read; `arriving` comes after `after` ms.
struct ReadCase {
    const char *Name;
    DWORD Interval, Multiplier, Constant;
    DWORD Length;
    std::string Held;
    std::string Arriving;
    int After;
    NTSTATUS Status;
    std::string Returned;
    long long AtLeastMs;
};

class ReadKindTest : public PortIoTest, public testing::WithParamInterface<ReadCase> {};

TEST_P(ReadKindTest, ReturnsWhatItsKindSaysWhenItSays) {
    const ReadCase &c = GetParam();
    HANDLE nine = OpenPort(9);
    HANDLE ten = OpenPort(10);
    Timeouts(ten, c.Interval, c.Multiplier, c.Constant);
    if (!c.Held.empty()) {
        ASSERT_EQ(Write(nine, c.Held), STATUS_SUCCESS);
    }
    std::unique_ptr<Overlapped> read = StartRead(ten, c.Length);
    if (!c.Arriving.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.After));
        ASSERT_EQ(Write(nine, c.Arriving), STATUS_SUCCESS);
    }
    ASSERT_TRUE(read->Done(10s));
    EXPECT_STATUS(read->Status(), c.Status);
    EXPECT_EQ(read->Data(), c.Returned);
    // The ring's clock ticks at the millisecond while a port is open: a timer may end up to a
    // tick early as the clock reads it.
    EXPECT_GE(read->Elapsed(), c.AtLeastMs > 2 ? c.AtLeastMs - 2 : 0);
    EXPECT_LT(read->Elapsed(), c.AtLeastMs + 3000);
}

INSTANTIATE_TEST_SUITE_P(
    , ReadKindTest,
    testing::Values(ReadCase{"ImmediateWithNothing", MAX, 0, 0, 10, "", "", 0, STATUS_SUCCESS, "",
                             0},
                    ReadCase{"ImmediateWhenTheConstantIsEndless", MAX, 5, MAX, 10, "abc", "", 0,
                             STATUS_SUCCESS, "abc", 0},
                    ReadCase{"AnyDataTakesWhatIsHeld", MAX, 10, 100, 10, "abcd", "", 0,
                             STATUS_SUCCESS, "abcd", 0},
                    ReadCase{"AnyDataTakesTheFirstArrival", MAX, 10, 2000, 10, "", "xy", 50,
                             STATUS_SUCCESS, "xy", 50},
                    ReadCase{"AnyDataTimesOutAfterItsTotal", MAX, 10, 100, 10, "", "", 0,
                             STATUS_TIMEOUT, "", 200},
                    ReadCase{"FirstByteTakesOneOfWhatIsHeld", MAX, MAX, 500, 10, "abcde", "", 0,
                             STATUS_SUCCESS, "a", 0},
                    ReadCase{"FirstByteTakesOneOfTheFirstArrival", MAX, MAX, 2000, 10, "", "xy", 50,
                             STATUS_SUCCESS, "x", 50},
                    ReadCase{"FirstByteTimesOutAfterTheConstant", MAX, MAX, 300, 10, "", "", 0,
                             STATUS_TIMEOUT, "", 300},
                    ReadCase{"TotalOnlyTimesOutWithWhatIsHeld", 0, 0, 200, 10, "abc", "", 0,
                             STATUS_TIMEOUT, "abc", 200},
                    ReadCase{"TotalOnlyCountsTheMultiplierPerByte", 0, 20, 0, 10, "abc", "", 0,
                             STATUS_TIMEOUT, "abc", 200},
                    ReadCase{"TotalOnlyCompletesWhenTheLengthIsHeld", 0, 0, 2000, 5, "abc", "defg",
                             50, STATUS_SUCCESS, "abcde", 50},
                    // The interval runs only once a byte has come.
                    ReadCase{"IntervalOnlyEndsAnIntervalAfterTheLastByte", 50, 0, 0, 10, "", "abc",
                             100, STATUS_TIMEOUT, "abc", 150},
                    ReadCase{"IntervalAndTotalEndsAtTheTotalWithoutBytes", 50, 0, 300, 10, "", "",
                             0, STATUS_TIMEOUT, "", 300},
                    ReadCase{"UnboundedWaitsForTheWholeLength", 0, 0, 0, 10, "abcd", "efghij", 100,
                             STATUS_SUCCESS, "abcdefghij", 100}),
    [](const testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.Name); });

// A total timeout too long for the clock's arithmetic is one that never runs out.
TEST_F(PortIoTest, AReadWhoseTotalTimeoutOverflowsWaitsInsteadOfTimingOutAtOnce) {
    HANDLE nine = OpenPort(9);
    HANDLE ten = OpenPort(10);
    Timeouts(ten, 0, 0xFFFFFFFE, 0xFFFFFFFE);
    ASSERT_EQ(Write(nine, "abc"), STATUS_SUCCESS);
    std::unique_ptr<Overlapped> read = StartRead(ten, 1 << 20);
    EXPECT_FALSE(read->Done(200ms));
    ASSERT_TRUE(CancelIoEx(ten, &read->o)) << GetLastError();
    ASSERT_TRUE(read->Done(5s));
    EXPECT_STATUS(read->Status(), STATUS_CANCELLED);
    EXPECT_EQ(InQueue(ten), 3u) << "a cancelled read takes nothing";
}

// The first read goes to the port's read worker; the second waits in the queue behind it.
TEST_F(PortIoTest, CancellingAQueuedReadEndsItAtOnceAndAHeldOneWithinMilliseconds) {
    HANDLE ten = OpenPort(10);
    Timeouts(ten, 0, 0, 0);
    std::unique_ptr<Overlapped> held = StartRead(ten, 4);
    std::unique_ptr<Overlapped> queued = StartRead(ten, 4);
    ASSERT_TRUE(WaitForWorker(PortDevice(u"10"), false, true));

    auto start = Clock::now();
    ASSERT_TRUE(CancelIoEx(ten, &queued->o));
    ASSERT_TRUE(queued->Done(5s));
    EXPECT_STATUS(queued->Status(), STATUS_CANCELLED);
    EXPECT_FALSE(held->Done(0ms));
    ASSERT_TRUE(CancelIoEx(ten, &held->o));
    ASSERT_TRUE(held->Done(5s));
    EXPECT_STATUS(held->Status(), STATUS_CANCELLED);
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(PortIoTest, ClosingTheLastHandleCancelsEveryReadAndWaitOfThePort) {
    HANDLE nine = OpenPort(9);
    HANDLE ten = OpenPort(10);
    Timeouts(ten, 0, 0, 0);
    ASSERT_TRUE(SetCommMask(ten, EV_RXFLAG));
    std::vector<std::unique_ptr<Overlapped>> reads;
    for (int i = 0; i < 3; ++i)
        reads.push_back(StartRead(ten, 100));
    std::unique_ptr<Overlapped> wait = StartWait(ten);
    Close(ten);
    for (auto &read : reads) {
        ASSERT_TRUE(read->Done(5s));
        EXPECT_STATUS(read->Status(), STATUS_CANCELLED);
    }
    ASSERT_TRUE(wait->Done(5s));
    EXPECT_STATUS(wait->Status(), STATUS_CANCELLED);
    // Closed, the port drops what its partner sends.
    EXPECT_EQ(Write(nine, "lost"), STATUS_SUCCESS);
    ten = OpenPort(10, false);
    EXPECT_EQ(InQueue(ten), 0u);
}

// The port is not exclusive: each handle's close ends the requests made on it, the one the read
// worker holds included, and leaves the other handle's requests and the ring to it; an open
// while another handle waits leaves its mask and its wait alone.
TEST_F(PortIoTest, ClosingOneOfTwoHandlesEndsOnlyItsOwnRequestsAndTheRingGoesOnFilling) {
    HANDLE nine = OpenPort(9);
    HANDLE staying = OpenPort(10);
    Timeouts(staying, 0, 0, 0);
    ASSERT_TRUE(SetCommMask(staying, EV_RXCHAR));
    std::unique_ptr<Overlapped> wait = StartWait(staying);
    ASSERT_TRUE(WaitForWorker(PortDevice(u"10"), true, false));
    HANDLE closing = OpenPort(10, false);
    std::unique_ptr<Overlapped> held = StartRead(closing, 4);
    ASSERT_TRUE(WaitForWorker(PortDevice(u"10"), false, false));
    std::unique_ptr<Overlapped> others = StartRead(staying, 4);
    std::unique_ptr<Overlapped> queued = StartRead(closing, 4);

    Close(closing);
    ASSERT_TRUE(held->Done(5s) && queued->Done(5s));
    EXPECT_STATUS(held->Status(), STATUS_CANCELLED);
    EXPECT_STATUS(queued->Status(), STATUS_CANCELLED);
    EXPECT_FALSE(others->Done(20ms) || wait->Done(0ms)) << "the other handle's requests go on";
    ASSERT_EQ(Write(nine, "abcd"), STATUS_SUCCESS);
    ASSERT_TRUE(others->Done(5s) && wait->Done(5s));
    EXPECT_STATUS(others->Status(), STATUS_SUCCESS);
    EXPECT_EQ(others->Data(), "abcd");
    EXPECT_EQ(wait->mask, DWORD(EV_RXCHAR)) << "the mask is the staying handle's still";
}

// A program that closes the port while the worker holds its read and opens it again at once:
// the old read ends cancelled, and the new session gets every byte sent to it.
TEST_F(PortIoTest, APortClosedAndOpenedAgainAtOnceGivesTheNewSessionItsData) {
    HANDLE nine = OpenPort(9);
    HANDLE ten = OpenPort(10);
    Timeouts(ten, 0, 0, 0);
    PDEVICE_OBJECT device = PortDevice(u"10");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::unique_ptr<Overlapped> old = StartRead(ten, 4);
        ASSERT_TRUE(WaitForWorker(device, false, false));
        Close(ten);
        ten = OpenPort(10, false);
        ASSERT_TRUE(old->Done(2s)) << "the closed handle's read was never cancelled";
        EXPECT_STATUS(old->Status(), STATUS_CANCELLED);
        std::unique_ptr<Overlapped> read = StartRead(ten, 4);
        std::string bytes = "r" + std::to_string(1000 + round).substr(1);
        ASSERT_EQ(Write(nine, bytes), STATUS_SUCCESS);
        ASSERT_TRUE(read->Done(5s));
        EXPECT_STATUS(read->Status(), STATUS_SUCCESS);
        EXPECT_EQ(read->Data(), bytes);
    }
}

// A driver above that keeps a read going sends its request again from the completion routine,
// in the thread that completed it, as a new read: its first attempt never times out, and its
// timers start when the port's worker takes it.
struct ResentRead {
    PDEVICE_OBJECT Port = nullptr;
    UCHAR Buffer[16] = {};
    int Completions = 0;
    NTSTATUS Status[2] = {STATUS_PENDING, STATUS_PENDING};
    ULONG_PTR Bytes[2] = {0, 0};
    NTSTATUS Resent = STATUS_PENDING; // what sending it again returned
    Clock::time_point ResentAt, SecondDone;
    KEVENT Done;
};

NTSTATUS SendRead(ResentRead *read, PIRP irp, ULONG length);

NTSTATUS ResentReadCompleted(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto *read = static_cast<ResentRead *>(context);
    int completion = read->Completions++;
    read->Status[completion] = irp->IoStatus.Status;
    read->Bytes[completion] = irp->IoStatus.Information;
    if (completion == 0) {
        IoReuseIrp(irp, STATUS_SUCCESS);
        read->ResentAt = Clock::now();
        read->Resent = SendRead(read, irp, 1);
    } else {
        read->SecondDone = Clock::now();
        KeSetEvent(&read->Done, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SendRead(ResentRead *read, PIRP irp, ULONG length) {
    irp->AssociatedIrp.SystemBuffer = read->Buffer;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_READ;
    next->Parameters.Read.Length = length;
    IoSetCompletionRoutine(irp, ResentReadCompleted, read, TRUE, TRUE, TRUE);
    return IoCallDriver(read->Port, irp);
}

TEST_F(PortIoTest, AReadSentAgainFromTheCompletionOfTheLastRunsItsOwnTimers) {
    HANDLE nine = OpenPort(9);
    HANDLE ten = OpenPort(10);
    // 50 ms a byte: 600 ms for the first read's 12 bytes, 50 ms for the second's one.
    Timeouts(ten, 0, 50, 0);
    ResentRead read;
    read.Port = PortDevice(u"10");
    ASSERT_NE(read.Port, nullptr);
    KeInitializeEvent(&read.Done, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(read.Port->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    EXPECT_STATUS(SendRead(&read, irp, 12), STATUS_PENDING);
    ASSERT_TRUE(WaitForWorker(read.Port, false, false));
    // Longer than the second read's total: its timer, run from the first read's start, would
    // have run out.
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(Write(nine, "0123456789ab"), STATUS_SUCCESS);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10000LL * 5000;
    ASSERT_EQ(KeWaitForSingleObject(&read.Done, Executive, KernelMode, FALSE, &timeout),
              STATUS_SUCCESS);
    IoFreeIrp(irp);
    EXPECT_STATUS(read.Status[0], STATUS_SUCCESS);
    EXPECT_EQ(read.Bytes[0], 12u);
    EXPECT_STATUS(read.Resent, STATUS_PENDING) << "a first attempt never times out";
    EXPECT_STATUS(read.Status[1], STATUS_TIMEOUT);
    EXPECT_EQ(read.Bytes[1], 0u);
    EXPECT_GE(read.SecondDone - read.ResentAt, 48ms);
    EXPECT_LT(read.SecondDone - read.ResentAt, 3s);
}

TEST_F(PortIoTest, WhileAPortIsOpenTheSystemTimerRunsAtAMillisecond) {
    const ULONG standard = winsim::TimerResolution();
    EXPECT_EQ(standard, 156250u);
    HANDLE three = OpenPort(3);
    HANDLE four = OpenPort(4);
    EXPECT_EQ(winsim::TimerResolution(), 10000u);
    Close(three);
    EXPECT_EQ(winsim::TimerResolution(), 10000u) << "another port is still open";
    Close(four);
    EXPECT_EQ(winsim::TimerResolution(), standard);
}

// Ports above 8 are null-modem pairs whether or not a filter is attached.
TEST_F(PortIoTest, NullModemPartnersReceiveEachOthersWritesAndALoneOnesWritesAreDropped) {
    HANDLE nine = OpenPort(9);
    HANDLE ten = OpenPort(10);
    HANDLE eleven = OpenPort(11);
    std::string big(100, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i);
    EXPECT_EQ(Write(nine, big), STATUS_SUCCESS);
    EXPECT_EQ(Write(ten, "back"), STATUS_SUCCESS);
    EXPECT_EQ(ReadNow(ten), big);
    EXPECT_EQ(ReadNow(nine), "back");
    // No port 12: the write still reports every byte written.
    EXPECT_EQ(Write(eleven, "nobody"), STATUS_SUCCESS);
    EXPECT_EQ(InQueue(nine) + InQueue(ten) + InQueue(eleven), 0u);
}

TEST_F(PortIoTest, WritesGoToTheTargetPortOnlyFromPermittedPortsWithAFilterAttached) {
    HANDLE three = OpenPort(3);
    HANDLE four = OpenPort(4);
    HANDLE five = OpenPort(5);
    // No filter yet: ports 1 to 8 route nothing.
    EXPECT_EQ(Write(three, "early"), STATUS_SUCCESS);
    EXPECT_EQ(InQueue(five), 0u);

    Distribute(0, 5, {1, 1, 1, 0, 1});
    OpenOwner();
    std::string hundred(100, 'h');
    EXPECT_EQ(Write(three, hundred), STATUS_SUCCESS);
    EXPECT_EQ(ReadNow(five), hundred);
    EXPECT_EQ(Write(four, "not permitted"), STATUS_SUCCESS);
    EXPECT_EQ(Write(five, "to itself"), STATUS_SUCCESS);
    EXPECT_EQ(InQueue(three) + InQueue(four) + InQueue(five), 0u);
    EXPECT_EQ(serial->TakeSent(), "") << "nothing went to the real port";
}

class RealPortRouteTest : public PortIoTest {
protected:
    void SetUp() override {
        PortIoTest::SetUp();
        Distribute(1, 0, {1, 1, 1, 0});
        OpenOwner();
        // A slow line, so that a write's time on it shows.
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(owner, &dcb));
        dcb.BaudRate = 9600;
        dcb.fOutxCtsFlow = TRUE;
        ASSERT_TRUE(SetCommState(owner, &dcb));
        serial->SetCts(true);
    }
};

TEST_F(RealPortRouteTest, APermittedPortsWriteEndsOnlyOnceTheRealPortHasSentIt) {
    HANDLE three = OpenPort(3);
    HANDLE four = OpenPort(4);
    std::string hundred;
    for (int i = 0; i < 100; ++i)
        hundred += static_cast<char>('A' + i % 26);
    auto start = Clock::now();
    EXPECT_EQ(Write(three, hundred), STATUS_SUCCESS);
    // 100 characters of 10 bits at 9600 baud, less what the transmit FIFO still holds.
    EXPECT_GE(Clock::now() - start, 85ms);
    ASSERT_TRUE(serial->WaitSent(100, 5s));
    EXPECT_EQ(serial->TakeSent(), hundred);
    EXPECT_TRUE(TransmitCommChar(three, 'Z')) << GetLastError();
    ASSERT_TRUE(serial->WaitSent(1, 5s));
    EXPECT_EQ(serial->TakeSent(), "Z");

    EXPECT_EQ(Write(four, "not permitted"), STATUS_SUCCESS);
    CloseHandle(owner);
    owner = INVALID_HANDLE_VALUE;
    EXPECT_EQ(Write(three, "nobody holds the real port"), STATUS_SUCCESS);
    EXPECT_FALSE(serial->WaitSent(1, 100ms));
}

// How a write held in the real port by flow control ends for its program.
enum class HeldWriteEnd { Sent, Cancelled, Closed };

std::string HeldWriteEndName(HeldWriteEnd end) {
    switch (end) {
        case HeldWriteEnd::Sent:
            return "Sent";
        case HeldWriteEnd::Cancelled:
            return "Cancelled";
        case HeldWriteEnd::Closed:
            return "Closed";
    }
    return "?";
}

class HeldWriteTest : public RealPortRouteTest, public testing::WithParamInterface<HeldWriteEnd> {
protected:
    void TearDown() override {
        SetEvent(finish);
        if (caller.joinable())
            caller.join();
        CloseHandle(finish);
        RealPortRouteTest::TearDown();
    }
    // Starts the overlapped write in a thread of its own, which an overlapped call leaves at
    // once; false when the call blocks instead: the write is then cancelled, so that the test
    // can go on. The thread lives on to the test's end: a thread's exit cancels its requests.
    bool WriteReturnsAtOnce(HANDLE port, Overlapped &write) {
        HANDLE returned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        BOOL result = TRUE;
        DWORD error = 0;
        caller = std::thread([&, returned] {
            result = WriteFile(port, write.buffer.data(), static_cast<DWORD>(write.buffer.size()),
                               nullptr, &write.o);
            error = GetLastError();
            SetEvent(returned);
            WaitForSingleObject(finish, INFINITE);
        });
        bool atOnce = WaitForSingleObject(returned, 2000) == WAIT_OBJECT_0;
        while (WaitForSingleObject(returned, 0) != WAIT_OBJECT_0)
            CancelIoEx(port, &write.o);
        CloseHandle(returned);
        EXPECT_FALSE(result);
        EXPECT_EQ(error, DWORD(ERROR_IO_PENDING));
        return atOnce;
    }

    HANDLE finish = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread caller;
};

// A program with overlapped handles is never held in its WriteFile: the write pends while the
// real port holds its bytes, and ends with the full length when the real port has sent them,
// when the program cancels it, or when its handle closes; the last two end the real port's
// write, which sends nothing afterwards.
TEST_P(HeldWriteTest, AnOverlappedWriteHeldByFlowControlPendsUntilItEnds) {
    HANDLE three = OpenPort(3);
    serial->SetCts(false);
    Overlapped write;
    write.buffer = "held back";
    ASSERT_TRUE(WriteReturnsAtOnce(three, write)) << "WriteFile blocked its caller";
    EXPECT_FALSE(write.Done(100ms)) << "the real port holds the bytes";
    switch (GetParam()) {
        case HeldWriteEnd::Sent:
            serial->SetCts(true);
            break;
        case HeldWriteEnd::Cancelled:
            EXPECT_TRUE(CancelIoEx(three, &write.o)) << GetLastError();
            break;
        case HeldWriteEnd::Closed:
            Close(three);
            break;
    }
    ASSERT_TRUE(write.Done(5s));
    EXPECT_STATUS(write.Status(), STATUS_SUCCESS);
    EXPECT_EQ(write.Bytes(), 9u);
    if (GetParam() == HeldWriteEnd::Sent) {
        ASSERT_TRUE(serial->WaitSent(9, 5s));
        EXPECT_EQ(serial->TakeSent(), "held back");
        return;
    }
    serial->SetCts(true);
    EXPECT_FALSE(serial->WaitSent(1, 100ms)) << "the real port's write was not cancelled";
    if (GetParam() == HeldWriteEnd::Closed)
        three = OpenPort(3, false);
    EXPECT_EQ(Write(three, "next"), STATUS_SUCCESS);
    ASSERT_TRUE(serial->WaitSent(4, 5s));
    EXPECT_EQ(serial->TakeSent(), "next");
}

INSTANTIATE_TEST_SUITE_P(Ends, HeldWriteTest,
                         testing::Values(HeldWriteEnd::Sent, HeldWriteEnd::Cancelled,
                                         HeldWriteEnd::Closed),
                         [](const auto &info) { return HeldWriteEndName(info.param); });

// A synchronous handle's write waits in its caller until the real port has sent it, as the I/O
// manager makes a synchronous caller wait for a pending request.
TEST_F(RealPortRouteTest, ASynchronousWriteWaitsUntilTheRealPortHasSentIt) {
    ASSERT_EQ(Plug(3, {u"ACME\\VirtualSerial"}), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    HANDLE three = CreateFileW(L"\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(three, INVALID_HANDLE_VALUE) << GetLastError();
    handles.push_back(three);
    serial->SetCts(false);
    HANDLE returned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL result = FALSE;
    DWORD written = 0;
    std::thread caller([&] {
        result = WriteFile(three, "wait", 4, &written, nullptr);
        SetEvent(returned);
    });
    EXPECT_EQ(WaitForSingleObject(returned, 100), DWORD(WAIT_TIMEOUT));
    serial->SetCts(true);
    EXPECT_EQ(WaitForSingleObject(returned, 5000), DWORD(WAIT_OBJECT_0));
    caller.join();
    CloseHandle(returned);
    EXPECT_TRUE(result);
    EXPECT_EQ(written, 4u);
    ASSERT_TRUE(serial->WaitSent(4, 5s));
    EXPECT_EQ(serial->TakeSent(), "wait");
}

// A real port whose driver lets several file objects open it at once: the filter's owner is the
// file object of the last open, and another file object's cleanup and close leave it in place.
TEST_F(PortIoTest, OnlyTheOwnersCleanupEndsWritesThroughASharedRealPort) {
    struct Seen {
        std::mutex Lock;
        std::vector<PFILE_OBJECT> Opens;
        std::vector<PFILE_OBJECT> Writes;
    } seen;
    TestDriver shared(u"SharedLine");
    PDEVICE_OBJECT device = shared.AddDevice(
        [&](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            ULONG_PTR information = 0;
            {
                std::lock_guard guard(seen.Lock);
                if (stack->MajorFunction == IRP_MJ_CREATE)
                    seen.Opens.push_back(stack->FileObject);
                if (stack->MajorFunction == IRP_MJ_WRITE) {
                    seen.Writes.push_back(stack->FileObject);
                    information = stack->Parameters.Write.Length;
                }
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = information;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        },
        nullptr, L"\\Device\\SharedLine");
    ASSERT_NE(device, nullptr);
    ASSERT_STATUS(Attach("\\Device\\SharedLine"), STATUS_SUCCESS);
    DistributorSettings s = Settings(DISTRIBUTOR_MODE_READ);
    s.WriteToRealPort = 1;
    s.PortWriteEnable[2] = 1;
    ASSERT_STATUS(FilterTest::Distribute(IOCTL_DISTRIBUTOR_SET_SETTINGS, &s, sizeof s),
                  STATUS_SUCCESS);
    {
        std::lock_guard guard(seen.Lock);
        seen.Opens.clear(); // the attach's own open
    }
    HANDLE three = OpenPort(3);

    // Two brief kernel opens, as a driver makes them.
    auto open = [&] {
        WCHAR path[] = L"\\Device\\SharedLine";
        UNICODE_STRING name = RTL_CONSTANT_STRING(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE handle = nullptr;
        IO_STATUS_BLOCK iosb;
        EXPECT_STATUS(
            ZwOpenFile(&handle, FILE_WRITE_DATA, &attributes, &iosb, 0, FILE_NON_DIRECTORY_FILE),
            STATUS_SUCCESS);
        return handle;
    };
    HANDLE first = open();
    HANDLE second = open();
    EXPECT_EQ(seen.Opens.size(), 2u);
    PFILE_OBJECT owner = seen.Opens.empty() ? nullptr : seen.Opens.back();
    ZwClose(first);
    EXPECT_EQ(Write(three, "one"), STATUS_SUCCESS);
    {
        std::lock_guard guard(seen.Lock);
        EXPECT_EQ(seen.Writes.size(), 1u) << "another file object's close took the owner away";
        if (!seen.Writes.empty()) {
            EXPECT_EQ(seen.Writes[0], owner);
        }
    }
    ZwClose(second);
    EXPECT_EQ(Write(three, "two"), STATUS_SUCCESS);
    {
        std::lock_guard guard(seen.Lock);
        EXPECT_EQ(seen.Writes.size(), 1u) << "the owner's close ends the writes";
    }
    Close(three);
    ASSERT_STATUS(Detach(), STATUS_SUCCESS);
}

} // namespace
} // namespace kestreltest
