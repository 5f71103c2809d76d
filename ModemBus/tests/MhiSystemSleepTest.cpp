// The system's sleep and resume with the bus driver in mission mode: its
// children sleep first; the bus device takes the modem to M3 (self-managed
// I/O suspend), arms to wake the system and leaves D0, and brings the modem
// back to M0 once it returns; the modem's wake signal resumes the system,
// as the user's resume does.
#include "bus_modem_support.h"

namespace {

using namespace mhitest;

class MhiSystemSleepTest : public BusModemTest {
protected:
    ULONG HostExecEnv() { return MhiLoad(&Instance(0)->Core.CurrentExecEnv); }
    void ExpectChildrenIn(sim::PciFunction* modem, DEVICE_POWER_STATE state) {
        for (plat::pnp::Node* child : PresentChildren(modem)) EXPECT_EQ(plat::pnp::PowerState(child), state);
    }
};

TEST_F(MhiSystemSleepTest, TheModemSleepsInM3AndResumesInMissionMode) {
    ASSERT_TRUE(announcements.Register());
    sim::PciFunction* modem = PlugInM0();
    ASSERT_NE(modem, nullptr);
    ASSERT_TRUE(ToSbl() && Announce(MHI_EE_AMSS));
    ASSERT_TRUE(WaitChildren(modem, 2));
    plat::pnp::Node* node = modem->Node();

    for (bool byWakeSignal : {true, false}) {
        SCOPED_TRACE(byWakeSignal ? "the modem's wake signal" : "the user's resume");
        TraceCapture trace;
        plat::pnp::SleepSystem(PowerSystemSleeping3);
        plat::pnp::WaitIdle();
        EXPECT_EQ(plat::pnp::PowerState(node), PowerDeviceD3);
        ExpectChildrenIn(modem, PowerDeviceD3);
        EXPECT_EQ(device_->State(), sim::mhi::kStateM3);
        EXPECT_TRUE(plat::pnp::WakeArmed(node));
        EXPECT_TRUE(trace.InOrder({"M3 reached", "arm wake from Sx", "D0 exit to D3"})) << trace.Text();

        if (byWakeSignal) plat::pnp::SignalWake(node);
        else plat::pnp::WakeSystem();
        plat::pnp::WaitIdle();
        EXPECT_EQ(plat::pnp::SystemPowerState(), PowerSystemWorking);
        EXPECT_EQ(plat::pnp::PowerState(node), PowerDeviceD0);
        ExpectChildrenIn(modem, PowerDeviceD0);
        EXPECT_TRUE(WaitM0());
        EXPECT_EQ(HostExecEnv(), MHI_EE_AMSS);
        EXPECT_EQ(PresentChildren(modem).size(), 2u);
        EXPECT_EQ(trace.Contains("wake from Sx triggered"), byWakeSignal) << trace.Text();
        EXPECT_TRUE(trace.InOrder({"D0 entry from 4", "disarm wake from Sx"})) << trace.Text();
    }
}

}  // namespace
