// The modem's MHI behaviour on a frozen platform clock: power-on timing, the
// reset handshake, the M-states the host drives, M1 on its own, SYS_ERR.
#include <sim/mhi_modem.h>
#include <sim/pci_function.h>

#include <plat/clock.h>
#include <plat/fault.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace sim {
namespace {

using namespace mhi;

constexpr std::uint64_t kBar = 0x0000007200000000ull;

class MhiModemTest : public ::testing::Test {
protected:
    void SetUp() override { plat::fault::Take(); }
    void TearDown() override {
        if (modem_) modem_->Stop();
        EXPECT_TRUE(plat::fault::Take().empty());
        EXPECT_EQ(TakeHostViolationReport(), "");
    }

    MhiModem& PowerOn(const MhiModemBehaviour& behaviour) {
        modem_ = std::make_shared<MhiModem>(function_, behaviour);
        modem_->SetMsiSink([this](unsigned vector) {
            std::lock_guard lock(mutex_);
            if (vector == 0) ++msis_;
            changed_.notify_all();
        });
        modem_->AddChangeListener([this](const DeviceChange& change) {
            std::lock_guard lock(mutex_);
            if (change.kind == DeviceChange::Kind::StateEntered) entered_.push_back(change.state);
            changed_.notify_all();
        });
        return *modem_;
    }
    // The modem's own thread acts on what the clock reached: wait for its interrupt or state.
    bool Eventually(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return condition(); });
        return true;
    }
    int Msis() {
        std::lock_guard lock(mutex_);
        return msis_;
    }
    std::uint32_t Status() { return static_cast<std::uint32_t>(modem_->Read(kMhiStatus, 4)); }
    static std::uint32_t StateOf(std::uint32_t status) { return (status >> kStateShift) & 0xFF; }
    void RequestState(std::uint8_t state) { modem_->Write(kMhiCtrl, 4, std::uint64_t{state} << kStateShift); }

    plat::clock::ScopedRate frozen_{0.0};
    PciFunction function_{ModemDescription{}, kBar};
    std::shared_ptr<MhiModem> modem_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int msis_ = 0;                        // vector 0
    std::vector<std::uint8_t> entered_;  // every state entered, as the listeners heard it
};

TEST_F(MhiModemTest, PowerOnAnswersLateThenBecomesReadyWithAnInterrupt) {
    MhiModem& modem = PowerOn({.registersAfterMs = 100, .readyAfterMs = 50, .executionEnvironment = 2});
    EXPECT_EQ(modem.Read(kMhiCfg, 4), 0xFFFFFFFFu);
    plat::clock::AdvanceMs(100);
    EXPECT_EQ(modem.Read(kMhiCfg, 4), 128u | (7u << 8));
    EXPECT_EQ(modem.Read(kExecEnv, 4), 2u);
    EXPECT_EQ(Status() & kStatusReady, 0u);
    plat::clock::AdvanceMs(50);  // nobody reads: the modem's own thread raises READY's interrupt
    ASSERT_TRUE(Eventually([&] { return msis_ == 1; }));
    EXPECT_EQ(Status(), kStatusReady | (kStateReady << kStateShift));
}

TEST_F(MhiModemTest, ResetHandshakeForgetsTheHostsRegisters) {
    MhiModem& modem = PowerOn({.readyAfterMs = 20, .resetAckAfterMs = 30, .m0AtPowerOn = true});
    EXPECT_EQ(StateOf(Status()), kStateM0);
    modem.Write(kMhiCfg, 4, (7u << 16) | (6u << 24));
    modem.Write(kEcaBap, 8, 0x1234000);
    modem.Write(kMhiCtrl, 4, kCtrlReset | (kStateM0 << kStateShift));
    EXPECT_EQ(Status(), 0u);
    EXPECT_EQ(modem.Read(kMhiCtrl, 4) & kCtrlReset, kCtrlReset);
    EXPECT_EQ(modem.Read(kEcaBap, 8), 0u);
    EXPECT_EQ(modem.Read(kMhiCfg, 4) >> 16, 0u);
    plat::clock::AdvanceMs(30);
    EXPECT_EQ(modem.Read(kMhiCtrl, 4), 0u);
    EXPECT_EQ(Status() & kStatusReady, 0u);
    plat::clock::AdvanceMs(20);
    EXPECT_EQ(Status(), kStatusReady | (kStateReady << kStateShift));
    EXPECT_EQ(modem.GetCounters().resets, 1u);

    modem.SetIgnoreReset(true);
    modem.Write(kMhiCtrl, 4, kCtrlReset);
    plat::clock::AdvanceMs(10000);
    EXPECT_EQ(modem.Read(kMhiCtrl, 4) & kCtrlReset, kCtrlReset);
    EXPECT_EQ(modem.GetCounters().resetsIgnored, 1u);
}

