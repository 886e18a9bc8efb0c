// The serial port model's events, errors, purge, cancellation and removal, and two ports joined
// by a cable, as programs see them on Windows.
#include "serial_fixture.h"

#include "cm/registry.h"

#include <thread>

namespace {

using namespace std::chrono_literals;

struct Overlapped : OVERLAPPED {
    Overlapped() : OVERLAPPED{} { hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() { CloseHandle(hEvent); }
};

// Starts an overlapped wait-on-mask; the events land in *events.
void StartWait(HANDLE port, ULONG *events, Overlapped &o) {
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(port, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, events,
                                 sizeof *events, &returned, &o));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
}

ULONG FinishWait(HANDLE port, Overlapped &o, ULONG *events) {
    DWORD returned = 0;
    EXPECT_TRUE(GetOverlappedResult(port, &o, &returned, TRUE)) << GetLastError();
    EXPECT_EQ(returned, sizeof(ULONG));
    return *events;
}

TEST_F(SerialTest, WaitOnMaskReportsTheEventsOfTheMask) {
    OpenPort(true);
    SetBaud(port, 115200);
    ASSERT_TRUE(Set(port, IOCTL_SERIAL_SET_WAIT_MASK,
                    ULONG{SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG | SERIAL_EV_CTS | SERIAL_EV_DSR |
                          SERIAL_EV_RLSD | SERIAL_EV_RING | SERIAL_EV_BREAK | SERIAL_EV_ERR |
                          SERIAL_EV_TXEMPTY}));
    SERIAL_CHARS chars = Get<SERIAL_CHARS>(port, IOCTL_SERIAL_GET_CHARS);
    chars.EventChar = '\n';
    ASSERT_TRUE(Set(port, IOCTL_SERIAL_SET_CHARS, chars));

    struct Case {
        const char *Name;
        std::function<void()> Cause;
        ULONG Expected;
    };
    const Case cases[] = {
        {"character", [&] { line->Send("a"); }, SERIAL_EV_RXCHAR},
        {"event character", [&] { line->Send("\n"); }, SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG},
        {"CTS", [&] { line->SetCts(true); }, SERIAL_EV_CTS},
        {"DSR", [&] { line->SetDsr(true); }, SERIAL_EV_DSR},
        {"carrier", [&] { line->SetRlsd(true); }, SERIAL_EV_RLSD},
        {"ring", [&] { line->SetRing(true); }, SERIAL_EV_RING},
        {"break", [&] { line->SendBreak(); }, SERIAL_EV_BREAK},
        {"framing error", [&] { line->SendWithError('f', winsim::SerialFramingError); },
         SERIAL_EV_ERR | SERIAL_EV_RXCHAR},
        {"transmit empty",
         [&] {
             Overlapped w;
             WriteFile(port, "t", 1, nullptr, &w);
             DWORD n = 0;
             GetOverlappedResult(port, &w, &n, TRUE);
         },
         SERIAL_EV_TXEMPTY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ULONG events = 0;
        Overlapped o;
        StartWait(port, &events, o);
        c.Cause();
        EXPECT_EQ(FinishWait(port, o, &events), c.Expected);
    }
    SERIAL_STATUS status = Get<SERIAL_STATUS>(port, IOCTL_SERIAL_GET_COMMSTATUS);
    EXPECT_EQ(status.Errors, ULONG{SERIAL_ERROR_BREAK | SERIAL_ERROR_FRAMING});
    EXPECT_EQ(Get<SERIAL_STATUS>(port, IOCTL_SERIAL_GET_COMMSTATUS).Errors, 0u)
        << "reading the errors clears them";
    ULONG modem = Get<ULONG>(port, IOCTL_SERIAL_GET_MODEMSTATUS);
    EXPECT_EQ(modem & 0xF0,
              ULONG{SERIAL_MSR_CTS | SERIAL_MSR_DSR | SERIAL_MSR_RI | SERIAL_MSR_DCD});
}

TEST_F(SerialTest, ANewWaitMaskEndsTheWaitWithNoEventAndASecondWaitIsRefused) {
    OpenPort(true);
    ASSERT_TRUE(Set(port, IOCTL_SERIAL_SET_WAIT_MASK, ULONG{SERIAL_EV_RXCHAR}));
    ULONG events = 99;
    Overlapped o;
    StartWait(port, &events, o);
    ULONG other = 0;
    Overlapped second;
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(port, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &other, sizeof other,
                                 &returned, &second));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    ASSERT_TRUE(Set(port, IOCTL_SERIAL_SET_WAIT_MASK, ULONG{SERIAL_EV_CTS}));
    EXPECT_EQ(FinishWait(port, o, &events), 0u);
}

TEST_F(SerialTest, AFullInputQueueReportsAQueueOverrunAndKeepsWhatItHolds) {
    OpenPort();
    SetBaud(port, 115200);
    SERIAL_COMMPROP props = Get<SERIAL_COMMPROP>(port, IOCTL_SERIAL_GET_PROPERTIES);
    ULONG size = props.CurrentRxQueue;
    ASSERT_GT(size, 0u);
    std::string flood(size + 10, 'o');
    flood[0] = 'F';
    line->Send(flood);
    ASSERT_TRUE(WaitInQueue(port, size));
    // The ten too many are dropped as they arrive.
    std::this_thread::sleep_for(20ms);
    SERIAL_STATUS status = Get<SERIAL_STATUS>(port, IOCTL_SERIAL_GET_COMMSTATUS);
    EXPECT_EQ(status.Errors, ULONG{SERIAL_ERROR_QUEUEOVERRUN});
    EXPECT_EQ(status.AmountInInQueue, size);
    SetTimeouts(port, MAXULONG, 0, 0);
    EXPECT_EQ(Read(port, 1).Data, "F") << "the oldest characters are kept";
}

TEST_F(SerialTest, PurgeClearsTheInputAndAbortsReadsAndWrites) {
    OpenPort(true);
    SetBaud(port, 115200);
    line->Send("stale");
    ASSERT_TRUE(WaitInQueue(port, 5));
    ASSERT_TRUE(Set(port, IOCTL_SERIAL_PURGE, ULONG{SERIAL_PURGE_RXCLEAR}));
    EXPECT_EQ(Get<SERIAL_STATUS>(port, IOCTL_SERIAL_GET_COMMSTATUS).AmountInInQueue, 0u);

    char buffer[4];
    Overlapped read;
    EXPECT_FALSE(ReadFile(port, buffer, sizeof buffer, nullptr, &read));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
    line->SetCts(false);
    SERIAL_HANDFLOW flow = Get<SERIAL_HANDFLOW>(port, IOCTL_SERIAL_GET_HANDFLOW);
    flow.ControlHandShake |= SERIAL_CTS_HANDSHAKE;
    ASSERT_TRUE(Set(port, IOCTL_SERIAL_SET_HANDFLOW, flow));
    Overlapped write;
    EXPECT_FALSE(WriteFile(port, "held", 4, nullptr, &write));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});

    ASSERT_TRUE(Set(port, IOCTL_SERIAL_PURGE, ULONG{SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXABORT}));
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(port, &read, &n, TRUE));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_OPERATION_ABORTED});
    EXPECT_FALSE(GetOverlappedResult(port, &write, &n, TRUE));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_OPERATION_ABORTED});
    EXPECT_FALSE(Set(port, IOCTL_SERIAL_PURGE, ULONG{0}));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
}

