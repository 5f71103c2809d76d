// The MHI state machine of the started bus driver against the simulated
// modem: start-up to READY and M0, the M-states, low power around D3, the
// power framework, SYS_ERR recovery and link loss. Platform time runs at real
// speed; the long waits of the driver (polls of the modem) are jumped.
#include "bus_test_support.h"

#include "MhiEngineHooks.h"
#include "MhiLowPower.h"
#include "MhiRingOps.h"
#include "MhiRings.h"
#include "MhiWorker.h"

#include <algorithm>

#include <plat/pofx.h>
#include <plat/routines.h>

namespace {

using namespace mhitest;
using sim::MhiModem;
using sim::MhiModemBehaviour;
using sim::SysErrReport;
namespace mhi = sim::mhi;

constexpr std::uint64_t kImgTxDb = mhi::kBhiOffset + 0x18;
constexpr ULONG kSlot14 = 14;  // an outbound channel of both families

class MhiStateTest : public BusMachineTest {
protected:
    PMHI_INSTANCE Inst() { return Instance(0); }
    PMHI_CORE Core() { return &Instance(0)->Core; }
    ULONG HostState() { return MhiLoad(&Core()->MhiState); }
    bool HostReaches(ULONG state) { return WaitUntil([&] { return Instance(0) && HostState() == state; }); }

    // Plugs the modem and waits until host and modem are in M0.
    sim::PciFunction* PlugInM0(USHORT deviceId = 0x0308) {
        sim::PciFunction* modem = PlugAndWait(Modem(deviceId));
        if (!Started(modem) || !HostReaches(MHI_STATE_M0)) return nullptr;
        return WaitUntil([&] { return Model()->State() == mhi::kStateM0; }) ? modem : nullptr;
    }
    // What mission-mode entry does for the power supervision.
    void AsInMissionMode() {
        MhiStore(&Core()->CurrentExecEnv, static_cast<ULONG>(MHI_EE_AMSS));
        MhiStartInactivityTimer(Core());
    }
    // The inactivity period passes; the framework's 1 ms idle time-out follows.
    bool IdleToD3(sim::PciFunction* modem) {
        plat::clock::AdvanceMs(static_cast<std::int64_t>(Inst()->InactivityPeriod));
        return WaitUntil([&] {
            plat::clock::AdvanceMs(1);
            return plat::pnp::PowerState(modem->Node()) == PowerDeviceD3;
        });
    }
    bool Wake() { return MhiLeaveLowPower(Inst()) && HostReaches(MHI_STATE_M0); }
    // Work queued on channel 14 while the doorbell may not be written.
    ULONG64 QueueElement() {
        PMHI_CORE core = Core();
        for (PMHI_RING_CONTEXT context : {&core->ChannelContexts[kSlot14], &core->ChannelShadows[kSlot14]})
            context->Config = (context->Config & ~MHI_CHSTATE_MASK) | MHI_CHSTATE_RUNNING;
        MhiRingReserveElement(core, &core->ChannelShadows[kSlot14], Inst()->Layout.TransferRingElements);
        return core->ChannelShadows[kSlot14].WritePointer;
    }
    bool ModemHistoryEndsWith(std::vector<std::uint8_t> tail) {
        const auto history = Model()->StateHistory();
        return history.size() >= tail.size() && std::equal(tail.begin(), tail.end(), history.end() - tail.size());
    }

