// The engine's message catalogue as FormatMessageW gives it from the test program's own
// resources, to compare what the engine wrote against.
#pragma once

#include <windows.h>

#include "EngineMessages.h"
#include "wide.h"

#include <string>
#include <vector>

inline DWORD_PTR Text(LPCWSTR text) {
    return reinterpret_cast<DWORD_PTR>(text);
}

// Message `id` of the program's own catalogue with these inserts, in the language the engine
// gets (0) or the one named; empty when it is missing.
inline std::string Message(DWORD id, std::vector<DWORD_PTR> inserts = {}, WORD language = 0) {
    inserts.push_back(0);
    WCHAR text[2048];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr,
                             id, language, text, 2048, reinterpret_cast<va_list *>(inserts.data()));
    return n == 0 ? std::string() : Utf8(text);
}