TEST_F(SerialTest, CancellingAReadReportsTheCountItHadAndClosingCancelsTheRest) {
    OpenPort(true);
    SetBaud(port, 115200);
    char buffer[8] = {};
    Overlapped read;
    EXPECT_FALSE(ReadFile(port, buffer, sizeof buffer, nullptr, &read));
    line->Send("par");
    auto deadline = Clock::now() + 5s;
    // Received characters go straight into the waiting read.
    while (Get<SERIALPERF_STATS>(port, IOCTL_SERIAL_GET_STATS).ReceivedCount < 3 &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(CancelIoEx(port, &read));
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(port, &read, &n, TRUE));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_OPERATION_ABORTED});
    EXPECT_EQ(n, 3u) << "the count read so far, though a failed request's buffer is not copied";

    // Closing the handle cancels what is still pending on it.
    ULONG events = 0;
    Overlapped wait;
    ASSERT_TRUE(Set(port, IOCTL_SERIAL_SET_WAIT_MASK, ULONG{SERIAL_EV_RING}));
    StartWait(port, &events, wait);
    Overlapped second;
    EXPECT_FALSE(ReadFile(port, buffer, sizeof buffer, nullptr, &second));
    CloseHandle(port);
    port = INVALID_HANDLE_VALUE;
    EXPECT_EQ(static_cast<NTSTATUS>(wait.Internal), STATUS_CANCELLED);
    EXPECT_EQ(static_cast<NTSTATUS>(second.Internal), STATUS_CANCELLED);
}

