// Tests of the communications calls against the recording serial port (SerialRec.sys, COM7),
// installed as a root device of a fresh machine.
#pragma once

#include "status.h"
#include "wide.h"

#include <gtest/gtest.h>
#include <machine/machine.h>
#include <windows.h>
#include <winioctl.h>
#include <ntddser.h>

#include <serial_recorder_control.h>

#include <vector>

class CommTest : public testing::Test {
protected:
    void SetUp() override {
        machine.InstallDriverImage(u"SerialRec.sys", SERIAL_RECORDER_IMAGE);
        machine.AddRootDevice(u"root\\serialrecorder", u"SerialRec");
        machine.WaitForPnpIdle();
        port = Open();
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
        TakeLog(); // the test sees only its own requests
    }
    void TearDown() override {
        if (port != INVALID_HANDLE_VALUE)
            CloseHandle(port);
    }

    static HANDLE Open(DWORD flags = 0) {
        return CreateFileW(L"\\\\.\\" SERIAL_RECORDER_PORT, GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, flags, nullptr);
    }

    // What the port received since the last look, on a handle of the test's own (the port's
    // may be busy with a synchronous request).
    static std::vector<ULONG> TakeLog() {
        HANDLE h = Open();
        SERIAL_RECORDER_LOG log{};
        DWORD bytes = 0;
        EXPECT_TRUE(DeviceIoControl(h, IOCTL_SERIAL_RECORDER_TAKE_LOG, nullptr, 0, &log,
                                    sizeof(log), &bytes, nullptr));
        CloseHandle(h);
        return std::vector<ULONG>(log.Codes, log.Codes + log.Count);
    }

    template <typename T> static BOOL Steer(ULONG code, const T &input) {
        HANDLE h = Open();
        DWORD bytes = 0;
        BOOL ok = DeviceIoControl(h, code, const_cast<T *>(&input), sizeof(T), nullptr, 0, &bytes,
                                  nullptr);
        CloseHandle(h);
        return ok;
    }

    static BOOL CompleteWait(ULONG events) {
        return Steer(IOCTL_SERIAL_RECORDER_COMPLETE_WAIT, events);
    }

    winsim::Machine machine;
    HANDLE port = INVALID_HANDLE_VALUE;
};
