// The serial port model's events, errors, purge, cancellation and removal, and two ports joined
// by a cable, as programs see them on Windows.
#include "serial_fixture.h"

#include <kernel/contract/registry.h>

#include <winsim/executive.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

// Starts an overlapped WaitCommEvent; the events land in *events.
void StartWait(HANDLE port, DWORD *events, Overlapped &o) {
    // The helper insists that the wait pends, so an event already recorded before the call would
    // fail here. Both `*events` and `o` are written when the wait completes, so the caller must
    // keep them alive until then.
    EXPECT_FALSE(WaitCommEvent(port, events, &o));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
}

// Blocks until the wait started by StartWait completes, and only then reads the mask; `events`
// must be the pointer that was given to StartWait. A completed wait returns one DWORD even when
// its mask is 0.
DWORD FinishWait(HANDLE port, Overlapped &o, DWORD *events) {
    DWORD returned = 0;
    EXPECT_TRUE(GetOverlappedResult(port, &o, &returned, TRUE)) << GetLastError();
    EXPECT_EQ(returned, sizeof(DWORD));
    return *events;
}

TEST_F(SerialTest, WaitCommEventReportsTheEventsOfTheMask) {
    OpenPort(true);
    // Setting EvtChar to a newline makes "\n" raise EV_RXFLAG on top of EV_RXCHAR, while the plain
    // "a" raises EV_RXCHAR alone.
    ChangeState(port, [](DCB &dcb) {
        dcb.BaudRate = 115200;
        dcb.EvtChar = '\n';
    });
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR | EV_RXFLAG | EV_CTS | EV_DSR | EV_RLSD | EV_RING |
                                      EV_BREAK | EV_ERR | EV_TXEMPTY));
    struct Case {
        const char *Name;
        std::function<void()> Cause;
        DWORD Expected;
    };
    // The cases share one port and run in order. The modem inputs are raised and never lowered, so
    // each gives a single change, and all four are still on for the check after the loop.
    const Case cases[] = {
        {"character", [&] { line->Send("a"); }, EV_RXCHAR},
        {"event character", [&] { line->Send("\n"); }, EV_RXCHAR | EV_RXFLAG},
        {"CTS", [&] { line->SetCts(true); }, EV_CTS},
        {"DSR", [&] { line->SetDsr(true); }, EV_DSR},
        {"carrier", [&] { line->SetRlsd(true); }, EV_RLSD},
        {"ring", [&] { line->SetRing(true); }, EV_RING},
        {"break", [&] { line->SendBreak(); }, EV_BREAK},
        {"framing error", [&] { line->SendWithError('f', winsim::SerialFramingError); },
         EV_ERR | EV_RXCHAR},
        {"transmit empty",
         [&] {
             // The lambda waits for its own write because `w` lives on its stack and must not go
             // out of scope while the request is pending.
             Overlapped w;
             WriteFile(port, "t", 1, nullptr, &w);
             DWORD n = 0;
             GetOverlappedResult(port, &w, &n, TRUE);
         },
         EV_TXEMPTY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        DWORD events = 0;
        Overlapped o;
        StartWait(port, &events, o);
        // The cause comes after the wait is pending, so what completes the wait is this case's
        // event and not one left from the case before.
        c.Cause();
        EXPECT_EQ(FinishWait(port, o, &events), c.Expected);
    }
    // Nothing in the loop calls ClearCommError directly, so the break and framing errors of two
    // separate cases have accumulated and are reported together here. The second call then finds
    // none.
    EXPECT_EQ(Status(port).Errors, DWORD{CE_BREAK | CE_FRAME});
    EXPECT_EQ(Status(port).Errors, 0u) << "ClearCommError clears what it reported";
    EXPECT_EQ(Modem(port), DWORD{MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON});
}

TEST_F(SerialTest, ANewMaskEndsTheWaitWithNoEventAndASecondWaitIsRefused) {
    OpenPort(true);
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
    // Starts at 99 so that the 0 expected at the end proves the completion wrote the mask.
    DWORD events = 99;
    Overlapped o;
    StartWait(port, &events, o);
    DWORD other = 0;
    Overlapped second;
    // The port takes one wait at a time. The second is refused at once instead of pending, and the
    // first stays outstanding for the mask change below to end.
    EXPECT_FALSE(WaitCommEvent(port, &other, &second));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    ASSERT_TRUE(SetCommMask(port, EV_CTS));
    EXPECT_EQ(FinishWait(port, o, &events), 0u);
}

