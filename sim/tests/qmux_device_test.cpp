/*
 * Runs a simulated QMUX device through overlapped Win32 calls and checks what handles get back:
 * client ids, versions, service events, SDUs and errors. The fixture starts each test with one
 * scripted service, kLoc, already up; tests add services of their own and play the service's side,
 * while Client objects play the callers. The platform clock is frozen, so a delay elapses only
 * when a test advances it, once the device's scheduler has begun to wait. Teardown fails a test
 * that left a platform fault behind.
 */
#include "qmux_test_client.h"

#include <plat/fault.h>

#include <memory>

using namespace qmux_test;
using sim::ScriptedService;
namespace wire = sim::qmi_wire;

namespace {

constexpr std::uint32_t kLoc = 0x10;
constexpr std::uint32_t kNas = 0x03;
constexpr std::uint16_t kGetThing = 0x0021;
constexpr std::uint16_t kThingInd = 0x0050;

class QmuxDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Faults noted before this test are dropped here, so TearDown's comparison with an empty
        // list speaks for this test alone.
        plat::fault::Take();
        ASSERT_EQ(device.RegistrationStatus(), STATUS_SUCCESS);
        // Only kGetThing gets a scripted reply. OneSduPerWriteAndPerRead relies on other message
        // ids, such as 0x0099, staying unscripted.
        loc->Respond(kGetThing, {wire::Success(), wire::U32(0x10, 1234)});
        device.AddService(loc);
    }
    void TearDown() override { EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{}); }

    // Advances the platform clock once someone waits on it (the device's scheduler).
    void AdvanceWhenWaited(std::size_t before, std::int64_t ms) {
        // The caller samples the waiter count before it starts the delayed action. Sampled later,
        // the count could already include the scheduler, and the strict comparison would wait for
        // one more waiter that does not come.
        ASSERT_TRUE(Eventually([&] { return plat::clock::TimedWaiters() > before; }));
        plat::clock::AdvanceMs(ms);
    }

    // A rate of 0 keeps the clock from running by itself, so a test can tell 4999 ms from 5000 ms.
    // Declared before the device, it is built first and destroyed last, and covers the device's
    // whole life.
    plat::clock::ScopedRate frozen_{0.0};
    // The 3 is the size of the client id pool: the fourth allocation on kLoc is refused.
    sim::QmuxDevice device{qmux::kDevicePath, 3};
    std::shared_ptr<ScriptedService> loc = std::make_shared<ScriptedService>(kLoc, 0x00050002);
};

TEST_F(QmuxDeviceTest, ClientIdsComeFromASmallPoolFreedAtClose) {
    Client a, b, c, d;
    std::uint8_t ids[3] = {};
    EXPECT_EQ(a.Allocate(kLoc, &ids[0]), 0u);
    EXPECT_EQ(b.Allocate(kLoc, &ids[1]), 0u);
    EXPECT_EQ(c.Allocate(kLoc, &ids[2]), 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(ids, ids + 3), (std::vector<std::uint8_t>{1, 2, 3}));
    // Ids 1 to 3 are out, so the pool is empty. The refusal leaves d without an id, which lets the
    // same handle try again below.
    EXPECT_EQ(d.Allocate(kLoc), ERROR_NO_SYSTEM_RESOURCES);
    EXPECT_EQ(a.Allocate(kLoc), ERROR_BAD_COMMAND);  // one client per handle

    // Closing the handle is what returns its id. The device's list and the service's own list must
    // both drop 2, and d then gets the freed 2.
    b.Close();
    EXPECT_EQ(device.ClientIds(kLoc), (std::vector<std::uint8_t>{1, 3}));
    EXPECT_EQ(loc->Clients(), (std::vector<std::uint8_t>{1, 3}));
    std::uint8_t again = 0;
    EXPECT_EQ(d.Allocate(kLoc, &again), 0u);
    EXPECT_EQ(again, 2);
}

