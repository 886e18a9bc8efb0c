// A machine per test, the engine's entry as a caller reaches it, and the catalogue's texts as
// FormatMessageW gives them, to compare the engine's output against.
#pragma once

#include <windows.h>

#include <engine.h>
#include <gtest/gtest.h>
#include <machine/machine.h>

#include "catalogue.h"

#include <string>
#include <vector>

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