TEST_F(SerialTest, AFullInputQueueReportsAnOverrunThroughClearCommErrorAndKeepsWhatItHolds) {
    OpenPort();
    SetBaud(port, 115200);
    COMMPROP props{};
    ASSERT_TRUE(GetCommProperties(port, &props));
    DWORD size = props.dwCurrentRxQueue;
    ASSERT_GT(size, 0u);
    // Ten characters more than the queue holds. The first one differs from the rest, so the read
    // at the end can tell whether the newest or the oldest were dropped.
    std::string flood(size + 10, 'o');
    flood[0] = 'F';
    line->Send(flood);
    DWORD errors = 0;
    ASSERT_TRUE(WaitInQueue(port, size, &errors));
    // The ten too many are dropped as they arrive, a character time apart.
    std::this_thread::sleep_for(10 * line->CharacterTime() + 20ms);
    // Reading the status also clears the errors, so the overrun may show up either while waiting
    // for the queue to fill or in this later call. The two results are combined to catch it in
    // both cases.
    CommStatus status = Status(port);
    errors |= status.Errors;
    EXPECT_EQ(errors, DWORD{CE_RXOVER});
    EXPECT_EQ(status.Stat.cbInQue, size);
    // An interval of MAXDWORD with both totals zero makes a read return at once with what is
    // already queued.
    SetTimeouts(port, MAXDWORD, 0, 0);
    EXPECT_EQ(Read(port, 1), "F") << "the oldest characters are kept";
}

// Serial drivers charge a bigger input queue to the program's pool quota: one beyond it fails
// at once with STATUS_INSUFFICIENT_RESOURCES, and the queue keeps its size and what it holds.
TEST_F(SerialTest, SetupCommChargesTheInputQueueToTheProgramsPoolQuotaAndFailsBeyondIt) {
    OpenPort();
    SetBaud(port, 115200);
    line->Send("kept");
    ASSERT_TRUE(WaitInQueue(port, 4));
    size_t before = winsim::HostNonPagedQuotaCharged();
    ASSERT_TRUE(SetupComm(port, 1 << 20, 0)) << GetLastError();
    EXPECT_EQ(winsim::HostNonPagedQuotaCharged() - before, size_t{1} << 20);
    EXPECT_FALSE(SetupComm(port, 0xF0000000, 0));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NO_SYSTEM_RESOURCES});
    EXPECT_EQ(winsim::HostNonPagedQuotaCharged() - before, size_t{1} << 20);
    COMMPROP props{};
    ASSERT_TRUE(GetCommProperties(port, &props));
    EXPECT_EQ(props.dwCurrentRxQueue, DWORD{1} << 20);
    SetTimeouts(port, MAXDWORD, 0, 0);
    EXPECT_EQ(Read(port, 8), "kept");
}

TEST_F(SerialTest, PurgeCommClearsTheInputAndAbortsReadsAndWrites) {
    OpenPort(true);
    SetBaud(port, 115200);
    line->Send("stale");
    // All five characters must have arrived before the purge; one still on its way would be queued
    // afterwards and spoil the zero count.
    ASSERT_TRUE(WaitInQueue(port, 5));
    ASSERT_TRUE(PurgeComm(port, PURGE_RXCLEAR));
    EXPECT_EQ(Status(port).Stat.cbInQue, 0u);

    char buffer[4];
    Overlapped read;
    EXPECT_FALSE(ReadFile(port, buffer, sizeof buffer, nullptr, &read));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
    // With CTS flow control on and CTS not raised, the write cannot start. That keeps all 4 bytes
    // in the output queue and leaves the request pending for the abort.
    ChangeState(port, [](DCB &dcb) { dcb.fOutxCtsFlow = TRUE; });
    Overlapped write;
    EXPECT_FALSE(WriteFile(port, "held", 4, nullptr, &write));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
    EXPECT_EQ(Status(port).Stat.cbOutQue, 4u);

    ASSERT_TRUE(PurgeComm(port, PURGE_RXABORT | PURGE_TXABORT));
    DWORD n = 0;
    // The abort flags end both pending requests, and each one reports the abort through its own
    // OVERLAPPED.
    EXPECT_FALSE(GetOverlappedResult(port, &read, &n, TRUE));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_OPERATION_ABORTED});
    EXPECT_FALSE(GetOverlappedResult(port, &write, &n, TRUE));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_OPERATION_ABORTED});
    // A purge that names nothing to do is an invalid parameter, not a successful no-op.
    EXPECT_FALSE(PurgeComm(port, 0));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
}

