// Manual queues: requests forwarded from the default queue wait in a manual
// queue; the driver walks them (find, retrieve what it found, put back what
// it does not want), is told when the empty queue receives one, and stops,
// drains, purges and starts the queue with a routine told when it got there.
#include "framework_fixture.h"
#include "manual_queue_walk.h"

#include "../../pnp/tests/call_log.h"

#include <win32/windows.h>

#include <algorithm>
#include <thread>

namespace {

using Calls = std::vector<std::string>;

constexpr char kLink[] = "\\\\.\\ManualQueueTest";

CallLog& L() {
    static CallLog log;
    return log;
}
WDFQUEUE gPending;  // the manual queue

void ForwardToPending(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
    const NTSTATUS status = WdfRequestForwardToIoQueue(request, gPending);
    if (!NT_SUCCESS(status)) WdfRequestComplete(request, status);
    L().Add(NT_SUCCESS(status) ? "forwarded" : "refused");
}

void Ready(WDFQUEUE queue, WDFCONTEXT context) {
    EXPECT_EQ(queue, gPending);
    L().Add(std::string("ready:") + static_cast<const char*>(context));
}
void Reached(WDFQUEUE, WDFCONTEXT context) { L().Add(static_cast<const char*>(context)); }

// The ready routine and the forwarding that set it off log from different threads.
Calls Sorted(Calls calls) {
    std::sort(calls.begin(), calls.end());
    return calls;
}

class ManualQueueTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        L().Take();
        Driver().onInit = [](PWDFDEVICE_INIT init) {
            WDF_FILEOBJECT_CONFIG file;
            WDF_FILEOBJECT_CONFIG_INIT(&file, nullptr, nullptr, nullptr);
            WdfDeviceInitSetFileObjectConfig(init, &file, WDF_NO_OBJECT_ATTRIBUTES);
        };
        Driver().onAdd = [](WDFDEVICE device) {
            WDF_IO_QUEUE_CONFIG config;
            WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
            config.EvtIoDeviceControl = ForwardToPending;
            NTSTATUS status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
            if (!NT_SUCCESS(status)) return status;
            WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
            config.PowerManaged = WdfFalse;
            status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &gPending);
            UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\??\\ManualQueueTest");
            return NT_SUCCESS(status) ? WdfDeviceCreateSymbolicLink(device, &link) : status;
        };
        Start();
    }

    static HANDLE Open() {
        return CreateFileA(kLink, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    }
    static WDF_IO_QUEUE_STATE State(ULONG* waiting = nullptr, ULONG* held = nullptr) {
        return WdfIoQueueGetState(gPending, waiting, held);
    }
};

