// The scripted desktop: there is no screen, so a test (or the simulator) plays the person at the
// machine. It queues the answers to message boxes, reads every window with its controls and
// menus, clicks controls and chooses commands, and reads the transcript of every box shown.
#pragma once

#include <windows.h>
#include <winsim/message_box_record.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace winsim {

struct MenuEntry {
    uint32_t Id = 0; // 0 for a popup
    std::u16string Text;
    bool Separator = false;
    bool Enabled = true;
    bool Checked = false;
    std::vector<MenuEntry> Items; // a popup's
};

struct ControlState {
    HWND Handle = nullptr;
    int Id = 0;
    std::u16string Class; // "Button", "Edit", "Static" …
    std::u16string Text;
    uint32_t Style = 0;
    uint32_t ExStyle = 0;
    bool Visible = false;
    bool Enabled = false;
    bool Focused = false;
    uint32_t Check = 0; // BST_*
    bool HasIcon = false;
    RECT Rect{}; // in its dialog's client coordinates
};

struct WindowState {
    HWND Handle = nullptr;
    uint32_t ProcessId = 0;
    std::u16string Class;
    std::u16string Title;
    uint32_t Style = 0;
    uint32_t ExStyle = 0;
    bool Visible = false;
    bool Enabled = false;
    bool Minimized = false;
    bool Foreground = false;
    HWND Owner = nullptr;
    RECT Rect{};                        // on the screen
    RECT Client{};                      // its client area's size
    std::u16string Cursor;              // its thread's cursor: "arrow", "wait" or "other"
    std::vector<ControlState> Controls; // every descendant, in creation order
    std::vector<MenuEntry> Menu;
    std::vector<MenuEntry> SystemMenu; // empty until the window's system menu was asked for
};

// A program started on the machine.
struct ProgramInfo {
    uint32_t Id = 0;
    uint32_t ParentId = 0; // 0: started by the host program
    std::u16string Image;  // full Windows path
    std::u16string CommandLine;
    std::u16string CurrentFolder; // as it started
    bool Running = false;
    uint32_t ExitCode = STILL_ACTIVE;
};

class Desktop {
public:
    // The answer to the next box shown, whatever it says; or to the next box whose text is
    // `text` exactly. Boxes take the first queued answer that fits, in the order queued. An
    // answer that is not one of the box's buttons counts as no answer.
    void Answer(int button);
    void Answer(std::u16string text, int button);
    size_t QueuedAnswers() const;
    void ClearAnswers();

    // Every box shown since the machine booted (or the last take), oldest first.
    std::vector<MessageBoxRecord> Boxes() const;
    std::vector<MessageBoxRecord> TakeBoxes();
    // The boxes that found no answer. A box without an answer ends its program (exit code
    // ERROR_CANCELLED) instead of waiting for ever; the machine stops at shutdown with
    // WINSIM_UNANSWERED_MESSAGE_BOX, naming the box, unless the test took them here.
    std::vector<MessageBoxRecord> TakeUnanswered();

    // Top-level windows, oldest first, with their controls and menus.
    std::vector<WindowState> Windows() const;
    std::optional<WindowState> Window(HWND window) const;
    // The first top-level window of that class (and title, when given).
    std::optional<WindowState> Find(const std::u16string &className,
                                    const std::optional<std::u16string> &title = {}) const;

    // Waits until every running program waits for input with nothing queued (or has ended).
    bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // The person's input, delivered through the program's queue as real input is; each waits
    // until the programs are idle again. False when the target cannot take it (no such window
    // or control, or it is disabled or hidden).
    bool Click(HWND window, int controlId);        // a button of a window or dialog
    bool Command(HWND window, uint32_t commandId); // a menu item (menu bar or system menu)
    bool Close(HWND window);                       // the caption's Close button

    // Programs started on the machine, oldest first.
    std::vector<ProgramInfo> Programs() const;
    // Waits for a program to end; its exit code, or nothing when it still runs at the timeout.
    std::optional<uint32_t>
    WaitForExit(uint32_t programId,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
};

} // namespace winsim
