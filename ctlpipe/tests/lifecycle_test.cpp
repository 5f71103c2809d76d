// The filter's lifecycle: CancelTimeout, the first start, the modem leaving
// and regaining mission mode with and without a registration, and the hold
// interface across a D3 cycle.
#include "pipe_fixture.h"

namespace ctlpipetest {
namespace {

using Lifecycle = PipeTest;

// Restarts the filter once per registry value and compares both copies of the limit, the filter's
// own and the one in its client's receive side. 120 is still accepted; 121 and a value of the
// wrong size fall back to 5, as an absent one does.
TEST_F(Lifecycle, CancelTimeoutSetsTheFlushLimitWithinItsRange) {
    struct Case {
        const char* name;
        std::optional<plat::registry::Value> value;
        UCHAR flushTimeout;
    };
    const Case cases[] = {
        {"absent", std::nullopt, 5},
        {"0: no limit", plat::registry::Value::Dword(0), 0},
        {"120", plat::registry::Value::Dword(120), 120},
        {"121: out of range", plat::registry::Value::Dword(121), 5},
        {"2 bytes", plat::registry::Value::BinaryData({30, 0}), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = plat::registry::ParametersKeyPath("ctlpipe");
        plat::registry::CreateKey(key);
        // The value must be in place before Start, which loads the driver and creates the device
        // whose context is checked.
        if (c.value) plat::registry::SetValue(key, "CancelTimeout", *c.value);
        Start();
        EXPECT_EQ(Context()->FlushTimeout, c.flushTimeout);
        EXPECT_EQ(Context()->Client->Rx.FlushTimeout, c.flushTimeout);
        Stop();
        plat::registry::Clear();
    }
}

TEST_F(Lifecycle, OutsideMissionModeTheFirstD0EntryStartsNothingAndMissionModeDoes) {
    // Set before Start, so that the first D0 entry already finds the modem outside mission mode.
    bus.SetEnvironment(MHI_EE_SBL);
    Start();
    EXPECT_FALSE(Started());
    EXPECT_EQ(bus.QueuedTotal(kRx), 0u);
    // Announce returns after the filter's state callback has run, so the checks below need no wait
    // of their own.
    Announce(MHI_EE_AMSS);
    EXPECT_TRUE(Started());
    EXPECT_EQ(bus.InFlight(kRx), CTLPIPE_MESSAGE_COUNT);
}

TEST_F(Lifecycle, MissionModeEndsOnceForTheRegistrationAndReturnsQuietly) {
    Start();
    ASSERT_TRUE(Started());
    ASSERT_EQ(Register().status, STATUS_SUCCESS);
    EXPECT_TRUE(IsSet(Ready()));
    // Notification events stay set until cleared; without this the check after MHI_EE_AMSS would
    // still see the first registration's signal.
    KeClearEvent(Ready());

    Announce(MHI_EE_RDDM);
    EXPECT_FALSE(Started());
    EXPECT_FALSE(Registered());
    EXPECT_TRUE(IsSet(NotReady()));
    KeClearEvent(NotReady());

    Announce(MHI_EE_ERROR);  // still no mission mode: nothing
    EXPECT_FALSE(IsSet(NotReady()));

    Announce(MHI_EE_AMSS);  // back, nobody registered: started, no event
    EXPECT_TRUE(Started());
    EXPECT_FALSE(IsSet(Ready()));
    ASSERT_EQ(Register().status, STATUS_SUCCESS);
    EXPECT_TRUE(IsSet(Ready()));
    EXPECT_FALSE(IsSet(NotReady()));
}

TEST_F(Lifecycle, MissionModeEndingWithoutARegistrationSetsNoEvent) {
    Start();
    ASSERT_EQ(Register().status, STATUS_SUCCESS);
    ASSERT_EQ(Control(IOCTL_CTLPIPE_UNREGISTER_EVENTS).status, STATUS_SUCCESS);
    KeClearEvent(Ready());
    Announce(MHI_EE_EDL);
    EXPECT_FALSE(Started());
    EXPECT_FALSE(IsSet(NotReady()));
}

TEST_F(Lifecycle, HoldKeepsTheChannelsAcrossAD3Cycle) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held" : "not held");
        Start();
        if (held) {
            ASSERT_EQ(hold_.Hold(hold_.Context), STATUS_SUCCESS);
        }
        // Taken after Start, so that resets during the start do not count: the cycle adds one
        // without a hold and none with it.
        const ULONG resets = bus.Resets(kRx);
        plat::pnp::SleepSystem(PowerSystemSleeping3);
        plat::pnp::WaitIdle();
        EXPECT_EQ(Started(), held);
        plat::pnp::WakeSystem();
        plat::pnp::WaitIdle();
        EXPECT_TRUE(Started());
        EXPECT_EQ(bus.Resets(kRx), held ? resets : resets + 1);
        // Runs in the unheld round too: a release without a hold must leave the flag at 0.
        hold_.Release(hold_.Context);
        EXPECT_EQ(CtlPipeReadFlag(&Context()->Hold), 0);
        // Start expects exactly one pipe interface, so this node must go before the next round.
        Stop();
    }
}

TEST_F(Lifecycle, HoldRefusesAContextThatIsNoFilterDevice) { EXPECT_EQ(CtlPipeHold(nullptr), STATUS_UNSUCCESSFUL); }

}  // namespace
}  // namespace ctlpipetest