TEST_F(SerialTest, CancellingAReadReportsTheCountItHadAndClosingCancelsTheRest) {
    OpenPort(true);
    SetBaud(port, 115200);
    char buffer[8] = {};
    Overlapped read;
    // Asks for 8 characters while only 3 will be sent, so the read is still pending when it is
    // cancelled.
    EXPECT_FALSE(ReadFile(port, buffer, sizeof buffer, nullptr, &read));
    line->Send("par");
    // Received characters go straight into the waiting read; the driver's statistics count them.
    auto deadline = Clock::now() + 5s;
    for (;;) {
        SERIALPERF_STATS stats{};
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(port, IOCTL_SERIAL_GET_STATS, nullptr, 0, &stats, sizeof stats,
                                    &returned, nullptr));
        // The deadline keeps a lost character from hanging the test; the loop then ends anyway and
        // the count check below fails instead.
        if (stats.ReceivedCount >= 3 || Clock::now() > deadline)
            break;
    }
    ASSERT_TRUE(CancelIoEx(port, &read));
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(port, &read, &n, TRUE));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_OPERATION_ABORTED});
    EXPECT_EQ(n, 3u) << "the count read so far, though a failed request's buffer is not copied";

    // Closing the handle cancels what is still pending on it.
    DWORD events = 0;
    Overlapped wait;
    // Nothing in this test raises the ring line, so the wait stays pending until the close.
    ASSERT_TRUE(SetCommMask(port, EV_RING));
    StartWait(port, &events, wait);
    Overlapped second;
    EXPECT_FALSE(ReadFile(port, buffer, sizeof buffer, nullptr, &second));
    CloseHandle(port);
    port = INVALID_HANDLE_VALUE;
    // The handle is gone, so GetOverlappedResult can no longer be asked; the final status is read
    // from the OVERLAPPED itself.
    EXPECT_EQ(static_cast<NTSTATUS>(wait.Internal), STATUS_CANCELLED);
    EXPECT_EQ(static_cast<NTSTATUS>(second.Internal), STATUS_CANCELLED);
}

TEST_F(SerialTest, TransmitCommCharSendsAtOnceAndABreakHoldsWrites) {
    OpenPort(true);
    SetBaud(port, 115200);
    ASSERT_TRUE(TransmitCommChar(port, 0x03));
    ASSERT_TRUE(line->WaitSent(1, 5s));
    EXPECT_EQ(line->TakeSent(), "\x03");

    ASSERT_TRUE(SetCommBreak(port));
    EXPECT_TRUE(line->BreakOn());
    // A break holds what is written until it is cleared.
    Overlapped held;
    EXPECT_FALSE(WriteFile(port, "b", 1, nullptr, &held));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
    // 50 ms is hundreds of character times at 115200 baud, so a write that was not held back would
    // have shown up by now.
    EXPECT_FALSE(line->WaitSent(1, 50ms));
    ASSERT_TRUE(ClearCommBreak(port));
    EXPECT_FALSE(line->BreakOn());
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(port, &held, &n, TRUE));
    ASSERT_TRUE(line->WaitSent(1, 5s));
    EXPECT_EQ(line->TakeSent(), "b");
}

