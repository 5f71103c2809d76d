// Channel commands while the modem is out of M0: the modem loses a command
// doorbell in M2 or M3, so a command written then waits for M0, which the
// host asks for (waking the modem from M2, asking M0 of a modem in M3 while
// the device stays in D0), and goes out as the modem gets there.
#include "ioctl_rig.h"
#include "transfer_rig.h"

namespace {

using mhitest::DmaBuffer;
using mhitest::Recorder;
using mhitest::WaitUntil;
namespace mhi = sim::mhi;

class MhiCommandPowerTest : public mhitest::IoctlTest {
protected:
    bool InState(ULONG host, std::uint8_t modem) {
        return WaitUntil([&] { return MhiLoad(&Core()->MhiState) == host && device_->State() == modem; });
    }
};

// A client's reset while the host let the modem idle in M2: the RESET is
// held, the modem woken, and the RESET and the START after it go out at M0;
// also while an M0 the host asked for is outstanding (the modem's answer came
// before it idled on, and was ignored).
TEST_F(MhiCommandPowerTest, ResetWhileTheModemIdlesInM2WakesItFirst) {
    for (bool m0Outstanding : {false, true}) {
        SCOPED_TRACE(m0Outstanding ? "M0 outstanding" : "nothing asked for");
        ASSERT_TRUE(Plug(0x0308));
        ASSERT_TRUE(ToMissionMode());
        Recorder recorder;
        MHI_CHANNEL_HANDLE channel = nullptr;
        ASSERT_EQ(MhiOpenChannel(&channel, 101, Mhi(), Recorder::OnCompletion, &recorder, Recorder::OnReset, &recorder),
                  MHI_STATUS_SUCCESS);
        DmaBuffer buffer(4096);
        MHI_TRANSFER_REQUEST receive = mhitest::Request(channel, buffer.Bus(), 4096, &receive);
        ASSERT_EQ(MhiQueueTransfer(&receive), MHI_STATUS_SUCCESS);
        device_->SetM1After(20);
        ASSERT_TRUE(InState(MHI_STATE_M2, mhi::kStateM2));
        device_->SetM1After(0);
        if (m0Outstanding) MhiStore(&Core()->RequestedMhiState, static_cast<ULONG>(MHI_STATE_M0));
        const auto wakes = device_->GetCounters().deviceWakes;

        EXPECT_EQ(MhiResetChannel(channel, Recorder::OnReset, &recorder), MHI_STATUS_SUCCESS);
        EXPECT_TRUE(WaitUntil([&] { return recorder.Resets() == 1; }));
        EXPECT_TRUE(WaitUntil([&] { return channels_->Running(101); }));
        EXPECT_EQ(device_->GetCounters().deviceWakes, wakes + 1);
        EXPECT_TRUE(recorder.Completions().empty());
        EXPECT_EQ(MhiCloseChannel(channel), MHI_STATUS_SUCCESS);
        RemoveAndWait(modem_);  // before the buffer goes
    }
}

// The modem enters its secondary boot loader while the host asks for M3: the
// state thread (held in the announcement) writes the STARTs of 2, 3 and 25
// once the modem is in M3. They wait, without the command watchdog running,
// for the modem's M0, which the host asks for as the device stays in D0 (here
// refused at first, then asked again).
TEST_F(MhiCommandPowerTest, StartsWrittenInM3GoOutAtM0) {
    ASSERT_TRUE(Plug(0x0308));
    mhitest::AnnouncementGate gate(MHI_EE_SBL);
    ASSERT_TRUE(HoldIn(gate, MHI_EE_SBL));
    device_->SetRefuseM0(true);
    ASSERT_EQ(Send(IOCTL_MHI_SET_M3).status, STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return device_->State() == mhi::kStateM3; }));
    gate.Release();
    ASSERT_TRUE(InState(MHI_STATE_M3, mhi::kStateM3));
    ASSERT_TRUE(WaitUntil([&] { return device_->GetCounters().requestsRefused == 1; }));  // the M3 handler's M0
    for (ULONG channel : {2u, 3u, 25u}) {
        EXPECT_TRUE(MhiLoad(&Core()->PendingCommands[Mhi()->ChannelMap[channel]].Pending)) << channel;
        EXPECT_FALSE(channels_->Running(channel)) << channel;
    }
    EXPECT_FALSE(MhiLoad(&Mhi()->CommandWatchdogArmed));  // a held command is not late

    device_->SetRefuseM0(false);
    ASSERT_EQ(Send(IOCTL_MHI_REQUEST_M0).status, STATUS_SUCCESS);
    EXPECT_TRUE(WaitUntil([&] { return channels_->Running(2) && channels_->Running(3) && channels_->Running(25); }));
    EXPECT_EQ(MhiReadCount(&Core()->StateStats.WatchdogExpiries), 0);
    EXPECT_EQ(MhiReadCount(&Core()->StateStats.SysErrs), 0);
}

}  // namespace
