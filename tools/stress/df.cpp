// df SEED SCENARIO: one removal or power change with requests in flight everywhere. Nine ports
// (2 to 8 copying what the real port's owner reads, 9 and 10 a null-modem pair), each with two
// reads and a wait-on-mask pending and writes going out through the real port; the owner with
// a read, a wait and a slow write pending on the real port. Then the scenario's operation. Every
// request of what it took away must end within the bound, nothing may stop or leak, and what
// remains must still carry bytes: from the wire through the filter, and through the pair.
#include "pc.h"
#include "run.h"

#include <ntddser.h>
#include <winsim/executive.h>

#include <distributor_interface.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

namespace kstress {

namespace {

using namespace std::chrono_literals;

const char *const kScenarios[] = {"unplug",  "eject",  "surprise", "surprise-bus",
                                  "disable", "remove", "restart",  "rebalance",
                                  "sleep",   "detach", "uninstall"};

constexpr uint32_t kFirst = 2, kLast = 10; // serials; 9 and 10 are the pair
constexpr DWORD kCheckLength = 16;

struct Port {
    HANDLE Handle = INVALID_HANDLE_VALUE;
    std::vector<std::unique_ptr<Request>> Requests; // reads first, then the wait
};

class Removal {
public:
    Removal(Pc &pc, uint64_t seed, std::string scenario)
        : pc_(pc), random_(seed), scenario_(std::move(scenario)) {}

    bool Run() {
        if (!Prepare())
            return false;
        target_ = kFirst + random_.Below(7); // one of the ports that get the wire's copies
        std::printf("df %s: port %u is the target; %zu requests in flight\n", scenario_.c_str(),
                    target_, InFlight());
        std::this_thread::sleep_for(std::chrono::milliseconds(random_.Below(60)));
        if (!Operate())
            return false;
        Progress();
        if (!AffectedEnd())
            return false;
        Progress();
        if (!StillWorks())
            return false;
        return CloseEverything();
    }

private:
    bool Fail(const std::string &what) {
        std::printf("FAILED (df %s): %s\n", scenario_.c_str(), what.c_str());
        return false;
    }

    static void Timeouts(HANDLE h, DWORD constant) {
        COMMTIMEOUTS t{0, 0, constant, 0, 0};
        SetCommTimeouts(h, &t);
    }

    bool Pend(Port &port, HANDLE h) {
        port.Handle = h;
        Timeouts(h, 0);         // reads wait for their bytes
        SetCommMask(h, EV_CTS); // raised by no virtual port: the wait pends
        for (int i = 0; i < 2; ++i)
            if (auto read = StartRead(h, kCheckLength))
                port.Requests.push_back(std::move(read));
        if (auto wait = StartWait(h))
            port.Requests.push_back(std::move(wait));
        Stats().Requests += 3;
        return port.Requests.size() == 3;
    }

    bool Prepare() {
        if (!pc_.Attach() || !pc_.Distribute())
            return Fail("the filter could not be attached");
        // Ports 2 and the target write through the real port: their writes are in flight when
        // the operation comes.
        DistributorSettings s{};
        s.PacingOff = 1;
        s.ExcludedPort = 0xFFFFFFFF;
        s.TargetPort = 0xFFFFFFFF;
        s.WriteToRealPort = 1;
        for (UCHAR &enable : s.PortWriteEnable)
            enable = 1;
        if (!pc_.Ask(IOCTL_DISTRIBUTOR_SET_SETTINGS,
                     std::string(reinterpret_cast<const char *>(&s), sizeof s)))
            return Fail("the settings request did not end");
        owner_.Handle = OpenDevice(u"COM1", true);
        if (owner_.Handle == INVALID_HANDLE_VALUE)
            return Fail("the real port cannot be opened");
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        GetCommState(owner_.Handle, &dcb);
        dcb.BaudRate = 9600; // the owner's write takes a while on the wire
        dcb.ByteSize = 8;
        SetCommState(owner_.Handle, &dcb);
        Pend(owner_, owner_.Handle);
        for (uint32_t serial = kFirst; serial <= kLast; ++serial) {
            if (!pc_.PlugAndWait(serial))
                return Fail("port " + std::to_string(serial) + " did not come");
            HANDLE h = OpenDevice(ComPath(serial), true);
            if (h == INVALID_HANDLE_VALUE || !Pend(ports_[serial], h))
                return Fail("port " + std::to_string(serial) + " cannot be opened");
        }
        if (auto write = StartWrite(owner_.Handle, std::string(256, 'o')))
            owner_.Requests.push_back(std::move(write));
        // Writes through the real port block their caller until the wire has taken them.
        for (uint32_t serial : {kFirst, kFirst + 3}) {
            HANDLE h = ports_[serial].Handle;
            writers_.emplace_back([h] {
                std::unique_ptr<Request> write = StartWrite(h, std::string(64, 'w'));
                if (write)
                    write->Done(RequestBound());
            });
        }
        return true;
    }