TEST_F(SerialTest, ImmediateCharacterAndBreak) {
    OpenPort();
    SetBaud(port, 115200);
    DWORD returned = 99;
    UCHAR c = 0x03;
    ASSERT_TRUE(
        DeviceIoControl(port, IOCTL_SERIAL_IMMEDIATE_CHAR, &c, 1, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(returned, 0u);
    ASSERT_TRUE(line->WaitSent(1, 5s));
    EXPECT_EQ(line->TakeSent(), "\x03");

    ASSERT_TRUE(DeviceIoControl(port, IOCTL_SERIAL_SET_BREAK_ON, nullptr, 0, nullptr, 0, &returned,
                                nullptr));
    EXPECT_TRUE(line->BreakOn());
    EXPECT_EQ(Get<SERIAL_STATUS>(port, IOCTL_SERIAL_GET_COMMSTATUS).HoldReasons,
              ULONG{SERIAL_TX_WAITING_ON_BREAK});
    ASSERT_TRUE(DeviceIoControl(port, IOCTL_SERIAL_SET_BREAK_OFF, nullptr, 0, nullptr, 0, &returned,
                                nullptr));
    EXPECT_FALSE(line->BreakOn());
}

TEST_F(SerialTest, SettingsOutsideWhatAUartCanDoAreRefused) {
    OpenPort();
    struct Case {
        const char *Name;
        DWORD Code;
        std::vector<UCHAR> Input;
    };
    auto bytes = [](const auto &value) {
        auto *p = reinterpret_cast<const UCHAR *>(&value);
        return std::vector<UCHAR>(p, p + sizeof value);
    };
    const Case cases[] = {
        {"baud 0", IOCTL_SERIAL_SET_BAUD_RATE, bytes(SERIAL_BAUD_RATE{0})},
        {"baud too fast", IOCTL_SERIAL_SET_BAUD_RATE, bytes(SERIAL_BAUD_RATE{230400})},
        {"baud between divisors", IOCTL_SERIAL_SET_BAUD_RATE, bytes(SERIAL_BAUD_RATE{50000})},
        {"4 data bits", IOCTL_SERIAL_SET_LINE_CONTROL,
         bytes(SERIAL_LINE_CONTROL{STOP_BIT_1, NO_PARITY, 4})},
        {"1.5 stop bits with 8 data bits", IOCTL_SERIAL_SET_LINE_CONTROL,
         bytes(SERIAL_LINE_CONTROL{STOP_BITS_1_5, NO_PARITY, 8})},
        {"all three read timeouts MAXULONG", IOCTL_SERIAL_SET_TIMEOUTS,
         bytes(SERIAL_TIMEOUTS{MAXULONG, MAXULONG, MAXULONG, 0, 0})},
        {"reserved handshake bits", IOCTL_SERIAL_SET_HANDFLOW,
         bytes(SERIAL_HANDFLOW{0x100, 0, 0, 0})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        DWORD returned = 0;
        EXPECT_FALSE(DeviceIoControl(port, c.Code, const_cast<UCHAR *>(c.Input.data()),
                                     DWORD(c.Input.size()), nullptr, 0, &returned, nullptr));
        EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    }
    // A short buffer is refused with the size error.
    DWORD returned = 0;
    SERIAL_BAUD_RATE baud{};
    EXPECT_FALSE(DeviceIoControl(port, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, 2, &returned,
                                 nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
}

TEST_F(SerialTest, ASurpriseRemovedPortFailsLateRequestsAndLosesItsNames) {
    OpenPort(true);
    std::u16string instance;
    for (const winsim::DeviceNodeInfo &node : machine->Devices())
        if (node.Service == u"Serial")
            instance = node.InstanceId;
    ASSERT_FALSE(instance.empty());
    char buffer[4];
    Overlapped pending;
    EXPECT_FALSE(ReadFile(port, buffer, sizeof buffer, nullptr, &pending));

    machine->SurpriseRemoveDevice(instance);
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(port, &pending, &n, TRUE));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_OPERATION_ABORTED});
    Overlapped late;
    EXPECT_FALSE(ReadFile(port, buffer, sizeof buffer, nullptr, &late));
    EXPECT_EQ(static_cast<NTSTATUS>(late.Internal), STATUS_DELETE_PENDING);
    EXPECT_EQ(Open(u"COM1"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_FILE_NOT_FOUND});
    EXPECT_FALSE(winsim::cm::MachineRegistry()
                     .GetValue(winsim::cm::kSerialCommKey, u"\\Device\\Serial0")
                     .has_value());
    // The device goes once its last handle is closed.
    CloseHandle(port);
    port = INVALID_HANDLE_VALUE;
    machine->WaitForPnpIdle();
    EXPECT_FALSE(machine->Device(instance).has_value());
}

TEST_F(SerialTest, PortsTakeTheComNumberAskedForOrTheLowestFree) {
    winsim::SerialLine &third = machine->AddSerialPort({3});
    winsim::SerialLine &next = machine->AddSerialPort();
    EXPECT_EQ(Utf8(third.ComName()), "COM3");
    EXPECT_EQ(Utf8(third.KernelName()), "\\Device\\Serial1");
    EXPECT_EQ(Utf8(next.ComName()), "COM2");
    EXPECT_THROW(machine->AddSerialPort({3}), std::invalid_argument);
}

TEST_F(SerialTest, TheDirectIoVariantCarriesDataToo) {
    winsim::SerialLine &direct = machine->AddSerialPort({0, true});
    HANDLE h = Open(direct.ComName());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    SetBaud(h, 115200);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "direct", 6, &n, nullptr));
    ASSERT_TRUE(direct.WaitSent(6, 5s));
    EXPECT_EQ(direct.TakeSent(), "direct");
    direct.Send("back");
    SetTimeouts(h, 0, 0, 2000);
    EXPECT_EQ(Read(h, 4).Data, "back");
    CloseHandle(h);
}

