// I/O targets: a driver opens another device by its interface, sends it
// requests it made (asynchronously, pended and completed there; cancelled;
// synchronously with a time-out on the platform clock), hears of the other
// device's query-remove and removal, and sends to its default target. The
// test drives the fixture's device as that driver; the other device is a
// small driver of its own.
#include "framework_fixture.h"

#include "../../pnp/tests/call_log.h"

#include <plat/clock.h>
#include <plat/pnp_device.h>
#include <win32/windows.h>

#include <future>

namespace {

using Calls = std::vector<std::string>;

// {5B8E0C2A-3D41-4F6B-9A7C-1E2D3F4A5B6C}
constexpr GUID kRemoteInterface = {0x5B8E0C2A, 0x3D41, 0x4F6B, {0x9A, 0x7C, 0x1E, 0x2D, 0x3F, 0x4A, 0x5B, 0x6C}};
constexpr ULONG IOCTL_REMOTE_PEND = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x831, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_REMOTE_INFO = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x832, METHOD_BUFFERED, FILE_ANY_ACCESS);

// What happened, in order, on both sides; waits are on its changes.
struct Log : CallLog {
    // Read and written under the log's lock, because the remote driver and the test may touch it
    // from different threads.
    WDFREQUEST pended = nullptr;  // the remote driver's held request
};
Log& L() {
    static Log log;
    return log;
}

// ------------------------------------------------------------------ the other driver
void RemoteCancel(WDFREQUEST request) {
    {
        // Forgets the request before completing it, so that CompletePended cannot pick up a handle
        // that is on its way out.
        std::lock_guard<std::mutex> g(L().lock);
        L().pended = nullptr;
    }
    // Logged before the completion, which leads to the owner's own entry; the tests expect the
    // remote side's entry first.
    L().Add("remote:cancel");
    WdfRequestComplete(request, STATUS_CANCELLED);
}

void RemoteIoControl(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG code) {
    if (code == IOCTL_REMOTE_PEND) {
        {
            // Stored before the request is made cancelable, because RemoteCancel may run from that
            // moment on. Storing it afterwards could put back a handle that the cancel had already
            // cleared.
            std::lock_guard<std::mutex> g(L().lock);
            L().pended = request;
        }
        if (!NT_SUCCESS(WdfRequestMarkCancelableEx(request, RemoteCancel))) {
            WdfRequestComplete(request, STATUS_CANCELLED);
            return;
        }
        // Logged only once the request is both stored and cancelable, so a test that waited for
        // this entry can complete or cancel it straight away.
        L().Add("remote:pend");
        return;
    }
    // Who asked: the requestor mode and whether the request came through an open.
    PVOID out = nullptr;
    // The reply is two bytes: the requestor mode, then 1 if the request has a file object or 0 if
    // not.
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, 2, &out, nullptr);
    if (NT_SUCCESS(status)) {
        static_cast<char*>(out)[0] = static_cast<char>(WdfRequestGetRequestorMode(request));
        static_cast<char*>(out)[1] = WdfRequestGetFileObject(request) != nullptr;
    }
    WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? 2 : 0);
}

void RemoteFileCleanup(WDFFILEOBJECT) { L().Add("remote:cleanup"); }
void RemoteFileClose(WDFFILEOBJECT) { L().Add("remote:close"); }
void RemoteDeviceGone(WDFOBJECT) { L().Add("remote:removed"); }

NTSTATUS RemoteDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_FILEOBJECT_CONFIG file;
    WDF_FILEOBJECT_CONFIG_INIT(&file, nullptr, RemoteFileClose, RemoteFileCleanup);
    // File objects are optional because this driver also serves as a lower filter in the last
    // test, where requests reach it without one.
    file.FileObjectClass =
        static_cast<WDF_FILEOBJECT_CLASS>(WdfFileObjectWdfCannotUseFsContexts | WdfFileObjectCanBeOptional);
    WdfDeviceInitSetFileObjectConfig(init, &file, WDF_NO_OBJECT_ATTRIBUTES);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The device object's cleanup is what writes "remote:removed", so the log shows when the
    // device is really gone.
    attributes.EvtCleanupCallback = RemoteDeviceGone;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) return status;
    WDF_IO_QUEUE_CONFIG queue;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    queue.EvtIoDeviceControl = RemoteIoControl;
    status = WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
    // Registered without a reference string; OpenRemote finds the device through this interface.
    return NT_SUCCESS(status) ? WdfDeviceCreateDeviceInterface(device, &kRemoteInterface, nullptr) : status;
}

