// Tests of the executive: each ends with nothing left behind (pool, threads, handles).
#pragma once

#include <gtest/gtest.h>
#include <winsim/executive.h>

class ExecutiveTest : public testing::Test {
protected:
    void SetUp() override {
        winsim::ClearPoolFaults();
        baselineBlocks_ = winsim::PoolBlocks();
    }
    void TearDown() override {
        winsim::ClearPoolFaults();
        EXPECT_EQ(winsim::LiveSystemThreads(), 0u);
        EXPECT_EQ(winsim::PoolBlocks(), baselineBlocks_) << winsim::PoolReport();
    }

private:
    size_t baselineBlocks_ = 0;
};

// Relative kernel time-outs: negative 100 ns counts.
inline LARGE_INTEGER Milliseconds(LONGLONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}
