// The MHI engine inside the started bus driver on the simulated machine,
// with the modem's MHI device side behind its BAR: instance creation builds
// it, the modem's MSIs reach it through the framework's interrupts, and
// release-hardware takes it down.
#include "MhiCoreRig.h"
#include "bus_test_support.h"

namespace {

using mhitest::PollUntil;

class MhiCoreMachineTest : public mhitest::BusMachineTest {
protected:
    void SetUp() override {
        BusMachineTest::SetUp();
        machine_.SetRegisterModelFactory([this](sim::PciFunction& function) {
            auto device = std::make_shared<sim::MhiDevice>(function);
            device->SetAllOnesReads(sim::mhi::kMhiCfg, unansweredConfigReads_);
            device->SetAllOnesReads(sim::mhi::kExecEnv, unansweredExecEnvReads_);
            device_ = device;
            return device;
        });
    }
    void TearDown() override {
        if (device_) device_->Stop();  // no MSI once the function goes
        device_.reset();
        BusMachineTest::TearDown();
    }

    std::shared_ptr<sim::MhiDevice> device_;
    unsigned unansweredConfigReads_ = 0;
    unsigned unansweredExecEnvReads_ = 0;
};

TEST_F(MhiCoreMachineTest, EventsFromTheModemReachTheWorkerThreads) {
    sim::PciFunction* modem = PlugAndWait(mhitest::Modem(0x0304));
    ASSERT_TRUE(Started(modem));
    PMHI_CORE core = &Instance(0)->Core;
    for (ULONG index = 0; index < MHI_WORKER_THREADS; ++index)
        EXPECT_EQ(core->Threads[index].Thread != nullptr, index < 4) << index;
    // Instance creation posted RESET to the state thread.
    ASSERT_TRUE(PollUntil([&] { return MhiReadCount(&core->Diagnostics.StateHandlerCalls) == 1; }));
    EXPECT_EQ(MhiLoad(&core->CurrentExecEnv), static_cast<ULONG>(MHI_EE_PBL));
    EXPECT_EQ(static_cast<UCHAR>(core->DoorbellMode[14]), 1);

    ASSERT_EQ(mhitest::ProgramLikeReady(core), 0u);
    device_->Events().Post(0, sim::StateChangeEvent(MHI_STATE_M0));
    device_->Events().Post(2, sim::TransferEvent(0, 4, 1, 101));
    device_->Events().Post(2, sim::RscEvent(3, 4, 1, 104, 0));
    ASSERT_TRUE(device_->Events().WaitQuiet());
    EXPECT_TRUE(PollUntil([&] { return MhiReadCount(&core->Diagnostics.StateHandlerCalls) == 2; }));
    EXPECT_TRUE(PollUntil([&] { return MhiReadCount(&core->Threads[3].ItemsHandled) == 2; }));
    EXPECT_GE(MhiReadCount(&core->Diagnostics.Interrupts[0]), 1);
    EXPECT_GE(MhiReadCount(&core->Diagnostics.Interrupts[2]), 1);
    EXPECT_EQ(modem->GetCounters().msisDropped, 0u);

    RemoveAndWait(modem);  // release-hardware stops the threads and frees the tables (pool checked at teardown)
}

TEST_F(MhiCoreMachineTest, UnreadableRegistersFailTheStart) {
    const struct {
        const char* what;
        unsigned configReads, execEnvReads;
        bool starts;
    } cases[] = {
        {"MHICFG answers within 10 s", 150, 0, true},
        {"MHICFG silent for 10 s", 1000, 0, false},
        {"EXECENV unreadable", 0, 1, false},
    };
    plat::clock::ScopedRate fast(200.0);  // ten platform seconds of polling in 50 real milliseconds
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unansweredConfigReads_ = c.configReads;
        unansweredExecEnvReads_ = c.execEnvReads;
        sim::PciFunction* modem = PlugAndWait(mhitest::Modem(0x0308));
        EXPECT_EQ(Started(modem), c.starts);
        EXPECT_EQ(mhitest::InstanceCount(), c.starts ? 1u : 0u);
        RemoveAndWait(modem);
        device_->Stop();
    }
}

}  // namespace