NTSTATUS RemoteDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, RemoteDeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

// The remote driver completes its held request with `answer` as output.
void CompletePended(char answer) {
    WDFREQUEST request;
    {
        std::lock_guard<std::mutex> g(L().lock);
        // Taking the handle and clearing it in one step under the lock means that it can be
        // completed from here only once.
        request = std::exchange(L().pended, nullptr);
    }
    ASSERT_NE(request, nullptr);
    // Unmarking must succeed before the request is completed. If it failed, the cancel routine
    // would be the one to complete the request.
    ASSERT_EQ(WdfRequestUnmarkCancelable(request), STATUS_SUCCESS);
    PVOID out = nullptr;
    ASSERT_EQ(WdfRequestRetrieveOutputBuffer(request, 1, &out, nullptr), STATUS_SUCCESS);
    *static_cast<char*>(out) = answer;
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 1);
}

// ------------------------------------------------------------------ the owner's side
void OwnerCompletion(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT) {
    char answer = 0;
    if (params->Parameters.Ioctl.Output.Buffer)
        WdfMemoryCopyToBuffer(params->Parameters.Ioctl.Output.Buffer, 0, &answer, 1);
    // The entry reads (failed, bytes, first output byte), with '-' for a zero byte or no output. A
    // success with one byte 'A' gives "(0,1,A)", and a cancelled request gives "(1,0,-)".
    L().Add("owner:completed(" + std::to_string(params->IoStatus.Status == STATUS_SUCCESS ? 0 : 1) + "," +
            std::to_string(params->IoStatus.Information) + "," + std::string(1, answer ? answer : '-') + ")");
    // The request made by SendPend ends here, together with the output memory that is its child,
    // so a caller must not use the handle after completion.
    WdfObjectDelete(request);
}

// Closing the target lets go of the other device, and the success status lets its removal go
// ahead.
NTSTATUS OwnerQueryRemove(WDFIOTARGET target) {
    L().Add("owner:query-remove");
    WdfIoTargetCloseForQueryRemove(target);
    return STATUS_SUCCESS;
}
// The failing status refuses the removal, and the target is left open so that it can go on being
// used.
NTSTATUS OwnerVeto(WDFIOTARGET) {
    L().Add("owner:query-remove");
    return STATUS_UNSUCCESSFUL;
}
void OwnerRemoveCanceled(WDFIOTARGET) { L().Add("owner:remove-canceled"); }
// Told once the removal is complete. In the removal case the target was already closed for the
// query, and this is the final close.
void OwnerRemoveComplete(WDFIOTARGET target) {
    L().Add("owner:remove-complete");
    WdfIoTargetClose(target);
}

class IoTargetTest : public FrameworkTest {
protected:
    // The log outlives each test, so entries and the held request from an earlier one are dropped
    // here. The base class clears the drivers in TearDown, which is why the second driver is
    // registered again for each test.
    void SetUp() override {
        FrameworkTest::SetUp();
        L().Take();
        L().pended = nullptr;
        plat::pnp::RegisterBuiltinDriver("fxremote", RemoteDriverEntry, u"FXREMOTE");
    }

    // Creates a fresh bus and node each time, so it can be called again after a Shutdown within
    // one test.
    plat::pnp::Node* StartRemote() {
        remoteBus_ = std::make_shared<FakeBus>(u"ROOT\\FXREMOTE");
        plat::pnp::Node* node = plat::pnp::CreateNode(nullptr, "ROOT\\FXREMOTE\\0", remoteBus_);
        plat::pnp::WaitIdle();
        EXPECT_TRUE(plat::pnp::IsStarted(node));
        return node;
    }

