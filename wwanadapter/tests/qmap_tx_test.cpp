// The transmit path over the fake bus, whose uplink transfers stay queued
// until the test completes them: batches of at most ten frames per buffer
// and 15360 bytes, packets given back once their buffer is queued, ignored
// packets passed over, a packet no buffer can carry dropped without holding
// the queue, nothing leaving outside mission mode until it returns, and the
// cancel giving back what waits.
#include "QmapTxPath.h"
#include "qmap_rig.h"
#include "znet_test_support.h"

#include <plat/netadapter.h>
#include <sim/upper_edge_host.h>

namespace qmaptest {
namespace {

using plat::netadapter::TxPacket;
using Bytes = std::vector<std::uint8_t>;
constexpr ULONG kSession = 1;

// A packet of `size` IP bytes whose content tells it apart, in `fragments` pieces.
TxPacket Packet(std::size_t size, std::uint8_t tag, std::size_t fragments = 1) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(tag + i);
    TxPacket packet;
    const std::size_t piece = fragments > 1 ? size / fragments : size;
    for (std::size_t at = 0; at < size || packet.fragments.empty(); at += piece) {
        const std::size_t end = packet.fragments.size() + 1 == fragments ? size : std::min(size, at + piece);
        packet.fragments.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(end));
        if (end == size) break;
    }
    return packet;
}
TxPacket Ignored(TxPacket packet) {
    packet.ignore = true;
    return packet;
}
Bytes Joined(const TxPacket& packet) {
    Bytes bytes;
    for (const Bytes& fragment : packet.fragments) bytes.insert(bytes.end(), fragment.begin(), fragment.end());
    return bytes;
}

class QmapTxTest : public QmapRig {
protected:
    void StartWithAdapter() {
        Start();
        const auto outcome = plat::mbbcx::CreateAdapter(device_, kSession);
        ASSERT_EQ(outcome.status, STATUS_SUCCESS);
        adapter_ = outcome.adapter;
        ASSERT_TRUE(plat::netadapter::WaitDatapath(adapter_, kWait));
        session_ = &qmap_->Sessions[kSession];
    }
    bool WaitReturned(std::uint64_t count) { return plat::netadapter::WaitTxReturned(adapter_, count, kWait); }
    // The IP packets of each uplink transfer the bus holds, oldest first (their pad bytes zero).
    std::vector<std::vector<Bytes>> QueuedUplink() {
        std::vector<std::vector<Bytes>> transfers;
        std::lock_guard lock(bus.mutex);
        for (PMHI_TRANSFER_REQUEST request : bus.channels[QMAP_CHANNEL_UL_DATA].Queued) {
            const auto* record = static_cast<PQMAP_TRANSFER>(request->Context);
            const UCHAR* bytes = static_cast<PQMAP_UL_BUFFER>(record->Buffer)->VirtualAddress;
            std::vector<Bytes> frames;
            for (ULONG at = 0; at + QMAP_HEADER_BYTES <= request->Length;) {
                const ULONG length = QmapGet16(bytes + at + 2);
                const ULONG pad = bytes[at] & QMAP_PAD_MASK;
                EXPECT_EQ(bytes[at + 1], kSession);
                const UCHAR* packet = bytes + at + qmap_->UplinkHeaderSize;
                frames.emplace_back(packet, packet + length - pad);
                for (ULONG i = length - pad; i < length; ++i) EXPECT_EQ(packet[i], 0) << "pad byte " << i;
                at += qmap_->UplinkHeaderSize + length;
            }
            transfers.push_back(std::move(frames));
        }
        return transfers;
    }
    void CompleteUplink() {
        while (bus.InFlight(QMAP_CHANNEL_UL_DATA) != 0) bus.Complete(QMAP_CHANNEL_UL_DATA, 0);
    }

    NETADAPTER adapter_ = nullptr;
    QMAP_SESSION_HANDLE session_ = nullptr;
};

