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

TEST_F(TxTest, RefusedResetCancelsLocally) {
    OpenAndStart();
    ASSERT_EQ(WriteAsync(1), STATUS_SUCCESS);
    bus.resetMode = ResetMode::Refused;
    EXPECT_EQ(PcieIoStop(client), STATUS_CANNOT_ABORT_TRANSACTIONS);
    EXPECT_EQ(Sent(), (std::vector<std::pair<ULONG_PTR, NTSTATUS>>{{1, STATUS_CANCELLED}}));
    EXPECT_EQ(TxFree(), 4u);
    EXPECT_EQ(RxFree(), 4u);
}

// The reset is never answered within the flush time-out: both flushes give
// up after 5 s of platform time and take every buffer back; the late reset
// callbacks and completions that follow a restart must not touch the buffers
// posted since.
TEST_F(TxTest, FlushWhoseResetNeverAnswersTimesOutAndIgnoresTheLateAnswers) {
    OpenAndStart();
    ASSERT_EQ(WriteAsync(1), STATUS_SUCCESS);
    PMHI_TRANSFER_REQUEST stale = bus.channels[kTx].Queued.front();
    bus.resetMode = ResetMode::Deferred;
    auto stopped = std::async(std::launch::async, [&] { return PcieIoStop(client); });
    ASSERT_TRUE(JumpWhenWaiting(1, 5));  // the transmit flush
    ASSERT_TRUE(WaitUntil([&] { return bus.Resets(kRx) == 1; }));
    ASSERT_TRUE(JumpWhenWaiting(1, 5));  // the receive flush
    EXPECT_EQ(stopped.get(), STATUS_SUCCESS);
    EXPECT_EQ(Sent(), (std::vector<std::pair<ULONG_PTR, NTSTATUS>>{{1, STATUS_CANCELLED}}));
    EXPECT_EQ(TxFree(), 4u);
    EXPECT_EQ(RxFree(), 4u);

    bus.resetMode = ResetMode::AtOnce;
    ASSERT_EQ(PcieIoStart(client), STATUS_SUCCESS);
    ASSERT_EQ(WriteAsync(2), STATUS_SUCCESS);
    EXPECT_TRUE(bus.AnswerReset(kTx));
    EXPECT_TRUE(bus.AnswerReset(kRx));
    FakeBus::Deliver(bus.channels[kTx], stale, 1, MHI_STATUS_SUCCESS);
    EXPECT_EQ(RxPending(), 4u);
    EXPECT_EQ(TxPending(), 1u);
    EXPECT_EQ(Sent().size(), 1u);  // the stale completion called nothing
    bus.Complete(kTx, 1);
    EXPECT_EQ(Sent().back(), (std::pair<ULONG_PTR, NTSTATUS>{2, STATUS_SUCCESS}));
    EXPECT_EQ(TxFree(), 4u);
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
