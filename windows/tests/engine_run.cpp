// The installer's engine as a console program: runs one engine command line, prints the
// engine's messages and exits with the command's result code.
//   engine_run.exe install kestrel.inf root\kestrel
// The messages and the closing "result N" line go out as the engine's listings do, so the whole
// output has one encoding: through the console on a console, as UTF-16LE with CR LF line ends
// to a file or a pipe.
#include <windows.h>

#include "engine.h"
#include "selection.h"

#include <strsafe.h>

int wmain(int argc, wchar_t *argv[]) {
    static WCHAR output[16384];
    output[0] = L'\0';
    int result = DispatchCommand(argc, const_cast<LPCWSTR *>(argv), output, ARRAYSIZE(output));
    // Each message ends in CR LF, and the listings' writer ends each line itself.
    WCHAR *to = output;
    for (const WCHAR *from = output; *from != L'\0'; ++from)
        if (*from != L'\r')
            *to++ = *from;
    *to = L'\0';
    WriteStandardOutput(output);
    WCHAR closing[32];
    StringCchPrintfW(closing, ARRAYSIZE(closing), L"result %d\n", result);
    WriteStandardOutput(closing);
    return result;
}
