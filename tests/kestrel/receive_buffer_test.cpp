// The receive ring through its own operations, which are its only door: events, null stripping,
// overflow, wrap, pacing, the reported count's cap and burst mode, resizing and its failure.

#include <gtest/gtest.h>
#include <winsim/executive.h>

#include "executive_fixture.h"

#include <distributor.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace kestreltest {
namespace {

constexpr ULONG kKestrelTag = 'ltsK';
constexpr int64_t kMillisecond = 10000; // 100 ns units

class ReceiveBufferTest : public ExecutiveTest {
protected:
    void SetUp() override {
        ExecutiveTest::SetUp();
        ReceivePacingOff = FALSE;
        // The record lives in a zero-filled extension, lock included.
        ring_ = {};
        ASSERT_TRUE(ring_.Initialize());
        ring_.Enable(TRUE);
    }
    void TearDown() override {
        ring_.Free();
        ReceivePacingOff = FALSE;
        ExecutiveTest::TearDown();
    }

    ULONG Put(const std::string &bytes) {
        return ring_.Put(reinterpret_cast<const UCHAR *>(bytes.data()),
                         static_cast<ULONG>(bytes.size()));
    }
    std::string Get(ULONG maximum = 8192) {
        std::string out(maximum, '\0');
        out.resize(ring_.Get(reinterpret_cast<PUCHAR>(out.data()), maximum));
        return out;
    }

    // Sets the clock so that the last read lies this far in the past.
    void LastReadAgo(int64_t milliseconds) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        winsim::AdjustSystemTime(ring_.LastReadTime + milliseconds * kMillisecond - now.QuadPart);
    }

    ReceiveBuffer ring_;
};

TEST_F(ReceiveBufferTest, InitializeSetsTheDefaultsOfAClosedPort) {
    ReceiveBuffer ring = {};
    ASSERT_TRUE(ring.Initialize());
    EXPECT_EQ(ring.GetSize(), 4096u);
    EXPECT_FALSE(ring.Enabled);
    EXPECT_EQ(ring.Chars.XonChar, 0x11);
    EXPECT_EQ(ring.Chars.XoffChar, 0x13);
    EXPECT_EQ(ring.HandFlow.ControlHandShake, ULONG(SERIAL_DTR_CONTROL));
    EXPECT_EQ(ring.HandFlow.FlowReplace, ULONG(SERIAL_RTS_CONTROL));
    EXPECT_EQ(ring.HandFlow.XonLimit, 2048);
    EXPECT_EQ(ring.HandFlow.XoffLimit, 512);
    EXPECT_EQ(ring.Timeouts.ReadTotalTimeoutConstant, 0u);
    EXPECT_NEAR(static_cast<double>(ring.LastReadTime),
                static_cast<double>(winsim::PreciseSystemTime()), 1000.0 * kMillisecond);
    EXPECT_TRUE(ring.Free());
    EXPECT_FALSE(ring.Free()) << "no storage left to release";
}

TEST_F(ReceiveBufferTest, WithoutStorageTheRingHoldsNothing) {
    ReceiveBuffer ring = {};
    winsim::FailPoolAllocations(1, kKestrelTag);
    EXPECT_FALSE(ring.Initialize());
    EXPECT_EQ(ring.GetSize(), 0u);
    EXPECT_EQ(ring.Data, nullptr);
    ring.Enable(TRUE);
    UCHAR byte = 'x';
    EXPECT_EQ(ring.Put(&byte, 1), 0u);
    EXPECT_EQ(ring.Get(&byte, 1), 0u);
    EXPECT_EQ(ring.QueuedCount(TRUE), 0u);
    EXPECT_FALSE(ring.Free());
}

TEST_F(ReceiveBufferTest, ADisabledRingStoresNothingAndRecordsNoEvent) {
    ring_.Enable(FALSE);
    ring_.WaitMask = SERIAL_EV_RXCHAR;
    EXPECT_EQ(Put("abc"), 0u);
    EXPECT_EQ(ring_.EventHistory, 0u);
    EXPECT_EQ(ring_.QueuedCount(TRUE), 0u);
}

