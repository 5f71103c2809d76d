// Creation and removal of the child devices.
#include "MhiChildren.h"

#include "MhiBusInterface.h"
#include "MhiDevice.h"
#include "MhiDriver.h"
#include "MhiReference.h"
#include "MhiTrace.h"
#include "src/MhiOS.h"

namespace {

// Creates, removes and serves the two static child devices of a bus device. A create request walks
// the instance's rows, draws a serial if the row never had one, then looks for that serial in the
// bus device's child list and builds a new device only when none is found. The row's ChildState
// and ChildSerial link these steps: creation sets the state and opens the row, while removal
// closes the row before the child is marked missing. Lookup and change happen under one child-list
// lock. Device-control requests that reach a child are passed to the bus device's own queue.
constexpr ULONG MHI_CHILD_TEXT_CHARS = 64;

// Holds the bus device's child-list wait lock and the framework's iteration lock.
class MhiChildListWalk {
public:
    // The wait lock is taken before the framework's iteration lock and released after it, so two
    // walks of one bus device cannot overlap. Without a wait lock in the device context only the
    // framework's lock is held. Children added or marked missing during the walk are reported to
    // Plug and Play once the iteration lock is released.
    explicit MhiChildListWalk(WDFDEVICE busDevice)
        : device_(busDevice), lock_(MhiGetDeviceContext(busDevice)->ChildListLock) {
        if (lock_ != nullptr) WdfWaitLockAcquire(lock_, nullptr);
        WdfFdoLockStaticChildListForIteration(device_);
    }
    ~MhiChildListWalk() {
        WdfFdoUnlockStaticChildListFromIteration(device_);
        if (lock_ != nullptr) WdfWaitLockRelease(lock_);
    }
    MhiChildListWalk(const MhiChildListWalk&) = delete;
    MhiChildListWalk& operator=(const MhiChildListWalk&) = delete;

    // The present or pending child with this serial, or NULL.
    WDFDEVICE Find(ULONG serial) const {
        // A null previous child starts the search at the head of the list.
        // WdfRetrieveAddedChildren leaves out children already marked missing, so the serial of a
        // removed child counts as free and can be used for a new device.
        for (WDFDEVICE child = WdfFdoRetrieveNextStaticChild(device_, nullptr, WdfRetrieveAddedChildren);
             child != nullptr; child = WdfFdoRetrieveNextStaticChild(device_, child, WdfRetrieveAddedChildren)) {
            const CHILD_PDO_DEVICE_CONTEXT* context = MhiGetChildContext(child);
            if (context != nullptr && context->Serial == serial) return child;
        }
        return nullptr;
    }

private:
    WDFDEVICE device_;
    WDFWAITLOCK lock_;
};

// "<first>\<second>" from the two identity strings of the child's kind.
NTSTATUS MhiBuildChildHardwareId(PDEVICE_CONTEXT context, ULONG childIndex, PWCHAR buffer) {
    WDFSTRING first = childIndex == MHI_CHILD_QMUX ? context->BusPdoQmuxGuid : context->BusPdoGuid;
    WDFSTRING second = childIndex == MHI_CHILD_QMUX ? context->QmuxPdo : context->UdePdo;
    if (first == nullptr || second == nullptr) return STATUS_INVALID_DEVICE_STATE;
    UNICODE_STRING a;
    UNICODE_STRING b;
    WdfStringGetUnicodeString(first, &a);
    WdfStringGetUnicodeString(second, &b);
    // UNICODE_STRING lengths are in bytes and the text need not end in a null, so the copies below
    // go by length and the terminator is written by hand.
    const ULONG charsA = a.Length / sizeof(WCHAR);
    const ULONG charsB = b.Length / sizeof(WCHAR);
    // The separator and the terminator must fit as well. With 100 and 154 characters the sum is
    // 255, which passes, and the terminator lands in buffer[255], the last element; with 100 and
    // 155 the sum is 256 and the text is refused.
    if (charsA + 1 + charsB >= MHI_CHILD_HARDWARE_ID_CHARS) return STATUS_BUFFER_OVERFLOW;
    RtlCopyMemory(buffer, a.Buffer, a.Length);
    buffer[charsA] = u'\\';
    RtlCopyMemory(buffer + charsA + 1, b.Buffer, b.Length);
    buffer[charsA + 1 + charsB] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS MhiDescribeChild(PWDFDEVICE_INIT init, PCUNICODE_STRING hardwareId, ULONG childIndex, ULONG serial) {
    // Must be set before the device is created: without it the framework refuses the forwarding to
    // the parent's queue that MhiChildEvtIoDeviceControl relies on.
    WdfPdoInitAllowForwardingRequestToParent(init);
    NTSTATUS status = WdfPdoInitAssignDeviceID(init, hardwareId);
    if (NT_SUCCESS(status)) status = WdfPdoInitAddHardwareID(init, hardwareId);
    WCHAR instance[MHI_CHILD_TEXT_CHARS];
    WCHAR description[MHI_CHILD_TEXT_CHARS];
    WCHAR location[MHI_CHILD_TEXT_CHARS];
    // Index and serial together form the instance ID: index 1 with serial 7 gives 01&07.
    // MhiSetChildCapabilities declares the ID unique across the system, which relies on serials
    // coming from one driver-wide counter.
    if (NT_SUCCESS(status)) status = RtlStringCbPrintfW(instance, sizeof(instance), "%02d&%02d", childIndex, serial);
    if (NT_SUCCESS(status))
        status = RtlStringCbPrintfW(description, sizeof(description), "%s_%02d", "NORVELL_MHI_CHILD_NODE", serial);
    if (NT_SUCCESS(status)) status = RtlStringCbPrintfW(location, sizeof(location), "%s_%02d", "NORVELL_MHI_BUS", 0);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, instance);
    status = WdfPdoInitAssignInstanceID(init, &text);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING locationText;
    RtlInitUnicodeString(&text, description);
    RtlInitUnicodeString(&locationText, location);
    status = WdfPdoInitAddDeviceText(init, &text, &locationText, MHI_CHILD_LOCALE);
    if (NT_SUCCESS(status)) WdfPdoInitSetDefaultLocale(init, MHI_CHILD_LOCALE);
    return status;
}

void MhiSetChildCapabilities(WDFDEVICE child, ULONG childIndex, ULONG serial) {
    WDF_DEVICE_PNP_CAPABILITIES pnp;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&pnp);
    pnp.EjectSupported = WdfFalse;
    pnp.Removable = WdfFalse;
    pnp.UniqueID = WdfTrue;
    pnp.SurpriseRemovalOK = WdfFalse;
    pnp.Address = serial;
    pnp.UINumber = serial;
    WdfDeviceSetPnpCapabilities(child, &pnp);

