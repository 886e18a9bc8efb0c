// A machine with one real serial port, opened and driven by a program through the Win32
// communications calls, as portable serial code drives a COM port.
#pragma once

#include "status.h"
#include "wide.h"

#include <machine/machine.h>

#include <windows.h>

#include <ntddser.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

class SerialTest : public ::testing::Test {
protected:
    using Clock = std::chrono::steady_clock;

    void SetUp() override {
        machine = std::make_unique<winsim::Machine>();
        line = &machine->AddSerialPort();
    }
    void TearDown() override {
        if (port != INVALID_HANDLE_VALUE)
            CloseHandle(port);
        machine.reset();
    }

    static HANDLE Open(const std::u16string &name, bool overlapped = false) {
        return CreateFileW(reinterpret_cast<LPCWSTR>(name.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    }
    void OpenPort(bool overlapped = false) {
        port = Open(line->ComName(), overlapped);
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    }

    // The DCB after `change`, applied as a program applies it.
    template <typename F> static void ChangeState(HANDLE h, F change) {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(h, &dcb)) << GetLastError();
        change(dcb);
        ASSERT_TRUE(SetCommState(h, &dcb)) << GetLastError();
    }
    static void SetBaud(HANDLE h, DWORD baud) {
        ChangeState(h, [&](DCB &dcb) {
            dcb.BaudRate = baud;
            dcb.ByteSize = 8;
            dcb.Parity = NOPARITY;
            dcb.StopBits = ONESTOPBIT;
        });
    }
    static void SetTimeouts(HANDLE h, DWORD interval, DWORD multiplier, DWORD constant,
                            DWORD writeMultiplier = 0, DWORD writeConstant = 0) {
        COMMTIMEOUTS t{interval, multiplier, constant, writeMultiplier, writeConstant};
        ASSERT_TRUE(SetCommTimeouts(h, &t)) << GetLastError();
    }
    // ClearCommError's view: the errors it took and the queues' state.
    struct CommStatus {
        DWORD Errors = 0;
        COMSTAT Stat{};
    };
    static CommStatus Status(HANDLE h) {
        CommStatus s;
        EXPECT_TRUE(ClearCommError(h, &s.Errors, &s.Stat)) << GetLastError();
        return s;
    }
    // Waits until the input queue holds `count` characters (false after 5 s); the errors
    // ClearCommError took meanwhile are added to *errors.
    static bool WaitInQueue(HANDLE h, DWORD count, DWORD *errors = nullptr) {
        auto deadline = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            CommStatus s = Status(h);
            if (errors)
                *errors |= s.Errors;
            if (s.Stat.cbInQue >= count)
                return true;
            if (Clock::now() > deadline)
                return false;
        }
    }
    static DWORD Modem(HANDLE h) {
        DWORD status = 0;
        EXPECT_TRUE(GetCommModemStatus(h, &status)) << GetLastError();
        return status;
    }

    // A synchronous read: the bytes it returned.
    static std::string Read(HANDLE h, DWORD length) {
        std::string buffer(length, '\0');
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(h, buffer.data(), length, &got, nullptr)) << GetLastError();
        buffer.resize(got);
        return buffer;
    }

    std::unique_ptr<winsim::Machine> machine;
    winsim::SerialLine *line = nullptr;
    HANDLE port = INVALID_HANDLE_VALUE;
};

struct Overlapped : OVERLAPPED {
    Overlapped() : OVERLAPPED{} { hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() { CloseHandle(hEvent); }
    Overlapped(const Overlapped &) = delete;
    Overlapped &operator=(const Overlapped &) = delete;
};
