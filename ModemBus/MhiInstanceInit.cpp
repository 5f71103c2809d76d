// Creation of the MHI instance at prepare-hardware.
#include "MhiBhi.h"
#include "MhiDevice.h"
#include "MhiDriver.h"
#include "MhiEngineHooks.h"
#include "MhiEvents.h"
#include "MhiLineState.h"
#include "MhiLowPower.h"
#include "MhiRecovery.h"
#include "MhiReference.h"
#include "MhiRings.h"
#include "MhiTrace.h"
#include "MhiWorker.h"
#include "src/MhiOS.h"

namespace {

constexpr ULONG MHI_HW_IN_EVENT_RING = 2;  // the event ring of channels 101 and 104
constexpr ULONG MHI_READY_POLL_MS = 25;
constexpr ULONG MHI_READY_POLL_LIMIT_MS = 5000;
constexpr ULONG MHI_READY_HANDLED_WAIT_MS = 5000;

// Timer functions by instance index; only the first instance has them.
constexpr PFN_WDF_TIMER MhiCommandWatchdogTimerTable[MHI_MAX_INSTANCES] = {MhiEvtCommandWatchdogTimer};
constexpr PFN_WDF_TIMER MhiInactivityTimerTable[MHI_MAX_INSTANCES] = {MhiEvtInactivityTimer};

// Copies the configuration and allocates the interrupt-moderation array; an
// allocation failure leaves the array NULL.
void MhiInitializeInstanceConfig(PMHI_INSTANCE instance, const MHI_INSTANCE_CONFIG* config, PUCHAR registerBase) {
    instance->InstanceIndex = config->InstanceIndex;
    instance->DeviceId = config->DeviceId;
    instance->VendorId = config->VendorId;
    instance->RegisterBase = registerBase;
    instance->HostMemBase = config->HostMemBase;
    instance->HostMemSize = config->HostMemSize;
    instance->CommandTimeoutMs = config->DevResetTimer;
    instance->InactivityPeriod = MHI_INITIAL_INACTIVITY_PERIOD_MS;
    instance->InactivityThreshold = config->InactivityThreshold;
    instance->S0IdleExcludeD3 = config->S0IdleExcludeD3;
    instance->BurstMode = config->BurstMode;

    const SIZE_T moderationBytes = MHI_EVENT_RING_ROLES * sizeof(ULONG);
    instance->InterruptModeration = static_cast<PULONG>(MhiOsAllocatePool(moderationBytes));
    if (instance->InterruptModeration == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "interrupt-moderation array allocation failed");
        return;
    }
    MhiOsZeroMemory(instance->InterruptModeration, moderationBytes);
    instance->InterruptModeration[MHI_HW_IN_EVENT_RING] = config->HwInERIntMod;
}

// Allocates the record and registers it under the device's index; a record
// left from an earlier start of the same device is discarded first.
PMHI_INSTANCE MhiCreateInstanceRecord(ULONG index) {
    MhiDiscardInstanceLocked(index);
    auto* instance = static_cast<PMHI_INSTANCE>(MhiOsAllocatePool(sizeof(MHI_INSTANCE)));
    if (instance == nullptr) return nullptr;
    MhiOsZeroMemory(instance, sizeof(MHI_INSTANCE));
    MhiInitializeInstanceReferences(instance);
    MhiPublishInstance(index, instance);
    return instance;
}

MHI_STATUS MhiFailInitialization(PCSTR step) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "instance initialisation failed: %s", step);
    MhiOsReleaseMutex(&MhiGlobals.Mutex);
    return MHI_STATUS_ERROR;
}

// The command watchdog (when its period is not 0) and the inactivity timer.
MHI_STATUS MhiCreateInstanceTimers(PMHI_INSTANCE instance) {
    const ULONG index = instance->InstanceIndex;
    if (instance->CommandTimeoutMs != 0 &&
        (MhiCommandWatchdogTimerTable[index] == nullptr ||
         MhiOsCreateTimer(instance->Device, MhiCommandWatchdogTimerTable[index], &instance->CommandWatchdogTimer) !=
             MHI_STATUS_SUCCESS))
        return MHI_STATUS_ERROR;
    if (MhiInactivityOn(instance) &&
        (MhiInactivityTimerTable[index] == nullptr ||
         MhiOsCreateTimer(instance->Device, MhiInactivityTimerTable[index], &instance->InactivityTimer) !=
             MHI_STATUS_SUCCESS))
        return MHI_STATUS_ERROR;
    return MHI_STATUS_SUCCESS;
}

// Polls MHISTATUS every 25 ms for READY, at most 5 s; the registers are
// logged when the time is spent. The last status read (all ones: link lost).
ULONG MhiPollForReady(PMHI_INSTANCE instance, ULONG status) {
    PMHI_CORE core = &instance->Core;
    ULONG waited = 0;
    while (status != MHI_REG_ALL_ONES && !(status & MHISTATUS_READY) && waited < MHI_READY_POLL_LIMIT_MS) {
        MhiOsDelay(MHI_READY_POLL_MS);
        waited += MHI_READY_POLL_MS;
        status = MhiReadRegister(core, MHI_REG_MHISTATUS);
    }
    if (waited >= MHI_READY_POLL_LIMIT_MS) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_INSTANCE, "no READY within %u ms: the modem's interrupt will bring it",
                    MHI_READY_POLL_LIMIT_MS);
        MhiTraceRegisters(instance);
    }
    return status;
}

