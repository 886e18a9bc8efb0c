// fuzz SEED COUNT: seeded steps over every control surface a program reaches — the bus's and
// the distributor's codes, the ports' serial codes, the real port under the filter — with known
// and unknown codes, lengths around the right one, random contents; interleaved with opens,
// closes, reads, writes, waits, cancels, plug-ins, unplugs, ejects, attaches, detaches,
// settings and routing blocks, and bytes from the far end of the wire. The steps are drawn from
// the seed alone, so a step list replays as it ran. An oracle checks each answer the driver's
// interface fixes (status and byte count) and counts the rest.
#include "pc.h"
#include "fuzz_steps.h"
#include "run.h"

#include <ntddser.h>
#include <winsim/departures.h>
#include <winsim/executive.h>

#include <bus_interface.h>
#include <distributor_interface.h>
#include <kestrel_control.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <set>
#include <sstream>

namespace kstress {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMostInFlight = 8; // per handle

// ---------------------------------------------------------------------------------------------
// Running the steps

struct InFlight {
    std::unique_ptr<kstress::Request> Call;
    DWORD Code = 0; // a device control's code; 0 for reads, writes and waits
    DWORD InputLength = 0;
    bool Checked = false; // the oracle knows its answer
    size_t Step = 0;
};

struct Slot {
    HANDLE Handle = INVALID_HANDLE_VALUE;
    bool Synchronous = false;
    uint32_t Serial = 0;
    bool Stable = false; // a Kestrel port that neither left nor was asked to since the open
    std::list<InFlight> Requests;
};

class Fuzzer {
public:
    explicit Fuzzer(Pc &pc) : pc_(pc) {}

    bool Run(const std::vector<std::string> &steps) {
        for (size_t i = 0; i < steps.size() && ok_; ++i) {
            step_ = i;
            text_ = &steps[i];
            Progress(i);
            Execute(steps[i]);
            Reap();
        }
        // Also after a failure: the programs end, and their handles close with them.
        for (int slot = 1; slot < kSlots; ++slot)
            Close(slot);
        return ok_;
    }

private:
    void Fail(const std::string &what) {
        if (!ok_)
            return;
        ok_ = false;
        std::printf("FAILED at step %zu (%s): %s\n", step_, text_->c_str(), what.c_str());
    }

