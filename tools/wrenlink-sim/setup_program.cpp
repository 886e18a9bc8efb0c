#include "setup_program.h"

#include <afxres.h>
#include <resource.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace wrensim {

namespace {

// Where the package lives on the PC: the installer beside the control panel, which starts it
// from there.
const char16_t kFolder[] = u"C:\\Wrenlink";
const char16_t kSetup[] = u"C:\\Wrenlink\\Setup.exe";
const char16_t kControlPanel[] = u"C:\\Wrenlink\\Plover.exe";
const char16_t kFrameClass[] = u"PloverSetupClass";
const char16_t kPanelClass[] = u"PloverAppClass";

// Names are matched exactly as spelled here. Windows numbers these buttons from 1 (IDOK), which
// leaves 0 free to mean that no name matched.
const std::pair<const char *, int> kButtons[] = {
    {"ok", IDOK},       {"cancel", IDCANCEL}, {"yes", IDYES},       {"no", IDNO},
    {"abort", IDABORT}, {"retry", IDRETRY},   {"ignore", IDIGNORE},
};

const std::pair<const char *, int> kFormButtons[] = {
    {"install", IDC_INSTALL},
    {"uninstall", IDC_UNINSTALL},
    {"update", IDC_UPDATE},
};

const std::pair<const char *, uint32_t> kMenuCommands[] = {
    {"exit", ID_APP_EXIT},
    {"about", ID_APP_ABOUT},
};

// As the box's button reads.
std::string ButtonName(int button) {
    const std::pair<int, const char *> kShown[] = {
        {IDOK, "OK"},       {IDCANCEL, "Cancel"}, {IDYES, "Yes"},       {IDNO, "No"},
        {IDABORT, "Abort"}, {IDRETRY, "Retry"},   {IDIGNORE, "Ignore"},
    };
    for (const auto &[id, name] : kShown)
        if (id == button)
            return name;
    // A button outside the table is shown by its number, so 42 reads "42".
    return std::to_string(button);
}

// A text on one line, its line breaks shown as \n.
std::string OneLine(const std::u16string &text) {
    std::string shown;
    // Working on bytes is enough: in UTF-8 the bytes of a longer character are all 0x80 or above
    // and cannot pass for a line break. Show depends on this escaping, because it takes a window's
    // text up to the first line break as the caption line.
    for (char c : Utf8(text))
        shown += c == '\n'   ? std::string("\\n")
                 : c == '\r' ? std::string("\\r")
                             : std::string(1, c);
    return "\"" + shown + "\"";
}

// The attribute has the compiler check the arguments from the second on against the format, as it
// does for printf.
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return line;
}

// A window as the person sees it: its caption, menus and the controls shown, a line each.
std::string Render(const winsim::WindowState &window) {
    // Show reads this line back: it skips the 9 characters of "  window " and stops at " (class"
    // to get the title of a closed window. A change to the wording here has to be made there too.
    std::string text =
        Format("  window %s (class %s)%s%s%s\n", OneLine(window.Title).c_str(),
               Utf8(window.Class).c_str(), window.Visible ? "" : ", hidden",
               window.Minimized ? ", minimised" : "", window.Foreground ? ", in front" : "");
    for (const auto &popup : window.Menu) {
        std::string items;
        for (const auto &item : popup.Items)
            items += (items.empty() ? "" : ", ") +
                     (item.Separator ? std::string("-") : OneLine(item.Text)) +
                     (item.Enabled ? "" : " (grayed)");
        text += Format("    menu %s: %s\n", OneLine(popup.Text).c_str(), items.c_str());
    }
    for (const auto &control : window.Controls) {
        if (!control.Visible)
            continue;
        // The low four bits of the style hold the button's kind. A group box is of class Button as
        // well but cannot be pressed, so it drops to the last branch and is printed as "group", or
        // not at all when it has no text.
        if (control.Class == u"Button" && (control.Style & 0xF) != BS_GROUPBOX)
            text += Format("    button %s (%d): %s%s\n", OneLine(control.Text).c_str(), control.Id,
                           control.Enabled ? "enabled" : "disabled",
                           control.Focused ? ", focused" : "");
        else if (control.HasIcon)
            text += "    icon\n";
        else if (!control.Text.empty())
            text += Format("    %s %s\n", control.Class == u"Button" ? "group" : "text",
                           OneLine(control.Text).c_str());
    }
    return text;
}

} // namespace

