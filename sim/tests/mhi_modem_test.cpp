// The modem's MHI behaviour on a frozen platform clock: power-on timing, the
// reset handshake, the M-states the host drives, M1 on its own, SYS_ERR.
#include <sim/mhi_modem.h>
#include <sim/pci_function.h>

#include <plat/clock.h>
#include <plat/fault.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace sim {
namespace {

using namespace mhi;

constexpr std::uint64_t kBar = 0x0000007200000000ull;

bool Eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class MhiModemTest : public ::testing::Test {
protected:
    void SetUp() override { plat::fault::Take(); }
    void TearDown() override {
        if (modem_) modem_->Stop();
        EXPECT_TRUE(plat::fault::Take().empty());
    }

    MhiModem& PowerOn(const MhiModemBehaviour& behaviour) {
        modem_ = std::make_shared<MhiModem>(function_, behaviour);
        modem_->SetMsiSink([this](unsigned vector) {
            if (vector == 0) ++msis_;
        });
        return *modem_;
    }
    std::uint32_t Status() { return static_cast<std::uint32_t>(modem_->Read(kMhiStatus, 4)); }
    static std::uint32_t StateOf(std::uint32_t status) { return (status >> kStateShift) & 0xFF; }
    void RequestState(std::uint8_t state) { modem_->Write(kMhiCtrl, 4, std::uint64_t{state} << kStateShift); }

    plat::clock::ScopedRate frozen_{0.0};
    PciFunction function_{ModemDescription{}, kBar};
    std::shared_ptr<MhiModem> modem_;
    std::atomic<int> msis_{0};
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
    MhiModem& modem = PowerOn({.readyAfterMs = 0, .m1AfterMs = 40});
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
    ASSERT_TRUE(Eventually([&] { return modem.State() == kStateM1; }));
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
        msis_ = 0;
        MhiModem& modem = PowerOn({.readyAfterMs = 10, .resetAckAfterMs = 0});
        plat::clock::AdvanceMs(10);
        ASSERT_TRUE(Eventually([&] { return msis_ == 1; }));  // READY's
        RequestState(kStateM0);
        modem.RaiseSysErr(how);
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

}  // namespace
}  // namespace sim