    WDF_DEVICE_POWER_CAPABILITIES power;
    WDF_DEVICE_POWER_CAPABILITIES_INIT(&power);
    power.WakeFromD3 = WdfTrue;
    power.DeviceWake = PowerDeviceD3;
    // PowerSystemWorking as the lowest wake state means the child can wake from D3 while the
    // system runs, but does not wake the system from sleep.
    power.SystemWake = PowerSystemWorking;
    if (childIndex == MHI_CHILD_UDE) {
        power.DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
        for (int s = PowerSystemWorking; s <= PowerSystemShutdown; ++s) power.DeviceState[s] = PowerDeviceD3;
    }
    WdfDeviceSetPowerCapabilities(child, &power);
}

NTSTATUS MhiCreateChildQueue(WDFDEVICE child, CHILD_PDO_DEVICE_CONTEXT* context) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchSequential);
    // Requests are delivered whatever the child's power state, since this queue only passes them
    // on to the parent.
    config.PowerManaged = WdfFalse;
    config.EvtIoDeviceControl = MhiChildEvtIoDeviceControl;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Makes the framework call the handler at PASSIVE_LEVEL.
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    return WdfIoQueueCreate(child, &config, &attributes, &context->Queue);
}

// Everything after the child device exists; a failure deletes it.
NTSTATUS MhiFinishChildPdo(WDFDEVICE busDevice, WDFDEVICE child, ULONG childIndex, ULONG serial) {
    // The context is filled before the first step that can fail: deleting the child runs
    // MhiChildEvtCleanup, which needs the parent, index and serial to find the row.
    CHILD_PDO_DEVICE_CONTEXT* context = MhiGetChildContext(child);
    context->Serial = serial;
    context->Index = childIndex;
    context->Parent = busDevice;
    NTSTATUS status = MhiAddChildQueryInterfaces(busDevice, child);
    if (NT_SUCCESS(status)) status = MhiCreateChildQueue(child, context);
    if (NT_SUCCESS(status)) {
        MhiSetChildCapabilities(child, childIndex, serial);
        // Added last, so that Plug and Play learns of the child only when its interfaces, queue
        // and capabilities are in place.
        status = WdfFdoAddStaticChild(busDevice, child);
    }
    if (!NT_SUCCESS(status)) WdfObjectDelete(child);
    return status;
}

}  // namespace