    size_t InFlight() const {
        size_t count = owner_.Requests.size();
        for (const auto &[serial, port] : ports_)
            count += port.Requests.size();
        return count;
    }

    bool Operate() {
        winsim::Machine &m = pc_.Machine();
        std::u16string port = pc_.PortInstance(target_);
        const std::string &s = scenario_;
        std::optional<Pc::Answer> answer;
        Stats().Requests++;
        if (s == "unplug")
            answer = pc_.Unplug(target_);
        else if (s == "eject")
            answer = pc_.Eject(target_);
        else if (s == "surprise")
            m.SurpriseRemoveDevice(port);
        else if (s == "surprise-bus")
            m.SurpriseRemoveDevice(pc_.BusInstance());
        else if (s == "disable")
            vetoed_ = !m.DisableDevice(port);
        else if (s == "remove")
            vetoed_ = !m.UninstallDevice(port);
        else if (s == "restart")
            vetoed_ = !m.RestartDevice(port);
        else if (s == "rebalance") {
            if (!m.RebalanceDevice(pc_.BusInstance()))
                std::printf("  the bus refused the rebalance (query-stop vetoed)\n");
        } else if (s == "sleep") {
            m.Sleep();
            m.Wake();
        } else if (s == "detach")
            answer = pc_.Detach();
        else if (s == "uninstall") {
            pc_.CloseBus();
            vetoed_ = !m.UninstallDevice(pc_.BusInstance());
        }
        // A port's function driver holds the port's interface while a program has it open, and
        // the port then refuses the query-remove: the operation is vetoed and everything must
        // go on as before.
        if (vetoed_)
            std::printf("  vetoed: the %s was refused while programs hold the ports open\n",
                        s.c_str());
        if ((s == "unplug" || s == "eject" || s == "detach") &&
            (!answer || answer->Status != STATUS_SUCCESS))
            return Fail("the operation's request failed: " +
                        (answer ? StatusName(answer->Status) : std::string("it did not end")));
        if (!m.WaitForPnpIdle(RequestBound()))
            return Fail("Plug and Play did not become idle");
        // An eject is a request: its query-remove may be refused too, and the port stays.
        if (s == "eject" && !pc_.PortInstance(target_).empty()) {
            vetoed_ = true;
            std::printf("  vetoed: the eject was refused while programs hold the ports open\n");
        }
        return true;
    }

    bool BusGone() const {
        return scenario_ == "surprise-bus" || (scenario_ == "uninstall" && !vetoed_);
    }
    bool TargetGone() const {
        if (BusGone())
            return true;
        return !vetoed_ &&
               (scenario_ == "unplug" || scenario_ == "eject" || scenario_ == "surprise" ||
                scenario_ == "disable" || scenario_ == "remove" || scenario_ == "restart");
    }

    // Every request of a port that went must end within the bound.
    bool AffectedEnd() {
        for (auto &[serial, port] : ports_) {
            if (!(BusGone() || (TargetGone() && serial == target_)))
                continue;
            for (auto &request : port.Requests)
                if (!request->Done(RequestBound())) {
                    std::string what = request->what;
                    Leave();
                    return Fail("a " + what + " on port " + std::to_string(serial) +
                                " did not end within " + std::to_string(RequestBound().count()) +
                                " ms of its removal");
                }
            for (auto &request : port.Requests)
                if (request->Status() == STATUS_PENDING)
                    return Fail("a request ended with STATUS_PENDING");
            CloseHandle(port.Handle);
            port.Handle = INVALID_HANDLE_VALUE;
            port.Requests.clear();
        }
        return true;
    }

    // Leaves every request's buffer to the process's end: a request that never ended may still
    // be written to.
    void Leave() {
        for (auto &[serial, port] : ports_)
            for (auto &request : port.Requests)
                request.release();
        for (auto &request : owner_.Requests)
            request.release();
    }

