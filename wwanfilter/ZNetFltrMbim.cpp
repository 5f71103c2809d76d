// The MBIM query interface: channel 12 sends (synchronous, and asynchronous
// on 24 rotating descriptors), channel 13 receptions, the device status,
// the control codes and the notifications queued as work items.
#include "ZNetFltrDevice.h"
#include "ZNetFltrTrace.h"

namespace {

// Carries MBIM messages and notifications between the channel client and the driver above. A
// synchronous send goes straight to the client. An asynchronous one takes a descriptor from the
// free list, travels with it as completion context, and gives it back once the caller's routine
// has run. Receptions go to the one registered routine or are dropped. Notifications are handed to
// work items, which call the registered routine and delete themselves. Sends are accepted only
// while the power module keeps a client in the device context.
DEVICE_CONTEXT* Context(WDFDEVICE device) { return ZNetFltrGetContext(device); }

// Gives null when the list is empty, that is, while all 24 descriptors are out. The interlocked
// call takes SendLock itself, so the caller must not hold it.
ZNET_FLTR_SEND_DESCRIPTOR* TakeDescriptor(DEVICE_CONTEXT* context) {
    PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&context->FreeSendList, &context->SendLock);
    return entry != nullptr ? CONTAINING_RECORD(entry, ZNET_FLTR_SEND_DESCRIPTOR, ListEntry) : nullptr;
}

void ReturnDescriptor(DEVICE_CONTEXT* context, ZNET_FLTR_SEND_DESCRIPTOR* descriptor) {
    // The fields are cleared before the insert, because a listed descriptor may be taken by
    // another sender at once. Inserting at the tail and removing at the head makes them rotate:
    // after descriptor 1 comes back, 2 to 24 are used before it.
    descriptor->Device = nullptr;
    descriptor->Callback = nullptr;
    descriptor->Context = nullptr;
    ExInterlockedInsertTailList(&context->FreeSendList, &descriptor->ListEntry, &context->SendLock);
}

void ZNetFltrMbimSendComplete(PPCIEIO_CLIENT client, PVOID descriptorContext, NTSTATUS status) {
    UNREFERENCED_PARAMETER(client);
    auto* descriptor = static_cast<ZNET_FLTR_SEND_DESCRIPTOR*>(descriptorContext);
    // Fetched first, since ReturnDescriptor clears Device.
    DEVICE_CONTEXT* context = Context(descriptor->Device);
    // The routine runs while the descriptor is still out. If it sends again while the other 23 are
    // also out, that send is refused.
    if (descriptor->Callback != nullptr) descriptor->Callback(descriptor->Context, status);
    ReturnDescriptor(context, descriptor);
}

NTSTATUS ZNetFltrMbimGetDeviceStatus(WDFDEVICE device, ZNET_FLTR_DEVICE_STATUS* status) {
    if (device == nullptr || status == nullptr) return STATUS_INVALID_PARAMETER;
    DEVICE_CONTEXT* context = Context(device);
    status->Version = 1;
    status->Size = sizeof(*status);
    status->Reserved = context->Reserved;
    // Asks the client for its present state instead of using CachedState. Whatever is not AMSS is
    // reported as not ready.
    status->State = PcieIoGetDeviceState(context->Client) == PCIEIO_DEVICE_STATE_AMSS ? ZNET_FLTR_STATE_MISSION_MODE
                                                                                      : ZNET_FLTR_STATE_NOT_READY;
    return STATUS_SUCCESS;
}

NTSTATUS ZNetFltrMbimRegisterNotification(WDFDEVICE device, ZNET_FLTR_NOTIFY_CALLBACK routine, PVOID context) {
    if (device == nullptr) return STATUS_UNSUCCESSFUL;
    // Stored ahead of the routine, because Notify tests the routine and then uses both. A null
    // routine is accepted, and notifications are then only traced.
    Context(device)->NotifyContext = context;
    Context(device)->NotifyCallback = routine;
    return STATUS_SUCCESS;
}