    void Execute(const std::string &line) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        std::vector<uint64_t> a;
        for (uint64_t v; in >> v;)
            a.push_back(v);
        auto arg = [&a](size_t i) { return i < a.size() ? a[i] : 0; };
        Figures &f = Stats();
        if (verb == "plug" || verb == "unplug" || verb == "eject") {
            uint32_t serial = static_cast<uint32_t>(arg(0));
            std::optional<Pc::Answer> answer = verb == "plug"     ? pc_.Plug(serial)
                                               : verb == "unplug" ? pc_.Unplug(serial)
                                                                  : pc_.Eject(serial);
            f.Requests++;
            if (!answer)
                return Fail("the bus request did not end");
            if (answer->Status == STATUS_SUCCESS && verb != "plug")
                Leaving(serial);
            f.Unchecked++;
        } else if (verb == "attach" || verb == "detach" || verb == "stop") {
            std::optional<Pc::Answer> answer = verb == "attach" ? pc_.Attach()
                                               : verb == "detach"
                                                   ? pc_.Detach()
                                                   : pc_.Ask(IOCTL_DISTRIBUTOR_STOP, "");
            f.Requests++;
            if (!answer)
                return Fail("the distributor request did not end");
            f.Unchecked++;
        } else if (verb == "settings" || verb == "routing") {
            DWORD code =
                verb == "settings" ? IOCTL_DISTRIBUTOR_SET_SETTINGS : IOCTL_DISTRIBUTOR_SET_ROUTING;
            BusControl(code, 40, 0, static_cast<uint32_t>(arg(0)), 1);
        } else if (verb == "open" || verb == "openif") {
            Open(static_cast<int>(arg(0)), static_cast<uint32_t>(arg(1)), arg(2) != 0,
                 verb == "openif");
        } else if (verb == "close") {
            Close(static_cast<int>(arg(0)));
        } else if (verb == "ioctl") {
            int slot = static_cast<int>(arg(0));
            DWORD code = static_cast<DWORD>(arg(1));
            uint32_t inLength = static_cast<uint32_t>(arg(2)),
                     outLength = static_cast<uint32_t>(arg(3));
            uint32_t seed = static_cast<uint32_t>(arg(4));
            if (slot == kBusSlot)
                BusControl(code, inLength, outLength, seed, arg(5) != 0);
            else
                PortControl(slot, code, inLength, outLength, seed, arg(5) != 0);
        } else if (verb == "read") {
            Start(static_cast<int>(arg(0)),
                  [&](HANDLE h) { return StartRead(h, static_cast<DWORD>(arg(1))); });
        } else if (verb == "write") {
            // A write that can reach the real port (the owner's, or a port's routed there)
            // waits as long as flow control holds it or any write queued ahead of it there, and
            // only a cancel of the request ends it: a synchronous caller would wait in the call
            // for ever. Such writes go through overlapped handles; the pairs' do not block.
            const Slot &w = slots_[arg(0) % kSlots];
            if (w.Synchronous && w.Serial <= 8)
                return;
            Start(static_cast<int>(arg(0)), [&](HANDLE h) {
                return StartWrite(
                    h, Bytes(static_cast<uint32_t>(arg(1)), static_cast<uint32_t>(arg(2))));
            });
        } else if (verb == "wait") {
            // A synchronous caller would wait in the call for ever.
            if (slots_[arg(0) % kSlots].Synchronous)
                return;
            Start(static_cast<int>(arg(0)), [](HANDLE h) { return StartWait(h); });
        } else if (verb == "mask" || verb == "timeouts" || verb == "purge") {
            Slot &s = slots_[arg(0) % kSlots];
            if (s.Handle == INVALID_HANDLE_VALUE)
                return;
            f.Requests++;
            f.Unchecked++;
            if (verb == "mask")
                SetCommMask(s.Handle, static_cast<DWORD>(arg(1)));
            else if (verb == "purge")
                PurgeComm(s.Handle, static_cast<DWORD>(arg(1)));
            else
                Timeouts(s, static_cast<int>(arg(1)));
        } else if (verb == "cancel" || verb == "cancelex") {
            Slot &s = slots_[arg(0) % kSlots];
            if (s.Handle == INVALID_HANDLE_VALUE || s.Synchronous)
                return;
            f.Requests++;
            f.Unchecked++;
            if (verb == "cancel")
                CancelIo(s.Handle);
            else
                CancelIoEx(s.Handle, nullptr);
            Settle(s, "cancelled");
        } else if (verb == "send") {
            std::string bytes = Bytes(static_cast<uint32_t>(arg(0)), static_cast<uint32_t>(arg(1)));
            pc_.Line().Send(bytes);
            f.Sent += bytes.size();
            pc_.Line().TakeSent();
        } else if (verb == "idle") {
            if (!pc_.Machine().WaitForPnpIdle(RequestBound()))
                return Fail("Plug and Play did not become idle");
            leaving_ = false;
        } else {
            Fail("unknown step");
        }
    }

    // The ports a successful unplug or eject took away: their handles' answers are no longer
    // fixed.
    void Leaving(uint32_t serial) {
        for (Slot &s : slots_)
            if (s.Serial != 0 && (serial == 0 || s.Serial == serial))
                s.Stable = false;
        leaving_ = true;
        if (serial == 0)
            odd_ = false;
    }
    // A port plugged in with a serial outside 2 to 9 takes the next free COM name: from then on
    // COM<n> need not be port n, until every port has gone.
    void Plugged(uint32_t serial) {
        if (serial < 2 || serial > 9)
            odd_ = true;
    }

    void Open(int slot, uint32_t serial, bool synchronous, bool byInterface) {
        slot %= kSlots;
        Figures &f = Stats();
        if (slot == kBusSlot) {
            f.Requests++;
            f.Unchecked++;
            pc_.Bus();
            return;
        }
        Slot &s = slots_[slot];
        if (s.Handle != INVALID_HANDLE_VALUE)
            return;
        std::u16string path = slot == kOwnerSlot ? u"COM1" : ComPath(serial);
        if (byInterface) {
            std::vector<std::u16string> ports = InterfacePaths(GUID_DEVINTERFACE_COMPORT);
            if (ports.empty())
                return;
            path = ports[serial % ports.size()];
        }
        f.Requests++;
        f.Unchecked++;
        HANDLE h = OpenDevice(path, !synchronous);
        if (h == INVALID_HANDLE_VALUE)
            return;
        s.Handle = h;
        s.Synchronous = synchronous;
        // Opened through an interface, which port it is is not known: its answers are counted.
        s.Serial = slot == kOwnerSlot || byInterface ? 0 : serial;
        s.Stable = s.Serial != 0 && !leaving_ && !odd_;
        if (synchronous)
            Timeouts(s, 0);
    }

