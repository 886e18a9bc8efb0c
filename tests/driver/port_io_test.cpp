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

TEST_F(RealPortRouteTest, AWriteHeldByFlowControlEndsWhenItsProgramCancelsIt) {
    HANDLE three = OpenPort(3);
    serial->SetCts(false);
    // The port's write waits for the real port's in the writer's own thread, as a driver's
    // dispatch routine does: the program cancels it from another.
    Overlapped write;
    write.buffer = "held back";
    std::thread writer([&] { WriteFile(three, write.buffer.data(), 9, nullptr, &write.o); });
    EXPECT_FALSE(write.Done(100ms)) << "the real port holds the bytes";
    // Found once the write is on its way; a write cancelled before it reaches the real port
    // sends nothing either.
    auto deadline = Clock::now() + 5s;
    while (!CancelIoEx(three, &write.o) && Clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(write.Done(5s));
    writer.join();
    // The port reports every write as done; the real port's write was cancelled.
    EXPECT_STATUS(write.Status(), STATUS_SUCCESS);
    EXPECT_EQ(write.Bytes(), 9u);
    serial->SetCts(true);
    EXPECT_EQ(Write(three, "next"), STATUS_SUCCESS);
    ASSERT_TRUE(serial->WaitSent(4, 5s));
    EXPECT_EQ(serial->TakeSent(), "next");
}

} // namespace
} // namespace kestreltest