TEST_F(ReceiveBufferTest, AFullRingKeepsWhatFitsAndReportsTheOverflow) {
    ring_.WaitMask = SERIAL_EV_RXCHAR;
    ASSERT_EQ(Put(std::string(4092, 'a')), 4092u);
    ring_.EventHistory = 0;
    EXPECT_EQ(Put("0123456789"), 4u);
    EXPECT_TRUE(ring_.Overflow);
    EXPECT_EQ(ring_.EventHistory, ULONG(SERIAL_EV_RXCHAR));
    EXPECT_EQ(ring_.QueuedCount(TRUE), 4096u);
    EXPECT_EQ(Get().substr(4092), "0123");
}

TEST_F(ReceiveBufferTest, NullStrippingDropsZeroBytesWithoutEvents) {
    ring_.HandFlow.FlowReplace |= SERIAL_NULL_STRIPPING;
    ring_.WaitMask = SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG;
    ring_.Chars.EventChar = 0;
    EXPECT_EQ(Put(std::string(5, '\0')), 0u);
    EXPECT_EQ(ring_.EventHistory, 0u) << "a dropped zero is no character and no flag";
    EXPECT_EQ(Put(std::string("a\0b\0\0c", 6)), 3u);
    EXPECT_EQ(Get(), "abc");
}

TEST_F(ReceiveBufferTest, TheEventCharacterRaisesTheFlagEvent) {
    ring_.Chars.EventChar = '\n';
    ring_.WaitMask = SERIAL_EV_RXFLAG;
    EXPECT_EQ(Put("abc"), 3u);
    EXPECT_EQ(ring_.EventHistory, 0u);
    EXPECT_EQ(Put("d\ne"), 3u);
    EXPECT_EQ(ring_.EventHistory, ULONG(SERIAL_EV_RXFLAG)) << "RXCHAR is not in the mask";
}

TEST_F(ReceiveBufferTest, GetReportsWhatIsLeftAsAReceivedCharacter) {
    Put("abcdef");
    ring_.EventHistory = 0;
    EXPECT_EQ(Get(6), "abcdef");
    EXPECT_EQ(ring_.EventHistory, 0u) << "emptying leaves the event as it was";
    ring_.EventHistory = SERIAL_EV_RXCHAR;
    Put("gh");
    EXPECT_EQ(Get(8), "gh");
    EXPECT_EQ(ring_.EventHistory, ULONG(SERIAL_EV_RXCHAR)) << "nor does it clear it";
    Put("ijk");
    ring_.EventHistory = 0;
    EXPECT_EQ(Get(1), "i");
    EXPECT_EQ(ring_.EventHistory, ULONG(SERIAL_EV_RXCHAR)) << "whatever the mask holds";
}

TEST_F(ReceiveBufferTest, IndicesWrapWhenNextUsed) {
    ASSERT_EQ(Put(std::string(4096, 'x')), 4096u);
    EXPECT_EQ(ring_.WriteIndex, 4096u) << "the index wraps when next used, not on reaching Size";
    ASSERT_EQ(Get(4096).size(), 4096u);
    EXPECT_EQ(ring_.ReadIndex, 4096u);
    EXPECT_EQ(Put("y"), 1u);
    EXPECT_EQ(ring_.Data[0], 'y');
    EXPECT_EQ(ring_.WriteIndex, 1u);
    // Order survives any wrap point.
    Get();
    Put(std::string(4000, 'p'));
    Get(4000);
    EXPECT_EQ(Put("0123456789abcdefghij") + Put("klm"), 23u);
    EXPECT_EQ(Get(), "0123456789abcdefghijklm");
}

