// Fan-out throughput: what the real port's owner reads is copied by the filter into the receive
// rings of 8 open ports, pacing off. The wire's line rate bounds what can arrive, so each chunk
// is first let arrive into the real port's input queue; the owner's read then takes it in one
// request, whose completion fans it out to the 8 ports: the time of that read is the path's.
// Beside it, in the same run, a plain memory copy of the same bytes into 8 buffers.
#include "support.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

namespace {

using namespace bench;

constexpr DWORD kChunk = 4096; // a port ring's capacity: each chunk fits every ring whole
constexpr int kChunks = 16;
constexpr int kPorts = 8;
constexpr double kMegabyte = 1e6;

struct Pass {
    std::vector<double> Reads; // ms, each of the owner's reads: the path's time for a chunk
    double WireSeconds = 0;    // from each chunk sent to its last byte in the real port's queue
    size_t Bytes = 0;
    // A chunk's bytes over the median read: other programs on the host pause some reads.
    double Rate() const { return kChunk / (Percentile(Reads, 0.5) / 1000) / kMegabyte; }
};

// Sends the chunks one by one, and after each the owner reads it; every open port must then hold
// it whole.
Pass Carry(Pc &pc, HANDLE owner, const std::vector<std::string> &chunks,
           const std::vector<HANDLE> &ports) {
    Pass pass;
    Request read(kChunk);
    for (const std::string &chunk : chunks) {
        auto sent = Clock::now();
        pc.Line().Send(chunk);
        auto deadline = sent + std::chrono::seconds(30);
        while (InQueue(owner) < kChunk) {
            if (Clock::now() > deadline)
                Fail("a chunk did not arrive in the real port");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        auto queued = Clock::now();
        auto start = Clock::now();
        if (read.StartRead(owner) && !read.Wait(5000))
            Fail("the owner's read did not end");
        auto end = Clock::now();
        if (read.Bytes() != kChunk || std::memcmp(read.Buffer.data(), chunk.data(), kChunk) != 0)
            Fail("the owner read something else than the chunk sent");
        pass.Reads.push_back(Milliseconds(end - start));
        pass.WireSeconds += std::chrono::duration<double>(queued - sent).count();
        pass.Bytes += kChunk;
        for (size_t n = 0; n < ports.size(); ++n)
            if (ReadNow(ports[n], kChunk + 1) != chunk)
                Fail("port " + std::to_string(n + 1) + " did not receive the chunk whole");
    }
    return pass;
}

// The same bytes copied into 8 ring-sized buffers, repeated until it takes long enough to time.
double MemoryCopyRate(const std::vector<std::string> &chunks) {
    std::vector<std::vector<char>> rings(kPorts, std::vector<char>(kChunk));
    size_t bytes = 0;
    auto start = Clock::now();
    double seconds = 0;
    while (seconds < 0.2) {
        for (const std::string &chunk : chunks) {
            for (std::vector<char> &ring : rings) {
                std::memcpy(ring.data(), chunk.data(), kChunk);
                // The copy must happen: the compiler may not drop it as unread.
                asm volatile("" : : "r"(ring.data()) : "memory");
            }
            bytes += kChunk;
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    return static_cast<double>(bytes) / seconds / kMegabyte;
}

} // namespace

int main() {
    std::printf("throughput: the owner's reads fanned out to %d open ports, pacing off\n", kPorts);
    Pc pc;
    for (ULONG n = 1; n <= kPorts; ++n)
        pc.Plug(n);
    pc.Machine().WaitForPnpIdle();
    pc.Distribute(/*pacingOff=*/true);
    HANDLE owner = pc.OpenRealPort();
    if (!SetupComm(owner, 2 * kChunk, kChunk))
        Fail("SetupComm");
    SetTimeouts(owner, MAXDWORD, 0, 0); // a read takes what the port holds and returns

    std::mt19937 random(3);
    std::vector<std::string> chunks(kChunks, std::string(kChunk, '\0'));
    for (std::string &chunk : chunks)
        for (char &c : chunk)
            c = static_cast<char>(random());

    // The owner's reads with the filter hooked but no port open: the real port's own share.
    Pass alone = Carry(pc, owner, {chunks.begin(), chunks.begin() + kChunks / 2}, {});

    std::vector<HANDLE> ports;
    for (ULONG n = 1; n <= kPorts; ++n)
        ports.push_back(pc.OpenPort(n));
    Pass fanned = Carry(pc, owner, chunks, ports);
    double copy = MemoryCopyRate(chunks);

    double rate = fanned.Rate();
    double aloneRate = alone.Rate();
    // The fan-out's own time: a read with 8 ports open less one with none.
    double step = Percentile(fanned.Reads, 0.5) - Percentile(alone.Reads, 0.5);
    double stepRate = kChunk / (step / 1000) / kMegabyte;
    double wire = fanned.Bytes / fanned.WireSeconds / 1000;
    double share = 100 * rate / copy;
    std::string setup = std::to_string(fanned.Reads.size()) + " reads of " +
                        std::to_string(kChunk) + " bytes by the owner, each copied to 8 ports; " +
                        Text("median read %.3f ms, ", Percentile(fanned.Reads, 0.5)) +
                        Text("max %.3f ms; MB = 10^6 bytes of the real port's stream",
                             Percentile(fanned.Reads, 1.0));
    Report({"throughput.fanout", "fan-out into 8 ports", rate, "MB/s", ">= 300 MB/s", rate >= 300,
            setup});
    Report({"throughput.memcpy",
            "memory copy of the same bytes to 8 buffers",
            copy,
            "MB/s",
            "",
            {},
            "the same chunks memcpy'd into 8 ring-sized buffers, in this run"});
    Report({"throughput.share", "fan-out / memory copy", share, "%", ">= 5 %", share >= 5,
            "the path's rate over the memory copy's"});
    Report({"throughput.no_ports",
            "owner's read, filter but no port open",
            aloneRate,
            "MB/s",
            "",
            {},
            Text("the real port's driver and the request without a fan-out: median read "
                 "%.3f ms",
                 Percentile(alone.Reads, 0.5))});
    Report({"throughput.step",
            "the fan-out step alone",
            stepRate,
            "MB/s",
            "",
            {},
            Text("%.3f ms a chunk (read with 8 ports open less read with none), ", step) +
                Text("%.2f ns a byte and port; ", step * 1e6 / kChunk / kPorts) +
                Text("%.2f %% of the memory copy", 100 * stepRate / copy)});
    Report({"throughput.wire",
            "through the wire",
            wire,
            "kB/s",
            "",
            {},
            "bounded by the line rate: " + std::to_string(pc.RealPortBaud()) +
                " baud, the fastest the real port accepts, 10 bits a byte" +
                Text(" = %.2f kB/s", pc.RealPortBaud() / 10.0 / 1000)});
    return 0;
}