std::optional<winsim::WindowState> SetupProgram::Frame(winsim::Machine &machine) const {
    return machine.Desktop().Find(kFrameClass);
}

bool SetupProgram::Run(const Command &command, winsim::Machine &machine) {
    winsim::Desktop &desktop = machine.Desktop();
    const std::string &verb = command.Verb;
    if (verb == "answer") {
        int button = 0;
        for (const auto &[name, id] : kButtons)
            if (command.Args[0] == name)
                button = id;
        if (command.Args.size() == 1) {
            desktop.Answer(button);
            std::printf("  the next box is answered %s\n", ButtonName(button).c_str());
        } else {
            std::u16string text = Utf16(*ParseBytes(command.Args[1]));
            desktop.Answer(text, button);
            std::printf("  the box %s is answered %s\n", OneLine(text).c_str(),
                        ButtonName(button).c_str());
        }
        return true;
    }

    if (verb == "setup") {
        // Only the first `setup` puts the programs on the PC; later ones start the copy already
        // there. The folder is created before the programs are put in it.
        if (!installed_) {
            CreateDirectoryW(reinterpret_cast<LPCWSTR>(kFolder), nullptr);
            machine.InstallProgramImage(kSetup, image_);
            machine.InstallControlPanel(kControlPanel);
            installed_ = true;
        }
        std::u16string arguments;
        // An argument with blanks stays one argument of Setup's command line.
        for (const std::string &arg : command.Args) {
            // An empty argument is quoted too, or it would vanish from the line: the three
            // arguments /x, an empty one and a b become /x "" "a b".
            bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
            arguments += (arguments.empty() ? u"" : u" ") +
                         (quote ? u"\"" + Utf16(arg) + u"\"" : Utf16(arg));
        }
        uint32_t id = machine.RunProgram(kSetup, arguments);
        std::printf("  started %s%s as program %u\n", Utf8(kSetup).c_str(),
                    (arguments.empty() ? "" : " " + Utf8(arguments)).c_str(),
                    static_cast<unsigned>(id));
        // Entered in both sets before Show looks, so the program is not announced a second time,
        // and its exit code is still printed if it has already ended.
        seen_.insert(id);
        running_.insert(id);
        desktop.WaitIdle();
        return Show(machine);
    }

    // The remaining verbs act on an open window; `answer` and `setup` have returned by now because
    // they work without one.
    std::optional<winsim::WindowState> frame = Frame(machine);
    if (!frame) {
        std::printf("  FAILED: Setup shows no window (setup SWITCH... starts it)\n");
        return false;
    }
    bool taken = false;
    if (verb == "setup click") {
        // A button of the form, or of the box in front of it (the about box's OK).
        int id = 0;
        for (const auto &[name, button] : kFormButtons)
            if (command.Args[0] == name)
                id = button;
        HWND target = frame->Handle;
        // The name is no button of the form, so it is looked up among the box buttons and aimed at
        // another visible window of the same process. With several such windows the last one
        // listed is used; with none the target stays the form.
        if (id == 0) {
            for (const auto &[name, button] : kButtons)
                if (command.Args[0] == name)
                    id = button;
            for (const auto &window : desktop.Windows())
                if (window.ProcessId == frame->ProcessId && window.Handle != frame->Handle &&
                    window.Visible)
                    target = window.Handle;
        }
        taken = desktop.Click(target, id);
    } else if (verb == "setup menu") {
        for (const auto &[name, id] : kMenuCommands)
            if (command.Args[0] == name)
                taken = desktop.Command(frame->Handle, id);
    } else {
        taken = desktop.Close(frame->Handle);
    }
    // Show still runs so that boxes and changes are printed, but its result is dropped because the
    // step has failed anyway.
    if (!taken) {
        std::printf("  FAILED: Setup did not take it (no such control, or it is disabled)\n");
        Show(machine);
        return false;
    }
    return Show(machine);
}

