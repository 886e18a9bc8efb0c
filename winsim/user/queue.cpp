// The threads' message queues: posting, sending (across threads too: the sender waits and takes
// the messages sent to it meanwhile), getting and dispatching, and the default window procedure.
#include <user/contract/process.h>
#include "win32.h"
#include <user/contract/window.h>

#include <winsim/departures.h>

#include <atomic>

namespace winsim::user {

namespace {

// Shared state of the message calls: one queue per thread, made when the thread first asks for it.
// Queue contents change under the window lock, and posting, sending and answering all notify the
// one DesktopChanged condition, on which senders and GetMessageW wait. A wakeup may therefore be
// meant for another thread, so each waiter rechecks its own condition in a loop.
struct Queues {
    std::map<DWORD, std::unique_ptr<ThreadQueue>> ByThread;
    // Atomic because CurrentQueue compares it before taking the lock. It starts at 1 so that a new
    // thread's 0 does not match.
    std::atomic<unsigned> Generation{1};
};

Queues &Q() {
    static auto *queues = new Queues;
    return *queues;
}

// A borrowed pointer: the map owns the queue. The generation tells whether ResetQueues has freed
// it, without touching the pointer.
thread_local ThreadQueue *t_queue = nullptr;
thread_local unsigned t_generation = 0;

// A null window accepts thread messages too, and 0, 0 accepts any message number. With min 0x100
// and max 0x109, 0x105 passes and 0x10F does not.
bool Matches(const MSG &m, HWND window, UINT min, UINT max) {
    if (window != nullptr && m.hwnd != window && !IsChildLocked(window, m.hwnd))
        return false;
    return (min == 0 && max == 0) || (m.message >= min && m.message <= max);
}

// Runs one message sent to the caller's queue, if there is one. Lock held on entry and exit.
bool RunSentLocked(std::unique_lock<std::mutex> &lock, ThreadQueue *q) {
    if (q->Sent.empty())
        return false;
    // Shared ownership keeps the message alive if its sender leaves early, and popping it before
    // the lock is released keeps a nested call from running it twice.
    std::shared_ptr<SentMessage> m = q->Sent.front();
    q->Sent.pop_front();
    Window *w = FindWindowLocked(m->Window);
    // The window may have gone since the message was sent. The answer is then 0, but the message
    // is still marked done so the sender wakes.
    WNDPROC proc = w ? w->Proc : nullptr;
    // The procedure may call functions that take this non-recursive lock. Queue state read before
    // this point may have changed when it returns.
    lock.unlock();
    LRESULT result = proc ? CallWindowProcW(proc, m->Window, m->Message, m->WParam, m->LParam) : 0;
    lock.lock();
    m->Result = result;
    m->Done = true;
    DesktopChanged().notify_all();
    return true;
}

} // namespace

ThreadQueue *CurrentQueue() {
    if (t_queue != nullptr && t_generation == Q().Generation)
        return t_queue;
    std::lock_guard guard(WindowLock());
    auto q = std::make_unique<ThreadQueue>();
    q->ThreadId = GetCurrentThreadId();
    q->Owner = CurrentProcess();
    t_queue = q.get();
    t_generation = Q().Generation;
    // A thread id may come back after its thread ended: the new thread gets a new queue.
    Q().ByThread[q->ThreadId] = std::move(q);
    // The first queue made for a process becomes its main queue, the one ProgramsIdleLocked looks
    // at.
    if (t_queue->Owner && t_queue->Owner->MainQueue == nullptr)
        t_queue->Owner->MainQueue = t_queue;
    return t_queue;
}

void WakeLocked(ThreadQueue *queue) {
    (void)queue;
    DesktopChanged().notify_all();
}

void CheckTerminationLocked() {
    Process *p = CurrentProcess();
    // An exit code still at STILL_ACTIVE becomes 1, since an ended program must not look like a
    // running one.
    if (p != nullptr && p->Terminating)
        throw ProgramTermination{p->ExitCode == STILL_ACTIVE ? 1 : p->ExitCode};
}

LRESULT SendToWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    ThreadQueue *self = CurrentQueue();
    std::unique_lock lock(WindowLock());
    Window *w = FindWindowLocked(window);
    if (w == nullptr) {
        lock.unlock();
        Fail(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // A message to the caller's own window is a plain call; queued, the thread would wait for
    // itself.
    if (w->Queue == self) {
        WNDPROC proc = w->Proc;
        lock.unlock();
        return CallWindowProcW(proc, window, message, wParam, lParam);
    }
    ThreadQueue *target = w->Queue;
    if (target->Ended)
        return 0;
    auto m = std::make_shared<SentMessage>(SentMessage{window, message, wParam, lParam});
    target->Sent.push_back(m);
    DesktopChanged().notify_all();
    while (!m->Done && !target->Ended) {
        // Serving incoming messages here lets two threads send to each other without deadlock. The
        // lock was dropped meanwhile, so the answer may have come and its notification passed:
        // test again before waiting.
        if (RunSentLocked(lock, self))
            continue;
        CheckTerminationLocked();
        DesktopChanged().wait(lock);
    }
    return m->Done ? m->Result : 0;
}

// Queues the message without waiting or reporting failure, even when the window is the caller's
// own. It runs when the receiver next takes its sent messages.
void NotifyWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard guard(WindowLock());
    Window *w = FindWindowLocked(window);
    if (w == nullptr || w->Queue->Ended)
        return;
    auto m = std::make_shared<SentMessage>(SentMessage{window, message, wParam, lParam});
    m->Notify = true;
    w->Queue->Sent.push_back(m);
    DesktopChanged().notify_all();
}

DWORD ProcessIdOf(const ThreadQueue *queue) {
    return queue->Owner ? queue->Owner->Id : GetCurrentProcessId();
}

void EndQueueOfThread(ThreadQueue *queue) {
    std::lock_guard guard(WindowLock());
    // The queue stays in the map, so SendToWindow and PostThreadMessageW test this flag to turn
    // new messages away.
    queue->Ended = true;
    for (auto &m : queue->Sent)
        m->Done = true; // answered 0: the receiver is gone
    queue->Sent.clear();
    DesktopChanged().notify_all();
}

void ResetQueues() {
    std::lock_guard guard(WindowLock());
    Q().ByThread.clear();
    // Makes surviving threads drop their cached pointers, which the clear has just left dangling.
    ++Q().Generation;
}

// Idleness: every running program's main thread waits for input with nothing queued.
bool ProgramsIdleLocked() {
    for (Process *p : ProcessesLocked()) {
        if (p->Ended || !p->Started)
            continue;
        ThreadQueue *q = p->MainQueue;
        // The waiting flag stays set until the thread actually wakes, so a message just queued has
        // to be looked for as well. A started program without a queue yet counts as busy.
        if (q == nullptr || !q->WaitingForInput || !q->Posted.empty() || !q->Sent.empty())
            return false;
    }
    return true;
}

} // namespace winsim::user

