// SYS_ERR, link loss and teardown on the started bus driver: in every
// execution environment what is announced, which children stay, and that the
// modem's next environment is announced (and served) after the recovery, or
// the device is failed where the function has gone; a lost link announced
// once; a teardown that waits for a busy worker.
#include "ioctl_rig.h"
#include "transfer_rig.h"

#include "MhiRingOps.h"

#include <numeric>

namespace {

using mhitest::Announcements;
using mhitest::TraceCapture;
using mhitest::WaitUntil;
using sim::SysErrReport;
namespace mhi = sim::mhi;

// What PnP did with the devices, in order.
class PnpEvents {
public:
    PnpEvents()
        : token_(plat::pnp::Subscribe([this](const plat::pnp::Event& event) {
              std::lock_guard lock(mutex_);
              if (event.kind == plat::pnp::EventKind::Removed) text_ += "removed: " + event.detail + "\n";
              if (event.kind == plat::pnp::EventKind::AddDevice && !text_.empty()) text_ += "added after\n";
          })) {}
    ~PnpEvents() { plat::pnp::Unsubscribe(token_); }
    bool Contains(const std::string& part) { return Text().find(part) != std::string::npos; }
    std::string Text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
    int token_;
};

class MhiFailureTest : public mhitest::IoctlTest {
protected:
    // A modem with `messages` MSI messages, in M0 in its primary boot loader.
    bool PlugWith(unsigned messages) {
        if (!announcing_ && !(announcing_ = announcements.Register())) return false;
        sim::ModemDescription description = mhitest::Modem(0x0308);
        description.msiMessages = messages;
        modem_ = PlugAndWait(description);
        return Started(modem_) && WaitUntil([&] { return MhiLoad(&Core()->MhiState) == MHI_STATE_M0; });
    }
    // The modem moves on from its primary boot loader to `ee`.
    bool Reach(UCHAR ee) {
        switch (ee) {
        case MHI_EE_PBL: return true;
        case MHI_EE_SBL: return Announce(MHI_EE_SBL) && WaitChildren(modem_, 1);
        case MHI_EE_AMSS: return ToMissionMode();
        case MHI_EE_EDL: return Announce(MHI_EE_EDL) && WaitChildren(modem_, 1);
        case MHI_EE_FP: return Announce(MHI_EE_EDL) && Announce(MHI_EE_FP) && WaitChildren(modem_, 1);
        default: return false;
        }
    }
    // A SYS_ERR the modem reports `how`; a silent one reaches the host with the
    // modem's next event (a report of M2, which the host only counts).
    void RaiseSysErr(SysErrReport how) {
        device_->RaiseSysErr(how);
        if (how == SysErrReport::Silent) device_->Events().Post(0, sim::StateChangeEvent(mhi::kStateM2));
    }
    bool DownloadImage() {
        std::vector<UCHAR> image(4096);
        std::iota(image.begin(), image.end(), UCHAR{1});
        return Send(IOCTL_MHI_DOWNLOAD_IMAGE, image.data(), image.size(), nullptr, 0).status == STATUS_SUCCESS;
    }
    // What the object heard since `from`, repeats of one value taken as one.
    std::vector<ULONG> HeardSince(size_t from) {
        const auto object = announcements.Object();
        std::vector<ULONG> heard;
        for (size_t i = from; i < object.size(); ++i)
            if (heard.empty() || heard.back() != object[i]) heard.push_back(object[i]);
        return heard;
    }
    bool Heard(size_t from, const std::vector<ULONG>& expected) {
        return WaitUntil([&] { return HeardSince(from) == expected; });
    }
    bool Running(std::initializer_list<unsigned> channels) {
        return WaitUntil([&] {
            for (unsigned channel : channels)
                if (!channels_->Running(channel)) return false;
            return true;
        });
    }
};

// SYS_ERR in each environment, reported each way and in both dispatch modes.
// The modem comes back where it was; the primary boot loader and emergency
// download move on once they took an image. A flash programmer whose
// function has gone from the bus is failed and restarted instead.
TEST_F(MhiFailureTest, SysErrInEveryEnvironment) {
    struct Row {
        const char* what;
        UCHAR ee;
        unsigned messages;
        SysErrReport report;
        bool linkDown;
        std::vector<ULONG> heard;  // on the callback object from the SYS_ERR on
        size_t children;
    };
    const Row rows[] = {
        {"PBL", MHI_EE_PBL, 1, SysErrReport::Status, false, {255, 1, 2}, 2},
        {"SBL", MHI_EE_SBL, 8, SysErrReport::Silent, false, {255, 1}, 1},
        {"AMSS", MHI_EE_AMSS, 1, SysErrReport::StateEvent, false, {255, 2}, 2},
        {"EDL", MHI_EE_EDL, 8, SysErrReport::Status, false, {255, 6, 7}, 1},
        {"FP", MHI_EE_FP, 1, SysErrReport::Silent, false, {255, 7}, 1},
        {"FP, function gone", MHI_EE_FP, 8, SysErrReport::Status, true, {255}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(PlugWith(row.messages));
        ASSERT_TRUE(Reach(row.ee));
        PMHI_INSTANCE instance = Mhi();
        // The UDE child's row hears everything; the function leaves the bus as 255 is told.
        struct Watch {
            Announcements* heard;
            sim::PciFunction* modem;
            bool leaves;
        } watch{&announcements, modem_, row.linkDown};
        const auto onRow = [](PVOID context, ULONG ee) {
            auto* w = static_cast<Watch*>(context);
            Announcements::OnRow(w->heard->RowContext(MHI_CHILD_UDE), ee);
            if (ee == MHI_EE_ERROR && w->leaves) w->modem->SetLinkDown(true);
        };
        ASSERT_EQ(MhiRegisterExecEnvCallback(instance, MHI_CHILD_UDE, onRow, nullptr, &watch), MHI_STATUS_SUCCESS);
        const size_t from = announcements.Object().size();
        TraceCapture trace;
        PnpEvents pnp;
        RaiseSysErr(row.report);

        if (row.linkDown) {  // PnP is not idle meanwhile: the gone function asks to be enumerated again and again
            ASSERT_TRUE(WaitUntil([&] { return trace.Contains("instance index 0 released"); }));
            EXPECT_TRUE(PresentChildren(modem_).empty());
            EXPECT_EQ(HeardSince(from), row.heard);
            EXPECT_TRUE(WaitUntil([&] { return pnp.Contains("removed: device failed") && pnp.Contains("added after"); }))
                << pnp.Text();  // failed, and the framework tried to start it again
            modem_->SetLinkDown(false);
            RemoveAndWait(modem_);
            continue;
        }
        ASSERT_TRUE(WaitUntil([&] { return MhiReadCount(&instance->Core.StateStats.Recoveries) == 1; }));
        ASSERT_TRUE(WaitUntil([&] { return MhiLoad(&Core()->MhiState) == MHI_STATE_M0; }));
        if (row.ee == MHI_EE_PBL || row.ee == MHI_EE_EDL) {
            ASSERT_TRUE(DownloadImage());  // the boot loader takes its image and the modem moves on
        }  // the others tell where they came back by themselves
        EXPECT_TRUE(Heard(from, row.heard)) << ::testing::PrintToString(HeardSince(from));
        EXPECT_TRUE(WaitChildren(modem_, row.children));
        EXPECT_EQ(announcements.Row(MHI_CHILD_UDE).back(), row.heard.back());  // the child stayed and heard all
        switch (row.heard.back()) {
        case MHI_EE_SBL: EXPECT_TRUE(Running({2, 3, 25})); break;
        case MHI_EE_AMSS: EXPECT_TRUE(Running({14, 15, 100, 101})); break;
        case MHI_EE_FP: EXPECT_TRUE(Running({34, 35})); break;
        }
        EXPECT_EQ(MhiReadCount(&instance->Core.StateStats.SysErrs), 1);  // one report, one recovery
        EXPECT_EQ(MhiReadCount(&instance->Core.StateStats.Recoveries), 1);
        RemoveAndWait(modem_);
    }
}

// A link lost while the modem idles in mission mode is announced by the first
// access that reads all ones (here the M3 request as the device idles), and
// only once however many accesses follow.
TEST_F(MhiFailureTest, LinkLossIsAnnouncedOnceByTheFirstAccess) {
    ASSERT_TRUE(Plug(0x0308));
    ASSERT_TRUE(ToMissionMode());
    const size_t from = announcements.Object().size();
    modem_->SetLinkDown(true);
    const auto period = static_cast<std::int64_t>(Mhi()->InactivityPeriod);
    plat::clock::AdvanceMs(period);
    // A completion still on its way when the link went restarts the inactivity
    // timer: the clock moves on in steps until the idle device's M3 request
    // (after the framework's idle time-out) found the link gone.
    ASSERT_TRUE(sim::PollOnPlatformClock(
        [&] {
            plat::clock::AdvanceMs(100);
            return HeardSince(from) == std::vector<ULONG>{MHI_EE_ERROR};
        },
        3 * period))
        << ::testing::PrintToString(HeardSince(from));
    EXPECT_TRUE(WaitUntil([&] { return PresentChildren(modem_).empty(); }));
    for (int i = 0; i < 3; ++i) {
        ULONG ee = 0;
        EXPECT_EQ(Get(IOCTL_MHI_GET_EXEC_ENV, &ee).status, STATUS_UNSUCCESSFUL);
    }
    EXPECT_EQ(announcements.Object().size(), from + 1);
    modem_->SetLinkDown(false);
}

// A recovery that failed leaves the host out of step: an environment the
// modem reports then is not entered (no mission mode announced in state 255).
TEST_F(MhiFailureTest, NoEnvironmentIsEnteredAfterAFailedRecovery) {
    ASSERT_TRUE(Plug(0x0308));
    ASSERT_TRUE(Announce(MHI_EE_SBL));
    TraceCapture trace;
    device_->SetIgnoreReset(true);
    device_->RaiseSysErr(SysErrReport::Status);
    ASSERT_TRUE(mhitest::AdvanceUntil([&] { return trace.Contains("SYS_ERR recovery failed"); }));
    const size_t from = announcements.Object().size();
    boot_->Enter(MHI_EE_AMSS);
    EXPECT_TRUE(WaitUntil([&] { return trace.Contains("EE MHI_EE_AMSS ignored in the error state"); }));
    for (ULONG ee : HeardSince(from)) EXPECT_EQ(ee, static_cast<ULONG>(MHI_EE_ERROR));  // the SYSERR still shown is handled again
    EXPECT_EQ(MhiLoad(&Core()->CurrentExecEnv), static_cast<ULONG>(MHI_EE_ERROR));
    EXPECT_EQ(PresentChildren(modem_).size(), 1u);
    device_->SetIgnoreReset(false);
}

// A client's reset still with the modem when it fails is handed back by the
// recovery once, and only with the channel's ring rewound: from its callback
// on the client may queue again.
TEST_F(MhiFailureTest, APendingResetIsHandedBackOnceWithItsRingRewound) {
    constexpr ULONG kChannel = 100;
    ASSERT_TRUE(Plug(0x0308));
    ASSERT_TRUE(ToMissionMode());
    struct Client {
        PMHI_CORE core;
        ULONG slot;
        std::atomic<int> resets{0};
        std::atomic<bool> rewound{false};
    } client{Core(), MhiChannelSlot(Mhi(), kChannel)};
    const auto onReset = [](PVOID context) {
        auto* c = static_cast<Client*>(context);
        const MHI_RING_CONTEXT ring = MhiSnapshotRing(c->core, c->slot);
        c->rewound = ring.ReadPointer == ring.RingBase && ring.WritePointer == ring.RingBase;
        ++c->resets;
    };
    MHI_CHANNEL_HANDLE channel = nullptr;
    ASSERT_EQ(MhiOpenChannel(&channel, kChannel, Mhi(), [](PMHI_COMPLETION_INFO) {}, nullptr, onReset, &client),
              MHI_STATUS_SUCCESS);
    mhitest::DmaBuffer buffer(4096);
    MHI_TRANSFER_REQUEST send = mhitest::Request(channel, buffer.Bus(0), 100, &send);
    ASSERT_EQ(MhiQueueTransfer(&send), MHI_STATUS_SUCCESS);
    channels_->SetCommandFault({sim::CommandFault::Kind::Drop, MHI_COMMAND_RESET, static_cast<int>(kChannel), 1, 0});
    ASSERT_EQ(MhiResetChannel(channel, onReset, &client), MHI_STATUS_SUCCESS);
    ASSERT_TRUE(channels_->WaitIdle());
    ASSERT_EQ(client.resets, 0);

    RaiseSysErr(SysErrReport::StateEvent);
    ASSERT_TRUE(WaitUntil([&] { return MhiReadCount(&Core()->StateStats.Recoveries) == 1 && client.resets == 1; }));
    EXPECT_TRUE(client.rewound);
    ASSERT_TRUE(WaitUntil([&] {  // back in mission mode by itself
        return MhiLoad(&Core()->MhiState) == MHI_STATE_M0 && MhiLoad(&Core()->CurrentExecEnv) == MHI_EE_AMSS &&
               channels_->Running(kChannel) && NoCommandPending();
    }));
    EXPECT_EQ(client.resets, 1);
    EXPECT_EQ(MhiCloseChannel(channel), MHI_STATUS_SUCCESS);
    RemoveAndWait(modem_);  // before the buffer goes
}

// A client closes its channel right after its reset, the START that follows
// the RESET still with the modem: the START's completion stops the command
// watchdog all the same, which would otherwise take the modem for dead.
TEST_F(MhiFailureTest, AChannelClosedWithItsStartOnTheWayLeavesNoWatchdogRunning) {
    constexpr ULONG kChannel = 15;
    constexpr std::uint32_t kStallMs = 1000;
    ASSERT_TRUE(Plug(0x0308));
    ASSERT_TRUE(ToMissionMode());
    mhitest::Recorder recorder;
    MHI_CHANNEL_HANDLE channel = nullptr;
    ASSERT_EQ(MhiOpenChannel(&channel, kChannel, Mhi(), mhitest::Recorder::OnCompletion, &recorder,
                             mhitest::Recorder::OnReset, &recorder),
              MHI_STATUS_SUCCESS);
    mhitest::DmaBuffer buffer(4096);
    MHI_TRANSFER_REQUEST receive = mhitest::Request(channel, buffer.Bus(), 4096, &receive);
    ASSERT_EQ(MhiQueueTransfer(&receive), MHI_STATUS_SUCCESS);
    channels_->SetCommandFault({sim::CommandFault::Kind::Stall, MHI_COMMAND_START, static_cast<int>(kChannel), 1, kStallMs});
    ASSERT_EQ(MhiResetChannel(channel, mhitest::Recorder::OnReset, &recorder), MHI_STATUS_SUCCESS);
    ASSERT_TRUE(recorder.WaitResets(1));
    ASSERT_TRUE(channels_->WaitIdle());
    ASSERT_TRUE(MhiLoad(&Mhi()->CommandWatchdogArmed));  // for the START
    EXPECT_EQ(MhiCloseChannel(channel), MHI_STATUS_SUCCESS);

    plat::clock::AdvanceMs(kStallMs);
    ASSERT_TRUE(WaitUntil([&] {
        const MHI_RING_CONTEXT commands = MhiSnapshotCommandRing(Core());
        return commands.ReadPointer == commands.WritePointer;  // the START's completion handled
    }));
    EXPECT_FALSE(MhiLoad(&Mhi()->CommandWatchdogArmed));
    EXPECT_EQ(MhiReadCount(&Core()->StateStats.WatchdogExpiries), 0);
    RemoveAndWait(modem_);  // before the buffer goes
}

// A SYS_ERR the modem shows only in MHISTATUS while the state thread's queue
// is full (the thread held up in an announcement, events piled up behind it)
// is handled once the thread has drained its queue: no later interrupt may
// report it again.
TEST_F(MhiFailureTest, ASysErrThatFindsTheStateQueueFullIsHandledLater) {
    ASSERT_TRUE(Plug(0x0308));
    TraceCapture trace;
    mhitest::AnnouncementGate gate(MHI_EE_SBL);
    ASSERT_TRUE(HoldIn(gate, MHI_EE_SBL));
    for (int i = 0; i < 140; ++i) device_->Events().Post(0, sim::StateChangeEvent(mhi::kStateM2));  // counted only
    ASSERT_TRUE(WaitUntil([&] { return trace.Contains("queue of thread 0 full"); }));
    device_->RaiseSysErr(SysErrReport::Status);
    ASSERT_TRUE(WaitUntil([&] { return trace.Contains("MHI state 255 not posted"); }));
    gate.Release();
    EXPECT_TRUE(WaitUntil([&] { return MhiReadCount(&Core()->StateStats.Recoveries) == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return MhiLoad(&Core()->MhiState) == MHI_STATE_M0; }));
}

// Removal while the state thread is held up in a client's announcement:
// teardown waits for it past the 3 s limit, hands the instance out no more,
// and the child it was about to create is not created.
TEST_F(MhiFailureTest, TeardownWaitsForABusyWorkerAndCreatesNoLateChild) {
    ASSERT_TRUE(Plug(0x0308));
    MHI_BUS_INTERFACE_V6 bus = {};
    ASSERT_TRUE(NT_SUCCESS(Query(modem_->Node(), GUID_MHI_BUS_INTERFACE_V6, 6, &bus)));
    mhitest::AnnouncementGate gate(MHI_EE_SBL);
    ASSERT_TRUE(gate.Registered());
    boot_->Enter(MHI_EE_SBL);
    ASSERT_TRUE(WaitUntil([&] { return gate.Held(); }));

    TraceCapture trace;
    std::thread removal([&] { RemoveAndWait(modem_); });
    EXPECT_TRUE(mhitest::AdvanceUntil([&] { return trace.Contains("worker thread 0 still running after 3000 ms"); }));
    MHI_INSTANCE_HANDLE instance = nullptr;
    ULONG count = 7;
    EXPECT_EQ(bus.MhiGetInstance(&instance, &count), MHI_STATUS_ERROR);
    EXPECT_EQ(count, 0u);
    gate.Release();
    bus.InterfaceDereference(bus.Context);  // release-hardware waits for the client's copy
    removal.join();
    EXPECT_TRUE(trace.Contains("no child devices during teardown"));
    EXPECT_TRUE(plat::pnp::Children(modem_->Node()).empty());
}

}  // namespace
