// The communications calls, as portable serial programs make them, against a recording serial
// port: which serial requests each call sends, in what order, and how the records map.
#include "comm_fixture.h"

#include <winternl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Gives nearly every setting a value other than zero, so a field lost between the DCB and the
// driver's records shows up in a comparison. The values also have to pass SetCommState's own
// checks: 7 data bits go with 2 stop bits, and XonChar (0x21) differs from XoffChar (0x22) because
// fOutX and fInX are both on.
DCB FullDcb() {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = 19200;
    dcb.ByteSize = 7;
    dcb.Parity = EVENPARITY;
    dcb.StopBits = TWOSTOPBITS;
    dcb.fBinary = TRUE;
    dcb.fParity = TRUE;
    dcb.fOutxCtsFlow = TRUE;
    dcb.fOutxDsrFlow = TRUE;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dcb.fDsrSensitivity = TRUE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = TRUE;
    dcb.fInX = TRUE;
    dcb.fErrorChar = TRUE;
    dcb.fNull = TRUE;
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    dcb.fAbortOnError = TRUE;
    dcb.XonLim = 100;
    dcb.XoffLim = 200;
    dcb.XonChar = 0x21;
    dcb.XoffChar = 0x22;
    dcb.ErrorChar = '?';
    dcb.EofChar = 0x1A;
    dcb.EvtChar = '\n';
    return dcb;
}

// The four settings in the order a program's SetCommState reads, then writes them.
const std::vector<ULONG> kReads = {IOCTL_SERIAL_GET_BAUD_RATE, IOCTL_SERIAL_GET_LINE_CONTROL,
                                   IOCTL_SERIAL_GET_CHARS, IOCTL_SERIAL_GET_HANDFLOW};
// Same order as kReads. The rollback test depends on it: SET_CHARS comes third, so exactly baud
// rate and line control have been changed when it fails.
const std::vector<ULONG> kWrites = {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_LINE_CONTROL,
                                    IOCTL_SERIAL_SET_CHARS, IOCTL_SERIAL_SET_HANDFLOW};

// Joins two expected request lists. The first is taken by value, so appending to it leaves kReads
// and kWrites as they are, and calls can be nested for longer sequences.
std::vector<ULONG> Then(std::vector<ULONG> a, const std::vector<ULONG> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST_F(CommTest, SetCommStateReadsTheSettingsThenSetsEachAndGetCommStateReturnsTheDcb) {
    DCB dcb = FullDcb();
    ASSERT_TRUE(SetCommState(port, &dcb)) << GetLastError();
    // Taking the log also empties it, which is why the check after GetCommState below expects the
    // four reads alone.
    EXPECT_EQ(TakeLog(), Then(kReads, kWrites));

    DCB back{};
    ASSERT_TRUE(GetCommState(port, &back));
    EXPECT_EQ(TakeLog(), kReads);
    // A byte comparison covers the bit-fields and reserved members as well. It works because both
    // structures start zeroed and a DCB has no padding between its members.
    EXPECT_EQ(std::memcmp(&back, &dcb, sizeof(DCB)), 0);
}

TEST_F(CommTest, GetCommStateMapsTheHandshakeAndFlowBitsOfTheDriver) {
    HANDLE h = port;
    // Set on the driver directly, past SetCommState, so that a mistake made the same way in both
    // directions of the mapping cannot cancel itself out. The last two members are the XON and
    // XOFF limits, 7 and 9.
    SERIAL_HANDFLOW flow{SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE | SERIAL_ERROR_ABORT,
                         SERIAL_RTS_HANDSHAKE | SERIAL_AUTO_RECEIVE | SERIAL_NULL_STRIPPING, 7, 9};
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_SERIAL_SET_HANDFLOW, &flow, sizeof(flow), nullptr, 0,
                                &bytes, nullptr));
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
    EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_ENABLE);
    EXPECT_TRUE(dcb.fOutxCtsFlow);
    // Flags the driver did not set must come back FALSE: CTS is on without DSR, and below,
    // SERIAL_AUTO_RECEIVE gives fInX but not fOutX.
    EXPECT_FALSE(dcb.fOutxDsrFlow);
    EXPECT_TRUE(dcb.fAbortOnError);
    EXPECT_EQ(dcb.fRtsControl, RTS_CONTROL_HANDSHAKE);
    EXPECT_TRUE(dcb.fInX);
    EXPECT_FALSE(dcb.fOutX);
    EXPECT_TRUE(dcb.fNull);
    EXPECT_EQ(dcb.XonLim, 7);
    EXPECT_EQ(dcb.XoffLim, 9);
    // The test never set these two, so they are the values the recorder starts with on a fresh
    // machine.
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
}

