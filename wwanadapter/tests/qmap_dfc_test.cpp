// Flow control against the simulated modem's flow-control function: the
// allowance each grant, removal and query reply gives, the query when little
// is left or a reply is lost, end markers, powersave acknowledgements, and
// Remaining never wrapping.
#include "QmapChannels.h"
#include "QmapDfc.h"
#include "QmapFormat.h"
#include "znet_test_support.h"

#include <plat/netadapter.h>
#include <sim/platform_wait.h>
#include <sim/upper_edge_host.h>

namespace znettest {
namespace {

// Comparing with 0 and storing 0 never changes the value, so this is an atomic read of a counter
// that driver threads update at the same time.
inline LONG64 Load(volatile LONG64& value) { return InterlockedCompareExchange64(&value, 0, 0); }
inline LONG Load(volatile LONG& value) { return InterlockedCompareExchange(&value, 0, 0); }

constexpr std::uint8_t kSession = 1;
using Plan = sim::QmapFlowControl::QueryPlan;
using Reply = sim::QmapFlowControl::QueryReply;

// StartSession comes first in a case, because the other helpers work on the session and adapter it
// sets up. Grant, Remove and Query each return only after the driver has handled the modem's
// message, so a case may check the flow state right after them.
class QmapDfcTest : public NetAdapterTest {
public:  // the cases' steps call the helpers
    // DFC on, format 1, the session connected with its adapter and the configuration ended
    // (complete unless `dfcFlagAnswer` spoils it).
    void StartSession(std::optional<sim::MbimReply> dfcFlagAnswer = std::nullopt) {
        // The parameter is set before the driver starts, and the modem's answers before OPEN,
        // because the configuration asks for them from there on.
        SetParameter("QmapDfc_disable", 0);
        Start();
        mbim_->SetDataFormat(1, 1);
        if (dfcFlagAnswer) mbim_->SetReply(sim::mbim::kVendor, sim::mbim::kCidDfcFlag, *dfcFlagAnswer);
        ASSERT_EQ(Open(1), 0u);
        // A spoiled flag answer must end the configuration as off rather than complete. The wait
        // covers both ends, since the configuration may still be running when OPEN has returned.
        const ULONG ended = dfcFlagAnswer ? DFC_CONFIG_OFF : DFC_CONFIG_COMPLETE;
        ASSERT_TRUE(sim::PollOnPlatformClock([&] { return static_cast<ULONG>(Load(context_->DfcConfig)) == ended; }));
        // Read before the command is sent, so that the wait below cannot miss its answer or take
        // an older one for it.
        const std::uint64_t before = Announced();
        ASSERT_EQ(Send(ConnectSet(kSession, 1, u"internet", 2)), STATUS_SUCCESS);
        ASSERT_TRUE(WaitAnnounced(before + 1));
        Receive();
        const auto outcome = plat::mbbcx::CreateAdapter(device_, kSession);
        ASSERT_EQ(outcome.status, STATUS_SUCCESS);
        adapter_ = outcome.adapter;
        ASSERT_TRUE(plat::netadapter::WaitDatapath(adapter_, kWait));
    }
    // UDP packets of 100 to 1500 IP bytes through the session's TX queue.
    std::size_t PostUplink(unsigned count) {
        // The IPv4 and UDP headers add 28 bytes: packet 0 has 72 + 28 = 100, and packet 15 wraps
        // round to 1455 % 1400 = 55, which gives 155.
        std::vector<plat::netadapter::TxPacket> packets;
        for (unsigned i = 0; i < count; ++i)
            packets.push_back(sim::UpperEdgeHost::UdpPacket(72 + (i * 97) % 1400, false));
        return plat::netadapter::PostTx(adapter_, 0, packets);
    }
    PQMAP_CONTEXT Qmap() { return &context_->Qmap; }
    QMAP_SESSION_HANDLE Session() { return &Qmap()->Sessions[kSession]; }
    DFC_SESSION_FLOW& Flow() { return Session()->Flow; }
    // Returns a copy taken at the time of the call, so a polling condition has to call it again on
    // each pass.
    sim::QmapFlowControl::SessionCounters Modem() { return flow_->Sessions()[kSession]; }

