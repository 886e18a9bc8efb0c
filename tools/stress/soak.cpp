// soak SEED SECONDS: ports carrying data while everything around them churns. The real port's
// owner reads what the far end of the wire sends; the filter copies it to ports 2 to 8, whose
// programs open, read, cancel, purge and close them over and over; ports 9 and 10, 11 and 12
// are null-modem pairs talking both ways; meanwhile a port is plugged in and out and ejected,
// wire ports are unplugged and plugged again, and distribution is stopped and started again.
// (The filter is not detached here: it cannot be attached again while the owner holds the real
// port, which admits one handle; df detach covers the detach with requests in flight.)
//
// Exact byte accounting: every stream is the sequence 0, 1, ..., 250, 0, 1, ... so a reader
// knows which byte must follow the one it has. Within one open of a port each byte must be the
// next one; a port may skip bytes only where it declared a receive overflow (CE_RXOVER), its
// program purged its queue, or distribution was stopped meanwhile (declared lost); any other
// skip is undeclared loss, a repeated byte a duplicate, a step back out of order.
#include "pc.h"
#include "run.h"

#include <winsim/executive.h>

#include <distributor_interface.h>

#include <cstdio>
#include <mutex>
#include <thread>

namespace kstress {

namespace {

using namespace std::chrono_literals;

constexpr int kPeriod = 251;

struct Tally {
    std::atomic<uint64_t> Sent{0}, Received{0}, Declared{0}, Undeclared{0}, Duplicated{0},
        OutOfOrder{0}, Opens{0};
};

// Checks one open's stream, byte by byte.
class Stream {
public:
    explicit Stream(Tally &tally) : tally_(tally) {}
    // `excused`: the chunk may follow a declared loss.
    void Take(const std::string &bytes, bool excused) {
        for (char c : bytes) {
            int b = static_cast<unsigned char>(c);
            tally_.Received++;
            if (last_ >= 0) {
                int skip = (b - (last_ + 1) + kPeriod) % kPeriod;
                // After a declared loss any gap is possible, of any length: it cannot be told
                // from a step back, and is all declared.
                if (skip > 0 && excused)
                    tally_.Declared += static_cast<uint64_t>(skip);
                else if (skip == kPeriod - 1)
                    tally_.Duplicated++;
                else if (skip >= kPeriod - 8)
                    tally_.OutOfOrder++;
                else if (skip > 0)
                    tally_.Undeclared += static_cast<uint64_t>(skip);
            }
            last_ = b;
        }
    }

private:
    Tally &tally_;
    int last_ = -1;
};

std::string Sequence(uint64_t &next, size_t length) {
    std::string bytes(length, '\0');
    for (char &c : bytes)
        c = static_cast<char>(next++ % kPeriod);
    return bytes;
}

class Soak {
public:
    Soak(Pc &pc, uint64_t seed, int seconds)
        : pc_(pc), seed_(seed), deadline_(Clock::now() + std::chrono::seconds(seconds)) {}

    bool Run() {
        if (!pc_.Attach() || !pc_.Distribute())
            return Fail("the filter could not be attached");
        for (uint32_t serial = 2; serial <= 12; ++serial)
            if (!pc_.PlugAndWait(serial))
                return Fail("port " + std::to_string(serial) + " did not come");
        owner_ = OpenDevice(u"COM1", true);
        if (owner_ == INVALID_HANDLE_VALUE)
            return Fail("the real port cannot be opened");
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        GetCommState(owner_, &dcb);
        dcb.BaudRate = 115200;
        dcb.ByteSize = 8;
        SetCommState(owner_, &dcb);
        COMMTIMEOUTS t{5, 0, 50, 0, 0};
        SetCommTimeouts(owner_, &t);

        std::vector<std::thread> threads;
        threads.emplace_back([this] { Owner(); });
        threads.emplace_back([this] { Wire(); });
        for (uint32_t serial = 2; serial <= 8; ++serial)
            threads.emplace_back([this, serial] { Reader(serial, false); });
        for (uint32_t serial = 9; serial <= 12; ++serial) {
            threads.emplace_back([this, serial] { Reader(serial, true); });
        }
        Churn();
        for (std::thread &t : threads)
            t.join();
        CloseHandle(owner_);
        return ok_;
    }

