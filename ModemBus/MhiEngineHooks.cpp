// Hand-over points of the event engine (see MhiEngineHooks.h).
#include "MhiEngineHooks.h"

#include "MhiDevice.h"
#include "MhiRingOps.h"
#include "MhiRings.h"
#include "MhiWorker.h"
#include "src/MhiOS.h"

namespace {

constexpr ULONG MHI_PCI_HEADER_BYTES = 64;

void MhiRefuseEvent(PMHI_CORE core, const MHI_RING_ELEMENT* event, PCSTR why) {
    MhiCount(&core->Diagnostics.RefusedEvents);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "modem error: event type 0x%x pointer 0x%llx refused: %s",
                MhiElementType(*event), event->Pointer, why);
}

}  // namespace

void MhiProcessStateEvents(PMHI_CORE core, PMHI_WORKER_THREAD thread) {
    MHI_RING_ELEMENT item;
    while (MhiThreadState(thread) == MHI_THREAD_BUSY && MhiThreadQueuePop(&thread->Queue, thread->Capacity, &item)) {
        InterlockedIncrement64(&thread->ItemsHandled);
        MhiCount(&core->Diagnostics.StateHandlerCalls);
        if (MhiElementType(item) == MHI_EVENT_EXEC_ENV_CHANGE)
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EVENT, "EE change to %s", MhiExecEnvName(MhiEventCode(item)));
        else
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EVENT, "MHI state change to %u (host state %u)",
                        MhiEventCode(item), MhiLoad(&core->MhiState));
    }
}

void MhiProcessCommandCompletion(PMHI_CORE core, const MHI_RING_ELEMENT* event) {
    PMHI_RING_CONTEXT shadow = core->CommandShadow;
    const ULONG64 n = core->Instance->Layout.TransferRingElements;
    if (MhiOsWaitForObject(&core->CommandMutex, MHI_OS_WAIT_FOREVER) != MHI_STATUS_SUCCESS) return;
    const BOOLEAN valid = MhiIsEventPointerValid(shadow, n, event->Pointer);
    if (valid) shadow->ReadPointer = MhiNextRingPointer(shadow->ReadPointer, shadow->RingBase, n);
    MhiOsReleaseMutex(&core->CommandMutex);
    if (!valid) {
        MhiRefuseEvent(core, event, "not an outstanding command");
        return;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EVENT, "command at 0x%llx completed with code %u", event->Pointer,
                MhiEventCode(*event));
}

void MhiProcessTransferCompletion(PMHI_CORE core, const MHI_RING_ELEMENT* event) {
    ULONG slot;
    if (!MhiEventChannelSlot(core, event, &slot)) return;
    PMHI_RING_CONTEXT shadow = &core->ChannelShadows[slot];
    const ULONG64 n = core->Instance->Layout.TransferRingElements;
    PMHI_LOCK_ENTRY lock = &core->ChannelLocks[slot];
    KIRQL irql;
    KeAcquireSpinLock(&lock->Lock, &irql);
    lock->OldIrql = irql;
    const BOOLEAN valid = MhiIsEventPointerValid(shadow, n, event->Pointer);
    if (valid) shadow->ReadPointer = MhiNextRingPointer(event->Pointer, shadow->RingBase, n);
    KeReleaseSpinLock(&lock->Lock, lock->OldIrql);
    if (!valid) {
        MhiRefuseEvent(core, event, "not an outstanding transfer element");
        return;
    }
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_EVENT, "channel %u: %u bytes, code %u", MhiElementChannel(*event),
                MhiEventLength(*event), MhiEventCode(*event));
}

void MhiProcessRscCompletion(PMHI_CORE core, const MHI_RING_ELEMENT* event) {
    ULONG slot;
    if (!MhiEventChannelSlot(core, event, &slot)) return;
    if (!MhiCheckRscBufferIndex(event->Pointer)) {
        MhiRefuseEvent(core, event, "buffer-table index out of range");
        return;
    }
    PMHI_RING_CONTEXT shadow = &core->ChannelShadows[slot];
    const ULONG64 n = core->Instance->Layout.TransferRingElements;
    PMHI_LOCK_ENTRY lock = &core->ChannelLocks[slot];
    KIRQL irql;
    KeAcquireSpinLock(&lock->Lock, &irql);
    lock->OldIrql = irql;
    if (shadow->ReadPointer != shadow->WritePointer)
        shadow->ReadPointer = MhiNextRingPointer(shadow->ReadPointer, shadow->RingBase, n);
    core->RscInUse[event->Pointer] = 0;
    KeReleaseSpinLock(&lock->Lock, lock->OldIrql);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_EVENT, "channel %u: buffer %llu, %u bytes, code %u",
                MhiElementChannel(*event), event->Pointer, MhiEventLength(*event), MhiEventCode(*event));
}

void MhiBhiInterruptHandler(PMHI_CORE core) {
    UNREFERENCED_PARAMETER(core);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EVENT, "boot host interface interrupt");
}

void MhiTracePciConfig(PMHI_CORE core) {
    WDFDEVICE device = core->Instance->Device;
    if (device == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "link lost: no bus device to read the configuration header from");
        return;
    }
    const BUS_INTERFACE_STANDARD& bus = MhiGetDeviceContext(device)->BusInterface;
    UCHAR header[MHI_PCI_HEADER_BYTES] = {};
    const ULONG read = bus.GetBusData != nullptr
                           ? bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, header, 0, MHI_PCI_HEADER_BYTES)
                           : 0;
    if (read != MHI_PCI_HEADER_BYTES) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "link lost: configuration header not read (%u bytes)", read);
        return;
    }
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "link lost: configuration header vendor id 0x%04x",
                static_cast<ULONG>(header[0] | (header[1] << 8)));
}

void MhiStartInactivityTimer(PMHI_CORE core) {
    PMHI_INSTANCE instance = core->Instance;
    if (instance->InactivityTimer == nullptr) return;
    WdfTimerStart(instance->InactivityTimer, WDF_REL_TIMEOUT_IN_MS(instance->InactivityPeriod));
    instance->InactivityTimerArmed = TRUE;
}

void MhiStopInactivityTimer(PMHI_CORE core) {
    PMHI_INSTANCE instance = core->Instance;
    if (instance->InactivityTimer == nullptr) return;
    MhiOsStopTimer(instance->InactivityTimer);
    instance->InactivityTimerArmed = FALSE;
}
