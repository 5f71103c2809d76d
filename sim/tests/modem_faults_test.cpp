// Faults from the configuration on a modem, on a stopped platform clock:
// SYS_ERR at a time or in an environment, the link lost and back, what the
// plan fixes from power-on.
#include <sim/modem_faults.h>
#include <sim/pci_function.h>

#include <plat/clock.h>
#include <plat/fault.h>

#include <gtest/gtest.h>

namespace sim {
namespace {

using namespace mhi;
using Strings = std::vector<std::string>;

constexpr std::uint64_t kBar = 0x0000007400000000ull;

class ModemFaultsTest : public ::testing::Test {
protected:
    void SetUp() override { plat::fault::Take(); }
    void TearDown() override {
        if (faults_) faults_->Stop();
        if (boot_) boot_->Stop();
        if (channels_) channels_->Stop();
        if (modem_) modem_->Stop();
        EXPECT_TRUE(plat::fault::Take().empty());
        EXPECT_EQ(TakeHostViolationReport(), "");
    }
    void Start(const ModemFaultPlan& plan) {
        MhiModemBehaviour behaviour{.readyAfterMs = 0};
        ModemFaults::ShapeBehaviour(plan, behaviour);
        modem_ = std::make_shared<MhiModem>(function_, behaviour);
        modem_->SetMsiSink([](unsigned) {});
        channels_ = std::make_unique<MhiChannelEngine>(*modem_);
        boot_ = std::make_unique<MhiBoot>(*modem_, MhiBootBehaviour{.autoBoot = false});
        faults_ = std::make_unique<ModemFaults>(plan, function_, *modem_, *channels_, *boot_);
    }
    void Advance(int ms) {
        plat::clock::AdvanceMs(ms);
        faults_->WaitSettled();
    }

    plat::clock::ScopedRate frozen_{0.0};
    PciFunction function_{ModemDescription{}, kBar};
    std::shared_ptr<MhiModem> modem_;
    std::unique_ptr<MhiChannelEngine> channels_;
    std::unique_ptr<MhiBoot> boot_;
    std::unique_ptr<ModemFaults> faults_;
};

TEST_F(ModemFaultsTest, SysErrAtATimeAndInAnEnvironment) {
    Start({.sysErrAtMs = 100, .sysErrReport = ModemFaultPlan::SysErrReport::Status});
    Advance(99);
    EXPECT_TRUE(faults_->Fired().empty());
    Advance(1);
    EXPECT_EQ(faults_->Fired(), Strings{"SYS_ERR in PBL (MHISTATUS only)"});
    EXPECT_EQ(modem_->State(), kStateSysErr);
    TearDown();

    Start({.sysErrInEnvironment = kEeAmss, .sysErrAfterMs = 20});
    modem_->Write(kMhiCtrl, 4, std::uint64_t{kStateM0} << kStateShift);  // the host has it in M0
    boot_->Enter(kEeSbl);
    Advance(100);
    EXPECT_TRUE(faults_->Fired().empty());
    boot_->Enter(kEeAmss);
    Advance(19);
    EXPECT_TRUE(faults_->Fired().empty());
    Advance(1);
    EXPECT_EQ(faults_->Fired(), Strings{"SYS_ERR in AMSS (state-change event)"});
    boot_->Enter(kEeSbl);
    boot_->Enter(kEeAmss);  // once only
    Advance(100);
    EXPECT_EQ(faults_->Fired().size(), 1u);
}

// The link goes and comes back, counted from plug or from mission mode: in
// between the function reads all ones and the modem reaches no host memory;
// back, the modem asks to be reset.
TEST_F(ModemFaultsTest, LinkLostAndBack) {
    for (const std::optional<std::uint8_t> environment : {std::optional<std::uint8_t>{}, std::optional<std::uint8_t>{kEeAmss}}) {
        SCOPED_TRACE(environment ? "in mission mode" : "from plug");
        Start({.linkDownAtMs = 50, .linkDownForMs = 200, .linkDownInEnvironment = environment});
        if (environment) {
            Advance(100);
            EXPECT_FALSE(function_.LinkDown());
            modem_->Write(kMhiCtrl, 4, std::uint64_t{kStateM0} << kStateShift);  // the host has it in M0
            boot_->Enter(kEeAmss);
        }
        Advance(49);
        EXPECT_FALSE(function_.LinkDown());
        Advance(1);
        EXPECT_TRUE(function_.LinkDown());
        Advance(199);
        EXPECT_TRUE(function_.LinkDown());
        Advance(1);
        EXPECT_FALSE(function_.LinkDown());
        EXPECT_EQ(modem_->State(), kStateSysErr);
        EXPECT_EQ(faults_->Fired(), (Strings{"link lost for 200 ms", "link back; the modem reports a system error"}));
        TearDown();
    }
}

TEST_F(ModemFaultsTest, PlanShapesThePowerOnBehaviour) {
    MhiModemBehaviour behaviour;
    ModemFaults::ShapeBehaviour({.ignoreReset = true, .readyAfterMs = 7000, .neverReady = true, .refuseM3 = true,
                                 .d3Cold = true, .bhiOffset = 0x1000},
                                behaviour);
    EXPECT_TRUE(behaviour.ignoreReset);
    EXPECT_EQ(behaviour.readyAfterMs, 7000u);
    EXPECT_TRUE(behaviour.neverReady);
    EXPECT_FALSE(behaviour.refuseM0);
    EXPECT_TRUE(behaviour.refuseM3);
    EXPECT_TRUE(behaviour.loseStateInD3);
    EXPECT_EQ(behaviour.bhiOffset, 0x1000u);
}

}  // namespace
}  // namespace sim
