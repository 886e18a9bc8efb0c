// The communications calls: a serial port's settings, events, errors, modem lines and queues,
// each mapped onto the serial control requests (<ntddser.h>) as Windows maps them.
#include "win32.h"

#include <ntddser.h>

using winsim::user::Fail;

namespace {

// A control request sent synchronously, also on a handle opened for overlapped I/O.
BOOL Control(HANDLE handle, ULONG code, const void *in = nullptr, DWORD inLength = 0,
             void *out = nullptr, DWORD outLength = 0, DWORD *returned = nullptr) {
    // DeviceIoControl needs somewhere to put the byte count when no OVERLAPPED is given, so a
    // local takes it even if the caller passed no `returned`.
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(handle, code, const_cast<void *>(in), inLength, out, outLength,
                              &bytes, nullptr);
    // The count is stored whether or not the request succeeded; only the return value tells the
    // two apart.
    if (returned)
        *returned = bytes;
    return ok;
}

// The size of T is the output length, so T must be exactly the structure the request answers with.
// The number of bytes returned is not looked at; the callers here start from zeroed values.
template <typename T> BOOL Get(HANDLE handle, ULONG code, T *value) {
    return Control(handle, code, nullptr, 0, value, sizeof(T));
}

// T is deduced from the argument, so the variable's type decides how many bytes are sent: a ULONG
// mask sends four, a UCHAR character one. Changing a caller's variable type changes the request.
template <typename T> BOOL Set(HANDLE handle, ULONG code, const T &value) {
    return Control(handle, code, &value, sizeof(T));
}

// What a DCB holds, as the port's four settings requests carry it.
struct PortSettings {
    SERIAL_BAUD_RATE Baud;
    SERIAL_LINE_CONTROL Line;
    // Includes the break character, which has no place in a DCB.
    SERIAL_CHARS Chars;
    // Two flag words, ControlHandShake and FlowReplace, and the XON and XOFF limits.
    SERIAL_HANDFLOW HandFlow;
};

// Stops at the first request that fails, which leaves that request's error as the last error and
// the later members unfilled. Use the result only after TRUE.
BOOL ReadSettings(HANDLE handle, PortSettings *s) {
    return Get(handle, IOCTL_SERIAL_GET_BAUD_RATE, &s->Baud) &&
           Get(handle, IOCTL_SERIAL_GET_LINE_CONTROL, &s->Line) &&
           Get(handle, IOCTL_SERIAL_GET_CHARS, &s->Chars) &&
           Get(handle, IOCTL_SERIAL_GET_HANDFLOW, &s->HandFlow);
}

// The ControlHandShake bits a DCB can express. FromDcb clears exactly these before setting them
// anew, so a bit added here must also be handled in both conversions, or setting a DCB would
// silently switch it off.
constexpr ULONG kDcbHandShake = SERIAL_DTR_MASK | SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE |
                                SERIAL_DSR_SENSITIVITY | SERIAL_ERROR_ABORT;
// The same for FlowReplace: a bit left out of this mask keeps the port's current value.
constexpr ULONG kDcbFlowReplace = SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE | SERIAL_ERROR_CHAR |
                                  SERIAL_NULL_STRIPPING | SERIAL_RTS_MASK | SERIAL_XOFF_CONTINUE;

// Overwrites the whole DCB, so nothing the caller had in it survives. FromDcb is the reverse and
// must be kept in step.
void ToDcb(const PortSettings &s, DCB *dcb) {
    *dcb = DCB{};
    dcb->DCBlength = sizeof(DCB);
    dcb->BaudRate = s.Baud.BaudRate;
    // Windows supports binary mode only, so this is set without asking the port.
    dcb->fBinary = TRUE;
    dcb->ByteSize = s.Line.WordLength;
    dcb->Parity = s.Line.Parity;
    dcb->StopBits = s.Line.StopBits;
    // Derived, since the port has no separate flag for parity checking. FromDcb does not read it
    // back: there, Parity alone decides.
    dcb->fParity = s.Line.Parity != NOPARITY;
    ULONG hs = s.HandFlow.ControlHandShake, fr = s.HandFlow.FlowReplace;
    // DTR control is a two-bit field holding one of several values, so it is compared as a whole
    // under its mask.
    switch (hs & SERIAL_DTR_MASK) {
        case SERIAL_DTR_CONTROL:
            dcb->fDtrControl = DTR_CONTROL_ENABLE;
            break;
        case SERIAL_DTR_HANDSHAKE:
            dcb->fDtrControl = DTR_CONTROL_HANDSHAKE;
            break;
        default:
            dcb->fDtrControl = DTR_CONTROL_DISABLE;
    }
    // The DCB flags are one bit wide. Without the comparison, a masked value such as 0x08 would be
    // cut to its lowest bit and stored as 0.
    dcb->fOutxCtsFlow = (hs & SERIAL_CTS_HANDSHAKE) != 0;
    dcb->fOutxDsrFlow = (hs & SERIAL_DSR_HANDSHAKE) != 0;
    dcb->fDsrSensitivity = (hs & SERIAL_DSR_SENSITIVITY) != 0;
    dcb->fAbortOnError = (hs & SERIAL_ERROR_ABORT) != 0;
    // SERIAL_TRANSMIT_TOGGLE is both bits of the RTS field together, so testing single bits would
    // take it for RTS control or RTS handshake.
    switch (fr & SERIAL_RTS_MASK) {
        case SERIAL_RTS_CONTROL:
            dcb->fRtsControl = RTS_CONTROL_ENABLE;
            break;
        case SERIAL_RTS_HANDSHAKE:
            dcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
            break;
        case SERIAL_TRANSMIT_TOGGLE:
            dcb->fRtsControl = RTS_CONTROL_TOGGLE;
            break;
        default:
            dcb->fRtsControl = RTS_CONTROL_DISABLE;
    }
    dcb->fOutX = (fr & SERIAL_AUTO_TRANSMIT) != 0;
    dcb->fInX = (fr & SERIAL_AUTO_RECEIVE) != 0;
    dcb->fErrorChar = (fr & SERIAL_ERROR_CHAR) != 0;
    dcb->fNull = (fr & SERIAL_NULL_STRIPPING) != 0;
    dcb->fTXContinueOnXoff = (fr & SERIAL_XOFF_CONTINUE) != 0;
    // The driver's limits are 32 bits wide and the DCB's 16, so only the low 16 bits are carried
    // over.
    dcb->XonLim = static_cast<WORD>(s.HandFlow.XonLimit);
    dcb->XoffLim = static_cast<WORD>(s.HandFlow.XoffLimit);
    dcb->XonChar = static_cast<char>(s.Chars.XonChar);
    dcb->XoffChar = static_cast<char>(s.Chars.XoffChar);
    dcb->ErrorChar = static_cast<char>(s.Chars.ErrorChar);
    dcb->EofChar = static_cast<char>(s.Chars.EofChar);
    dcb->EvtChar = static_cast<char>(s.Chars.EventChar);
}

// The DCB over the current settings: what a DCB cannot say (the break character, DCD
// handshake, break-character replacement) stays as the port has it.
PortSettings FromDcb(const DCB &dcb, const PortSettings &current) {
    // Starting from a copy is what preserves the members that are not assigned below.
    PortSettings s = current;
    s.Baud.BaudRate = dcb.BaudRate;
    s.Line.WordLength = dcb.ByteSize;
    s.Line.Parity = dcb.Parity;
    s.Line.StopBits = dcb.StopBits;
    s.Chars.XonChar = static_cast<UCHAR>(dcb.XonChar);
    s.Chars.XoffChar = static_cast<UCHAR>(dcb.XoffChar);
    s.Chars.ErrorChar = static_cast<UCHAR>(dcb.ErrorChar);
    s.Chars.EofChar = static_cast<UCHAR>(dcb.EofChar);
    s.Chars.EventChar = static_cast<UCHAR>(dcb.EvtChar);
    // The DCB's bits are cleared first, so a flag that is off in the DCB needs no branch of its
    // own. DTR_CONTROL_DISABLE likewise leaves both DTR bits at zero.
    ULONG hs = current.HandFlow.ControlHandShake & ~kDcbHandShake;
    if (dcb.fDtrControl == DTR_CONTROL_ENABLE)
        hs |= SERIAL_DTR_CONTROL;
    else if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE)
        hs |= SERIAL_DTR_HANDSHAKE;
    if (dcb.fOutxCtsFlow)
        hs |= SERIAL_CTS_HANDSHAKE;
    if (dcb.fOutxDsrFlow)
        hs |= SERIAL_DSR_HANDSHAKE;
    if (dcb.fDsrSensitivity)
        hs |= SERIAL_DSR_SENSITIVITY;
    if (dcb.fAbortOnError)
        hs |= SERIAL_ERROR_ABORT;
    ULONG fr = current.HandFlow.FlowReplace & ~kDcbFlowReplace;
    // Indexed by the RTS_CONTROL_ values: disable 0, enable 1, handshake 2, toggle 3. The order of
    // the entries matters. fRtsControl is a two-bit field, so the index cannot pass 3.
    static constexpr ULONG kRts[] = {0, SERIAL_RTS_CONTROL, SERIAL_RTS_HANDSHAKE,
                                     SERIAL_TRANSMIT_TOGGLE};
    fr |= kRts[dcb.fRtsControl];
    if (dcb.fOutX)
        fr |= SERIAL_AUTO_TRANSMIT;
    if (dcb.fInX)
        fr |= SERIAL_AUTO_RECEIVE;
    if (dcb.fErrorChar)
        fr |= SERIAL_ERROR_CHAR;
    if (dcb.fNull)
        fr |= SERIAL_NULL_STRIPPING;
    if (dcb.fTXContinueOnXoff)
        fr |= SERIAL_XOFF_CONTINUE;
    s.HandFlow.ControlHandShake = hs;
    s.HandFlow.FlowReplace = fr;
    s.HandFlow.XonLimit = dcb.XonLim;
    s.HandFlow.XoffLimit = dcb.XoffLim;
    return s;
}