    plat::clock::ScopedRate realTime_{1.0};
};

TEST_F(MhiStateTest, EachFamilyStartsAndReachesM0AfterD0Entry) {
    for (USHORT deviceId : {0x0304, 0x0306, 0x1009}) {
        SCOPED_TRACE(deviceId);
        sim::PciFunction* modem = PlugInM0(deviceId);
        ASSERT_NE(modem, nullptr);
        const MHI_RING_LAYOUT& layout = Inst()->Layout;
        const std::uint64_t config = Model()->Register(mhi::kMhiCfg);
        EXPECT_EQ((config >> 16) & 0xFF, layout.EventRings);
        EXPECT_EQ(config >> 24, layout.HardwareEventRings);
        EXPECT_LT(Context(0)->BhiVector, Context(0)->MsiMessageCount);  // the modem can raise it
        EXPECT_EQ(Model()->Register(kImgTxDb), Core()->InstanceTag);
        EXPECT_EQ(MhiLoad(&Core()->RequestedMhiState), MHI_NO_REQUESTED_STATE);
        EXPECT_FALSE(Inst()->LowPower);
        EXPECT_TRUE(ModemHistoryEndsWith({mhi::kStateReset, mhi::kStateReady, mhi::kStateM0}));
        EXPECT_EQ(Model()->GetCounters().resets, 0u);
        RemoveAndWait(modem);
        EXPECT_EQ(Model()->State(), mhi::kStateM3);  // before the function left D0
    }
}

TEST_F(MhiStateTest, ModemLeftRunningIsResetFirst) {
    for (bool sysErr : {false, true}) {
        SCOPED_TRACE(sysErr ? "SYSERR" : "M0");
        behaviour_.m0AtPowerOn = !sysErr;
        behaviour_.sysErrAtPowerOn = sysErr;
        sim::PciFunction* modem = PlugInM0();
        ASSERT_NE(modem, nullptr);
        EXPECT_EQ(Model()->GetCounters().resets, 1u);
        EXPECT_EQ(Model()->StateHistory(),
                  (std::vector<std::uint8_t>{sysErr ? mhi::kStateSysErr : mhi::kStateM0, mhi::kStateReset,
                                             mhi::kStateReady, mhi::kStateM0}));
        RemoveAndWait(modem);
    }
}

// READY within 5 s is taken at start; later READY leaves the start to the
// modem's interrupt and the resynchronisation after D0 entry.
TEST_F(MhiStateTest, ReadyLateOrNeverStillStartsTheDevice) {
    const struct {
        const char* what;
        std::uint32_t readyAfterMs;  // 0: never
        std::int64_t pollsEndMs;     // when the host's polling is over
        bool logged;
        ULONG hostState;
    } cases[] = {
        {"READY at 4 s", 4000, 4000, false, MHI_STATE_M0},
        {"READY at 8 s", 8000, 8000, true, MHI_STATE_M0},
        {"never READY", 0, 10000, true, MHI_STATE_SYS_ERR},  // the recovery after D0 entry gives up
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TraceCapture trace;
        behaviour_.readyAfterMs = c.readyAfterMs;
        behaviour_.neverReady = c.readyAfterMs == 0;
        sim::PciFunction* modem = nullptr;
        ASSERT_TRUE(AdvanceWhile([&] { modem = PlugAndWait(Modem(0x0308)); }, UptimeReaches(c.pollsEndMs)));
        plat::pnp::WaitIdle();
        ASSERT_TRUE(Started(modem));
        EXPECT_TRUE(HostReaches(c.hostState));
        EXPECT_EQ(trace.Contains("no READY within 5000 ms"), c.logged);
        EXPECT_EQ(trace.Contains("MHIVER 0x01000000"), c.logged);
        RemoveAndWait(modem);
    }
}

// Failures of the start release everything (the pool is checked at teardown).
TEST_F(MhiStateTest, StartFailsCleanly) {
    const struct {
        const char* what;
        MhiModemBehaviour behaviour;
        std::uint32_t channels;
        std::int64_t waitMs;
        const char* step;
    } cases[] = {
        {"reset never acknowledged", {.readyAfterMs = 0, .ignoreReset = true, .sysErrAtPowerOn = true}, 128, 10000,
         "modem reset"},
        {"READY refused: 0x90 channels", {.readyAfterMs = 0}, 0x90, 5000, "READY not handled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TraceCapture trace;
        behaviour_ = c.behaviour;
        configure_ = [&](MhiModem& modem) { modem.SetRegister(mhi::kMhiCfg, c.channels | (7u << 8)); };
        sim::PciFunction* modem = nullptr;
        ASSERT_TRUE(AdvanceWhile([&] { modem = PlugAndWait(Modem(0x0308)); }, UptimeReaches(c.waitMs)));
        plat::pnp::WaitIdle();
        EXPECT_FALSE(Started(modem));
        EXPECT_EQ(plat::pnp::LastStartStatus(modem->Node()), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(trace.Contains(c.step));
        EXPECT_EQ(InstanceCount(), 0u);
        RemoveAndWait(modem);
    }
}

TEST_F(MhiStateTest, InterruptsAroundD0EntryAndExit) {
    TraceCapture trace;
    sim::PciFunction* modem = PlugInM0();
    ASSERT_NE(modem, nullptr);
    RemoveAndWait(modem);
    EXPECT_TRUE(trace.InOrder({"D0 entry from", "enable MSI 0", "D0 entry: modem MHI state 1, host 1", "M0 requested"}));
    EXPECT_TRUE(trace.InOrder({"M3 requested", "M3 reached", "disable MSI 0", "D0 exit to D3 final"}));
    EXPECT_EQ(plat::pofx::Registrations(), 0u);
}

TEST_F(MhiStateTest, DirectedPowerDownAndUp) {
    sim::PciFunction* modem = PlugInM0();
    ASSERT_NE(modem, nullptr);
    plat::pnp::Node* node = modem->Node();
    ASSERT_TRUE(plat::pofx::Query(node).started);

    ASSERT_TRUE(plat::pofx::RequestDirectedPowerDown(node));
    ASSERT_TRUE(WaitUntil([&] {  // the idle time-out of 1 ms, then D0 exit completes it
        plat::clock::AdvanceMs(1);
        return plat::pofx::Query(node).powerDownsCompleted == 1;
    }));
    // Completed inside the D0 exit: the node is in D3 once that returns.
    EXPECT_TRUE(WaitUntil([&] { return plat::pnp::PowerState(node) == PowerDeviceD3; }));
    EXPECT_EQ(Model()->State(), mhi::kStateM3);
    ASSERT_TRUE(plat::pofx::RequestDirectedPowerDown(node));  // outside D0: at once
    EXPECT_TRUE(WaitUntil([&] { return plat::pofx::Query(node).powerDownsCompleted == 2; }));

    ASSERT_TRUE(plat::pofx::RequestDirectedPowerUp(node));
    EXPECT_TRUE(HostReaches(MHI_STATE_M0));
    EXPECT_TRUE(WaitUntil([&] { return plat::pofx::Query(node).poweredOnReports == 1; }));
    EXPECT_EQ(plat::pnp::PowerState(node), PowerDeviceD0);
    RemoveAndWait(modem);

    plat::routines::SetAvailable("PoFxCompleteDirectedPowerDown", false);  // an older system
    modem = PlugInM0();
    plat::routines::SetAvailable("PoFxCompleteDirectedPowerDown", true);
    ASSERT_NE(modem, nullptr);
    EXPECT_FALSE(plat::pofx::Query(modem->Node()).registered);
}

TEST_F(MhiStateTest, InactivityLeadsToM3AndD3AndQueuedWorkWakesTheModem) {
    sim::PciFunction* modem = PlugInM0();
    ASSERT_NE(modem, nullptr);
    AsInMissionMode();
    ASSERT_TRUE(IdleToD3(modem));
    EXPECT_EQ(HostState(), static_cast<ULONG>(MHI_STATE_M3));
    EXPECT_EQ(Model()->State(), mhi::kStateM3);
    EXPECT_FALSE(Context(0)->InD0);

    const ULONG64 written = QueueElement();
    EXPECT_EQ(Model()->ChannelDoorbellWrites(kSlot14), 0u);
    ASSERT_TRUE(Wake());
    EXPECT_TRUE(WaitUntil([&] { return Model()->ChannelDoorbellWrites(kSlot14) == 1; }));
    EXPECT_EQ(Model()->ChannelDoorbell(kSlot14), written);
    EXPECT_EQ(Model()->Register(kImgTxDb), Core()->InstanceTag);
    EXPECT_EQ(MhiReadCount(&Core()->StateStats.M0Requests), 2);
    EXPECT_TRUE(MhiIsBusy(Core()));  // outbound work outstanding: the inactivity timer stays off
    EXPECT_FALSE(MhiLoad(&Inst()->InactivityTimerArmed));
    EXPECT_EQ(plat::pnp::PowerState(modem->Node()), PowerDeviceD0);
}

// M1 on the modem's own: the host moves it on to M2, and wakes it at once
// when work is outstanding.
TEST_F(MhiStateTest, M1ThenM2AndDeviceWake) {
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "work outstanding" : "idle");
        sim::PciFunction* modem = PlugInM0();
        ASSERT_NE(modem, nullptr);
        if (busy) __atomic_store_n(&Core()->BusyMask, 1, __ATOMIC_SEQ_CST);
        Model()->SetM1After(100);  // only now: the start, or a loaded machine, must not see M0 pass first
        plat::clock::AdvanceMs(100);
        ASSERT_TRUE(WaitUntil([&] { return MhiReadCount(&Core()->StateStats.M2Writes) == 1; }));
        if (busy) {
            EXPECT_TRUE(HostReaches(MHI_STATE_M0));
            EXPECT_TRUE(ModemHistoryEndsWith({mhi::kStateM0, mhi::kStateM1, mhi::kStateM2, mhi::kStateM0}));
            __atomic_store_n(&Core()->BusyMask, 0, __ATOMIC_SEQ_CST);
        } else {
            EXPECT_TRUE(HostReaches(MHI_STATE_M2));
            // The host's state is its own at once; the modem takes the request on its own thread.
            EXPECT_TRUE(WaitUntil([&] { return Model()->State() == mhi::kStateM2; }));
            // An M1 event the modem posted before the host's M2 write, handled after it, is stale.
            const LONG64 handled = MhiReadCount(&Core()->StateStats.StateHandlers[MHI_STATE_M1]);
            Model()->Events().Post(0, sim::StateChangeEvent(mhi::kStateM1));
            ASSERT_TRUE(WaitUntil(
                [&] { return MhiReadCount(&Core()->StateStats.StateHandlers[MHI_STATE_M1]) == handled + 1; }));
            EXPECT_EQ(HostState(), static_cast<ULONG>(MHI_STATE_M2));
            EXPECT_EQ(MhiReadCount(&Core()->StateStats.M2Writes), 1);
        }
        EXPECT_EQ(Model()->GetCounters().deviceWakes, busy ? 1u : 0u);
        RemoveAndWait(modem);
    }
}

// A modem that dropped to M1 on its own (and was moved on to M2) idles the
// device all the same: M3 entry takes it through M0.
TEST_F(MhiStateTest, InactivityInM2ReachesD3) {
    sim::PciFunction* modem = PlugInM0();
    ASSERT_NE(modem, nullptr);
    Model()->SetM1After(100);  // once the host has the modem in M0
    plat::clock::AdvanceMs(100);
    ASSERT_TRUE(HostReaches(MHI_STATE_M2));
    Model()->SetM1After(0);  // no second M1 on a loaded machine between the M0 and the M3 below
    AsInMissionMode();
    ASSERT_TRUE(IdleToD3(modem));
    EXPECT_TRUE(ModemHistoryEndsWith({mhi::kStateM1, mhi::kStateM2, mhi::kStateM0, mhi::kStateM3}));
    EXPECT_EQ(HostState(), static_cast<ULONG>(MHI_STATE_M3));
    ASSERT_TRUE(Wake());
    RemoveAndWait(modem);
}

TEST_F(MhiStateTest, CommandWatchdogPostsSysErr) {
    sim::PciFunction* modem = PlugInM0();
    ASSERT_NE(modem, nullptr);
    PMHI_INSTANCE instance = Inst();
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    Core()->PendingCommands[kSlot14] = {TRUE, MHI_COMMAND_START, static_cast<ULONG64>(now.QuadPart)};
    WdfTimerStart(instance->CommandWatchdogTimer, WDF_REL_TIMEOUT_IN_MS(instance->CommandTimeoutMs));
    instance->CommandWatchdogArmed = TRUE;  // a START the modem never completes
    plat::clock::AdvanceMs(60000);
    ASSERT_TRUE(WaitUntil([&] { return MhiReadCount(&Core()->StateStats.WatchdogExpiries) == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return MhiReadCount(&Core()->StateStats.Recoveries) == 1; }));
    EXPECT_TRUE(HostReaches(MHI_STATE_M0));
    EXPECT_EQ(Model()->GetCounters().resets, 1u);
    EXPECT_FALSE(Core()->PendingCommands[kSlot14].Pending);  // rewound
}

TEST_F(MhiStateTest, SysErrInEachStateIsRecovered) {
    const struct {
        const char* what;
        ULONG hostState;
        SysErrReport report;
    } cases[] = {
        {"M0, status only", MHI_STATE_M0, SysErrReport::Status},
        {"M0, state event", MHI_STATE_M0, SysErrReport::StateEvent},
        {"M2", MHI_STATE_M2, SysErrReport::Status},
        {"M3 in D3, found at D0 entry", MHI_STATE_M3, SysErrReport::Status},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::PciFunction* modem = PlugInM0();
        ASSERT_NE(modem, nullptr);
        if (c.hostState == MHI_STATE_M2) {
            Model()->SetM1After(100);  // once the host has the modem in M0
            plat::clock::AdvanceMs(100);
        }
        if (c.hostState == MHI_STATE_M3) {
            AsInMissionMode();
            ASSERT_TRUE(IdleToD3(modem));
        }
        ASSERT_TRUE(HostReaches(c.hostState));
        if (c.hostState == MHI_STATE_M2) {
            // The modem's M2 report handled first: an interrupt still queued for it would take in
            // SYS_ERR's bare one, and the driver reads MHISTATUS only on an interrupt without events.
            ASSERT_TRUE(WaitUntil([&] { return MhiReadCount(&Core()->StateStats.StateHandlers[MHI_STATE_M2]) > 0; }));
            Model()->SetM1After(0);  // the recovered modem stays in M0 for the host to see it there
        }
        TraceCapture trace;
        Model()->RaiseSysErr(c.report);
        if (c.hostState == MHI_STATE_M3) {
            ASSERT_TRUE(MhiLeaveLowPower(Inst()));
        }
        ASSERT_TRUE(WaitUntil([&] { return MhiReadCount(&Core()->StateStats.Recoveries) == 1; }));
        EXPECT_TRUE(HostReaches(MHI_STATE_M0));
        EXPECT_TRUE(WaitUntil([&] {
            return trace.InOrder({"SYS_ERR in", "recovery power-up with reset", "rewound", "MHI state READY",
                                  "MHI state M0"});
        })) << trace.Text();
        const auto history = Model()->StateHistory();  // after the SYS_ERR: RESET, READY, M0
        const auto after = std::find(history.rbegin(), history.rend(), mhi::kStateSysErr).base();
        const std::vector<std::uint8_t> recovered(after, history.end());
        ASSERT_GE(recovered.size(), 3u);
        EXPECT_EQ(std::vector<std::uint8_t>(recovered.begin(), recovered.begin() + 3),
                  (std::vector<std::uint8_t>{mhi::kStateReset, mhi::kStateReady, mhi::kStateM0}));
        EXPECT_EQ((Model()->Register(mhi::kMhiCfg) >> 16) & 0xFF, Inst()->Layout.EventRings);  // written again
        EXPECT_EQ(MhiLoad(&Core()->CurrentExecEnv), static_cast<ULONG>(MHI_EE_ERROR));  // until the modem's next EE
        RemoveAndWait(modem);
    }
}

// Recovery rewinds the rings only once every other worker thread has left
// its batch; one that never does fails the recovery instead, and so does a
// reset the modem never acknowledges. A later SYS_ERR is handled again.
TEST_F(MhiStateTest, RecoveryWaitsForWorkersAndOutlastsAModemThatIgnoresTheReset) {
    sim::PciFunction* modem = PlugInM0();
    ASSERT_NE(modem, nullptr);
    PMHI_CORE core = Core();
    for (bool released : {true, false}) {
        SCOPED_TRACE(released ? "worker finishes" : "worker stays busy");
        TraceCapture trace;
        ASSERT_EQ(MhiOsWaitForObject(&core->CommandMutex, MHI_OS_WAIT_FOREVER), MHI_STATUS_SUCCESS);
        Model()->Events().Post(0, sim::CommandCompletionEvent(core->CommandShadow->RingBase, 1));
        ASSERT_TRUE(WaitUntil([&] { return MhiThreadState(&core->Threads[1]) == MHI_THREAD_BUSY; }));
        const LONG64 recoveries = MhiReadCount(&core->StateStats.Recoveries);
        Model()->RaiseSysErr(SysErrReport::Status);
        ASSERT_TRUE(WaitUntil([&] {
            return MhiReadCount(&core->StateStats.Recoveries) > recoveries && plat::clock::EarliestWaiterDeadline() != 0;
        })) << trace.Text();
        EXPECT_EQ(HostState(), static_cast<ULONG>(MHI_STATE_SYS_ERR));  // not rewound under the busy worker
        if (released) {
            MhiOsReleaseMutex(&core->CommandMutex);
            EXPECT_TRUE(HostReaches(MHI_STATE_M0));
        } else {
            ASSERT_TRUE(AdvanceUntil([&] { return trace.Contains("pause abandoned"); }));
            MhiOsReleaseMutex(&core->CommandMutex);
            EXPECT_TRUE(WaitUntil([&] { return trace.Contains("SYS_ERR recovery failed"); }));
        }
    }

    TraceCapture trace;
    Model()->SetIgnoreReset(true);
    Model()->RaiseSysErr(SysErrReport::Status);  // from the failed state: handled again
    ASSERT_TRUE(AdvanceUntil([&] { return trace.Contains("SYS_ERR recovery failed"); }));
    EXPECT_TRUE(trace.Contains("MHI reset not acknowledged"));
    EXPECT_EQ(HostState(), static_cast<ULONG>(MHI_STATE_SYS_ERR));
    Model()->SetIgnoreReset(false);
    Model()->RaiseSysErr(SysErrReport::Status);
    EXPECT_TRUE(HostReaches(MHI_STATE_M0));
}

TEST_F(MhiStateTest, LinkLossFromAllOnesAndFromConfigurationSpace) {
    sim::PciFunction* modem = PlugInM0();
    ASSERT_NE(modem, nullptr);
    const struct {
        const char* what;
        std::function<void()> fault;
        BOOLEAN down;
    } cases[] = {
        {"link up", [] {}, FALSE},
        {"other device id", [&] { modem->SetConfigIds(sim::kModemVendorId, 0x0306); }, TRUE},
        {"short header", [&] { modem->SetShortConfigReads(32, 1); }, TRUE},
        {"vendor id 0xFFFF", [&] { modem->SetConfigAllOnesFor(std::chrono::milliseconds(1000)); }, TRUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.fault();
        EXPECT_EQ(MhiIsLinkDown(Inst()), c.down);
        modem->ClearConfigIds();
        modem->ClearShortConfigReads();
        modem->SetConfigAllOnesFor(std::chrono::milliseconds(0));
    }

    AsInMissionMode();
    ASSERT_TRUE(IdleToD3(modem));
    TraceCapture trace;
    modem->SetLinkDown(true);
    MhiLeaveLowPower(Inst());  // D0 entry reads MHISTATUS all ones
    EXPECT_TRUE(HostReaches(MHI_STATE_SYS_ERR));
    EXPECT_TRUE(WaitUntil([&] { return trace.Contains("link lost"); }));
    EXPECT_EQ(MhiLoad(&Core()->CurrentExecEnv), static_cast<ULONG>(MHI_EE_ERROR));
    modem->SetLinkDown(false);
}

}  // namespace