TEST_F(CommTest, SetCommStateThatFailsPutsBackWhatItChangedAndReportsTheDriversError) {
    DCB before{};
    ASSERT_TRUE(GetCommState(port, &before));
    // Drops the reads GetCommState just made, so the log below holds SetCommState's requests
    // alone.
    TakeLog();
    // Arms a failure for the third of the four writes, so there are two earlier changes to undo
    // and one later write that must not happen.
    ASSERT_TRUE(Steer(IOCTL_SERIAL_RECORDER_FAIL_NEXT,
                      SERIAL_RECORDER_FAILURE{IOCTL_SERIAL_SET_CHARS, STATUS_NOT_SUPPORTED}));
    DCB dcb = FullDcb();
    EXPECT_FALSE(SetCommState(port, &dcb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    // Nine requests: four reads, then baud rate, line control and the failing characters, then
    // baud rate and line control again with the old values. The characters need no undoing since
    // that write failed, and the handshake is never reached.
    EXPECT_EQ(TakeLog(), Then(Then(kReads, {IOCTL_SERIAL_SET_BAUD_RATE,
                                            IOCTL_SERIAL_SET_LINE_CONTROL, IOCTL_SERIAL_SET_CHARS}),
                              {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_LINE_CONTROL}));
    DCB after{};
    ASSERT_TRUE(GetCommState(port, &after));
    // The log shows only that the undoing requests were sent; this shows that they carried the old
    // values.
    EXPECT_EQ(std::memcmp(&after, &before, sizeof(DCB)), 0);
}

TEST_F(CommTest, SetCommStateRefusesAnInvalidDcbBeforeSendingAnyRequest) {
    // Spoil breaks one rule in an otherwise valid DCB. The two XON/XOFF cases each switch off the
    // other direction, so the flag named in the text is the only one that can cause the refusal.
    struct Case {
        const char *What;
        void (*Spoil)(DCB &);
    } cases[] = {
        {"4 data bits", [](DCB &d) { d.ByteSize = 4; }},
        {"9 data bits", [](DCB &d) { d.ByteSize = 9; }},
        {"parity 5", [](DCB &d) { d.Parity = 5; }},
        {"stop bits 3", [](DCB &d) { d.StopBits = 3; }},
        {"5 data bits, 2 stop bits", [](DCB &d) { d.ByteSize = 5, d.StopBits = TWOSTOPBITS; }},
        {"8 data bits, 1.5 stop bits", [](DCB &d) { d.StopBits = ONE5STOPBITS; }},
        {"XON equals XOFF with fOutX", [](DCB &d) { d.fInX = FALSE, d.XonChar = d.XoffChar; }},
        {"XON equals XOFF with fInX", [](DCB &d) { d.fOutX = FALSE, d.XonChar = d.XoffChar; }},
        {"DTR control 3", [](DCB &d) { d.fDtrControl = 3; }},
    };
    for (const Case &c : cases) {
        DCB dcb = FullDcb();
        // FullDcb has 7 data bits; 8 is the base here, so that the 1.5 stop bits case, which
        // leaves ByteSize alone, tests the combination it names.
        dcb.ByteSize = 8;
        c.Spoil(dcb);
        // Clears the code left by the previous case, which would otherwise satisfy the check below
        // even if this call set none.
        SetLastError(0);
        EXPECT_FALSE(SetCommState(port, &dcb)) << c.What;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.What;
        // Not even the four reads may be sent: the DCB is checked before the driver is asked
        // anything.
        EXPECT_TRUE(TakeLog().empty()) << c.What;
    }
    // Equal flow characters are fine while neither direction uses them.
    DCB dcb = FullDcb();
    // The same equal characters that were refused above are accepted once both flags are off.
    dcb.fOutX = dcb.fInX = FALSE;
    dcb.XonChar = dcb.XoffChar;
    EXPECT_TRUE(SetCommState(port, &dcb));
}

TEST_F(CommTest, BuildCommDcbParsesBothSyntaxesAndRefusesBadText) {
    struct Case {
        const wchar_t *Text;
        bool Ok;
        DWORD Baud = 0;
        BYTE Parity = 0, Data = 0, Stop = 0;
        BOOL OutX = 0, Cts = 0, Dsr = 0;
        DWORD Dtr = 0, Rts = 0;
    } cases[] = {
        {L"COM1: baud=9600 parity=N data=8 stop=1", true, 9600, NOPARITY, 8, ONESTOPBIT, 0, 0, 0,
         DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
        {L"baud=1200 parity=e data=7 stop=2 xon=on octs=on odsr=on dtr=hs rts=tg", true, 1200,
         EVENPARITY, 7, TWOSTOPBITS, 1, 1, 1, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_TOGGLE},
        {L"baud=96 stop=1.5 data=5 dtr=off rts=hs", true, 9600, NOPARITY, 5, ONE5STOPBITS, 0, 0, 0,
         DTR_CONTROL_DISABLE, RTS_CONTROL_HANDSHAKE},
        {L"COM3: 9600,n,8,1", true, 9600, NOPARITY, 8, ONESTOPBIT, 0, 0, 0, DTR_CONTROL_ENABLE,
         RTS_CONTROL_ENABLE},
        {L"19200,o,7,2,x", true, 19200, ODDPARITY, 7, TWOSTOPBITS, 1, 0, 0, DTR_CONTROL_ENABLE,
         RTS_CONTROL_ENABLE},
        {L"com2 96,m,8,1,p", true, 9600, MARKPARITY, 8, ONESTOPBIT, 0, 1, 1, DTR_CONTROL_HANDSHAKE,
         RTS_CONTROL_HANDSHAKE},
        {L"baud=9600 parity=q", false},
        {L"baud=fast", false},
        {L"data=9", false},
        {L"stop=3", false},
        {L"xon=maybe", false},
        {L"speed=9600", false},
        {L"9600,n,8,1,z", false},
        {L"9600,n,4", false},
        {L"", false},
        {L"COM1:", false},
    };
    for (const Case &c : cases) {
        DCB dcb{};
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.ByteSize = 8;
        SetLastError(0);
        BOOL ok = BuildCommDCBW(c.Text, &dcb);
        std::string text = Utf8(c.Text);
        ASSERT_EQ(ok != FALSE, c.Ok) << text;
        if (!c.Ok) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << text;
            continue;
        }
        EXPECT_EQ(dcb.BaudRate, c.Baud) << text;
        EXPECT_EQ(dcb.Parity, c.Parity) << text;
        EXPECT_EQ(dcb.ByteSize, c.Data) << text;
        EXPECT_EQ(dcb.StopBits, c.Stop) << text;
        EXPECT_EQ(dcb.fOutX, c.OutX) << text;
        EXPECT_EQ(dcb.fInX, c.OutX) << text;
        EXPECT_EQ(dcb.fOutxCtsFlow, c.Cts) << text;
        EXPECT_EQ(dcb.fOutxDsrFlow, c.Dsr) << text;
        EXPECT_EQ(dcb.fDtrControl, c.Dtr) << text;
        EXPECT_EQ(dcb.fRtsControl, c.Rts) << text;
        EXPECT_EQ(dcb.DCBlength, 0u) << text; // the caller's, untouched
    }
}

TEST_F(CommTest, BuildCommDcbAndTimeoutsSetsTheWriteTimeoutForToOn) {
    DCB dcb{};
    // Five different nonzero values, so that a member the call resets can be told from one it left
    // alone: ReadIntervalTimeout goes from 1 to 0 below.
    COMMTIMEOUTS timeouts{1, 2, 3, 4, 5};
    ASSERT_TRUE(BuildCommDCBAndTimeoutsA("baud=2400 to=on", &dcb, &timeouts));
    EXPECT_EQ(dcb.BaudRate, 2400u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 60000u);
    EXPECT_EQ(timeouts.ReadIntervalTimeout, 0u);
    // Reuses the structure that now holds 60000, so the 0 expected next proves that to=off clears
    // the write timeout rather than leaving it.
    ASSERT_TRUE(BuildCommDCBAndTimeoutsA("to=off", &dcb, &timeouts));
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 0u);
    EXPECT_FALSE(BuildCommDCBAndTimeoutsA("to=soon", &dcb, &timeouts));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(CommTest, ClearCommErrorMapsTheDriversErrorsAndHoldReasons) {
    SERIAL_RECORDER_LINE line{};
    // Each driver error has its own CE_ flag. The two overruns are easy to mix up:
    // SERIAL_ERROR_OVERRUN becomes CE_OVERRUN, and SERIAL_ERROR_QUEUEOVERRUN becomes CE_RXOVER.
    line.Status.Errors = SERIAL_ERROR_BREAK | SERIAL_ERROR_FRAMING | SERIAL_ERROR_OVERRUN |
                         SERIAL_ERROR_QUEUEOVERRUN | SERIAL_ERROR_PARITY;
    line.Status.HoldReasons = SERIAL_TX_WAITING_FOR_CTS | SERIAL_TX_WAITING_FOR_DCD |
                              SERIAL_TX_WAITING_XOFF_SENT | SERIAL_RX_WAITING_FOR_DSR;
    line.Status.AmountInInQueue = 12;
    line.Status.AmountInOutQueue = 34;
    line.Status.EofReceived = TRUE;
    // SERIAL_MSR_DDSR is a change bit, not a line level. It must be masked out, so
    // GetCommModemStatus below reports CTS and RLSD alone.
    line.ModemStatus = SERIAL_MSR_CTS | SERIAL_MSR_DCD | SERIAL_MSR_DDSR;
    ASSERT_TRUE(Steer(IOCTL_SERIAL_RECORDER_SET_LINE, line));

    DWORD errors = 0;
    COMSTAT stat{};
    ASSERT_TRUE(ClearCommError(port, &errors, &stat));
    EXPECT_EQ(errors,
              static_cast<DWORD>(CE_BREAK | CE_FRAME | CE_OVERRUN | CE_RXOVER | CE_RXPARITY));
    EXPECT_TRUE(stat.fCtsHold);
    // The driver reported SERIAL_RX_WAITING_FOR_DSR, which concerns the receiver; fDsrHold tells
    // of a transmitter held by DSR, so it stays clear.
    EXPECT_FALSE(stat.fDsrHold);
    EXPECT_TRUE(stat.fRlsdHold);
    // Being held because an XOFF was sent is reported apart from being held because one was
    // received, so only fXoffSent is set.
    EXPECT_FALSE(stat.fXoffHold);
    EXPECT_TRUE(stat.fXoffSent);
    EXPECT_TRUE(stat.fEof);
    EXPECT_FALSE(stat.fTxim);
    EXPECT_EQ(stat.cbInQue, 12u);
    EXPECT_EQ(stat.cbOutQue, 34u);

    DWORD modem = 0;
    ASSERT_TRUE(GetCommModemStatus(port, &modem));
    EXPECT_EQ(modem, MS_CTS_ON | MS_RLSD_ON);
    // The steering request that set up the line is not in the log; each of the two calls sends one
    // request.
    EXPECT_EQ(TakeLog(),
              (std::vector<ULONG>{IOCTL_SERIAL_GET_COMMSTATUS, IOCTL_SERIAL_GET_MODEMSTATUS}));
}

TEST_F(CommTest, EscapeCommFunctionSendsOneRequestPerFunctionAndRefusesUnknownOnes) {
    struct Case {
        DWORD Function;
        ULONG Code;
    } cases[] = {{SETXOFF, IOCTL_SERIAL_SET_XOFF},      {SETXON, IOCTL_SERIAL_SET_XON},
                 {SETRTS, IOCTL_SERIAL_SET_RTS},        {CLRRTS, IOCTL_SERIAL_CLR_RTS},
                 {SETDTR, IOCTL_SERIAL_SET_DTR},        {CLRDTR, IOCTL_SERIAL_CLR_DTR},
                 {RESETDEV, IOCTL_SERIAL_RESET_DEVICE}, {SETBREAK, IOCTL_SERIAL_SET_BREAK_ON},
                 {CLRBREAK, IOCTL_SERIAL_SET_BREAK_OFF}};
    for (const Case &c : cases) {
        EXPECT_TRUE(EscapeCommFunction(port, c.Function)) << c.Function;
        // Because the log is emptied on each turn, this also proves that the function sent nothing
        // besides its own request.
        EXPECT_EQ(TakeLog(), std::vector<ULONG>{c.Code}) << c.Function;
    }
    // The known functions run from 1 (SETXOFF) to 9 (CLRBREAK), so 0 and 10 are the nearest values
    // outside the range on either side.
    for (DWORD bad : {0u, 10u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(EscapeCommFunction(port, bad));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_TRUE(TakeLog().empty());
    // These two calls must send the same requests as SETBREAK and CLRBREAK above.
    EXPECT_TRUE(SetCommBreak(port));
    EXPECT_TRUE(ClearCommBreak(port));
    EXPECT_EQ(TakeLog(),
              (std::vector<ULONG>{IOCTL_SERIAL_SET_BREAK_ON, IOCTL_SERIAL_SET_BREAK_OFF}));
}

TEST_F(CommTest, TheQueueTimeoutMaskPurgeAndPropertyCallsMapToTheirRequests) {
    // MAXDWORD with two zero read totals is the documented setting for reads that return at once
    // with whatever has already arrived. The writes get 10 ms a byte plus 500 ms.
    COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 10, 500};
    ASSERT_TRUE(SetCommTimeouts(port, &timeouts));
    COMMTIMEOUTS back{};
    ASSERT_TRUE(GetCommTimeouts(port, &back));
    EXPECT_EQ(std::memcmp(&back, &timeouts, sizeof(back)), 0);
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR | EV_CTS));
    DWORD mask = 0;
    ASSERT_TRUE(GetCommMask(port, &mask));
    EXPECT_EQ(mask, static_cast<DWORD>(EV_RXCHAR | EV_CTS));
    ASSERT_TRUE(SetupComm(port, 4096, 2048));
    ASSERT_TRUE(PurgeComm(port, PURGE_RXCLEAR | PURGE_TXABORT));
    ASSERT_TRUE(TransmitCommChar(port, 'A'));
    COMMPROP prop{};
    ASSERT_TRUE(GetCommProperties(port, &prop));
    EXPECT_EQ(prop.dwServiceMask, SP_SERIALCOMM);
    EXPECT_EQ(prop.dwProvSubType, PST_RS232);
    // The receive queue size that SetupComm asked for above, so the calls depend on this order.
    EXPECT_EQ(prop.dwCurrentRxQueue, 4096u);
    ASSERT_TRUE(FlushFileBuffers(port));
    // Eight codes for the eight calls before the flush, in call order. FlushFileBuffers must
    // succeed but adds no entry here.
    EXPECT_EQ(TakeLog(),
              (std::vector<ULONG>{IOCTL_SERIAL_SET_TIMEOUTS, IOCTL_SERIAL_GET_TIMEOUTS,
                                  IOCTL_SERIAL_SET_WAIT_MASK, IOCTL_SERIAL_GET_WAIT_MASK,
                                  IOCTL_SERIAL_SET_QUEUE_SIZE, IOCTL_SERIAL_PURGE,
                                  IOCTL_SERIAL_IMMEDIATE_CHAR, IOCTL_SERIAL_GET_PROPERTIES}));
}

TEST_F(CommTest, OverlappedWaitCommEventPendsUntilAnEventAndReportsIt) {
    HANDLE h = Open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD events = 0, bytes = 0;
    ASSERT_FALSE(WaitCommEvent(h, &events, &ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    auto start = steady_clock::now();
    EXPECT_FALSE(GetOverlappedResultEx(h, &ov, &bytes, 50, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));
    // Counted from the last clock tick, a time-out may end up to one clock interval early.
    EXPECT_GE(steady_clock::now() - start, milliseconds(50) - std::chrono::microseconds(15625));

    ASSERT_TRUE(CompleteWait(EV_RXCHAR | EV_BREAK));
    ASSERT_TRUE(GetOverlappedResultEx(h, &ov, &bytes, INFINITE, FALSE));
    EXPECT_EQ(bytes, sizeof(DWORD));
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR | EV_BREAK));
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
    CloseHandle(ov.hEvent);
    CloseHandle(h);
}

TEST_F(CommTest, CancelIoExEndsAPendingWaitCommEventWithOperationAborted) {
    HANDLE h = Open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // CancelIo reaches only requests issued by the calling thread, which holds here as the wait
    // was started by this same thread. CancelIoEx picks the request by its OVERLAPPED.
    for (bool ex : {true, false}) {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD events = 0, bytes = 0;
        ASSERT_FALSE(WaitCommEvent(h, &events, &ov));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        ASSERT_TRUE(ex ? CancelIoEx(h, &ov) : CancelIo(h));
        // Waits for the end, because cancelling only asks for it. The request must be finished
        // before ov and events go out of scope and the event handle is closed.
        EXPECT_FALSE(GetOverlappedResult(h, &ov, &bytes, TRUE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        CloseHandle(ov.hEvent);
    }
    CloseHandle(h);
}

// A synchronous handle takes one request at a time: a read from another thread waits until
// the pending wait-on-mask is done, and only then reaches the driver.
TEST_F(CommTest, ASecondThreadsRequestOnASynchronousHandleWaitsForTheFirst) {
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
    // Drops the set-mask request, so the loop below ends on the wait and not on this.
    TakeLog();
    DWORD events = 0;
    std::thread waiter([&] { EXPECT_TRUE(WaitCommEvent(port, &events, nullptr)); });
    // The wait reaches the driver first.
    auto deadline = steady_clock::now() + std::chrono::seconds(10);
    std::vector<ULONG> log;
    // Polls, because nothing tells when the other thread's request has arrived. The deadline turns
    // a request that never comes into a failed check rather than an endless loop.
    while (log.empty() && steady_clock::now() < deadline) {
        log = TakeLog();
        if (log.empty())
            std::this_thread::yield();
    }
    ASSERT_EQ(log, std::vector<ULONG>{IOCTL_SERIAL_WAIT_ON_MASK});

    // Atomic because the reader thread sets it while this thread looks at it.
    std::atomic<bool> read{false};
    std::thread reader([&] {
        char buffer[4];
        DWORD bytes = 0;
        EXPECT_TRUE(ReadFile(port, buffer, sizeof(buffer), &bytes, nullptr));
        read = true;
    });
    std::this_thread::sleep_for(milliseconds(100)); // a read that is not held would be done
    EXPECT_FALSE(read);
    // The read must not have reached the driver at all: it is held before it, not pending inside
    // it.
    EXPECT_TRUE(TakeLog().empty());

    // Goes through a handle of its own; on the port's handle it would queue behind the very wait
    // it is meant to end.
    ASSERT_TRUE(CompleteWait(EV_RXCHAR));
    // Both threads are joined before events and the log are read, so the values are final and the
    // read has been logged.
    waiter.join();
    reader.join();
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
    EXPECT_EQ(TakeLog(), std::vector<ULONG>{SERIAL_RECORDER_LOGGED_READ});
}

TEST_F(CommTest, QueryDosDeviceNamesTheTargetOfAPortAndListsTheNames) {
    WCHAR target[64];
    DWORD n = QueryDosDeviceW(SERIAL_RECORDER_PORT, target, 64);
    ASSERT_EQ(n, 23u + 2) << GetLastError(); // "\Device\SerialRecorder0", its NUL, the list's
    EXPECT_EQ(Utf8(target), Utf8(SERIAL_RECORDER_DEVICE));
    // Position n - 1 holds the second NUL, the one that ends the list, so the count returned
    // includes both.
    EXPECT_EQ(target[n - 1], 0);
    // Device names are matched without regard to case.
    EXPECT_EQ(QueryDosDeviceW(L"com7", target, 64), n);

    // One character short: 24 would hold the 23 of the name and its own NUL, but not the NUL that
    // ends the list, so the call must fail rather than cut the list.
    EXPECT_EQ(QueryDosDeviceW(SERIAL_RECORDER_PORT, target, n - 1), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(QueryDosDeviceW(L"COM99", target, 64), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    WCHAR names[1024];
    DWORD total = QueryDosDeviceW(nullptr, names, 1024);
    ASSERT_GT(total, 0u);
    bool found = false;
    // Each name ends in a NUL and an empty name ends the list, so the step is the length plus one.
    // The check against total keeps the walk inside what was returned.
    for (DWORD i = 0; i < total && names[i] != 0; i += lstrlenW(names + i) + 1)
        found = found || Utf8(names + i) == "COM7";
    EXPECT_TRUE(found);
    // Three characters cannot hold even "COM7", so the list form fails the same way as the single
    // name does.
    EXPECT_EQ(QueryDosDeviceW(nullptr, names, 3), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(CommTest, GetDefaultCommConfigAnswersForAPortOnly) {
    COMMCONFIG config{};
    DWORD size = sizeof(config);
    ASSERT_TRUE(GetDefaultCommConfigW(SERIAL_RECORDER_PORT, &config, &size));
    EXPECT_EQ(config.dwProviderSubType, PST_RS232);
    EXPECT_EQ(config.dcb.BaudRate, 9600u);
    EXPECT_EQ(config.dcb.ByteSize, 8);
    // The size is both input and output, so it is set again before each call in case the last one
    // changed it.
    size = sizeof(config);
    EXPECT_FALSE(GetDefaultCommConfigW(L"LPT1", &config, &size));
    size = sizeof(config);
    EXPECT_FALSE(GetDefaultCommConfigW(L"COM42", &config, &size));
    size = 4;
    EXPECT_FALSE(GetDefaultCommConfigA("COM7", &config, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // On a buffer that is too small, the call replaces the 4 passed in with the size it needs, so
    // a program can allocate and retry.
    EXPECT_EQ(size, sizeof(COMMCONFIG));
}

TEST_F(CommTest, NtReadFileFromNtdllReachesTheDriverAndFillsTheStatusBlockAndEvent) {
    using NtReadFileRoutine =
        NTSTATUS(NTAPI *)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                          PLARGE_INTEGER, PULONG);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    ASSERT_NE(ntdll, nullptr);
    // The name is matched without regard to case, and .dll is added when no extension is given.
    EXPECT_EQ(GetModuleHandleA("NTDLL"), ntdll);
    // The step through void (*)() keeps compilers from warning about a cast between unlike
    // function types.
    auto read = reinterpret_cast<NtReadFileRoutine>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtReadFile")));
    ASSERT_NE(read, nullptr);

    HANDLE h = CreateFileA("\\\\.\\COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    IO_STATUS_BLOCK iosb{};
    // Starts as a failure, so the success checked below can only have been written when the read
    // completed.
    iosb.Status = STATUS_UNSUCCESSFUL;
    char buffer[8];
    // An overlapped handle keeps no file position, so the native call is given an explicit offset.
    LARGE_INTEGER offset{};
    NTSTATUS status =
        read(h, event, nullptr, nullptr, &iosb, buffer, sizeof(buffer), &offset, nullptr);
    // The recorder completes reads at once (forced pending I/O may still make it pend); the
    // status block and the event say how it ended. A read that pends: the serial port's tests.
    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_PENDING);
    // Waits for completion whichever status was returned, so iosb and buffer are final before they
    // are checked or go out of scope. The limit of 5 seconds keeps a lost completion from hanging
    // the test.
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    EXPECT_STATUS(iosb.Status, STATUS_SUCCESS);
    // The recorder's read succeeds with no data, so a count of zero is the expected result and not
    // an error.
    EXPECT_EQ(iosb.Information, 0u);
    EXPECT_EQ(TakeLog(), std::vector<ULONG>{SERIAL_RECORDER_LOGGED_READ});
    CloseHandle(event);
    CloseHandle(h);
}
