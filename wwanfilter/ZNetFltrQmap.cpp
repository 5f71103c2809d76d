// The QMAP data-channel interface: the driver above opens it with a routine
// told of mission mode, allocates its buffers from the read adapter, opens
// indexes 0-4 (channels 100, 101, 105, 106, 104) and submits transfers on
// slots of its choosing; the filter hands each completion back in place.
#include "ZNetFltrDevice.h"
#include "ZNetFltrTrace.h"

namespace {

// Index 4 stands for channel 104, which has its own open, close and queue routines in the bus
// interface and its own completion routine here. The open, submit and close paths ask this before
// they choose one; the reset uses the same bus routine for both kinds.
bool IsRsc(ULONG index) { return index == ZNET_FLTR_QMAP_INDEX_RSC; }

// Fills the two reserved entries of the interface table, so that a call through either one finds a
// routine and gets its argument back.
PVOID ZNetFltrQmapNoOp(PVOID argument) { return argument; }
void ZNetFltrQmapResetNoOp(PVOID) {}

// Every slot of the index is free again: the bus driver will not complete
// what it held (a reset or close).
void ClearSlots(ZNET_FLTR_QMAP_CHANNEL* channel) {
    // Interlocked because submissions and completions change the same flag from other threads.
    for (ZNET_FLTR_QMAP_SLOT& slot : channel->Slots) InterlockedExchange(&slot.InUse, 0);
}

// Receives the execution environments the bus driver announces; the value itself travels in
// argument1, not a pointer to it. It takes no lock on purpose: UnregisterLocked waits for a
// running notification with QmapLock held, so acquiring that lock here would deadlock.
void ZNetFltrQmapEeNotify(PVOID callbackContext, PVOID argument1, PVOID argument2) {
    UNREFERENCED_PARAMETER(argument2);
    auto* context = static_cast<DEVICE_CONTEXT*>(callbackContext);
    const ULONG ee = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(argument1));
    // Open does not refuse a null routine; announcements are then dropped.
    if (context->QmapEeCallback == nullptr) return;
    // MHI_EE_AMSS is passed on as 1 and every other environment as 255, so the driver above learns
    // only whether the modem is in mission mode.
    context->QmapEeCallback(ee == MHI_EE_AMSS ? ZNET_FLTR_QMAP_STATE_MISSION_MODE : ZNET_FLTR_QMAP_STATE_OTHER,
                            context->QmapEeContext);
}

// QmapLock held.
void UnregisterLocked(DEVICE_CONTEXT* context) {
    // The registration goes first, while the object and the routine are still in place, because a
    // notification may be running until the unregistration returns. Each member is tested
    // separately since Open also calls this half-way through: after a failed registration there is
    // an object to release but no registration.
    if (context->EeRegistration != nullptr) {
        ExUnregisterCallback(context->EeRegistration);  // waits for a notification under way
        context->EeRegistration = nullptr;
    }
    if (context->EeCallbackObject != nullptr) {
        ObDereferenceObject(context->EeCallbackObject);
        context->EeCallbackObject = nullptr;
    }
    context->QmapEeCallback = nullptr;
    context->QmapEeContext = nullptr;
}

