// The wire of a real serial port: the far end tests and the simulator drive, and the UART the
// port's driver drives. Characters take the time the port's settings give them (start, data,
// parity and stop bits at the baud rate), by the host's steady clock, as the machine's clock
// runs. The line's own thread is the hardware: it moves characters on and off the wire and
// raises the port's interrupt; it never runs driver code other than the interrupt routine.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace winsim {

// How a character arrived, as the UART's line status register reports it.
enum SerialReceiveError : uint8_t {
    SerialNoError = 0,
    SerialParityError = 1,
    SerialFramingError = 2,
    SerialBreak = 4, // a break condition, received as a zero character
};

struct SerialModemLines {
    bool Cts = false;
    bool Dsr = false;
    bool Ring = false;
    bool Rlsd = false; // data carrier detect
};

class SerialLine {
public:
    explicit SerialLine(std::u16string comName);
    ~SerialLine();
    SerialLine(const SerialLine &) = delete;
    SerialLine &operator=(const SerialLine &) = delete;

    // --- The far end ---
    std::u16string KernelName() const; // the port's device, once its driver has started it
    std::u16string ComName() const;
    // Characters arriving from the far end, one character time apart, after those sent before.
    void Send(std::string_view bytes);
    void SendBreak();
    void SendWithError(char byte, SerialReceiveError error);
    // True once at least `count` characters have left the port since the last TakeSent.
    bool WaitSent(std::size_t count, std::chrono::milliseconds timeout);
    std::string TakeSent(); // what the port has sent, cleared
    // The far end's modem lines (ignored while a cable or plug decides them).
    void SetCts(bool on);
    void SetDsr(bool on);
    void SetRing(bool on);
    void SetRlsd(bool on);
    // The port's own lines, as the far end sees them.
    bool Dtr() const;
    bool Rts() const;
    bool BreakOn() const;
    // A loopback plug: what the port sends comes back to it; RTS drives CTS; DTR drives DSR,
    // RLSD and RING.
    void SetLoopback(bool fitted);
    // One character's time at the port's current settings.
    std::chrono::nanoseconds CharacterTime() const;

    // --- The port's side: the UART its driver programs ---
    using Interrupt = void (*)(void *context);
    // The driver takes the UART: its interrupt routine runs on the line's thread whenever a
    // character arrives, the transmitter needs data or goes idle, or a modem line changes.
    void AttachPort(std::u16string kernelName, Interrupt interrupt, void *context);
    // Returns once the interrupt routine can no longer run.
    void DetachPort();
    // Baud rate and frame: data bits 5-8, parity (none, odd, even, mark, space: 0-4), stop bits
    // as the serial control codes encode them (0: one, 1: one and a half, 2: two).
    void SetFormat(uint32_t baud, uint8_t dataBits, uint8_t parity, uint8_t stopBits);
    // The receive FIFO (it never overruns: the driver's own input queue is what fills up).
    bool TakeReceived(uint8_t *byte, uint8_t *error);
    // The transmit FIFO: 16 characters, as a 16550's.
    static constexpr std::size_t kTransmitFifo = 16;
    std::size_t TransmitRoom() const;
    void Transmit(const uint8_t *bytes, std::size_t count);
    bool TransmitIdle() const; // FIFO empty and the last character fully sent
    void PurgeTransmit();      // the FIFO's characters are dropped
    void SetDtr(bool on);
    void SetRts(bool on);
    void SetBreak(bool on);
    SerialModemLines ModemLines() const; // as the port sees them

    // Stops the line's thread; the machine stops every line before it destroys any, so that a
    // cable never leads to a line that is gone.
    void Stop();

    friend void ConnectNullModem(SerialLine &a, SerialLine &b);

private:
    using Clock = std::chrono::steady_clock;
    struct Arrival {
        Clock::time_point Due;
        uint8_t Byte;
        uint8_t Error;
    };
    struct Received {
        uint8_t Byte;
        uint8_t Error;
    };

    void Run();
    void ArriveLocked(std::string_view bytes, uint8_t error, Clock::time_point first);
    std::chrono::nanoseconds CharacterTimeLocked() const;
    SerialModemLines ModemLinesLocked() const;
    // The partner's view of this port's lines changed: its interrupt is due.
    void NotifyPeerModemChange();
    void RaiseInterruptLocked();

    // Everything below is guarded by lock_.
    mutable std::mutex lock_;
    std::condition_variable wake_;     // the line's thread: something to do
    std::condition_variable sentWake_; // WaitSent
    std::u16string comName_;
    std::u16string kernelName_;
    uint32_t baud_ = 9600;
    uint8_t dataBits_ = 8;
    uint8_t parity_ = 0;
    uint8_t stopBits_ = 0;
    std::deque<Arrival> arriving_;
    Clock::time_point lastArrival_{};
    std::deque<Received> receiveFifo_;
    std::deque<uint8_t> transmitFifo_;
    bool shifting_ = false;
    uint8_t shiftByte_ = 0;
    Clock::time_point shiftDone_{};
    std::string sent_;
    SerialModemLines far_;
    bool loopback_ = false;
    // The port's lines and the cable are read by the partner's line without this line's lock.
    std::atomic<bool> dtr_{false}, rts_{false}, break_{false};
    std::atomic<SerialLine *> peer_{nullptr}; // the other end of a null-modem cable
    bool interruptDue_ = false;
    bool stop_ = false;

    // The interrupt routine; guarded by interruptLock_, held while it runs.
    std::mutex interruptLock_;
    Interrupt interrupt_ = nullptr;
    void *interruptContext_ = nullptr;

    std::thread thread_;
};

// Joins two ports' wires with a null-modem cable: each one's transmit reaches the other's
// receive, RTS drives the other's CTS, DTR its DSR and RLSD.
void ConnectNullModem(SerialLine &a, SerialLine &b);

// The line whose port is COM<n> by this name, for the port's driver; null when there is none.
SerialLine *FindSerialLine(std::u16string_view comName);

} // namespace winsim