// A service that gives its own client ids (a modem behind a pipe): the
// handle gets that id, a refusal reaches the caller, an id still held in the
// same life goes back at once, one held from the service's previous life is
// taken over, and each id goes back once.
class GivingService : public ScriptedService {
public:
    GivingService() : ScriptedService(kNas, 1) {}
    bool GivesClientIds() const override { return true; }
    // Zero in next stands for a refusal. The id is not advanced after a success, so the same one
    // is offered again until the test changes it; that is how the test makes a duplicate.
    NTSTATUS GiveClientId(std::uint8_t& id) override {
        if (next == 0) return STATUS_INSUFFICIENT_RESOURCES;
        id = next;
        return STATUS_SUCCESS;
    }
    // Notes the id for the test, then still runs the base handling.
    void OnClientReleased(std::uint8_t id) override {
        released.push_back(id);
        ScriptedService::OnClientReleased(id);
    }
    std::uint8_t next = 0;
    std::vector<std::uint8_t> released;
};

TEST_F(QmuxDeviceTest, AServiceMayGiveTheClientIds) {
    auto nas = std::make_shared<GivingService>();
    device.AddService(nas);
    Client a, b;
    std::uint8_t id = 0;
    nas->next = 42;
    EXPECT_EQ(a.Allocate(kNas, &id), 0u);
    EXPECT_EQ(id, 42);
    EXPECT_EQ(device.ClientIds(kNas), std::vector<std::uint8_t>{42});
    EXPECT_EQ(b.Allocate(kNas), ERROR_NOT_READY);  // 42 again: taken, so given back
    nas->next = 0;
    EXPECT_EQ(b.Allocate(kNas), ERROR_NO_SYSTEM_RESOURCES);
    // The exit ends the life in which a got 42. The same id may then be given to b although a's
    // handle is still open.
    device.ServiceExit(kNas);  // the service restarts and forgets its clients
    device.ServiceUp(kNas);
    nas->next = 42;
    EXPECT_EQ(b.Allocate(kNas), 0u);
    a.Close();  // a's 42 was the previous life's
    // The single 42 is the duplicate given back when b was first refused. Closing a adds nothing,
    // since its id died with the previous life, and b keeps its own 42 until b.Close() adds the
    // second entry.
    EXPECT_EQ(nas->released, std::vector<std::uint8_t>{42});
    EXPECT_EQ(device.ClientIds(kNas), std::vector<std::uint8_t>{42});
    b.Close();
    EXPECT_EQ(nas->released, (std::vector<std::uint8_t>{42, 42}));
}

// One control that must fail: serviceId and instance form the input, outLength is the output room
// offered, and error is the expected Win32 result.
struct RefusedControl {
    const char* name;
    DWORD code;
    std::uint32_t serviceId;
    std::uint32_t instance;
    DWORD outLength;
    DWORD error;
};