// The caller passes no device, so the context is reached through the driver object, and that
// context then serves as the handle. On failure *handle is left as it was.
NTSTATUS ZNetFltrQmapOpen(ZNET_FLTR_QMAP_EE_CALLBACK routine, PVOID routineContext, ZNET_FLTR_QMAP_HANDLE* handle) {
    ZNET_FLTR_DRV_CTXT* driver = ZNetFltrDriver != nullptr ? ZNetFltrGetDriverContext(ZNetFltrDriver) : nullptr;
    DEVICE_CONTEXT* context = driver != nullptr ? driver->DeviceContext : nullptr;
    // Tested before the device, so a null handle gives STATUS_INVALID_ADDRESS even while there is
    // no device context.
    if (handle == nullptr) return STATUS_INVALID_ADDRESS;
    if (context == nullptr) return STATUS_DEVICE_NOT_READY;
    ZNetFltrLockGuard guard(&context->QmapLock);
    // A live registration is what marks the interface as open. Testing it under the lock lets one
    // of two simultaneous opens through, and the refused one leaves the first caller's routine
    // untouched.
    if (context->EeRegistration != nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNETFLTR_QMAP, "second open refused");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The routine first: an announcement right after the registration reaches it.
    context->QmapEeCallback = routine;
    context->QmapEeContext = routineContext;
    UNICODE_STRING name = RTL_CONSTANT_STRING(MHI_EXEC_ENV_CALLBACK_NAME);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    // Create is FALSE, so this only finds an existing object: if nobody has created the callback
    // object yet, the open fails.
    NTSTATUS status = ExCreateCallback(&context->EeCallbackObject, &attributes, FALSE, TRUE);
    if (!NT_SUCCESS(status)) {
        // Made null before the clean-up, which would otherwise dereference whatever the failed
        // call left in the member.
        context->EeCallbackObject = nullptr;
        UnregisterLocked(context);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNETFLTR_QMAP, "callback object: %!STATUS!", status);
        return status;
    }
    context->EeRegistration = ExRegisterCallback(context->EeCallbackObject, ZNetFltrQmapEeNotify, context);
    // ExRegisterCallback reports failure only by a null result, without a status. The clean-up
    // drops the reference taken by ExCreateCallback and forgets the routine, so a later open
    // starts afresh.
    if (context->EeRegistration == nullptr) {
        UnregisterLocked(context);
        return STATUS_UNSUCCESSFUL;
    }
    *handle = context;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNETFLTR_QMAP, "opened");
    return STATUS_SUCCESS;
}

// Ends the announcements only. Channels and buffers keep their state, so ZNetFltrQmapCloseChannels
// is a separate call. A repeated close finds nothing registered and still succeeds.
NTSTATUS ZNetFltrQmapClose(ZNET_FLTR_QMAP_HANDLE handle) {
    if (handle == nullptr) return STATUS_INVALID_PARAMETER;
    ZNetFltrQmapUnregisterEeCallback(static_cast<DEVICE_CONTEXT*>(handle));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNETFLTR_QMAP, "closed");
    return STATUS_SUCCESS;
}

// The outcome is in the outputs: the return value is STATUS_SUCCESS in every case, and a null
// virtual address says that there is no buffer, whether for want of a handle, an adapter or
// memory. Callers have to test that address before using either one.
NTSTATUS ZNetFltrQmapAllocateCommonBuffer(ZNET_FLTR_QMAP_HANDLE handle, PVOID reserved, ULONG length,
                                          PHYSICAL_ADDRESS* logicalAddress, PVOID* virtualAddress) {
    UNREFERENCED_PARAMETER(reserved);
    auto* context = static_cast<DEVICE_CONTEXT*>(handle);
    PDMA_ADAPTER adapter = context != nullptr ? context->ReadDmaAdapter : nullptr;
    PHYSICAL_ADDRESS logical = {};
    PVOID virt = adapter != nullptr ? adapter->DmaOperations->AllocateCommonBuffer(adapter, length, &logical, TRUE)
                                    : nullptr;
    if (logicalAddress != nullptr) *logicalAddress = logical;
    if (virtualAddress != nullptr) *virtualAddress = virt;
    if (virt == nullptr) TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNETFLTR_QMAP, "%lu-byte common buffer failed", length);
    return STATUS_SUCCESS;
}

// The length and both addresses must be those of the allocation, and the final TRUE repeats its
// cached setting, as FreeCommonBuffer requires. With a null handle, adapter or virtual address
// nothing is freed.
NTSTATUS ZNetFltrQmapFreeCommonBuffer(ZNET_FLTR_QMAP_HANDLE handle, PVOID reserved, ULONG length,
                                      PHYSICAL_ADDRESS logicalAddress, PVOID virtualAddress) {
    UNREFERENCED_PARAMETER(reserved);
    auto* context = static_cast<DEVICE_CONTEXT*>(handle);
    if (context != nullptr && context->ReadDmaAdapter != nullptr && virtualAddress != nullptr)
        context->ReadDmaAdapter->DmaOperations->FreeCommonBuffer(context->ReadDmaAdapter, length, logicalAddress,
                                                                 virtualAddress, TRUE);
    return STATUS_SUCCESS;
}

