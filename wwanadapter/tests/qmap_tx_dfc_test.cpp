// The flow-controlled transmit path over the fake bus, whose uplink
// transfers stay queued until the test completes them: batches within the
// remaining allowance, packets waiting for a grant, the cache that takes the
// large packets while many ACK-size ones go out, its drops when full, and
// the ACK-rate statistics that choose between the two.
#include "QmapDfc.h"
#include "QmapTxPath.h"
#include "qmap_rig.h"
#include "znet_test_support.h"

#include <plat/netadapter.h>
#include <sim/platform_wait.h>
#include <sim/upper_edge_host.h>

namespace qmaptest {
namespace {

using plat::netadapter::TxPacket;
constexpr ULONG kSession = 1;
constexpr std::size_t kUdpHeaders = 28;

inline LONG64 Load(volatile LONG64& value) { return InterlockedCompareExchange64(&value, 0, 0); }
inline LONG Load(volatile LONG& value) { return InterlockedCompareExchange(&value, 0, 0); }

// IPv4 UDP packets of these IP sizes.
std::vector<TxPacket> Packets(const std::vector<std::size_t>& sizes) {
    std::vector<TxPacket> packets;
    for (std::size_t size : sizes) packets.push_back(sim::UpperEdgeHost::UdpPacket(size - kUdpHeaders, false));
    return packets;
}

class QmapTxDfcTest : public QmapRig {
protected:
    // Flow control on and complete, the session's adapter up, the data format `format`.
    void StartFlowControlled(ULONG format = QMAP_FORMAT_PLAIN) {
        SetParameter("QmapDfc_disable", 0);
        Start();
        QmapSelectDataFormat(qmap_, format);
        InterlockedExchange(&ZNetGetDeviceContext(device_)->DfcConfig, static_cast<LONG>(DFC_CONFIG_COMPLETE));
        const auto outcome = plat::mbbcx::CreateAdapter(device_, kSession);
        ASSERT_EQ(outcome.status, STATUS_SUCCESS);
        adapter_ = outcome.adapter;
        ASSERT_TRUE(plat::netadapter::WaitDatapath(adapter_, kWait));
        session_ = &qmap_->Sessions[kSession];
    }
    void Allow(LONG64 remaining, LONG64 allowance = 100000) {
        InterlockedExchange64(&session_->Flow.Allowance, allowance);
        InterlockedExchange64(&session_->Flow.Remaining, remaining);
    }
    // Frames of each uplink transfer the bus holds, oldest first, with their mux ids.
    std::vector<std::size_t> QueuedFrames() {
        std::vector<std::size_t> frames;
        std::lock_guard lock(bus.mutex);
        for (PMHI_TRANSFER_REQUEST request : bus.channels[QMAP_CHANNEL_UL_DATA].Queued) {
            const UCHAR* bytes = static_cast<PQMAP_UL_BUFFER>(static_cast<PQMAP_TRANSFER>(request->Context)->Buffer)
                                     ->VirtualAddress;
            std::size_t count = 0;
            for (ULONG at = 0; at + QMAP_HEADER_BYTES <= request->Length; ++count)
                at += qmap_->UplinkHeaderSize + QmapGet16(bytes + at + 2);
            frames.push_back(count);
        }
        return frames;
    }
    // Posts and waits until the driver has looked at them (taken or left waiting).
    void Post(const std::vector<TxPacket>& packets) {
        posted_ += packets.size();
        ASSERT_EQ(plat::netadapter::PostTx(adapter_, 0, packets), packets.size());
        ASSERT_TRUE(plat::netadapter::WaitTxPosted(adapter_, posted_, kWait));
    }
    // Until the path stopped for want of allowance with `returned` packets given back.
    bool WaitBlocked(std::uint64_t returned) {
        return sim::PollOnPlatformClock([&] {
            return Load(qmap_->Dfc.FlowBlocked) > blocked_ && plat::netadapter::TxReturned(adapter_) >= returned;
        });
    }
    void Restart() {
        Stop();
        for (pcieiotest::FakeChannel& channel : bus.channels) channel = {};
        plat::registry::Clear();
        posted_ = 0;
    }

