// Everything at once, for a bounded time: bytes on the real port's wire copied to six open
// ports, one of which also writes to the wire; a null-modem pair talking both ways while its
// waits are cancelled; a ninth port plugged in, opened, unplugged and closed over and over.
// Nothing may be lost outside an overflow the port declared, and the machine's shutdown finds
// nothing left behind.
#include "port_io_fixture.h"

#include <atomic>

namespace kestreltest {
namespace {

std::string Pattern(size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed) % 251);
    return bytes;
}

// Reads until `expected` bytes came or the deadline passed. Once the port has declared an
// overflow, fewer bytes arrive: a read that finds nothing then ends it.
struct Received {
    std::string Bytes;
    bool Overflowed = false;
};

Received ReadAll(HANDLE port, size_t expected, Clock::time_point deadline) {
    Received got;
    COMMTIMEOUTS t{20, 0, 200, 0, 0};
    EXPECT_TRUE(SetCommTimeouts(port, &t));
    while (got.Bytes.size() < expected && Clock::now() < deadline) {
        Overlapped read;
        read.buffer.assign(4096, '\0');
        if (!ReadFile(port, read.buffer.data(), 4096, nullptr, &read.o) &&
            GetLastError() != ERROR_IO_PENDING)
            break;
        if (!read.Done(10s))
            break;
        got.Bytes += read.Data();
        DWORD errors = 0;
        ClearCommError(port, &errors, nullptr);
        got.Overflowed |= (errors & CE_RXOVER) != 0;
        if (got.Overflowed && read.Bytes() == 0)
            break;
    }
    return got;
}

void ExpectDelivered(const Received &got, const std::string &sent, const char *port) {
    if (!got.Overflowed) {
        EXPECT_EQ(got.Bytes.size(), sent.size()) << port;
        EXPECT_TRUE(got.Bytes == sent) << port << ": the bytes differ";
        return;
    }
    // Bytes were lost to a full ring; those that did arrive came in order.
    size_t at = 0;
    bool inOrder = true;
    for (char c : got.Bytes) {
        size_t found = sent.find(c, at);
        inOrder &= found != std::string::npos;
        at = found + 1;
        if (!inOrder)
            break;
    }
    EXPECT_TRUE(inOrder) << port;
}

// Writes in chunks, each once the partner's ring has room for it: a null-modem line has no
// flow control, so a writer faster than the reader only measures the overflow.
void WriteToPartner(HANDLE port, HANDLE partner, const std::string &bytes, size_t chunk,
                    Clock::time_point deadline) {
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        while (InQueue(partner) > 4096 - chunk && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        Write(port, bytes.substr(at, chunk));
    }
}

TEST_F(PortIoTest, ChaosOfReadersWritersPlugsAndCancelsLosesNothingAndLeavesNothing) {
    constexpr size_t WireBytes = 4000;
    constexpr size_t PairBytes = 6000;
    std::vector<HANDLE> fanned;
    for (ULONG n = 2; n <= 7; ++n)
        fanned.push_back(OpenPort(n));
    HANDLE nine = OpenPort(9);
    HANDLE ten = OpenPort(10);
    Distribute(1, 0, {0, 1}); // port 2 writes to the real port
    OpenOwner();
    COMMTIMEOUTS ownerTimeouts{MAXDWORD, MAXDWORD, 50, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(owner, &ownerTimeouts));

    const auto deadline = Clock::now() + 30s;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::vector<Received> fannedGot(fanned.size());
    for (size_t i = 0; i < fanned.size(); ++i)
        threads.emplace_back([&, i] { fannedGot[i] = ReadAll(fanned[i], WireBytes, deadline); });
    // The owner reads what the wire brings; each read it completes is copied to the ports.
    threads.emplace_back([&] {
        size_t total = 0;
        while (total < WireBytes && Clock::now() < deadline)
            total += OwnerRead(256).size();
    });
    const std::string wire = Pattern(WireBytes, 1);
    threads.emplace_back([&] {
        for (size_t at = 0; at < WireBytes; at += 200)
            serial->Send(std::string_view(wire).substr(at, 200));
    });
    const std::string toLine = Pattern(1500, 2);
    threads.emplace_back([&] {
        for (size_t at = 0; at < toLine.size(); at += 100)
            Write(fanned[0], toLine.substr(at, 100));
    });

    // The null-modem pair, both ways.
    const std::string nineSends = Pattern(PairBytes, 3), tenSends = Pattern(PairBytes, 4);
    Received nineGot, tenGot;
    threads.emplace_back([&] { tenGot = ReadAll(ten, PairBytes, deadline); });
    threads.emplace_back([&] { nineGot = ReadAll(nine, PairBytes, deadline); });
    threads.emplace_back([&] { WriteToPartner(nine, ten, nineSends, 300, deadline); });
    threads.emplace_back([&] { WriteToPartner(ten, nine, tenSends, 300, deadline); });
    // Waits on port 9, cancelled as soon as they are made.
    std::atomic<int> waitsCancelled{0};
    std::thread canceller([&] {
        SetCommMask(nine, EV_RXFLAG);
        while (!stop) {
            std::unique_ptr<Overlapped> wait = StartWait(nine);
            CancelIoEx(nine, &wait->o);
            EXPECT_TRUE(wait->Done(10s));
            NTSTATUS status = wait->Status();
            EXPECT_TRUE(status == STATUS_CANCELLED || status == STATUS_SUCCESS)
                << winsim::StatusText(status);
            waitsCancelled += status == STATUS_CANCELLED;
        }
    });
    // Port 8 comes and goes, held open with a read and a wait pending when it is unplugged.
    std::atomic<int> plugs{0};
    std::thread churn([&] {
        while (!stop) {
            if (Plug(8, {u"ACME\\VirtualSerial"}) != ERROR_SUCCESS)
                break;
            machine->WaitForPnpIdle();
            HANDLE eight = CreateFileW(L"\\\\.\\COM8", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
            std::unique_ptr<Overlapped> read, wait;
            if (eight != INVALID_HANDLE_VALUE) {
                COMMTIMEOUTS t{0, 0, 0, 0, 0};
                SetCommTimeouts(eight, &t);
                SetCommMask(eight, EV_RXCHAR);
                read = StartRead(eight, 64);
                wait = StartWait(eight);
            }
            EXPECT_EQ(Unplug(8), DWORD(ERROR_SUCCESS));
            if (eight != INVALID_HANDLE_VALUE) {
                CloseHandle(eight);
                EXPECT_TRUE(read->Done(10s) && wait->Done(10s)) << "closing ends everything";
            }
            machine->WaitForPnpIdle();
            ++plugs;
        }
    });

    for (std::thread &thread : threads)
        thread.join();
    stop = true;
    canceller.join();
    churn.join();

    const char *names[] = {"COM2", "COM3", "COM4", "COM5", "COM6", "COM7"};
    for (size_t i = 0; i < fanned.size(); ++i)
        ExpectDelivered(fannedGot[i], wire, names[i]);
    ExpectDelivered(tenGot, nineSends, "COM10");
    ExpectDelivered(nineGot, tenSends, "COM9");
    ASSERT_TRUE(serial->WaitSent(toLine.size(), 10s));
    EXPECT_TRUE(serial->TakeSent() == toLine) << "port 2's writes reach the wire in order";
    EXPECT_GT(plugs.load(), 0);
    EXPECT_GT(waitsCancelled.load(), 0);
}

} // namespace
} // namespace kestreltest
