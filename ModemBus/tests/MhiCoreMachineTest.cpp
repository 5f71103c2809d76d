// The MHI engine inside the started bus driver on the simulated machine,
// with the modem's MHI side behind its BAR: instance creation builds it, the
// modem's MSIs reach it through the framework's interrupts, and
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
            auto modem = std::make_shared<sim::MhiModem>(function, behaviour_);
            modem->SetAllOnesReads(sim::mhi::kExecEnv, unansweredExecEnvReads_);
            modem_ = modem;
            return modem;
        });
    }

    unsigned unansweredExecEnvReads_ = 0;
};

TEST_F(MhiCoreMachineTest, EventsFromTheModemReachTheWorkerThreads) {
    behaviour_.executionEnvironment = MHI_EE_AMSS;  // the first M0 hands the hardware rings their elements
    sim::PciFunction* modem = PlugAndWait(mhitest::Modem(0x0304));
    ASSERT_TRUE(Started(modem));
    PMHI_CORE core = &Instance(0)->Core;
    for (ULONG index = 0; index < MHI_WORKER_THREADS; ++index)
        EXPECT_EQ(core->Threads[index].Thread != nullptr, index < 4) << index;
    // RESET posted at creation, READY, then M0 once interrupts are on.
    ASSERT_TRUE(PollUntil([&] { return MhiLoad(&core->MhiState) == MHI_STATE_M0; }));
    EXPECT_EQ(MhiReadCount(&core->Diagnostics.StateHandlerCalls), 3);
    EXPECT_EQ(MhiLoad(&core->CurrentExecEnv), static_cast<ULONG>(MHI_EE_PBL));
    EXPECT_EQ(static_cast<UCHAR>(core->DoorbellMode[14]), 1);

    Model()->Events().Post(2, sim::TransferEvent(0, 4, 1, 101));
    Model()->Events().Post(2, sim::RscEvent(3, 4, 1, 104, 0));
    ASSERT_TRUE(Model()->Events().WaitQuiet());
    EXPECT_TRUE(PollUntil([&] { return MhiReadCount(&core->Threads[3].ItemsHandled) == 2; }));
    EXPECT_GE(MhiReadCount(&core->Diagnostics.Interrupts[0]), 1);
    EXPECT_GE(MhiReadCount(&core->Diagnostics.Interrupts[2]), 1);

    RemoveAndWait(modem);  // release-hardware stops the threads and frees the tables (pool checked at teardown)
}

TEST_F(MhiCoreMachineTest, UnreadableRegistersFailTheStart) {
    const struct {
        const char* what;
        std::uint32_t silentMs;
        unsigned execEnvReads;
        bool starts;
    } cases[] = {
        {"MHICFG answers within 10 s", 7500, 0, true},
        {"MHICFG silent for 10 s", 60000, 0, false},
        {"EXECENV unreadable", 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        behaviour_.registersAfterMs = c.silentMs;
        unansweredExecEnvReads_ = c.execEnvReads;
        sim::PciFunction* modem = nullptr;
        // The register wait polls every 50 ms for 10 s; nothing else runs meanwhile.
        ASSERT_TRUE(mhitest::AdvanceWhile([&] { modem = PlugAndWait(mhitest::Modem(0x0308)); },
                                          mhitest::UptimeReaches(std::min<std::int64_t>(c.silentMs, 10000))));
        EXPECT_EQ(Started(modem), c.starts);
        EXPECT_EQ(mhitest::InstanceCount(), c.starts ? 1u : 0u);
        RemoveAndWait(modem);
    }
}

}  // namespace