    // A remote target on the other device, opened by its interface.
    WDFIOTARGET OpenRemote(PFN_WDF_IO_TARGET_QUERY_REMOVE queryRemove = nullptr) {
        const auto links = plat::pnp::DeviceInterfaces(kRemoteInterface);
        EXPECT_EQ(links.size(), 1u);
        // A plain return stands in for ASSERT_EQ, which cannot be used in a function that returns
        // a value; callers check for nullptr.
        if (links.empty()) return nullptr;
        WDFIOTARGET target = nullptr;
        EXPECT_EQ(WdfIoTargetCreate(Device(), WDF_NO_OBJECT_ATTRIBUTES, &target), STATUS_SUCCESS);
        // Lengths in a UNICODE_STRING are in bytes, so a link of 40 characters gives 80. The
        // buffer belongs to `links`, which must stay alive until the open call returns.
        UNICODE_STRING name{static_cast<USHORT>(links[0].size() * 2), static_cast<USHORT>(links[0].size() * 2),
                            const_cast<PWCHAR>(links[0].data())};
        WDF_IO_TARGET_OPEN_PARAMS open;
        WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&open, &name, GENERIC_READ | GENERIC_WRITE);
        open.EvtIoTargetQueryRemove = queryRemove;
        open.EvtIoTargetRemoveCanceled = OwnerRemoveCanceled;
        open.EvtIoTargetRemoveComplete = OwnerRemoveComplete;
        EXPECT_EQ(WdfIoTargetOpen(target, &open), STATUS_SUCCESS);
        return target;
    }

    // A request the owner makes and sends asynchronously.
    static WDFREQUEST SendPend(WDFIOTARGET target) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        // The target is the parent, so a request that never completed would still go away with it.
        attributes.ParentObject = target;
        WDFREQUEST request = nullptr;
        EXPECT_EQ(WdfRequestCreate(&attributes, target, &request), STATUS_SUCCESS);
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        // The output memory is made a child of the request, so that deleting the request in
        // OwnerCompletion frees both.
        attributes.ParentObject = request;
        WDFMEMORY output = nullptr;
        EXPECT_EQ(WdfMemoryCreate(&attributes, NonPagedPoolNx, 0, 1, &output, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(WdfIoTargetFormatRequestForIoctl(target, request, IOCTL_REMOTE_PEND, nullptr, nullptr, output, nullptr),
                  STATUS_SUCCESS);
        // Set before sending, since the request may complete before WdfRequestSend returns.
        WdfRequestSetCompletionRoutine(request, OwnerCompletion, nullptr);
        EXPECT_TRUE(WdfRequestSend(request, target, WDF_NO_SEND_OPTIONS));
        return request;
    }

    static NTSTATUS Info(WDFIOTARGET target, char info[2]) {
        WDF_MEMORY_DESCRIPTOR output;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, info, 2);
        ULONG_PTR bytes = 0;
        NTSTATUS status = WdfIoTargetSendIoctlSynchronously(target, nullptr, IOCTL_REMOTE_INFO, nullptr, &output,
                                                            nullptr, &bytes);
        // Failure must report 0 bytes, so a caller cannot take a stale length for an answer.
        EXPECT_EQ(bytes, NT_SUCCESS(status) ? 2u : 0u);
        return status;
    }

    std::shared_ptr<FakeBus> remoteBus_;
};

// Takes one open target through its life: a request completed by the other side, one cancelled by
// the sender, one that times out, one answered at once, and finally the close, after which sending
// fails.
TEST_F(IoTargetTest, RemoteTargetTakesRequestsThatPendCompleteCancelAndTimeOut) {
    StartRemote();
    Start();
    WDFIOTARGET target = OpenRemote();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(WdfIoTargetGetState(target), WdfIoTargetStarted);

    // Asynchronous: pended over there, completed later; the output reaches the owner's memory.
    SendPend(target);
    L().WaitFor("remote:pend");
    EXPECT_EQ(L().Take(), Calls{"remote:pend"});
    CompletePended('A');
    // Read without waiting: the test relies on the owner's completion routine having run by the
    // time CompletePended returns.
    EXPECT_EQ(L().Take(), Calls{"owner:completed(0,1,A)"});

    // Cancelled by the owner while pended.
    WDFREQUEST request = SendPend(target);
    L().WaitFor("remote:pend");
    EXPECT_TRUE(WdfRequestCancelSentRequest(request));
    // The cancel reaches the remote driver first, and its completion then brings the owner's
    // entry, with status 1 and no bytes.
    EXPECT_EQ(L().Take(), (Calls{"remote:pend", "remote:cancel", "owner:completed(1,0,-)"}));

    // Synchronous with a time-out: cancelled once the platform clock passes it.
    auto sent = std::async(std::launch::async, [target] {
        char answer = 0;
        WDF_MEMORY_DESCRIPTOR output;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, &answer, 1);
        WDF_REQUEST_SEND_OPTIONS options;
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
        // Five seconds on the platform clock, not real time, so the test needs no real wait to see
        // it expire.
        WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_SEC(5));
        return WdfIoTargetSendIoctlSynchronously(target, nullptr, IOCTL_REMOTE_PEND, nullptr, &output, &options,
                                                 nullptr);
    });
    // The clock may only be moved once the request is held on the other side; moved earlier, the
    // five seconds might be counted from the new time and never pass.
    L().WaitFor("remote:pend");
    // One millisecond beyond the 5000 of the time-out.
    plat::clock::AdvanceMs(5001);
    EXPECT_EQ(sent.get(), STATUS_IO_TIMEOUT);
    // There is no owner entry, because a synchronous send does not go through OwnerCompletion.
    EXPECT_EQ(L().Take(), (Calls{"remote:pend", "remote:cancel"}));

    // A driver's requests through its open are kernel mode and carry the open's file object.
    char info[2] = {9, 9};
    EXPECT_EQ(Info(target, info), STATUS_SUCCESS);
    EXPECT_EQ(info[0], KernelMode);
    EXPECT_EQ(info[1], 1);
    WdfIoTargetClose(target);
    EXPECT_EQ(WdfIoTargetGetState(target), WdfIoTargetClosed);
    // Closing the target closes the file it had open on the other device, which is what brings the
    // cleanup and close there.
    EXPECT_EQ(L().Take(), (Calls{"remote:cleanup", "remote:close"}));
    EXPECT_EQ(Info(target, info), STATUS_INVALID_DEVICE_STATE);
}

