// Modem messages on their way to MbbCx: the sixteen response slots, the
// messages the driver consumes or ignores, the CONNECT answers the QMAP
// layer reads, and the send path's checks.
#include "MbimIntercept.h"
#include "znet_test_support.h"

namespace znettest {
namespace {

using sim::MbimReply;
using sim::mbim::kBasicConnect;
using sim::mbim::kSms;
using sim::mbim::kVendor;

using ResponsesTest = NetAdapterTest;

TEST_F(ResponsesTest, AHostOpenDiscardsTheResponsesStillQueued) {
    Start();
    ASSERT_EQ(Open(1), 0u);
    mbim_->Burst(3);
    ASSERT_TRUE(WaitAnnounced(4));
    DriverLines lines;
    EXPECT_EQ(Open(2), 0u);  // the first response fetched is the new OPEN_DONE
    EXPECT_EQ(lines.Count("discarded by a host OPEN"), 3u);
    EXPECT_EQ(Receive().status, STATUS_REQUEST_CANCELED);
}

TEST_F(ResponsesTest, TheSeventeenthUnfetchedMessageIsDropped) {
    Start();
    ASSERT_EQ(Open(1), 0u);
    DriverLines lines;
    mbim_->Burst(17);
    ASSERT_TRUE(lines.WaitFor("no free response slot"));
    EXPECT_EQ(Announced(), 17u);
    for (int i = 0; i < 16; ++i) {
        const auto indication = Receive();
        ASSERT_EQ(indication.status, STATUS_SUCCESS) << i;
        EXPECT_EQ(Get32(indication.bytes, 0), MBIM_INDICATE_STATUS_MSG);
    }
    EXPECT_EQ(Receive().status, STATUS_REQUEST_CANCELED);
}

TEST_F(ResponsesTest, AMessageLongerThanTheRequestBufferIsCutAndItsSlotFreed) {
    Start();
    ASSERT_EQ(Open(1), 0u);
    mbim_->Burst(1);
    ASSERT_TRUE(WaitAnnounced(2));
    const auto cut = Receive(10);
    EXPECT_EQ(cut.status, STATUS_SUCCESS);
    EXPECT_EQ(cut.bytes.size(), 10u);
    EXPECT_EQ(Receive().status, STATUS_REQUEST_CANCELED);
    mbim_->Burst(16);  // every slot is free again
    ASSERT_TRUE(WaitAnnounced(18));
}

TEST_F(ResponsesTest, MessagesMbbCxNeverSees) {
    struct Case {
        sim::mbim::Uuid service;
        std::uint32_t cid;
        MbimReply reply;
        const char* trace;
    };
    const Case cases[] = {
        {kBasicConnect, 1, MbimReply{.cutTo = 47}, "COMMAND_DONE of 47 bytes ignored"},
        {kBasicConnect, 1, MbimReply{.cutTo = 11}, "of 11 bytes ignored"},
        {kVendor, 3, MbimReply{}, "vendor answer for CID 3 dropped"},
    };
    Start();
    ASSERT_EQ(Open(1), 0u);
    std::uint32_t transactionId = 10;
    for (const Case& c : cases) {
        DriverLines lines;
        mbim_->SetReply(c.service, c.cid, c.reply);
        ASSERT_EQ(Send(CommandMessage(c.service, c.cid, MBIM_COMMAND_TYPE_QUERY, ++transactionId)), STATUS_SUCCESS);
        EXPECT_TRUE(lines.WaitFor(c.trace)) << c.trace;
        EXPECT_EQ(Announced(), 1u) << c.trace;
    }
}

TEST_F(ResponsesTest, AConnectAnswerReachesTheQmapLayerAndThenMbbCx) {
    Start();
    ASSERT_EQ(Open(1), 0u);
    ASSERT_EQ(Send(ConnectSet(0, 1, u"loopback.test", 2)), STATUS_SUCCESS);
    ASSERT_TRUE(WaitAnnounced(2));
    const auto answer = Receive();
    EXPECT_EQ(answer.bytes, mbim_->Messages().back().bytes);
    EXPECT_EQ(context_->Qmap.Sessions[0].ActivationState, 1u);
    EXPECT_TRUE(context_->Qmap.Loopback);
    EXPECT_EQ(context_->Qmap.ActiveSessions, 1);

    // CID 12 of another service is only queued; the loopback flag stays.
    ASSERT_EQ(Send(CommandMessage(kSms, MBIM_CID_CONNECT, MBIM_COMMAND_TYPE_QUERY, 3)), STATUS_SUCCESS);
    ASSERT_TRUE(WaitAnnounced(3));
    EXPECT_TRUE(context_->Qmap.Loopback);

    ASSERT_EQ(Send(ConnectSet(0, 0, u"internet", 4)), STATUS_SUCCESS);
    ASSERT_TRUE(WaitAnnounced(4));
    EXPECT_EQ(context_->Qmap.Sessions[0].ActivationState, 3u);
    EXPECT_FALSE(context_->Qmap.Loopback);
    EXPECT_EQ(context_->Qmap.ActiveSessions, 0);
}

// A CONNECT COMMAND_DONE handed to the receive callback directly: only the
// bytes that arrived are read, whatever InformationBufferLength says and
// whatever an earlier message left in the buffer behind them.
TEST_F(ResponsesTest, TheConnectHandOffReadsOnlyWhatArrived) {
    struct Case {
        std::uint32_t sessionId;
        std::u16string accessString;
        std::size_t arrived;  // bytes of the information buffer that arrived
        bool loopback;
        std::uint32_t state0;  // session 0's activation state afterwards
        LONG active;
    };
    const Case cases[] = {
        {0, u"LOOPBACK", 64, true, 1, 1},
        {0, u"LOOPBACK", 50, false, 1, 2},  // the access string cut after "L"
        {0, u"LoopBack-1", 68, true, 1, 3},
        {40, u"LOOPBACK", 64, true, 1, 3},  // session 40: only the flag changes
        {0, u"LOOPBACK", 6, false, 1, 3},   // ActivationState cut: nothing read
    };
    Start();
    for (const Case& c : cases) {
        Bytes information = Words({c.sessionId, 1, 0, 1});
        information.resize(44);
        Put32(information, 44, static_cast<std::uint32_t>(c.accessString.size() * 2));
        for (char16_t ch : c.accessString) {
            information.push_back(static_cast<std::uint8_t>(ch));
            information.push_back(static_cast<std::uint8_t>(ch >> 8));
        }
        Bytes message = CommandMessage(kBasicConnect, MBIM_CID_CONNECT, MBIM_COMMAND_TYPE_SET, 5, information);
        Put32(message, 0, MBIM_COMMAND_DONE);
        Put32(message, 40, 0);  // Status
        message.resize(ZNET_RESPONSE_BYTES);
        MbimRxCb(context_->MbimClient, message.data(), static_cast<USHORT>(48 + c.arrived), device_);
        EXPECT_EQ(context_->Qmap.Loopback, c.loopback) << c.sessionId << " " << c.arrived;
        EXPECT_EQ(context_->Qmap.Sessions[0].ActivationState, c.state0);
        EXPECT_EQ(context_->Qmap.ActiveSessions, c.active);
        ASSERT_EQ(Receive().status, STATUS_SUCCESS);  // queued for MbbCx all the same
    }
}

TEST_F(ResponsesTest, SendsTheDriverCannotCarryCompleteWithAFailure) {
    Start();
    // Past 65535 bytes a 16-bit length would have sent the OPEN at its head alone.
    Bytes oversized = OpenMessage(5);
    oversized.resize(65536 + 16);
    EXPECT_EQ(Send(oversized), STATUS_INVALID_BUFFER_SIZE);
    // A send the work thread cannot take.
    plat::pool::FailAllocation(plat::pool::Tag("GWTg"), 1);
    EXPECT_EQ(Send(OpenMessage(6)), STATUS_NO_MEMORY);
    EXPECT_TRUE(HostMessages().empty());
    EXPECT_FALSE(mbim_->Opened());
}

TEST(MbimSendTimeout, IsAMinuteForAnOpenOnly) {
    const Bytes open = OpenMessage(1);
    const Bytes command = CommandMessage(kBasicConnect, 1, MBIM_COMMAND_TYPE_QUERY, 2);
    EXPECT_EQ(MbimGetSendTimeout(open.data(), static_cast<ULONG>(open.size())), 60);
    EXPECT_EQ(MbimGetSendTimeout(command.data(), static_cast<ULONG>(command.size())), 5);
    EXPECT_EQ(MbimGetSendTimeout(open.data(), 11), 5);
    EXPECT_EQ(MbimGetSendTimeout(nullptr, 16), 5);
}

}  // namespace
}  // namespace znettest
