// The wire of a real serial port and its UART. See <winsim/serial_line.h>.
#include <winsim/serial_line.h>

#include <text/case.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

namespace winsim {

namespace {

// Lines by COM name, for the drivers of their ports.
std::mutex g_linesLock;
std::map<std::u16string, SerialLine *, text::NameLess> g_lines;

} // namespace

SerialLine::SerialLine(std::u16string comName) : comName_(std::move(comName)) {
    {
        std::lock_guard<std::mutex> hold(g_linesLock);
        if (!g_lines.emplace(comName_, this).second)
            throw std::logic_error("a serial line with this COM name exists");
    }
    thread_ = std::thread([this] { Run(); });
}

SerialLine::~SerialLine() {
    Stop();
    std::lock_guard<std::mutex> hold(g_linesLock);
    g_lines.erase(comName_);
}

void SerialLine::Stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

std::u16string SerialLine::KernelName() const {
    std::lock_guard<std::mutex> hold(lock_);
    return kernelName_;
}

std::u16string SerialLine::ComName() const {
    std::lock_guard<std::mutex> hold(lock_);
    return comName_;
}

std::chrono::nanoseconds SerialLine::CharacterTimeLocked() const {
    // Start bit, data bits, parity bit, stop bits (one and a half counted in half bits).
    uint32_t halfBits = 2 * (1 + dataBits_ + (parity_ ? 1 : 0)) + (stopBits_ + 2);
    return std::chrono::nanoseconds(500'000'000LL * halfBits / std::max<uint32_t>(baud_, 1));
}

std::chrono::nanoseconds SerialLine::CharacterTime() const {
    std::lock_guard<std::mutex> hold(lock_);
    return CharacterTimeLocked();
}

void SerialLine::ArriveLocked(std::string_view bytes, uint8_t error, Clock::time_point first) {
    auto step = CharacterTimeLocked();
    auto due = std::max(first, lastArrival_);
    for (char c : bytes) {
        due += step;
        arriving_.push_back({due, static_cast<uint8_t>(c), error});
    }
    lastArrival_ = due;
    wake_.notify_all();
}

void SerialLine::Send(std::string_view bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    ArriveLocked(bytes, SerialNoError, Clock::now());
}

void SerialLine::SendBreak() {
    std::lock_guard<std::mutex> hold(lock_);
    ArriveLocked(std::string_view("\0", 1), SerialBreak, Clock::now());
}

void SerialLine::SendWithError(char byte, SerialReceiveError error) {
    std::lock_guard<std::mutex> hold(lock_);
    ArriveLocked(std::string_view(&byte, 1), error, Clock::now());
}

bool SerialLine::WaitSent(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    return sentWake_.wait_for(hold, timeout, [&] { return sent_.size() >= count; });
}

std::string SerialLine::TakeSent() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::exchange(sent_, {});
}

void SerialLine::SetCts(bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    far_.Cts = on;
    RaiseInterruptLocked();
}

void SerialLine::SetDsr(bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    far_.Dsr = on;
    RaiseInterruptLocked();
}

void SerialLine::SetRing(bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    far_.Ring = on;
    RaiseInterruptLocked();
}

void SerialLine::SetRlsd(bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    far_.Rlsd = on;
    RaiseInterruptLocked();
}

bool SerialLine::Dtr() const {
    return dtr_;
}
bool SerialLine::Rts() const {
    return rts_;
}
bool SerialLine::BreakOn() const {
    return break_;
}

void SerialLine::SetLoopback(bool fitted) {
    std::lock_guard<std::mutex> hold(lock_);
    loopback_ = fitted;
    RaiseInterruptLocked();
}

void SerialLine::AttachPort(std::u16string kernelName, Interrupt interrupt, void *context) {
    {
        std::lock_guard<std::mutex> hold(interruptLock_);
        interrupt_ = interrupt;
        interruptContext_ = context;
    }
    std::lock_guard<std::mutex> hold(lock_);
    kernelName_ = std::move(kernelName);
}

void SerialLine::DetachPort() {
    {
        std::lock_guard<std::mutex> hold(interruptLock_);
        interrupt_ = nullptr;
        interruptContext_ = nullptr;
    }
    std::lock_guard<std::mutex> hold(lock_);
    kernelName_.clear();
    receiveFifo_.clear();
    transmitFifo_.clear();
}

void SerialLine::SetFormat(uint32_t baud, uint8_t dataBits, uint8_t parity, uint8_t stopBits) {
    std::lock_guard<std::mutex> hold(lock_);
    baud_ = baud;
    dataBits_ = dataBits;
    parity_ = parity;
    stopBits_ = stopBits;
}

bool SerialLine::TakeReceived(uint8_t *byte, uint8_t *error) {
    std::lock_guard<std::mutex> hold(lock_);
    if (receiveFifo_.empty())
        return false;
    *byte = receiveFifo_.front().Byte;
    *error = receiveFifo_.front().Error;
    receiveFifo_.pop_front();
    return true;
}

std::size_t SerialLine::TransmitRoom() const {
    std::lock_guard<std::mutex> hold(lock_);
    return kTransmitFifo - std::min(kTransmitFifo, transmitFifo_.size());
}

void SerialLine::Transmit(const uint8_t *bytes, std::size_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    transmitFifo_.insert(transmitFifo_.end(), bytes, bytes + count);
    wake_.notify_all();
}