// Turns a bus completion into the record for the driver above. SubmitTransfer gave the slot to the
// bus driver as the request's context, so it comes back in info->Context and leads to its channel
// through Owner and Index. Address and cookie are taken from the slot, status and length from the
// completion.
void Complete(PMHI_COMPLETION_INFO info, bool rsc) {
    auto* slot = static_cast<ZNET_FLTR_QMAP_SLOT*>(info->Context);
    if (slot == nullptr) return;
    // Filled before the slot is released: after that a new submission may overwrite Request and
    // Cookie.
    ZNET_FLTR_QMAP_COMPLETION completion = {};
    completion.Status = static_cast<ULONG>(info->Status);
    completion.BufferAddress = slot->Request.Address;
    completion.Length = info->BytesTransferred;
    completion.Cookie = slot->Cookie;
    if (rsc) completion.Extra = info->RscTag;
    ZNET_FLTR_QMAP_CHANNEL* channel = &slot->Owner->QmapChannels[slot->Index];
    // Released before the callback, so that the callback may submit on the same slot at once. A
    // flag that is already 0, as ClearSlots leaves it, is traced and the callback still runs.
    if (InterlockedExchange(&slot->InUse, 0) == 0)
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNETFLTR_QMAP, "index %lu slot %lu completed while free", slot->Index,
                    slot->Slot);
    if (channel->CompletionCallback != nullptr) channel->CompletionCallback(&completion);
}

// Completions of other kinds are ignored, so info->Context is read as a slot only for transfers.
void ZNetFltrQmapTransferComplete(PMHI_COMPLETION_INFO info) {
    if (info->Kind == MHI_COMPLETION_KIND_TRANSFER) Complete(info, false);
}
// Installed for channel 104 alone; it differs from the routine above in handing on RscTag as
// Extra, which stays 0 for the other channels.
void ZNetFltrQmapTransferComplete104(PMHI_COMPLETION_INFO info) {
    if (info->Kind == MHI_COMPLETION_KIND_TRANSFER) Complete(info, true);
}

