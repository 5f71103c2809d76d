// The channel client object: open, start, stop and close.
#include "PcieIoInternal.h"

namespace {

// Pause between closes the bus refused while it cannot take its requests back.
constexpr UCHAR PCIEIO_CLOSE_RETRY_SECONDS = 1;

// The null checks come first, so config is not read through a null pointer. Both limits of
// TxTimeout are allowed: 1 and 240 pass, 0 and 241 fail. The state callback and the flush timeouts
// go unchecked because null and 0 are valid there.
BOOLEAN PcieIoValidateConfig(PPCIEIO_CONFIG config, PPCIEIO_CLIENT* client) {
    return config != nullptr && client != nullptr && config->Device != nullptr && config->TxTimeout >= 1 &&
           config->TxTimeout <= 240 && config->RxBufferSize >= 512 && config->TxBufferSize >= 512 &&
           config->RxChannel < 128 && config->TxChannel < 128 && config->RxBufferCount >= 1 &&
           config->TxBufferCount >= 1 && config->RxCallback != nullptr;
}

// Instance, host memory window and DMA adapters of the bus driver.
NTSTATUS PcieIoBindInstance(PPCIEIO_CLIENT client) {
    PMHI_BUS_INTERFACE_V6 bus = &client->BusInterface;
    // Fills BusHandle, which the later bus calls need. A successful answer that counts no
    // instances is still a failure.
    if (bus->MhiGetInstance(&client->BusHandle, &client->InstanceCount) != MHI_STATUS_SUCCESS ||
        client->InstanceCount == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PCIEIO, "%s: the bus driver reports no instance", client->Name);
        return STATUS_UNSUCCESSFUL;
    }
    if (bus->MhiGetHostMemWindow(client->BusHandle, &client->HostMemWindow) != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PCIEIO, "%s: no host memory window", client->Name);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG alignment = 0;
    // The adapters go straight into the two channel halves, so this has to precede any buffer
    // allocation: PcieIoAllocateCommonBuffer falls back to pool memory when its adapter is null.
    if (bus->MhiGetDmaAdapters(client->BusHandle, &alignment, nullptr, &client->Rx.DmaAdapter,
                               &client->Tx.DmaAdapter) != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PCIEIO, "%s: no DMA adapters from the bus driver", client->Name);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Each channel gets its own half as the context of both its completion and its reset callback. If
// RX fails, TX stays open here, and PcieIoClose closes it on the way out of PcieIoOpen.
NTSTATUS PcieIoOpenChannels(PPCIEIO_CLIENT client) {
    PMHI_BUS_INTERFACE_V6 bus = &client->BusInterface;
    if (bus->MhiOpenChannel(&client->Tx.ChannelHandle, client->Tx.Channel, client->BusHandle, PcieIoTxComplete,
                            &client->Tx, PcieIoTxResetComplete, &client->Tx) != MHI_STATUS_SUCCESS) {
        // A null handle is what makes PcieIoCloseChannel skip a channel that never opened.
        client->Tx.ChannelHandle = nullptr;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PCIEIO, "%s: channel %u not opened", client->Name, client->Tx.Channel);
        return STATUS_UNSUCCESSFUL;
    }
    if (bus->MhiOpenChannel(&client->Rx.ChannelHandle, client->Rx.Channel, client->BusHandle, PcieIoRxComplete,
                            &client->Rx, PcieIoRxResetComplete, &client->Rx) != MHI_STATUS_SUCCESS) {
        client->Rx.ChannelHandle = nullptr;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PCIEIO, "%s: channel %u not opened", client->Name, client->Rx.Channel);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Returns at the first failure without undoing anything. The handles and flags set so far tell
// PcieIoClose what there is to release, so a new step must leave such a mark too.
NTSTATUS PcieIoOpenSteps(PPCIEIO_CLIENT client, PPCIEIO_CONFIG config) {
    client->Worker = PcieIoWorkerCreate();
    if (client->Worker == nullptr) return STATUS_INVALID_THREAD;
    KeInitializeEvent(&client->StopEvent, NotificationEvent, FALSE);
    // Lets PcieIoClose know that the event may be signaled; a failure before this point leaves it
    // uninitialized.
    client->StopEventInitialized = TRUE;
    client->Device = config->Device;
    client->Tx.FlushTimeout = config->TxFlushTimeout;
    client->Rx.FlushTimeout = config->RxFlushTimeout;
    NTSTATUS status = PcieIoQueryBusInterface(config->Device, &client->BusInterface);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PCIEIO, "%s: no bus interface V6: %!STATUS!", client->Name, status);
        return status;
    }
    // Set only after a successful query, so that PcieIoClose drops exactly the reference that was
    // taken.
    client->BusInterfaceHeld = TRUE;
    if (!NT_SUCCESS(status = PcieIoBindInstance(client))) return status;
    if (!NT_SUCCESS(status = PcieIoRxInit(client, config))) return status;
    if (!NT_SUCCESS(status = PcieIoTxInit(client, config))) return status;
    if (!NT_SUCCESS(status = PcieIoOpenChannels(client))) return status;
    // Stored before the registration below: PcieIoEeNotify can run as soon as it is registered,
    // and drops announcements while StateCallback is null.
    client->StateCallback = config->StateCallback;
    client->StateContext = config->StateContext;
    PcieIoRegisterEeCallback(client);  // best effort: without it only the state callbacks are missing
    return STATUS_SUCCESS;
}

