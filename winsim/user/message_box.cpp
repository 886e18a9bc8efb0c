// MessageBoxW on the scripted desktop: the box is recorded and answered from the answers the
// test queued. A box nobody answers ends its program rather than waiting for ever.
#include <user/contract/process.h>
#include "win32.h"
#include <user/contract/window.h>

#include <text/utf.h>
#include <winsim/message_box_record.h>
#include <winsim/executive.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace winsim::user {

namespace {

// Boxes are matched, recorded and settled in one pass under the window lock, which guards all the
// state the functions here share. ShowMessageBox builds a record, uses up the first queued answer
// that fits, files the record, and then returns the button or ends the program. Boxes left without
// a button are also kept in a second list, which CheckBoxesAnswered drains and turns into a bug
// check, so a test that expects such a box has to call TakeUnansweredBoxes first.
struct QueuedAnswer {
    // Without a value the answer fits any box; otherwise it must equal the box's text exactly. The
    // caption is not compared.
    std::optional<std::u16string> Text;
    int Button;
};

struct Boxes {
    std::vector<QueuedAnswer> Answers;
    std::vector<MessageBoxRecord> Shown;
    // Holds copies of records also in Shown; taking from one list leaves the other as it was.
    std::vector<MessageBoxRecord> Unanswered;
};

Boxes &B() {
    static auto *boxes = new Boxes; // guarded by the window lock
    return *boxes;
}

// The mask drops the icon and other bits: MB_YESNO | MB_ICONQUESTION is 0x24, which masks to 4 and
// gives Yes and No. MB_OK and unlisted types fall through to a lone OK.
std::vector<int> ButtonsOf(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
            return {IDOK, IDCANCEL};
        case MB_ABORTRETRYIGNORE:
            return {IDABORT, IDRETRY, IDIGNORE};
        case MB_YESNOCANCEL:
            return {IDYES, IDNO, IDCANCEL};
        case MB_YESNO:
            return {IDYES, IDNO};
        case MB_RETRYCANCEL:
            return {IDRETRY, IDCANCEL};
        case MB_CANCELTRYCONTINUE:
            return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
    }
    return {IDOK};
}

std::string IconOf(UINT type) {
    switch (type & MB_ICONMASK) {
        case MB_ICONHAND:
            return "error";
        case MB_ICONQUESTION:
            return "question";
        case MB_ICONEXCLAMATION:
            return "warning";
        case MB_ICONASTERISK:
            return "information";
    }
    return "";
}

std::u16string FileNameOf(const std::u16string &path) {
    size_t slash = path.find_last_of(u'\\');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

} // namespace

// The button is not checked here; one the box lacks shows up only when the answer is matched.
void QueueAnswer(std::optional<std::u16string> text, int button) {
    std::lock_guard guard(WindowLock());
    B().Answers.push_back({std::move(text), button});
}

size_t QueuedAnswerCount() {
    std::lock_guard guard(WindowLock());
    return B().Answers.size();
}

void ClearQueuedAnswers() {
    std::lock_guard guard(WindowLock());
    B().Answers.clear();
}

std::vector<MessageBoxRecord> ShownBoxes(bool take) {
    std::lock_guard guard(WindowLock());
    std::vector<MessageBoxRecord> shown = B().Shown;
    if (take)
        B().Shown.clear();
    return shown;
}

std::vector<MessageBoxRecord> TakeUnansweredBoxes() {
    std::lock_guard guard(WindowLock());
    return std::exchange(B().Unanswered, {});
}

void ResetBoxes() {
    std::lock_guard guard(WindowLock());
    B() = {};
}

// Stops the machine when boxes went unanswered and the test did not take them.
void CheckBoxesAnswered() {
    std::vector<MessageBoxRecord> left = TakeUnansweredBoxes();
    if (left.empty())
        return;
    std::string rule = "a message box was shown with no answer queued:";
    for (const MessageBoxRecord &box : left)
        rule += " \"" + text::Utf16ToUtf8Shown(box.Caption) + "\": \"" +
                text::Utf16ToUtf8Shown(box.Text) + "\";";
    BugCheck(WINSIM_UNANSWERED_MESSAGE_BOX, rule.c_str(), left.size());
}

int ShowMessageBox(HWND owner, std::u16string text, std::u16string caption, UINT type) {
    (void)owner;
    Process *process = CurrentProcess();
    MessageBoxRecord box;
    box.ProcessId = process ? process->Id : GetCurrentProcessId();
    box.Program = process ? FileNameOf(process->ImagePath) : u"";
    box.Caption = std::move(caption);
    box.Text = std::move(text);
    box.Type = type;
    box.Buttons = ButtonsOf(type);
    box.Icon = IconOf(type);
    {
        std::lock_guard guard(WindowLock());
        auto &answers = B().Answers;
        for (auto it = answers.begin(); it != answers.end(); ++it) {
            // A mismatch is skipped, not dropped: with answers for "A" and then for any text
            // queued, a box "B" takes the second and leaves the first for a later box.
            if (it->Text && *it->Text != box.Text)
                continue;
            // A button the box does not offer leaves Answer at 0, so the box counts as unanswered
            // although the queued answer is used up.
            if (std::find(box.Buttons.begin(), box.Buttons.end(), it->Button) != box.Buttons.end())
                box.Answer = it->Button;
            answers.erase(it);
            break;
        }
        B().Shown.push_back(box);
        if (box.Answer == 0)
            B().Unanswered.push_back(box);
        DesktopChanged().notify_all();
    }
    if (box.Answer != 0)
        return box.Answer;
    // The lock is released by now, and the record is already filed, so it outlives the exception
    // below.
    std::string shown = "\"" + text::Utf16ToUtf8Shown(box.Caption) + "\": \"" +
                        text::Utf16ToUtf8Shown(box.Text) + "\"";
    std::fprintf(stderr, "winsim: a message box with no answer queued: %s\n", shown.c_str());
    if (process == nullptr)
        BugCheck(WINSIM_UNANSWERED_MESSAGE_BOX,
                 ("the host program showed a message box with no answer queued: " + shown).c_str());
    throw ProgramTermination{ERROR_CANCELLED};
}

} // namespace winsim::user

extern "C" {

// An unanswered box leaves through this function as a C++ exception, so it must not be made
// noexcept.
int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    // Without a caption, Windows titles the box "Error" in the user's language.
    std::u16string caption = lpCaption ? winsim::user::TextOf(lpCaption) : u"エラー";
    return winsim::user::ShowMessageBox(hWnd, winsim::user::TextOf(lpText), caption, uType);
}

} // extern "C"