// Opens the entries in array order and stops at the first failure. Channels opened before it stay
// open and keep their handles; the caller can undo a partial open with ZNetFltrQmapCloseChannels,
// which passes over indexes without a handle.
NTSTATUS ZNetFltrQmapOpenChannels(ZNET_FLTR_QMAP_CHANNELS* channels) {
    if (channels == nullptr || channels->Handle == nullptr) return STATUS_INVALID_PARAMETER;
    auto* context = static_cast<DEVICE_CONTEXT*>(channels->Handle);
    // Count is checked but does not bound the loop: all five entries are read whatever it says.
    if (channels->Count > ZNET_FLTR_QMAP_SLOTS) return STATUS_UNSUCCESSFUL;
    const MHI_BUS_INTERFACE_V6& bus = context->BusInterface;
    for (const ZNET_FLTR_QMAP_CHANNEL_DESC& desc : channels->Channels) {
        // Has to come before the range check, which 255 would fail. A zero-filled entry is not an
        // empty one: it asks for index 0, channel 100.
        if (desc.Index == ZNET_FLTR_QMAP_INDEX_EMPTY) continue;
        if (desc.Index >= ZNET_FLTR_QMAP_INDEXES) return STATUS_UNSUCCESSFUL;
        ZNET_FLTR_QMAP_CHANNEL* channel = &context->QmapChannels[desc.Index];
        // Stored before the open, so that no completion on the new channel meets the routine of an
        // earlier opener.
        channel->CompletionCallback = desc.CompletionCallback;
        channel->CompletionContext = desc.CompletionContext;
        const bool rsc = IsRsc(desc.Index);
        // One flag picks both the open routine and the completion routine, so the two always
        // match: index 2 opens channel 105 with the ordinary pair, index 4 opens channel 104 with
        // the RSC pair.
        const MHI_STATUS status = (rsc ? bus.MhiOpenRscChannel : bus.MhiOpenChannel)(
            &channel->ChannelHandle, ZNET_FLTR_QMAP_INDEX_TABLE[desc.Index], context->Instance,
            rsc ? ZNetFltrQmapTransferComplete104 : ZNetFltrQmapTransferComplete, nullptr, ZNetFltrQmapResetNoOp,
            context);
        TraceEvents(status == MHI_STATUS_SUCCESS ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_ZNETFLTR_QMAP,
                    "channel %lu open: %s", ZNET_FLTR_QMAP_INDEX_TABLE[desc.Index], PcieIoMhiStatusToString(status));
        if (status != MHI_STATUS_SUCCESS) {
            // A null handle is how the close and removal paths recognise an index that is not
            // open, so nothing may remain here after a failed open.
            channel->ChannelHandle = nullptr;
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

// Reads only Handle from the record and closes every open index, whichever entries are listed. It
// stops at the first refusal; that index and the later ones keep their handles, so another call
// resumes there.
NTSTATUS ZNetFltrQmapCloseChannels(ZNET_FLTR_QMAP_CHANNELS* channels) {
    if (channels == nullptr || channels->Handle == nullptr) return STATUS_INVALID_PARAMETER;
    auto* context = static_cast<DEVICE_CONTEXT*>(channels->Handle);
    for (ULONG index = 0; index < ZNET_FLTR_QMAP_INDEXES; ++index) {
        ZNET_FLTR_QMAP_CHANNEL* channel = &context->QmapChannels[index];
        if (channel->ChannelHandle == nullptr) continue;
        const MHI_STATUS status = (IsRsc(index) ? context->BusInterface.MhiCloseRscChannel
                                                : context->BusInterface.MhiCloseChannel)(channel->ChannelHandle);
        if (status != MHI_STATUS_SUCCESS) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNETFLTR_QMAP, "channel %lu close: %s",
                        ZNET_FLTR_QMAP_INDEX_TABLE[index], PcieIoMhiStatusToString(status));
            return STATUS_UNSUCCESSFUL;
        }
        channel->ChannelHandle = nullptr;
        // Only after a successful close: until then the bus driver may still hold the requests
        // stored in the slots.
        ClearSlots(channel);
    }
    return STATUS_SUCCESS;
}

// The caller chooses the slot, so none is searched for: index 1 with slot 249 is the last slot of
// channel 101, while slot 250 or index 5 is refused. Success means queued; the result comes later
// through the callback given to OpenChannels.
NTSTATUS ZNetFltrQmapSubmitTransfer(ZNET_FLTR_QMAP_HANDLE handle, ZNET_FLTR_QMAP_TRANSFER* transfer) {
    auto* context = static_cast<DEVICE_CONTEXT*>(handle);
    if (context == nullptr || transfer == nullptr || transfer->Index >= ZNET_FLTR_QMAP_INDEXES ||
        transfer->Slot >= ZNET_FLTR_QMAP_SLOTS)
        return STATUS_INVALID_PARAMETER;
    ZNET_FLTR_QMAP_CHANNEL* channel = &context->QmapChannels[transfer->Index];
    ZNET_FLTR_QMAP_SLOT* slot = &channel->Slots[transfer->Slot];
    // Until its completion the request in the slot belongs to the bus driver.
    if (InterlockedCompareExchange(&slot->InUse, 1, 0) != 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNETFLTR_QMAP, "index %lu slot %u still in use", transfer->Index,
                    transfer->Slot);
        return STATUS_DEVICE_BUSY;
    }
    // The slot passes itself as the request's context, which is how Complete finds it again. All
    // its fields are written before the queue call, because the completion may run before that
    // call returns.
    slot->Request = {channel->ChannelHandle, transfer->BufferAddress, transfer->Length, MHI_TRANSFER_FLAG_NOTIFY,
                     0, 0, slot, nullptr};
    slot->Cookie = transfer->Cookie;
    slot->Owner = context;
    slot->Slot = transfer->Slot;
    slot->Index = transfer->Index;
    const MHI_STATUS status = (IsRsc(transfer->Index) ? context->BusInterface.MhiQueueRscTransfer
                                                      : context->BusInterface.MhiQueueTransfer)(&slot->Request);
    if (status == MHI_STATUS_SUCCESS) return STATUS_SUCCESS;
    // A request that was not queued gets no completion to release its slot, so it is released here
    // and the callback is not called.
    InterlockedExchange(&slot->InUse, 0);
    return STATUS_UNSUCCESSFUL;
}