    void Print() const {
        std::printf("%-10s %10s %10s %10s %10s %10s %10s %6s\n", "port", "sent", "received",
                    "declared", "undeclared", "duplicated", "disorder", "opens");
        auto row = [](const std::string &name, const Tally &t) {
            std::printf("%-10s %10llu %10llu %10llu %10llu %10llu %10llu %6llu\n", name.c_str(),
                        static_cast<unsigned long long>(t.Sent.load()),
                        static_cast<unsigned long long>(t.Received.load()),
                        static_cast<unsigned long long>(t.Declared.load()),
                        static_cast<unsigned long long>(t.Undeclared.load()),
                        static_cast<unsigned long long>(t.Duplicated.load()),
                        static_cast<unsigned long long>(t.OutOfOrder.load()),
                        static_cast<unsigned long long>(t.Opens.load()));
        };
        row("COM1", ownerTally_);
        for (uint32_t serial = 2; serial <= 12; ++serial)
            row("port " + std::to_string(serial), tallies_[serial]);
    }

    void Account() const {
        Figures &f = Stats();
        auto add = [&f](const Tally &t) {
            f.Sent += t.Sent.load();
            f.Received += t.Received.load();
            f.DeclaredLost += t.Declared.load();
            f.UndeclaredLost += t.Undeclared.load();
            f.Duplicated += t.Duplicated.load();
            f.OutOfOrder += t.OutOfOrder.load();
        };
        add(ownerTally_);
        for (const Tally &t : tallies_)
            add(t);
    }

private:
    bool Fail(const std::string &what) {
        std::lock_guard<std::mutex> hold(failLock_);
        if (ok_)
            std::printf("FAILED (soak): %s\n", what.c_str());
        ok_ = false;
        return false;
    }
    bool Running() const { return ok_ && Clock::now() < deadline_; }

    // The real port's owner: reads everything the wire brings, which must be the whole stream.
    void Owner() {
        Stream stream(ownerTally_);
        Clock::time_point drainUntil{};
        while (ok_) {
            if (wireDone_) {
                if (ownerTally_.Received >= wireSent_)
                    break;
                if (drainUntil == Clock::time_point{})
                    drainUntil = Clock::now() + RequestBound();
                else if (Clock::now() > drainUntil)
                    return (void)Fail("the owner did not get every byte the wire sent");
            }
            std::unique_ptr<Request> read = StartRead(owner_, 512);
            Stats().Requests++;
            if (!read || !read->Done(RequestBound())) {
                if (read)
                    read.release();
                return (void)Fail("the owner's read did not end");
            }
            DWORD errors = 0;
            ClearCommError(owner_, &errors, nullptr);
            stream.Take(read->buffer.substr(0, read->Bytes()), (errors & CE_RXOVER) != 0);
            Progress();
        }
    }

    void Wire() {
        uint64_t next = 0;
        while (Running()) {
            std::string chunk = Sequence(next, 64);
            pc_.Line().Send(chunk);
            wireSent_ += chunk.size();
            ownerTally_.Sent += chunk.size();
            std::this_thread::sleep_for(10ms); // about half the line's rate
        }
        wireDone_ = true;
    }