TEST_F(MhiModemTest, MStatesFollowTheHostAndTheDeviceWakeDoorbell) {
    MhiModem& modem = PowerOn({.readyAfterMs = 0, .m1AfterMs = 40, .m3EntryMs = 0});
    ASSERT_EQ(StateOf(Status()), kStateReady);
    RequestState(kStateM3);  // not from READY
    EXPECT_EQ(modem.State(), kStateReady);
    RequestState(kStateM0);
    EXPECT_EQ(StateOf(Status()), kStateM0);

    plat::clock::AdvanceMs(30);
    modem.Write(kChannelDoorbells + 14 * 8, 8, 0x5000);  // traffic keeps it in M0
    plat::clock::AdvanceMs(30);
    EXPECT_EQ(StateOf(Status()), kStateM0);
    plat::clock::AdvanceMs(10);
    ASSERT_TRUE(Eventually([&] { return !entered_.empty() && entered_.back() == kStateM1; }));
    RequestState(kStateM2);
    EXPECT_EQ(StateOf(Status()), kStateM2);
    modem.Write(kChannelDoorbells + kDeviceWakeDoorbell * 8, 8, 1);
    EXPECT_EQ(StateOf(Status()), kStateM0);
    EXPECT_EQ(modem.GetCounters().deviceWakes, 1u);

    RequestState(kStateM3);
    plat::clock::AdvanceMs(1000);  // no M1 from M3
    EXPECT_EQ(StateOf(Status()), kStateM3);
    RequestState(kStateM0);
    EXPECT_EQ(modem.StateHistory(), (std::vector<std::uint8_t>{kStateReset, kStateReady, kStateM0, kStateM1, kStateM2,
                                                               kStateM0, kStateM3, kStateM0}));
}

TEST_F(MhiModemTest, SysErrAndItsReset) {
    for (SysErrReport how : {SysErrReport::Status, SysErrReport::StateEvent}) {
        {
            std::lock_guard lock(mutex_);
            msis_ = 0;
        }
        MhiModem& modem = PowerOn({.readyAfterMs = 10, .resetAckAfterMs = 0});
        plat::clock::AdvanceMs(10);
        ASSERT_TRUE(Eventually([&] { return msis_ == 1; }));  // READY's
        RequestState(kStateM0);
        const std::uint64_t epoch = modem.Epoch();
        modem.RaiseSysErr(how);
        EXPECT_GT(modem.Epoch(), epoch);  // the work under way is dropped
        EXPECT_EQ(Status(), kStatusSysErr | (kStateSysErr << kStateShift));
        EXPECT_EQ(modem.Read(kMhiError, 4), 1u);
        if (how == SysErrReport::Status) {
            EXPECT_TRUE(Eventually([&] { return msis_ == 2; }));  // a bare one: the event rings are not set up here
        }
        modem.Write(kMhiCtrl, 4, kCtrlReset);
        plat::clock::AdvanceMs(10);
        EXPECT_EQ(Status(), kStatusReady | (kStateReady << kStateShift));
        modem.Stop();
    }
    PowerOn({.sysErrAtPowerOn = true});
    EXPECT_EQ(Status() & kStatusSysErr, kStatusSysErr);
    plat::clock::AdvanceMs(10000);
    EXPECT_EQ(Status() & kStatusReady, 0u);  // only a reset brings it back
}