    NETADAPTER adapter_ = nullptr;
    QMAP_SESSION_HANDLE session_ = nullptr;
    std::uint64_t posted_ = 0;
    LONG64 blocked_ = 0;
};

TEST_F(QmapTxDfcTest, AShortAllowanceHoldsPacketsOrCachesThemWhenTheAckRateIsHigh) {
    struct Case {
        const char* name;
        ULONG format;
        LONG64 remaining;
        bool ackRateHigh;
        std::vector<std::size_t> sizes;
        std::vector<std::size_t> frames;  // per uplink transfer
        std::uint64_t returned;
        LONG64 remainingAfter;
        LONG cached;
        LONG64 failed;
        std::size_t queries;  // on 105
    };
    const Case cases[] = {
        {"1535 left, ACK rate low", 1, 1535, false, {1500, 1500, 1500}, {}, 0, 1535, 0, 0, 1},
        {"4000 left, three 1500-byte packets in format 5", 5, 4000, false, {1500, 1500, 1500}, {2}, 2, 984, 0, 0, 0},
        {"ACK rate high: 40-byte packets out at once, 1400-byte ones cached", 1, 0, true,
         {40, 1400, 40, 1400, 40, 1400}, {3}, 6, 0, 3, 0, 0},
        {"a frame larger than a cache node is dropped", 1, 0, true, {1600, 40}, {1}, 2, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartFlowControlled(c.format);
        Allow(c.remaining);
        InterlockedExchange(&qmap_->Dfc.AckRateHigh, c.ackRateHigh ? 1 : 0);
        Post(Packets(c.sizes));
        ASSERT_TRUE(WaitBlocked(c.returned));
        EXPECT_EQ(QueuedFrames(), c.frames);
        EXPECT_EQ(plat::netadapter::TxReturned(adapter_), c.returned);
        EXPECT_EQ(Load(session_->Flow.Remaining), c.remainingAfter);
        EXPECT_EQ(Load(qmap_->Dfc.CachedCount), c.cached);
        EXPECT_EQ(Load(session_->PacketsFailed), c.failed);
        // Packets wait with nothing in flight whose completion would ask: the stall asks.
        EXPECT_TRUE(sim::PollOnPlatformClock([&] { return bus.InFlight(QMAP_CHANNEL_UL_COMMAND) == c.queries; }));
        Restart();
        blocked_ = 0;
    }
}

TEST_F(QmapTxDfcTest, CachedFramesLeaveFirstOnceAllowedAndCountForSessionZero) {
    StartFlowControlled();
    Allow(0);
    InterlockedExchange(&qmap_->Dfc.AckRateHigh, 1);
    Post(Packets({1400, 1400, 1400}));
    ASSERT_TRUE(plat::netadapter::WaitTxReturned(adapter_, 3, kWait));
    ASSERT_EQ(Load(qmap_->Dfc.CachedCount), 3);
    Allow(100000);
    Post(Packets({500}));
    ASSERT_TRUE(plat::netadapter::WaitTxReturned(adapter_, 4, kWait));
    EXPECT_EQ(QueuedFrames(), (std::vector<std::size_t>{3, 1}));
    EXPECT_EQ(Load(qmap_->Dfc.CachedCount), 0);
    EXPECT_EQ(Load(qmap_->Sessions[0].Flow.BytesInFlight), 3 * 1404);
    EXPECT_EQ(Load(session_->Flow.BytesInFlight), 504);
    EXPECT_EQ(Load(session_->Flow.Remaining), 100000 - 3 * 1404 - 504);
    while (bus.InFlight(QMAP_CHANNEL_UL_DATA) != 0) bus.Complete(QMAP_CHANNEL_UL_DATA, 0);
}

TEST_F(QmapTxDfcTest, AFullCacheDropsTheLargePacketsAndSaysSo) {
    znettest::DriverLines lines;
    StartFlowControlled();
    Allow(0);
    InterlockedExchange(&qmap_->Dfc.AckRateHigh, 1);
    const ULONG size = qmap_->DfcCacheSize;
    ASSERT_EQ(size, 640u);
    for (ULONG posted = 0; posted < size + 20; posted += 165) {
        std::vector<std::size_t> sizes(165, 1400);
        sizes.push_back(40);
        Post(Packets(sizes));
    }
    ASSERT_TRUE(plat::netadapter::WaitTxReturned(adapter_, posted_, kWait));
    EXPECT_EQ(Load(qmap_->Dfc.CachedCount), static_cast<LONG>(size));
    EXPECT_EQ(Load(qmap_->Dfc.CacheDrops), 4 * 165 - static_cast<LONG64>(size));
    EXPECT_EQ(Load(session_->PacketsFailed), 4 * 165 - static_cast<LONG64>(size));
    EXPECT_EQ(Load(session_->PacketsSent), 4);  // the ACKs
    EXPECT_TRUE(lines.WaitFor("cache size = 640")) << lines.Text();
    while (bus.InFlight(QMAP_CHANNEL_UL_DATA) != 0) bus.Complete(QMAP_CHANNEL_UL_DATA, 0);
}

TEST_F(QmapTxDfcTest, TheAckThresholdDecidesWhetherAShortAllowanceUsesTheCache) {
    struct Case {
        std::uint32_t threshold;
        LONG cached;
        std::uint64_t returned;
    };
    const Case cases[] = {{0, 1, 2}, {50, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        SetParameter("uAckThreshold", c.threshold);
        StartFlowControlled();
        Allow(100000);
        Post(Packets({40}));  // one ACK-size packet starts the statistics
        ASSERT_TRUE(plat::netadapter::WaitTxReturned(adapter_, 1, kWait));
        // A second with one ACK, then one without: the timer stops with the flag as the threshold says.
        ASSERT_TRUE(sim::PollOnPlatformClock([&] {
            return Load(qmap_->Dfc.TimerRunning) == 0;
        }));
        EXPECT_EQ(Load(qmap_->Dfc.AckRateHigh), c.threshold == 0 ? 1 : 0);
        Allow(0);
        blocked_ = Load(qmap_->Dfc.FlowBlocked);
        Post(Packets({1400}));
        ASSERT_TRUE(WaitBlocked(c.returned));
        EXPECT_EQ(Load(qmap_->Dfc.CachedCount), c.cached);
        EXPECT_EQ(plat::netadapter::TxReturned(adapter_), c.returned);
        while (bus.InFlight(QMAP_CHANNEL_UL_DATA) != 0) bus.Complete(QMAP_CHANNEL_UL_DATA, 0);
        Restart();
    }
}

}  // namespace
}  // namespace qmaptest