// The record is the channel, so the routine and its context are looked up when the reset ends, not
// when it was asked for. A routine set to null in the meantime is not called.
void ZNetFltrQmapResetComplete(PVOID record) {
    auto* channel = static_cast<ZNET_FLTR_QMAP_CHANNEL*>(record);
    if (channel->ResetCallback != nullptr) channel->ResetCallback(channel->ResetContext);
}

// Returns without waiting for the reset to end; the routine hears of that through
// ZNetFltrQmapResetComplete. Each channel remembers one routine, so a second call replaces the
// first one's. The index is signed, hence the test for negative values before it reaches the
// array.
NTSTATUS ZNetFltrQmapResetChannel(ZNET_FLTR_QMAP_HANDLE handle, LONG index, ZNET_FLTR_QMAP_RESET_CALLBACK routine,
                                  PVOID routineContext) {
    auto* context = static_cast<DEVICE_CONTEXT*>(handle);
    if (context == nullptr || index < 0 || index >= static_cast<LONG>(ZNET_FLTR_QMAP_INDEXES))
        return STATUS_INVALID_PARAMETER;
    ZNET_FLTR_QMAP_CHANNEL* channel = &context->QmapChannels[index];
    channel->ResetCallback = routine;
    channel->ResetContext = routineContext;
    const MHI_STATUS status = context->BusInterface.MhiResetChannel(channel->ChannelHandle, ZNetFltrQmapResetComplete,
                                                                    channel);
    ClearSlots(channel);
    TraceEvents(status == MHI_STATUS_SUCCESS ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_ZNETFLTR_QMAP,
                "channel %lu reset: %s", ZNET_FLTR_QMAP_INDEX_TABLE[index], PcieIoMhiStatusToString(status));
    return status == MHI_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace

void ZNetFltrQmapUnregisterEeCallback(DEVICE_CONTEXT* context) {
    ZNetFltrLockGuard guard(&context->QmapLock);
    UnregisterLocked(context);
}

// The bus driver refuses to close a channel whose elements the modem may
// still hold: each is reset first (the wait bounded, should the modem never
// answer), then closed, after which the bus driver calls none of its routines.
void ZNetFltrQmapCloseLeftOpen(DEVICE_CONTEXT* context) {
    // Negative means relative to now, in units of 100 ns: 5 × 10,000,000 units make the five
    // seconds.
    constexpr LONGLONG kResetWait = -5LL * 10'000'000;  // 5 s
    for (ULONG index = 0; index < ZNET_FLTR_QMAP_INDEXES; ++index) {
        ZNET_FLTR_QMAP_CHANNEL* channel = &context->QmapChannels[index];
        if (channel->ChannelHandle == nullptr) continue;
        KEVENT reset;
        // A notification event stays signalled, so a reset that completes before the wait begins
        // is not missed.
        KeInitializeEvent(&reset, NotificationEvent, FALSE);
        // Replaces the routine of the driver above, which therefore does not hear of this reset.
        channel->ResetCallback = [](PVOID event) { KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE); };
        channel->ResetContext = &reset;
        // Only an accepted reset is waited for; after a refusal nothing would set the event.
        if (context->BusInterface.MhiResetChannel(channel->ChannelHandle, ZNetFltrQmapResetComplete, channel) ==
            MHI_STATUS_SUCCESS) {
            LARGE_INTEGER timeout;
            timeout.QuadPart = kResetWait;
            KeWaitForSingleObject(&reset, Executive, KernelMode, FALSE, &timeout);
        }
        const MHI_STATUS status = (IsRsc(index) ? context->BusInterface.MhiCloseRscChannel
                                                : context->BusInterface.MhiCloseChannel)(channel->ChannelHandle);
        TraceEvents(status == MHI_STATUS_SUCCESS ? TRACE_LEVEL_WARNING : TRACE_LEVEL_ERROR, TRACE_ZNETFLTR_QMAP,
                    "channel %lu left open by the driver above: closed at removal: %s",
                    ZNET_FLTR_QMAP_INDEX_TABLE[index], PcieIoMhiStatusToString(status));
        // The context points to an event on this stack frame, so it must not stay in the channel
        // beyond this pass of the loop.
        channel->ResetCallback = nullptr;
        channel->ResetContext = nullptr;
        if (status != MHI_STATUS_SUCCESS) continue;
        channel->ChannelHandle = nullptr;
        ClearSlots(channel);
    }
}

