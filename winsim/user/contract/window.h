// Win32 layer contract. Included by the Win32 layer and by the machine's scripted desktop, which
// reads windows and controls and clicks them as the person at the machine would.
//
// The window manager's state, shared by its parts: window classes, windows, the threads' message
// queues, menus, and the programs (processes) they belong to. One lock guards all of it, as the
// window manager of Windows serialises its calls; window procedures always run without it.
#pragma once

#include <windows.h>
#include <winsim/message_box_record.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace winsim::user {

struct Process;

// Guards everything below; g_windowsChanged wakes whoever waits for the desktop to change
// (queues' owners, the scripted desktop waiting for idleness).
std::mutex &WindowLock();
std::condition_variable &DesktopChanged();

// A program ending while one of its threads waits for input or in a message box (an unanswered
// box, the machine shutting down): thrown from the wait, caught where the program's thread
// started. Nothing of the program catches it: it derives from nothing the program knows.
struct ProgramTermination {
    DWORD ExitCode;
};

struct WindowClass {
    std::u16string Name; // as registered
    ATOM Atom = 0;
    UINT Style = 0;
    WNDPROC Proc = nullptr;
    int ClassExtra = 0, WindowExtra = 0;
    HINSTANCE Instance = nullptr;
    HICON Icon = nullptr, SmallIcon = nullptr;
    HCURSOR Cursor = nullptr;
    HBRUSH Background = nullptr;
    std::u16string MenuName;
    WORD MenuId = 0; // when the menu is named by number
    bool System = false;
};

struct SentMessage {
    HWND Window;
    UINT Message;
    WPARAM WParam;
    LPARAM LParam;
    LRESULT Result = 0;
    bool Done = false;
    bool Notify = false; // the sender does not wait for the result
};

struct ThreadQueue {
    DWORD ThreadId = 0;
    Process *Owner = nullptr; // null: the host program (the test or the simulator)
    std::deque<MSG> Posted;
    std::deque<std::shared_ptr<SentMessage>> Sent;
    bool QuitPosted = false;
    int QuitCode = 0;
    bool WaitingForInput = false; // blocked in GetMessageW with nothing to do
    bool Ended = false;           // its thread is gone: sent messages are answered 0
    HWND Focus = nullptr;
    HWND Active = nullptr;
    HCURSOR Cursor = nullptr;
    std::condition_variable Wake;
};

struct Window {
    HWND Handle = nullptr;
    std::shared_ptr<WindowClass> Class;
    WNDPROC Proc = nullptr;
    DWORD Style = 0, ExStyle = 0;
    std::u16string Text;
    HWND Parent = nullptr; // child windows
    HWND Owner = nullptr;  // top-level windows
    HMENU Menu = nullptr;  // top-level: the menu bar
    UINT_PTR Id = 0;       // child windows
    HMENU SystemMenu = nullptr;
    HINSTANCE Instance = nullptr;
    ThreadQueue *Queue = nullptr;
    RECT Rect{}; // in the parent's client coordinates (the screen's for top-level windows)
    bool Minimized = false;
    bool Destroying = false;
    bool Destroyed = false;
    LONG_PTR UserData = 0;
    std::vector<LONG_PTR> Extra; // cbWndExtra, in LONG_PTR slots
    std::vector<HWND> Children;  // in creation order (the dialog's tab order)
    // Dialogs.
    bool IsDialog = false;
    DLGPROC DialogProc = nullptr;
    LONG_PTR DialogResult = 0; // DWLP_MSGRESULT
    LONG_PTR DialogUser = 0;   // DWLP_USER
    bool DialogEnded = false;
    INT_PTR EndResult = 0;
    // Controls.
    UINT Check = BST_UNCHECKED;
    HICON Icon = nullptr;
};

// The window behind a handle, null when there is none (or it is destroyed). Lock held.
Window *FindWindowLocked(HWND handle);
// The window behind a handle, or null with ERROR_INVALID_WINDOW_HANDLE.
Window *WindowOrFail(HWND handle);
// Every window of the machine, top-level first in creation order. Lock held.
std::vector<Window *> AllWindowsLocked();
std::vector<HWND> TopLevelWindowsLocked();
bool IsChildLocked(HWND parent, HWND child);
// The non-client edges a window's styles give it, in pixels.
RECT EdgesOf(DWORD style, DWORD exStyle, bool menu);

// The calling thread's queue, created on first use.
ThreadQueue *CurrentQueue();
// The calling thread's program; null for the host program.
Process *CurrentProcess();
DWORD ProcessIdOf(const ThreadQueue *queue);

// Calls a window procedure for a message on the calling thread, or hands it to the window's own
// thread and waits for the result, taking messages sent to the caller meanwhile.
LRESULT SendToWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Delivers a message to another thread's window without waiting (activation messages).
void NotifyWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Wakes a queue's owner (the lock held).
void WakeLocked(ThreadQueue *queue);

// The window procedures of the system's classes.
LRESULT CALLBACK ButtonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK EditProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK StaticProc(HWND, UINT, WPARAM, LPARAM);
// Registers the system's classes (Button, Edit, Static, the dialog class) once per machine.
void RegisterSystemClassesLocked();
std::shared_ptr<WindowClass> FindClassLocked(LPCWSTR name, HINSTANCE instance);
// Whether a class is the one a name or atom names, as FindWindowW compares them.
bool ClassNameMatches(const WindowClass &c, LPCWSTR name);
// Forgets every class (ResetWindows, under the window lock).
void ResetClassesLocked();
// Whether a window not yet destroyed is of this class.
bool ClassHasWindowsLocked(const WindowClass &c);

// Menus (menu.cpp).
HMENU CopySystemMenu();
void DestroyMenuTree(HMENU menu);
struct MenuItemView {
    UINT Id;
    UINT Flags;
    std::u16string Text;
    std::vector<MenuItemView> Popup;
};
std::vector<MenuItemView> MenuItems(HMENU menu);

// Foreground and activation (window.cpp).
void ActivateLocked(Window *w, std::vector<std::pair<HWND, WPARAM>> *deactivated);
bool MayTakeForegroundLocked(Process *caller);
void GrantForegroundLocked(Process *process);
void InputGoesToLocked(Process *process);
HWND ForegroundLocked();

// The messages the desktop sees (message_box.cpp): every box, and the answer it was given.
int ShowMessageBox(HWND owner, std::u16string text, std::u16string caption, UINT type);

// Machine life: forget every window, class, menu, queue, picture and box.
void ResetWindows();
void ResetQueues();
void ResetMenus();
void ResetPictures();
void ResetBoxes();
void ResetForeground();
void UnregisterClassesOf(HINSTANCE instance);
void EndQueueOfThread(ThreadQueue *queue);
bool ProgramsIdleLocked();
std::u16string CursorNameOfThread(ThreadQueue *queue);
// The scripted desktop's answers and transcript (message_box.cpp).
void QueueAnswer(std::optional<std::u16string> text, int button);
size_t QueuedAnswerCount();
void ClearQueuedAnswers();
void CheckBoxesAnswered();
std::vector<MessageBoxRecord> ShownBoxes(bool take);
std::vector<MessageBoxRecord> TakeUnansweredBoxes();
// Destroys what a program's threads left, without messages, when the program ends.
void DestroyWindowsOfProcess(Process *process);

std::u16string TextOf(LPCWSTR text);

} // namespace winsim::user