TEST_F(ManualQueueTest, FoundRequestsAreTakenOrPutBackAndSenderCancelsReachThem) {
    HANDLE a = Open();
    HANDLE b = Open();
    Waiter w[3];
    w[0].Send(a, 1);
    w[1].Send(b, 2);
    w[2].Send(a, 3);
    L().WaitFor("forwarded", 3);

    // A walk looks without taking, optionally only at one handle's requests.
    WDFREQUEST first = nullptr;
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    ASSERT_EQ(WdfIoQueueFindRequest(gPending, nullptr, nullptr, &parameters, &first), STATUS_SUCCESS);
    EXPECT_EQ(parameters.Parameters.DeviceIoControl.IoControlCode, IOCTL_MQ_WAIT);
    EXPECT_EQ(IdOf(first), 1u);
    WDFREQUEST second = nullptr;
    ASSERT_EQ(WdfIoQueueFindRequest(gPending, first, nullptr, nullptr, &second), STATUS_SUCCESS);
    WDFFILEOBJECT fileB = WdfRequestGetFileObject(second);
    WDFREQUEST found = nullptr;
    ASSERT_EQ(WdfIoQueueFindRequest(gPending, nullptr, fileB, nullptr, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, second);
    WdfObjectDereference(found);
    EXPECT_EQ(WdfIoQueueFindRequest(gPending, second, fileB, nullptr, &found), STATUS_NO_MORE_ENTRIES);
    ULONG waiting = 0;
    EXPECT_TRUE(WDF_IO_QUEUE_READY(State(&waiting)));
    EXPECT_EQ(waiting, 3u);

    // Taken: it no longer waits, so it is neither found again nor walked past.
    WDFREQUEST taken = nullptr;
    ASSERT_EQ(WdfIoQueueRetrieveFoundRequest(gPending, second, &taken), STATUS_SUCCESS);
    EXPECT_EQ(taken, second);
    EXPECT_EQ(WdfIoQueueRetrieveFoundRequest(gPending, second, &taken), STATUS_NOT_FOUND);
    EXPECT_EQ(WdfIoQueueFindRequest(gPending, second, nullptr, nullptr, &found), STATUS_NOT_FOUND);
    // Put back, it waits at the head.
    ASSERT_EQ(WdfRequestRequeue(second), STATUS_SUCCESS);
    ASSERT_EQ(WdfIoQueueFindRequest(gPending, nullptr, nullptr, nullptr, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, second);
    WdfObjectDereference(found);
    WdfObjectDereference(second);

    // A cancelable request neither moves nor goes back; its sender's cancel while the driver
    // holds it uncancelable takes it as soon as it is back in the queue.
    ASSERT_EQ(WdfIoQueueRetrieveFoundRequest(gPending, first, &taken), STATUS_SUCCESS);
    WdfObjectDereference(first);
    ASSERT_EQ(WdfRequestMarkCancelableEx(taken, [](WDFREQUEST) { ADD_FAILURE() << "not cancelled"; }), STATUS_SUCCESS);
    EXPECT_EQ(WdfRequestRequeue(taken), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(WdfRequestForwardToIoQueue(taken, WdfDeviceGetDefaultQueue(Device())), STATUS_INVALID_DEVICE_REQUEST);
    ASSERT_EQ(WdfRequestUnmarkCancelable(taken), STATUS_SUCCESS);
    EXPECT_EQ(WdfRequestForwardToIoQueue(taken, gPending), STATUS_INVALID_DEVICE_REQUEST);  // its own queue
    ULONG held = 0;
    State(nullptr, &held);
    EXPECT_EQ(held, 1u);
    CancelIoEx(a, &w[0].ov);
    EXPECT_EQ(WdfRequestRequeue(taken), STATUS_SUCCESS);
    EXPECT_EQ(w[0].Wait(), STATUS_CANCELLED);

    // The rest: one answered, one cancelled by its handle's close.
    ASSERT_EQ(TakeById(gPending, 2, &taken), STATUS_SUCCESS);
    Answer(taken);
    EXPECT_EQ(w[1].Wait(), STATUS_SUCCESS);
    EXPECT_EQ(w[1].answer, 2u);
    CloseHandle(a);
    EXPECT_EQ(w[2].Wait(), STATUS_CANCELLED);
    CloseHandle(b);
    EXPECT_TRUE(WDF_IO_QUEUE_IDLE(State()));
}

TEST_F(ManualQueueTest, ReadyRoutineAndStopDrainPurgeStart) {
    HANDLE h = Open();
    EXPECT_EQ(WdfIoQueueReadyNotify(WdfDeviceGetDefaultQueue(Device()), Ready, nullptr), STATUS_INVALID_DEVICE_REQUEST);
    Waiter w[8];
    w[0].Send(h, 0);
    L().WaitFor("forwarded");
    // Registered while a request waits: told at once; then on each arrival in the empty queue only.
    ASSERT_EQ(WdfIoQueueReadyNotify(gPending, Ready, const_cast<char*>("1")), STATUS_SUCCESS);
    EXPECT_EQ(WdfIoQueueReadyNotify(gPending, Ready, nullptr), STATUS_INVALID_DEVICE_STATE);
    L().WaitFor("ready:");
    w[1].Send(h, 1);
    L().WaitFor("forwarded", 2);
    WDFREQUEST r[2] = {};
    for (WDFREQUEST& each : r) ASSERT_EQ(WdfIoQueueRetrieveNextRequest(gPending, &each), STATUS_SUCCESS);
    w[2].Send(h, 2);
    L().WaitFor("forwarded", 3);
    L().WaitFor("ready:", 2);
    EXPECT_EQ(Sorted(L().Take()), Sorted({"forwarded", "ready:1", "forwarded", "ready:1", "forwarded"}));

    // Stop: requests still arrive but wait; the routine runs once the driver holds none.
    WdfIoQueueStop(gPending, Reached, const_cast<char*>("stopped"));
    EXPECT_FALSE(WDF_IO_QUEUE_STOPPED(State()));
    w[3].Send(h, 3);
    L().WaitFor("forwarded");
    WDFREQUEST none = nullptr;
    EXPECT_EQ(WdfIoQueueRetrieveNextRequest(gPending, &none), STATUS_INVALID_DEVICE_STATE);
    Answer(r[0]);
    Answer(r[1]);
    L().WaitFor("stopped");
    ULONG waiting = 0;
    EXPECT_TRUE(WDF_IO_QUEUE_STOPPED(State(&waiting)));
    EXPECT_EQ(waiting, 2u);
    EXPECT_EQ(L().Take(), (Calls{"forwarded", "stopped"}));
    // Start: what waits is announced and handed out again.
    WdfIoQueueStart(gPending);
    L().WaitFor("ready:");
    for (WDFREQUEST& each : r) ASSERT_EQ(WdfIoQueueRetrieveNextRequest(gPending, &each), STATUS_SUCCESS);

    // Drain: nothing new enters; the routine runs once the last request is done.
    w[4].Send(h, 4);
    L().WaitFor("forwarded");
    L().WaitFor("ready:", 2);
    WdfIoQueueDrain(gPending, Reached, const_cast<char*>("drained"));
    w[5].Send(h, 5);
    L().WaitFor("refused");
    Answer(r[0]);
    Answer(r[1]);
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(gPending, &r[0]), STATUS_SUCCESS);
    Answer(r[0]);
    L().WaitFor("drained");
    EXPECT_TRUE(WDF_IO_QUEUE_DRAINED(State()));
    EXPECT_EQ(Sorted(L().Take()), Sorted({"ready:1", "ready:1", "forwarded", "refused", "drained"}));

    // Purge: what waits is cancelled, what the driver holds is waited for.
    WdfIoQueueStart(gPending);
    w[6].Send(h, 6);
    w[7].Send(h, 7);
    L().WaitFor("forwarded", 2);
    L().WaitFor("ready:");
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(gPending, &r[0]), STATUS_SUCCESS);
    WdfIoQueuePurge(gPending, Reached, const_cast<char*>("purged"));
    EXPECT_EQ(w[7].Wait(), STATUS_CANCELLED);
    Answer(r[0]);
    L().WaitFor("purged");
    EXPECT_TRUE(WDF_IO_QUEUE_PURGED(State()));
    EXPECT_EQ(Sorted(L().Take()), Sorted({"ready:1", "forwarded", "forwarded", "purged"}));

    const NTSTATUS expected[] = {STATUS_SUCCESS,  STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS,
                                 STATUS_SUCCESS,  STATUS_CANCELLED, STATUS_SUCCESS};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(w[i].Wait(), expected[i]) << i;
        if (expected[i] == STATUS_SUCCESS) {
            EXPECT_EQ(w[i].answer, w[i].id) << i;
        }
    }
    WdfIoQueueStart(gPending);
    EXPECT_TRUE(WDF_IO_QUEUE_READY(State()));
    CloseHandle(h);
}