TEST_F(QmapTxTest, BuffersTakeAtMostTenFramesAndWhatFitsAndPacketsGoBackBeforeTheirCompletion) {
    struct Case {
        const char* name;
        std::vector<TxPacket> packets;
        std::vector<std::size_t> frames;  // per buffer
        std::vector<std::size_t> sent;    // indexes of the packets that leave, in order
        LONG64 failed;
    };
    auto sized = [](std::vector<std::size_t> sizes) {
        std::vector<TxPacket> packets;
        for (std::size_t i = 0; i < sizes.size(); ++i) packets.push_back(Packet(sizes[i], static_cast<std::uint8_t>(i)));
        return packets;
    };
    auto upTo = [](std::size_t n) {
        std::vector<std::size_t> indexes(n);
        for (std::size_t i = 0; i < n; ++i) indexes[i] = i;
        return indexes;
    };
    const Case cases[] = {
        {"25 packets of 1500 bytes", sized(std::vector<std::size_t>(25, 1500)), {10, 10, 5}, upTo(25), 0},
        {"ten frames fill a buffer to its last byte", sized(std::vector<std::size_t>(11, 1532)), {10, 1}, upTo(11), 0},
        {"a frame that does not fit what is left waits for the next buffer", sized({7000, 7000, 7000, 40}),
         {2, 2}, upTo(4), 0},
        {"fragments are copied in order", {Packet(1500, 1, 3), Packet(41, 2, 2), Packet(999, 3, 5)}, {3}, upTo(3), 0},
        {"a frame above an empty buffer is dropped", sized({100, 15360, 15357, 15356, 40}), {1, 1, 1}, {0, 3, 4}, 2},
        {"a packet without bytes is dropped", {Packet(60, 1), TxPacket{{Bytes{}}}, Packet(61, 2)}, {2}, {0, 2}, 1},
        {"an ignored packet is passed over", {Packet(60, 1), Ignored(Packet(70, 2)), Packet(80, 3)}, {2}, {0, 2}, 0},
    };
    StartWithAdapter();
    std::uint64_t returned = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LONG64 failed = session_->PacketsFailed;
        const LONG64 sent = session_->PacketsSent;
        ASSERT_EQ(plat::netadapter::PostTx(adapter_, 0, c.packets), c.packets.size());
        returned += c.packets.size();
        ASSERT_TRUE(WaitReturned(returned));  // no buffer has completed yet
        const auto transfers = QueuedUplink();
        std::vector<std::size_t> frames;
        std::vector<Bytes> payloads;
        for (const auto& transfer : transfers) {
            frames.push_back(transfer.size());
            payloads.insert(payloads.end(), transfer.begin(), transfer.end());
        }
        EXPECT_EQ(frames, c.frames);
        ASSERT_EQ(payloads.size(), c.sent.size());
        for (std::size_t i = 0; i < c.sent.size(); ++i) EXPECT_EQ(payloads[i], Joined(c.packets[c.sent[i]])) << i;
        EXPECT_EQ(session_->PacketsFailed - failed, c.failed);
        EXPECT_EQ(session_->PacketsSent - sent, static_cast<LONG64>(c.sent.size()));
        CompleteUplink();
        EXPECT_EQ(qmap_->UplinkFree.Free, static_cast<LONG>(QMAP_UL_BUFFERS));
        EXPECT_EQ(session_->Flow.BytesInFlight, 0);
    }
}

TEST_F(QmapTxTest, OutsideMissionModePacketsWaitUntilItReturnsAndTheCancelGivesBackWhatWaits) {
    znettest::DriverLines lines;
    StartWithAdapter();
    Announce(MHI_EE_EDL);
    const std::vector<TxPacket> packets = {Packet(100, 1), Packet(200, 2), Packet(300, 3)};
    ASSERT_EQ(plat::netadapter::PostTx(adapter_, 0, packets), 3u);
    ASSERT_TRUE(lines.WaitFor("QMAP: Skip TxQueueAdvance, MHI state =6"));
    ASSERT_TRUE(plat::netadapter::WaitTxPosted(adapter_, 3, kWait));
    EXPECT_EQ(bus.InFlight(QMAP_CHANNEL_UL_DATA), 0u);
    EXPECT_EQ(plat::netadapter::TxReturned(adapter_), 0u);

    // Mission mode again (the bus dropped what it held): the queue hears of it and sends.
    Drop(QMAP_CHANNEL_DL_DATA);
    Announce(MHI_EE_AMSS);
    ASSERT_TRUE(WaitReturned(3));
    const auto transfers = QueuedUplink();
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].size(), 3u);
    CompleteUplink();

    // Out of mission mode again, packets wait; a D3 takes the queue and they go back unsent.
    Announce(MHI_EE_EDL);
    ASSERT_EQ(plat::netadapter::PostTx(adapter_, 0, packets), 3u);
    ASSERT_TRUE(plat::netadapter::WaitTxPosted(adapter_, 6, kWait));
    plat::pnp::SleepSystem(PowerSystemSleeping3);
    plat::pnp::WaitIdle();
    EXPECT_EQ(plat::netadapter::TxReturned(adapter_), 6u);
    EXPECT_EQ(bus.QueuedTotal(QMAP_CHANNEL_UL_DATA), 1u);
    EXPECT_EQ(lines.Count("QMAP: Pending UL packets to be cleaned up, Begin = 3"), 1u) << lines.Text();
    plat::pnp::WakeSystem();
    plat::pnp::WaitIdle();
}

}  // namespace
}  // namespace qmaptest