ULONG MhiNextChildSerial() {
    if (MhiOsWaitForObject(&MhiGlobals.Mutex, MHI_OS_WAIT_FOREVER) != MHI_STATUS_SUCCESS) return MHI_NO_CHILD_SERIAL;
    // The mutex makes reading and advancing one step, so two callers do not draw the same number:
    // with the counter at 4, one gets 4 and the next gets 5.
    const ULONG serial = MhiGlobals.ChildSerial++;
    MhiOsReleaseMutex(&MhiGlobals.Mutex);
    return serial;
}

ULONG MhiCreateChildDevices(PMHI_INSTANCE instance, ULONG mask) {
    if (instance == nullptr || instance->Device == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EXECENV, "no bus device for child devices");
        return 1;
    }
    if (MhiLoad(&instance->TornDown)) {  // a late state event: teardown removed the children already
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_EXECENV, "no child devices during teardown");
        return 1;
    }
    for (ULONG index = MHI_CHILD_UDE; index < MHI_CHILD_COUNT; ++index) {
        MHI_EXEC_ENV_ROW& row = instance->ExecEnvRows[index];
        // Bit number equals row index, so a mask with only bit index set asks for that row alone.
        // A child already present is skipped, which makes repeated requests harmless.
        if (!(mask & (1u << index)) || MhiLoad(&row.ChildState) == MHI_CHILD_PRESENT) continue;
        // Not yet being allowed is no failure: the row is passed over, the result can still be 0,
        // and a later request must ask again.
        if (index == MHI_CHILD_QMUX && !MhiLoad(&instance->QmuxChildAllowed)) continue;
        // A serial is drawn only while the row has never had a child. A child created with serial
        // 3 and then removed comes back with serial 3, and so with the same instance ID. If the
        // first creation fails, the state is unchanged and the next request draws a new serial.
        if (MhiLoad(&row.ChildState) == MHI_CHILD_NEVER_CREATED) row.ChildSerial = MhiNextChildSerial();
        const NTSTATUS status = MhiAddChildPdo(instance->Device, index, row.ChildSerial);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_EXECENV, "child %u not created %!STATUS!", index, status);
            // Stops at the first failure, so later rows are not tried in this call; children
            // created earlier in the loop stay.
            return 1;
        }
        MhiStore(&row.ChildState, static_cast<ULONG>(MHI_CHILD_PRESENT));
        MhiOpenExecEnvRow(instance, index);
    }
    return 0;
}

ULONG MhiRemoveChildDevices(PMHI_INSTANCE instance) {
    if (instance == nullptr || instance->Device == nullptr) return 1;
    for (ULONG index = MHI_CHILD_UDE; index < MHI_CHILD_COUNT; ++index) {
        MHI_EXEC_ENV_ROW& row = instance->ExecEnvRows[index];
        if (index == MHI_CHILD_QMUX && !MhiLoad(&instance->QmuxChildAllowed)) continue;
        if (MhiLoad(&row.ChildState) != MHI_CHILD_PRESENT) continue;
        MhiCloseExecEnvRow(instance, index);  // the child's driver is told no more before it can go
        const NTSTATUS status = MhiRemoveChildPdo(instance->Device, row.ChildSerial);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_EXECENV, "child %u not removed %!STATUS!", index, status);
            MhiOpenExecEnvRow(instance, index);
            return 1;
        }
        MhiStore(&row.ChildState, static_cast<ULONG>(MHI_CHILD_REMOVED));
    }
    return 0;
}

NTSTATUS MhiAddChildPdo(WDFDEVICE busDevice, ULONG childIndex, ULONG serial) {
    if (busDevice == nullptr) return STATUS_INVALID_PARAMETER;
    // The walk lives until the function returns, so the search and the creation form one step: two
    // concurrent calls with the same serial cannot both miss it and add two devices.
    MhiChildListWalk walk(busDevice);
    if (walk.Find(serial) != nullptr) return STATUS_SUCCESS;
    WCHAR buffer[MHI_CHILD_HARDWARE_ID_CHARS];
    NTSTATUS status = MhiBuildChildHardwareId(MhiGetDeviceContext(busDevice), childIndex, buffer);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING hardwareId;
    RtlInitUnicodeString(&hardwareId, buffer);
    return MhiCreateChildPdo(busDevice, &hardwareId, childIndex, serial);
}

NTSTATUS MhiCreateChildPdo(WDFDEVICE busDevice, PCUNICODE_STRING hardwareId, ULONG childIndex, ULONG serial) {
    PWDFDEVICE_INIT init = WdfPdoInitAllocate(busDevice);
    if (init == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = MhiDescribeChild(init, hardwareId, childIndex, serial);
    WDFDEVICE child = nullptr;
    if (NT_SUCCESS(status)) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, CHILD_PDO_DEVICE_CONTEXT);
        attributes.EvtCleanupCallback = MhiChildEvtCleanup;
        status = WdfDeviceCreate(&init, &attributes, &child);
    }
    // On success WdfDeviceCreate takes over the init structure and clears the pointer, so it is
    // freed here only if describing or creating the device failed. Failures after this point are
    // handled by MhiFinishChildPdo, which deletes the device instead.
    if (!NT_SUCCESS(status)) {
        WdfDeviceInitFree(init);
        return status;
    }
    status = MhiFinishChildPdo(busDevice, child, childIndex, serial);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EXECENV, "child %wZ serial %u %!STATUS!", hardwareId, serial, status);
    return status;
}

