// The MbbCx adapters: one per data session, each in one of the device's
// eight entries and its session's QMAP slot, declared to NetAdapterCx with
// the capabilities of the negotiated format, and gone with their session.
#include "ZNetAdapter.h"
#include "znet_test_support.h"

#include <plat/netadapter.h>

namespace znettest {
namespace {

using sim::mbim::kVendor;

// Creates adapters through the simulated MbbCx and checks both sides of the result: the driver's
// entry table and its QMAP session slots.
class AdapterTest : public NetAdapterTest {
protected:
    plat::mbbcx::AdapterOutcome Create(ULONG sessionId) { return plat::mbbcx::CreateAdapter(device_, sessionId); }
    // The session each adapter entry holds (~0u: free).
    std::vector<ULONG> Entries() {
        // The vector keeps the table's order, so an index in the result is the entry number, not
        // the session id.
        std::vector<ULONG> sessions;
        for (NETADAPTER adapter : context_->Adapters)
            sessions.push_back(adapter ? ZNetGetAdapterContext(adapter)->SessionId : ~0u);
        return sessions;
    }
    // Indexes the slot table directly by session id, so the id must be within the table, that is
    // at most 16.
    LONG Registered(ULONG sessionId) { return context_->Qmap.Sessions[sessionId].Registered; }
};

TEST_F(AdapterTest, ThePrimaryAdapterIsDeclaredWithTheNegotiatedFormatsCapabilities) {
    struct Case {
        std::uint32_t format;
        bool checksum;
    };
    // Format 5 offers checksum offload and format 1 does not. Both run on one device, so the
    // second pass also shows that a new OPEN replaces the earlier format.
    for (const Case c : {Case{5, true}, Case{1, false}}) {
        SCOPED_TRACE(c.format);
        // Only the first pass starts the device; the second finds device_ already set.
        if (device_ == nullptr) Start();
        // Eight 32-bit words, 32 bytes in all, with the format in words 1 and 4, so both
        // directions agree on it.
        mbim_->SetReply(kVendor, 1, sim::MbimReply{.information = Words({1, c.format, 20, 30720, c.format, 10, 15360, 0})});
        // The argument is the TransactionId of the OPEN. The format number serves here merely as a
        // value that differs between the passes.
        ASSERT_EQ(Open(c.format), 0u);
        const auto primary = Create(0);
        ASSERT_EQ(primary.status, STATUS_SUCCESS);
        const auto view = plat::netadapter::View(primary.adapter);
        ASSERT_TRUE(view.has_value());
        EXPECT_TRUE(view->started);
        EXPECT_EQ(view->sessionId, 0u);
        EXPECT_EQ(view->linkLayer->MaxTxLinkSpeed, 8'000'000'000u);
        EXPECT_EQ(view->mtu, 1500u);
        EXPECT_EQ(view->permanentAddress->Length, 6);
        EXPECT_EQ(view->permanentAddress->Address[5], 1);
        EXPECT_EQ(view->tx->MaximumNumberOfQueues, 1u);
        EXPECT_EQ(view->tx->FragmentRingNumberOfElementsHint, 512u);
        EXPECT_EQ(view->rx->AllocationMode, NetRxFragmentBufferAllocationModeDriver);
        EXPECT_EQ(view->rx->MaximumNumberOfQueues, 4u);
        EXPECT_EQ(view->rx->MaximumFrameSize, 1536u);
        EXPECT_EQ(view->wakeBitmap->MaximumPatternCount, 32u);
        EXPECT_TRUE(view->wakeMediaChange->MediaDisconnect);
        EXPECT_TRUE(view->wakePacketFilter->PacketFilterMatch);
        EXPECT_EQ(view->checksum.has_value(), c.checksum);
        EXPECT_TRUE(context_->MbimStarted);
        const QMAP_SESSION& session = context_->Qmap.Sessions[0];
        EXPECT_EQ(session.ChecksumTcp, c.checksum);  // the host took every offload offered
        if (c.checksum) {
            // Asks for IPv4 on, TCP off and UDP on. IPv4 stays off because the adapter did not
            // offer it, while TCP and UDP follow the request.
            ASSERT_TRUE(plat::netadapter::SetChecksumOffload(primary.adapter, true, false, true));
            EXPECT_FALSE(session.ChecksumIPv4);  // not offered
            EXPECT_FALSE(session.ChecksumTcp);
            EXPECT_TRUE(session.ChecksumUdp);
        }
        // Frees session 0, without which the second pass could not create its primary adapter.
        plat::mbbcx::DeleteAdapter(primary.adapter);
        EXPECT_EQ(Registered(0), 0);
    }
}

TEST_F(AdapterTest, EightEntriesAndSessionIdsUpTo16) {
    Start();
    ASSERT_EQ(Open(1), 0u);
    std::vector<NETADAPTER> adapters;
    // Session 16 comes third so that entry number and session id differ: entry 2 holds session 16
    // and entry 3 holds session 2.
    for (ULONG sessionId : {0u, 1u, 16u, 2u, 3u, 4u, 5u, 6u}) {
        const auto created = Create(sessionId);
        ASSERT_EQ(created.status, STATUS_SUCCESS) << sessionId;
        adapters.push_back(created.adapter);
    }
    // Session 7 has a free slot, so the lack of a ninth entry is what refuses it, and the slot
    // must stay unregistered.
    EXPECT_EQ(Create(7).status, STATUS_UNSUCCESSFUL);  // a ninth adapter
    EXPECT_EQ(Registered(7), 0);
    EXPECT_EQ(context_->Qmap.SessionCount, 8);
    plat::mbbcx::DeleteAdapter(adapters[1]);  // session 1 frees entry 1
    // Entry 1 is free at this point, so the refusal comes from the id itself, 16 being the highest
    // accepted.
    EXPECT_EQ(Create(17).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Create(16).status, STATUS_UNSUCCESSFUL);  // its slot is taken
    EXPECT_EQ(Entries()[1], ~0u);  // the failed adapters left their entry with them
    // Succeeds only if the two failures above gave entry 1 back. The new adapter takes that entry,
    // and the order below is the original one again.
    const auto again = Create(1);
    ASSERT_EQ(again.status, STATUS_SUCCESS);
    EXPECT_EQ(Entries(), (std::vector<ULONG>{0, 1, 16, 2, 3, 4, 5, 6}));
    EXPECT_EQ(plat::netadapter::AdaptersOf(device_).size(), 8u);
    // A registered slot holds its own address in Self, and reusing the slot must restore it.
    EXPECT_EQ(context_->Qmap.Sessions[1].Self, &context_->Qmap.Sessions[1]);
}

TEST_F(AdapterTest, SessionTableRefusesWhatIsNotItsOwn) {
    Start();
    ASSERT_EQ(Open(1), 0u);
    const auto primary = Create(0);
    ASSERT_EQ(primary.status, STATUS_SUCCESS);
    QMAP_SESSION_HANDLE handle = nullptr;
    // The device and handle are valid here, so what fails is slot 0, already taken by the primary
    // adapter. The next two calls use the free slot 2 and each pass one null argument.
    EXPECT_EQ(QmapRegisterSession(device_, primary.adapter, 0, nullptr, &handle), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(QmapRegisterSession(nullptr, primary.adapter, 2, nullptr, &handle), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(QmapRegisterSession(device_, primary.adapter, 2, nullptr, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(QmapUnregisterSession(nullptr), STATUS_SUCCESS);
    // Slot 3 was never registered. Its address lies inside the table, yet unregistering it or
    // creating a queue on it is refused.
    EXPECT_EQ(QmapUnregisterSession(&context_->Qmap.Sessions[3]), STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(QmapCreateRxQueue(&context_->Qmap.Sessions[3], nullptr), STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(QmapCreateTxQueue(&context_->Qmap.Sessions[3], nullptr), STATUS_INVALID_PARAMETER_1);
}

TEST_F(AdapterTest, DeviceServiceSessionDataIsCompletedAsNotSupported) {
    Start();
    const std::uint8_t data[] = {1, 2, 3};
    // No OPEN came first, so the refusal does not depend on a negotiated data format.
    EXPECT_EQ(plat::mbbcx::SendSessionData(device_, 4, data, kWait), STATUS_NOT_SUPPORTED);
}

}  // namespace
}  // namespace znettest