    // One uplink buffer of 1500-byte frames (format 1: 1496-byte packets), `frames` of them.
    NTSTATUS SendFrames(unsigned frames) {
        // Frames built here bypass the transmit path and spend none of the allowance; a case that
        // needs spending calls DfcConsume itself. They do count as bytes in flight.
        PQMAP_UL_BUFFER buffer = nullptr;
        const NTSTATUS status = QmapAcquireUlBuffer(Qmap(), &buffer);
        if (!NT_SUCCESS(status)) return status;
        const Bytes packet = sim::qmap::MakePacket({.size = 1496});
        ULONG used = 0;
        for (unsigned i = 0; i < frames; ++i) {
            PUCHAR frame = buffer->VirtualAddress + used;
            // Where the payload starts depends on the negotiated format, so the driver's own
            // routine gives the place.
            std::copy(packet.begin(), packet.end(), QmapUlPayload(Qmap(), frame));
            // The return value is the whole length of the frame and so the offset of the next one:
            // 1496 bytes of packet take 1500 in format 1, and two frames end at 3000.
            used += QmapFinishUlFrame(Qmap(), Session(), frame, static_cast<ULONG>(packet.size()), kSession, FALSE,
                                      FALSE);
        }
        return QmapSubmitUlBuffer(Qmap(), buffer, used, Session());
    }
    // `bytes` (a multiple of 1500) stay in flight: the modem takes nothing on 100 until released.
    void HoldInFlight(unsigned frames) {
        // Withholding has to begin before the send, or the modem could complete the frames before
        // the check below sees them in flight.
        channels_->WithholdOutbound(sim::QmapFunction::kUplinkChannel, true);
        if (frames != 0) {
            ASSERT_EQ(SendFrames(frames), STATUS_SUCCESS);
        }
        ASSERT_EQ(Load(Flow().BytesInFlight), 1500 * LONG64{frames});
    }
    void ReleaseInFlight() {
        channels_->WithholdOutbound(sim::QmapFunction::kUplinkChannel, false);
        ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Load(Flow().BytesInFlight) == 0; }));
    }
    // Each grant is handled once its acknowledgement reaches the modem.
    void Grant(std::uint8_t bearer, std::uint32_t grant) {
        // A baseline read after the grant could already include its acknowledgement, and the wait
        // would then never end.
        const std::uint64_t acks = Modem().grantAcks;
        flow_->Grant(kSession, bearer, grant);
        ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Modem().grantAcks == acks + 1; }));
    }
    void Remove(std::uint8_t bearer) {
        // The modem counts the acknowledgement of a removal together with those of grants. One is
        // expected for an unknown bearer as well.
        const std::uint64_t acks = Modem().grantAcks;
        flow_->RemoveBearer(kSession, bearer);
        ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Modem().grantAcks == acks + 1; }));
    }
    // A query answered by `plan`, handled once the host's pending flag drops.
    void Query(const Plan& plan) {
        // The plan must be in place before the query leaves, since the modem answers from it.
        flow_->SetQueryPlan(plan);
        const LONG64 replies = Load(Flow().Replies);
        // A query still pending from earlier would make the count of replies ambiguous.
        ASSERT_EQ(Load(Flow().QueryPending), 0);
        ASSERT_EQ(DfcSendQuery(Session()), STATUS_SUCCESS);
        // Both conditions are needed: a reply is counted, and the pending flag drops, in separate
        // steps. A rejected reply counts here as well.
        ASSERT_TRUE(sim::PollOnPlatformClock(
            [&] { return Load(Flow().Replies) == replies + 1 && Load(Flow().QueryPending) == 0; }));
    }
    NETADAPTER adapter_ = nullptr;
    // Walks the list without taking the flow lock, so call it only when no grant, removal or reply
    // is still being handled.
    ULONG Bearers() {
        ULONG count = 0;
        for (DFC_BEARER* bearer = Flow().Bearers; bearer != nullptr; bearer = bearer->Next) ++count;
        return count;
    }
};