    void Close(int slot) {
        slot %= kSlots;
        if (slot == kBusSlot) {
            pc_.CloseBus();
            return;
        }
        Slot &s = slots_[slot];
        if (s.Handle == INVALID_HANDLE_VALUE)
            return;
        Stats().Requests++;
        CloseHandle(s.Handle);
        s.Handle = INVALID_HANDLE_VALUE;
        Settle(s, "its handle was closed");
    }

    // Every request of the handle must end within the bound now.
    void Settle(Slot &s, const char *why) {
        Clock::time_point deadline = Clock::now() + RequestBound();
        for (InFlight &r : s.Requests)
            if (!r.Call->Done(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::max(deadline - Clock::now(), Clock::duration(0))))) {
                std::ostringstream what;
                what << "a " << r.Call->what << " sent at step " << r.Step << " did not end within "
                     << RequestBound().count() << " ms after " << why;
                // Its buffer must outlive it.
                for (InFlight &left : s.Requests)
                    left.Call.release();
                s.Requests.clear();
                return Fail(what.str());
            }
        Reap();
    }

    // Synchronous handles: a read returns at once unless the run set longer timeouts.
    void Timeouts(Slot &s, int kind) {
        COMMTIMEOUTS t{};
        switch (s.Synchronous ? 0 : kind) {
            case 0:
                t = {MAXDWORD, 0, 0, 0, 0};
                break;
            case 1:
                t = {0, 0, 20, 0, 0};
                break;
            case 2:
                t = {5, 0, 0, 0, 0};
                break;
            default:
                t = {0, 0, 0, 0, 0}; // a read waits until its bytes come
                break;
        }
        SetCommTimeouts(s.Handle, &t);
    }

    template <typename Starter>
    void Start(int slot, Starter start, DWORD code = 0, DWORD inputLength = 0,
               bool checked = false) {
        Slot &s = slots_[slot % kSlots];
        if (s.Handle == INVALID_HANDLE_VALUE || s.Requests.size() >= kMostInFlight)
            return;
        Stats().Requests++;
        if (s.Synchronous && code == 0) {
            // A synchronous caller waits in the call: its reads return at once.
            COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 0};
            SetCommTimeouts(s.Handle, &t);
        }
        std::unique_ptr<Request> request = start(s.Handle);
        if (!request) {
            Stats().Unchecked++;
            return;
        }
        s.Requests.push_back(InFlight{std::move(request), code, inputLength, checked, step_});
    }

    // ----- The oracle

    void BusControl(DWORD code, uint32_t inLength, uint32_t outLength, uint32_t seed, bool shaped) {
        std::string input = shaped ? Shaped(code, inLength, seed) : Bytes(inLength, seed);
        std::string output;
        Stats().Requests++;
        std::optional<Pc::Answer> answer = pc_.Ask(code, input, &output, outLength);
        if (!answer)
            return Fail("the bus request did not end");
        ULONG serial = 0;
        if (input.size() >= 8)
            std::memcpy(&serial, input.data() + 4, 4);
        if (answer->Status == STATUS_SUCCESS &&
            (code == IOCTL_BUS_UNPLUG_PORT || code == IOCTL_BUS_EJECT_PORT))
            Leaving(serial);
        if (answer->Status == STATUS_SUCCESS && code == IOCTL_BUS_PLUGIN_PORT)
            Plugged(serial);
        if (!NT_SUCCESS(answer->Status) && answer->Status == STATUS_PENDING)
            return Fail("completed with STATUS_PENDING");
        const Known *known = Find(kBusCodes, code);
        auto expect = [&](std::initializer_list<std::pair<NTSTATUS, DWORD>> allowed) {
            for (const auto &[status, bytes] : allowed)
                if (answer->Status == status && answer->Bytes == bytes) {
                    Stats().Checked++;
                    return;
                }
            std::ostringstream what;
            what << "bus code 0x" << std::hex << code << std::dec << " with " << inLength
                 << " bytes in, " << outLength << " out answered " << StatusName(answer->Status)
                 << ", " << answer->Bytes << " bytes; expected";
            for (const auto &[status, bytes] : allowed)
                what << " " << StatusName(status) << "/" << bytes;
            Fail(what.str());
        };
        ULONG size = 0;
        if (input.size() >= 4)
            std::memcpy(&size, input.data(), 4);
        switch (known ? code : 0) {
            case IOCTL_BUS_PLUGIN_PORT:
                if (inLength < 12 || size != PLUGIN_REQUEST_FIXED_SIZE)
                    return expect({{STATUS_INVALID_PARAMETER, 0}});
                return expect({{STATUS_SUCCESS, 0},
                               {STATUS_INVALID_PARAMETER, 0},
                               {STATUS_INSUFFICIENT_RESOURCES, 0}});
            case IOCTL_BUS_UNPLUG_PORT:
            case IOCTL_BUS_EJECT_PORT:
                if (inLength != 16 || size != 16)
                    return expect({{STATUS_INVALID_PARAMETER, 0}});
                return expect({{STATUS_SUCCESS, 0},
                               {STATUS_INVALID_PARAMETER, 0},
                               {STATUS_NO_SUCH_DEVICE, 0}});
            case IOCTL_BUS_GET_PORT_COUNT:
            case IOCTL_DISTRIBUTOR_GET_FILTER_COUNT:
            case IOCTL_DISTRIBUTOR_GET_FILTER_STATE:
                if (outLength < 4)
                    return expect({{STATUS_BUFFER_TOO_SMALL, 0}});
                expect({{STATUS_SUCCESS, 4}});
                if (ok_ && code != IOCTL_BUS_GET_PORT_COUNT) {
                    ULONG value = 0;
                    std::memcpy(&value, output.data(), 4);
                    bool valid = code == IOCTL_DISTRIBUTOR_GET_FILTER_COUNT
                                     ? value <= 1
                                     : value == DISTRIBUTOR_STATE_NO_FILTER ||
                                           value == DISTRIBUTOR_STATE_NOT_ATTACHED || value <= 3;
                    if (!valid)
                        Fail("the distributor query answered " + std::to_string(value));
                }
                return;
            case IOCTL_BUS_GET_VERSION:
                if (outLength < 4)
                    return expect({{STATUS_BUFFER_TOO_SMALL, 0}});
                expect({{STATUS_SUCCESS, 4}});
                if (ok_ && output != std::string("\x01\x20\0\0", 4))
                    Fail("the version is not 0x2001");
                return;
            case IOCTL_DISTRIBUTOR_SET_SETTINGS:
                if (inLength < 40)
                    return expect({{STATUS_INVALID_PARAMETER, 0}});
                return expect({{STATUS_SUCCESS, 40}, {STATUS_DEVICE_DOES_NOT_EXIST, 0}});
            case IOCTL_DISTRIBUTOR_SET_ROUTING:
                if (inLength < 40)
                    return expect({{STATUS_INVALID_PARAMETER, 0}});
                return expect({{STATUS_SUCCESS, 40}});
            case IOCTL_DISTRIBUTOR_DETACH_FILTER:
            case IOCTL_DISTRIBUTOR_STOP:
                return expect({{STATUS_SUCCESS, 0}, {STATUS_DEVICE_DOES_NOT_EXIST, 0}});
            case IOCTL_DISTRIBUTOR_ATTACH_FILTER:
                if (answer->Bytes != 0)
                    return Fail("the attach answered a byte count");
                Stats().Unchecked++;
                return;
            default:
                return expect({{STATUS_INVALID_PARAMETER, 0}});
        }
    }

    void PortControl(int slot, DWORD code, uint32_t inLength, uint32_t outLength, uint32_t seed,
                     bool shaped) {
        Slot &s = slots_[slot % kSlots];
        if (s.Handle == INVALID_HANDLE_VALUE)
            return;
        std::string input = shaped ? Shaped(code, inLength, seed) : Bytes(inLength, seed);
        if (s.Synchronous) {
            // A synchronous caller would wait in the call for ever: for an event, for a
            // character flow control holds back, or for the end of a counter's timeout drawn
            // at random.
            if (code == IOCTL_SERIAL_WAIT_ON_MASK || code == IOCTL_SERIAL_IMMEDIATE_CHAR ||
                code == IOCTL_SERIAL_XOFF_COUNTER)
                return;
            Stats().Requests++;
            std::vector<char> output(outLength + 1);
            DWORD bytes = 0;
            DeviceIoControl(s.Handle, code, input.data(), inLength, output.data(), outLength,
                            &bytes, nullptr);
            if (bytes > outLength)
                Fail("a synchronous control answered more bytes than its output holds");
            Stats().Unchecked++;
            return;
        }
        Start(
            slot, [&](HANDLE h) { return StartControl(h, code, input, outLength); }, code, inLength,
            s.Stable);
    }

    // Checks every request of every handle that has ended.
    void Reap() {
        for (Slot &s : slots_)
            for (auto it = s.Requests.begin(); it != s.Requests.end() && ok_;) {
                if (!it->Call->Done()) {
                    ++it;
                    continue;
                }
                Check(*it, s);
                Progress();
                it = s.Requests.erase(it);
            }
    }

    void Check(const InFlight &r, const Slot &) {
        NTSTATUS status = r.Call->Status();
        DWORD bytes = r.Call->Bytes();
        std::ostringstream what;
        if (status == STATUS_PENDING)
            return Fail(std::string("a ") + r.Call->what + " ended with STATUS_PENDING");
        if (bytes > r.Call->length) {
            what << "a " << r.Call->what << " (code 0x" << std::hex << r.Code << std::dec
                 << ") answered " << bytes << " bytes for " << r.Call->length;
            return Fail(what.str());
        }
        if (!r.Checked || r.Code == 0 || AnsweredAbove(r.Code)) {
            Stats().Unchecked++;
            return;
        }
        // A stable port of Kestrel's: the serial control table.
        const Known *known = Find(kPortCodes, r.Code);
        NTSTATUS expected = STATUS_INVALID_PARAMETER;
        DWORD expectedBytes = 0;
        bool valueMay = false;
        if (known) {
            if (r.InputLength < known->In || r.Call->length < known->Out) {
                expected = STATUS_BUFFER_TOO_SMALL;
            } else {
                expected = STATUS_SUCCESS;
                expectedBytes = r.Code == IOCTL_SERIAL_PURGE
                                    ? std::min<DWORD>(known->Bytes, r.Call->length)
                                    : known->Bytes;
                valueMay = known->ValueDecides;
            }
        }
        bool matches =
            (status == expected && bytes == expectedBytes) ||
            (valueMay && status == STATUS_INVALID_PARAMETER && bytes == 0) ||
            (r.Code == IOCTL_SERIAL_WAIT_ON_MASK && status == STATUS_CANCELLED && bytes == 0);
        if (matches) {
            Stats().Checked++;
            return;
        }
        what << "port code 0x" << std::hex << r.Code << std::dec << " (step " << r.Step << ", "
             << r.InputLength << " bytes in, " << r.Call->length << " out) answered "
             << StatusName(status) << ", " << bytes << " bytes; expected " << StatusName(expected)
             << "/" << expectedBytes;
        Fail(what.str());
    }

    Pc &pc_;
    Slot slots_[kSlots];
    bool leaving_ = false; // ports unplugged or ejected that Plug and Play may not have removed
    bool odd_ = false;
    size_t step_ = 0;
    const std::string *text_ = nullptr;
    bool ok_ = true;
};

} // namespace

std::vector<std::string> FuzzSteps(uint64_t seed, size_t count) {
    return Generate(seed, count);
}

int RunFuzz(const Reproducer &r) {
    std::printf("fuzz seed %llu: %zu steps\n", static_cast<unsigned long long>(r.Seed),
                r.Steps.size());
    Pc pc;
    if (!pc.Boot())
        return kFailed;
    // The real port's model answers only what it models and records the rest: unknown codes
    // and flow-control flags are what this run sends on purpose.
    winsim::ExpectUnmodelled("the serial port model's device control");
    winsim::ExpectUnmodelled("IOCTL_SERIAL_SET_HANDFLOW");
    StartWatchdog(pc.Machine());
    bool ok;
    {
        Fuzzer fuzzer(pc);
        ok = fuzzer.Run(r.Steps);
    }
    ok = pc.Machine().WaitForPnpIdle(RequestBound()) && ok;
    StopWatchdog();
    // A failure from here on (a leak, a stop at shutdown) belongs to the whole list.
    if (ok && !r.Steps.empty())
        Progress(r.Steps.size() - 1);
    return FinishRun(pc, r, ok);
}

} // namespace kstress
