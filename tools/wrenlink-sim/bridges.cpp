// The simulator's bridges to Linux pseudo-terminals: a COM port of the PC carried to and from
// one, the far end of the real port's wire carried to and from another, and the set of them that
// `pty` and `line pty` keep. The pseudo-terminals themselves are in pty.h.
#include "bridges.h"

#include "pty.h"
#include "report.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

namespace wrensim {

namespace {

using Clock = std::chrono::steady_clock;

// The most bytes one WriteFile to a port carries: a port's partner holds 4096 bytes unless its
// program asks for more, and a smaller write leaves it room while its reader catches up.
constexpr size_t kWriteChunk = 1024;
// The most bytes a read of the port or the wire takes at once.
constexpr size_t kReadChunk = 4096;
// The queues a bridge asks its port for (SetupComm): a pause of the Linux side costs nothing.
constexpr DWORD kPortQueue = 65536;
// How far ahead of the wire's line rate `line pty` lets bytes queue before it stops reading.
constexpr std::chrono::milliseconds kWireAhead{20};
// How often the bridges look at the slave's settings when no bytes come.
constexpr int kSettingsPollMs = 20;

std::string Describe(const DCB &dcb) {
    const char *parity[] = {"no", "odd", "even", "mark", "space"};
    const char *stop[] = {"1", "1.5", "2"};
    std::string text = std::to_string(dcb.BaudRate) + " baud, " + std::to_string(dcb.ByteSize) +
                       " data bits, " + parity[std::min<int>(dcb.Parity, 4)] + " parity, " +
                       stop[std::min<int>(dcb.StopBits, 2)] + " stop bit" +
                       (dcb.StopBits == ONESTOPBIT ? "" : "s");
    if (dcb.fOutxCtsFlow)
        text += ", RTS/CTS";
    if (dcb.fOutX || dcb.fInX)
        text += ", XON/XOFF";
    return text;
}

// An overlapped request, waited for; false when it failed or the bridge ended first (the
// request is then cancelled).
struct Request {
    OVERLAPPED Overlapped{};
    Request() { Overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Request() { CloseHandle(Overlapped.hEvent); }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
    bool Finish(HANDLE port, BOOL started, HANDLE stop, DWORD &bytes) {
        bytes = 0;
        if (!started && GetLastError() != ERROR_IO_PENDING)
            return false;
        HANDLE both[2] = {Overlapped.hEvent, stop};
        bool ended = WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0;
        if (ended)
            CancelIoEx(port, &Overlapped);
        BOOL done = GetOverlappedResult(port, &Overlapped, &bytes, TRUE);
        ResetEvent(Overlapped.hEvent);
        return done && !ended;
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// A COM port of the PC and its pseudo-terminal

class ComBridge {
public:
    ComBridge(std::string com, HANDLE port) : com_(std::move(com)), port_(port) {
        stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~ComBridge() {
        stop_.Raise();
        SetEvent(stopEvent_);
        for (std::thread *t : {&toPort_, &fromPort_})
            if (t->joinable())
                t->join();
        CloseHandle(port_);
        CloseHandle(stopEvent_);
    }

    // Sets the port up as a low-latency terminal program does and starts carrying bytes.
    std::optional<std::string> Start(const std::string &path) {
        if (!stop_.Valid() || stopEvent_ == nullptr)
            return "no pipe or event for the bridge's threads";
        // A bigger receive queue where the port grants one; a port that keeps its own is
        // bridged all the same.
        SetupComm(port_, kPortQueue, kPortQueue);
        // Reads return at once with what the port holds; a wait on a received character stands
        // between them, so a byte is taken the moment it arrives.
        COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 0};
        if (!SetCommTimeouts(port_, &timeouts) || !SetCommMask(port_, EV_RXCHAR))
            return "the port refused its time-outs or its wait mask: " +
                   FailureText(Win32Failure());
        dcb_.DCBlength = sizeof dcb_;
        if (!GetCommState(port_, &dcb_))
            return "the port's settings cannot be read: " + FailureText(Win32Failure());
        dcb_.fDtrControl = DTR_CONTROL_ENABLE;
        dcb_.fRtsControl = RTS_CONTROL_ENABLE;
        dcb_.fBinary = TRUE;
        if (!SetCommState(port_, &dcb_))
            return "the port refused its settings: " + FailureText(Win32Failure());
        if (std::optional<std::string> failed = pty_.Create(path, SpeedOf(dcb_.BaudRate)))
            return failed;
        termios now{};
        pty_.Settings(now);
        applied_ = Relevant(now);
        openedWith_ = Describe(dcb_);
        toPort_ = std::thread([this] { ToPort(); });
        fromPort_ = std::thread([this] { FromPort(); });
        return std::nullopt;
    }

    const std::string &Path() const { return pty_.Path(); }
    const std::string &SlaveName() const { return pty_.SlaveName(); }
    const std::string &Settings() const { return openedWith_; }

private:
    // What the Linux program writes goes to the port, after the settings it made before it.
    void ToPort() {
        std::string buffer(kWriteChunk, '\0');
        Request request;
        while (Await(pty_.Master(), POLLIN, stop_, kSettingsPollMs)) {
            ApplySettings();
            ssize_t n = read(pty_.Master(), buffer.data(), buffer.size());
            if (n <= 0)
                continue;
            for (size_t at = 0; at < static_cast<size_t>(n);) {
                DWORD written = 0;
                BOOL started = WriteFile(port_, buffer.data() + at, static_cast<DWORD>(n) - at,
                                         nullptr, &request.Overlapped);
                if (!request.Finish(port_, started, stopEvent_, written)) {
                    if (stop_.Raised())
                        return;
                    std::printf("  %s's bridge: a write of %zu bytes failed: %s\n", com_.c_str(),
                                static_cast<size_t>(n) - at, FailureText(Win32Failure()).c_str());
                    break;
                }
                at += written;
            }
        }
    }

    // What the port receives goes to the pseudo-terminal; while it is full the port is not
    // read, so the bytes wait in the port.
    void FromPort() {
        std::string buffer(kReadChunk, '\0');
        Request request;
        while (!stop_.Raised()) {
            DWORD got = 0, events = 0;
            bool read =
                request.Finish(port_,
                               ReadFile(port_, buffer.data(), static_cast<DWORD>(buffer.size()),
                                        nullptr, &request.Overlapped),
                               stopEvent_, got);
            if (read && got > 0) {
                if (!WriteAll(pty_.Master(), buffer.data(), got, stop_))
                    return;
                continue;
            }
            if (read && request.Finish(port_, WaitCommEvent(port_, &events, &request.Overlapped),
                                       stopEvent_, got))
                continue;
            if (stop_.Raised())
                return;
            // A port gone (unplugged) answers no more: the bridge waits for its end.
            std::printf("  %s's bridge: the port no longer answers (%s); nothing more comes "
                        "from it\n",
                        com_.c_str(), FailureText(Win32Failure()).c_str());
            WaitForSingleObject(stopEvent_, INFINITE);
            return;
        }
    }

    // The slave's settings, when the Linux program changed them, on the port. A Linux
    // pseudo-terminal keeps 8 data bits and no parity whatever its program asks, and refuses
    // modem-line requests; its hang-up (speed 0) is the one line change that comes through:
    // it drops DTR, and a speed again raises it.
    void ApplySettings() {
        termios now{};
        if (!pty_.Settings(now))
            return;
        LineSettings wanted = Relevant(now);
        if (wanted == applied_)
            return;
        bool hangUp = wanted.Speed == B0, wasHungUp = applied_.Speed == B0;
        applied_ = wanted;
        if (hangUp != wasHungUp)
            EscapeCommFunction(port_, hangUp ? CLRDTR : SETDTR);
        if (hangUp)
            return;
        DCB dcb = dcb_;
        if (std::optional<DWORD> baud = BaudOf(wanted.Speed))
            dcb.BaudRate = *baud;
        switch (wanted.Control & CSIZE) {
            case CS5:
                dcb.ByteSize = 5;
                break;
            case CS6:
                dcb.ByteSize = 6;
                break;
            case CS7:
                dcb.ByteSize = 7;
                break;
            default:
                dcb.ByteSize = 8;
        }
        bool odd = wanted.Control & PARODD, sticky = wanted.Control & CMSPAR;
        dcb.Parity = !(wanted.Control & PARENB) ? NOPARITY
                     : sticky                   ? (odd ? MARKPARITY : SPACEPARITY)
                     : odd                      ? ODDPARITY
                                                : EVENPARITY;
        dcb.StopBits = !(wanted.Control & CSTOPB) ? ONESTOPBIT
                       : dcb.ByteSize == 5        ? ONE5STOPBITS
                                                  : TWOSTOPBITS;
        bool rtscts = wanted.Control & CRTSCTS;
        dcb.fOutxCtsFlow = rtscts;
        dcb.fRtsControl = rtscts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
        dcb.fOutX = (wanted.Input & IXON) != 0;
        dcb.fInX = (wanted.Input & IXOFF) != 0;
        dcb.XonChar = static_cast<char>(wanted.Start);
        dcb.XoffChar = static_cast<char>(wanted.Stop);
        if (SetCommState(port_, &dcb)) {
            dcb_ = dcb;
            std::printf("  %s: %s, as %s set it\n", com_.c_str(), Describe(dcb).c_str(),
                        pty_.Path().c_str());
        } else {
            std::printf("  %s refused %s from %s: %s\n", com_.c_str(), Describe(dcb).c_str(),
                        pty_.Path().c_str(), FailureText(Win32Failure()).c_str());
        }
    }

    std::string com_;
    HANDLE port_;
    HANDLE stopEvent_ = nullptr;
    StopSignal stop_;
    Pty pty_;
    DCB dcb_{};              // what the port was last set to; the ToPort thread's once started
    LineSettings applied_;   // the slave's settings last looked at; the ToPort thread's
    std::string openedWith_; // the settings the port was opened with
    std::thread toPort_, fromPort_;
};

// ---------------------------------------------------------------------------------------------
// The far end of the real port's wire and its pseudo-terminal

class LineBridge {
public:
    explicit LineBridge(winsim::SerialLine &line) : line_(line) {}
    ~LineBridge() {
        stop_.Raise();
        for (std::thread *t : {&toWire_, &fromWire_})
            if (t->joinable())
                t->join();
    }

    std::optional<std::string> Start(const std::string &path) {
        if (!stop_.Valid())
            return "no pipe for the bridge's threads";
        if (std::optional<std::string> failed = pty_.Create(path, B9600))
            return failed;
        toWire_ = std::thread([this] { ToWire(); });
        fromWire_ = std::thread([this] { FromWire(); });
        return std::nullopt;
    }

    const std::string &Path() const { return pty_.Path(); }
    const std::string &SlaveName() const { return pty_.SlaveName(); }

private:
    // What the Linux program writes arrives at the port at the line's rate. The wire would
    // queue without end: the bridge reads no further than a little ahead of it.
    void ToWire() {
        std::string buffer(kReadChunk, '\0');
        Clock::time_point busyUntil = Clock::now();
        while (!stop_.Raised()) {
            Clock::time_point now = Clock::now();
            std::chrono::nanoseconds each = line_.CharacterTime();
            std::chrono::nanoseconds ahead = std::max(busyUntil - now, Clock::duration::zero());
            auto room = static_cast<size_t>(
                std::max<std::int64_t>(0, (std::chrono::nanoseconds(kWireAhead) - ahead).count() /
                                              std::max<std::int64_t>(each.count(), 1)));
            if (room == 0) {
                auto rest = std::chrono::ceil<std::chrono::milliseconds>(ahead - kWireAhead / 2);
                pollfd stop{stop_.Fd(), POLLIN, 0};
                poll(&stop, 1, static_cast<int>(std::max<std::int64_t>(rest.count(), 1)));
                continue;
            }
            if (!Await(pty_.Master(), POLLIN, stop_, kSettingsPollMs))
                return;
            ssize_t n = read(pty_.Master(), buffer.data(), std::min(room, buffer.size()));
            if (n <= 0)
                continue;
            line_.Send(std::string_view(buffer.data(), static_cast<size_t>(n)));
            busyUntil = std::max(busyUntil, Clock::now()) + each * n;
        }
    }

    // What the port sends is readable at the link; while the pseudo-terminal is full it waits
    // on the wire's far end.
    void FromWire() {
        while (!stop_.Raised()) {
            if (!line_.WaitSent(1, std::chrono::milliseconds(kSettingsPollMs)))
                continue;
            std::string sent = line_.TakeSent();
            if (!WriteAll(pty_.Master(), sent.data(), sent.size(), stop_))
                return;
        }
    }

    winsim::SerialLine &line_;
    StopSignal stop_;
    Pty pty_;
    std::thread toWire_, fromWire_;
};

// ---------------------------------------------------------------------------------------------
// The commands

Bridges::Bridges() = default;

Bridges::~Bridges() {
    CloseAll();
}

std::string Bridges::LinePath() const {
    return line_ ? line_->Path() : "";
}

std::string Bridges::Listing() const {
    std::string text;
    for (const auto &[com, bridge] : ports_)
        text += (text.empty() ? "" : ", ") + com + " at " + bridge->Path();
    if (line_)
        text += (text.empty() ? "" : ", ") + std::string("the wire's far end at ") + line_->Path();
    return text;
}

bool Bridges::Open(const Command &command, bool heldHere) {
    const std::string &com = command.Args[0], &path = command.Args[1];
    if (ports_.contains(com)) {
        std::printf("  FAILED: %s is already bridged, at %s\n", com.c_str(),
                    ports_[com]->Path().c_str());
        return false;
    }
    if (std::optional<std::string> refused = Pty::PathRefusal(path)) {
        std::printf("  FAILED: %s\n", refused->c_str());
        return false;
    }
    // Only COM1 to COM9 are names without the device prefix.
    std::u16string name = Utf16("\\\\.\\" + com);
    HANDLE port = CreateFileW(reinterpret_cast<LPCWSTR>(name.c_str()), GENERIC_READ | GENERIC_WRITE,
                              0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        Outcome outcome = Win32Failure();
        std::vector<std::string> reasons;
        if (outcome.Error == ERROR_FILE_NOT_FOUND)
            reasons.push_back("no port is named " + com + " (a port n plugged in is COMn)");
        else if (outcome.Error == ERROR_ACCESS_DENIED && heldHere)
            reasons.push_back(com + " is open in this program (com close closes it)");
        else if (outcome.Error == ERROR_ACCESS_DENIED)
            reasons.push_back("a program holds " + com + ", which only one program may open");
        return Report(command, outcome, reasons, {});
    }
    auto bridge = std::make_unique<ComBridge>(com, port);
    if (std::optional<std::string> failed = bridge->Start(path)) {
        std::printf("  FAILED: %s\n", failed->c_str());
        return false;
    }
    Outcome outcome{true, STATUS_SUCCESS};
    ComBridge *made = bridge.get();
    ports_[com] = std::move(bridge);
    return Report(command, outcome, {}, [&] {
        std::printf("  ok: %s open (%s), bridged at %s -> %s\n", com.c_str(),
                    made->Settings().c_str(), made->Path().c_str(), made->SlaveName().c_str());
        return true;
    });
}

bool Bridges::Close(const Command &command) {
    const std::string &com = command.Args[0];
    auto found = ports_.find(com);
    if (found == ports_.end()) {
        std::printf("  FAILED: %s is not bridged (pty %s PATH bridges it)\n", com.c_str(),
                    com.c_str());
        return false;
    }
    std::string path = found->second->Path();
    ports_.erase(found);
    std::printf("  ok: the bridge at %s ended and %s is closed\n", path.c_str(), com.c_str());
    return true;
}

bool Bridges::OpenLine(const Command &command, winsim::SerialLine &line) {
    const std::string &path = command.Args[0];
    if (line_) {
        std::printf("  FAILED: the wire's far end is already bridged, at %s\n",
                    line_->Path().c_str());
        return false;
    }
    auto bridge = std::make_unique<LineBridge>(line);
    if (std::optional<std::string> failed = bridge->Start(path)) {
        std::printf("  FAILED: %s\n", failed->c_str());
        return false;
    }
    line_ = std::move(bridge);
    std::printf("  ok: the far end of %s's wire is at %s -> %s\n", Utf8(line.ComName()).c_str(),
                line_->Path().c_str(), line_->SlaveName().c_str());
    return true;
}

void Bridges::ClosePorts() {
    ports_.clear();
}

void Bridges::CloseAll() {
    ports_.clear();
    line_.reset();
}

} // namespace wrensim