// Each case starts with no bearers and 3000 bytes in flight.
TEST_F(QmapDfcTest, EachGrantRemovalAndReplyGivesItsAllowance) {
    // The allowance is the smallest grant of any bearer less the bytes in flight, not the sum:
    // 50000 and 20000 with 3000 in flight give 17000. A grant of 0 therefore stops the session
    // whatever the others hold, and with no bearer left after a reply the limit is 0xFFFFFFFF less
    // the 3000.
    struct Case {
        const char* name;
        std::function<void(QmapDfcTest&)> steps;
        LONG64 allowance;
        ULONG bearers;
    };
    // The announced count is kept apart from the entries so that a case can let the modem claim
    // more than it sends.
    auto v2 = [](std::vector<std::pair<std::uint8_t, std::uint32_t>> entries, std::optional<std::uint8_t> announced) {
        return Plan{.reply = Reply::V2Entries, .entries = std::move(entries), .announced = announced};
    };
    const Case cases[] = {
        {"100000 to bearer 5", [](QmapDfcTest& t) { t.Grant(5, 100000); }, 97000, 1},
        {"bearers of 50000 and 20000", [](QmapDfcTest& t) { t.Grant(1, 50000), t.Grant(2, 20000); }, 17000, 2},
        {"disableBytesInFlight 1",
         [](QmapDfcTest& t) {
             // Set ahead of the grants, because the allowance is worked out while a grant is
             // handled. The smallest grant, 20000, then stands undiminished.
             t.Qmap()->DisableBytesInFlight = 1;
             t.Grant(1, 50000), t.Grant(2, 20000);
         },
         20000, 2},
        {"loopback ignores the bytes in flight",
         [](QmapDfcTest& t) {
             t.Qmap()->Loopback = TRUE;
             t.Grant(5, 100000);
         },
         100000, 1},
        {"a grant of 0 beside a granted bearer", [](QmapDfcTest& t) { t.Grant(1, 50000), t.Grant(2, 0); }, 0, 2},
        {"a grant after a grant of 0 counts the others again",
         [](QmapDfcTest& t) { t.Grant(1, 50000), t.Grant(2, 0), t.Grant(2, 30000); }, 27000, 2},
        {"bearer removed", [](QmapDfcTest& t) { t.Grant(1, 50000), t.Grant(2, 20000), t.Remove(2); }, 47000, 1},
        {"unknown bearer removed", [](QmapDfcTest& t) { t.Grant(5, 100000), t.Remove(9); }, 97000, 1},
        {"v1 reply for all bearers",
         [](QmapDfcTest& t) { t.Grant(1, 50000), t.Grant(2, 20000), t.Query({.reply = Reply::V1, .grant = 60000}); },
         57000, 2},
        {"v1 reply rejected",
         [](QmapDfcTest& t) { t.Grant(5, 100000), t.Query({.reply = Reply::V1Rejected, .grant = 1}); }, 97000, 1},
        {"v2 reply with 0 entries", [&](QmapDfcTest& t) { t.Grant(5, 100000), t.Query(v2({}, std::nullopt)); },
         0xFFFFFFFFLL - 3000, 0},
        {"v2 reply replaces the bearers",
         [&](QmapDfcTest& t) { t.Grant(5, 100000), t.Query(v2({{1, 40000}, {2, 30000}}, std::nullopt)); }, 27000, 2},
        // 255 announced, 3 sent: the rest of the 512-byte buffer (an earlier, longer reply) is not read.
        {"v2 reply announcing more entries than it holds",
         [&](QmapDfcTest& t) {
             std::vector<std::pair<std::uint8_t, std::uint32_t>> many;
             // Stale entries would show up: each of these 62 has a grant of 0, so reading even one
             // of them later would pull the allowance to 0 and add to the three bearers.
             for (std::uint8_t i = 0; i < 62; ++i) many.emplace_back(i, 0);
             for (int round = 0; round < 32; ++round) t.Query(v2(many, 255));  // every command buffer
             t.Query(v2({{1, 40000}, {2, 30000}, {3, 50000}}, 255));
         },
         27000, 3},
    };
    StartSession();
    for (const Case& c : cases) {
        // All cases share one session, so bearers and both switches go back to their defaults
        // before the next steps run.
        DfcFreeBearers(Session());
        Qmap()->DisableBytesInFlight = 0;
        Qmap()->Loopback = FALSE;
        // The bytes must be in flight before the first grant arrives, since they are subtracted
        // when it is handled.
        HoldInFlight(2);
        c.steps(*this);
        EXPECT_EQ(Load(Flow().Allowance), c.allowance) << c.name;
        EXPECT_EQ(Load(Flow().Remaining), c.allowance) << c.name;
        EXPECT_EQ(Bearers(), c.bearers) << c.name;
        // Plenty left: the completions of the held frames send no query whose reply would reach the next case.
        DfcFreeBearers(Session());
        // The old bearers have to go first, as the smallest grant would still set the allowance.
        // 4,000,000,000 is close to the 32-bit limit, and no case uses bearer 200.
        Grant(200, 4'000'000'000u);
        ReleaseInFlight();
    }
    EXPECT_EQ(flow_->Violations(), std::vector<std::string>{});
}

TEST_F(QmapDfcTest, AnUplinkCompletionAsksForGrantsOnceAFifthOrLessIsLeft) {
    struct Case {
        LONG64 spent;
        std::uint64_t queries;
    };
    // A fifth of 100000 is 20000. Spending 79999 leaves 20001 and must stay silent; spending 80001
    // leaves 19999 and must ask.
    const Case cases[] = {{79999, 0}, {80001, 1}};
    StartSession();
    std::uint64_t queries = 0;
    for (const Case& c : cases) {
        // With the reply lost, no new grant arrives to change what is left, and the pending flag
        // stays up to be checked.
        flow_->SetQueryPlan({.reply = Reply::Lost});
        Grant(5, 100000);
        DfcConsume(Session(), c.spent);
        // Completions run one at a time: after the second, the first one's decision is made.
        for (int i = 0; i < 2; ++i) {
            // Both completions find the same low remainder in the second case, yet one query is
            // expected: the pending flag holds back another.
            ASSERT_EQ(SendFrames(1), STATUS_SUCCESS);
            ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Load(Flow().BytesInFlight) == 0; }));
        }
        queries += c.queries;
        EXPECT_TRUE(sim::PollOnPlatformClock([&] { return Modem().queries == queries; })) << c.spent;
        EXPECT_EQ(Load(Flow().QueryPending), c.queries != 0 ? 1 : 0) << c.spent;
        // No reply will come to clear the flag, so it is cleared by hand for the next case.
        InterlockedExchange(&Flow().QueryPending, 0);
    }
    // A poll ends as soon as its count is met; this last look also catches a query that came
    // afterwards.
    EXPECT_EQ(Modem().queries, 1u);
}

