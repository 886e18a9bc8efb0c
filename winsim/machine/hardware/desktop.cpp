// The scripted desktop: what a person at the machine would see and do, for tests and the
// simulator. Reading looks at the window manager's state; input goes through the programs'
// queues as real input does.
#include <winsim/desktop.h>

#include <user/contract/process.h>
#include <user/contract/window.h>

#include <functional>

namespace winsim {

namespace {

using namespace user;

std::vector<MenuEntry> Entries(const std::vector<MenuItemView> &items) {
    std::vector<MenuEntry> result;
    for (const MenuItemView &item : items) {
        MenuEntry e;
        e.Id = (item.Flags & MF_POPUP) ? 0 : item.Id;
        e.Text = item.Text;
        e.Separator = (item.Flags & MF_SEPARATOR) != 0;
        e.Enabled = !(item.Flags & (MF_GRAYED | MF_DISABLED));
        e.Checked = (item.Flags & MF_CHECKED) != 0;
        e.Items = Entries(item.Popup);
        result.push_back(std::move(e));
    }
    return result;
}

bool FindCommand(const std::vector<MenuEntry> &entries, uint32_t id) {
    for (const MenuEntry &e : entries) {
        if (!e.Separator && e.Items.empty() && e.Id == id)
            return e.Enabled;
        if (FindCommand(e.Items, id))
            return true;
    }
    return false;
}

// The lock held.
WindowState StateLocked(Window *w) {
    WindowState s;
    s.Handle = w->Handle;
    s.ProcessId = ProcessIdOf(w->Queue);
    s.Class = w->Class->Name;
    s.Title = w->Text;
    s.Style = w->Style;
    s.ExStyle = w->ExStyle;
    s.Visible = (w->Style & WS_VISIBLE) != 0;
    s.Enabled = !(w->Style & WS_DISABLED);
    s.Minimized = w->Minimized;
    s.Foreground = ForegroundLocked() == w->Handle;
    s.Owner = w->Owner;
    s.Rect = w->Rect;
    RECT e = EdgesOf(w->Style, w->ExStyle, w->Menu != nullptr);
    s.Client = {0, 0, w->Rect.right - w->Rect.left - e.left - e.right,
                w->Rect.bottom - w->Rect.top - e.top - e.bottom};
    s.Cursor = CursorNameOfThread(w->Queue);
    std::function<void(Window *)> visit = [&](Window *parent) {
        for (HWND h : parent->Children) {
            Window *c = FindWindowLocked(h);
            if (c == nullptr)
                continue;
            ControlState cs;
            cs.Handle = h;
            cs.Id = static_cast<int>(c->Id);
            cs.Class = c->Class->Name;
            cs.Text = c->Text;
            cs.Style = c->Style;
            cs.ExStyle = c->ExStyle;
            cs.Visible = (c->Style & WS_VISIBLE) != 0;
            cs.Enabled = !(c->Style & WS_DISABLED);
            cs.Focused = c->Queue->Focus == h;
            cs.Check = c->Check;
            cs.HasIcon = c->Icon != nullptr;
            cs.Rect = c->Rect;
            s.Controls.push_back(std::move(cs));
            visit(c);
        }
    };
    visit(w);
    s.Menu = Entries(MenuItems(w->Menu));
    if (w->SystemMenu)
        s.SystemMenu = Entries(MenuItems(w->SystemMenu));
    return s;
}

// Posts the person's input to a window and waits for the programs to take it.
bool Input(const Desktop &desktop, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    {
        std::lock_guard guard(WindowLock());
        Window *w = FindWindowLocked(window);
        if (w == nullptr)
            return false;
        InputGoesToLocked(w->Queue->Owner);
    }
    if (!PostMessageW(window, message, wParam, lParam))
        return false;
    desktop.WaitIdle();
    return true;
}

} // namespace

void Desktop::Answer(int button) {
    QueueAnswer(std::nullopt, button);
}

void Desktop::Answer(std::u16string text, int button) {
    QueueAnswer(std::move(text), button);
}

size_t Desktop::QueuedAnswers() const {
    return QueuedAnswerCount();
}

void Desktop::ClearAnswers() {
    ClearQueuedAnswers();
}

std::vector<MessageBoxRecord> Desktop::Boxes() const {
    return user::ShownBoxes(false);
}

std::vector<MessageBoxRecord> Desktop::TakeBoxes() {
    return user::ShownBoxes(true);
}

std::vector<MessageBoxRecord> Desktop::TakeUnanswered() {
    return user::TakeUnansweredBoxes();
}

std::vector<WindowState> Desktop::Windows() const {
    std::lock_guard guard(WindowLock());
    std::vector<WindowState> result;
    for (HWND h : TopLevelWindowsLocked())
        result.push_back(StateLocked(FindWindowLocked(h)));
    return result;
}

std::optional<WindowState> Desktop::Window(HWND window) const {
    std::lock_guard guard(WindowLock());
    user::Window *w = FindWindowLocked(window);
    if (w == nullptr)
        return std::nullopt;
    return StateLocked(w);
}

std::optional<WindowState> Desktop::Find(const std::u16string &className,
                                         const std::optional<std::u16string> &title) const {
    for (WindowState &s : Windows())
        if (s.Class == className && (!title || s.Title == *title))
            return s;
    return std::nullopt;
}

bool Desktop::WaitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(WindowLock());
    return DesktopChanged().wait_for(lock, timeout, [] { return ProgramsIdleLocked(); });
}