    // A program on a port: opens it, reads for a while (cancelling and purging now and then),
    // closes it, and again, until the end. A port that went away is opened again once back.
    void Reader(uint32_t serial, bool pair) {
        Random random(seed_ * 131 + serial);
        Tally &tally = tallies_[serial];
        while (Running()) {
            HANDLE h = OpenDevice(ComPath(serial), true);
            Stats().Requests++;
            if (h == INVALID_HANDLE_VALUE) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            tally.Opens++;
            // A wire port's share: what the owner read while this port was open.
            uint64_t ownerBefore = ownerTally_.Received;
            COMMTIMEOUTS t{5, 0, 20, 0, 0};
            SetCommTimeouts(h, &t);
            Stream stream(tally);
            uint64_t openEpoch = filterEpoch_;
            uint32_t partner = serial % 2 ? serial + 1 : serial - 1;
            int reads = 20 + static_cast<int>(random.Below(200));
            int excused = 0; // chunks that may follow a declared loss
            for (int i = 0; i < reads && Running(); ++i) {
                if (pair) {
                    // The pair's program writes to its partner as it reads.
                    std::unique_ptr<Request> write = StartWrite(h, Sequence(pairNext_[serial], 32));
                    Stats().Requests++;
                    if (!write || !write->Done(RequestBound())) {
                        if (write)
                            write.release();
                        return (void)Fail("a write on port " + std::to_string(serial) +
                                          " did not end");
                    }
                    if (write->Status() == STATUS_SUCCESS)
                        tallies_[partner].Sent += 32;
                }
                std::unique_ptr<Request> read = StartRead(h, 1 + random.Below(600));
                Stats().Requests++;
                if (!read)
                    break;
                if (random.Chance(5))
                    CancelIoEx(h, &read->o);
                if (!read->Done(RequestBound())) {
                    read.release(); // it may still be written to
                    return (void)Fail("a read on port " + std::to_string(serial) + " did not end");
                }
                if (read->Status() != STATUS_SUCCESS && read->Status() != STATUS_TIMEOUT &&
                    read->Status() != STATUS_CANCELLED)
                    break; // the port went away: this open ends
                DWORD errors = 0;
                ClearCommError(h, &errors, nullptr);
                // Distribution stopped and started again meanwhile: the copies of that time
                // were never made. This open ends with this read.
                bool filterChanged = !pair && openEpoch != filterEpoch_;
                // An overflow declared now may have dropped bytes before this chunk or after
                // it: the gap shows in this chunk or the next.
                if ((errors & CE_RXOVER) != 0 || filterChanged)
                    excused = 2;
                std::string bytes = read->buffer.substr(0, read->Bytes());
                stream.Take(bytes, excused > 0);
                if (!bytes.empty() && excused > 0)
                    --excused;
                if (filterChanged)
                    break;
                if (random.Chance(3)) {
                    PurgeComm(h, PURGE_RXCLEAR);
                    excused = 2;
                }
                Progress();
            }
            CloseHandle(h);
            if (!pair)
                tally.Sent += ownerTally_.Received - ownerBefore;
        }
    }

    // Plug and Play and the filter, churning around the ports that carry data.
    void Churn() {
        Random random(seed_);
        while (Running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50 + random.Below(150)));
            Stats().Requests++;
            switch (random.Below(3)) {
                case 0: // a port of its own in and out, or ejected
                    pc_.Plug(13);
                    pc_.Machine().WaitForPnpIdle(RequestBound());
                    if (random.Chance(50))
                        pc_.Unplug(13);
                    else
                        pc_.Eject(13);
                    break;
                case 1: { // a wire port unplugged and plugged in again
                    uint32_t serial = 2 + random.Below(7);
                    pc_.Unplug(serial);
                    pc_.Machine().WaitForPnpIdle(RequestBound());
                    pc_.Plug(serial);
                    break;
                }
                default:
                    pc_.Ask(IOCTL_DISTRIBUTOR_STOP, "");
                    ++filterEpoch_;
                    pc_.Distribute();
                    ++filterEpoch_;
                    break;
            }
            if (!pc_.Machine().WaitForPnpIdle(RequestBound()))
                Fail("Plug and Play did not become idle");
            Progress();
        }
    }

    Pc &pc_;
    uint64_t seed_;
    Clock::time_point deadline_;
    HANDLE owner_ = INVALID_HANDLE_VALUE;
    Tally ownerTally_;
    Tally tallies_[13];
    std::atomic<uint64_t> filterEpoch_{0};
    uint64_t pairNext_[13] = {}; // each pair port's next byte, its reader's alone
    std::atomic<uint64_t> wireSent_{0};
    std::atomic<bool> wireDone_{false};
    std::atomic<bool> ok_{true};
    std::mutex failLock_;
};

} // namespace

int RunSoak(const Reproducer &r) {
    int seconds = std::atoi(r.Argument.c_str());
    std::printf("soak seed %llu, %d s\n", static_cast<unsigned long long>(r.Seed), seconds);
    Pc pc;
    if (!pc.Boot())
        return kFailed;
    StartWatchdog(pc.Machine());
    bool ok;
    {
        Soak soak(pc, r.Seed, seconds);
        ok = soak.Run();
        soak.Print();
        soak.Account();
    }
    Figures &f = Stats();
    if (f.UndeclaredLost || f.Duplicated || f.OutOfOrder) {
        std::printf("FAILED (soak): bytes lost undeclared, duplicated or out of order\n");
        ok = false;
    }
    StopWatchdog();
    return FinishRun(pc, r, ok);
}

} // namespace kstress
