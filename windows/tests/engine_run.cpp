// The installer's engine as a console program: runs one engine command line, prints the
// engine's messages and exits with the command's result code.
//   engine_run.exe install kestrel.inf root\kestrel
#include <windows.h>

#include "engine.h"

#include <stdio.h>

int wmain(int argc, wchar_t *argv[]) {
    static WCHAR output[16384];
    output[0] = L'\0';
    int result = DispatchCommand(argc, const_cast<LPCWSTR *>(argv), output, ARRAYSIZE(output));
    // The messages as UTF-8, whatever the console's code page.
    char text[sizeof output * 3 / sizeof(WCHAR) + 1];
    int bytes = WideCharToMultiByte(CP_UTF8, 0, output, -1, text, sizeof text, nullptr, nullptr);
    if (bytes > 0)
        fputs(text, stdout);
    printf("result %d\n", result);
    return result;
}