NTSTATUS MhiAddChildQueryInterfaces(WDFDEVICE busDevice, WDFDEVICE child) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(busDevice);
    WDF_QUERY_INTERFACE_CONFIG config;
    // No callback is given for processing the query, so the framework answers it from the
    // structure in the bus device's context, which must be filled in before children are created.
    WDF_QUERY_INTERFACE_CONFIG_INIT(&config, reinterpret_cast<PINTERFACE>(&context->BusInterface),
                                    &GUID_BUS_INTERFACE_STANDARD, nullptr);
    NTSTATUS status = WdfDeviceAddQueryInterface(child, &config);
    if (!NT_SUCCESS(status)) return status;
    WDF_QUERY_INTERFACE_CONFIG_INIT(&config, reinterpret_cast<PINTERFACE>(&context->D3ColdInterface),
                                    &GUID_D3COLD_SUPPORT_INTERFACE, nullptr);
    status = WdfDeviceAddQueryInterface(child, &config);
    // D3cold support is optional: its failure is traced and dropped, whereas a failure of the
    // standard bus interface or of the driver's own interfaces fails the child.
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_EXECENV, "child without the D3cold interface %!STATUS!", status);
    return MhiAddBusInterfaces(child, busDevice);
}

NTSTATUS MhiRemoveChildPdo(WDFDEVICE busDevice, ULONG serial) {
    MhiChildListWalk walk(busDevice);
    WDFDEVICE child = walk.Find(serial);
    if (child != nullptr) {
        // Marking only reports the child as gone; the framework deletes the device later, after
        // Plug and Play has removed it.
        const NTSTATUS status = WdfPdoMarkMissing(child);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EXECENV, "child serial %u marked missing %!STATUS!", serial, status);
    }
    return STATUS_SUCCESS;
}

void MhiChildEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength,
                                size_t inputBufferLength, ULONG ioControlCode) {
    UNREFERENCED_PARAMETER(outputBufferLength);
    UNREFERENCED_PARAMETER(inputBufferLength);
    const CHILD_PDO_DEVICE_CONTEXT* context = MhiGetChildContext(WdfIoQueueGetDevice(queue));
    WDFQUEUE parentQueue = MhiGetDeviceContext(context->Parent)->DefaultQueue;
    WDF_REQUEST_FORWARD_OPTIONS options;
    WDF_REQUEST_FORWARD_OPTIONS_INIT(&options);
    // The parent completes the request directly and the child never sees it again, so no
    // completion routine is needed.
    options.Flags = WDF_REQUEST_FORWARD_OPTION_SEND_AND_FORGET;
    const NTSTATUS status = parentQueue != nullptr ? WdfRequestForwardToParentDeviceIoQueue(request, parentQueue, &options)
                                                   : STATUS_INVALID_DEVICE_STATE;
    // A request that was not forwarded still belongs to this handler and must be completed here,
    // or its sender would wait forever. After a successful forward it must not be touched.
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EXECENV, "I/O control 0x%x not forwarded %!STATUS!", ioControlCode, status);
        WdfRequestComplete(request, status);
    }
}

// The bus device may be gone already (a failed device goes with its children).
void MhiChildEvtCleanup(WDFOBJECT object) {
    const CHILD_PDO_DEVICE_CONTEXT* context = MhiGetChildContext(object);
    // Cleanup can also run for a child whose creation failed before its context was filled; the
    // framework zeroes the context, so Parent is then null. The index check keeps the row access
    // below within the array.
    if (context == nullptr || context->Parent == nullptr || context->Index >= MHI_CHILD_COUNT) return;
    // The instance is looked up with a reference because cleanup may run while the bus device is
    // being torn down. Once obtained, the reference must be released on the way out.
    PMHI_INSTANCE instance = MhiReferenceInstanceOfDevice(context->Parent);
    if (instance == nullptr) return;
    // The row is closed only while it still carries this child's serial: if the row has since
    // moved on from 3 to 4, the cleanup of child 3 leaves it alone.
    if (instance->ExecEnvRows[context->Index].ChildSerial == context->Serial) MhiCloseExecEnvRow(instance, context->Index);
    MhiReleaseInstanceRecord(instance);
}
