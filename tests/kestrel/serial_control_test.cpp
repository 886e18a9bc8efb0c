// The serial control a virtual port emulates, through the Win32 serial calls of a program:
// events and waits, communication status, queue size, purge, properties, settings and the codes
// a port refuses. Port 10's bytes come from its null-modem partner, port 9.
#include "port_io_fixture.h"

#include <atomic>

namespace kestreltest {
namespace {

class SerialControlTest : public PortIoTest {
protected:
    void SetUp() override {
        PortIoTest::SetUp();
        nine = OpenPort(9);
        ten = OpenPort(10);
    }
    // A device control on the port as a program sends it: the Win32 error (0 for success).
    DWORD Control(DWORD code, const void *in, DWORD inSize, void *out = nullptr, DWORD outSize = 0,
                  DWORD *bytes = nullptr) {
        Overlapped request;
        DWORD got = 0;
        if (!DeviceIoControl(ten, code, const_cast<void *>(in), inSize, out, outSize, nullptr,
                             &request.o) &&
            GetLastError() != ERROR_IO_PENDING)
            return GetLastError();
        if (!GetOverlappedResult(ten, &request.o, &got, TRUE))
            return GetLastError();
        if (bytes)
            *bytes = got;
        return ERROR_SUCCESS;
    }
    HANDLE nine = INVALID_HANDLE_VALUE;
    HANDLE ten = INVALID_HANDLE_VALUE;
};

// Each event a port raises ends a wait whose mask has it, with the events that occurred.
struct EventCase {
    const char *Name;
    DWORD Mask;
    bool WriteOnThePortItself; // the port's own write, rather than bytes from its partner
    const char *Bytes;
    DWORD Reported;
};

class PortEventTest : public SerialControlTest, public testing::WithParamInterface<EventCase> {};

TEST_P(PortEventTest, AWaitEndsWithTheEventsItsMaskHas) {
    const EventCase &c = GetParam();
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(ten, &dcb));
    dcb.EvtChar = 'Z';
    ASSERT_TRUE(SetCommState(ten, &dcb)) << GetLastError();
    ASSERT_TRUE(SetCommMask(ten, c.Mask));
    std::unique_ptr<Overlapped> wait = StartWait(ten);
    EXPECT_FALSE(wait->Done(20ms));
    ASSERT_EQ(Write(c.WriteOnThePortItself ? ten : nine, c.Bytes), STATUS_SUCCESS);
    ASSERT_TRUE(wait->Done(5s));
    EXPECT_STATUS(wait->Status(), STATUS_SUCCESS);
    EXPECT_EQ(wait->Bytes(), sizeof(DWORD));
    EXPECT_EQ(wait->mask, c.Reported);
}

INSTANTIATE_TEST_SUITE_P(
    , PortEventTest,
    testing::Values(EventCase{"CharacterReceived", EV_RXCHAR, false, "a", EV_RXCHAR},
                    EventCase{"EventCharacter", EV_RXFLAG, false, "abZ", EV_RXFLAG},
                    EventCase{"BothReceiveEvents", EV_RXCHAR | EV_RXFLAG, false, "Z",
                              EV_RXCHAR | EV_RXFLAG},
                    EventCase{"TransmitEmpty", EV_TXEMPTY, true, "out", EV_TXEMPTY}),
    [](const testing::TestParamInfo<EventCase> &info) { return std::string(info.param.Name); });

TEST_F(SerialControlTest, ANewMaskEndsAPendingWaitWithNoEventsButNotAfterItWasCancelled) {
    ASSERT_TRUE(SetCommMask(ten, EV_RXFLAG));
    std::unique_ptr<Overlapped> wait = StartWait(ten);
    EXPECT_FALSE(wait->Done(20ms));
    ASSERT_TRUE(SetCommMask(ten, EV_RXCHAR));
    ASSERT_TRUE(wait->Done(5s));
    EXPECT_STATUS(wait->Status(), STATUS_SUCCESS);
    EXPECT_EQ(wait->mask, 0u);

    // The new mask is in force for the next wait.
    wait = StartWait(ten);
    ASSERT_EQ(Write(nine, "a"), STATUS_SUCCESS);
    ASSERT_TRUE(wait->Done(5s));
    EXPECT_EQ(wait->mask, DWORD(EV_RXCHAR));

    // A cancelled wait is over: a mask set after it does not end the next one.
    ReadNow(ten);
    wait = StartWait(ten);
    EXPECT_FALSE(wait->Done(20ms));
    ASSERT_TRUE(CancelIoEx(ten, &wait->o));
    ASSERT_TRUE(wait->Done(5s));
    EXPECT_STATUS(wait->Status(), STATUS_CANCELLED);
    ASSERT_TRUE(SetCommMask(ten, EV_RXCHAR));
    wait = StartWait(ten);
    EXPECT_FALSE(wait->Done(50ms));
    ASSERT_EQ(Write(nine, "b"), STATUS_SUCCESS);
    ASSERT_TRUE(wait->Done(5s));
    EXPECT_EQ(wait->mask, DWORD(EV_RXCHAR));
}

// As Windows' serial drivers do, a port has one wait in progress at a time: another is refused
// with STATUS_INVALID_PARAMETER, which WaitCommEvent reports as ERROR_INVALID_PARAMETER.
TEST_F(SerialControlTest, AWaitIsRefusedWithoutAMaskOrWhileAnotherIsInProgress) {
    Overlapped refused;
    EXPECT_FALSE(WaitCommEvent(ten, &refused.mask, &refused.o));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    ASSERT_TRUE(SetCommMask(ten, EV_RXFLAG));
    std::unique_ptr<Overlapped> held = StartWait(ten);
    ASSERT_TRUE(WaitForWorker(PortDevice(u"10"), true, false));
    Overlapped second;
    EXPECT_FALSE(WaitCommEvent(ten, &second.mask, &second.o));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << "the worker holds the first";
    EXPECT_FALSE(held->Done(20ms));
    ASSERT_TRUE(CancelIo(ten));
    ASSERT_TRUE(held->Done(5s));
    EXPECT_STATUS(held->Status(), STATUS_CANCELLED);

    // Waits sent at the same moment from several threads: one is taken, the others refused. The
    // threads stay until all have sent theirs, as a thread's end cancels what it sent.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        constexpr int Threads = 4;
        Overlapped waits[Threads];
        DWORD errors[Threads] = {};
        std::atomic<int> ready{0}, sent{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < Threads; ++i)
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < Threads)
                    std::this_thread::yield();
                errors[i] = WaitCommEvent(ten, &waits[i].mask, &waits[i].o) ? ERROR_SUCCESS
                                                                            : GetLastError();
                sent.fetch_add(1);
                while (sent.load() < Threads)
                    std::this_thread::yield();
            });
        for (std::thread &thread : threads)
            thread.join();
        int accepted = 0;
        for (int i = 0; i < Threads; ++i) {
            if (errors[i] == ERROR_IO_PENDING)
                ++accepted;
            else
                EXPECT_EQ(errors[i], DWORD(ERROR_INVALID_PARAMETER));
        }
        EXPECT_EQ(accepted, 1);
        // The threads that sent them are gone: the program cancels what the handle has pending.
        CancelIoEx(ten, nullptr);
        for (int i = 0; i < Threads; ++i)
            if (errors[i] == ERROR_IO_PENDING) {
                ASSERT_TRUE(waits[i].Done(5s));
                EXPECT_STATUS(waits[i].Status(), STATUS_CANCELLED);
            }
    }
}