// From the start-up wait on: a modem left running is reset first, then READY
// is awaited and handed to the state thread. NULL, or the failed step.
PCSTR MhiBringModemToReady(PMHI_INSTANCE instance) {
    PMHI_CORE core = &instance->Core;
    if ((MhiLoad(&core->CurrentExecEnv) != MHI_EE_PBL || core->ReadySeen) &&
        MhiLoad(&core->MhiState) != MHI_STATE_RESET)
        return nullptr;  // the state thread has taken over
    ULONG status = MhiReadRegister(core, MHI_REG_MHISTATUS);
    if (status == MHI_REG_ALL_ONES) {
        MhiTracePciConfig(core);
        return nullptr;
    }
    const ULONG state = (status >> MHISTATUS_STATE_SHIFT) & MHI_STATE_FIELD_MASK;
    if ((status & MHISTATUS_SYSERR) || state >= MHI_STATE_M0) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_INSTANCE, "modem left in MHI state %u (status 0x%08x): reset", state,
                    status);
        if (MhiResetDevice(instance) != 0) return "modem reset";
        status = MhiReadRegister(core, MHI_REG_MHISTATUS);
        if (status == MHI_REG_ALL_ONES) {
            MhiTracePciConfig(core);
            return "MHISTATUS unreadable after the reset";
        }
    }
    status = MhiPollForReady(instance, status);
    if (status == MHI_REG_ALL_ONES) {  // its READY bit is no READY
        MhiTracePciConfig(core);
        return "MHISTATUS unreadable while waiting for READY";
    }
    if (!(status & MHISTATUS_READY)) return nullptr;
    core->ReadySeen = TRUE;
    if (!MhiPostStateEvent(core, FALSE, 0, MHI_STATE_READY))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "READY not posted");
    const MHI_STATUS handled = MhiOsWaitForEvent(&core->ReadyEvent, MHI_READY_HANDLED_WAIT_MS);
    MhiOsClearEvent(&core->ReadyEvent);
    return handled == MHI_STATUS_SUCCESS ? nullptr : "READY not handled";
}

}  // namespace

MHI_STATUS MhiInitializeInstance(WDFDEVICE device, const MHI_INSTANCE_CONFIG* config, PUCHAR registerBase) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(device);
    if (config->InstanceIndex >= MHI_MAX_INSTANCES) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "instance index %u out of range", config->InstanceIndex);
        return MHI_STATUS_ERROR;
    }
    if (MhiOsWaitForObject(&MhiGlobals.Mutex, MHI_OS_WAIT_FOREVER) != MHI_STATUS_SUCCESS) return MHI_STATUS_ERROR;

    context->Core = nullptr;  // until this instance is set up for operation
    PMHI_INSTANCE instance = MhiCreateInstanceRecord(config->InstanceIndex);
    if (instance == nullptr) return MhiFailInitialization("instance record");
    MhiInitializeInstanceConfig(instance, config, registerBase);
    instance->Device = device;
    PMHI_CORE core = &instance->Core;
    MhiInitializeCore(core, instance, registerBase, context->RegisterLength);
    MhiAttachControlBuffer(core, context);

    if (MhiGetChannelConfig(config->DeviceId, &instance->Layout, &instance->ChannelConfig, &instance->ChannelMap,
                            instance->EventRingRoles, &instance->WorkerThreadMask) != MHI_STATUS_SUCCESS)
        return MhiFailInitialization("channel configuration");
    if (MhiAllocateRingTables(core) != MHI_STATUS_SUCCESS) return MhiFailInitialization("ring tables");

    context->HostMemBase = instance->HostMemBase;
    context->HostMemSize = instance->HostMemSize;

    if (MhiWaitForModemRegisters(core) != MHI_STATUS_SUCCESS) {
        MhiTracePciConfig(core);
        return MhiFailInitialization("MHI registers unreadable");
    }
    // Before the dispatch goes live: the multi-vector handler compares with it.
    instance->BhiVector = context->BhiVector =
        MhiBhiChooseVector(instance->Layout.EventRings, context->MsiMessageCount);
    if (MhiPrepareEngine(core, context->MsiMessageCount) != MHI_STATUS_SUCCESS)
        return MhiFailInitialization("worker-thread queues");
    if (MhiPrepareLineStateSlots(instance, context) != MHI_STATUS_SUCCESS)
        return MhiFailInitialization("line-state slots");
    KeInitializeMutex(&instance->LowPowerMutex, 0);
    if (MhiCreateInstanceTimers(instance) != MHI_STATUS_SUCCESS) return MhiFailInitialization("timers");
    if (MhiStartWorkerThreads(core) != MHI_STATUS_SUCCESS) return MhiFailInitialization("worker threads");
    if (!MhiPostStateEvent(core, FALSE, 0, MHI_STATE_RESET)) return MhiFailInitialization("RESET state event");
    MhiPrepareCoreForOperation(core);
    instance->LowPower = TRUE;  // self-managed I/O initialisation takes the power reference
    context->Core = instance;   // the bus and control interfaces see the instance from here on
    if (MhiReadRegister(core, MHI_REG_EXECENV) == MHI_REG_ALL_ONES) {
        MhiTracePciConfig(core);
        return MhiFailInitialization("EXECENV unreadable");
    }

    MhiBhiInitialize(device);  // a block outside the registers leaves image download refused

    if (PCSTR failed = MhiBringModemToReady(instance)) return MhiFailInitialization(failed);

    MhiStore(&core->LinkWatched, static_cast<UCHAR>(1));  // the start-up waits read all ones on their own terms
    instance->Counted = TRUE;
    InterlockedIncrement(&MhiGlobals.InstanceCount);
    MhiOsReleaseMutex(&MhiGlobals.Mutex);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_INSTANCE, "instance %u initialised (device 0x%04X)",
                config->InstanceIndex, config->DeviceId);
    return MHI_STATUS_SUCCESS;
}