// Resets the channel and waits for the answer before closing it: the bus
// refuses to close a channel that still holds requests, and those requests
// live in this client's buffers. A refused close is tried again after a
// further reset (and a pause when the bus cannot reset the channel now),
// until the bus lets go: the buffers are freed only then.
template <typename Half>
void PcieIoCloseChannel(Half* half, NTSTATUS (*flush)(Half*)) {
    if (half->ChannelHandle == nullptr) return;
    PPCIEIO_CLIENT client = half->Client;
    // There is no limit on attempts: the only way out is a successful close. Giving up would let
    // the caller free buffers the bus may still write to.
    for (ULONG attempt = 1;; ++attempt) {
        const NTSTATUS flushed = flush(half);
        const MHI_STATUS closed = client->BusInterface.MhiCloseChannel(half->ChannelHandle);
        if (closed == MHI_STATUS_SUCCESS) break;
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PCIEIO, "%s: close of channel %u refused (%s, attempt %u): resetting again",
                    client->Name, half->Channel, PcieIoMhiStatusToString(closed), attempt);
        if (flushed == STATUS_CANNOT_ABORT_TRANSACTIONS) {
            LARGE_INTEGER pause;
            // PcieIoSeconds turns 1 second into -10,000,000 units of 100 ns; the negative sign
            // makes the delay relative.
            KeDelayExecutionThread(KernelMode, FALSE, PcieIoSeconds(&pause, PCIEIO_CLOSE_RETRY_SECONDS, FALSE));
        }
    }
    half->ChannelHandle = nullptr;
}

}  // namespace

// Either hands out a complete client or leaves *client untouched. A partly built client is taken
// down by PcieIoClose, the same path as a normal close.
NTSTATUS PcieIoOpen(PPCIEIO_CONFIG config, PPCIEIO_CLIENT* client) {
    if (!PcieIoValidateConfig(config, client)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PCIEIO, "channel client configuration refused");
        return STATUS_INVALID_PARAMETER;
    }
    // ExAllocatePool2 zeroes the block, and the cleanup depends on it: handles start null and
    // flags FALSE. The memory is nonpaged because events and spin locks live in it.
    auto* created =
        static_cast<PPCIEIO_CLIENT>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(PCIEIO_CLIENT), PCIEIO_TAG_CLIENT));
    if (created == nullptr) return STATUS_MEMORY_NOT_ALLOCATED;
    RtlCopyMemory(created->Name, config->Name, sizeof(config->Name));
    // Cuts a name that fills all 32 bytes without a NUL to 31 characters.
    created->Name[sizeof(config->Name) - 1] = '\0';
    const NTSTATUS status = PcieIoOpenSteps(created, config);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PCIEIO, "%s: open failed: %s", created->Name, PcieIoStatusToString(status));
        // Frees the client and nulls created, so the trace that prints its name has to come first.
        PcieIoClose(&created);
        return status;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PCIEIO, "%s: open on channels %u/%u", created->Name, created->Tx.Channel,
                created->Rx.Channel);
    *client = created;
    return STATUS_SUCCESS;
}

