// What every test of the MHI core on a simulated modem ends with: no pool of
// the driver left, no caught fault, and no host protocol violation the modem
// saw (a test that breaks the protocol on purpose takes its own first).
#pragma once

#include "MhiDriver.h"

#include <plat/fault.h>
#include <plat/pool.h>
#include <sim/host_violations.h>

#include <gtest/gtest.h>

namespace mhitest {

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::fault::Take();
        sim::TakeHostViolations();
    }
    void TearDown() override {
        EXPECT_EQ(plat::pool::Usage(MHI_POOL_TAG).allocations, 0u) << plat::pool::Report();
        const auto faults = plat::fault::Take();
        EXPECT_TRUE(faults.empty()) << faults.front();
        EXPECT_EQ(sim::TakeHostViolationReport(), "");
    }
};

}  // namespace mhitest