bool SetupProgram::ClosePanel(winsim::Machine &machine) {
    winsim::Desktop &desktop = machine.Desktop();
    std::optional<winsim::WindowState> panel = desktop.Find(kPanelClass);
    if (!panel) {
        std::printf("  FAILED: the control panel is not running (Setup starts it as it ends)\n");
        return false;
    }
    desktop.Close(panel->Handle);
    desktop.WaitIdle();
    bool gone = !desktop.Find(kPanelClass);
    std::printf(gone ? "  ok: the control panel closed\n"
                     : "  FAILED: the control panel did not close\n");
    return Show(machine, true) && gone;
}

bool SetupProgram::Show(winsim::Machine &machine, bool quiet) {
    winsim::Desktop &desktop = machine.Desktop();
    desktop.WaitIdle();
    // A box that found no answer ended its program: told as a failure, and taken so that the
    // machine's shutdown does not stop on it.
    bool ok = desktop.TakeUnanswered().empty();
    std::vector<winsim::MessageBoxRecord> boxes = desktop.TakeBoxes();
    for (const auto &box : boxes) {
        std::string buttons;
        for (int button : box.Buttons)
            buttons += (buttons.empty() ? "" : ", ") + ButtonName(button);
        std::printf("  box %s: %s [%s]%s\n", OneLine(box.Caption).c_str(),
                    OneLine(box.Text).c_str(), buttons.c_str(),
                    box.Icon.empty() ? "" : (", " + box.Icon + " icon").c_str());
        if (box.Answer != 0) {
            std::printf("    answered %s\n", ButtonName(box.Answer).c_str());
        } else {
            std::printf("    FAILED: no answer was queued for it (answer BUTTON [TEXT]); the "
                        "program ended\n");
        }
    }
    // Setup's windows that are new or changed, and those that are gone.
    std::map<HWND, std::string> now;
    for (const auto &window : desktop.Windows())
        for (const auto &program : desktop.Programs())
            if (program.Id == window.ProcessId && program.Image == kSetup)
                now[window.Handle] = Render(window);
    bool changed = false;
    for (const auto &[handle, text] : now) {
        const std::string &before = shown_[handle];
        if (before == text)
            continue;
        // Only the caption line when nothing inside the window changed.
        size_t body = text.find('\n') + 1;
        bool sameBody =
            !before.empty() && before.substr(before.find('\n') + 1) == text.substr(body);
        std::printf("%s", sameBody ? text.substr(0, body).c_str() : text.c_str());
        changed = true;
    }
    for (const auto &[handle, text] : shown_)
        if (!now.contains(handle) && !text.empty()) {
            std::printf("  window %s closed\n", text.substr(9, text.find(" (class") - 9).c_str());
            changed = true;
        }
    shown_ = std::move(now);
    for (const auto &program : desktop.Programs()) {
        if (!seen_.contains(program.Id)) {
            seen_.insert(program.Id);
            std::printf("  program %u started: %s in %s\n", static_cast<unsigned>(program.Id),
                        Utf8(program.CommandLine).c_str(), Utf8(program.CurrentFolder).c_str());
            changed = true;
            if (program.Running)
                running_.insert(program.Id);
        }
        if (running_.contains(program.Id) && !program.Running) {
            running_.erase(program.Id);
            std::printf("  program %u ended (%s), exit code %u\n",
                        static_cast<unsigned>(program.Id), Utf8(program.Image).c_str(),
                        static_cast<unsigned>(program.ExitCode));
            changed = true;
        }
    }
    if (!changed && boxes.empty() && !quiet)
        std::printf("  nothing changed on the screen\n");
    return ok;
}

} // namespace wrensim
