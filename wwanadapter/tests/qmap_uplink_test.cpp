// Uplink on the simulated machine under MbbCx's own session: two data
// sessions send many flows of every size from 40 bytes to the MTU, in
// several fragments, with the checksum offload each format offers; the
// modem's QMAP function checks every frame (its checksums after the offload,
// each payload byte, the order within each flow) and finds nothing wrong.
#include "znet_test_support.h"

#include <plat/netadapter.h>
#include <sim/platform_wait.h>
#include <sim/upper_edge_host.h>

namespace znettest {
namespace {

constexpr ULONG kSessions[] = {1, 2};
constexpr unsigned kRounds = 3;
constexpr unsigned kPacketsPerRound = 150;
// The driver counts on its own threads with interlocked operations; the test reads them the same way.
LONG64 Count(volatile LONG64& counter) { return InterlockedCompareExchange64(&counter, 0, 0); }

class QmapUplinkTest : public NetAdapterTest, public ::testing::WithParamInterface<std::uint32_t> {
protected:
    void TearDown() override {
        NetAdapterTest::TearDown();
        sim::UpperEdgeHost::Stop();
    }
};

TEST_P(QmapUplinkTest, TwoSessionsSendManyFlowsOfEverySizeWithTheFormatsChecksumOffload) {
    const std::uint32_t format = GetParam();
    const bool offload = format != QMAP_FORMAT_PLAIN;
    dataFormat_ = format;
    sim::UpperEdgeHost::TakeOver();
    Start();
    sim::UpperEdgeHost host(device_, kWait);
    ASSERT_TRUE(host.WaitOpened());
    for (ULONG session : kSessions) {  // the host takes every checksum offload the adapter offers
        ASSERT_EQ(host.Activate(session, u"internet"), 1u);
        ASSERT_TRUE(plat::netadapter::WaitDatapath(host.Adapter(session), kWait));
    }
    for (unsigned round = 0; round < kRounds; ++round)
        for (ULONG session : kSessions) {
            const auto packets = host.MakeUplink(
                session, {.packets = kPacketsPerRound, .flows = 8, .fragments = 3, .offload = offload});
            ASSERT_EQ(host.Send(session, packets), packets.size());
        }
    constexpr std::uint64_t kSent = kRounds * kPacketsPerRound;
    ASSERT_TRUE(sim::PollOnPlatformClock([&] {
        auto counts = qmap_->Sessions();
        return counts[1].uplinkPackets + counts[2].uplinkPackets >= 2 * kSent;
    }));
    const auto counters = qmap_->GetCounters();
    EXPECT_EQ(counters.offloadsDone, offload ? 2 * kSent : 0u);
    EXPECT_EQ(qmap_->MalformedReports(), std::vector<std::string>{});
    for (ULONG session : kSessions) {
        SCOPED_TRACE(session);
        QMAP_SESSION& driver = context_->Qmap.Sessions[session];
        EXPECT_EQ(qmap_->Sessions()[session].uplinkPackets, kSent);
        EXPECT_EQ(qmap_->Sessions()[session].uplinkBytes, host.CountsOf(session).txBytes);
        EXPECT_TRUE(plat::netadapter::WaitTxReturned(host.Adapter(session), kSent, kWait));
        EXPECT_EQ(Count(driver.PacketsSent), static_cast<LONG64>(kSent));
        EXPECT_EQ(Count(driver.PacketsFailed), 0);
        EXPECT_EQ(Count(driver.PacketsChecksumOffloaded), offload ? static_cast<LONG64>(kSent) : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, QmapUplinkTest, ::testing::Values(1u, 4u, 5u));

}  // namespace
}  // namespace znettest
