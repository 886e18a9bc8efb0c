// Prints what the programs' windows on the desktop show, through the Win32 calls any program may
// make on another's windows, so that a script can read a box's text and find where a button is
// to click it. For each visible top-level window with a caption, as UTF-8 lines (a text's own
// line ends shown as " | "):
//   window: CAPTION
//   text: STATIC TEXT                 (each static control)
//   edit: TEXT                        (each edit control)
//   button: TEXT at X,Y               (each enabled button, its centre in screen coordinates)
//   button: TEXT disabled
// Exit status 0 when at least one window was listed.
//   window_text.exe
#include <windows.h>

#include <stdio.h>

namespace {

// Prints "LABEL: TEXT" with the text's CR LF or LF line ends as " | ", and SUFFIX after it.
void PrintLine(const char *label, const WCHAR *text, const char *suffix = "") {
    static WCHAR joined[8192];
    WCHAR *out = joined, *end = joined + ARRAYSIZE(joined) - 4;
    for (const WCHAR *in = text; *in != L'\0' && out < end; ++in) {
        if (*in == L'\r')
            continue;
        if (*in == L'\n') {
            lstrcpyW(out, L" | ");
            out += 3;
        } else {
            *out++ = *in;
        }
    }
    *out = L'\0';
    static char bytes[sizeof joined * 3 / sizeof(WCHAR)];
    if (WideCharToMultiByte(CP_UTF8, 0, joined, -1, bytes, sizeof bytes, nullptr, nullptr) > 0)
        printf("%s: %s%s\n", label, bytes, suffix);
}

BOOL CALLBACK PrintControl(HWND child, LPARAM) {
    static WCHAR text[4096];
    WCHAR className[64];
    if (!IsWindowVisible(child) || !GetClassNameW(child, className, ARRAYSIZE(className)))
        return TRUE;
    GetWindowTextW(child, text, ARRAYSIZE(text));
    if (lstrcmpiW(className, L"Static") == 0) {
        if (text[0] != L'\0')
            PrintLine("text", text);
    } else if (lstrcmpiW(className, L"Edit") == 0) {
        PrintLine("edit", text);
    } else if (lstrcmpiW(className, L"Button") == 0 &&
               (GetWindowLongW(child, GWL_STYLE) & BS_TYPEMASK) != BS_GROUPBOX) {
        RECT rect;
        char where[64] = " disabled";
        if (IsWindowEnabled(child) && GetWindowRect(child, &rect))
            snprintf(where, sizeof where, " at %ld,%ld", (rect.left + rect.right) / 2,
                     (rect.top + rect.bottom) / 2);
        PrintLine("button", text, where);
    }
    return TRUE;
}

BOOL CALLBACK PrintWindow(HWND window, LPARAM listed) {
    WCHAR caption[256];
    if (!IsWindowVisible(window) || GetWindowTextW(window, caption, ARRAYSIZE(caption)) == 0)
        return TRUE;
    PrintLine("window", caption);
    EnumChildWindows(window, PrintControl, 0);
    ++*reinterpret_cast<int *>(listed);
    return TRUE;
}

} // namespace

int wmain() {
    int listed = 0;
    EnumWindows(PrintWindow, reinterpret_cast<LPARAM>(&listed));
    fflush(stdout);
    return listed > 0 ? 0 : 1;
}
