// The receive path over the fake bus driver: delivery order, refill and
// what happens to data while the client is stopped.
#include "client_test_support.h"

#include <future>

namespace pcieiotest {
namespace {

class RxTest : public ClientTest {
protected:
    // Writes the text into the oldest posted receive buffer and completes it.
    void Arrive(const std::string& text) {
        PMHI_TRANSFER_REQUEST request = nullptr;
        {
            std::lock_guard lock(bus.mutex);
            ASSERT_FALSE(bus.channels[kRx].Queued.empty());
            request = bus.channels[kRx].Queued.front();
        }
        PPCIEIO_RX_BUFFER buffer = PcieIoBufferOfTag<PCIEIO_RX_BUFFER>(&client->Rx, request->Context);
        ASSERT_NE(buffer, nullptr);
        RtlCopyMemory(buffer->VirtualAddress, text.data(), text.size());
        bus.Complete(kRx, static_cast<ULONG>(text.size()));
    }
};

TEST_F(RxTest, DeliversEveryMessageOnceInOrderAndPostsAgain) {
    config.RxBufferCount = 3;
    OpenAndStart();
    std::vector<std::string> expected;
    for (int i = 0; i < 30; ++i) {
        expected.push_back("message " + std::to_string(i));
        ASSERT_TRUE(WaitUntil([&] { return bus.InFlight(kRx) > 0; }));
        Arrive(expected.back());
    }
    ASSERT_TRUE(WaitUntil([&] { return Received().size() == expected.size(); }));
    EXPECT_EQ(Received(), expected);
    EXPECT_TRUE(WaitUntil([&] { return bus.InFlight(kRx) == 3; }));
}

TEST_F(RxTest, ErrorCompletionStillRefills) {
    config.RxBufferCount = 1;
    OpenAndStart();
    bus.Complete(kRx, 0, MHI_STATUS_ERROR);
    EXPECT_TRUE(WaitUntil([&] { return bus.InFlight(kRx) == 1; }));
    EXPECT_EQ(bus.QueuedTotal(kRx), 2u);
    EXPECT_TRUE(Received().empty());
}

// Line-state notices and completions without a request move nothing.
TEST_F(RxTest, ForeignCompletionsAreIgnored) {
    OpenAndStart();
    MHI_COMPLETION_INFO info = {};
    info.Kind = MHI_COMPLETION_KIND_LINE_STATE;
    info.Context = client->Rx.Buffers;
    PcieIoRxComplete(&info);
    info.Kind = MHI_COMPLETION_KIND_TRANSFER;
    info.Context = nullptr;
    PcieIoRxComplete(&info);
    PcieIoTxComplete(&info);
    PcieIoRxComplete(nullptr);
    EXPECT_EQ(RxPending(), 4u);
    EXPECT_EQ(TxFree(), 4u);
}

TEST_F(RxTest, DataArrivingWhileStoppedIsDroppedAndStartPostsAgain) {
    OpenAndStart();
    InterlockedExchange(&client->Started, 0);  // stopped, before the flush takes the buffers back
    Arrive("dropped");
    ASSERT_TRUE(WaitUntil([&] { return RxFree() == 1; }));
    EXPECT_EQ(PcieIoStop(client), STATUS_SUCCESS);
    EXPECT_EQ(RxFree(), 4u);
    EXPECT_TRUE(Received().empty());
    ASSERT_EQ(PcieIoStart(client), STATUS_SUCCESS);
    EXPECT_EQ(bus.InFlight(kRx), 4u);
    Arrive("kept");
    ASSERT_TRUE(WaitUntil([&] { return Received().size() == 1; }));
    EXPECT_EQ(Received().front(), "kept");
}

// A flush that gave up waiting took the buffer back while the bus still held
// it; posted again, the buffer is credited with its new posting's data only.
TEST_F(RxTest, LateCompletionOfAnEarlierPostingIsNotTheNewOne) {
    config.RxBufferCount = 1;
    OpenAndStart();
    bus.resetMode = ResetMode::Deferred;
    auto flushed = std::async(std::launch::async, [&] { return PcieIoRxFlush(&client->Rx); });
    ASSERT_TRUE(JumpWhenWaiting(1, 5));
    EXPECT_EQ(flushed.get(), STATUS_SUCCESS);
    ASSERT_EQ(PcieIoRxReplenish(&client->Rx), STATUS_SUCCESS);  // the bus holds both postings now
    Arrive("late");
    Arrive("new");
    ASSERT_TRUE(WaitUntil([&] { return !Received().empty(); }));
    EXPECT_EQ(Received(), std::vector<std::string>{"new"});
    bus.resetMode = ResetMode::AtOnce;
}

}  // namespace
}  // namespace pcieiotest