// The driver's own answer to settings a UART cannot take, as its control codes give it.
TEST_F(SerialTest, SettingsOutsideWhatAUartCanDoAreRefused) {
    OpenPort();
    struct Case {
        const char *Name;
        DWORD Code;
        std::vector<UCHAR> Input;
    };
    // Copies a structure's raw bytes, so that requests with different input types fit in one
    // table.
    auto bytes = [](const auto &value) {
        auto *p = reinterpret_cast<const UCHAR *>(&value);
        return std::vector<UCHAR>(p, p + sizeof value);
    };
    // If divisor 1 gives 115200 baud, 50000 would need a divisor of 2.304 and 230400 one of a
    // half, and neither is a whole number. A UART offers 1.5 stop bits only with 5 data bits.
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
    // Offers 2 bytes for a structure that holds a 4-byte rate.
    EXPECT_FALSE(DeviceIoControl(port, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, 2, &returned,
                                 nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
    // And so is a rate SetCommState passes on.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Starts from the port's current settings, so the rate is the only thing SetCommState can
    // object to.
    ASSERT_TRUE(GetCommState(port, &dcb));
    dcb.BaudRate = 230400;
    EXPECT_FALSE(SetCommState(port, &dcb));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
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

    // The handle stays open across the removal. The read already pending is aborted, while a read
    // started afterwards fails with a different status, STATUS_DELETE_PENDING.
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
    // Removal finishes in the background after the close, so the check waits for it to settle.
    machine->WaitForPnpIdle();
    EXPECT_FALSE(machine->Device(instance).has_value());
}

// Windows' serial driver refuses to stop or go away while it is open; closed, it stops for a
// rebalance and starts again with the same names.
TEST_F(SerialTest, AnOpenPortRefusesToStopOrBeDisabledAndAClosedOneComesBackFromARebalance) {
    std::u16string instance;
    for (const winsim::DeviceNodeInfo &node : machine->Devices())
        if (node.Service == u"Serial")
            instance = node.InstanceId;
    OpenPort();
    // Both requests fail while the handle is open, and the same rebalance succeeds once it is
    // closed.
    EXPECT_FALSE(machine->RebalanceDevice(instance));
    EXPECT_FALSE(machine->DisableDevice(instance));
    CloseHandle(port);
    port = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(machine->RebalanceDevice(instance));
    OpenPort();
    SetBaud(port, 115200);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(port, "again", 5, &n, nullptr));
    ASSERT_TRUE(line->WaitSent(5, 5s));
    EXPECT_EQ(line->TakeSent(), "again");
}

TEST_F(SerialTest, PortsTakeTheComNumberAskedForOrTheLowestFree) {
    winsim::SerialLine &third = machine->AddSerialPort({3});
    // COM1 belongs to the fixture's port and COM3 is now taken, so the lowest free number is 2.
    // Kernel names follow the order of creation instead, which is why COM3 is Serial1.
    winsim::SerialLine &next = machine->AddSerialPort();
    EXPECT_EQ(Utf8(third.ComName()), "COM3");
    EXPECT_EQ(Utf8(third.KernelName()), "\\Device\\Serial1");
    EXPECT_EQ(Utf8(next.ComName()), "COM2");
    // Asking for a number already in use throws rather than falling back to a free one.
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
    // Allows the read 2000 ms in total for its four characters.
    SetTimeouts(h, 0, 0, 2000);
    EXPECT_EQ(Read(h, 4), "back");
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
    // A repeating alphabet makes lost or swapped characters visible in the comparison.
    for (size_t i = 0; i < ab.size(); ++i)
        ab[i] = static_cast<char>('A' + i % 26);
    auto start = Clock::now(); // before the first character can leave
    // The write blocks, so it runs on its own thread while this one reads the other end. The join
    // comes before `ab` is compared and goes out of scope.
    std::thread writer([&] {
        DWORD n = 0;
        EXPECT_TRUE(WriteFile(port, ab.data(), DWORD(ab.size()), &n, nullptr));
    });
    std::string atB = Read(b, DWORD(ab.size()));
    auto took = Clock::now() - start;
    writer.join();
    EXPECT_EQ(atB, ab);
    // One character less than the 200 sent and a time rounded down from 520.8 us give a floor of
    // about 103.5 ms. The upper limit only catches a stall.
    EXPECT_GE(took, 199 * 520us);
    EXPECT_LT(took, 5s);

    DWORD n = 0;
    ASSERT_TRUE(WriteFile(b, ba.data(), DWORD(ba.size()), &n, nullptr));
    EXPECT_EQ(Read(port, DWORD(ba.size())), ba);

    // The partner's DTR raises carrier as well as DSR, and a null-modem cable leaves ring off.
    EXPECT_EQ(Modem(port), DWORD{MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON});
    CloseHandle(b);
    // The drop is polled for, as it need not be visible the moment CloseHandle returns.
    auto deadline = Clock::now() + 5s;
    while ((Modem(port) & MS_CTS_ON) && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(Modem(port), 0u) << "the partner's close dropped its RTS and DTR";
}

TEST_F(SerialTest, ALoopbackPlugReturnsWhatThePortSends) {
    line->SetLoopback(true);
    OpenPort();
    SetBaud(port, 115200);
    SetTimeouts(port, 0, 0, 5000);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(port, "echo", 4, &n, nullptr));
    EXPECT_EQ(Read(port, 4), "echo");
    EXPECT_EQ(line->TakeSent(), "") << "nothing leaves through a plug";
    // Unlike the null-modem cable, the plug also feeds the ring input.
    EXPECT_EQ(Modem(port), DWORD{MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON});
    ASSERT_TRUE(EscapeCommFunction(port, CLRRTS));
    EXPECT_EQ(Modem(port) & MS_CTS_ON, 0u) << "the plug's CTS follows the port's RTS";
}

} // namespace