bool Desktop::Click(HWND window, int controlId) {
    HWND control = nullptr;
    {
        std::lock_guard guard(WindowLock());
        user::Window *w = FindWindowLocked(window);
        if (w == nullptr)
            return false;
        for (user::Window *c : AllWindowsLocked())
            if (c->Id == UINT_PTR(controlId) && (c->Style & WS_CHILD) &&
                IsChildLocked(window, c->Handle)) {
                control = c->Handle;
                break;
            }
        if (control == nullptr)
            return false;
        // A person clicks only what is shown and enabled, in a window that takes input.
        for (user::Window *c = FindWindowLocked(control); c; c = FindWindowLocked(c->Parent)) {
            if (!(c->Style & WS_VISIBLE) || (c->Style & WS_DISABLED))
                return false;
            if (!(c->Style & WS_CHILD))
                break;
        }
    }
    return Input(*this, control, BM_CLICK, 0, 0);
}

bool Desktop::Command(HWND window, uint32_t commandId) {
    std::optional<WindowState> s = Window(window);
    if (!s || !s->Enabled)
        return false;
    if (FindCommand(s->Menu, commandId))
        return Input(*this, window, WM_COMMAND, MAKEWPARAM(commandId, 0), 0);
    if (FindCommand(s->SystemMenu, commandId) ||
        (s->SystemMenu.empty() && (s->Style & WS_SYSMENU) && commandId >= SC_SIZE))
        return Input(*this, window, WM_SYSCOMMAND, commandId, 0);
    return false;
}

bool Desktop::Close(HWND window) {
    std::optional<WindowState> s = Window(window);
    if (!s || !(s->Style & WS_SYSMENU) || !s->Enabled)
        return false;
    if (!s->SystemMenu.empty() && !FindCommand(s->SystemMenu, SC_CLOSE))
        return false;
    return Input(*this, window, WM_SYSCOMMAND, SC_CLOSE, 0);
}

std::vector<ProgramInfo> Desktop::Programs() const {
    std::vector<ProgramInfo> result;
    std::lock_guard guard(WindowLock());
    for (Process *p : ProcessesLocked()) {
        ProgramInfo info;
        info.Id = p->Id;
        info.ParentId = p->ParentId;
        info.Image = p->ImagePath;
        info.CommandLine = p->CommandLine;
        info.CurrentFolder = p->StartFolder;
        info.Running = !p->Ended;
        info.ExitCode = p->ExitCode;
        result.push_back(std::move(info));
    }
    return result;
}

std::optional<uint32_t> Desktop::WaitForExit(uint32_t programId,
                                             std::chrono::milliseconds timeout) const {
    std::unique_lock lock(WindowLock());
    Process *p = FindProcessLocked(programId);
    if (p == nullptr)
        return std::nullopt;
    if (!DesktopChanged().wait_for(lock, timeout, [p] { return p->Ended; }))
        return std::nullopt;
    return p->ExitCode;
}

} // namespace winsim