// The table is zeroed first, which leaves the reference and dereference routines null. Context
// holds the device, yet the QMAP routines do not take it: they work on the handle that Open
// returns.
void ZNetFltrQmapFillInterface(WDFDEVICE device, ZNET_FLTR_QMAP_INTERFACE* qmap) {
    *qmap = {};
    qmap->Size = sizeof(*qmap);
    qmap->Version = ZNET_FLTR_INTERFACE_VERSION;
    qmap->Context = device;
    qmap->Open = ZNetFltrQmapOpen;
    qmap->Close = ZNetFltrQmapClose;
    qmap->AllocateCommonBuffer = ZNetFltrQmapAllocateCommonBuffer;
    qmap->FreeCommonBuffer = ZNetFltrQmapFreeCommonBuffer;
    qmap->OpenChannels = ZNetFltrQmapOpenChannels;
    qmap->CloseChannels = ZNetFltrQmapCloseChannels;
    qmap->Reserved = ZNetFltrQmapNoOp;
    qmap->SubmitTransfer = ZNetFltrQmapSubmitTransfer;
    qmap->ResetChannel = ZNetFltrQmapResetChannel;
    qmap->Reserved2 = ZNetFltrQmapNoOp;
}

// Creates the device interface, attaches the routine table to it and enables it last, so that a
// driver told of its arrival can already query the routines.
NTSTATUS ZNetFltrQmapInitInterface(WDFDEVICE device) {
    ZNET_FLTR_QMAP_INTERFACE qmap;
    ZNetFltrQmapFillInterface(device, &qmap);
    // Published once: a later prepare-hardware finds it in place.
    NTSTATUS status = WdfDeviceCreateDeviceInterface(device, &GUID_ZNET_FLTR_QMAP_INTERFACE, nullptr);
    if (status == STATUS_OBJECT_NAME_COLLISION) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNETFLTR_QMAP, "QMAP device interface: %!STATUS!", status);
        return status;
    }
    WDF_QUERY_INTERFACE_CONFIG config;
    WDF_QUERY_INTERFACE_CONFIG_INIT(&config, reinterpret_cast<PINTERFACE>(&qmap), &GUID_ZNET_FLTR_QMAP_INTERFACE,
                                    WDF_NO_EVENT_CALLBACK);
    status = WdfDeviceAddQueryInterface(device, &config);
    if (status == STATUS_OBJECT_NAME_COLLISION) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNETFLTR_QMAP, "QMAP query interface: %!STATUS!", status);
        return status;
    }
    WdfDeviceSetDeviceInterfaceState(device, &GUID_ZNET_FLTR_QMAP_INTERFACE, nullptr, TRUE);
    DbgPrintEx(DPFLTR_IHVNETWORK_ID, DPFLTR_ERROR_LEVEL, "QMAP: pubslish interface Dev = 0x%p\n", device);
    return status;
}
