// The QMAP queues of an MbbCx adapter: NetAdapterCx asks for them after each
// D0 entry and takes them before each D0 exit; each claims its session's
// first free slot of its direction, with the extensions the data path needs
// (the checksum one only while TCP or UDP checksum offload is on); "*RSS"
// set to 1 brings receive scaling with four RX queues, whose key and table
// reach the session.
#include "QmapChannels.h"
#include "ZNetAdapter.h"
#include "znet_test_support.h"

#include <plat/netadapter.h>

namespace znettest {
namespace {

using sim::mbim::kVendor;

class QueueTest : public NetAdapterTest {
protected:
    // OPEN with the checksum format, then the primary adapter with its data path up.
    NETADAPTER OpenWithPrimary() {
        mbim_->SetReply(kVendor, 1, sim::MbimReply{.information = Words({1, 5, 20, 30720, 5, 10, 15360, 0})});
        EXPECT_EQ(Open(5), 0u);
        const auto primary = plat::mbbcx::CreateAdapter(device_, 0);
        EXPECT_EQ(primary.status, STATUS_SUCCESS);
        EXPECT_TRUE(plat::netadapter::WaitDatapath(primary.adapter, kWait));
        return primary.adapter;
    }
    QMAP_SESSION& Session() { return context_->Qmap.Sessions[0]; }
    static std::vector<std::u16string> Extensions(bool rx, bool checksum) {
        std::vector<std::u16string> names{NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_NAME};
        if (rx) names.push_back(NET_FRAGMENT_EXTENSION_RETURN_CONTEXT_NAME);
        if (checksum) names.push_back(NET_PACKET_EXTENSION_CHECKSUM_NAME);
        return names;
    }
};

TEST_F(QueueTest, QueuesComeAfterEachD0EntryAndGoBeforeEachD0ExitWithTheirSlotsAndExtensions) {
    Start();
    const NETADAPTER adapter = OpenWithPrimary();
    for (bool checksum : {true, false}) {
        SCOPED_TRACE(checksum);
        const auto queues = plat::netadapter::Queues(adapter);
        ASSERT_EQ(queues.size(), 2u);  // one each way without receive scaling
        for (const auto& queue : queues) {
            EXPECT_EQ(queue.packetElements, 512u);
            EXPECT_EQ(queue.extensions, Extensions(queue.rx, checksum));
            const NETPACKETQUEUE inSlot = queue.rx ? Session().RxQueues[0].Queue : Session().TxQueues[0].Queue;
            EXPECT_EQ(inSlot, queue.queue);
        }
        EXPECT_EQ(Session().RxQueues[1].InUse, 0);
        EXPECT_EQ(Session().EventArmed, 1);
        // A packet waits in the ring (every uplink buffer taken); the cancel gives it back unsent.
        std::vector<PQMAP_UL_BUFFER> taken(QMAP_UL_BUFFERS);
        for (PQMAP_UL_BUFFER& buffer : taken) ASSERT_EQ(QmapAcquireUlBuffer(&context_->Qmap, &buffer), STATUS_SUCCESS);
        const plat::netadapter::TxPacket packet{{Bytes(60, 0x45)}};
        const std::uint64_t returned = plat::netadapter::TxReturned(adapter);
        EXPECT_EQ(plat::netadapter::PostTx(adapter, 0, {&packet, 1}), 1u);
        ASSERT_TRUE(plat::netadapter::WaitTxPosted(adapter, returned + 1, kWait));

        ASSERT_TRUE(plat::netadapter::SetChecksumOffload(adapter, !checksum, false, false));
        plat::pnp::SleepSystem(PowerSystemSleeping3);
        plat::pnp::WaitIdle();
        EXPECT_TRUE(plat::netadapter::Queues(adapter).empty());
        EXPECT_EQ(Session().TxQueues[0].InUse, 0);
        EXPECT_EQ(Session().RxQueues[0].Queue, nullptr);
        EXPECT_EQ(plat::netadapter::TxReturned(adapter), returned + 1);
        for (PQMAP_UL_BUFFER buffer : taken) QmapReleaseUlBuffer(&context_->Qmap, buffer);
        plat::pnp::WakeSystem();
        plat::pnp::WaitIdle();
        ASSERT_TRUE(plat::netadapter::WaitDatapath(adapter, kWait));
    }
    EXPECT_EQ(plat::netadapter::View(adapter)->datapathStarts, 3u);
    EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
}

TEST_F(QueueTest, TheRssKeywordBringsFourReceiveQueuesAndTheHostsKeyAndTableReachTheSession) {
    Start();
    SetRssKeyword(u"1");
    const NETADAPTER adapter = OpenWithPrimary();
    ASSERT_TRUE(plat::netadapter::View(adapter)->receiveScaling.has_value());
    const auto queues = plat::netadapter::Queues(adapter);
    ASSERT_EQ(queues.size(), 5u);
    for (ULONG slot = 0; slot < QMAP_SESSION_QUEUES; ++slot) EXPECT_EQ(Session().RxQueues[slot].InUse, 1) << slot;

    std::vector<std::uint8_t> key(40);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    const std::vector<ULONG> table{2, 3, 0, 1};
    EXPECT_EQ(plat::netadapter::SetReceiveScaling(adapter, key, table), STATUS_SUCCESS);
    EXPECT_EQ(Session().RssEnabled, 1);
    EXPECT_EQ(Session().RssKey[0], 0x00010203u);  // big-endian words
    EXPECT_EQ(Session().RssKey[9], 0x24252627u);
    EXPECT_EQ(Session().RssEntryCount, 4u);
    EXPECT_EQ(std::vector<ULONG>(Session().RssTable, Session().RssTable + 4), table);  // queue id = slot here
    EXPECT_EQ(plat::netadapter::DisableReceiveScaling(adapter), STATUS_SUCCESS);
    EXPECT_EQ(Session().RssEnabled, 0);
    EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
}

TEST_F(QueueTest, AnIndirectionIndexOutsideTheTableIsRefusedInItsEntry) {
    Start();
    SetRssKeyword(u"1");
    const NETADAPTER adapter = OpenWithPrimary();
    const auto queues = plat::netadapter::Queues(adapter);
    ASSERT_EQ(queues.size(), 5u);
    NET_ADAPTER_RECEIVE_SCALING_INDIRECTION_ENTRY entries[] = {{queues[2].queue, 128, STATUS_PENDING},
                                                                {queues[3].queue, 5, STATUS_PENDING}};
    NET_ADAPTER_RECEIVE_SCALING_INDIRECTION_ENTRIES all{entries, 2};
    EXPECT_EQ(QmapEvtReceiveScalingSetIndirectionEntries(adapter, &all), STATUS_SUCCESS);
    EXPECT_EQ(entries[0].Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(entries[1].Status, STATUS_SUCCESS);
    EXPECT_EQ(Session().RssTable[5], queues[3].id);
}

}  // namespace
}  // namespace znettest