TEST_F(ReceiveBufferTest, PurgeAndEnableClearWhatTheyOwn) {
    ring_.WaitMask = SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG;
    Put(std::string(4100, 'z'));
    ring_.EventHistory |= SERIAL_EV_RXFLAG;
    ASSERT_TRUE(ring_.Overflow);
    ring_.Purge();
    EXPECT_EQ(ring_.QueuedCount(TRUE), 0u);
    EXPECT_FALSE(ring_.Overflow);
    EXPECT_EQ(ring_.EventHistory, ULONG(SERIAL_EV_RXFLAG)) << "only the received-character event";
    EXPECT_EQ(ring_.WaitMask, ULONG(SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG));

    ring_.SetWaitPending(TRUE);
    EXPECT_TRUE(ring_.SetWaitPending(TRUE));
    Put("kept");
    EXPECT_TRUE(ring_.Enable(FALSE));
    EXPECT_EQ(ring_.WaitMask, 0u);
    EXPECT_EQ(ring_.EventHistory, 0u);
    EXPECT_FALSE(ring_.WaitPending);
    EXPECT_EQ(ring_.QueuedCount(TRUE), 4u) << "closing keeps the bytes held";
    EXPECT_FALSE(ring_.Enable(TRUE));
}

TEST_F(ReceiveBufferTest, ResizeDiscardsTheBytesAndResetsTheFlowLimits) {
    for (ULONG size : {4096u, 100u, 65536u}) {
        SCOPED_TRACE(size);
        ring_.WaitMask = SERIAL_EV_RXCHAR;
        ring_.Timeouts.ReadIntervalTimeout = 7;
        ring_.HandFlow.XonLimit = ring_.HandFlow.XoffLimit = 1;
        Put("held");
        ASSERT_TRUE(ring_.Resize(size));
        EXPECT_EQ(ring_.GetSize(), size);
        EXPECT_EQ(ring_.QueuedCount(TRUE), 0u);
        EXPECT_EQ(ring_.HandFlow.XonLimit, LONG(size >> 1));
        EXPECT_EQ(ring_.HandFlow.XoffLimit, LONG(size >> 3));
        EXPECT_TRUE(ring_.Enabled);
        EXPECT_EQ(ring_.WaitMask, ULONG(SERIAL_EV_RXCHAR));
        EXPECT_EQ(ring_.Timeouts.ReadIntervalTimeout, 7u);
    }
    EXPECT_EQ(winsim::PoolBlocks(kKestrelTag), 1u) << "each resize released the old storage";
}

TEST_F(ReceiveBufferTest, AFailedResizeKeepsTheOldStorageAndItsBytes) {
    Put("still here");
    winsim::FailPoolAllocations(1, kKestrelTag);
    EXPECT_FALSE(ring_.Resize(8192));
    EXPECT_EQ(ring_.GetSize(), 4096u);
    EXPECT_EQ(Get(), "still here");
    EXPECT_FALSE(ring_.Resize(0)) << "a ring with storage always has a size";
    EXPECT_EQ(ring_.GetSize(), 4096u);
}

// Put's whole contract in one table: which bytes are kept, which events a byte raises (every byte
// looked at raises the received-character event and, when it is the event character, the flag,
// up to and including the first byte that does not fit; a stripped zero is not looked at), the
// overflow, and where the write index stands. A paced put is two puts with a pause between them,
// so its second half looks at one more byte when the first half already overflowed.
TEST_F(ReceiveBufferTest, PutKeepsWhatFitsAndRaisesTheEventsOfEveryByteItLooksAt) {
    constexpr ULONG kBoth = SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG;
    constexpr ULONG kChar = SERIAL_EV_RXCHAR;
    const std::string x96(96, 'x'), x16(16, 'x');
    struct Case {
        const char *name;
        ULONG before;      // bytes put and read first: where the indices start
        ULONG held;        // bytes put and left in the ring before the put
        std::string input; // what is put
        bool strip;        // null stripping
        bool paced;        // PutPaced with pacing on, at passive level
        UCHAR eventChar;
        ULONG mask;
        ULONG stored; // what the put returns
        bool overflow;
        ULONG events; // EventHistory afterwards
        ULONG writeIndex;
    };
    const Case cases[] = {
        {"event character first", 0, 0, "\nabc", false, false, '\n', kBoth, 4, false, kBoth, 4},
        {"event character in the middle", 0, 0, "ab\ncd", false, false, '\n', kBoth, 5, false,
         kBoth, 5},
        {"event character last", 0, 0, "abc\n", false, false, '\n', kBoth, 4, false, kBoth, 4},
        {"event character absent", 0, 0, "abcd", false, false, '\n', kBoth, 4, false, kChar, 4},
        {"flag alone in the mask, absent", 0, 0, "abcd", false, false, '\n', SERIAL_EV_RXFLAG, 4,
         false, 0, 4},
        {"flag alone in the mask, present", 0, 0, "a\nb", false, false, '\n', SERIAL_EV_RXFLAG, 3,
         false, SERIAL_EV_RXFLAG, 3},
        {"no mask", 0, 0, "a\nb", false, false, '\n', 0, 3, false, 0, 3},
        {"exactly full", 0, 4000, x96, false, false, '\n', kBoth, 96, false, kChar, 4096},
        {"one over", 0, 4000, x96 + "y", false, false, '\n', kBoth, 96, true, kChar, 0},
        {"one over, the lost byte the event character", 0, 4000, x96 + "\n", false, false, '\n',
         kBoth, 96, true, kBoth, 0},
        {"the event character after the first lost byte", 0, 4000, x96 + "y\n", false, false, '\n',
         kBoth, 96, true, kChar, 0},
        {"far over", 0, 0, std::string(10000, 'f') + "\n", false, false, '\n', kBoth, 4096, true,
         kChar, 0},
        {"already full", 0, 4096, "\nz", false, false, '\n', kBoth, 0, true, kBoth, 0},
        {"already full, after a wrap", 100, 4096, "z", false, false, '\n', kBoth, 0, true, kChar,
         100},
        {"null stripping", 0, 0, std::string("a\0\nb\0", 5), true, false, '\n', kBoth, 3, false,
         kBoth, 3},
        {"null stripping, zero the event character", 0, 0, std::string("a\0b", 3), true, false, 0,
         kBoth, 2, false, kChar, 2},
        {"no stripping, zero the event character", 0, 0, std::string("a\0b", 3), false, false, 0,
         kBoth, 3, false, kBoth, 3},
        {"only zeros, stripped", 0, 0, std::string(3, '\0'), true, false, 0, kBoth, 0, false, 0, 0},
        {"stripping into a full ring", 0, 4095, std::string("\0a\0b\0\n", 6), true, false, '\n',
         kBoth, 1, true, kChar, 0},
        {"stripped zeros into a full ring", 0, 4096, std::string(2, '\0'), true, false, '\n', kBoth,
         0, false, 0, 4096},
        {"stripping across the wrap", 4094, 0, std::string("a\0b\0c\0d", 7), true, false, '\n',
         kBoth, 4, false, kChar, 2},
        {"paced, whole", 0, 0, x16 + "\n" + std::string(15, 'y'), false, true, '\n', kBoth, 32,
         false, kBoth, 32},
        {"paced, odd length", 0, 0, std::string(33, 'o'), false, true, '\n', kBoth, 33, false,
         kChar, 33},
        {"paced, wrapping at the pause", 4080, 0, x16 + std::string(16, 'w'), false, true, '\n',
         kBoth, 32, false, kChar, 16},
        {"paced, full in the first half: the second half looks at its first byte", 0, 4081,
         x16 + "\n" + std::string(15, 'y'), false, true, '\n', kBoth, 15, true, kBoth, 0},
        {"the same unpaced: the first lost byte is the last looked at", 0, 4081,
         x16 + "\n" + std::string(15, 'y'), false, false, '\n', kBoth, 15, true, kChar, 0},
        {"paced, full in the second half", 0, 4070, std::string(32, 'p'), false, true, '\n', kBoth,
         26, true, kChar, 0},
        {"paced, null stripping", 0, 0,
         std::string(8, 'n') + std::string(8, '\0') + "\n" + std::string(7, 'm'), true, true, '\n',
         kBoth, 16, false, kBoth, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ring_.Purge();
        ring_.HandFlow.FlowReplace = c.strip ? SERIAL_NULL_STRIPPING : 0;
        ring_.Chars.EventChar = c.eventChar;
        ring_.WaitMask = 0;
        ASSERT_EQ(Put(std::string(c.before, 'b')), c.before);
        ASSERT_EQ(Get(c.before).size(), c.before);
        ASSERT_EQ(Put(std::string(c.held, 'h')), c.held);
        ring_.WaitMask = c.mask;
        ring_.EventHistory = 0;
        const UCHAR *input = reinterpret_cast<const UCHAR *>(c.input.data());
        ULONG length = static_cast<ULONG>(c.input.size());
        EXPECT_EQ(c.paced ? ring_.PutPaced(input, length) : ring_.Put(input, length), c.stored);
        EXPECT_EQ(ring_.Overflow, c.overflow);
        EXPECT_EQ(ring_.EventHistory, c.events);
        EXPECT_EQ(ring_.WriteIndex, c.writeIndex);
        EXPECT_EQ(ring_.QueuedCount(TRUE), c.held + c.stored);
        std::string kept = c.input;
        if (c.strip)
            std::erase(kept, '\0');
        EXPECT_EQ(Get(), std::string(c.held, 'h') + kept.substr(0, c.stored));
    }
}

// The same put of 32 bytes with the wrap at each point inside it, and around it.
TEST_F(ReceiveBufferTest, PutKeepsTheOrderWhereverTheRingWraps) {
    ring_.Chars.EventChar = '\n';
    const std::string chunk = "0123456789abcdefghijklmnopqrstu\n";
    for (ULONG start = 4096 - 40; start <= 4096 + 2; ++start) {
        ULONG before = start % 4097; // 4097 and 4098: the indices at 0 and 1 again
        SCOPED_TRACE(before);
        ring_.Purge();
        ring_.WaitMask = 0;
        ASSERT_EQ(Put(std::string(before, 'b')), before);
        ASSERT_EQ(Get(before).size(), before);
        ring_.WaitMask = SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG;
        ring_.EventHistory = 0;
        EXPECT_EQ(Put(chunk), 32u);
        ULONG end = (before == 4096 ? 0 : before) + 32;
        EXPECT_EQ(ring_.WriteIndex, end > 4096 ? end - 4096 : end);
        EXPECT_EQ(ring_.EventHistory, ULONG(SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG));
        EXPECT_FALSE(ring_.Overflow);
        EXPECT_EQ(Get(), chunk);
    }
}

TEST_F(ReceiveBufferTest, PacingCapsTheReportedCountWhileTheReaderKeepsUp) {
    Get(); // the reader looks now
    LastReadAgo(50);
    Put(std::string(100, 'a'));
    EXPECT_EQ(ring_.QueuedCount(FALSE), 15u);
    EXPECT_EQ(ring_.QueuedCount(TRUE), 100u) << "a raw count is never capped";
    EXPECT_FALSE(ring_.BurstMode);
    LastReadAgo(150);
    EXPECT_EQ(ring_.QueuedCount(FALSE), 100u) << "a reader that stopped reading sees the count";

    LastReadAgo(50);
    Put(std::string(924, 'b'));
    EXPECT_EQ(ring_.QueuedCount(FALSE), 1024u) << "a quarter of the ring starts burst mode";
    EXPECT_TRUE(ring_.BurstMode);
    Get(1024 - 300);
    LastReadAgo(50);
    EXPECT_EQ(ring_.QueuedCount(FALSE), 300u) << "burst mode lasts down to a sixteenth";
    Get(300 - 255);
    EXPECT_FALSE(ring_.BurstMode);
    LastReadAgo(50);
    EXPECT_EQ(ring_.QueuedCount(FALSE), 15u);

    ReceivePacingOff = TRUE;
    EXPECT_EQ(ring_.QueuedCount(FALSE), 255u) << "no cap with pacing off";
}

TEST_F(ReceiveBufferTest, PacedChunksFrom16BytesArriveInTwoHalvesWithAPause) {
    struct Case {
        ULONG length;
        ULONG firstHalf; // 0: stored in one step
    };
    for (Case c : {Case{15, 0}, Case{16, 8}, Case{17, 8}}) {
        SCOPED_TRACE(c.length);
        std::string data(c.length, 'q');
        bool sawHalf = false;
        // The reader watches the count while the writer stores; each round it may or may not
        // be running during the pause, so a few rounds make sure it sees the halfway point.
        for (int round = 0; round < 20 && !sawHalf; ++round) {
            ring_.Purge();
            std::atomic<bool> done{false};
            std::set<ULONG> seen;
            std::thread watcher([&] {
                while (!done.load())
                    seen.insert(ring_.QueuedCount(TRUE));
                seen.insert(ring_.QueuedCount(TRUE));
            });
            ULONGLONG start = KeQueryInterruptTime();
            EXPECT_EQ(ring_.PutPaced(reinterpret_cast<const UCHAR *>(data.data()), c.length),
                      c.length);
            ULONGLONG elapsed = KeQueryInterruptTime() - start;
            done = true;
            watcher.join();
            for (ULONG count : seen) {
                EXPECT_TRUE(count == 0 || count == c.length || count == c.firstHalf)
                    << "a paced chunk is stored whole or in its two halves, never " << count;
            }
            if (c.firstHalf == 0)
                break;
            // A 1 ms pause counts from the last tick: it may end sooner after the call.
            EXPECT_GE(elapsed, 10000u) << "the halves are a 1 ms pause apart";
            sawHalf = seen.count(c.firstHalf) != 0;
        }
        if (c.firstHalf != 0) {
            EXPECT_TRUE(sawHalf) << "the first half was never seen on its own";
        }
    }
}

TEST_F(ReceiveBufferTest, PacingNeverWaitsAtDispatchLevelOrWhenSwitchedOff) {
    std::string data(64, 'd');
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old); // a wait here would stop the machine
    EXPECT_EQ(ring_.PutPaced(reinterpret_cast<const UCHAR *>(data.data()), 64), 64u);
    KeLowerIrql(old);
    ReceivePacingOff = TRUE;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(ring_.PutPaced(reinterpret_cast<const UCHAR *>(data.data()), 64), 64u);
    KeLowerIrql(old);
    EXPECT_EQ(ring_.QueuedCount(TRUE), 128u);
}

