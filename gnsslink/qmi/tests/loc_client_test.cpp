// The LOC client against the simulated location service.
#include <atomic>
#include <thread>

#include "loc_client_internal.h"
#include "loc_test_rig.h"

using namespace loc_test;
using sim::qmi_wire::Tlv;

namespace {

// The mask bit the tests below open with. On its own it lets 0x24 through, and 0x93 and 0x94 as
// well; the 0x25 reports in StartedSessionReportsUntilStopped need QMI_LOC_EVENT_MASK_GNSS_SV_INFO
// added to it.
constexpr uint64_t kPositionBit = QMI_LOC_EVENT_MASK_POSITION_REPORT;

// Each refusal must come before a QMI client is made: after five bad opens the device lists no
// client id for the service and the service has counted no registration request.
TEST_F(LocRig, OpenRefusesBadCallbacksWithoutTakingAClientId)
{
    Recorder r;
    // The first member is the structure's size, 32 bytes with three pointers on a 64-bit build.
    // noResp keeps that size, so the null response callback is what gets it refused; the other two
    // are one pointer too short and one too long.
    const locClientCallbacksType noResp = {32, Recorder::OnEvent, nullptr, Recorder::OnError};
    const locClientCallbacksType size24 = {24, Recorder::OnEvent, Recorder::OnResponse, nullptr};
    const locClientCallbacksType size40 = {40, Recorder::OnEvent, Recorder::OnResponse, nullptr};
    const locClientCallbacksType* cases[] = {&noResp, &size24, &size40, nullptr};
    for (const auto* callbacks : cases) {
        // Starts as a non-null value so that the check for nullptr proves the failed open wrote to
        // the handle. Starting from nullptr, the check would pass even if the open left it alone.
        locClientHandleType h = reinterpret_cast<locClientHandleType>(0x1);
        EXPECT_EQ(locClientOpen(kPositionBit, callbacks, &h, &r), LOC_CLIENT_INVALID_PARAMETER);
        EXPECT_EQ(h, nullptr);
    }
    EXPECT_EQ(locClientOpen(kPositionBit, &kCallbacks, nullptr, &r), LOC_CLIENT_INVALID_PARAMETER);
    EXPECT_EQ(device.ClientIds(sim::LocService::kServiceId), std::vector<uint8_t>{});
    EXPECT_EQ(service->Requests(QMI_LOC_REG_EVENTS), 0u);
}

TEST_F(LocRig, OpenRegistersItsEventsWithTheService)
{
    // Bit 31 is set in this mask, which goes out as an eight-byte value. It must arrive as
    // 0x80082133, without the sign being carried into the upper four bytes.
    Open(0x80082133, a);
    ASSERT_NE(a, nullptr);
    // LastClientId() follows the most recent open, so it has to be read before another client is
    // opened. The optional is empty when no registration came in, hence the ASSERT before it is
    // dereferenced.
    const auto reg = service->RegistrationOf(LastClientId());
    ASSERT_TRUE(reg.has_value());
    EXPECT_EQ(reg->mask, 0x80082133u);
    // locClientOpen has no parameter for the string or the type; the client supplies both itself
    // when it registers.
    EXPECT_EQ(reg->clientString, "ROZA");
    EXPECT_EQ(reg->clientType, 1u);
}

TEST_F(LocRig, UnknownRequestIdIsRefusedWithoutTraffic)
{
    Open(kPositionBit, a);
    // The id, 0x24, belongs to an indication and is not in the request table, so the send has to
    // fail before anything reaches the service and leave this count as it was.
    const unsigned before = service->Requests(QMI_LOC_EVENT_POSITION_REPORT_IND);
    QMI_LOC_U32_MSG req{1};
    EXPECT_EQ(locClientSendReq(a, QMI_LOC_EVENT_POSITION_REPORT_IND, &req), LOC_CLIENT_INVALID_PARAMETER);
    EXPECT_EQ(service->Requests(QMI_LOC_EVENT_POSITION_REPORT_IND), before);
    EXPECT_EQ(locClientSendReq(nullptr, QMI_LOC_MESSAGE_BA, &req), LOC_CLIENT_INVALID_HANDLE);
}

// The generic response's result and error decide the status.
TEST_F(LocRig, GenericResponseMapsToStatus)
{
    Open(kPositionBit, a);
    // The first row leaves the service without a fault and expects success. In the others the
    // error picks the status: 1 and 48 share one, 23 has its own, and 2 ends as the general
    // failure.
    const struct {
        bool fail;
        uint16_t error;
        locClientStatusEnumType status;
    } cases[] = {{false, 0, LOC_CLIENT_SUCCESS},
                 {true, 1, LOC_CLIENT_INVALID_PARAMETER},
                 {true, 48, LOC_CLIENT_INVALID_PARAMETER},
                 {true, 23, LOC_CLIENT_ENGINE_BUSY},
                 {true, 2, LOC_CLIENT_GENERAL_FAILURE}};
    const QMI_LOC_U32_MSG req{0x1234};
    for (const auto& c : cases) {
        // Clears the fault of the row before, so that each status comes from its own row's error.
        service->ClearFaults();
        if (c.fail) service->FailRequests(QMI_LOC_MESSAGE_BA, c.error);
        EXPECT_EQ(locClientSendReq(a, QMI_LOC_MESSAGE_BA, &req), c.status) << "error " << c.error;
    }
    // The last row's error 2 also gives LOC_CLIENT_GENERAL_FAILURE. Left in place, it would
    // produce the expected status without the dropped response ever being waited for.
    service->ClearFaults();
    service->DropResponses(QMI_LOC_MESSAGE_BA);
    // With no response the send blocks on the simulated clock, so RunWithJump moves that clock on
    // by 2000 ms while the call runs. A time-out has no status of its own here.
    EXPECT_EQ(RunWithJump([&] { return locClientSendReq(a, QMI_LOC_MESSAGE_BA, &req); }, 2000),
              LOC_CLIENT_GENERAL_FAILURE);
}

TEST_F(LocRig, ConfigRequestGetsItsResponseIndication)
{
    Open(kPositionBit, a);
    const QMI_LOC_SET_PREMIUM_SERVICES_CONFIG_REQ_MSG req{1, 0};
    ASSERT_EQ(locClientSendReq(a, QMI_LOC_SET_PREMIUM_SERVICES_CONFIG, &req), LOC_CLIENT_SUCCESS);
    // The send returns on the generic response alone; the indication reaches the response callback
    // separately, so the test has to wait for it.
    ASSERT_TRUE(ra.WaitFor([&] { return ra.responses.size() == 1; }));
    EXPECT_EQ(ra.responses[0].id, QMI_LOC_SET_PREMIUM_SERVICES_CONFIG);
    EXPECT_EQ(ra.responses[0].handle, a);
    EXPECT_EQ(ra.responses[0].cookie, &ra);
    QMI_LOC_STATUS_IND_MSG ind{};
    std::memcpy(&ind, ra.responses[0].payload.data(), sizeof ind);
    EXPECT_EQ(ind.status, 0u);
    const auto sent = service->LastRequest(QMI_LOC_SET_PREMIUM_SERVICES_CONFIG);
    ASSERT_TRUE(sent.has_value());
    // Both fields are mandatory and go out even when zero: {1, 0} becomes type 0x01 with value 1
    // and type 0x02 with value 0, four bytes each.
    EXPECT_EQ(sent->tlvs, (std::vector<Tlv>{sim::qmi_wire::U32(0x01, 1), sim::qmi_wire::U32(0x02, 0)}));

    // A status the service sets travels through.
    service->SetIndicationStatus(QMI_LOC_SET_PREMIUM_SERVICES_CONFIG, QMI_LOC_STATUS_ENGINE_BUSY);
    // The send still succeeds. The busy status shows up only in the indication, so a caller has to
    // look at both.
    ASSERT_EQ(locClientSendReq(a, QMI_LOC_SET_PREMIUM_SERVICES_CONFIG, &req), LOC_CLIENT_SUCCESS);
    ASSERT_TRUE(ra.WaitFor([&] { return ra.responses.size() == 2; }));
    std::memcpy(&ind, ra.responses[1].payload.data(), sizeof ind);
    EXPECT_EQ(ind.status, QMI_LOC_STATUS_ENGINE_BUSY);
}

// The service's response indication comes at once, late, or never; the
// send's own status is the generic response's in every case.
TEST_F(LocRig, ResponseIndicationTiming)
{
    Open(kPositionBit, a);
    const QMI_LOC_SET_PREMIUM_SERVICES_CONFIG_REQ_MSG req{1, 0};
    service->DelayResponseIndication(QMI_LOC_SET_PREMIUM_SERVICES_CONFIG, 1500);
    ASSERT_EQ(locClientSendReq(a, QMI_LOC_SET_PREMIUM_SERVICES_CONFIG, &req), LOC_CLIENT_SUCCESS);
    // The clock counts 10000 ticks a millisecond, so the delay is due 15,000,000 ticks from now.
    // Waiting until it is armed matters: if the clock moved first, the 1500 ms would start from
    // the later time and the indication would stay pending.
    ASSERT_TRUE(Eventually([] { return plat::clock::EarliestWaiterDeadline() == plat::clock::Now() + 1500 * 10000; }));
    EXPECT_TRUE(ra.responses.empty());
    plat::clock::AdvanceMs(1500);
    ASSERT_TRUE(ra.WaitFor([&] { return ra.responses.size() == 1; }));

    service->DelayResponseIndication(QMI_LOC_SET_PREMIUM_SERVICES_CONFIG, -1);  // never
    ASSERT_EQ(locClientSendReq(a, QMI_LOC_SET_PREMIUM_SERVICES_CONFIG, &req), LOC_CLIENT_SUCCESS);
    const QMI_LOC_U32_MSG value{1};
    // Serves as a marker for the indication that never comes. Once this request's own indication
    // is in, the id list shows that the second config request produced none, without a real-time
    // sleep.
    ASSERT_EQ(locClientSendReq(a, QMI_LOC_NOTIFY_WIFI_STATUS, &value), LOC_CLIENT_SUCCESS);
    ASSERT_TRUE(ra.WaitFor([&] { return ra.responses.size() == 2; }));
    EXPECT_EQ(ra.ResponseIds(), (std::vector<uint32_t>{QMI_LOC_SET_PREMIUM_SERVICES_CONFIG, QMI_LOC_NOTIFY_WIFI_STATUS}));
}

// Ids without a payload ignore the request pointer; their response
// indications carry what the message needs.
TEST_F(LocRig, PayloadFreeRequestAndItsIndication)
{
    Open(kPositionBit, a);
    // Address 0x10 cannot be read, so any attempt to use the payload would crash the test instead
    // of passing unnoticed.
    ASSERT_EQ(locClientSendReq(a, QMI_LOC_GET_SUPPORTED_FEATURE, reinterpret_cast<const void*>(0x10)),
              LOC_CLIENT_SUCCESS);
    ASSERT_TRUE(ra.WaitFor([&] { return ra.responses.size() == 1; }));
    QMI_LOC_GET_SUPPORTED_FEATURE_IND_MSG ind{};
    std::memcpy(&ind, ra.responses[0].payload.data(), sizeof ind);
    EXPECT_EQ(ind.status, 0u);
    EXPECT_GT(ind.feature_len, 0u);
    // Pins the layout callbacks rely on: status and feature_len fill the first 8 bytes of the
    // decoded structure, and the feature bytes start right after them.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(ra.responses[0].payload.data())[8], ind.feature[0]);
    EXPECT_TRUE(service->LastRequest(QMI_LOC_GET_SUPPORTED_FEATURE)->tlvs.empty());
}

// The TLVs of a distance-tracking position event, with lengths as on the wire and not as in the
// structure. With a 3-byte header each they take 4 + 64 + 7 = 75 bytes.
std::vector<Tlv> DbtPosition()
{
    Tlv position{0x02, std::vector<uint8_t>(61, 0)};  // the 80-byte position as its 61 wire bytes
    return {sim::qmi_wire::U8(0x01, 1), position, sim::qmi_wire::U32(0x03, 1)};
}

// Registered for the position bit: position reports and both distance-
// tracking events arrive; a satellite report sent anyway is dropped.
TEST_F(LocRig, EventsFollowTheRegisteredMask)
{
    Open(kPositionBit, a);
    const uint8_t id = LastClientId();
    sim::LocFix fix;
    fix.latitude = 52.5;
    fix.longitude = 13.4;
    service->SetFix(fix);
    EXPECT_EQ(service->SendSatelliteReport(), 0u);  // the service keeps to the registration
    // Goes past the service's own registration check, so it is the client that has to drop this
    // one. It is sent ahead of the three wanted events; its absence from the list below therefore
    // means dropped, not late.
    ASSERT_TRUE(service->SendUnregisteredEvent(id, QMI_LOC_EVENT_GNSS_SV_INFO_IND, {sim::qmi_wire::U8(0x01, 0)}));
    EXPECT_EQ(service->SendPositionReport(), 1u);
    ASSERT_TRUE(service->SendEvent(id, QMI_LOC_EVENT_DBT_POSITION_REPORT_IND, DbtPosition()));
    ASSERT_TRUE(service->SendEvent(id, QMI_LOC_EVENT_DBT_SESSION_STATUS_IND, {sim::qmi_wire::U32(0x01, 2)}));
    ASSERT_TRUE(ra.WaitFor([&] { return ra.events.size() == 3; }));
    EXPECT_EQ(ra.EventIds(), (std::vector<uint32_t>{0x24, 0x93, 0x94}));
    QMI_LOC_EVENT_POSITION_REPORT_IND_MSG report{};
    // Must hold before the copy, which reads sizeof report bytes from the payload whatever its
    // real length.
    ASSERT_EQ(ra.events[0].payload.size(), sizeof report);
    std::memcpy(&report, ra.events[0].payload.data(), sizeof report);
    EXPECT_EQ(report.session_status, 0u);
    EXPECT_EQ(report.latitude_valid, 1);
    EXPECT_DOUBLE_EQ(report.latitude, 52.5);
    EXPECT_DOUBLE_EQ(report.longitude, 13.4);
    EXPECT_EQ(report.gnss_sv_used_list_len, fix.satellites);
}

// A START runs reports at its interval until STOP.
TEST_F(LocRig, StartedSessionReportsUntilStopped)
{
    Open(kPositionBit | QMI_LOC_EVENT_MASK_GNSS_SV_INFO, a);
    QMI_LOC_START_REQ_MSG start{};
    start.session_id = 3;
    start.min_interval_valid = 1;
    start.min_interval = 500;
    ASSERT_EQ(locClientSendReq(a, QMI_LOC_START, &start), LOC_CLIENT_SUCCESS);
    EXPECT_EQ(service->Sessions(), 1u);
    // Each interval yields two events, the satellite report 0x25 and then the position 0x24, so
    // the totals to wait for are 2 and 4. A deadline of 0 means nobody is waiting on the clock
    // yet; the jump goes exactly to the next deadline.
    for (size_t n = 2; n <= 4; n += 2) {
        ASSERT_TRUE(Eventually([] { return plat::clock::EarliestWaiterDeadline() != 0; }));
        plat::clock::Advance(plat::clock::EarliestWaiterDeadline() - plat::clock::Now());
        ASSERT_TRUE(ra.WaitFor([&] { return ra.events.size() == n; }));
    }
    EXPECT_EQ(ra.EventIds(), (std::vector<uint32_t>{0x25, 0x24, 0x25, 0x24}));
    QMI_LOC_EVENT_GNSS_SV_INFO_IND_MSG sv{};
    std::memcpy(&sv, ra.events[0].payload.data(), sizeof sv);
    EXPECT_EQ(sv.sv_list_len, 12u);
    // The value is the session_id given in the START; the stop names its session by it.
    const QMI_LOC_U8_MSG stop{3};
    ASSERT_EQ(locClientSendReq(a, QMI_LOC_STOP, &stop), LOC_CLIENT_SUCCESS);
    EXPECT_EQ(service->Sessions(), 0u);
}

// Response indications 0x3D, 0x3F, ... are decoded and dropped; the next
// one still arrives.
TEST_F(LocRig, UnwantedResponseIndicationIsDropped)
{
    Open(kPositionBit, a);
    ASSERT_EQ(locClientSendReq(a, 0x3D, nullptr), LOC_CLIENT_SUCCESS);
    const QMI_LOC_U32_MSG value{4};
    // The marker request: by the time its indication arrives, the one for 0x3D has been dealt with
    // and must have left no entry.
    ASSERT_EQ(locClientSendReq(a, 0x3E, &value), LOC_CLIENT_SUCCESS);
    ASSERT_TRUE(ra.WaitFor([&] { return !ra.responses.empty(); }));
    EXPECT_EQ(ra.ResponseIds(), std::vector<uint32_t>{0x3E});
}

// An indication that does not decode, or whose handle is not the client's,
// is dropped; the next good one arrives.
TEST_F(LocRig, BadIndicationsAreDropped)
{
    Open(kPositionBit, a);
    const uint8_t id = LastClientId();
    // Damages only the next message, so the event with status 1 is lost and the later one with
    // status 2 gets through.
    service->CorruptNextSdu(id);
    ASSERT_TRUE(service->SendEvent(id, QMI_LOC_EVENT_DBT_SESSION_STATUS_IND, {sim::qmi_wire::U32(0x01, 1)}));
    // A well-formed event: type 0x01, length 4, value 2. Only the foreign handle passed below can
    // be the reason for dropping it.
    const uint8_t payload[] = {0x01, 4, 0, 2, 0, 0, 0};
    locClientQmiIndCb(0xFFFF0000u, QMI_LOC_EVENT_DBT_SESSION_STATUS_IND, payload, sizeof payload, a);
    ASSERT_TRUE(service->SendEvent(id, QMI_LOC_EVENT_DBT_SESSION_STATUS_IND, {sim::qmi_wire::U32(0x01, 2)}));
    ASSERT_TRUE(ra.WaitFor([&] { return !ra.events.empty(); }));
    ASSERT_EQ(ra.events.size(), 1u);
    QMI_LOC_EVENT_DBT_SESSION_STATUS_IND_MSG status{};
    std::memcpy(&status, ra.events[0].payload.data(), sizeof status);
    EXPECT_EQ(status.dbt_session_status, 2u);
}

// Each client gets the response indications of its own requests; one the
// service routes to another client reaches that client only.
TEST_F(LocRig, ResponseIndicationsGoToTheirClient)
{
    Open(kPositionBit, a);
    // Read before b is opened, after which LastClientId() gives b's id.
    const uint8_t idA = LastClientId();
    Open(kPositionBit, b);
    const uint8_t idB = LastClientId();
    service->MisrouteIndications(idA, idB);
    const QMI_LOC_U32_MSG value{1};
    ASSERT_EQ(locClientSendReq(a, QMI_LOC_NOTIFY_WIFI_STATUS, &value), LOC_CLIENT_SUCCESS);
    ASSERT_TRUE(rb.WaitFor([&] { return rb.responses.size() == 1; }));
    // The callback reports the handle of the client that received the indication, not of the one
    // that sent the request.
    EXPECT_EQ(rb.responses[0].handle, b);
    ASSERT_EQ(locClientSendReq(b, QMI_LOC_SET_ORBITS_VERSION_CHECK, &value), LOC_CLIENT_SUCCESS);
    ASSERT_TRUE(rb.WaitFor([&] { return rb.responses.size() == 2; }));
    EXPECT_TRUE(ra.responses.empty());
}

TEST_F(LocRig, CloseChecksItsHandle)
{
    Open(kPositionBit, a);
    // A close sets the caller's variable to nullptr, so the old value is kept here to try a handle
    // that is no longer open.
    locClientHandleType copy = a;
    // A null pointer to the handle is a bad parameter, whereas a valid pointer to a null handle,
    // as after the first close, is an invalid handle.
    EXPECT_EQ(locClientClose(nullptr), LOC_CLIENT_INVALID_PARAMETER);
    EXPECT_EQ(locClientClose(&a), LOC_CLIENT_SUCCESS);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(locClientClose(&a), LOC_CLIENT_INVALID_HANDLE);
    EXPECT_EQ(locClientClose(&copy), LOC_CLIENT_INVALID_HANDLE);  // a stale handle is refused
    EXPECT_EQ(locClientSendReq(copy, QMI_LOC_MESSAGE_BA, &ra), LOC_CLIENT_INVALID_HANDLE);
    EXPECT_TRUE(Eventually([&] { return device.ClientIds(sim::LocService::kServiceId).empty(); }));
}

TEST_F(LocRig, ServiceExitCallsEachErrorCallbackOnce)
{
    Open(kPositionBit, a);
    Open(kPositionBit, b);
    device.ServiceExit(sim::LocService::kServiceId);
    ASSERT_TRUE(ra.WaitFor([&] { return ra.errors.size() == 1; }));
    ASSERT_TRUE(rb.WaitFor([&] { return rb.errors.size() == 1; }));
    EXPECT_EQ(ra.errors[0].handle, a);
    EXPECT_EQ(ra.errors[0].id, LOC_CLIENT_ERROR_SERVICE_UNAVAILABLE);
    EXPECT_EQ(ra.errors[0].cookie, &ra);
    EXPECT_EQ(rb.errors[0].handle, b);
    // Later sends fail; the clients close cleanly.
    EXPECT_EQ(locClientSendReq(a, QMI_LOC_MESSAGE_BA, &ra), LOC_CLIENT_GENERAL_FAILURE);
    // Looks again after the failed send: the failure is returned to the caller and does not call
    // the error callback a second time.
    EXPECT_EQ(ra.errors.size(), 1u);
}

// A response indication that arrives while the open still registers its
// events (callbacks not stored yet) is dropped, not handed to a NULL callback.
TEST_F(LocRig, ResponseIndicationDuringOpenIsDropped)
{
    device.SetResponseDelay(sim::LocService::kServiceId, 100);
    // The open blocks until the clock moves, so it needs its own thread. It writes a, which is
    // therefore not used here before the join.
    std::thread opener([&] { EXPECT_EQ(locClientOpen(kPositionBit, &kCallbacks, &a, &ra), LOC_CLIENT_SUCCESS); });
    // The REG_EVENTS response is held back on the device's clock.
    ASSERT_TRUE(Eventually([] { return plat::clock::EarliestWaiterDeadline() == plat::clock::Now() + 100 * 10000; }));
    // The client id already exists at the service although the open has not returned, which is the
    // window this test aims at.
    ASSERT_TRUE(service->SendUnregisteredEvent(LastClientId(), QMI_LOC_NI_USER_RESPONSE, {sim::qmi_wire::U32(0x01, 0)}));
    plat::clock::AdvanceMs(100);
    opener.join();
    // Back to no delay, as the next send would otherwise wait on a clock that nobody advances.
    device.SetResponseDelay(sim::LocService::kServiceId, 0);
    const QMI_LOC_U32_MSG value{1};
    ASSERT_EQ(locClientSendReq(a, QMI_LOC_NOTIFY_WIFI_STATUS, &value), LOC_CLIENT_SUCCESS);
    ASSERT_TRUE(ra.WaitFor([&] { return !ra.responses.empty(); }));
    EXPECT_EQ(ra.ResponseIds(), std::vector<uint32_t>{QMI_LOC_NOTIFY_WIFI_STATUS});
}

// Senders racing a close: each send returns a status, none touches the
// freed record, and the close waits for those inside.
TEST_F(LocRig, SendRacingCloseIsClean)
{
    for (int round = 0; round < 6; ++round) {
        Recorder r;
        locClientHandleType h = nullptr;
        ASSERT_EQ(locClientOpen(kPositionBit, &kCallbacks, &h, &r), LOC_CLIENT_SUCCESS);
        // The senders use a copy because the close writes nullptr to h while they run.
        const locClientHandleType shared = h;
        std::atomic<bool> go{false};
        std::atomic<int> sent{0};
        std::vector<std::thread> senders;
        for (int i = 0; i < 4; ++i) {
            senders.emplace_back([&] {
                while (!go) std::this_thread::yield();
                const QMI_LOC_U32_MSG value{1};
                // The only way out is LOC_CLIENT_INVALID_HANDLE. If a closed handle were still
                // accepted, the threads would not end and the join below would hang.
                for (;;) {
                    const auto status = locClientSendReq(shared, QMI_LOC_MESSAGE_BA, &value);
                    if (status == LOC_CLIENT_INVALID_HANDLE) break;
                    EXPECT_TRUE(status == LOC_CLIENT_SUCCESS || status == LOC_CLIENT_GENERAL_FAILURE) << status;
                    ++sent;
                }
            });
        }
        go = true;
        // More than 8 finished sends from four threads means at least one thread is past its
        // second, so the close meets senders in full swing.
        ASSERT_TRUE(Eventually([&] { return sent > 8; }));
        EXPECT_EQ(locClientClose(&h), LOC_CLIENT_SUCCESS);
        for (auto& t : senders) t.join();
    }
}

TEST_F(LocRig, InitInstanceWaitsForTheService)
{
    const qmi_idl_service_object_type loc = loc_get_service_object_v02();
    qmic_os_params os{};
    qmi_client_handle handle = 0;
    EXPECT_EQ(qmi_client_init_instance(nullptr, QMI_CLIENT_INSTANCE_ANY, nullptr, nullptr, &os, 3000, &handle),
              QMIC_ERR_PARAM);
    EXPECT_EQ(qmi_client_init_instance(loc, QMI_CLIENT_INSTANCE_ANY, nullptr, nullptr, &os, 3000, nullptr),
              QMIC_ERR_PARAM);

    // Present: at once, no wait on the clock.
    ASSERT_EQ(qmi_client_init_instance(loc, QMI_CLIENT_INSTANCE_ANY, nullptr, nullptr, &os, 3000, &handle), QMIC_OK);
    EXPECT_EQ(qmi_client_release(handle), QMIC_OK);

    // 1.5 s late: success once it comes up.
    device.ServiceExit(sim::LocService::kServiceId);
    // Comes up at 1500 ms, inside the 3000 ms limit. The notifier's signal wakes the call, which
    // then tries the service again.
    device.ServiceUpAfter(sim::LocService::kServiceId, 1500);
    EXPECT_EQ(RunWithJump(
                  [&] {
                      return qmi_client_init_instance(loc, QMI_CLIENT_INSTANCE_ANY, nullptr, nullptr, &os, 3000,
                                                      &handle);
                  },
                  1500),
              QMIC_OK);
    EXPECT_EQ(qmi_client_release(handle), QMIC_OK);

    // Absent: time-out after the full 3000 ms.
    device.ServiceExit(sim::LocService::kServiceId);
    // Holds 1 until the call returns, so the later check for 1 shows that it is still waiting.
    std::atomic<int> rc{1};
    std::thread waiter([&] {
        rc = qmi_client_init_instance(loc, QMI_CLIENT_INSTANCE_ANY, nullptr, nullptr, &os, 3000, &handle);
    });
    ASSERT_TRUE(Eventually([] { return plat::clock::EarliestWaiterDeadline() != 0; }));
    const int64_t deadline = plat::clock::EarliestWaiterDeadline();
    EXPECT_EQ(deadline - plat::clock::Now(), 3000 * 10000);
    // A signal (here the service's removal) restarts the wait.
    plat::clock::AdvanceMs(2000);
    // At 2000 ms, 1000 ms of the first wait are left. The signal makes the call try again, fail
    // and wait the full 3000 ms anew, so the deadline moves to 5000 ms after the start. The
    // time-out thus limits each wait, not the whole call.
    device.RemoveService(sim::LocService::kServiceId);
    device.AddService(service, false);
    ASSERT_TRUE(Eventually([&] { return plat::clock::EarliestWaiterDeadline() > deadline; }));
    EXPECT_EQ(plat::clock::EarliestWaiterDeadline() - plat::clock::Now(), 3000 * 10000);
    EXPECT_EQ(rc, 1);
    plat::clock::AdvanceMs(3000);
    waiter.join();
    EXPECT_EQ(rc, QMIC_ERR_TIMEOUT);
}

}  // namespace