// Senders on several handles keep forwarding while the driver picks the
// requests out by id, last id first, putting back every other one it takes:
// each request is answered once, with its own id.
TEST_F(ManualQueueTest, FindAndRequeueUnderConcurrentForwarding) {
    constexpr int kSenders = 4;
    constexpr int kEach = 8;
    std::vector<HANDLE> handles;
    for (int s = 0; s < kSenders; ++s) handles.push_back(Open());
    std::vector<Waiter> waiters(kSenders * kEach);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) {
                const ULONG id = static_cast<ULONG>(i * kSenders + s);
                waiters[id].Send(handles[s], id);
            }
        });
    for (ULONG id = kSenders * kEach; id-- > 0;) {
        WDFREQUEST request = nullptr;
        for (;;) {
            size_t forwarded;
            {
                std::lock_guard<std::mutex> g(L().lock);
                forwarded = L().calls.size();
            }
            const NTSTATUS status = TakeById(gPending, id, &request);
            if (status == STATUS_SUCCESS) break;
            ASSERT_EQ(status, STATUS_NO_MORE_ENTRIES);
            L().WaitFor("forwarded", forwarded + 1);  // not there yet: until the next arrives
        }
        Answer(request);
    }
    for (auto& t : senders) t.join();
    for (auto& w : waiters) {
        EXPECT_EQ(w.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(w.answer, w.id);
    }
    EXPECT_TRUE(WDF_IO_QUEUE_IDLE(State()));
    for (HANDLE h : handles) CloseHandle(h);
}

}  // namespace
