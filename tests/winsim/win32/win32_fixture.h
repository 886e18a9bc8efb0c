// Tests of programs' Win32 calls: each ends with no handle, file object, IRP, pool block or
// system thread left, and with the default program user.
#pragma once

#include "executive_fixture.h"

#include <windows.h>
#include <kernel/contract/iomgr.h>
#include <winsim/io.h>
#include <winsim/security.h>

class Win32Test : public ExecutiveTest {
protected:
    void SetUp() override {
        ExecutiveTest::SetUp();
        handles_ = winsim::ke::ObHandleCountAll();
    }
    void TearDown() override {
        winsim::SetProgramUser(winsim::UserKind::AdministratorElevated);
        winsim::ke::ObWaitForDeferredDeletes();
        EXPECT_EQ(winsim::ke::ObHandleCountAll(), handles_);
        EXPECT_EQ(winsim::io::LiveFileObjects(), 0u);
        EXPECT_EQ(winsim::io::LiveIrps(), 0u);
        ExecutiveTest::TearDown();
    }

private:
    size_t handles_ = 0;
};