// A SoC reset, a return to the primary boot loader and power lost in D3cold
// all start the modem over: RESET in PBL, the host's registers forgotten, the
// work under way in an older epoch, then READY with its interrupt.
TEST_F(MhiModemTest, RebootsStartOverFromResetToReady) {
    const struct {
        const char* name;
        std::function<void(MhiModem&)> reboot;
    } cases[] = {
        {"SoC reset", [](MhiModem& modem) { modem.Write(kSocReset, 4, kSocResetBit); }},
        {"PBL", [](MhiModem& modem) { modem.Reboot(); }},
        {"D3cold",
         [](MhiModem& modem) {
             modem.SetLoseStateInD3(true);
             modem.PowerStateChanged(PowerDeviceD3);
             modem.PowerStateChanged(PowerDeviceD0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex_);
            msis_ = 0;
        }
        MhiModem& modem = PowerOn({.readyAfterMs = 20, .executionEnvironment = kEeAmss});
        plat::clock::AdvanceMs(20);
        ASSERT_TRUE(Eventually([&] { return msis_ == 1; }));
        RequestState(kStateM0);
        modem.Write(kEcaBap, 8, 0x1234000);
        const std::uint64_t epoch = modem.Epoch();

        c.reboot(modem);
        EXPECT_EQ(Status(), 0u);
        EXPECT_EQ(modem.Read(kExecEnv, 4), kEePbl);
        EXPECT_EQ(modem.Read(kEcaBap, 8), 0u);
        EXPECT_EQ(modem.Read(kSocReset, 4), 0u);
        EXPECT_GT(modem.Epoch(), epoch);
        plat::clock::AdvanceMs(20);
        ASSERT_TRUE(Eventually([&] { return msis_ == 2; }));
        EXPECT_EQ(Status(), kStatusReady | (kStateReady << kStateShift));
        EXPECT_EQ(modem.GetCounters().reboots, 1u);
        modem.Stop();
    }
}

TEST_F(MhiModemTest, RefusedRequestsAndDoorbellsInM1) {
    MhiModem& modem = PowerOn({.readyAfterMs = 0, .m1AfterMs = 10, .refuseM0 = true});
    RequestState(kStateM0);
    EXPECT_EQ(modem.State(), kStateReady);
    modem.SetRefuseM0(false);
    RequestState(kStateM0);
    EXPECT_EQ(modem.State(), kStateM0);
    modem.SetRefuseM3(true);
    RequestState(kStateM3);
    EXPECT_EQ(modem.State(), kStateM0);
    EXPECT_EQ(modem.GetCounters().requestsRefused, 2u);

    plat::clock::AdvanceMs(10);
    ASSERT_TRUE(Eventually([&] { return !entered_.empty() && entered_.back() == kStateM1; }));
    modem.Write(kChannelDoorbells + 14 * 8, 8, 0x5000);  // a doorbell in M1 brings the modem back
    EXPECT_EQ(modem.State(), kStateM0);
    EXPECT_EQ(modem.GetCounters().deviceWakes, 1u);
}

// M3 comes a moment after the request: a doorbell that crossed the request
// is still taken; one rung in M3 is the host's mistake, and lost.
TEST_F(MhiModemTest, DoorbellsCrossingTheM3RequestAreTakenLaterOnesAreNot) {
    MhiModem& modem = PowerOn({.readyAfterMs = 0, .m3EntryMs = 2});
    RequestState(kStateM0);
    RequestState(kStateM3);
    modem.Write(kChannelDoorbells + 14 * 8, 8, 0x5000);
    EXPECT_EQ(modem.ChannelDoorbellWrites(14), 1u);
    plat::clock::AdvanceMs(2);
    EXPECT_EQ(StateOf(Status()), kStateM3);
    modem.Write(kChannelDoorbells + 14 * 8, 8, 0x5010);
    EXPECT_EQ(modem.ChannelDoorbellWrites(14), 1u);
    EXPECT_EQ(CountHostViolations(TakeHostViolations(), HostViolation::WrongState), 1u);
}

// Doorbells the modem took and has not served yet (its channel engine is
// behind) are served before it enters M3: it touches no host memory in M3,
// which the host may release once it sees M3.
TEST_F(MhiModemTest, M3WaitsForTheDoorbellsTakenBeforeIt) {
    MhiModem& modem = PowerOn({.readyAfterMs = 0, .m3EntryMs = 2});
    RequestState(kStateM0);
    modem.BeginWork();
    RequestState(kStateM3);
    plat::clock::AdvanceMs(2);
    EXPECT_EQ(StateOf(Status()), kStateM0);
    modem.EndWork();
    ASSERT_TRUE(Eventually([&] { return !entered_.empty() && entered_.back() == kStateM3; }));
}

TEST_F(MhiModemTest, BootHostInterfaceWhereBhiOffSays) {
    MhiModem& modem = PowerOn({.executionEnvironment = kEeSbl, .bhiOffset = 0x1000});
    EXPECT_EQ(modem.Read(kBhiOff, 4), 0x1000u);
    EXPECT_EQ(modem.Read(0x1000 + 0x28, 4), kEeSbl);  // the block's EXECENV follows the register
    modem.SetExecEnv(kEeAmss);
    EXPECT_EQ(modem.Read(0x1000 + 0x28, 4), kEeAmss);
}

}  // namespace
}  // namespace sim
