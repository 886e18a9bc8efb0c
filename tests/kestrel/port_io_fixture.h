// Tests of the virtual ports as a serial program uses them: ports plugged in with the port
// function driver stand-in above them, opened as COMn and driven with the Win32 serial calls;
// the real port (COM1) with its wire and its owner on the other side.
#pragma once

#include "filter_fixture.h"

#include <winsim/executive.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestreltest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An overlapped request in flight, with its buffer.
struct Overlapped {
    OVERLAPPED o{};
    std::string buffer;
    DWORD mask = 0xDEAD; // what a wait-on-mask reports
    Clock::time_point started = Clock::now();

    Overlapped() { o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() { CloseHandle(o.hEvent); }
    Overlapped(const Overlapped &) = delete;
    Overlapped &operator=(const Overlapped &) = delete;

    bool Done(std::chrono::milliseconds within) const {
        return WaitForSingleObject(o.hEvent, static_cast<DWORD>(within.count())) == WAIT_OBJECT_0;
    }
    NTSTATUS Status() const { return static_cast<NTSTATUS>(o.Internal); }
    DWORD Bytes() const { return static_cast<DWORD>(o.InternalHigh); }
    std::string Data() const { return buffer.substr(0, Bytes()); }
    long long Elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)
            .count();
    }
};

// A program's serial calls on an overlapped port handle.
inline void Timeouts(HANDLE port, DWORD interval, DWORD multiplier, DWORD constant) {
    COMMTIMEOUTS t{interval, multiplier, constant, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port, &t)) << GetLastError();
}

inline std::unique_ptr<Overlapped> StartRead(HANDLE port, DWORD length) {
    auto request = std::make_unique<Overlapped>();
    request->buffer.assign(length, '\0');
    if (!ReadFile(port, request->buffer.data(), length, nullptr, &request->o)) {
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    }
    return request;
}
inline std::unique_ptr<Overlapped> StartWrite(HANDLE port, const std::string &bytes) {
    auto request = std::make_unique<Overlapped>();
    request->buffer = bytes;
    if (!WriteFile(port, request->buffer.data(), static_cast<DWORD>(bytes.size()), nullptr,
                   &request->o)) {
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    }
    return request;
}
inline std::unique_ptr<Overlapped> StartWait(HANDLE port) {
    auto request = std::make_unique<Overlapped>();
    if (!WaitCommEvent(port, &request->mask, &request->o)) {
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    }
    return request;
}
// A write carried out to its end: its completion status.
inline NTSTATUS Write(HANDLE port, const std::string &bytes) {
    std::unique_ptr<Overlapped> write = StartWrite(port, bytes);
    EXPECT_TRUE(write->Done(10s)) << "the write did not end";
    EXPECT_EQ(write->Bytes(), bytes.size());
    return write->Status();
}
// What an immediate read returns now.
inline std::string ReadNow(HANDLE port, DWORD length = 8192) {
    Timeouts(port, MAXDWORD, 0, 0);
    std::unique_ptr<Overlapped> read = StartRead(port, length);
    EXPECT_TRUE(read->Done(5s));
    return read->Data();
}
inline DWORD InQueue(HANDLE port, DWORD *errors = nullptr) {
    DWORD e = 0;
    COMSTAT status{};
    EXPECT_TRUE(ClearCommError(port, &e, &status)) << GetLastError();
    if (errors)
        *errors = e;
    return status.cbInQue;
}

// Waits until the port's read or wait worker holds a request and, with `queued`, another waits
// in the queue behind it, as the port's record shows under its queue lock.
inline bool WaitForWorker(PDEVICE_OBJECT portDevice, bool wait, bool queued) {
    auto *port = static_cast<PortRecord *>(portDevice->DeviceExtension);
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::yield()) {
        KIRQL irql;
        KeAcquireSpinLock(&port->QueueLock, &irql);
        bool held = (wait ? port->CurrentWait : port->CurrentRead) != nullptr;
        bool behind = !IsListEmpty(wait ? &port->WaitList : &port->ReadList);
        KeReleaseSpinLock(&port->QueueLock, irql);
        if (held && (behind || !queued))
            return true;
    }
    return false;
}

class PortIoTest : public FilterTest {
protected:
    void SetUp() override {
        FilterTest::SetUp();
        machine->InstallPortFunctionDriver();
    }
    void TearDown() override {
        for (HANDLE handle : handles)
            CloseHandle(handle);
        handles.clear();
        FilterTest::TearDown();
    }

    // Plugs port `serial` in (the stand-in names it COM<serial>) and opens it as a program does,
    // overlapped.
    HANDLE OpenPort(ULONG serial, bool plug = true) {
        if (plug) {
            EXPECT_EQ(Plug(serial, {u"ACME\\VirtualSerial"}), DWORD(ERROR_SUCCESS));
            machine->WaitForPnpIdle();
        }
        std::string name = "\\\\.\\COM" + std::to_string(serial);
        std::u16string path(name.begin(), name.end());
        HANDLE handle =
            CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                        nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "COM" << serial << ": " << GetLastError();
        if (handle != INVALID_HANDLE_VALUE)
            handles.push_back(handle);
        return handle;
    }
    void Close(HANDLE handle) {
        std::erase(handles, handle);
        CloseHandle(handle);
    }
    // Attaches the filter to the real port, before its owner opens it, with this routing.
    void Distribute(UCHAR writeToRealPort, ULONG target, std::vector<UCHAR> enable) {
        ASSERT_STATUS(Attach("\\Device\\Serial0"), STATUS_SUCCESS);
        DistributorSettings s = Settings(DISTRIBUTOR_MODE_READ);
        s.WriteToRealPort = writeToRealPort;
        s.TargetPort = target;
        for (size_t i = 0; i < enable.size() && i < 8; ++i)
            s.PortWriteEnable[i] = enable[i];
        ASSERT_STATUS(Apply(s), STATUS_SUCCESS);
    }

    std::vector<HANDLE> handles;
};

} // namespace kestreltest
