// The location service as the main program runs it: the default machine with
// its modem and the LOC probe's user-mode device; the service comes up at
// mission mode, the probe gets a position report and lets its client go.
#include <plat/clock.h>
#include <plat/fault.h>
#include <plat/pnp.h>
#include <plat/pool.h>
#include <plat/registry.h>
#include <sim/qmux_services.h>
#include <wpp/trace.h>

#include <gtest/gtest.h>

#include "modem_rig.h"

namespace {

using e2e::WaitUntil;

class LocProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::fault::Take();
        plat::registry::Clear();  // only this configuration's keys
        baseline_ = plat::pool::Total();
        rig_.Attach(machine_);
        ASSERT_EQ(machine_.LoadConfig(MH_CONFIG_DIR "/machine.reg"), "");
        ASSERT_EQ(machine_.RegisterDriverModules(MH_DRIVER_DIR), sim::KnownDriverModules().size());
    }

    // Start-up waits for the modem and the probe's session in platform seconds.
    plat::clock::ScopedRate rate_{10.0};
    void TearDown() override {
        for (sim::PciFunction* modem : machine_.Modems()) machine_.RemoveModem(*modem);  // the modem still answers
        plat::pnp::WaitIdle();
        rig_.Stop();
        machine_.Shutdown();
        EXPECT_EQ(plat::pnp::LoadedDriverCount(), 0u);
        EXPECT_EQ(plat::pool::Total().allocations, baseline_.allocations) << plat::pool::Report();
        EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
    }

    sim::QmuxServices qmux_;
    sim::Machine machine_;
    e2e::ModemRig rig_;
    plat::pool::TagUsage baseline_;
};

TEST_F(LocProbeTest, ProbeGetsAReportAtMissionMode) {
    // The LOC probe alone (the configuration's first user device).
    ASSERT_NE(machine_.PlugUserDevice(machine_.UserDeviceDescriptions().at(0)), nullptr);
    plat::pnp::WaitIdle();
    plat::pnp::Node* probe = machine_.UserDevices().at(0);
    ASSERT_TRUE(plat::pnp::IsStarted(probe)) << PlatStatusName(plat::pnp::LastStartStatus(probe));
    EXPECT_FALSE(qmux_.Device().IsUp(sim::LocService::kServiceId));  // no modem yet

    ASSERT_EQ(machine_.PlugPresentModems(), 1u);
    sim::LocService& location = qmux_.Location();
    ASSERT_TRUE(WaitUntil([&] { return location.EventsSent(0x24) >= 1 && location.Clients().empty(); }));
    EXPECT_EQ(qmux_.Ups(), 1u);
    EXPECT_EQ(location.Requests(0x21), 1u);  // one registration
    EXPECT_EQ(location.Requests(0x23), 1u);  // the session stopped
    EXPECT_EQ(location.Sessions(), 0u);
    EXPECT_EQ(location.ViolationTexts(), std::vector<std::string>{});

    // A system error (environment 255) takes the service away until the
    // modem is back in mission mode.
    rig_.modem->RaiseSysErr(sim::SysErrReport::StateEvent);
    EXPECT_TRUE(WaitUntil([&] { return qmux_.Exits() == 1u; }));
}

}  // namespace