using namespace winsim::user;

extern "C" {

LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam,
                               LPARAM lParam) {
    if (lpPrevWndFunc == nullptr)
        return 0;
    return lpPrevWndFunc(hWnd, Msg, wParam, lParam);
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return SendToWindow(hWnd, Msg, wParam, lParam);
}

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (hWnd == nullptr)
        return PostThreadMessageW(GetCurrentThreadId(), Msg, wParam, lParam);
    std::lock_guard guard(WindowLock());
    Window *w = FindWindowLocked(hWnd);
    if (w == nullptr)
        return Fail(ERROR_INVALID_WINDOW_HANDLE);
    w->Queue->Posted.push_back(MSG{hWnd, Msg, wParam, lParam, GetTickCount(), {0, 0}});
    DesktopChanged().notify_all();
    return TRUE;
}

BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    // Makes the caller's queue so that the lookup finds it; done before the guard because
    // CurrentQueue may take the lock itself.
    if (idThread == GetCurrentThreadId())
        CurrentQueue();
    std::lock_guard guard(WindowLock());
    auto it = Q().ByThread.find(idThread);
    if (it == Q().ByThread.end() || it->second->Ended)
        return Fail(ERROR_INVALID_THREAD_ID);
    it->second->Posted.push_back(MSG{nullptr, Msg, wParam, lParam, GetTickCount(), {0, 0}});
    DesktopChanged().notify_all();
    return TRUE;
}

VOID WINAPI PostQuitMessage(int nExitCode) {
    ThreadQueue *q = CurrentQueue();
    std::lock_guard guard(WindowLock());
    // A flag, not a queued message, so PeekMessageW reports it only when no posted message
    // matches. A second call replaces the exit code.
    q->QuitPosted = true;
    q->QuitCode = nExitCode;
    DesktopChanged().notify_all();
}

BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                         UINT wRemoveMsg) {
    ThreadQueue *q = CurrentQueue();
    std::unique_lock lock(WindowLock());
    CheckTerminationLocked();
    // Sent messages run inside this call and are not returned to the caller. They go first, and
    // ones arriving meanwhile are run too.
    while (RunSentLocked(lock, q))
        ;
    for (auto it = q->Posted.begin(); it != q->Posted.end(); ++it) {
        if (!Matches(*it, hWnd, wMsgFilterMin, wMsgFilterMax))
            continue;
        *lpMsg = *it;
        if (wRemoveMsg & PM_REMOVE)
            q->Posted.erase(it);
        return TRUE;
    }
    // A zero bound counts as open, and the window filter does not apply. A range of 0x100 to 0x200
    // holds the quit back, as WM_QUIT is 0x12.
    if (q->QuitPosted && (wMsgFilterMin == 0 || wMsgFilterMin <= WM_QUIT) &&
        (wMsgFilterMax == 0 || wMsgFilterMax >= WM_QUIT)) {
        *lpMsg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->QuitCode), 0, GetTickCount(), {}};
        if (wRemoveMsg & PM_REMOVE)
            q->QuitPosted = false;
        return TRUE;
    }
    return FALSE;
}

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (lpMsg == nullptr)
        return Fail(ERROR_INVALID_PARAMETER) ? -1 : -1;
    ThreadQueue *q = CurrentQueue();
    for (;;) {
        if (PeekMessageW(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, PM_REMOVE))
            return lpMsg->message != WM_QUIT;
        std::unique_lock lock(WindowLock());
        // Something may have arrived after PeekMessageW released the lock; its notification is
        // past, so sleeping now would miss it.
        if (!q->Sent.empty() || !q->Posted.empty() || q->QuitPosted)
            continue;
        q->WaitingForInput = true;
        DesktopChanged().notify_all();
        // Termination ends the wait without a message; the next PeekMessageW then throws. A sent
        // message also ends it, and that call runs it.
        while (q->Sent.empty() && q->Posted.empty() && !q->QuitPosted &&
               !(CurrentProcess() && CurrentProcess()->Terminating))
            DesktopChanged().wait(lock);
        q->WaitingForInput = false;
    }
}

BOOL WINAPI TranslateMessage(const MSG *) {
    // There is no keyboard: no key message is ever there to turn into characters.
    return FALSE;
}

LRESULT WINAPI DispatchMessageW(const MSG *lpMsg) {
    if (lpMsg == nullptr || lpMsg->hwnd == nullptr)
        return 0;
    WNDPROC proc;
    {
        std::lock_guard guard(WindowLock());
        Window *w = FindWindowLocked(lpMsg->hwnd);
        if (w == nullptr) {
            Fail(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (w->Queue != CurrentQueue()) {
            Fail(ERROR_MESSAGE_SYNC_ONLY);
            return 0;
        }
        proc = w->Proc;
    }
    return CallWindowProcW(proc, lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    switch (Msg) {
        case WM_NCCREATE:
            return TRUE;
        case WM_SETTEXT: {
            std::lock_guard guard(WindowLock());
            if (Window *w = FindWindowLocked(hWnd))
                w->Text = TextOf(reinterpret_cast<LPCWSTR>(lParam));
            DesktopChanged().notify_all();
            return TRUE;
        }
        case WM_GETTEXT: {
            std::lock_guard guard(WindowLock());
            Window *w = FindWindowLocked(hWnd);
            auto *buffer = reinterpret_cast<char16_t *>(lParam);
            if (w == nullptr || buffer == nullptr || wParam == 0)
                return 0;
            // wParam counts the terminator: for a text of 10 and wParam 5, 4 characters are
            // copied, the zero goes to index 4 and 4 is returned.
            size_t n = std::min<size_t>(w->Text.size(), wParam - 1);
            std::copy_n(w->Text.data(), n, buffer);
            buffer[n] = 0;
            return static_cast<LRESULT>(n);
        }
        case WM_GETTEXTLENGTH: {
            std::lock_guard guard(WindowLock());
            Window *w = FindWindowLocked(hWnd);
            return w ? static_cast<LRESULT>(w->Text.size()) : 0;
        }
        case WM_CLOSE:
            DestroyWindow(hWnd);
            return 0;
        case WM_QUERYENDSESSION:
            return TRUE;
        case WM_SYSCOMMAND:
            // The low four bits are not part of the command: 0xF063 still means SC_CLOSE, 0xF060.
            // Sending WM_CLOSE lets the window's own procedure decide before the default destroys
            // it.
            if ((wParam & 0xFFF0) == SC_CLOSE)
                SendMessageW(hWnd, WM_CLOSE, 0, 0);
            else if ((wParam & 0xFFF0) == SC_MINIMIZE)
                ShowWindow(hWnd, SW_MINIMIZE);
            else if ((wParam & 0xFFF0) == SC_RESTORE)
                ShowWindow(hWnd, SW_RESTORE);
            return 0;
        case WM_ACTIVATE:
            if (LOWORD(wParam) != WA_INACTIVE) {
                // An activated window without a focused child takes the focus itself.
                HWND focus = GetFocus();
                if (focus == nullptr || (focus != hWnd && !IsChild(hWnd, focus)))
                    SetFocus(hWnd);
            }
            return 0;
        case WM_GETFONT:
            return 0;
    }
    return 0;
}

} // extern "C"