bool SerialLine::TransmitIdle() const {
    std::lock_guard<std::mutex> hold(lock_);
    return transmitFifo_.empty() && !shifting_;
}

void SerialLine::PurgeTransmit() {
    std::lock_guard<std::mutex> hold(lock_);
    transmitFifo_.clear();
}

void SerialLine::SetDtr(bool on) {
    if (dtr_.exchange(on) == on)
        return;
    std::lock_guard<std::mutex> hold(lock_);
    if (loopback_)
        RaiseInterruptLocked();
    NotifyPeerModemChange();
}

void SerialLine::SetRts(bool on) {
    if (rts_.exchange(on) == on)
        return;
    std::lock_guard<std::mutex> hold(lock_);
    if (loopback_)
        RaiseInterruptLocked();
    NotifyPeerModemChange();
}

void SerialLine::SetBreak(bool on) {
    if (break_.exchange(on) == on)
        return;
    std::lock_guard<std::mutex> hold(lock_);
    wake_.notify_all(); // a break holds the transmitter
    // The other end receives the break as a character with a break status.
    if (loopback_ && on)
        ArriveLocked(std::string_view("\0", 1), SerialBreak, Clock::now());
    if (SerialLine *peer = peer_; peer && on) {
        // Lines never take each other's locks while holding their own: the peer is told after.
        auto now = Clock::now();
        lock_.unlock();
        {
            std::lock_guard<std::mutex> other(peer->lock_);
            peer->ArriveLocked(std::string_view("\0", 1), SerialBreak, now);
        }
        lock_.lock();
    }
}

void SerialLine::NotifyPeerModemChange() {
    SerialLine *peer = peer_;
    if (peer == nullptr)
        return;
    // Called with lock_ held by SetDtr/SetRts; the peer's lock is separate and taken alone.
    lock_.unlock();
    {
        std::lock_guard<std::mutex> other(peer->lock_);
        peer->RaiseInterruptLocked();
    }
    lock_.lock();
}

SerialModemLines SerialLine::ModemLinesLocked() const {
    if (loopback_)
        return {rts_, dtr_, dtr_, dtr_};
    if (SerialLine *peer = peer_)
        return {peer->rts_, peer->dtr_, false, peer->dtr_};
    return far_;
}

SerialModemLines SerialLine::ModemLines() const {
    std::lock_guard<std::mutex> hold(lock_);
    return ModemLinesLocked();
}

void SerialLine::RaiseInterruptLocked() {
    interruptDue_ = true;
    wake_.notify_all();
}

void SerialLine::Run() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop_) {
        auto now = Clock::now();
        while (!arriving_.empty() && arriving_.front().Due <= now) {
            receiveFifo_.push_back({arriving_.front().Byte, arriving_.front().Error});
            arriving_.pop_front();
            interruptDue_ = true;
        }
        std::string toPeer;
        if (shifting_ && shiftDone_ <= now) {
            shifting_ = false;
            if (loopback_)
                ArriveLocked(std::string_view(reinterpret_cast<char *>(&shiftByte_), 1),
                             SerialNoError, now - CharacterTimeLocked());
            else if (peer_)
                toPeer.push_back(static_cast<char>(shiftByte_));
            else {
                sent_.push_back(static_cast<char>(shiftByte_));
                sentWake_.notify_all();
            }
            if (transmitFifo_.empty())
                interruptDue_ = true; // the transmitter is idle
        }
        if (!shifting_ && !transmitFifo_.empty() && !break_) {
            shifting_ = true;
            shiftByte_ = transmitFifo_.front();
            transmitFifo_.pop_front();
            shiftDone_ = now + CharacterTimeLocked();
            if (transmitFifo_.empty())
                interruptDue_ = true; // the FIFO wants more
        }
        if (!toPeer.empty()) {
            SerialLine *peer = peer_;
            hold.unlock();
            {
                // The character's time was spent on this side: it is there now.
                std::lock_guard<std::mutex> other(peer->lock_);
                peer->ArriveLocked(toPeer, SerialNoError, now - peer->CharacterTimeLocked());
            }
            hold.lock();
            continue;
        }
        if (interruptDue_) {
            interruptDue_ = false;
            hold.unlock();
            {
                std::lock_guard<std::mutex> routine(interruptLock_);
                if (interrupt_)
                    interrupt_(interruptContext_);
            }
            hold.lock();
            continue;
        }
        auto next = Clock::time_point::max();
        if (!arriving_.empty())
            next = arriving_.front().Due;
        if (shifting_)
            next = std::min(next, shiftDone_);
        if (next == Clock::time_point::max())
            wake_.wait(hold);
        else
            wake_.wait_until(hold, next);
    }
}

void ConnectNullModem(SerialLine &a, SerialLine &b) {
    a.peer_ = &b;
    b.peer_ = &a;
    for (SerialLine *line : {&a, &b}) {
        std::lock_guard<std::mutex> hold(line->lock_);
        line->RaiseInterruptLocked();
    }
}

SerialLine *FindSerialLine(std::u16string_view comName) {
    std::lock_guard<std::mutex> hold(g_linesLock);
    auto found = g_lines.find(std::u16string(comName));
    return found == g_lines.end() ? nullptr : found->second;
}

} // namespace winsim