TEST_F(QmuxDeviceTest, RefusedControls) {
    // Added with false, the service is known but not up. That separates ERROR_NOT_READY from the
    // ERROR_NOT_FOUND of an id that was never added.
    device.AddService(std::make_shared<ScriptedService>(kNas, 1), false);
    const RefusedControl cases[] = {
        {"unknown service", qmux::IOCTL_QMUX_ALLOCATE_CLIENT_ID, 0x77, 0, 1, ERROR_NOT_FOUND},
        {"service down", qmux::IOCTL_QMUX_ALLOCATE_CLIENT_ID, kNas, 0, 1, ERROR_NOT_READY},
        {"instance not 0", qmux::IOCTL_QMUX_ALLOCATE_CLIENT_ID, kLoc, 1, 1, ERROR_INVALID_PARAMETER},
        {"no room for the id", qmux::IOCTL_QMUX_ALLOCATE_CLIENT_ID, kLoc, 0, 0, ERROR_INSUFFICIENT_BUFFER},
        {"no room for the version", qmux::IOCTL_QMUX_QUERY_SERVICE_VERSION, kLoc, 0, 2, ERROR_INSUFFICIENT_BUFFER},
        {"unknown control", qmux::ControlCode(0x999), kLoc, 0, 4, ERROR_INVALID_FUNCTION},
    };
    // A new handle per case keeps one case's outcome from deciding the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        Op op;
        EXPECT_EQ(client.Control(op, c.code, c.serviceId, c.outLength, c.instance), c.error);
    }
    Client client;
    Op op;
    // One input byte is shorter than a ServiceRequest, so the control is refused although the byte
    // equals kLoc's low byte.
    EXPECT_EQ(client.StartControl(op, qmux::IOCTL_QMUX_ALLOCATE_CLIENT_ID, "\x10", 1, 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(client.StartRead(op), ERROR_BAD_COMMAND);  // reads need a client id
    // Four bytes are half of the eight that an event needs; the wait is refused at once instead of
    // pending.
    EXPECT_EQ(client.StartControl(op, qmux::IOCTL_QMUX_WAIT_SERVICE_EVENT, nullptr, 0, 4), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(QmuxDeviceTest, VersionQuery) {
    Client client;
    std::uint32_t version = 0;
    EXPECT_EQ(client.Version(kLoc, &version), 0u);
    EXPECT_EQ(version, 0x00050002u);
    // Unlike an allocation, a version query for a service that is absent or down succeeds and
    // reports 0. Callers must therefore check the value as well as the result.
    EXPECT_EQ(client.Version(0x77, &version), 0u);  // no such service: version 0
    EXPECT_EQ(version, 0u);
    // The count of 1 covers one query: the next fails and the one after it succeeds again.
    device.FailVersionQueries(kLoc, 1);
    EXPECT_EQ(client.Version(kLoc, &version), ERROR_GEN_FAILURE);
    EXPECT_EQ(client.Version(kLoc, &version), 0u);
    device.ServiceExit(kLoc);
    EXPECT_EQ(client.Version(kLoc, &version), 0u);
    EXPECT_EQ(version, 0u);
}

TEST_F(QmuxDeviceTest, EveryHandleQueuesServiceEventsFromItsOpenOn) {
    // Opened before the exit, so this handle sees it. The handle named late opens after it and
    // must start with the SERVICE_UP that follows.
    Client early;
    Op waiting;
    ASSERT_EQ(early.StartWaitEvent(waiting), ERROR_IO_PENDING);
    device.ServiceExit(kLoc);
    const auto exit = early.Event(waiting);
    EXPECT_EQ(exit.event, qmux::QMUX_EVENT_SERVICE_EXIT);
    EXPECT_EQ(exit.serviceId, kLoc);

    Client late;
    device.ServiceUp(kLoc);
    device.AddService(std::make_shared<ScriptedService>(kNas, 1));
    // The service is still up when it is removed, and the handles get one REMOVED event for it,
    // with no EXIT before it.
    device.RemoveService(kLoc);
    const std::pair<std::uint32_t, std::uint32_t> expected[] = {
        {qmux::QMUX_EVENT_SERVICE_UP, kLoc}, {qmux::QMUX_EVENT_SERVICE_UP, kNas}, {qmux::QMUX_EVENT_SERVICE_REMOVED, kLoc}};
    for (Client* c : {&early, &late}) {
        for (const auto& [kind, id] : expected) {
            Op op;
            ASSERT_EQ(c->StartWaitEvent(op), 0u);  // queued: done at once
            const auto e = c->Event(op);
            EXPECT_EQ(e.event, kind);
            EXPECT_EQ(e.serviceId, id);
        }
        // A wait that pends shows that the queue holds nothing beyond the three expected events.
        Op none;
        EXPECT_EQ(c->StartWaitEvent(none), ERROR_IO_PENDING);
        CancelIo(c->h);
    }
}

TEST_F(QmuxDeviceTest, OneSduPerWriteAndPerRead) {
    Client client;
    std::uint8_t id = 0;
    ASSERT_EQ(client.Allocate(kLoc, &id), 0u);
    Op read;
    ASSERT_EQ(client.StartRead(read), ERROR_IO_PENDING);  // pends until the service sends something
    EXPECT_EQ(device.PendingReads(kLoc, id), 1u);

    // The read was issued first, so this write's response completes it. The transaction number 7
    // comes back in the response and ties the two together.
    ASSERT_EQ(client.Write(Request(7, kGetThing, {wire::U8(1, 9)})), 0u);
    const auto response = client.Sdu(read);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->type, qmux::QMI_SDU_RESPONSE);
    EXPECT_EQ(response->txn, 7);
    EXPECT_EQ(response->msgId, kGetThing);
    EXPECT_EQ(wire::ReadLe(*response->Find(0x10), 0, 4), 1234u);
    ASSERT_EQ(loc->Requests().size(), 1u);
    EXPECT_EQ(loc->Requests()[0].sdu.tlvs, (std::vector<wire::Tlv>{wire::U8(1, 9)}));

    // Two indications queued: two reads, one SDU each.
    EXPECT_EQ(loc->IndicateAll(device, kThingInd, {wire::U16(1, 1)}), 1u);
    EXPECT_TRUE(loc->Indicate(device, id, kThingInd, {wire::U16(1, 2)}));
    // Both SDUs are already queued, so each read finishes at once. The values 1 and 2 show that
    // they come in the order sent and are not merged into one read.
    for (std::uint16_t n : {1, 2}) {
        Op op;
        ASSERT_EQ(client.StartRead(op), 0u);
        const auto ind = wire::Sdu::Decode(op.Data());
        ASSERT_TRUE(ind);
        EXPECT_EQ(ind->type, qmux::QMI_SDU_INDICATION);
        EXPECT_EQ(wire::ReadLe(ind->tlvs.at(0), 0, 2), n);
    }

    // Unscripted messages get a failure result; a too-short read gets the SDU cut.
    ASSERT_EQ(client.Write(Request(8, 0x0099)), 0u);
    // Nine bytes hold the seven-byte SDU header and two bytes more. The read reports
    // ERROR_MORE_DATA and still delivers those nine.
    Op small;
    EXPECT_EQ(client.StartRead(small, 9), ERROR_MORE_DATA);
    EXPECT_EQ(small.bytes, 9u);

    // A write is one whole request SDU.
    auto two = Request(9, kGetThing);
    const auto second = Request(10, kGetThing);
    // Each request alone is valid and seven bytes long; joined they make fourteen bytes, which is
    // more than the one SDU a write may carry.
    two.insert(two.end(), second.begin(), second.end());
    // Well formed, but of a type that a client does not send.
    auto indication = wire::Sdu{qmux::QMI_SDU_INDICATION, 1, kGetThing, {}}.Encode();
    for (const auto& bad : {two, indication, std::vector<std::uint8_t>{0, 1, 0}}) EXPECT_EQ(client.Write(bad), ERROR_INVALID_PARAMETER);
    // Transactions 7 and 8 arrived; none of the refused writes reached the service.
    EXPECT_EQ(loc->Requests().size(), 2u);
}

TEST_F(QmuxDeviceTest, LateServiceAndServiceThatReturns) {
    auto nas = std::make_shared<ScriptedService>(kNas, 1);
    nas->Respond(kGetThing, {wire::Success()});
    device.AddService(nas, false);
    Client watcher, client;
    EXPECT_EQ(client.Allocate(kNas), ERROR_NOT_READY);
    Op event;
    ASSERT_EQ(watcher.StartWaitEvent(event), ERROR_IO_PENDING);
    // Sampled before ServiceUpAfter, as AdvanceWhenWaited needs.
    const std::size_t before = plat::clock::TimedWaiters();
    device.ServiceUpAfter(kNas, 5000);
    AdvanceWhenWaited(before, 4999);
    EXPECT_FALSE(event.Done());
    // 4999 ms was one short of the delay, so this last millisecond brings the service up.
    plat::clock::AdvanceMs(1);
    EXPECT_EQ(watcher.Event(event).event, qmux::QMUX_EVENT_SERVICE_UP);
    ASSERT_EQ(client.Allocate(kNas), 0u);
    EXPECT_EQ(client.Write(Request(1, kGetThing)), 0u);

    // Gone and back: the old client is stale, a new one is served.
    ASSERT_EQ(watcher.StartWaitEvent(event), ERROR_IO_PENDING);
    const std::size_t again = plat::clock::TimedWaiters();
    device.ServiceBounce(kNas, 1000);
    EXPECT_EQ(watcher.Event(event).event, qmux::QMUX_EVENT_SERVICE_EXIT);
    EXPECT_EQ(client.Write(Request(2, kGetThing)), ERROR_NOT_READY);
    ASSERT_EQ(watcher.StartWaitEvent(event), ERROR_IO_PENDING);
    AdvanceWhenWaited(again, 1000);
    EXPECT_EQ(watcher.Event(event).event, qmux::QMUX_EVENT_SERVICE_UP);
    // The service is up again, but this handle's id belongs to the life before the bounce. It does
    // not recover by itself; a new handle has to allocate.
    EXPECT_EQ(client.Write(Request(3, kGetThing)), ERROR_NOT_READY);
    Client fresh;
    ASSERT_EQ(fresh.Allocate(kNas), 0u);
    EXPECT_EQ(fresh.Write(Request(4, kGetThing)), 0u);
    // Transactions 1 and 4 were served. Number 2 came while the service was gone and number 3 from
    // the stale client.
    EXPECT_EQ(nas->Requests().size(), 2u);
}

TEST_F(QmuxDeviceTest, DelayedResponseAndFailedReads) {
    Client client;
    ASSERT_EQ(client.Allocate(kLoc), 0u);
    device.SetResponseDelay(kLoc, 3000);
    Op read;
    ASSERT_EQ(client.StartRead(read), ERROR_IO_PENDING);
    const std::size_t before = plat::clock::TimedWaiters();
    ASSERT_EQ(client.Write(Request(1, kGetThing)), 0u);
    AdvanceWhenWaited(before, 2999);
    EXPECT_FALSE(read.Done());
    plat::clock::AdvanceMs(1);
    EXPECT_EQ(client.Sdu(read)->txn, 1);

    // Reads fail (the one waiting first); the SDUs stay for the reads after.
    device.SetResponseDelay(kLoc, 0);
    ASSERT_EQ(client.StartRead(read), ERROR_IO_PENDING);
    // The first of the two failures ends the read that is already waiting. The second hits the
    // next read even though an SDU is queued by then, and the third read gets that SDU,
    // transaction 2, undamaged.
    device.FailReads(kLoc, 2);
    EXPECT_EQ(read.Result(client.h), ERROR_GEN_FAILURE);
    EXPECT_EQ(client.Write(Request(2, kGetThing)), 0u);
    EXPECT_EQ(client.StartRead(read), ERROR_GEN_FAILURE);
    EXPECT_EQ(client.StartRead(read), 0u);
    EXPECT_EQ(wire::Sdu::Decode(read.Data())->txn, 2);
}

TEST_F(QmuxDeviceTest, PendingControlsAndWritesCanBeCancelled) {
    Client client;
    device.SetControlDelay(0);  // pending, completed from the device's thread
    Op op;
    const qmux::ServiceRequest in{kLoc, 0};
    ASSERT_EQ(client.StartControl(op, qmux::IOCTL_QMUX_ALLOCATE_CLIENT_ID, &in, sizeof in, 1), ERROR_IO_PENDING);
    EXPECT_EQ(op.Result(client.h), 0u);
    EXPECT_EQ(op.buffer[0], 1);

    // With the clock frozen the 5000 ms never pass, so only the cancel can end the query.
    device.SetControlDelay(5000);
    Op query;
    ASSERT_EQ(client.StartControl(query, qmux::IOCTL_QMUX_QUERY_SERVICE_VERSION, &in, sizeof in, 4), ERROR_IO_PENDING);
    EXPECT_TRUE(CancelIo(client.h));
    EXPECT_EQ(query.Result(client.h), ERROR_OPERATION_ABORTED);

    device.SetWriteDelay(6000);
    Op write;
    ASSERT_EQ(client.StartWrite(write, Request(1, kGetThing)), ERROR_IO_PENDING);
    // Cancels the one I/O named by its OVERLAPPED, where CancelIo above takes what this thread has
    // pending on the handle.
    EXPECT_TRUE(CancelIoEx(client.h, write.ov()));
    EXPECT_EQ(write.Result(client.h), ERROR_OPERATION_ABORTED);
    EXPECT_TRUE(loc->Requests().empty());  // the service never saw it
}

TEST_F(QmuxDeviceTest, RemovedDeviceFailsWhatIsPending) {
    // A device under a path of its own can be destroyed in mid-test without touching the
    // fixture's.
    auto gone = std::make_unique<sim::QmuxDevice>("\\\\.\\NorvellQMUX\\Spare");
    gone->AddService(std::make_shared<ScriptedService>(kLoc, 2));
    Client client("\\\\.\\NorvellQMUX\\Spare");
    ASSERT_EQ(client.Allocate(kLoc), 0u);
    Op read, event;
    ASSERT_EQ(client.StartRead(read), ERROR_IO_PENDING);
    ASSERT_EQ(client.StartWaitEvent(event), ERROR_IO_PENDING);
    // The client handle stays open past its device, so the results of both pending I/Os can still
    // be collected from it.
    gone.reset();
    EXPECT_EQ(read.Result(client.h), ERROR_DEVICE_REMOVED);
    EXPECT_EQ(event.Result(client.h), ERROR_DEVICE_REMOVED);
    EXPECT_EQ(client.Write(Request(1, kGetThing)), ERROR_DEVICE_REMOVED);
    EXPECT_EQ(Client("\\\\.\\NorvellQMUX\\Spare").h, INVALID_HANDLE_VALUE);
}

}  // namespace
