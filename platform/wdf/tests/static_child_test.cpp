// Static child devices: a bus driver's PDO becomes a node of its own, a
// function driver binds to it by hardware id, it answers its query
// interfaces, forwards requests to its parent, takes what its function driver
// sends down and leaves when marked missing.
#include "framework_fixture.h"

namespace {

// AddChild exposes its interface under this GUID and FunctionDeviceAdd asks with it, so the two
// sides meet only while both use this constant.
constexpr GUID kChildInterface = {0x1B2C3D4E, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
// Of the handlers here only ParentIoControl completes with this value, so a sender that gets it
// back knows the request went all the way to the parent's queue. NT_SUCCESS counts it as a
// failure, since it is negative as a signed 32-bit number.
constexpr NTSTATUS kParentAnswer = static_cast<NTSTATUS>(0xE0001234);

// Each run of AddChild overwrites this handle; the tests compare it with the Context a query
// returned to prove that this very child answered.
WDFDEVICE gChild = nullptr;
INTERFACE gFunctionDriverSaw = {};
bool gChildQueue = true;          // the PDO has a device-control queue
bool gFunctionSendsDown = false;  // the function driver sends every device control down

// A successful forward gives the request to the parent's queue, so it must not be touched here
// afterwards. After a failed one the child still owns it and has to complete it, or the sender
// would wait for ever.
void ChildIoControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG) {
    WDF_REQUEST_FORWARD_OPTIONS options;
    WDF_REQUEST_FORWARD_OPTIONS_INIT(&options);
    WDFDEVICE parent = WdfPdoGetParent(WdfIoQueueGetDevice(queue));
    NTSTATUS status = WdfRequestForwardToParentDeviceIoQueue(request, WdfDeviceGetDefaultQueue(parent), &options);
    if (!NT_SUCCESS(status)) WdfRequestComplete(request, status);
}

void ParentIoControl(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) { WdfRequestComplete(request, kParentAnswer); }

// Runs as the parent's device-add callback and, in the last test, from its D0 exit. The parent's
// queue is created here too, because ChildIoControl looks up the parent's default queue as its
// forwarding target.
NTSTATUS AddChild(WDFDEVICE parent) {
    WDF_IO_QUEUE_CONFIG queue;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    queue.EvtIoDeviceControl = ParentIoControl;
    NTSTATUS status = WdfIoQueueCreate(parent, &queue, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
    PWDFDEVICE_INIT init = WdfPdoInitAllocate(parent);
    if (!NT_SUCCESS(status) || init == nullptr) return STATUS_UNSUCCESSFUL;
    // Device id and instance id join into the instance path FXBUS\CHILD\07, which one test expects
    // and under which another stores LowerFilters, so these strings have to change together.
    UNICODE_STRING id = RTL_CONSTANT_STRING(u"FXBUS\\CHILD");
    UNICODE_STRING instance = RTL_CONSTANT_STRING(u"07");
    UNICODE_STRING text = RTL_CONSTANT_STRING(u"a child");
    UNICODE_STRING where = RTL_CONSTANT_STRING(u"on the bus");
    // Forwarding has to be allowed on the init structure, before the device exists; ChildIoControl
    // depends on it.
    WdfPdoInitAllowForwardingRequestToParent(init);
    if (!NT_SUCCESS(WdfPdoInitAssignDeviceID(init, &id)) || !NT_SUCCESS(WdfPdoInitAddHardwareID(init, &id)) ||
        !NT_SUCCESS(WdfPdoInitAssignInstanceID(init, &instance)) ||
        !NT_SUCCESS(WdfPdoInitAddDeviceText(init, &text, &where, 1033))) {
        WdfDeviceInitFree(init);
        return STATUS_UNSUCCESSFUL;
    }
    // Success hands the init structure to the framework, which clears the pointer; after a failure
    // the caller still owns it, hence the free below.
    status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &gChild);
    if (!NT_SUCCESS(status)) {
        WdfDeviceInitFree(init);
        return status;
    }
    INTERFACE exposed = {sizeof(INTERFACE), 3, gChild, nullptr, nullptr};
    WDF_QUERY_INTERFACE_CONFIG config;
    WDF_QUERY_INTERFACE_CONFIG_INIT(&config, &exposed, &kChildInterface, nullptr);
    // The init call clears the structure, so nothing of the parent queue's setup, such as
    // ParentIoControl, carries over to the child's queue.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchSequential);
    queue.PowerManaged = WdfFalse;
    queue.EvtIoDeviceControl = ChildIoControl;
    // The interface is added in either case; gChildQueue false skips only the queue, so the child
    // still answers queries but has nowhere to take a device control.
    if (!NT_SUCCESS(WdfDeviceAddQueryInterface(gChild, &config)) ||
        (gChildQueue && !NT_SUCCESS(WdfIoQueueCreate(gChild, &queue, WDF_NO_OBJECT_ATTRIBUTES, nullptr))))
        return STATUS_UNSUCCESSFUL;
    // Comes last because from here on the child can be enumerated, so its interface and queue must
    // already be in place.
    return WdfFdoAddStaticChild(parent, gChild);
}

// With send-and-forget the request is completed further down and this driver does not see it
// again. A false return means it was not sent, so it is still owned here and is completed with the
// reason.
void SendDown(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG) {
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
    // Hands the current parameters on unchanged, so the next driver down sees the same control
    // code and buffers.
    WdfRequestFormatRequestUsingCurrentType(request);
    if (!WdfRequestSend(request, WdfDeviceGetIoTarget(WdfIoQueueGetDevice(queue)), &options))
        WdfRequestComplete(request, WdfRequestGetStatus(request));
}

// A function driver for the child's hardware id: asks its bus for the interface.
NTSTATUS FunctionDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    // The query travels down the device stack, so the device must have been created, and thereby
    // attached, first.
    if (NT_SUCCESS(status))
        status = WdfFdoQueryForInterface(device, &kChildInterface, &gFunctionDriverSaw, sizeof(INTERFACE), 3, nullptr);
    if (!NT_SUCCESS(status) || !gFunctionSendsDown) return status;
    WDF_IO_QUEUE_CONFIG queue;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    queue.EvtIoDeviceControl = SendDown;
    return WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
}

