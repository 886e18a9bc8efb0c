// A machine with one real serial port, opened by a program as a serial program opens it.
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

    template <typename T> static BOOL Set(HANDLE h, DWORD code, const T &value) {
        DWORD returned = 0;
        return DeviceIoControl(h, code, const_cast<T *>(&value), sizeof value, nullptr, 0,
                               &returned, nullptr);
    }
    template <typename T> static T Get(HANDLE h, DWORD code) {
        T value{};
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(h, code, nullptr, 0, &value, sizeof value, &returned, nullptr))
            << GetLastError();
        EXPECT_EQ(returned, sizeof value);
        return value;
    }
    static void SetTimeouts(HANDLE h, ULONG interval, ULONG multiplier, ULONG constant,
                            ULONG writeMultiplier = 0, ULONG writeConstant = 0) {
        SERIAL_TIMEOUTS t{interval, multiplier, constant, writeMultiplier, writeConstant};
        ASSERT_TRUE(Set(h, IOCTL_SERIAL_SET_TIMEOUTS, t)) << GetLastError();
    }
    static void SetBaud(HANDLE h, ULONG baud) {
        ASSERT_TRUE(Set(h, IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{baud})) << GetLastError();
    }

    // Waits until the port's input queue holds `count` characters (false after 5 s).
    static bool WaitInQueue(HANDLE h, ULONG count) {
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Get<SERIAL_STATUS>(h, IOCTL_SERIAL_GET_COMMSTATUS).AmountInInQueue < count)
            if (Clock::now() > deadline)
                return false;
        return true;
    }

    // A synchronous read: the bytes it returned and how long it took.
    struct ReadResult {
        std::string Data;
        std::chrono::milliseconds Took;
    };
    static ReadResult Read(HANDLE h, DWORD length) {
        std::string buffer(length, '\0');
        DWORD got = 0;
        auto start = Clock::now();
        EXPECT_TRUE(ReadFile(h, buffer.data(), length, &got, nullptr)) << GetLastError();
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        buffer.resize(got);
        return {buffer, took};
    }

    std::unique_ptr<winsim::Machine> machine;
    winsim::SerialLine *line = nullptr;
    HANDLE port = INVALID_HANDLE_VALUE;
};