    bool StillWorks() {
        winsim::Machine &m = pc_.Machine();
        if (scenario_ == "disable" && !vetoed_)
            m.EnableDevice(pc_.PortInstance(target_));
        if (!m.WaitForPnpIdle(RequestBound()))
            return Fail("Plug and Play did not become idle");
        // The wire's bytes reach the owner and, through the filter, every port that remains.
        std::string check(kCheckLength, '\0');
        for (DWORD i = 0; i < kCheckLength; ++i)
            check[i] = static_cast<char>('a' + random_.Below(26));
        pc_.Line().Send(check);
        Stats().Sent += check.size();
        if (!owner_.Requests[0]->Done(RequestBound()))
            return Fail("the owner's read did not get the wire's bytes");
        std::string got = owner_.Requests[0]->buffer.substr(0, owner_.Requests[0]->Bytes());
        if (got != check)
            return Fail("the owner read \"" + got + "\" instead of \"" + check + "\"");
        // Once detached, the filter copies nothing; it cannot be attached again while the owner
        // holds the real port (serial ports admit one handle).
        bool filtered = !BusGone() && scenario_ != "detach";
        for (auto &[serial, port] : ports_) {
            if (port.Handle == INVALID_HANDLE_VALUE || serial > 8 || !filtered)
                continue;
            Request &read = *port.Requests[0];
            if (!read.Done(RequestBound()))
                return Fail("port " + std::to_string(serial) +
                            " did not get the wire's bytes through the filter");
            if (read.buffer.substr(0, read.Bytes()) != check)
                return Fail("port " + std::to_string(serial) + " got \"" +
                            read.buffer.substr(0, read.Bytes()) + "\"");
            Stats().Received += read.Bytes();
        }
        // The pair, both ways.
        if (!BusGone()) {
            for (auto [from, to] : {std::pair{9u, 10u}, std::pair{10u, 9u}}) {
                std::string bytes = "pair " + std::to_string(from) + " to " + std::to_string(to);
                bytes.resize(kCheckLength, '.');
                std::unique_ptr<Request> write = StartWrite(ports_[from].Handle, bytes);
                Stats().Requests++;
                Stats().Sent += bytes.size();
                Request &read = *ports_[to].Requests[0];
                if (!write || !write->Done(RequestBound()) || !read.Done(RequestBound()) ||
                    read.buffer.substr(0, read.Bytes()) != bytes)
                    return Fail("the pair " + std::to_string(from) + " to " + std::to_string(to) +
                                " does not carry bytes");
                Stats().Received += read.Bytes();
            }
        }
        // A port that came back (disabled and enabled, restarted) opens and reads again.
        if ((scenario_ == "disable" || scenario_ == "restart") && !vetoed_) {
            HANDLE h = OpenDevice(ComPath(target_), true);
            if (h == INVALID_HANDLE_VALUE)
                return Fail("the target port did not come back");
            Timeouts(h, 0);
            std::unique_ptr<Request> read = StartRead(h, kCheckLength);
            pc_.Line().Send(check);
            bool got = read && read->Done(RequestBound()) &&
                       read->buffer.substr(0, read->Bytes()) == check;
            CloseHandle(h);
            if (!got)
                return Fail("the port that came back does not get the wire's bytes");
        }
        return true;
    }

    bool CloseEverything() {
        auto close = [this](Port &port, const std::string &name) {
            if (port.Handle == INVALID_HANDLE_VALUE)
                return true;
            CloseHandle(port.Handle);
            port.Handle = INVALID_HANDLE_VALUE;
            for (auto &request : port.Requests)
                if (!request->Done(RequestBound())) {
                    std::string what = request->what;
                    Leave();
                    return Fail("a " + what + " on " + name +
                                " did not end within the bound of its handle's close");
                }
            port.Requests.clear();
            return true;
        };
        for (std::thread &writer : writers_)
            writer.join();
        writers_.clear();
        for (auto &[serial, port] : ports_)
            if (!close(port, "port " + std::to_string(serial)))
                return false;
        return close(owner_, "the real port");
    }

    Pc &pc_;
    Random random_;
    std::string scenario_;
    uint32_t target_ = 0;
    bool vetoed_ = false;
    Port owner_;
    std::map<uint32_t, Port> ports_;
    std::vector<std::thread> writers_;

public:
    ~Removal() {
        for (std::thread &writer : writers_)
            writer.detach();
    }
};

} // namespace

bool KnownScenario(const std::string &name) {
    for (const char *s : kScenarios)
        if (name == s)
            return true;
    return false;
}

std::string ScenarioList() {
    std::string list;
    for (const char *s : kScenarios)
        list += (list.empty() ? "" : ", ") + std::string(s);
    return list;
}

int RunRemoval(const Reproducer &r) {
    std::printf("df seed %llu, scenario %s\n", static_cast<unsigned long long>(r.Seed),
                r.Argument.c_str());
    if (!KnownScenario(r.Argument)) {
        std::printf("unknown scenario %s (%s)\n", r.Argument.c_str(), ScenarioList().c_str());
        return kUsage;
    }
    Pc pc;
    if (!pc.Boot())
        return kFailed;
    StartWatchdog(pc.Machine());
    bool ok;
    {
        Removal removal(pc, r.Seed, r.Argument);
        ok = removal.Run();
        if (!ok) {
            // Requests that did not end keep the machine from shutting down cleanly: the
            // failure is already reported.
            PrintStats(r);
            std::fflush(stdout);
            std::_Exit(kFailed);
        }
    }
    StopWatchdog();
    return FinishRun(pc, r, ok);
}

} // namespace kstress