void Notify(WDFWORKITEM item, ULONG type) {
    WDFDEVICE device = static_cast<WDFDEVICE>(WdfWorkItemGetParentObject(item));
    DEVICE_CONTEXT* context = Context(device);
    // The state is fixed because this notification is queued only when the device has left AMSS.
    // The block is on the stack, so the registered routine must copy what it wants to keep.
    // Enabled and disabled notifications pass null and length 0 instead.
    ZNET_FLTR_DEVICE_STATUS status = {1, sizeof(status), 0, ZNET_FLTR_STATE_NOT_READY};
    const bool carriesStatus = type == ZNET_FLTR_NOTIFY_DEVICE_STATUS;
    if (context->NotifyCallback != nullptr)
        context->NotifyCallback(context->NotifyContext, type, carriesStatus ? &status : nullptr,
                                carriesStatus ? sizeof(status) : 0);
    else
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNETFLTR_MBIM, "notification %lu: nobody registered", type);
    // Each notification has its own work item, which the framework allows to be deleted from
    // within its own routine.
    WdfObjectDelete(item);
}

void ZNetFltrNotifyEnabledWorkItem(WDFWORKITEM item) { Notify(item, ZNET_FLTR_NOTIFY_ENABLED); }
void ZNetFltrNotifyDisabledWorkItem(WDFWORKITEM item) { Notify(item, ZNET_FLTR_NOTIFY_DISABLED); }

NTSTATUS ZNetFltrMbimControl(WDFDEVICE device, ULONG code) {
    if (device == nullptr) return STATUS_INVALID_PARAMETER;
    DEVICE_CONTEXT* context = Context(device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNETFLTR_MBIM, "control %lu", code);
    switch (code) {
    case ZNET_FLTR_CONTROL_ENABLE:
        // Enable and disable leave the channels alone. They only come back to the registered
        // routine as a notification, from a work item and not on the stack of this call.
        ZNetFltrQueueNotifyWorkItem(device, ZNetFltrNotifyEnabledWorkItem);
        return STATUS_SUCCESS;
    case ZNET_FLTR_CONTROL_DISABLE:
        ZNetFltrQueueNotifyWorkItem(device, ZNetFltrNotifyDisabledWorkItem);
        return STATUS_SUCCESS;
    case ZNET_FLTR_CONTROL_HOLD:
        // While set, D0 entry and exit return before touching the channels. Releasing it starts or
        // stops nothing by itself; it takes effect at the next transition.
        InterlockedExchange(&context->Hold, 1);
        return STATUS_SUCCESS;
    case ZNET_FLTR_CONTROL_RELEASE:
        InterlockedExchange(&context->Hold, 0);
        return STATUS_SUCCESS;
    case ZNET_FLTR_CONTROL_STOP: {
        // The lock makes the test and the stop one step against the state and D0 callbacks. A
        // repeated STOP finds Started clear and succeeds without doing anything.
        ZNetFltrLockGuard guard(&context->ChannelLock);
        if (!ZNetFltrReadFlag(&context->Started) || context->Client == nullptr) return STATUS_SUCCESS;
        const NTSTATUS status = PcieIoStop(context->Client);
        InterlockedExchange(&context->Started, 0);
        return status;
    }
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// Without a channel client (before prepare-hardware, after release) nothing is sent.
NTSTATUS ZNetFltrMbimSendSync(WDFDEVICE device, PVOID buffer, USHORT length, UCHAR timeoutSeconds) {
    if (device == nullptr) return STATUS_INVALID_PARAMETER;
    PPCIEIO_CLIENT client = Context(device)->Client;
    if (client == nullptr) return STATUS_DEVICE_NOT_READY;
    return PcieIoWriteWithTimeout(client, buffer, length, timeoutSeconds);
}

NTSTATUS ZNetFltrMbimSendAsync(WDFDEVICE device, PVOID buffer, USHORT length, ZNET_FLTR_SEND_COMPLETE_CALLBACK routine,
                               PVOID routineContext) {
    if (device == nullptr) return STATUS_INVALID_PARAMETER;
    DEVICE_CONTEXT* context = Context(device);
    if (context->Client == nullptr) return STATUS_DEVICE_NOT_READY;
    ZNET_FLTR_SEND_DESCRIPTOR* descriptor = TakeDescriptor(context);
    // A send without a descriptor is refused, not queued: with 24 outstanding, the 25th gets this
    // status and the caller has to try again after a completion.
    if (descriptor == nullptr) return STATUS_REQUEST_NOT_ACCEPTED;
    // Filled in before the write, as the completion may run before PcieIoWriteAsync returns.
    descriptor->Device = device;
    descriptor->Callback = routine;
    descriptor->Context = routineContext;
    const NTSTATUS status = PcieIoWriteAsync(context->Client, buffer, length, ZNetFltrMbimSendComplete, descriptor);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNETFLTR_MBIM, "send %lu of %u bytes: %!STATUS!", descriptor->Id, length,
                    status);
        // The caller learns of a refused write from the status alone, and its routine is not
        // called. This relies on the client not completing a write it refused, or the descriptor
        // would be listed twice.
        ReturnDescriptor(context, descriptor);
    }
    return status;
}