// What is refused before any request is sent. DCBlength is not checked: Windows ignores it.
bool ValidDcb(const DCB &dcb) {
    // fDtrControl has two bits but only three meanings, so the value 3 is refused. fRtsControl is
    // not tested because all four of its values are valid.
    if (dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY ||
        dcb.StopBits > TWOSTOPBITS || dcb.fDtrControl > DTR_CONTROL_HANDSHAKE)
        return false;
    // Five data bits go with 1 or 1.5 stop bits, 6 to 8 with 1 or 2.
    if ((dcb.ByteSize == 5) ? dcb.StopBits == TWOSTOPBITS : dcb.StopBits == ONE5STOPBITS)
        return false;
    // The two flow-control characters must differ for the port to tell them apart.
    return !((dcb.fOutX || dcb.fInX) && dcb.XonChar == dcb.XoffChar);
}

} // namespace

extern "C" {

BOOL WINAPI GetCommState(HANDLE hFile, LPDCB lpDCB) {
    if (lpDCB == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // Read into a local first, so the caller's DCB is left alone when a request fails.
    PortSettings s{};
    if (!ReadSettings(hFile, &s))
        return FALSE;
    ToDcb(s, lpDCB);
    return TRUE;
}

// The current settings are read before anything is changed, for two uses: FromDcb builds on them,
// and they are what a failed call puts back.
BOOL WINAPI SetCommState(HANDLE hFile, LPDCB lpDCB) {
    if (lpDCB == nullptr || !ValidDcb(*lpDCB))
        return Fail(ERROR_INVALID_PARAMETER);
    PortSettings old{};
    if (!ReadSettings(hFile, &old))
        return FALSE;
    PortSettings s = FromDcb(*lpDCB, old);
    // Each set in turn; when one fails, the ones already made are undone, and the call fails
    // with the driver's error.
    int done = 0;
    // `++done` is never zero, so it only counts and lets the chain go on. If setting the
    // characters fails, done is 2 and the baud rate and line control are put back; if the last
    // request fails, done is 3 and the first three are.
    bool ok = Set(hFile, IOCTL_SERIAL_SET_BAUD_RATE, s.Baud) && ++done &&
              Set(hFile, IOCTL_SERIAL_SET_LINE_CONTROL, s.Line) && ++done &&
              Set(hFile, IOCTL_SERIAL_SET_CHARS, s.Chars) && ++done &&
              Set(hFile, IOCTL_SERIAL_SET_HANDFLOW, s.HandFlow);
    if (ok)
        return TRUE;
    // Saved before undoing, because the requests below may replace the last error. Whether they
    // succeed is not checked.
    DWORD error = GetLastError();
    if (done > 0)
        Set(hFile, IOCTL_SERIAL_SET_BAUD_RATE, old.Baud);
    if (done > 1)
        Set(hFile, IOCTL_SERIAL_SET_LINE_CONTROL, old.Line);
    if (done > 2)
        Set(hFile, IOCTL_SERIAL_SET_CHARS, old.Chars);
    return Fail(error);
}

BOOL WINAPI GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    // The caller's structure goes to the driver without conversion, here and in SetCommTimeouts,
    // so the two types must have the same layout. The assertion checks their size.
    static_assert(sizeof(COMMTIMEOUTS) == sizeof(SERIAL_TIMEOUTS));
    if (lpCommTimeouts == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    return Control(hFile, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, lpCommTimeouts,
                   sizeof(SERIAL_TIMEOUTS));
}

BOOL WINAPI SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    if (lpCommTimeouts == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    return Control(hFile, IOCTL_SERIAL_SET_TIMEOUTS, lpCommTimeouts, sizeof(SERIAL_TIMEOUTS));
}

BOOL WINAPI SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue) {
    // The receive queue comes first in the structure, then the transmit queue.
    SERIAL_QUEUE_SIZE size{dwInQueue, dwOutQueue};
    return Set(hFile, IOCTL_SERIAL_SET_QUEUE_SIZE, size);
}

BOOL WINAPI GetCommMask(HANDLE hFile, LPDWORD lpEvtMask) {
    if (lpEvtMask == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // Goes through a local, so the caller's mask changes only on success.
    ULONG mask = 0;
    if (!Get(hFile, IOCTL_SERIAL_GET_WAIT_MASK, &mask))
        return FALSE;
    *lpEvtMask = mask;
    return TRUE;
}

BOOL WINAPI SetCommMask(HANDLE hFile, DWORD dwEvtMask) {
    ULONG mask = dwEvtMask;
    return Set(hFile, IOCTL_SERIAL_SET_WAIT_MASK, mask);
}

// Does not use Control, which always waits: here the caller's OVERLAPPED must reach the driver.
// With one, FALSE with ERROR_IO_PENDING means the wait has begun, and lpEvtMask must stay valid
// until it completes, as the event mask is written there.
BOOL WINAPI WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped) {
    if (lpEvtMask == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD bytes = 0;
    return DeviceIoControl(hFile, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, lpEvtMask, sizeof(ULONG),
                           &bytes, lpOverlapped);
}

// Both outputs are optional, and the status request is sent even when neither is wanted.
BOOL WINAPI ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
    SERIAL_STATUS status{};
    if (!Get(hFile, IOCTL_SERIAL_GET_COMMSTATUS, &status))
        return FALSE;
    if (lpErrors) {
        // The driver and the Windows API number the same errors differently, so the bits cannot be
        // copied. A break with a framing error arrives as 0x01 | 0x02 and is reported as CE_BREAK
        // | CE_FRAME, 0x10 | 0x08.
        static constexpr struct {
            ULONG Serial;
            DWORD Comm;
        } kErrors[] = {{SERIAL_ERROR_BREAK, CE_BREAK},
                       {SERIAL_ERROR_FRAMING, CE_FRAME},
                       {SERIAL_ERROR_OVERRUN, CE_OVERRUN},
                       {SERIAL_ERROR_QUEUEOVERRUN, CE_RXOVER},
                       {SERIAL_ERROR_PARITY, CE_RXPARITY}};
        *lpErrors = 0;
        for (auto e : kErrors)
            if (status.Errors & e.Serial)
                *lpErrors |= e.Comm;
    }
    if (lpStat) {
        *lpStat = COMSTAT{};
        // Reasons COMSTAT has no member for, such as waiting on a break, are dropped.
        ULONG hold = status.HoldReasons;
        lpStat->fCtsHold = (hold & SERIAL_TX_WAITING_FOR_CTS) != 0;
        lpStat->fDsrHold = (hold & SERIAL_TX_WAITING_FOR_DSR) != 0;
        lpStat->fRlsdHold = (hold & SERIAL_TX_WAITING_FOR_DCD) != 0;
        // Sending is held because the other side sent XOFF; fXoffSent below means it is held
        // because this side did.
        lpStat->fXoffHold = (hold & SERIAL_TX_WAITING_FOR_XON) != 0;
        lpStat->fXoffSent = (hold & SERIAL_TX_WAITING_XOFF_SENT) != 0;
        lpStat->fEof = status.EofReceived != 0;
        lpStat->fTxim = status.WaitForImmediate != 0;
        lpStat->cbInQue = status.AmountInInQueue;
        lpStat->cbOutQue = status.AmountInOutQueue;
    }
    return TRUE;
}

BOOL WINAPI PurgeComm(HANDLE hFile, DWORD dwFlags) {
    ULONG flags = dwFlags;
    return Set(hFile, IOCTL_SERIAL_PURGE, flags);
}

BOOL WINAPI TransmitCommChar(HANDLE hFile, char cChar) {
    // The request takes a single byte, so the variable has to be a UCHAR.
    UCHAR c = static_cast<UCHAR>(cChar);
    return Set(hFile, IOCTL_SERIAL_IMMEDIATE_CHAR, c);
}

BOOL WINAPI EscapeCommFunction(HANDLE hFile, DWORD dwFunc) {
    // Indexed by the function number itself, from SETXOFF (1) to CLRBREAK (9); entry 0 only fills
    // the gap. SETDTR is 5 and picks IOCTL_SERIAL_SET_DTR.
    static constexpr ULONG kCodes[] = {
        0,
        IOCTL_SERIAL_SET_XOFF,     // SETXOFF
        IOCTL_SERIAL_SET_XON,      // SETXON
        IOCTL_SERIAL_SET_RTS,      // SETRTS
        IOCTL_SERIAL_CLR_RTS,      // CLRRTS
        IOCTL_SERIAL_SET_DTR,      // SETDTR
        IOCTL_SERIAL_CLR_DTR,      // CLRDTR
        IOCTL_SERIAL_RESET_DEVICE, // RESETDEV
        IOCTL_SERIAL_SET_BREAK_ON, // SETBREAK
        IOCTL_SERIAL_SET_BREAK_OFF // CLRBREAK
    };
    // Must come before the table is indexed; it also keeps the filler at 0 from being sent.
    if (dwFunc < SETXOFF || dwFunc > CLRBREAK)
        return Fail(ERROR_INVALID_PARAMETER);
    return Control(hFile, kCodes[dwFunc]);
}

BOOL WINAPI GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat) {
    if (lpModemStat == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    ULONG status = 0;
    if (!Get(hFile, IOCTL_SERIAL_GET_MODEMSTATUS, &status))
        return FALSE;
    // The lines' states; the register's change bits are the driver's.
    *lpModemStat = status & (MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON);
    return TRUE;
}

BOOL WINAPI GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp) {
    static_assert(sizeof(COMMPROP) == sizeof(SERIAL_COMMPROP));
    if (lpCommProp == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // A caller that marked the record as initialised may ask for provider data after it.
    DWORD size = sizeof(COMMPROP);
    // wPacketLength counts only with the marker, since otherwise the record may be uninitialised.
    // It can raise the size but not lower it: with a 64-byte COMMPROP, a marked length of 100
    // gives 100 and one of 32 gives 64. Both members are read before the request overwrites the
    // record.
    if (lpCommProp->dwProvSpec1 == COMMPROP_INITIALIZED && lpCommProp->wPacketLength > size)
        size = lpCommProp->wPacketLength;
    return Control(hFile, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, lpCommProp, size);
}

// Sends the same request as EscapeCommFunction with SETBREAK. The break lasts until it is switched
// off, by ClearCommBreak for example.
BOOL WINAPI SetCommBreak(HANDLE hFile) {
    return Control(hFile, IOCTL_SERIAL_SET_BREAK_ON);
}

BOOL WINAPI ClearCommBreak(HANDLE hFile) {
    return Control(hFile, IOCTL_SERIAL_SET_BREAK_OFF);
}

} // extern "C"