TEST_F(QmapDfcTest, ALostReplyIsAskedForAgainAfterTwoSeconds) {
    StartSession();
    Grant(5, 1000);
    flow_->SetQueryPlan({.reply = Reply::Lost});
    // Taken before the query goes out, so that the measured time cannot come out shorter than the
    // driver's wait.
    const std::int64_t sent = plat::clock::Now();
    ASSERT_EQ(DfcSendQuery(Session()), STATUS_SUCCESS);
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Modem().queries == 1; }));
    // The plan changes only after the modem has counted the first query. Changed earlier, it could
    // answer that one and nothing would be asked again.
    flow_->SetQueryPlan({.reply = Reply::V1, .grant = 60000});
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Load(Flow().Replies) == 1; }));
    EXPECT_GE(plat::clock::Now() - sent, 2 * kSecond);
    EXPECT_EQ(Modem().queries, 2u);
    // The late reply replaces the grant of 1000, and with nothing in flight all 60000 are left.
    EXPECT_EQ(Load(Flow().Remaining), 60000);
    EXPECT_EQ(Load(Flow().QueryPending), 0);
}

TEST_F(QmapDfcTest, AnEndMarkerStopsTheSessionAndIsAcknowledgedInBand) {
    struct Case {
        const char* name;
        std::optional<std::uint16_t> sequence;  // the bearer's own when not set
        std::size_t errorLines;
    };
    // A sequence that does not match still stops the session and is still acknowledged; the
    // difference is one error line in the log.
    const Case cases[] = {{"matching", std::nullopt, 0}, {"another sequence", 0x4242, 1}};
    DriverLines lines;
    StartSession();
    std::uint64_t acks = 0;
    for (const Case& c : cases) {
        Grant(5, 100000);
        // In the second case this also shows that a new grant opens a session stopped by an end
        // marker.
        ASSERT_EQ(Load(Flow().Remaining), 100000);
        flow_->EndMarker(kSession, 5, c.sequence);
        ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Modem().endMarkerAcks == acks + 1; })) << c.name;
        ++acks;
        EXPECT_EQ(Load(Flow().Remaining), 0) << c.name;
        EXPECT_EQ(Load(Flow().Allowance), 0) << c.name;
        EXPECT_EQ(lines.Count("end marker for bearer 5"), c.errorLines) << c.name;
        // The acknowledgement travels on the uplink channel and counts as in flight. If its 24
        // bytes were still out, the next grant of 100000 would leave 99976.
        ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Load(Flow().BytesInFlight) == 0; }));
    }
    EXPECT_EQ(flow_->Violations(), std::vector<std::string>{});
}