NTSTATUS PcieIoStart(PPCIEIO_CLIENT client) {
    if (client == nullptr) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = PcieIoRxReplenish(&client->Rx);
    // Compared with exact values because NT_SUCCESS would accept any non-negative status.
    // PCIEIO_STATUS_ALL_POSTED (255) is fine here: the buffers are already with the bus, as on a
    // second start.
    if (status != STATUS_SUCCESS && status != PCIEIO_STATUS_ALL_POSTED) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PCIEIO, "%s: start failed: %s", client->Name, PcieIoStatusToString(status));
        return status;
    }
    InterlockedExchange(&client->Started, 1);
    return STATUS_SUCCESS;
}

// Takes back the pending buffers but keeps channels, worker and registration, which only
// PcieIoClose releases.
NTSTATUS PcieIoStop(PPCIEIO_CLIENT client) {
    if (client == nullptr) return STATUS_INVALID_PARAMETER;
    InterlockedExchange(&client->Started, 0);
    // As a notification event it stays signaled throughout the flushes and releases every waiter.
    // It is cleared at the end, or later waits on it would return at once.
    KeSetEvent(&client->StopEvent, 0, FALSE);
    NTSTATUS status = STATUS_SUCCESS;
    const PCIEIO_DEVICE_STATE state = PcieIoGetDeviceState(client);
    if (state == PCIEIO_DEVICE_STATE_AMSS) {
        const NTSTATUS txStatus = PcieIoTxFlush(&client->Tx);
        const NTSTATUS rxStatus = PcieIoRxFlush(&client->Rx);
        // Both flushes have run by now. An RX failure hides the TX result; if RX succeeded, the TX
        // status is returned.
        status = NT_SUCCESS(rxStatus) ? txStatus : rxStatus;
    } else {
        // Outside mission mode the modem cannot reset channels: take everything back here.
        PcieIoTxCancelPending(&client->Tx);
        PcieIoRxCancelPending(&client->Rx);
    }
    KeClearEvent(&client->StopEvent);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PCIEIO, "%s: stopped in %s: %s", client->Name,
                PcieIoGetDeviceStateName(state), PcieIoStatusToString(status));
    return status;
}

NTSTATUS PcieIoClose(PPCIEIO_CLIENT* handle) {
    if (handle == nullptr || *handle == nullptr) return STATUS_INVALID_PARAMETER;
    PPCIEIO_CLIENT client = *handle;
    // Unregistered before the worker goes away, because PcieIoEeNotify queues to client->Worker.
    // The worker in turn goes before the client is freed, since its items carry a bare client
    // pointer.
    PcieIoUnregisterEeCallback(client);
    PcieIoWorkerDestroy(&client->Worker);
    InterlockedExchange(&client->Started, 0);
    if (client->StopEventInitialized) KeSetEvent(&client->StopEvent, 0, FALSE);
    // Each channel is closed before its cleanup: until the close succeeds, the bus may still hold
    // requests that point into the buffers.
    PcieIoCloseChannel(&client->Rx, PcieIoRxFlush);
    PcieIoRxCleanup(&client->Rx);
    PcieIoCloseChannel(&client->Tx, PcieIoTxFlush);
    PcieIoTxCleanup(&client->Tx);
    PMHI_BUS_INTERFACE_V6 bus = &client->BusInterface;
    // Comes after both closes, which are the last calls made through the interface.
    if (client->BusInterfaceHeld) bus->InterfaceDereference(bus->Context);
    ExFreePoolWithTag(client, PCIEIO_TAG_CLIENT);
    *handle = nullptr;
    return STATUS_SUCCESS;
}
