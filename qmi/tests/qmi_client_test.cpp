// Clients, notifiers and transactions through the simulated QMUX device.
#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/trace.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "test_qmux_service.h"

using namespace qmi_test;
using namespace std::chrono_literals;

namespace {

// What the callbacks saw.
struct Recorder {
    struct Indication {
        uint32_t msg_id;
        // Recorded separately because the copied payload is empty both for a null pointer and for
        // a length of zero.
        bool null_payload;
        Bytes payload;
    };
    struct Async {
        uint32_t msg_id;
        uint32_t len;
        int result;
        // Stays zero unless the callback reported a full simple_resp.
        simple_resp resp;
    };

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<qmi_client_handle, int>> errors;
    std::vector<Indication> inds;
    std::vector<Async> asyncs;

    template <class Pred>
    bool WaitFor(Pred pred)
    {
        // pred runs with m held, so it can read the vectors directly but must not lock m itself.
        // The result is false when kHangGuard passes without pred becoming true.
        std::unique_lock l(m);
        return cv.wait_for(l, plat::clock::kHangGuard, pred);
    }

    // The callbacks are static because the client takes plain function pointers; data carries the
    // Recorder, which has to outlive the client it is registered with.
    static void OnError(qmi_client_handle h, int error, void* data)
    {
        auto* r = static_cast<Recorder*>(data);
        std::lock_guard l(r->m);
        r->errors.emplace_back(h, error);
        r->cv.notify_all();
    }

    static void OnInd(qmi_client_handle, uint32_t msg_id, const void* payload, uint32_t len, void* data)
    {
        auto* r = static_cast<Recorder*>(data);
        const auto* p = static_cast<const uint8_t*>(payload);
        std::lock_guard l(r->m);
        // The bytes are copied so that a test can examine them after the callback has returned.
        r->inds.push_back({msg_id, payload == nullptr, p != nullptr ? Bytes(p, p + len) : Bytes{}});
        r->cv.notify_all();
    }