NTSTATUS FunctionDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, FunctionDeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

// A lower filter under the function driver that handles nothing itself.
NTSTATUS FilterDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    // Makes the framework pass down requests this driver has no queue for instead of failing them;
    // it has to precede WdfDeviceCreate.
    WdfFdoInitSetFilter(init);
    WDFDEVICE device;
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
}

NTSTATUS FilterDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, FilterDeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

class StaticChildTest : public FrameworkTest {
protected:
    // The globals outlive a test, so each one starts from the defaults; a test that wants others
    // sets them before Start, which leads to AddChild.
    void SetUp() override {
        FrameworkTest::SetUp();
        gChild = nullptr;
        gFunctionDriverSaw = {};
        gChildQueue = true;
        gFunctionSendsDown = false;
        Driver().onAdd = AddChild;
    }
    plat::pnp::Node* Child() {
        const auto children = plat::pnp::Children(node_);
        return children.empty() ? nullptr : children.front();
    }
};

TEST_F(StaticChildTest, ChildWithoutFunctionDriverAnswersAndForwards) {
    Start();
    plat::pnp::WaitIdle();
    plat::pnp::Node* child = Child();
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(plat::pnp::InstancePath(child), "FXBUS\\CHILD\\07");
    EXPECT_EQ(plat::pnp::HardwareIds(child), std::vector<std::u16string>{u"FXBUS\\CHILD"});
    EXPECT_EQ(plat::pnp::Description(child), u"a child");
    EXPECT_EQ(plat::pnp::Location(child), u"on the bus");
    EXPECT_TRUE(plat::pnp::IsStarted(child));
    INTERFACE answer = {};
    ASSERT_EQ(plat::pnp::QueryInterface(child, kChildInterface, sizeof(answer), 3, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer.Context, static_cast<PVOID>(gChild));
    // No function driver is bound, so the PDO's own queue takes the request and ChildIoControl
    // forwards it.
    EXPECT_EQ(plat::pnp::SendIoControl(child, 0x222000, nullptr, 0, nullptr, 0, nullptr), kParentAnswer);

    WdfFdoLockStaticChildListForIteration(Device());
    EXPECT_EQ(WdfFdoRetrieveNextStaticChild(Device(), nullptr, WdfRetrieveAddedChildren), gChild);
    // Passing the previous child continues the walk, and null ends it: exactly one child was
    // added.
    EXPECT_EQ(WdfFdoRetrieveNextStaticChild(Device(), gChild, WdfRetrieveAddedChildren), nullptr);
    WdfFdoUnlockStaticChildListFromIteration(Device());
    EXPECT_EQ(WdfPdoMarkMissing(gChild), STATUS_SUCCESS);
    plat::pnp::WaitIdle();
    EXPECT_TRUE(plat::pnp::IsRemoved(child));
    EXPECT_EQ(plat::pnp::SendIoControl(child, 0x222000, nullptr, 0, nullptr, 0, nullptr), STATUS_NO_SUCH_DEVICE);
}

TEST_F(StaticChildTest, FunctionDriverBindsByHardwareIdAndGoesWithTheParent) {
    // Registered before Start, so that the driver is already known when the child is enumerated.
    plat::pnp::RegisterBuiltinDriver("fxchild", FunctionDriverEntry, u"FXBUS\\CHILD");
    Start();
    plat::pnp::WaitIdle();
    plat::pnp::Node* child = Child();
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(plat::pnp::IsStarted(child));
    // The two are fxtest, which created the child, and fxchild; both unload once the parent's node
    // is gone.
    EXPECT_EQ(plat::pnp::LoadedDriverCount(), 2u);
    EXPECT_EQ(gFunctionDriverSaw.Context, static_cast<PVOID>(gChild));
    plat::pnp::RemoveNode(node_);
    plat::pnp::WaitIdle();
    EXPECT_TRUE(plat::pnp::IsRemoved(child));
    EXPECT_EQ(plat::pnp::LoadedDriverCount(), 0u);
}

TEST_F(StaticChildTest, WhatTheFunctionDriverSendsDownReachesThePdo) {
    struct Case {
        bool childQueue;
        bool filter;  // a lower filter between the function driver and the PDO
        NTSTATUS status;
        const char* stack;
    };
    // The second row shows that the PDO itself fails a request it has no queue for. The third
    // gives the same status as the first, so the filter changes the stack but not the outcome.
    const Case cases[] = {
        {true, false, kParentAnswer, "fxtest (PDO) > fxchild"},
        {false, false, STATUS_INVALID_DEVICE_REQUEST, "fxtest (PDO) > fxchild"},
        {true, true, kParentAnswer, "fxtest (PDO) > fxfilter (lower filter) > fxchild"},
    };
    gFunctionSendsDown = true;
    plat::pnp::RegisterBuiltinDriver("fxchild", FunctionDriverEntry, u"FXBUS\\CHILD");
    plat::pnp::RegisterBuiltinDriver("fxfilter", FilterDriverEntry, u"");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stack);
        // The machine's configuration puts the filter on the child's node.
        plat::registry::Clear();
        if (c.filter)
            plat::registry::SetValue(plat::registry::DeviceKeyPath("FXBUS\\CHILD\\07"), "LowerFilters",
                                     plat::registry::Value::MultiString({u"fxfilter"}));
        gChildQueue = c.childQueue;
        // Cleared each round, so that an answer left from the previous child cannot pass for a new
        // one.
        gFunctionDriverSaw = {};
        Start();
        plat::pnp::WaitIdle();
        plat::pnp::Node* child = Child();
        ASSERT_NE(child, nullptr);
        ASSERT_TRUE(plat::pnp::IsStarted(child));
        EXPECT_EQ(plat::pnp::StackText(plat::pnp::Stack(child)), c.stack);
        EXPECT_EQ(gFunctionDriverSaw.Context, static_cast<PVOID>(gChild));  // the query passed the filter
        // Through the function device (and the filter) to the PDO's queue, which forwards to its parent.
        EXPECT_EQ(plat::pnp::SendIoControl(child, 0x222000, nullptr, 0, nullptr, 0, nullptr), c.status);
        // Takes the child down with its parent, so the next Start builds a new stack that reads
        // the changed settings.
        plat::pnp::RemoveNode(node_);
        plat::pnp::WaitIdle();
    }
}

}  // namespace

// A bus driver may still plug a child while its own device is being removed
// (a worker finishing late): the child goes with the parent, before the
// parent's objects are freed.
TEST_F(StaticChildTest, ChildPluggedDuringTheParentsRemovalGoesWithIt) {
    // Without a device-add callback no child exists at first; the D0 exit during removal is what
    // creates it.
    Driver().onAdd = nullptr;
    Driver().pnp.EvtDeviceD0Exit = [](WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
        // The null check limits this to one child, even if the device leaves D0 again.
        return gChild == nullptr ? AddChild(device) : STATUS_SUCCESS;
    };
    Start();
    plat::pnp::RemoveNode(node_);
    plat::pnp::WaitIdle();
    // Proves that the callback got as far as creating the child; the loop below would also pass on
    // an empty list.
    ASSERT_NE(gChild, nullptr);
    EXPECT_TRUE(plat::pnp::IsRemoved(node_));
    for (plat::pnp::Node* child : plat::pnp::Children(node_)) EXPECT_TRUE(plat::pnp::IsRemoved(child));
}