TEST_F(SerialControlTest, CommStatusReportsAnOverflowOnceAndPacesTheCountForAKeepingUpReader) {
    // More than the ring holds: the rest is lost, and reported once.
    ASSERT_EQ(Write(nine, std::string(5000, 'x')), STATUS_SUCCESS);
    DWORD errors = 0;
    InQueue(ten, &errors);
    EXPECT_EQ(errors, DWORD(CE_RXOVER));
    InQueue(ten, &errors);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(ReadNow(ten).size(), 4096u);

    // A reader that read within 100 ms is told of at most 15 bytes; later, of them all.
    ASSERT_EQ(Write(nine, std::string(301, 'y')), STATUS_SUCCESS);
    Timeouts(ten, MAXDWORD, 0, 0);
    auto readIssued = Clock::now();
    auto read = StartRead(ten, 1);
    ASSERT_TRUE(read->Done(5s));
    DWORD reported = InQueue(ten);
    if (Clock::now() - readIssued < 100ms) {
        EXPECT_EQ(reported, 15u);
    }
    while (InQueue(ten) != 300 && Clock::now() - readIssued < 5s)
        std::this_thread::sleep_for(5ms);
    // The driver times the window with the system time, which moves only at clock ticks (1 ms
    // while a port is open), so in the host's time it can close up to one tick early.
    EXPECT_GE(Clock::now() - readIssued, 99ms);
    read = StartRead(ten, 300);
    ASSERT_TRUE(read->Done(5s));
    EXPECT_EQ(read->Bytes(), 300u);
}