// A grant or end marker between the transmit path's check and its subtraction must not wrap Remaining.
TEST_F(QmapDfcTest, SpendingMoreThanIsLeftLeavesRemainingAtZero) {
    StartSession();
    Grant(5, 10000);
    flow_->EndMarker(kSession, 5);
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Modem().endMarkerAcks == 1; }));
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Load(Flow().BytesInFlight) == 0; }));  // the acknowledgement's 24
    // Nothing is left after the end marker, so this stands for a transmit that passed its check
    // just before the marker came.
    DfcConsume(Session(), 1500);
    EXPECT_EQ(Load(Flow().Remaining), 0);
    // The next grant accounts for nothing spent beyond the allowance.
    Grant(5, 5000);
    // Had the overspent 1500 been kept as a debt, 3500 would be left here.
    EXPECT_EQ(Load(Flow().Remaining), 5000);
    EXPECT_EQ(Flow().Bearers->Grant, 5000u);
}

TEST_F(QmapDfcTest, PowersaveWaitsForTheAcknowledgementOfItsTransaction) {
    using Ack = sim::QmapFlowControl::PowersaveAck;
    struct Case {
        const char* name;
        Ack ack;
        bool enter;
        LONG startId;
        bool acknowledged;
    };
    // Session 0 is not registered: the device-wide acknowledgement needs none.
    const Case cases[] = {
        {"enter, acknowledged", Ack::Echo, true, 0, true},
        {"leave, version 1", Ack::Version1, false, 1, true},
        {"7 while 6 is expected", Ack::OtherTransactionId, true, 6, false},
        {"no acknowledgement", Ack::None, false, 6, false},
    };
    StartSession();
    context_->PowersaveParameters[0] = 0x01020304;
    context_->PowersaveParameters[1] = 7;
    for (const Case& c : cases) {
        flow_->SetPowersaveAck(c.ack);
        InterlockedExchange(&Qmap()->Dfc.PowersaveTransactionId, c.startId);
        const std::int64_t start = plat::clock::Now();
        // The call returns only when the acknowledgement has come or the wait has run out, so the
        // clock around it measures the driver's wait.
        c.enter ? QmapEnterPowersave(device_) : QmapExitPowersave(device_);
        const std::int64_t waited = plat::clock::Now() - start;
        const auto modem = flow_->GetCounters();
        EXPECT_EQ(modem.lastPowersaveTransactionId, static_cast<std::uint32_t>(c.startId)) << c.name;
        EXPECT_EQ(modem.powersaveParameters[0], 0x01020304u) << c.name;
        EXPECT_EQ(modem.powersaveParameters[1], 7u) << c.name;
        EXPECT_EQ(Load(Qmap()->Dfc.PowersaveTransactionId), c.startId + (c.acknowledged ? 1 : 0)) << c.name;
        if (c.acknowledged) EXPECT_LT(waited, 2 * kSecond) << c.name;
        else EXPECT_GE(waited, 2 * kSecond) << c.name;
    }
    // The modem sees all four requests, two of each kind, including those whose acknowledgement
    // fails.
    EXPECT_EQ(flow_->GetCounters().powersaveEnter, 2u);
    EXPECT_EQ(flow_->GetCounters().powersaveLeave, 2u);
    // A wrong number is counted as refused but does not end the wait, so that case runs into the
    // timeout too and makes the second of the two.
    EXPECT_EQ(Load(Qmap()->Dfc.PowersaveRefused), 1);
    EXPECT_EQ(Load(Qmap()->Dfc.PowersaveTimeouts), 2);
}