TEST(DistributorSettingsTest, ApplyRoutingTakesThePacingBitAndTheWriteRouting) {
    DistributorSettings settings = {};
    reinterpret_cast<UCHAR *>(&settings)[0] = 0x81;
    settings.TargetPort = 5;
    settings.WriteToRealPort = 0;
    const UCHAR enable[8] = {1, 1, 1, 1, 0, 1, 1, 1};
    memcpy(settings.PortWriteEnable, enable, 8);
    BusRecord bus = {};
    bus.WriteToRealPort = 1;
    ReceivePacingOff = FALSE;

    ApplyRouting(&bus, &settings);
    EXPECT_TRUE(ReceivePacingOff);
    EXPECT_EQ(reinterpret_cast<UCHAR *>(&settings)[0], 0x01) << "byte 0 holds the mode alone";
    EXPECT_EQ(settings.Mode, DISTRIBUTOR_MODE_WRITE);
    EXPECT_EQ(bus.TargetPort, 5u);
    EXPECT_EQ(bus.WriteToRealPort, 0);
    EXPECT_EQ(memcmp(bus.PortWriteEnable, enable, 8), 0);

    reinterpret_cast<UCHAR *>(&settings)[0] = 0x02;
    ApplyRouting(&bus, &settings);
    EXPECT_FALSE(ReceivePacingOff);
    EXPECT_EQ(reinterpret_cast<UCHAR *>(&settings)[0], 0x02);
}

} // namespace
} // namespace kestreltest