TEST_F(SerialControlTest, QueueSizeOnlyGrowsAndThePropertiesReportIt) {
    COMMPROP properties{};
    ASSERT_TRUE(GetCommProperties(ten, &properties));
    EXPECT_EQ(properties.wPacketLength, 64);
    EXPECT_EQ(properties.wPacketVersion, 2);
    EXPECT_EQ(properties.dwServiceMask, DWORD(SP_SERIALCOMM));
    EXPECT_EQ(properties.dwMaxBaud, DWORD(BAUD_USER));
    EXPECT_EQ(properties.dwProvSubType, DWORD(PST_RS232));
    EXPECT_EQ(properties.dwProvCapabilities, 0xFFu);
    EXPECT_EQ(properties.dwSettableParams, 0x7Fu);
    EXPECT_EQ(properties.dwSettableBaud, DWORD(BAUD_USER));
    EXPECT_EQ(properties.wSettableData, 0x000F);
    EXPECT_EQ(properties.wSettableStopParity, 0x1F07);
    EXPECT_EQ(properties.dwMaxTxQueue + properties.dwMaxRxQueue + properties.dwCurrentTxQueue, 0u);
    EXPECT_EQ(properties.dwCurrentRxQueue, 4096u);

    ASSERT_EQ(Write(nine, "kept"), STATUS_SUCCESS);
    EXPECT_TRUE(SetupComm(ten, 1024, 1024));
    EXPECT_EQ(InQueue(ten), 4u) << "a smaller size changes nothing";
    EXPECT_TRUE(SetupComm(ten, 8192, 0));
    EXPECT_EQ(InQueue(ten), 0u) << "a new ring is empty";
    ASSERT_TRUE(GetCommProperties(ten, &properties));
    EXPECT_EQ(properties.dwCurrentRxQueue, 8192u);
    // The flow-control limits follow the new size.
    SERIAL_HANDFLOW handflow{};
    ASSERT_EQ(Control(IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &handflow, sizeof handflow),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(handflow.XonLimit, 4096);
    EXPECT_EQ(handflow.XoffLimit, 1024);
}

// The ring a program asks for is charged to its process's pool quota, and a size beyond what
// the quota has left is refused with the ring kept.
TEST_F(SerialControlTest, ANewRingIsChargedToTheProgramsPoolQuotaUntilItIsReplaced) {
    size_t before = winsim::HostNonPagedQuotaCharged();
    ASSERT_TRUE(SetupComm(ten, 1 << 20, 0));
    EXPECT_EQ(winsim::HostNonPagedQuotaCharged() - before, size_t{1} << 20);
    ASSERT_TRUE(SetupComm(ten, 2 << 20, 0));
    EXPECT_EQ(winsim::HostNonPagedQuotaCharged() - before, size_t{2} << 20)
        << "the replaced ring's charge is returned";
    size_t left = winsim::NonPagedQuotaLimit() - winsim::HostNonPagedQuotaCharged();
    EXPECT_FALSE(SetupComm(ten, static_cast<DWORD>(left + 1), 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    COMMPROP properties{};
    ASSERT_TRUE(GetCommProperties(ten, &properties));
    EXPECT_EQ(properties.dwCurrentRxQueue, DWORD{2} << 20);
}

// A queue size no program's pool quota covers is refused at once, and the port keeps its ring.
TEST_F(SerialControlTest, AQueueSizeBeyondTheProgramsPoolQuotaIsRefusedAndKeepsTheRing) {
    ASSERT_EQ(Write(nine, "kept"), STATUS_SUCCESS);
    EXPECT_FALSE(SetupComm(ten, 0xF0000000, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    COMMPROP properties{};
    ASSERT_TRUE(GetCommProperties(ten, &properties));
    EXPECT_EQ(properties.dwCurrentRxQueue, 4096u);
    EXPECT_EQ(ReadNow(ten), "kept");
}

TEST_F(SerialControlTest, PurgeCancelsQueuedReadsButNotTheHeldOneAndEmptiesTheRing) {
    EXPECT_FALSE(PurgeComm(ten, 0x10));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(PurgeComm(ten, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    Timeouts(ten, 0, 0, 0);
    std::unique_ptr<Overlapped> held = StartRead(ten, 4);
    std::unique_ptr<Overlapped> queued = StartRead(ten, 4);
    ASSERT_TRUE(WaitForWorker(PortDevice(u"10"), false, true));
    EXPECT_TRUE(PurgeComm(ten, PURGE_RXABORT | PURGE_TXABORT | PURGE_TXCLEAR));
    ASSERT_TRUE(queued->Done(5s));
    EXPECT_STATUS(queued->Status(), STATUS_CANCELLED);
    EXPECT_FALSE(held->Done(20ms));
    ASSERT_EQ(Write(nine, "dropped"), STATUS_SUCCESS);
    // The held read may already have taken its four bytes; the purge empties what is left.
    EXPECT_TRUE(PurgeComm(ten, PURGE_RXCLEAR));
    EXPECT_EQ(InQueue(ten), 0u);
    ASSERT_EQ(Write(nine, "0123"), STATUS_SUCCESS);
    ASSERT_TRUE(held->Done(5s));
    EXPECT_STATUS(held->Status(), STATUS_SUCCESS);
    EXPECT_EQ(held->Bytes(), 4u);
}

TEST_F(SerialControlTest, SettingsAreCheckedAndKeptAcrossOpensWhileLineCodesAreRefused) {
    // Timeouts that would all wait forever, and invalid flow control, are refused.
    COMMTIMEOUTS endless{MAXDWORD, MAXDWORD, MAXDWORD, 0, 0};
    EXPECT_FALSE(SetCommTimeouts(ten, &endless));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    SERIAL_HANDFLOW handflow{};
    ASSERT_EQ(Control(IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &handflow, sizeof handflow),
              DWORD(ERROR_SUCCESS));
    SERIAL_HANDFLOW bad = handflow;
    bad.XonLimit = 5000;
    EXPECT_EQ(Control(IOCTL_SERIAL_SET_HANDFLOW, &bad, sizeof bad), DWORD(ERROR_INVALID_PARAMETER));
    bad = handflow;
    bad.ControlHandShake = SERIAL_DTR_MASK;
    EXPECT_EQ(Control(IOCTL_SERIAL_SET_HANDFLOW, &bad, sizeof bad), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Control(IOCTL_SERIAL_SET_HANDFLOW, &handflow, 8), DWORD(ERROR_INSUFFICIENT_BUFFER));

    COMMTIMEOUTS timeouts{7, 8, 9, 10, 11};
    ASSERT_TRUE(SetCommTimeouts(ten, &timeouts));
    SERIAL_CHARS chars{1, 2, 3, 4, 5, 6};
    ASSERT_EQ(Control(IOCTL_SERIAL_SET_CHARS, &chars, sizeof chars), DWORD(ERROR_SUCCESS));
    Close(ten);
    ten = OpenPort(10, false);
    COMMTIMEOUTS back{};
    ASSERT_TRUE(GetCommTimeouts(ten, &back));
    EXPECT_EQ(back.ReadIntervalTimeout, 7u);
    EXPECT_EQ(back.WriteTotalTimeoutConstant, 11u);
    SERIAL_CHARS charsBack{};
    DWORD bytes = 0;
    ASSERT_EQ(Control(IOCTL_SERIAL_GET_CHARS, nullptr, 0, &charsBack, sizeof charsBack, &bytes),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(bytes, sizeof charsBack);
    EXPECT_EQ(memcmp(&charsBack, &chars, sizeof chars), 0);

    // A virtual port has no line: modem lines, break and the like are refused. The modem status
    // the stand-in above answers itself; the port below refuses it.
    EXPECT_FALSE(EscapeCommFunction(ten, SETDTR));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(SetCommBreak(ten));
    PDEVICE_OBJECT port = PortDevice(u"10");
    ASSERT_NE(port, nullptr);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result{};
    ULONG modem = 0;
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SERIAL_GET_MODEMSTATUS, port, nullptr, 0, &modem,
                                             sizeof modem, FALSE, &done, &result);
    ASSERT_NE(irp, nullptr);
    NTSTATUS status = IoCallDriver(port, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = result.Status;
    }
    EXPECT_FALSE(NT_SUCCESS(status)) << "Kestrel's port answers no modem status";
}

} // namespace
} // namespace kestreltest
