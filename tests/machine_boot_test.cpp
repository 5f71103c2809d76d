// The product as the main program runs it: the default configuration, the
// driver modules loaded from disk by the PnP manager, a modem plugged in,
// started, removed, and the machine left clean.
#include <mhi/mhibus.h>
#include <plat/clock.h>
#include <plat/fault.h>
#include <plat/mmio.h>
#include <plat/pnp.h>
#include <plat/pool.h>
#include <sim/machine.h>
#include <sim/mhi_device.h>
#include <wpp/trace.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

class MachineBootTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::fault::Take();
        sim::TakeHostViolations();
        baseline_ = plat::pool::Total();
        machine_.SetRegisterModelFactory(
            [](sim::PciFunction& function) { return std::make_shared<sim::MhiDevice>(function); });
        ASSERT_EQ(machine_.LoadConfig(MH_CONFIG_DIR "/machine.reg"), "");
        ASSERT_GE(machine_.RegisterDriverModules(MH_DRIVER_DIR), 1u);
    }

    void ExpectCleanAfterShutdown() {
        machine_.Shutdown();
        EXPECT_EQ(plat::pnp::LoadedDriverCount(), 0u);
        EXPECT_EQ(plat::pool::Total().allocations, baseline_.allocations) << plat::pool::Report();
        EXPECT_EQ(plat::mmio::LiveMappings(), 0u);
        EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
        EXPECT_EQ(sim::TakeHostViolationReport(), "");
    }

    // Start-up waits for the modem in platform seconds; run them ten times faster.
    plat::clock::ScopedRate rate_{10.0};
    sim::Machine machine_;
    plat::pool::TagUsage baseline_;
};

TEST_F(MachineBootTest, DefaultModemStartsWithItsControlInterfaceAndLeavesNothingBehind) {
    ASSERT_EQ(machine_.PlugPresentModems(), 1u);
    plat::pnp::WaitIdle();
    sim::PciFunction* modem = machine_.Modems().at(0);
    ASSERT_TRUE(plat::pnp::IsStarted(modem->Node())) << PlatStatusName(plat::pnp::LastStartStatus(modem->Node()));
    EXPECT_EQ(plat::pnp::LoadedDriverCount(), 1u);
    EXPECT_TRUE(plat::pnp::SymbolicLinkExists(u"\\??\\NvMhiDrv_0"));
    EXPECT_EQ(plat::pnp::DeviceInterfaces(GUID_DEVINTERFACE_MHI_CONTROL).size(), 1u);
    ExpectCleanAfterShutdown();
}

TEST_F(MachineBootTest, SurpriseRemovalUnloadsTheDriver) {
    ASSERT_EQ(machine_.PlugPresentModems(), 1u);
    plat::pnp::WaitIdle();
    sim::PciFunction* modem = machine_.Modems().at(0);
    ASSERT_TRUE(plat::pnp::IsStarted(modem->Node()));
    machine_.UnplugModem(*modem);
    plat::pnp::WaitIdle();
    EXPECT_FALSE(plat::pnp::SymbolicLinkExists(u"\\??\\NvMhiDrv_0"));
    EXPECT_EQ(plat::pnp::LoadedDriverCount(), 0u);
    ExpectCleanAfterShutdown();
}

}  // namespace