    static void OnAsync(qmi_client_handle, uint32_t msg_id, void* resp, uint32_t len, void* data, int result)
    {
        auto* r = static_cast<Recorder*>(data);
        Async a{msg_id, len, result, {}};
        // A request that fails is reported with length 0, and its response is then not read.
        if (len == sizeof(simple_resp)) {
            std::memcpy(&a.resp, resp, sizeof a.resp);
        }
        std::lock_guard l(r->m);
        r->asyncs.push_back(a);
        r->cv.notify_all();
    }
};

// Lines the stack wrote through OutputDebugStringA.
class DebugLines {
public:
    // The subscription captures this, so the destructor has to end it before the object goes away.
    // Lines from other providers are left out.
    DebugLines()
        : token_(plat::trace::Subscribe([this](const plat::trace::Line& line) {
              if (line.provider == "OutputDebugString") {
                  std::lock_guard l(m_);
                  lines_.push_back(line.text);
              }
          }))
    {
    }
    ~DebugLines() { plat::trace::Unsubscribe(token_); }
    bool Has(const std::string& text)
    {
        std::lock_guard l(m_);
        // Compares whole lines, so the expected text must match exactly, transaction number and
        // length included.
        return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
    int token_;
};

strings_req AbcRequest()
{
    strings_req r{};
    // An optional field is sent only with its valid flag set. "abc" encodes to 6 bytes: one for
    // the type, two for the length and three characters.
    r.a_valid = 1;
    std::strcpy(r.a, "abc");
    return r;
}

// Sends AbcRequest, or a zeroed flags_req when msg is kMsgFlags. A timeout_ms of 0 waits for the
// answer without limit, so tests use it when something else has to end the request.
int SendStrings(qmi_client_handle h, simple_resp* resp, uint32_t timeout_ms = 1000, uint16_t msg = kMsgStrings)
{
    const strings_req req = AbcRequest();
    if (msg == kMsgFlags) {
        flags_req f{};
        return qmi_client_send_msg_sync(h, msg, &f, sizeof f, resp, sizeof *resp, timeout_ms);
    }
    return qmi_client_send_msg_sync(h, msg, &req, sizeof req, resp, sizeof *resp, timeout_ms);
}

// Sends until the client reports its service gone (the exit arrives on a pool thread).
bool WaitExited(qmi_client_handle h)
{
    simple_resp resp;
    // kMsgEmpty can be sent without a request structure. Until the exit has arrived, each poll is
    // a real request to the service.
    return plat::clock::PollUntil(
        [&] { return qmi_client_send_msg_sync(h, kMsgEmpty, nullptr, 0, &resp, sizeof resp, 1000) == QMIC_ERR_SERVICE; });
}

using QmiClient = QmuxRig;

}  // namespace

// Takes one client through the whole path a driver uses: notifier, lookup, init, synchronous and
// asynchronous requests, an indication, the service's exit and the release.
TEST_F(QmiClient, LifecycleFromNotifierToRelease)
{
    DebugLines debug;
    Recorder rec;

    // The driver's order: wait for the service with a notifier, then open.
    device.ServiceExit(kServiceId);
    qmic_os_params os{};
    qmi_client_handle notifier = 0;
    ASSERT_EQ(qmi_client_notifier_init(service_object(), &os, &notifier), QMIC_OK);
    EXPECT_NE(notifier, 0u);
    // The service is down at this point, so creating the notifier must not have signalled the
    // event.
    EXPECT_EQ(WaitForSingleObject(os.event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    device.ServiceUp(kServiceId);
    EXPECT_EQ(WaitForSingleObject(os.event, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(qmi_client_release(notifier), QMIC_OK);
    // The release also takes back the event and clears it in the caller's structure.
    EXPECT_EQ(os.event, nullptr);

    qmi_service_info info{};
    ASSERT_EQ(qmi_client_get_service_instance(service_object(), QMI_CLIENT_INSTANCE_ANY, &info), QMIC_OK);
    // This is the transport's data word, QMUX_XPORT_DATA. The address below is all zeros because
    // the transport's address length is 0.
    EXPECT_EQ(info.instance, 16);
    EXPECT_EQ(info.version, kIdlMajor);
    EXPECT_EQ(std::vector<uint8_t>(info.addr, info.addr + 16), std::vector<uint8_t>(16, 0));
    qmi_client_handle h = 0;
    ASSERT_EQ(qmi_client_init(&info, service_object(), Recorder::OnInd, &rec, nullptr, &h), QMIC_OK);
    ASSERT_EQ(qmi_client_register_error_cb(h, Recorder::OnError, &rec), QMIC_OK);

    // Synchronous: the service answers with the request's TLV byte count.
    simple_resp resp{};
    ASSERT_EQ(SendStrings(h, &resp), QMIC_OK);
    EXPECT_EQ(resp.resp.result, 0);
    EXPECT_EQ(resp.value_valid, 1);
    EXPECT_EQ(resp.value, 6u);
    EXPECT_TRUE(debug.Has("QMIC TX: REQ txn: 0x1 msg_id: 0x1 len: 6"));
    // The 14 bytes are two TLVs of 7, the result and the value, each with one type byte, two
    // length bytes and four bytes of data.
    EXPECT_TRUE(debug.Has("QMIC RX: RESP txn: 0x1 msg_id: 0x1 len: 14"));

    // Asynchronous.
    simple_resp async_resp{};
    void* txn = nullptr;
    const strings_req req = AbcRequest();
    ASSERT_EQ(qmi_client_send_msg_async(h, kMsgStrings, &req, sizeof req, &async_resp, sizeof async_resp,
                                        Recorder::OnAsync, &rec, &txn),
              QMIC_OK);
    EXPECT_NE(txn, nullptr);
    // The callback runs on another thread, so the test waits for its record before reading it.
    ASSERT_TRUE(rec.WaitFor([&] { return rec.asyncs.size() == 1; }));
    EXPECT_EQ(rec.asyncs[0].result, QMIC_OK);
    EXPECT_EQ(rec.asyncs[0].len, sizeof(simple_resp));
    EXPECT_EQ(rec.asyncs[0].resp.value, 6u);

    // An indication, decoded by the driver through the client.
    device.Broadcast(kServiceId, MakeSdu(QMI_SDU_INDICATION, 0, kIndStatus, {0x01, 2, 0, 0xFE, 0xFF}));
    ASSERT_TRUE(rec.WaitFor([&] { return rec.inds.size() == 1; }));
    status_ind ind{};
    ASSERT_EQ(qmi_client_message_decode(h, QMI_MSG_INDICATION, kIndStatus, rec.inds[0].payload.data(),
                                        static_cast<uint32_t>(rec.inds[0].payload.size()), &ind, sizeof ind),
              QMIC_OK);
    EXPECT_EQ(ind.status, -2);
    EXPECT_TRUE(debug.Has("QMIC RX: IND txn: 0x0 msg_id: 0x30 len: 5"));

    // Service exit: a waiting request fails, the error callback runs once.
    service->Hold(kMsgFlags);
    std::atomic<int> pending_rc{1};
    std::thread waiter([&] {
        simple_resp r;
        // With no time limit, only the exit can end this held request, so its code shows what the
        // exit reports to waiters.
        pending_rc = SendStrings(h, &r, 0, kMsgFlags);
    });
    // The synchronous and the asynchronous request came before this one. Waiting for the third
    // makes sure it is in flight when the service exits.
    ASSERT_TRUE(service->WaitRequests(3));
    device.ServiceExit(kServiceId);
    waiter.join();
    EXPECT_EQ(pending_rc, QMIC_ERR_SERVICE);
    ASSERT_TRUE(rec.WaitFor([&] { return rec.errors.size() == 1; }));
    EXPECT_EQ(rec.errors[0], std::make_pair(h, QMIC_ERR_SERVICE));
    EXPECT_EQ(SendStrings(h, &resp), QMIC_ERR_SERVICE);
    // Registered at the exit: a later registration is not called.
    EXPECT_EQ(qmi_client_register_error_cb(h, Recorder::OnError, &rec), QMIC_OK);

    EXPECT_EQ(qmi_client_release(h), QMIC_OK);
    EXPECT_EQ(rec.errors.size(), 1u);
    // The handle is invalid after its release, and a second release is refused instead of reaching
    // a freed record.
    EXPECT_EQ(qmi_client_release(h), QMIC_ERR_INVALID_CLIENT);
}

// Here the service is up before the notifier exists, the opposite of the start of the lifecycle
// test.
TEST_F(QmiClient, NotifierSignalsAtOnceForPresentServiceAndAgainAtExit)
{
    qmic_os_params os{};
    qmi_client_handle n = 0;
    ASSERT_EQ(qmi_client_notifier_init(service_object(), &os, &n), QMIC_OK);
    EXPECT_EQ(WaitForSingleObject(os.event, 0), WAIT_OBJECT_0) << "signalled before returning";
    // Without the reset the event would still be set from the first signal, and the wait below
    // would pass without the exit.
    ResetEvent(os.event);
    device.ServiceExit(kServiceId);
    EXPECT_EQ(WaitForSingleObject(os.event, 5000), WAIT_OBJECT_0);
    qmi_service_info info{};
    EXPECT_EQ(qmi_client_get_service_instance(service_object(), QMI_CLIENT_INSTANCE_ANY, &info), QMIC_ERR_SERVICE);
    EXPECT_EQ(qmi_client_release(n), QMIC_OK);
}

// The request's memory belongs to the caller again once the send has timed out, so an answer that
// comes later must not be written to it.
TEST_F(QmiClient, ResponseAfterTimeOutIsDropped)
{
    const qmi_client_handle h = OpenClient();
    service->Hold(kMsgFlags);
    simple_resp late;
    // The pattern covers padding bytes as well, so the byte-by-byte check at the end notices any
    // write to the structure.
    std::memset(&late, 0xAB, sizeof late);
    EXPECT_EQ(RunWithJump([&] { return SendStrings(h, &late, 1000, kMsgFlags); }, 1000), QMIC_ERR_TIMEOUT);

    const std::vector<ReceivedRequest> held = service->TakeHeld();
    ASSERT_EQ(held.size(), 1u);
    // The late answer is well formed and carries the right transaction and message ids. If it were
    // accepted, late would hold 0xDEAD; only the expired transaction keeps it out.
    Bytes tlvs = ResultTlvs(0, 0);
    const Bytes value = U32Tlv(0x10, 0xDEAD);
    tlvs.insert(tlvs.end(), value.begin(), value.end());
    device.Send(kServiceId, held[0].client_id, MakeSdu(QMI_SDU_RESPONSE, held[0].txn_id, kMsgFlags, tlvs));

    // SDUs of one handle are delivered in order: once this answer is in,
    // the late one has been handled.
    simple_resp next{};
    ASSERT_EQ(SendStrings(h, &next), QMIC_OK);
    EXPECT_EQ(next.value, 6u);
    for (size_t i = 0; i < sizeof late; ++i) {
        ASSERT_EQ(reinterpret_cast<const uint8_t*>(&late)[i], 0xAB) << i;
    }
    EXPECT_EQ(qmi_client_release(h), QMIC_OK);
}

// A send that times out cancels its own write alone; the read on the same handle has to survive,
// or the client would hear nothing more.
TEST_F(QmiClient, WriteTimeOutLeavesPendingReadUntouched)
{
    // Far longer than the transport's write limit of 5000 ms, so the send gives up first.
    device.SetWriteDelay(60000);
    qmi_client_handle h = 0;
    simple_resp resp{};
    // The client opens on the sending thread, so the pending read is that
    // thread's I/O too: cancelling more than the write would take it along.
    // New platform-clock waiters: the device's delayed write and the send's 5 s wait.
    EXPECT_EQ(RunWithJump(
                  [&] {
                      h = OpenClient();
                      // The 0 removes the limit on waiting for an answer, so the error can come
                      // only from the write.
                      return SendStrings(h, &resp, 0);
                  },
                  5000, 2),
              QMIC_ERR_INTERNAL);
    const std::vector<uint8_t> ids = device.ClientIds(kServiceId);
    ASSERT_EQ(ids.size(), 1u);
    // The client's single read is still outstanding after the cancel, and the next line shows that
    // the cancelled write did not reach the service.
    EXPECT_EQ(device.PendingReads(kServiceId, ids[0]), 1u);
    EXPECT_EQ(service->Requests(), 0u);

    device.SetWriteDelay(-1);
    // This send reuses the write_ov and write_event of the cancelled write, and its answer arrives
    // through the read that was left pending.
    ASSERT_EQ(SendStrings(h, &resp), QMIC_OK);
    EXPECT_EQ(resp.value, 6u);
    EXPECT_EQ(qmi_client_release(h), QMIC_OK);
}

TEST_F(QmiClient, MismatchedResponseFailsItsTransaction)
{
    service->SetHandler(kMsgStrings, [](sim::QmuxDevice& d, const ReceivedRequest& r) {
        // The answer has the right transaction id but names kMsgFlags where kMsgStrings was asked,
        // so the request ends with an error of its own instead of running into its timeout.
        d.Send(kServiceId, r.client_id, MakeSdu(QMI_SDU_RESPONSE, r.txn_id, kMsgFlags, ResultTlvs(0, 0)));
    });
    const qmi_client_handle h = OpenClient();
    simple_resp resp{};
    EXPECT_EQ(SendStrings(h, &resp), QMIC_ERR_TXN_MISMATCH);
    EXPECT_EQ(qmi_client_release(h), QMIC_OK);
}

TEST_F(QmiClient, ReleaseCompletesPendingAsyncRequest)
{
    Recorder rec;
    const qmi_client_handle h = OpenClient();
    service->Hold(kMsgStrings);
    simple_resp resp{};
    const strings_req req = AbcRequest();
    ASSERT_EQ(qmi_client_send_msg_async(h, kMsgStrings, &req, sizeof req, &resp, sizeof resp, Recorder::OnAsync,
                                        &rec, nullptr),
              QMIC_OK);
    // The request has to be with the service before the release, so that the release finds a
    // transaction still waiting.
    ASSERT_TRUE(service->WaitRequests(1));
    EXPECT_EQ(qmi_client_release(h), QMIC_OK);
    // Read without WaitFor on purpose: the callback must have run by the time the release returns.
    ASSERT_EQ(rec.asyncs.size(), 1u);
    EXPECT_EQ(rec.asyncs[0].result, QMIC_ERR_INTERNAL);
    EXPECT_EQ(rec.asyncs[0].len, 0u);
}

// A removal is told in two ways: a waiting request fails with the specific code, while the error
// callback gets the general QMIC_ERR_SERVICE.
TEST_F(QmiClient, RemovalFailsWaiterWithRemovedAndReportsServiceError)
{
    Recorder rec;
    const qmi_client_handle h = OpenClient();
    ASSERT_EQ(qmi_client_register_error_cb(h, Recorder::OnError, &rec), QMIC_OK);
    service->Hold(kMsgStrings);
    std::atomic<int> rc{1};
    std::thread waiter([&] {
        simple_resp r;
        rc = SendStrings(h, &r, 0);
    });
    ASSERT_TRUE(service->WaitRequests(1));
    device.RemoveService(kServiceId);
    waiter.join();
    EXPECT_EQ(rc, QMIC_ERR_SERVICE_REMOVED);
    ASSERT_TRUE(rec.WaitFor([&] { return !rec.errors.empty(); }));
    EXPECT_EQ(rec.errors[0].second, QMIC_ERR_SERVICE);
    EXPECT_EQ(qmi_client_release(h), QMIC_OK);
    // The release must not report the loss a second time.
    EXPECT_EQ(rec.errors.size(), 1u);
}

TEST_F(QmiClient, ErrorCallbackRegisteredAfterExitRunsForEachRegistration)
{
    Recorder rec;
    const qmi_client_handle h = OpenClient();
    device.ServiceExit(kServiceId);
    ASSERT_TRUE(WaitExited(h));
    // After the exit each registration returns QMIC_ERR_SERVICE and still brings one callback, so
    // there are n errors after n rounds.
    for (size_t n = 1; n <= 2; ++n) {
        EXPECT_EQ(qmi_client_register_error_cb(h, Recorder::OnError, &rec), QMIC_ERR_SERVICE);
        ASSERT_TRUE(rec.WaitFor([&] { return rec.errors.size() == n; }));
    }
    EXPECT_EQ(qmi_client_release(h), QMIC_OK);
}

// When a release returns, the error callback must be over, because the caller may free the
// callback's data right away.
TEST_F(QmiClient, ReleaseWaitsForRunningErrorCallback)
{
    struct Gate {
        std::atomic<bool> entered{false};
        std::atomic<bool> proceed{false};
        // Both sides take the next number when they finish, so the callback must get 1 and the
        // release 2.
        std::atomic<int> order{0};
        int callback_done = 0;
        int release_done = 0;
    } gate;
    const qmi_client_handle h = OpenClient();
    ASSERT_EQ(qmi_client_register_error_cb(
                  h,
                  [](qmi_client_handle, int, void* data) {
                      auto* g = static_cast<Gate*>(data);
                      g->entered = true;
                      // Keeps the callback running until the test lets go, so that the release
                      // starts in the middle of it.
                      plat::clock::PollUntil([g] { return g->proceed.load(); });
                      g->callback_done = ++g->order;
                  },
                  &gate),
              QMIC_OK);
    device.ServiceExit(kServiceId);
    ASSERT_TRUE(plat::clock::PollUntil([&] { return gate.entered.load(); }));
    std::thread releaser([&] {
        EXPECT_EQ(qmi_client_release(h), QMIC_OK);
        gate.release_done = ++gate.order;
    });
    // Neither side may have finished yet: the callback is held, and the release has to wait for
    // it.
    EXPECT_FALSE(plat::clock::PollUntil([&] { return gate.order != 0; }, 30)) << "release returned while the error callback ran";
    gate.proceed = true;
    releaser.join();
    EXPECT_EQ(gate.callback_done, 1);
    EXPECT_EQ(gate.release_done, 2);
}

// A handle whose read fails hears nothing more: its client has lost the
// service. The error callback runs, a request waiting without limit fails and
// later ones are refused, so that the driver creates a new client.
TEST_F(QmiClient, AFailedReadIsTheLossOfTheService)
{
    Recorder rec;
    const qmi_client_handle h = OpenClient();
    ASSERT_EQ(qmi_client_register_error_cb(h, Recorder::OnError, &rec), QMIC_OK);
    service->Hold(kMsgStrings);
    std::atomic<int> waiting_rc{1};
    std::thread waiter([&] {
        simple_resp r;
        waiting_rc = SendStrings(h, &r, 0);
    });
    ASSERT_TRUE(service->WaitRequests(1));
    // No exit event is sent here. The loss reaches the client only through the failed completion
    // in qmux_read_cb, which reports it as a service exit.
    device.FailReads(kServiceId, 1);
    EXPECT_TRUE(rec.WaitFor([&] { return rec.errors.size() == 1; }));
    simple_resp resp{};
    // The short limit turns a missing refusal into a timeout, since the service still holds this
    // message and would not answer.
    EXPECT_EQ(SendStrings(h, &resp, 10), QMIC_ERR_SERVICE);
    EXPECT_EQ(qmi_client_release(h), QMIC_OK);  // also ends the wait when the loss went unnoticed
    waiter.join();
    EXPECT_EQ(waiting_rc, QMIC_ERR_SERVICE);
}

// The error callback may release its own client.
TEST_F(QmiClient, ReleaseFromInsideTheErrorCallback)
{
    struct Context {
        qmi_client_handle h = 0;
        // Manual-reset, and set by the callback after its release has returned, so the test thread
        // knows that rc is final.
        HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        int rc = 1;
    } context;
    context.h = OpenClient();
    ASSERT_EQ(qmi_client_register_error_cb(
                  context.h,
                  [](qmi_client_handle, int, void* data) {
                      auto* c = static_cast<Context*>(data);
                      // The release normally waits for a running error callback. Here it is that
                      // callback, and waiting for it would not end.
                      c->rc = qmi_client_release(c->h);
                      SetEvent(c->done);
                  },
                  &context),
              QMIC_OK);
    device.ServiceExit(kServiceId);
    // The wait is bounded so that a release stuck in its own callback fails the test at this point
    // instead of hanging it.
    ASSERT_EQ(WaitForSingleObject(context.done, 5000), WAIT_OBJECT_0) << "the release waits for its own callback";
    EXPECT_EQ(context.rc, QMIC_OK);
    EXPECT_EQ(qmi_client_release(context.h), QMIC_ERR_INVALID_CLIENT);
    CloseHandle(context.done);
}

// Each round ends a client in three ways: a plain release, a release after the service exited and
// an init that fails part-way.
TEST_F(QmiClient, ClientIdsAreReturnedOnEveryPath)
{
    // The pool holds kClientIds ids: a leak on any path runs it dry.
    for (unsigned round = 0; round < 2 * kClientIds; ++round) {
        qmi_client_handle h = OpenClient();
        ASSERT_NE(h, 0u);
        EXPECT_EQ(qmi_client_release(h), QMIC_OK);

        h = OpenClient();
        ASSERT_NE(h, 0u);
        device.ServiceExit(kServiceId);
        ASSERT_TRUE(WaitExited(h));
        // The service comes back before the release, so the id is returned while it is up, and the
        // lookup below and the next round find it again.
        device.ServiceUp(kServiceId);
        EXPECT_EQ(qmi_client_release(h), QMIC_OK);

        // The service vanishes from the list after the id was taken.
        qmi_service_info info{};
        ASSERT_EQ(qmi_client_get_service_instance(service_object(), QMI_CLIENT_INSTANCE_ANY, &info), QMIC_OK);
        device.FailVersionQueries(kServiceId, 1);
        // Starts at a non-zero value to show that a failed init clears the handle.
        h = 1;
        EXPECT_EQ(qmi_client_init(&info, service_object(), nullptr, nullptr, nullptr, &h), QMIC_ERR_SERVICE);
        EXPECT_EQ(h, 0u);
    }
    EXPECT_TRUE(device.ClientIds(kServiceId).empty());
    EXPECT_EQ(device.OpenHandles(), 0u);
}

// Sends five SDUs in one go: the first two must be dropped without stopping the read loop, and the
// other three must arrive in order.
TEST_F(QmiClient, IndicationsEmptyLongAndMalformed)
{
    Recorder rec;
    const qmi_client_handle h = OpenClient(Recorder::OnInd, &rec);
    const uint8_t id = device.ClientIds(kServiceId).at(0);

    device.Send(kServiceId, id, Bytes{0x04, 0, 0});                           // shorter than a header
    device.Send(kServiceId, id, MakeSdu(6, 0, kIndStatus, {}));               // unknown type
    device.Send(kServiceId, id, MakeSdu(QMI_SDU_INDICATION, 0, kIndStatus, {}));  // empty
    Bytes cut = MakeSdu(QMI_SDU_INDICATION, 0, kIndStatus, {0x01, 2, 0, 7, 0});
    // Byte 5 is the low byte of the length field, so the header claims 100 bytes while 5 follow
    // it.
    cut[5] = 100;  // announces more than was sent
    device.Send(kServiceId, id, cut);
    // Both numbers are stored low byte first: 12 27 is 0x2712, or 10002, made up of the two-byte
    // count and 10000 bytes; 10 27 is the count itself.
    Bytes bulk = {0x01, 0x12, 0x27, 0x10, 0x27};  // TLV 0x01: 10002 bytes, count 10000
    for (int i = 0; i < 10000; ++i) {
        bulk.push_back(static_cast<uint8_t>(i));
    }
    device.Send(kServiceId, id, MakeSdu(QMI_SDU_INDICATION, 0, kIndBulk, bulk));

    ASSERT_TRUE(rec.WaitFor([&] { return rec.inds.size() == 3; }));
    EXPECT_TRUE(rec.inds[0].null_payload);
    EXPECT_TRUE(rec.inds[0].payload.empty());
    // The cut indication is delivered with the 5 bytes that arrived, not with the announced
    // length.
    EXPECT_EQ(rec.inds[1].payload.size(), 5u);
    // The payload is 10005 bytes long, so this passes only if the receive buffer was sized from
    // the service's longest message and not from the minimum.
    ASSERT_EQ(rec.inds[2].payload.size(), bulk.size()) << "longer than 8192 bytes, delivered whole";
    auto decoded = std::make_unique<bulk_ind>();
    ASSERT_EQ(qmi_client_message_decode(h, QMI_MSG_INDICATION, kIndBulk, rec.inds[2].payload.data(),
                                        static_cast<uint32_t>(bulk.size()), decoded.get(), sizeof(bulk_ind)),
              QMIC_OK);
    EXPECT_EQ(decoded->len, 10000u);
    // 9999 is 0x270F, so the last byte must be 0x0F.
    EXPECT_EQ(decoded->bytes[9999], static_cast<uint8_t>(9999));
    EXPECT_EQ(qmi_client_release(h), QMIC_OK);
}

TEST_F(QmiClient, LookupMatchesOnTheVersionsLow16Bits)
{
    qmi_service_info info{};
    // The upper half is set to 7 and must not disturb the match, which goes by the IDL major in
    // the lower half.
    service->version = 0x00070000u | kIdlMajor;
    EXPECT_EQ(qmi_client_get_service_instance(service_object(), QMI_CLIENT_INSTANCE_ANY, &info), QMIC_OK);
    // The instance is the data word 16; asking for it by number works like asking for any, while 5
    // is not found.
    EXPECT_EQ(qmi_client_get_service_instance(service_object(), 16, &info), QMIC_OK);
    EXPECT_EQ(qmi_client_get_service_instance(service_object(), 5, &info), QMIC_ERR_SERVICE);
    service->version = kIdlMajor + 1;
    EXPECT_EQ(qmi_client_get_service_instance(service_object(), QMI_CLIENT_INSTANCE_ANY, &info), QMIC_ERR_SERVICE);
    // Starts at 9 to show that the total is written even when the lookup fails.
    uint32_t total = 9;
    EXPECT_EQ(qmi_client_get_service_list(service_object(), nullptr, nullptr, &total), QMIC_ERR_SERVICE);
    EXPECT_EQ(total, 0u);
}

// Every call in the table must be turned down with its own code before anything is written to the
// device, which the request count at the end confirms.
TEST_F(QmiClient, RefusesMisuseWithClearCodes)
{
    const qmi_client_handle h = OpenClient();
    qmic_os_params os{};
    qmi_client_handle n = 0;
    ASSERT_EQ(qmi_client_notifier_init(service_object(), &os, &n), QMIC_OK);
    const qmi_idl_service_object v7 = with_version(7);
    simple_resp resp{};
    strings_req req = AbcRequest();
    qmi_client_handle out = 0;
    qmi_service_info info{};
    qmic_os_params spare{};

    struct Case {
        const char* name;
        int rc;
        int expected;
    };
    // The elements of a braced list are evaluated in order, so all calls are made here, one after
    // another. Order matters where a case changes req or info for the cases after it.
    const Case cases[] = {
        {"release unknown", qmi_client_release(0x7FFFFFF), QMIC_ERR_INVALID_CLIENT},
        {"send on a notifier", qmi_client_send_msg_sync(n, kMsgStrings, &req, sizeof req, &resp, sizeof resp, 10),
         QMIC_ERR_SERVICE},
        {"error callback on a notifier", qmi_client_register_error_cb(n, Recorder::OnError, nullptr),
         QMIC_ERR_INVALID_CLIENT},
        {"NULL error callback", qmi_client_register_error_cb(h, nullptr, nullptr), QMIC_ERR_PARAM},
        {"NULL response", qmi_client_send_msg_sync(h, kMsgStrings, &req, sizeof req, nullptr, 0, 10),
         QMIC_ERR_PARAM},
        {"request length mismatch", qmi_client_send_msg_sync(h, kMsgStrings, &req, 3, &resp, sizeof resp, 10),
         QMIC_ERR_PARAM},
        {"message id beyond 16 bits",
         qmi_client_send_msg_sync(h, 0x10001, &req, sizeof req, &resp, sizeof resp, 10), QMIC_ERR_PARAM},
        {"unknown message", qmi_client_send_msg_sync(h, 0x7777, nullptr, 0, &resp, sizeof resp, 10),
         QMI_IDL_ERR_MSG_ID_NOT_FOUND},
        {"mandatory TLVs without a request", qmi_client_send_msg_sync(h, kMsgBig, nullptr, 0, &resp, sizeof resp, 10),
         QMI_IDL_ERR_MISSING_TLV},
        {"mandatory TLVs without a request, asynchronous",
         qmi_client_send_msg_async(h, kMsgBig, nullptr, 0, &resp, sizeof resp, Recorder::OnAsync, nullptr, nullptr),
         QMI_IDL_ERR_MISSING_TLV},
        {"unencodable request", [&] {
             // Fills the whole array and leaves no terminator, so the string is longer than the
             // field allows. Later cases must not rely on req holding "abc".
             std::memset(req.a, 'x', sizeof req.a);
             return qmi_client_send_msg_sync(h, kMsgStrings, &req, sizeof req, &resp, sizeof resp, 10);
         }(), QMI_IDL_ERR_ARRAY_TOO_LONG},
        {"notifier for version 7", qmi_client_notifier_init(&v7, &spare, &out), QMI_IDL_ERR_BAD_VERSION},
        {"notifier without handle out", qmi_client_notifier_init(service_object(), &spare, nullptr), QMIC_ERR_PARAM},
        {"client without object", qmi_client_init(&info, nullptr, nullptr, nullptr, nullptr, &out),
         QMI_IDL_ERR_PARAM},
        {"client on an unknown transport", [&] {
             // Only one transport is registered, and not under the number 3.
             info.xport = 3;
             return qmi_client_init(&info, service_object(), nullptr, nullptr, nullptr, &out);
         }(), QMIC_ERR_PARAM},
        {"instance without output", qmi_client_get_service_instance(service_object(), 16, nullptr), QMIC_ERR_PARAM},
        {"decode on unknown handle", qmi_client_message_decode(0x7FFFFFF, QMI_MSG_INDICATION, kIndStatus, nullptr,
                                                               0, &resp, sizeof resp),
         QMIC_ERR_INVALID_CLIENT},
    };
    // The calls have already been made; the loop only compares the results, so one mismatch does
    // not hide the others.
    for (const Case& c : cases) {
        EXPECT_EQ(c.rc, c.expected) << c.name;
    }
    EXPECT_EQ(service->Requests(), 0u) << "a refused request reached the service";
    EXPECT_EQ(qmi_client_release(n), QMIC_OK);
    EXPECT_EQ(qmi_client_release(h), QMIC_OK);
}

// Follows the registration through a repeated register, a refused unregister, a successful one and
// a new start.
TEST_F(QmiClient, RegistrationLifetime)
{
    qmi_service_info first{};
    ASSERT_EQ(qmi_client_get_service_instance(service_object(), QMI_CLIENT_INSTANCE_ANY, &first), QMIC_OK);
    // The owner is already set, so the call returns early. The list must still show one service,
    // and the transport number must not advance.
    qmux_xport_register(&owner);  // a second registration adds nothing
    uint32_t total = 0;
    EXPECT_EQ(qmi_client_get_service_list(service_object(), nullptr, nullptr, &total), QMIC_OK);
    EXPECT_EQ(total, 1u);

    // Unregistering under a live client would pull the locks from under it.
    const qmi_client_handle h = OpenClient();
    qmux_xport_unregister();
    simple_resp resp{};
    // Works only if the unregister was refused: the table entry, the locks and the client are all
    // still in place.
    EXPECT_EQ(SendStrings(h, &resp), QMIC_OK);
    EXPECT_EQ(qmi_client_release(h), QMIC_OK);

    // Nothing is live any more, so the same call now goes through and shuts the library down.
    qmux_xport_unregister();
    qmic_os_params os{};
    qmi_client_handle n = 0;
    EXPECT_EQ(qmi_client_notifier_init(service_object(), &os, &n), QMIC_ERR_NOT_INITIALISED);
    // The service info from before the unregister is of no use to a library that is not
    // initialised.
    EXPECT_EQ(qmi_client_init(&first, service_object(), nullptr, nullptr, nullptr, &n), QMIC_ERR_NOT_INITIALISED);

    qmux_xport_register(&owner);
    qmi_service_info again{};
    ASSERT_EQ(qmi_client_get_service_instance(service_object(), QMI_CLIENT_INSTANCE_ANY, &again), QMIC_OK);
    // One step further, not two, because the repeated registration added no entry. An info from
    // the earlier registration therefore names a different transport number.
    EXPECT_EQ(again.xport, static_cast<uint8_t>(first.xport + 1));
}
