// The transmit path over the fake bus driver: the interleavings of writers,
// completions, flushes and late callbacks.
#include "client_test_support.h"

#include <future>

namespace pcieiotest {
namespace {

class TxTest : public ClientTest {
protected:
    std::future<NTSTATUS> WriteInBackground(const char* text, UCHAR timeout) {
        return std::async(std::launch::async, [this, text, timeout] {
            return PcieIoWriteWithTimeout(client, const_cast<char*>(text), static_cast<USHORT>(strlen(text)), timeout);
        });
    }
    NTSTATUS WriteAsync(ULONG_PTR context) {
        char byte = static_cast<char>(context);
        return PcieIoWriteAsync(client, &byte, 1, OnSent, reinterpret_cast<PVOID>(context));
    }
};

TEST_F(TxTest, WriteArgumentsAndSizes) {
    OpenAndStart();
    char data[513] = {};
    EXPECT_EQ(PcieIoWrite(client, nullptr, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcieIoWrite(client, data, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcieIoWrite(nullptr, data, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcieIoWriteAsync(client, data, 1, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    // A message longer than a buffer is refused, not cut.
    EXPECT_EQ(PcieIoWrite(client, data, 513), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(PcieIoWriteAsync(client, data, 513, OnSent, nullptr), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(bus.QueuedTotal(kTx), 0u);
    EXPECT_EQ(TxFree(), 4u);
}

TEST_F(TxTest, SynchronousWriteReportsTheCompletion) {
    OpenAndStart();
    auto sent = WriteInBackground("hello", 5);
    ASSERT_TRUE(WaitUntil([&] { return bus.InFlight(kTx) == 1; }));
    PMHI_TRANSFER_REQUEST request = bus.Complete(kTx, 5);
    EXPECT_EQ(request->Length, 5u);
    EXPECT_EQ(sent.get(), STATUS_SUCCESS);
    auto empty = WriteInBackground("x", 5);
    ASSERT_TRUE(WaitUntil([&] { return bus.InFlight(kTx) == 1; }));
    bus.Complete(kTx, 0);
    EXPECT_EQ(empty.get(), STATUS_REQUEST_NOT_ACCEPTED);
    EXPECT_EQ(TxFree(), 4u);
}

TEST_F(TxTest, TimedOutWriteGetsItsBufferBackOnceWhenTheCompletionComesLate) {
    config.TxBufferCount = 2;
    OpenAndStart();
    auto timedOut = WriteInBackground("late", 1);
    ASSERT_TRUE(JumpWhenWaiting(1, 1));
    EXPECT_EQ(timedOut.get(), STATUS_TIMEOUT);
    EXPECT_EQ(TxFree(), 1u);  // the modem may still send it
    EXPECT_EQ(TxPending(), 1u);
    bus.Complete(kTx, 4);
    EXPECT_EQ(TxFree(), 2u);
    EXPECT_EQ(TxPending(), 0u);
    // Both buffers serve again, and no third appears.
    char byte = 0;
    EXPECT_EQ(WriteAsync(1), STATUS_SUCCESS);
    EXPECT_EQ(WriteAsync(2), STATUS_SUCCESS);
    EXPECT_EQ(PcieIoWriteAsync(client, &byte, 1, OnSent, nullptr), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(TxTest, StopReleasesAWaitingWriter) {
    OpenAndStart();
    bus.resetMode = ResetMode::AtOnce;
    auto waiting = WriteInBackground("stop me", 5);
    ASSERT_TRUE(WaitUntil([&] { return bus.InFlight(kTx) == 1; }));
    EXPECT_EQ(PcieIoStop(client), STATUS_SUCCESS);
    EXPECT_EQ(waiting.get(), STATUS_REQUEST_ABORTED);
    EXPECT_EQ(TxFree(), 4u);
    char byte = 0;
    EXPECT_EQ(PcieIoWrite(client, &byte, 1), STATUS_REQUEST_NOT_ACCEPTED);
}

TEST_F(TxTest, QueueRefusalGivesTheBufferBack) {
    OpenAndStart();
    bus.refuseQueue = true;
    EXPECT_EQ(WriteAsync(1), STATUS_REQUEST_CANCELED);
    char byte = 0;
    EXPECT_EQ(PcieIoWrite(client, &byte, 1), STATUS_REQUEST_CANCELED);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(TxFree(), 4u);
}

TEST_F(TxTest, AsynchronousSendsReportEachOutcomeOnce) {
    OpenAndStart();
    for (ULONG_PTR i = 1; i <= 4; ++i) ASSERT_EQ(WriteAsync(i), STATUS_SUCCESS);
    EXPECT_EQ(WriteAsync(5), STATUS_INSUFFICIENT_RESOURCES);
    bus.Complete(kTx, 1);
    bus.Complete(kTx, 0);
    // The rest are still in flight when the client stops in mission mode.
    EXPECT_EQ(PcieIoStop(client), STATUS_SUCCESS);
    const std::vector<std::pair<ULONG_PTR, NTSTATUS>> expected = {
        {1, STATUS_SUCCESS}, {2, STATUS_UNSUCCESSFUL}, {3, STATUS_CANCELLED}, {4, STATUS_CANCELLED}};
    EXPECT_EQ(Sent(), expected);
    EXPECT_EQ(bus.Resets(kTx), 1u);
    EXPECT_EQ(TxFree(), 4u);
}

TEST_F(TxTest, StopOutsideMissionModeCancelsLocally) {
    OpenAndStart();
    ASSERT_EQ(WriteAsync(7), STATUS_SUCCESS);
    bus.SetEnvironment(MHI_EE_SBL);
    EXPECT_EQ(PcieIoStop(client), STATUS_SUCCESS);
    EXPECT_EQ(bus.Resets(kTx), 0u);
    EXPECT_EQ(bus.Resets(kRx), 0u);
    EXPECT_EQ(Sent(), (std::vector<std::pair<ULONG_PTR, NTSTATUS>>{{7, STATUS_CANCELLED}}));
    EXPECT_EQ(TxFree(), 4u);
    EXPECT_EQ(RxFree(), 4u);
}

// A reset the bus refuses, or answers with a lost link after calling back,
// hands the buffers back at once; the next flush is answered by its own
// callback, not by its time-out.
TEST_F(TxTest, UnsuccessfulResetCancelsLocallyAndTheNextFlushIsAnsweredAtOnce) {
    for (ResetMode mode : {ResetMode::Refused, ResetMode::LinkDown}) {
        SCOPED_TRACE(mode == ResetMode::Refused ? "refused" : "link down");
        OpenAndStart();
        ASSERT_EQ(WriteAsync(1), STATUS_SUCCESS);
        bus.resetMode = mode;
        EXPECT_EQ(PcieIoStop(client), STATUS_CANNOT_ABORT_TRANSACTIONS);
        EXPECT_EQ(Sent(), (std::vector<std::pair<ULONG_PTR, NTSTATUS>>{{1, STATUS_CANCELLED}}));
        EXPECT_EQ(TxFree(), 4u);
        EXPECT_EQ(RxFree(), 4u);

        bus.resetMode = ResetMode::AtOnce;
        ASSERT_EQ(PcieIoStart(client), STATUS_SUCCESS);
        ASSERT_EQ(WriteAsync(2), STATUS_SUCCESS);
        const std::int64_t before = plat::clock::Uptime();
        EXPECT_EQ(PcieIoTxFlush(&client->Tx), STATUS_SUCCESS);
        EXPECT_LT(plat::clock::Uptime() - before, config.TxFlushTimeout * 10'000'000ll) << "the flush waited for its time-out";
        EXPECT_EQ(Sent().back(), (std::pair<ULONG_PTR, NTSTATUS>{2, STATUS_CANCELLED}));
        EXPECT_EQ(TxFree(), 4u);
        EXPECT_EQ(PcieIoClose(&client), STATUS_SUCCESS);
        ClearSent();
    }
}

// The first flush gives up after 5 s of platform time and takes the buffer
// back while the bus still holds its request; the buffer is sent again. The
// old transfer's late completion is not the new send's, and the one answer
// of the reset the second flush rides on ends that flush at once.
TEST_F(TxTest, FlushTimeOutLateCompletionAndMergedResetEachGoToTheirOwnSend) {
    config.TxBufferCount = 1;
    OpenAndStart();
    ASSERT_EQ(WriteAsync(1), STATUS_SUCCESS);
    bus.resetMode = ResetMode::Deferred;
    auto first = std::async(std::launch::async, [&] { return PcieIoTxFlush(&client->Tx); });
    ASSERT_TRUE(JumpWhenWaiting(1, 5));
    EXPECT_EQ(first.get(), STATUS_SUCCESS);
    EXPECT_EQ(Sent(), (std::vector<std::pair<ULONG_PTR, NTSTATUS>>{{1, STATUS_CANCELLED}}));

    ASSERT_EQ(WriteAsync(2), STATUS_SUCCESS);  // the same buffer, while the bus still holds send 1
    EXPECT_EQ(bus.InFlight(kTx), 2u);
    bus.Complete(kTx, 1);  // send 1, late
    EXPECT_EQ(Sent().size(), 1u) << "the late completion was credited to send 2";
    EXPECT_EQ(TxPending(), 1u);

    const std::int64_t before = plat::clock::Uptime();
    auto second = std::async(std::launch::async, [&] { return PcieIoTxFlush(&client->Tx); });
    ASSERT_TRUE(WaitUntil([&] { return bus.Resets(kTx) == 2 && plat::clock::TimedWaiters() == 1; }));
    EXPECT_TRUE(bus.AnswerReset(kTx));  // one answer for both resets
    EXPECT_EQ(second.get(), STATUS_SUCCESS);
    EXPECT_LT(plat::clock::Uptime() - before, 5 * 10'000'000ll) << "the second flush waited for its time-out";
    EXPECT_EQ(Sent(), (std::vector<std::pair<ULONG_PTR, NTSTATUS>>{{1, STATUS_CANCELLED}, {2, STATUS_CANCELLED}}));
    EXPECT_EQ(TxFree(), 1u);
    bus.resetMode = ResetMode::AtOnce;
}

// A reset answered after its flush gave up, once the client started again:
// the bus dropped what was queued since, so every buffer comes back and the
// receive buffers are posted anew.
TEST_F(TxTest, LateResetAnswerAfterARestartHandsBackWhatTheBusDropped) {
    OpenAndStart();
    bus.resetMode = ResetMode::Deferred;
    auto stopped = std::async(std::launch::async, [&] { return PcieIoStop(client); });
    ASSERT_TRUE(JumpWhenWaiting(1, 5));  // the transmit flush
    ASSERT_TRUE(WaitUntil([&] { return bus.Resets(kRx) == 1; }));
    ASSERT_TRUE(JumpWhenWaiting(1, 5));  // the receive flush
    EXPECT_EQ(stopped.get(), STATUS_SUCCESS);
    EXPECT_EQ(RxFree(), 4u);

    bus.resetMode = ResetMode::AtOnce;
    ASSERT_EQ(PcieIoStart(client), STATUS_SUCCESS);
    ASSERT_EQ(WriteAsync(2), STATUS_SUCCESS);
    EXPECT_TRUE(bus.AnswerReset(kTx));
    EXPECT_TRUE(bus.AnswerReset(kRx));
    EXPECT_EQ(Sent(), (std::vector<std::pair<ULONG_PTR, NTSTATUS>>{{2, STATUS_CANCELLED}}));
    EXPECT_EQ(TxFree(), 4u);
    EXPECT_TRUE(WaitUntil([&] { return bus.InFlight(kRx) == 4; }));
}

// The bus refuses to close a channel whose requests it still holds: the
// client resets again and waits, and frees nothing before the bus lets go.
TEST_F(TxTest, CloseWaitsUntilTheBusLetsGoOfItsRequests) {
    config.TxFlushTimeout = 1;
    config.RxFlushTimeout = 1;
    OpenAndStart();
    ASSERT_EQ(WriteAsync(1), STATUS_SUCCESS);
    bus.resetMode = ResetMode::Deferred;
    auto closed = std::async(std::launch::async, [&] { return PcieIoClose(&client); });
    for (ULONG channel : {kRx, kTx}) {
        SCOPED_TRACE(channel);
        ASSERT_TRUE(JumpWhenWaiting(1, 1));  // the first flush gives up
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard lock(bus.mutex);
            return bus.channels[channel].CloseRefusals == 1;
        }));
        ASSERT_TRUE(WaitUntil([&] { return bus.Resets(channel) == 2 && plat::clock::TimedWaiters() == 1; }));
        EXPECT_TRUE(bus.AnswerReset(channel));
    }
    EXPECT_EQ(closed.get(), STATUS_SUCCESS);
    EXPECT_TRUE(bus.channels[kTx].Closed);
    EXPECT_TRUE(bus.channels[kRx].Closed);
    EXPECT_EQ(Sent(), (std::vector<std::pair<ULONG_PTR, NTSTATUS>>{{1, STATUS_CANCELLED}}));
    bus.resetMode = ResetMode::AtOnce;
}

TEST_F(TxTest, FlushAnsweredLaterTakesTheBuffersBackOnce) {
    OpenAndStart();
    ASSERT_EQ(WriteAsync(1), STATUS_SUCCESS);
    ASSERT_EQ(WriteAsync(2), STATUS_SUCCESS);
    bus.resetMode = ResetMode::Deferred;
    auto flushed = std::async(std::launch::async, [&] { return PcieIoTxFlush(&client->Tx); });
    ASSERT_TRUE(WaitUntil([&] { return plat::clock::TimedWaiters() == 1; }));
    EXPECT_TRUE(bus.AnswerReset(kTx));
    EXPECT_EQ(flushed.get(), STATUS_SUCCESS);
    EXPECT_EQ(Sent(), (std::vector<std::pair<ULONG_PTR, NTSTATUS>>{{1, STATUS_CANCELLED}, {2, STATUS_CANCELLED}}));
    EXPECT_EQ(TxFree(), 4u);
    bus.resetMode = ResetMode::AtOnce;
}

}  // namespace
}  // namespace pcieiotest
