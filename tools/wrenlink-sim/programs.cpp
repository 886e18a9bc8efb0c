#include "programs.h"

#include "report.h"

#include <cstdio>
#include <functional>
#include <vector>

namespace wrensim {

namespace {

// A request on a port, waited for: its bytes and status. A wait-on-mask that has not ended by
// `within` is cancelled and reported as such.
Outcome Await(HANDLE port, OVERLAPPED &overlapped, BOOL started, DWORD within = INFINITE) {
    Outcome outcome;
    // An overlapped call that is under way returns FALSE with ERROR_IO_PENDING. With another error
    // the request never started, so there is nothing to wait for.
    if (!started && GetLastError() != ERROR_IO_PENDING)
        return Win32Failure();
    // Cancelling is only a request: the operation may still finish normally just before it takes
    // effect, so the result is read below either way.
    if (WaitForSingleObject(overlapped.hEvent, within) != WAIT_OBJECT_0)
        CancelIoEx(port, &overlapped);
    // TRUE waits for the real end, even after a cancel. Until then the system may write to the
    // OVERLAPPED and the caller's buffer, which live on Run's stack.
    BOOL done = GetOverlappedResult(port, &overlapped, &outcome.Bytes, TRUE);
    outcome.Succeeded = done != FALSE;
    outcome.Error = done ? ERROR_SUCCESS : GetLastError();
    // Internal holds the NTSTATUS the request ended with. It tells more than the Win32 result: a
    // read whose time ran out counts as a success there, and only STATUS_TIMEOUT shows it.
    if (static_cast<NTSTATUS>(overlapped.Internal) != STATUS_PENDING)
        outcome.Status = static_cast<NTSTATUS>(overlapped.Internal);
    return outcome;
}

// The event is manual-reset, so it remains signalled after Await's first wait and
// GetOverlappedResult can still see it. The object must outlive its request, since closing the
// event is left to the destructor.
struct Request {
    OVERLAPPED Overlapped{};
    Request() { Overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Request() { CloseHandle(Overlapped.hEvent); }
};

// A missing argument means one second. Adding 0.5 rounds to the nearest millisecond: 1.2346 s
// becomes 1235. An argument that is present must already be known to parse, as the result is
// dereferenced unchecked here.
DWORD Milliseconds(const Command &command, size_t at) {
    double seconds = command.Args.size() > at ? *ParseSeconds(command.Args[at]) : 1.0;
    return static_cast<DWORD>(seconds * 1000 + 0.5);
}

} // namespace

void SerialPrograms::CloseAll() {
    for (auto &[com, handle] : handles_)
        CloseHandle(handle);
    handles_.clear();
    masks_.clear();
}

// The index operator makes a zero entry for a port that was never written to, so that gives 0.
// Erasing the entry starts the next count afresh.
size_t SerialPrograms::TakeWritten(const std::string &realCom) {
    size_t written = written_[realCom];
    written_.erase(realCom);
    return written;
}

bool SerialPrograms::Run(const Command &command) {
    const std::string &verb = command.Verb;
    const std::string &com = command.Args[0];
    auto found = handles_.find(com);
    bool open = found != handles_.end();
    if (open == (verb == "com open")) {
        std::printf("  FAILED: %s is %s\n", com.c_str(),
                    open ? "already open in this program"
                         : "not open in this program (com open opens it)");
        return false;
    }
    if (verb == "com close") {
        CloseHandle(found->second);
        handles_.erase(found);
        masks_.erase(com);
        std::printf("  ok: %s closed\n", com.c_str());
        return true;
    }
    Outcome outcome;
    std::function<bool()> done;
    if (verb == "com open") {
        // Only COM1 to COM9 are names without the device prefix.
        std::u16string name = Utf16("\\\\.\\" + com);
        HANDLE handle =
            CreateFileW(reinterpret_cast<LPCWSTR>(name.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                        nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return Report(command, Win32Failure(), {}, {});
        // The frame a program sets before it talks: 9600 baud, 8 data bits, no parity, one stop
        // bit.
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        outcome.Succeeded = GetCommState(handle, &dcb) != FALSE;
        if (outcome.Succeeded) {
            dcb.BaudRate = CBR_9600;
            dcb.ByteSize = 8;
            dcb.Parity = NOPARITY;
            dcb.StopBits = ONESTOPBIT;
            outcome.Succeeded = SetCommState(handle, &dcb) != FALSE;
        }
        if (!outcome.Succeeded) {
            outcome = Win32Failure();
            CloseHandle(handle);
        } else {
            outcome.Status = STATUS_SUCCESS;
            handles_[com] = handle;
        }
        done = [com] {
            std::printf("  ok: %s open, 9600 baud, 8 data bits, no parity, 1 stop bit\n",
                        com.c_str());
            return true;
        };
        return Report(command, outcome, {}, done);
    }

    HANDLE port = found->second;
    Request request;
    std::vector<std::string> reasons;
    if (verb == "com read") {
        DWORD count = *ParseNumber(command.Args[1]);
        // The whole read ends after SECONDS, with what has come by then.
        COMMTIMEOUTS timeouts{0, 0, Milliseconds(command, 2), 0, 0};
        std::string buffer(count, '\0');
        if (!SetCommTimeouts(port, &timeouts))
            outcome = Win32Failure();
        else
            outcome = Await(port, request.Overlapped,
                            ReadFile(port, buffer.data(), count, nullptr, &request.Overlapped));
        buffer.resize(outcome.Bytes);
        done = [&command, buffer, count, com, timedOut = outcome.Status == STATUS_TIMEOUT] {
            std::printf("  read %zu of %u bytes from %s%s: %s\n", buffer.size(),
                        static_cast<unsigned>(count), com.c_str(),
                        timedOut ? " (the time ran out)" : "", ShowBytes(buffer).c_str());
            if (command.Args.size() == 4 && buffer != *ParseBytes(command.Args[3])) {
                std::printf("  FAILED: %s was expected\n",
                            ShowBytes(*ParseBytes(command.Args[3])).c_str());
                return false;
            }
            return true;
        };
    } else if (verb == "com write") {
        std::string bytes = *ParseBytes(command.Args[1]);
        // A write that takes a while at the port's rate says so before it starts: ten bits a
        // byte, as 8 data bits with a start and a stop bit take.
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (GetCommState(port, &dcb) && dcb.BaudRate != 0) {
            double seconds = bytes.size() * 10.0 / dcb.BaudRate;
            if (seconds >= 1)
                std::printf("  writing %zu bytes to %s at %u baud takes about %.0f s\n",
                            bytes.size(), com.c_str(), static_cast<unsigned>(dcb.BaudRate),
                            seconds);
        }
        outcome = Await(port, request.Overlapped,
                        WriteFile(port, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr,
                                  &request.Overlapped));
        written_[com] += outcome.Bytes;
        done = [bytes, com, written = outcome.Bytes] {
            if (written == bytes.size())
                std::printf("  wrote %zu byte%s to %s: %s\n", bytes.size(),
                            bytes.size() == 1 ? "" : "s", com.c_str(),
                            ShowEchoedBytes(bytes).c_str());
            else
                std::printf("  wrote %u of %zu bytes to %s: %s\n", static_cast<unsigned>(written),
                            bytes.size(), com.c_str(), ShowEchoedBytes(bytes).c_str());
            return true;
        };
    } else if (verb == "com mask") {
        DWORD mask = *ParseEvents(command.Args[1]);
        outcome.Succeeded = SetCommMask(port, mask) != FALSE;
        outcome = outcome.Succeeded ? Outcome{true, STATUS_SUCCESS} : Win32Failure();
        if (outcome.Succeeded)
            masks_[com] = mask;
        done = [com, mask] {
            std::printf("  ok: a wait on %s ends on %s\n", com.c_str(), EventsText(mask).c_str());
            return true;
        };
    } else if (verb == "com wait") {
        DWORD events = 0;
        DWORD within = Milliseconds(command, 1);
        outcome = Await(port, request.Overlapped, WaitCommEvent(port, &events, &request.Overlapped),
                        within);
        // A wait with no events to end on is refused.
        if (!outcome.Succeeded && outcome.Status == STATUS_INVALID_PARAMETER && masks_[com] == 0)
            reasons.push_back("no events are set for " + com + " (com mask " + com +
                              " EVENTS first)");
        // The time ran out and the wait was cancelled: told as such, not as a failed request.
        bool ranOut = outcome.Status == STATUS_CANCELLED && !command.Expected;
        if (ranOut)
            outcome.Succeeded = true;
        done = [com, events, ranOut, within] {
            if (ranOut) {
                std::printf("  FAILED: no event on %s within %g s\n", com.c_str(), within / 1000.0);
                return false;
            }
            std::printf("  events on %s: %s\n", com.c_str(), EventsText(events).c_str());
            return true;
        };
    } else if (verb == "com settings") {
        ComSettings wanted;
        ParseComSettings({command.Args.begin() + 1, command.Args.end()}, wanted);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        COMMTIMEOUTS timeouts{};
        bool ok = GetCommState(port, &dcb) != FALSE;
        if (ok && (wanted.Baud || wanted.DataBits || wanted.Parity || wanted.StopBits)) {
            dcb.BaudRate = wanted.Baud.value_or(dcb.BaudRate);
            dcb.ByteSize = wanted.DataBits.value_or(dcb.ByteSize);
            dcb.Parity = wanted.Parity.value_or(dcb.Parity);
            dcb.StopBits = wanted.StopBits.value_or(dcb.StopBits);
            ok = SetCommState(port, &dcb) != FALSE;
        }
        if (ok && wanted.Timeouts) {
            timeouts = *wanted.Timeouts;
            ok = SetCommTimeouts(port, &timeouts) != FALSE;
        }
        // What the port holds now, read back.
        ok = ok && GetCommState(port, &dcb) && GetCommTimeouts(port, &timeouts);
        outcome = ok ? Outcome{true, STATUS_SUCCESS} : Win32Failure();
        done = [com, dcb, timeouts] {
            const char *parity[] = {"none", "odd", "even", "mark", "space"};
            const char *stop[] = {"1", "1.5", "2"};
            std::printf("  %s: %u baud, %u data bits, parity %s, %s stop bit%s; timeouts %u,%u,%u,"
                        "%u,%u ms\n",
                        com.c_str(), static_cast<unsigned>(dcb.BaudRate),
                        static_cast<unsigned>(dcb.ByteSize),
                        dcb.Parity < 5 ? parity[dcb.Parity] : "?",
                        dcb.StopBits < 3 ? stop[dcb.StopBits] : "?", dcb.StopBits == 0 ? "" : "s",
                        static_cast<unsigned>(timeouts.ReadIntervalTimeout),
                        static_cast<unsigned>(timeouts.ReadTotalTimeoutMultiplier),
                        static_cast<unsigned>(timeouts.ReadTotalTimeoutConstant),
                        static_cast<unsigned>(timeouts.WriteTotalTimeoutMultiplier),
                        static_cast<unsigned>(timeouts.WriteTotalTimeoutConstant));
            return true;
        };
    } else if (verb == "com lines") {
        std::optional<bool> dtr, rts;
        ParseComLines({command.Args.begin() + 1, command.Args.end()}, dtr, rts);
        bool ok = (!dtr || EscapeCommFunction(port, *dtr ? SETDTR : CLRDTR)) &&
                  (!rts || EscapeCommFunction(port, *rts ? SETRTS : CLRRTS));
        outcome = ok ? Outcome{true, STATUS_SUCCESS} : Win32Failure();
        done = [com, dtr, rts] {
            std::string what;
            if (dtr)
                what += std::string("DTR ") + (*dtr ? "on" : "off");
            if (rts)
                what += (what.empty() ? "" : ", ") + std::string("RTS ") + (*rts ? "on" : "off");
            std::printf("  ok: %s %s\n", com.c_str(), what.c_str());
            return true;
        };
    } else if (verb == "com break") {
        bool on = *ParseOnOff(command.Args[1]);
        bool ok = (on ? SetCommBreak(port) : ClearCommBreak(port)) != FALSE;
        outcome = ok ? Outcome{true, STATUS_SUCCESS} : Win32Failure();
        done = [com, on] {
            std::printf("  ok: %s %s\n", com.c_str(),
                        on ? "holds a break on its transmit line" : "ended its break");
            return true;
        };
    } else {
        DWORD errors = 0;
        COMSTAT status{};
        outcome.Succeeded = ClearCommError(port, &errors, &status) != FALSE;
        // A port whose driver keeps no modem lines (the virtual ports') shows none.
        DWORD modem = 0;
        bool lines = outcome.Succeeded && GetCommModemStatus(port, &modem) != FALSE;
        if (!outcome.Succeeded)
            outcome = Win32Failure();
        else
            outcome.Status = STATUS_SUCCESS;
        done = [com, errors, status, modem, lines] {
            std::string errorText;
            const std::pair<DWORD, const char *> kErrors[] = {{CE_RXOVER, "receive queue overflow"},
                                                              {CE_OVERRUN, "overrun"},
                                                              {CE_RXPARITY, "parity"},
                                                              {CE_FRAME, "framing"},
                                                              {CE_BREAK, "break"}};
            for (const auto &[bit, name] : kErrors)
                if (errors & bit)
                    errorText += (errorText.empty() ? "" : ", ") + std::string(name);
            std::printf("  %s: %u byte%s to read, %u to send; errors: %s\n", com.c_str(),
                        static_cast<unsigned>(status.cbInQue), status.cbInQue == 1 ? "" : "s",
                        static_cast<unsigned>(status.cbOutQue),
                        errorText.empty() ? "none" : errorText.c_str());
            if (lines)
                std::printf("  %s sees CTS %s, DSR %s, RING %s, DCD %s\n", com.c_str(),
                            modem & MS_CTS_ON ? "on" : "off", modem & MS_DSR_ON ? "on" : "off",
                            modem & MS_RING_ON ? "on" : "off", modem & MS_RLSD_ON ? "on" : "off");
            return true;
        };
    }
    return Report(command, outcome, reasons, done);
}

} // namespace wrensim
