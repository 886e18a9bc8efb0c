// The threads part of the hang report: every thread of the machine (each host thread that ever
// entered the executive) and what it waits for.
#include <kernel/contract/ke.h>

#include <dlfcn.h>

#include <cstdio>
#include <vector>

namespace winsim::ke {

namespace {

// The registered threads, linked by their ThreadState. Never destroyed: threads end after static
// destructors have run.
struct Registry {
    std::mutex Lock;
    std::vector<ThreadState *> Threads; // guarded by Lock
};

Registry &Threads() {
    static auto *registry = new Registry;
    return *registry;
}

std::string Hex(const void *p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

std::string IdText(ULONG_PTR id) {
    if (id == 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(id));
    return text;
}

// Read under the dispatcher lock: a thread object is alive while its thread is registered or a
// thread waits for it.
ULONG_PTR IdOf(PKTHREAD thread) {
    return thread != nullptr ? thread->ThreadId : 0;
}

// Where an address lies: a pool block (its tag and offset), an image's data or code (the
// module and symbol), or elsewhere (a thread's stack, winsim's own memory).
std::string PlaceOf(const void *address) {
    std::string pool = PoolBlockOf(address);
    if (!pool.empty())
        return " in " + pool;
    Dl_info info{};
    if (dladdr(address, &info) && info.dli_fname != nullptr) {
        std::string module = info.dli_fname;
        if (auto slash = module.find_last_of('/'); slash != std::string::npos)
            module.erase(0, slash + 1);
        std::string text = " in " + module;
        if (info.dli_sname != nullptr)
            text += std::string(" (") + info.dli_sname + ")";
        return text;
    }
    return "";
}

const char *KindOf(const DISPATCHER_HEADER *h) {
    switch (h->Type) {
        case kEventNotificationObject:
            return "notification event";
        case kEventSynchronizationObject:
            return "synchronization event";
        case kSemaphoreObject:
            return "semaphore";
        case kThreadObject:
            return "thread";
        case kTimerNotificationObject:
            return "notification timer";
        case kTimerSynchronizationObject:
            return "synchronization timer";
        default:
            return "object";
    }
}

// One waited-for object, as read under the dispatcher lock.
struct Waited {
    const DISPATCHER_HEADER *Object;
    const char *Kind;
    LONG SignalState;
    ULONG_PTR ThreadId; // a thread object: that thread's id
};

// A thread's line, gathered under the locks; addresses are described once they are released.
struct Line {
    ULONG_PTR ThreadId;
    bool Program;
    const char *Role;
    void *Start;
    const void *Spinning;
    ULONG_PTR SpinOwner; // the spinning lock's holder (its ThreadState address)
    const void *Mutex;
    const void *MutexOwner;
    ULONG_PTR MutexOwnerId; // 0: free, or its owner has ended
    const char *HostWait;
    std::vector<Waited> Objects;
    bool WaitAll;
    bool Delaying;
    bool Timed;
};

} // namespace

ThreadState::ThreadState() {
    std::lock_guard guard(Threads().Lock);
    Threads().Threads.push_back(this);
}

ThreadState::~ThreadState() {
    std::lock_guard guard(Threads().Lock);
    auto &list = Threads().Threads;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == this) {
            list[i] = list.back();
            list.pop_back();
            break;
        }
}

void SetThreadRole(const char *role) {
    Current().Role.store(role);
}

HostWaitScope::HostWaitScope(const char *what) : previous_(Current().HostWait.exchange(what)) {}

HostWaitScope::~HostWaitScope() {
    Current().HostWait.store(previous_);
}

std::string ThreadsReport() {
    std::vector<Line> lines;
    std::vector<std::pair<ThreadState *, ULONG_PTR>> byState; // registered threads and their ids
    {
        // The dispatcher lock first: a thread may register (its first executive call) while it
        // holds it.
        std::lock_guard dispatcher(DispatcherLock());
        std::lock_guard registry(Threads().Lock);
        for (ThreadState *s : Threads().Threads)
            byState.emplace_back(s, IdOf(s->ThreadObject.load()));
        for (ThreadState *s : Threads().Threads) {
            Line line{};
            PKTHREAD thread = s->ThreadObject.load();
            line.ThreadId = IdOf(thread);
            line.Program = s->ProgramThread.load();
            line.Role = s->Role.load();
            line.Start = s->StartRoutine.load();
            line.Spinning = s->SpinningOn.load();
            if (line.Spinning != nullptr)
                line.SpinOwner = __atomic_load_n(static_cast<const ULONG_PTR *>(line.Spinning),
                                                 __ATOMIC_RELAXED);
            line.Mutex = s->AcquiringMutex.load();
            if (line.Mutex != nullptr) {
                line.MutexOwner = __atomic_load_n(
                    &static_cast<const FAST_MUTEX *>(line.Mutex)->Owner, __ATOMIC_RELAXED);
                for (ThreadState *o : Threads().Threads)
                    if (line.MutexOwner != nullptr && o->ThreadObject.load() == line.MutexOwner)
                        line.MutexOwnerId = IdOf(o->ThreadObject.load());
            }
            line.HostWait = s->HostWait.load();
            auto add = [&](const DISPATCHER_HEADER *h) {
                line.Objects.push_back({h, KindOf(h), h->SignalState,
                                        h->Type == kThreadObject
                                            ? reinterpret_cast<const _KTHREAD *>(h)->ThreadId
                                            : 0});
            };
            if (s->WaitObject != nullptr)
                add(s->WaitObject);
            if (s->WaitObjects != nullptr) {
                const DISPATCHER_HEADER *objects[64];
                ULONG n = ObjectsOfWait(s->WaitObjects, objects, &line.WaitAll);
                for (ULONG i = 0; i < n; ++i)
                    add(objects[i]);
            }
            line.Delaying = s->Delaying;
            line.Timed = s->WaitTimed;
            lines.push_back(std::move(line));
        }
    }
    auto ownerText = [&](ULONG_PTR stateAddress) -> std::string {
        for (auto &[s, t] : byState)
            if (reinterpret_cast<ULONG_PTR>(s) == stateAddress)
                return "thread " + IdText(t);
        return stateAddress != 0 ? "a thread that has ended" : "nobody (free)";
    };
    auto mutexOwnerText = [](const Line &line) -> std::string {
        if (line.MutexOwnerId != 0)
            return "thread " + IdText(line.MutexOwnerId);
        return line.MutexOwner != nullptr ? "a thread that has ended" : "nobody (free)";
    };

    std::string out = "threads (" + std::to_string(lines.size()) + "):\n";
    for (Line &line : lines) {
        out += "  thread " + IdText(line.ThreadId) + " (";
        if (line.Role != nullptr)
            out += line.Role;
        else if (line.Start != nullptr)
            out += std::string(line.Program ? "program" : "system") + " thread started at " +
                   Hex(line.Start) + PlaceOf(line.Start);
        else
            out += "host thread";
        out += "): ";
        if (line.Spinning != nullptr) {
            out += "spins for spin lock " + Hex(line.Spinning) + PlaceOf(line.Spinning) +
                   ", held by " + ownerText(line.SpinOwner);
        } else if (line.Mutex != nullptr) {
            out += "waits for fast mutex " + Hex(line.Mutex) + PlaceOf(line.Mutex) + ", owned by " +
                   mutexOwnerText(line);
        } else if (!line.Objects.empty()) {
            out += line.Objects.size() == 1 ? "waits for "
                   : line.WaitAll           ? "waits for all of "
                                            : "waits for any of ";
            for (size_t i = 0; i < line.Objects.size(); ++i) {
                const Waited &w = line.Objects[i];
                if (i > 0)
                    out += ", ";
                out += w.Kind;
                if (w.ThreadId != 0)
                    out += " " + IdText(w.ThreadId) + " to end";
                else
                    out += " " + Hex(w.Object) + PlaceOf(w.Object) +
                           (w.SignalState > 0 ? " (signalled)" : "");
            }
            if (line.Timed)
                out += ", with a time-out";
        } else if (line.Delaying) {
            out += "delays (KeDelayExecutionThread)";
        } else if (line.HostWait != nullptr) {
            out += std::string("waits for ") + line.HostWait;
        } else {
            out += "in no wait (running, or blocked outside the executive)";
        }
        out += "\n";
    }
    return out;
}

} // namespace winsim::ke