TEST_F(QmapDfcTest, DeactivationAndD3FreeTheBearers) {
    StartSession();
    Grant(5, 100000);
    Grant(6, 50000);
    const std::uint64_t before = Announced();
    ASSERT_EQ(Send(ConnectSet(kSession, 0, u"internet", 3)), STATUS_SUCCESS);
    ASSERT_TRUE(WaitAnnounced(before + 1));
    Receive();
    EXPECT_EQ(Bearers(), 0u);
    // Deactivation leaves nothing to spend. That differs from a reply without entries, which also
    // leaves no bearers but lifts the limit.
    EXPECT_EQ(Load(Flow().Remaining), 0);
    // Gives the session a bearer again, so that leaving D0 has something to free.
    Grant(5, 100000);
    EXPECT_EQ(QmapD0Exit(device_, WdfPowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(Bearers(), 0u);
    EXPECT_EQ(Load(Flow().Allowance), 0);
    // Brings the channels back up before the fixture is torn down.
    EXPECT_EQ(QmapD0Entry(device_, WdfPowerDeviceD3), STATUS_SUCCESS);
}

// The modem's grants change all the while uplink traffic flows: grants of
// other sizes, a grant arriving while a batch is filled, a bearer removed, an
// end marker. Remaining stays within the allowance and the modem never gets
// more than it granted.
TEST_F(QmapDfcTest, UplinkTrafficStaysWithinTheGrantsWhileTheyChange) {
    constexpr unsigned kRounds = 8, kPerRound = 100;
    StartSession();
    std::uint64_t samples = 0, outside = 0;
    auto sample = [&] {  // Remaining and Allowance as one grant left them
        KIRQL irql;
        // Both values change under this lock. Read without it, they could come from two different
        // grants and look out of range by mistake.
        KeAcquireSpinLock(&Flow().Lock, &irql);
        const LONG64 remaining = Flow().Remaining, allowance = Flow().Allowance;
        KeReleaseSpinLock(&Flow().Lock, irql);
        ++samples;
        if (remaining < 0 || remaining > allowance || allowance > 0xFFFFFFFFLL) ++outside;
    };
    flow_->Grant(kSession, 5, 30000);
    for (unsigned round = 0; round < kRounds; ++round) {
        // One round is 78,550 IP bytes, more than any single grant below allows, so the traffic
        // must stall and ask for more on the way.
        ASSERT_EQ(PostUplink(kPerRound), kPerRound);
        // Eight rounds run each step twice. Round 0 grants 20000 and round 4 grants 40000; bearer
        // 6 appears in round 1 and goes in round 2.
        switch (round % 4) {
        case 0: flow_->Grant(kSession, 5, 20000 + 5000 * round); break;
        case 1: flow_->GrantOnNextUplink(kSession, 6, 12000); break;
        case 2: flow_->RemoveBearer(kSession, 6); break;
        default:
            flow_->EndMarker(kSession, 5);
            // Without a grant after the end marker the session would stay stopped.
            flow_->Grant(kSession, 5, 50000);
        }
        // Waiting for just half of what has been posted, 50 packets after round 0 and 400 after
        // round 7, keeps a backlog, so that the next change meets traffic under way.
        sim::PollOnPlatformClock([&] {
            sample();
            return qmap_->Sessions()[kSession].uplinkPackets >= (round + 1) * kPerRound / 2;
        });
    }
    ASSERT_TRUE(sim::PollOnPlatformClock([&] {
        sample();
        return qmap_->Sessions()[kSession].uplinkPackets == kRounds * kPerRound;
    }, 120000));
    EXPECT_TRUE(plat::netadapter::WaitTxReturned(adapter_, kRounds * kPerRound, kWait));
    EXPECT_GT(samples, 0u);
    EXPECT_EQ(outside, 0u);
    EXPECT_EQ(flow_->Violations(), std::vector<std::string>{});
    const auto modem = Modem();
    EXPECT_LE(modem.received, modem.granted);
    EXPECT_GT(modem.queries, 0u);
    // The end marker step runs in rounds 3 and 7.
    EXPECT_EQ(modem.endMarkerAcks, 2u);
    EXPECT_EQ(Load(Session()->PacketsFailed), 0);
}

// A bad answer to a flow-control command ends the configuration: the uplink
// goes out without grants and the modem hears no query.
TEST_F(QmapDfcTest, ABadFlowControlAnswerLeavesThePlainPath) {
    // The failing status makes StartSession wait for the configuration to end as off before it
    // connects.
    StartSession(sim::MbimReply{.status = 1});
    // No grant is given in this case, so these packets can go out only if the transmit path does
    // not look for one.
    ASSERT_EQ(PostUplink(50), 50u);
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return qmap_->Sessions()[kSession].uplinkPackets == 50; }));
    EXPECT_TRUE(plat::netadapter::WaitTxReturned(adapter_, 50, kWait));
    EXPECT_EQ(Modem().queries, 0u);
    EXPECT_EQ(Load(Qmap()->Dfc.FlowBlocked), 0);
}

}  // namespace
}  // namespace znettest
