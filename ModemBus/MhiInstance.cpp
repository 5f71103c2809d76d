// The driver-wide instance registry and the helpers around one instance's life.
#include "MhiInstance.h"

#include "MhiChildren.h"
#include "MhiDevice.h"
#include "MhiDriver.h"
#include "MhiReference.h"
#include "MhiTrace.h"
#include "src/MhiOS.h"

namespace {

// Frees what the instance allocated while it was built; safe to repeat.
// The engine goes first: its worker threads still read the configuration.
void MhiFreeInstanceAllocations(PMHI_INSTANCE instance) {
    MhiReleaseCore(&instance->Core);
    if (instance->InterruptModeration != nullptr) {
        MhiOsFreePool(instance->InterruptModeration);
        instance->InterruptModeration = nullptr;
    }
    if (instance->ChannelConfig != nullptr) {
        MhiOsFreePool(instance->ChannelConfig);
        instance->ChannelConfig = nullptr;
    }
}

void MhiStopTimer(WDFTIMER timer, BOOLEAN* armed) {
    if (timer == nullptr || !MhiLoad(armed)) return;
    MhiOsStopTimer(timer);
    MhiStore(armed, static_cast<BOOLEAN>(FALSE));
}

}  // namespace

void MhiAllocateInstanceIndex(PULONG index, PULONG mask) {
    if (MhiOsWaitForObject(&MhiGlobals.Mutex, MHI_OS_WAIT_FOREVER) != MHI_STATUS_SUCCESS) {
        *mask = MHI_INSTANCE_MASK_EXHAUSTED;
        return;
    }
    if (MhiGlobals.InstanceMask == 0xFFFFFFFF) {
        MhiOsReleaseMutex(&MhiGlobals.Mutex);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "all %u instance indexes in use", MHI_MAX_INSTANCES);
        *mask = MHI_INSTANCE_MASK_EXHAUSTED;
        return;
    }
    ULONG n = 0;
    while (MhiGlobals.InstanceMask & (1u << n)) ++n;
    MhiGlobals.InstanceMask |= 1u << n;
    *index = n;
    *mask = MhiGlobals.InstanceMask;
    MhiOsReleaseMutex(&MhiGlobals.Mutex);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_INSTANCE, "instance index %u, mask 0x%08x", n, *mask);
}

void MhiGetInstanceCount(PULONG count) {
    *count = static_cast<ULONG>(InterlockedCompareExchange(&MhiGlobals.InstanceCount, 0, 0));
}

void MhiDiscardInstanceLocked(ULONG index) {
    PMHI_INSTANCE instance = MhiGlobals.Instances[index];
    if (instance == nullptr) return;
    MhiPublishInstance(index, nullptr);
    MhiMarkInstanceGoing(instance);
    if (instance->Counted) InterlockedDecrement(&MhiGlobals.InstanceCount);
    MhiFreeInstanceAllocations(instance);
    MhiReleaseInstanceRecord(instance);  // the record stays while a client keeps a channel open
}

// The count follows the registered instances: a device whose initialisation
// failed was never counted and is not uncounted. The index is given back
// whether or not an instance was ever registered under it.
void MhiReleaseInstance(PDEVICE_CONTEXT deviceContext) {
    const ULONG index = deviceContext->InstanceIndex;
    if (index == MHI_NO_INSTANCE_INDEX) return;
    if (MhiOsWaitForObject(&MhiGlobals.Mutex, MHI_OS_WAIT_FOREVER) != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "instance %u not released: mutex wait failed", index);
        return;
    }
    if (MhiGlobals.Instances[index] == nullptr)
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_INSTANCE, "no instance registered under index %u", index);
    MhiDiscardInstanceLocked(index);
    MhiGlobals.InstanceMask &= ~(1u << index);
    deviceContext->Core = nullptr;
    deviceContext->InstanceIndex = MHI_NO_INSTANCE_INDEX;
    MhiOsReleaseMutex(&MhiGlobals.Mutex);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_INSTANCE, "instance index %u released", index);
}

// The bus interface stops handing the instance out, and the children (whose
// drivers may still use it) go, before anything it holds is freed.
void MhiTeardownInstance(PMHI_INSTANCE instance) {
    if (instance == nullptr) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_INSTANCE, "no instance to tear down");
        return;
    }
    if (MhiOsWaitForObject(&MhiGlobals.Mutex, MHI_OS_WAIT_FOREVER) == MHI_STATUS_SUCCESS) {
        MhiStore(&instance->TornDown, static_cast<UCHAR>(1));
        MhiOsReleaseMutex(&MhiGlobals.Mutex);
    }
    if (MhiRemoveChildDevices(instance) != 0)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "instance %u: children not removed", instance->InstanceIndex);
    MhiRunDownInstance(instance);  // slots still at work finish first; later ones are refused
    MhiFreeInstanceAllocations(instance);
    MhiReturnOpenChannels(instance);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_INSTANCE, "instance %u torn down", instance->InstanceIndex);
}

void MhiLeaveRuntimeIdle(PMHI_INSTANCE instance) {
    if (instance == nullptr) return;
    KIRQL irql;
    KeAcquireSpinLock(&instance->LowPowerLock, &irql);
    if (instance->LowPower) {
        if (MhiOsStopIdle(instance->Device, FALSE, instance) == MHI_STATUS_SUCCESS)
            MhiStore(&instance->LowPower, static_cast<BOOLEAN>(FALSE));
        else
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_POWER, "could not leave runtime idle");
    }
    KeReleaseSpinLock(&instance->LowPowerLock, irql);
}

void MhiStopInstanceTimers(PMHI_INSTANCE instance) {
    if (instance == nullptr) return;
    MhiStopTimer(instance->InactivityTimer, &instance->InactivityTimerArmed);
    MhiStopTimer(instance->CommandWatchdogTimer, &instance->CommandWatchdogArmed);
}
