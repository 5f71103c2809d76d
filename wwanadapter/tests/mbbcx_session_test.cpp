// The net adapter under MbbCx's own MBIM session, driven by the simulated
// operating system above it: after the first D0 entry MbbCx opens, gets the
// driver's OPEN_DONE (after the data-format exchange) and creates the
// primary adapter; a session the host activates with CONNECT gets its
// adapter and carries the host's packets to the driver's ring, and loses
// the adapter when deactivated; the radio, the idle hint, checksum offload
// and wake patterns reach the driver.
#include "ZNetAdapter.h"
#include "znet_test_support.h"

#include <plat/netadapter.h>
#include <sim/upper_edge_host.h>

namespace znettest {
namespace {

class MbbSessionTest : public NetAdapterTest {
protected:
    DriverLines lines_;
    void TearDown() override {
        NetAdapterTest::TearDown();
        sim::UpperEdgeHost::Stop();
    }
};

TEST_F(MbbSessionTest, MbbCxOpensAndEachActivatedSessionGetsItsAdapter) {
    sim::UpperEdgeHost::TakeOver();
    Start();
    sim::UpperEdgeHost host(device_, kWait);
    ASSERT_TRUE(host.WaitOpened());
    EXPECT_EQ(plat::mbbcx::Session(device_).openAttempts, 1u);
    const NETADAPTER primary = host.Adapter(0);
    ASSERT_NE(primary, nullptr);
    EXPECT_EQ(context_->Adapters[0], primary);
    EXPECT_TRUE(plat::netadapter::WaitDatapath(primary, kWait));

    EXPECT_EQ(host.Activate(1, u"internet"), 1u);
    const NETADAPTER data = host.Adapter(1);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(ZNetGetAdapterContext(data)->SessionId, 1u);
    EXPECT_EQ(context_->Qmap.Sessions[1].Registered, 1);
    ASSERT_TRUE(plat::netadapter::WaitDatapath(data, kWait));
    const plat::netadapter::TxPacket packets[] = {sim::UpperEdgeHost::UdpPacket(100, true),
                                                  sim::UpperEdgeHost::UdpPacket(50, false)};
    EXPECT_EQ(host.Send(1, packets), 2u);
    EXPECT_TRUE(plat::netadapter::WaitTxPosted(data, 2, kWait));  // in the driver's ring
    EXPECT_EQ(host.CountsOf(1).txPackets, 2u);
    EXPECT_EQ(host.CountsOf(1).txBytes, 128u + 78u);
    EXPECT_EQ(host.SetRadio(false), 0u);
    EXPECT_EQ(host.NetworkIdleHint(true), 0u);
    EXPECT_TRUE(lines_.WaitFor("ZNET: NetworkIdleHint=1"));
    EXPECT_TRUE(host.SetChecksumOffload(1, false, true, false));  // queues made from now on carry it
    EXPECT_TRUE(context_->Qmap.Sessions[1].ChecksumTcp);
    EXPECT_EQ(host.AddWakePattern(1, 7, Bytes(16, 0x45), Bytes(2, 0xFF)), STATUS_SUCCESS);

    EXPECT_EQ(host.Deactivate(1), 3u);  // the adapter and its session slot go
    EXPECT_EQ(host.Adapter(1), nullptr);
    EXPECT_EQ(context_->Qmap.Sessions[1].Registered, 0);
    EXPECT_EQ(plat::netadapter::AdaptersOf(device_), std::vector<NETADAPTER>{primary});
    EXPECT_EQ(mbim_->Violations(), 0u);
}

// The host's UDP packets: a complete checksum sums to all ones over the
// pseudo-header and the datagram; an offloaded one carries the pseudo-header sum.
TEST(UpperEdgeHostPackets, UdpChecksumsAreCompleteOrLeftToTheOffload) {
    const auto sum = [](const Bytes& bytes, std::size_t from, std::uint32_t start) {
        std::uint32_t total = start;
        for (std::size_t i = from; i < bytes.size(); i += 2)
            total += (bytes[i] << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
        while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
        return total;
    };
    const Bytes complete = sim::UpperEdgeHost::UdpPacket(33, false).fragments[0];
    const std::uint32_t pseudo = sum(Bytes(complete.begin() + 12, complete.begin() + 20), 0, 17 + 41);
    EXPECT_EQ(sum(complete, 20, pseudo), 0xFFFFu);
    EXPECT_EQ(sum(Bytes(complete.begin(), complete.begin() + 20), 0, 0), 0xFFFFu);  // the IPv4 header
    const auto offloaded = sim::UpperEdgeHost::UdpPacket(33, true);
    EXPECT_TRUE(offloaded.offloadL4Checksum);
    EXPECT_EQ((offloaded.fragments[0][26] << 8) | offloaded.fragments[0][27], pseudo);
}

}  // namespace
}  // namespace znettest
