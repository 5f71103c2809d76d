// Requests from SendIoControl: buffer rules, sequential presentation and
// manual queues the driver pulls from.
#include "framework_fixture.h"

#include <atomic>
#include <future>

namespace {

// Runs a small driver behind a default I/O queue and checks what a sender of a device control
// request gets back. Each queue test picks a dispatch type and a handler, which are installed
// before the device starts. Requests then go in through SendIoControl, and the status the driver
// completes with is what the sender sees. The two counters are shared by the handler's calls and
// measure how many of them overlap.
constexpr ULONG kNeedsFour = CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);

std::atomic<int> gInFlight{0};
std::atomic<int> gMostInFlight{0};

// The length check is left to the retrieve call, whose status becomes the sender's result. The
// count drops before completion because completing lets a sequential queue present the next
// request, which could otherwise be counted as overlapping this one.
void NeedsFourBytes(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
    int now = ++gInFlight;
    gMostInFlight = std::max(gMostInFlight.load(), now);
    PVOID in = nullptr;
    size_t length = 0;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 4, &in, &length);
    --gInFlight;
    WdfRequestCompleteWithInformation(request, status, 0);
}

class IoTest : public FrameworkTest {
protected:
    // onAdd must be set before Start, since the queue is created while the device is being added.
    // The lambda captures by value, so it does not depend on this call's locals.
    void StartWithQueue(WDF_IO_QUEUE_DISPATCH_TYPE dispatch, PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL handler) {
        Driver().onAdd = [dispatch, handler](WDFDEVICE device) {
            WDF_IO_QUEUE_CONFIG queue;
            WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, dispatch);
            queue.EvtIoDeviceControl = handler;
            return WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
        };
        Start();
    }
};

TEST_F(IoTest, BufferRulesReachTheSender) {
    StartWithQueue(WdfIoQueueDispatchSequential, NeedsFourBytes);
    const UCHAR in[4] = {};
    struct Case {
        size_t inLen;
        NTSTATUS status;
    };
    for (Case c : {Case{4, STATUS_SUCCESS}, Case{3, STATUS_BUFFER_TOO_SMALL}, Case{0, STATUS_BUFFER_TOO_SMALL}})
        EXPECT_EQ(plat::pnp::SendIoControl(node_, kNeedsFour, c.inLen ? in : nullptr, c.inLen, nullptr, 0, nullptr),
                  c.status)
            << c.inLen;
}

TEST_F(IoTest, SequentialQueuePresentsOneRequestAtATime) {
    // The maximum is global and keeps its value from earlier tests, so it is reset here.
    gMostInFlight = 0;
    StartWithQueue(WdfIoQueueDispatchSequential, NeedsFourBytes);
    const UCHAR in[4] = {};
    std::vector<std::future<NTSTATUS>> senders;
    // Eight threads send at once so that requests can pile up; get() on each future ensures all
    // handlers have run before the maximum is read.
    for (int i = 0; i < 8; ++i)
        senders.push_back(std::async(std::launch::async,
                                     [&] { return plat::pnp::SendIoControl(node_, kNeedsFour, in, 4, nullptr, 0, nullptr); }));
    for (auto& s : senders) EXPECT_EQ(s.get(), STATUS_SUCCESS);
    EXPECT_EQ(gMostInFlight, 1);
}

TEST_F(IoTest, ManualQueueHoldsRequestsUntilTheDriverRetrievesThem) {
    // A manual queue calls no handler, so none is given; the test plays the driver and pulls the
    // request itself.
    StartWithQueue(WdfIoQueueDispatchManual, nullptr);
    WDFQUEUE queue = WdfDeviceGetDefaultQueue(Device());
    WDFREQUEST request = nullptr;
    EXPECT_EQ(WdfIoQueueRetrieveNextRequest(queue, &request), STATUS_NO_MORE_ENTRIES);
    UCHAR out[2] = {};
    size_t information = 0;
    auto sender = std::async(std::launch::async, [&] {
        return plat::pnp::SendIoControl(node_, kNeedsFour, nullptr, 0, out, sizeof(out), &information);
    });
    // The sender blocks on its own thread until completion, and its arrival time is unknown, so
    // retrieval is retried until it succeeds.
    ASSERT_TRUE(Eventually([&] { return NT_SUCCESS(WdfIoQueueRetrieveNextRequest(queue, &request)); }));
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(request, &parameters);
    EXPECT_EQ(parameters.Parameters.DeviceIoControl.IoControlCode, kNeedsFour);
    PVOID buffer = nullptr;
    ASSERT_EQ(WdfRequestRetrieveOutputBuffer(request, 2, &buffer, nullptr), STATUS_SUCCESS);
    static_cast<UCHAR*>(buffer)[1] = 0x42;
    // With buffered I/O the information value is also the number of bytes copied back: 2 covers
    // out[1], where 0x42 was written.
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 2);
    EXPECT_EQ(sender.get(), STATUS_SUCCESS);
    EXPECT_EQ(information, 2u);
    EXPECT_EQ(out[1], 0x42);
}

TEST_F(IoTest, DeviceWithoutAQueueRefusesRequests) {
    Start();
    EXPECT_EQ(plat::pnp::SendIoControl(node_, kNeedsFour, nullptr, 0, nullptr, 0, nullptr), STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace
