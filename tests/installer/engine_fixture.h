// A machine per test, the engine's entry as a caller reaches it, and the catalogue's texts as
// FormatMessageW gives them, to compare the engine's output against.
#pragma once

#include <windows.h>

#include <engine.h>
#include <gtest/gtest.h>
#include <machine/machine.h>

#include "EngineMessages.h"
#include "wide.h"

#include <string>
#include <vector>

inline DWORD_PTR Text(LPCWSTR text) {
    return reinterpret_cast<DWORD_PTR>(text);
}

// Message `id` of the program's own catalogue with these inserts; empty when it is missing.
inline std::string Message(DWORD id, std::vector<DWORD_PTR> inserts = {}) {
    inserts.push_back(0);
    WCHAR text[2048];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr,
                             id, 0, text, 2048, reinterpret_cast<va_list *>(inserts.data()));
    return n == 0 ? std::string() : Utf8(text);
}

class EngineTest : public testing::Test {
protected:
    void TearDown() override { winsim::SetProgramUser(winsim::UserKind::AdministratorElevated); }

    int Run(std::vector<LPCWSTR> args, DWORD capacity = 8192) {
        return DispatchCommand(static_cast<int>(args.size()), args.data(), buffer_, capacity);
    }
    std::string Output() const { return Utf8(buffer_); }

    winsim::Machine machine;
    // As the installer passes it: room for 16384 characters, 8192 given as the capacity.
    WCHAR buffer_[16384];
};