TEST_F(IoTargetTest, OwnerHearsOfTheOtherDevicesQueryRemoveAndRemoval) {
    struct Case {
        bool veto;
        Calls calls;
    };
    // Each case lists the whole sequence expected after the removal is asked for. With a veto,
    // nothing is cancelled or closed and the owner hears that the removal was called off.
    const Case cases[] = {
        // The pending request is cancelled when the owner closes for the query.
        {false,
         {"owner:query-remove", "remote:cancel", "owner:completed(1,0,-)", "remote:cleanup", "remote:close",
          "remote:removed", "owner:remove-complete"}},
        {true, {"owner:query-remove", "owner:remove-canceled"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.veto ? "vetoed" : "removed");
        plat::pnp::Node* remote = StartRemote();
        Start();
        WDFIOTARGET target = OpenRemote(c.veto ? OwnerVeto : OwnerQueryRemove);
        ASSERT_NE(target, nullptr);
        WDFREQUEST request = SendPend(target);
        L().WaitFor("remote:pend");
        // Drops "remote:pend", so the comparison below covers only what the removal causes.
        L().Take();
        plat::pnp::RemoveNode(remote);
        plat::pnp::WaitIdle();
        EXPECT_EQ(L().Take(), c.calls);
        // The refused removal must leave the other device running.
        EXPECT_EQ(plat::pnp::IsStarted(remote), c.veto);
        EXPECT_EQ(WdfIoTargetGetState(target), c.veto ? WdfIoTargetStarted : WdfIoTargetClosed);
        // Only the veto leaves the request pending, so only here is its handle still valid. In the
        // other case OwnerCompletion has already deleted it. Cancelling and waiting gets it
        // completed before the devices are shut down.
        if (c.veto) {
            EXPECT_TRUE(WdfRequestCancelSentRequest(request));
            L().WaitFor("owner:completed(1,0,-)");
        }
        plat::pnp::Shutdown();
        // The shutdown may add entries of its own, which must not leak into the next case.
        L().Take();
    }
}

TEST_F(IoTargetTest, RequestorModeAndFileObjectFollowTheWayTheRequestCame) {
    // The other driver sits under the fixture's device: its default target.
    plat::registry::SetValue(plat::registry::DeviceKeyPath("ROOT\\FXTEST\\0"), "LowerFilters",
                             plat::registry::Value::MultiString({u"fxremote"}));
    // The filter is named in the registry before the start, because the device's stack is put
    // together then.
    Start();
    EXPECT_EQ(plat::pnp::StackText(plat::pnp::Stack(node_)), "fxremote (lower filter) > fxtest");
    char info[2] = {9, 9};
    // The default target is the next driver down, the filter here. It is reached without an open,
    // unlike the remote target in the first test, where the second byte was 1.
    EXPECT_EQ(Info(WdfDeviceGetIoTarget(Device()), info), STATUS_SUCCESS);
    EXPECT_EQ(info[0], KernelMode);
    EXPECT_EQ(info[1], 0);  // a driver's own request carries no file object
}

}  // namespace