NTSTATUS ZNetFltrMbimRegisterReceive(WDFDEVICE device, ZNET_FLTR_RECEIVE_CALLBACK routine, PVOID context) {
    // With null refused, a receiver can be replaced but not removed.
    if (device == nullptr || routine == nullptr) return STATUS_INVALID_PARAMETER;
    Context(device)->ReceiveContext = context;
    Context(device)->ReceiveCallback = routine;
    return STATUS_SUCCESS;
}

}  // namespace

// Rebuilds the list from nothing, without SendLock, so no send may be outstanding: a descriptor
// still out would be listed now and again on its return. Prepare-hardware calls it before it opens
// the client.
void ZNetFltrInitSendDescriptors(DEVICE_CONTEXT* context) {
    InitializeListHead(&context->FreeSendList);
    for (ULONG i = 0; i < ZNET_FLTR_SEND_DESCRIPTORS; ++i) {
        ZNET_FLTR_SEND_DESCRIPTOR* descriptor = &context->SendDescriptors[i];
        *descriptor = {};
        descriptor->Id = i + 1;
        InsertTailList(&context->FreeSendList, &descriptor->ListEntry);
    }
}

NTSTATUS ZNetFltrAddMbimInterface(WDFDEVICE device) {
    // Can be a local, since the framework keeps its own copy of the interface.
    ZNET_FLTR_MBIM_INTERFACE mbim = {};
    mbim.Size = sizeof(mbim);
    mbim.Version = ZNET_FLTR_INTERFACE_VERSION;
    // The device handle, which the routines below expect back as their first argument.
    mbim.Context = device;
    mbim.GetDeviceStatus = ZNetFltrMbimGetDeviceStatus;
    mbim.RegisterNotification = ZNetFltrMbimRegisterNotification;
    mbim.Control = ZNetFltrMbimControl;
    mbim.SendSync = ZNetFltrMbimSendSync;
    mbim.SendAsync = ZNetFltrMbimSendAsync;
    mbim.RegisterReceive = ZNetFltrMbimRegisterReceive;
    WDF_QUERY_INTERFACE_CONFIG config;
    WDF_QUERY_INTERFACE_CONFIG_INIT(&config, reinterpret_cast<PINTERFACE>(&mbim), &GUID_ZNET_FLTR_MBIM_INTERFACE,
                                    WDF_NO_EVENT_CALLBACK);
    return WdfDeviceAddQueryInterface(device, &config);
}

void ZNetFltrRxCallback(PPCIEIO_CLIENT client, PVOID buffer, USHORT length, PVOID deviceContext) {
    if (client == nullptr || buffer == nullptr || deviceContext == nullptr || length == 0) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNETFLTR_MBIM, "empty reception dropped");
        return;
    }
    DEVICE_CONTEXT* context = Context(static_cast<WDFDEVICE>(deviceContext));
    // The message is passed on in place, neither copied nor queued, and the receiver runs inside
    // the client's receive callback.
    if (context->ReceiveCallback != nullptr)
        context->ReceiveCallback(context->ReceiveContext, buffer, length);
    else
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNETFLTR_MBIM, "%u bytes dropped: no receiver", length);
}

void ZNetFltrNotifyDeviceStatusWorkItem(WDFWORKITEM item) { Notify(item, ZNET_FLTR_NOTIFY_DEVICE_STATUS); }

NTSTATUS ZNetFltrQueueNotifyWorkItem(WDFDEVICE device, PFN_WDF_WORKITEM routine) {
    if (device == nullptr || routine == nullptr) return STATUS_INVALID_PARAMETER;
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, routine);
    config.AutomaticSerialization = TRUE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The parent is how Notify finds its device, and it bounds the item's lifetime by the
    // device's.
    attributes.ParentObject = device;
    WDFWORKITEM item = nullptr;
    const NTSTATUS status = WdfWorkItemCreate(&config, &attributes, &item);
    if (!NT_SUCCESS(status)) return status;
    // From here the item belongs to its routine, which deletes it, so it must not be touched after
    // this call.
    WdfWorkItemEnqueue(item);
    return STATUS_SUCCESS;
}