// Two ports joined by a null-modem cable: each one's writes are the other's reads, at the rate
// of the line, and each one's RTS and DTR are the other's CTS and DSR.
TEST_F(SerialTest, TwoPortsOnANullModemCableTalkBothWaysAtTheLineRate) {
    winsim::SerialLine &other = machine->AddSerialPort();
    winsim::ConnectNullModem(*line, other);
    OpenPort();
    HANDLE b = Open(other.ComName());
    ASSERT_NE(b, INVALID_HANDLE_VALUE) << GetLastError();
    for (HANDLE h : {port, b}) {
        SetBaud(h, 19200);
        SetTimeouts(h, 0, 0, 5000);
    }
    // 10 bits a character at 19200 baud: 0.52 ms each.
    std::string ab(200, 'x'), ba(100, 'y');
    for (size_t i = 0; i < ab.size(); ++i)
        ab[i] = static_cast<char>('A' + i % 26);
    std::thread writer([&] {
        DWORD n = 0;
        EXPECT_TRUE(WriteFile(port, ab.data(), DWORD(ab.size()), &n, nullptr));
    });
    auto start = Clock::now();
    ReadResult atB = Read(b, DWORD(ab.size()));
    auto took = Clock::now() - start;
    writer.join();
    EXPECT_EQ(atB.Data, ab);
    EXPECT_GE(took, 199 * 520us);
    EXPECT_LT(took, 5s);

    DWORD n = 0;
    ASSERT_TRUE(WriteFile(b, ba.data(), DWORD(ba.size()), &n, nullptr));
    EXPECT_EQ(Read(port, DWORD(ba.size())).Data, ba);

    ULONG modem = Get<ULONG>(port, IOCTL_SERIAL_GET_MODEMSTATUS);
    EXPECT_EQ(modem & 0xF0, ULONG{SERIAL_MSR_CTS | SERIAL_MSR_DSR | SERIAL_MSR_DCD});
    CloseHandle(b);
    auto deadline = Clock::now() + 5s;
    while ((Get<ULONG>(port, IOCTL_SERIAL_GET_MODEMSTATUS) & SERIAL_MSR_CTS) &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(Get<ULONG>(port, IOCTL_SERIAL_GET_MODEMSTATUS) & 0xF0, 0u)
        << "the partner's close dropped its RTS and DTR";
}

TEST_F(SerialTest, ALoopbackPlugReturnsWhatThePortSends) {
    line->SetLoopback(true);
    OpenPort();
    SetBaud(port, 115200);
    SetTimeouts(port, 0, 0, 5000);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(port, "echo", 4, &n, nullptr));
    EXPECT_EQ(Read(port, 4).Data, "echo");
    EXPECT_EQ(line->TakeSent(), "") << "nothing leaves through a plug";
    ULONG modem = Get<ULONG>(port, IOCTL_SERIAL_GET_MODEMSTATUS);
    EXPECT_EQ(modem & 0xF0,
              ULONG{SERIAL_MSR_CTS | SERIAL_MSR_DSR | SERIAL_MSR_RI | SERIAL_MSR_DCD});
    DWORD returned = 0;
    ASSERT_TRUE(
        DeviceIoControl(port, IOCTL_SERIAL_CLR_RTS, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(Get<ULONG>(port, IOCTL_SERIAL_GET_MODEMSTATUS) & SERIAL_MSR_CTS, 0u);
}

} // namespace
