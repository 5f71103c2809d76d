// Creation of the MHI instance at prepare-hardware.
#include "MhiDevice.h"
#include "MhiDriver.h"
#include "MhiEngineHooks.h"
#include "MhiEvents.h"
#include "MhiRings.h"
#include "MhiTrace.h"
#include "MhiWorker.h"
#include "src/MhiOS.h"

namespace {

constexpr ULONG MHI_HW_IN_EVENT_RING = 2;  // the event ring of channels 101 and 104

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
    MhiGlobals.Instances[index] = instance;
    return instance;
}

MHI_STATUS MhiFailInitialization(PCSTR step) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "instance initialisation failed: %s", step);
    MhiOsReleaseMutex(&MhiGlobals.Mutex);
    return MHI_STATUS_ERROR;
}

}  // namespace

MHI_STATUS MhiInitializeInstance(WDFDEVICE device, const MHI_INSTANCE_CONFIG* config, PUCHAR registerBase) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(device);
    if (config->InstanceIndex >= MHI_MAX_INSTANCES) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "instance index %u out of range", config->InstanceIndex);
        return MHI_STATUS_ERROR;
    }
    if (MhiOsWaitForObject(&MhiGlobals.Mutex, MHI_OS_WAIT_FOREVER) != MHI_STATUS_SUCCESS) return MHI_STATUS_ERROR;

    context->Core = nullptr;  // until this instance is complete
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
    if (MhiPrepareEngine(core, context->MsiMessageCount) != MHI_STATUS_SUCCESS)
        return MhiFailInitialization("worker-thread queues");
    if (MhiStartWorkerThreads(core) != MHI_STATUS_SUCCESS) return MhiFailInitialization("worker threads");
    if (!MhiPostStateEvent(core, FALSE, 0, MHI_STATE_RESET)) return MhiFailInitialization("RESET state event");
    MhiPrepareCoreForOperation(core);
    if (MhiReadRegister(core, MHI_REG_EXECENV) == MHI_REG_ALL_ONES) {
        MhiTracePciConfig(core);
        return MhiFailInitialization("EXECENV unreadable");
    }

    context->Core = instance;
    instance->Counted = TRUE;
    InterlockedIncrement(&MhiGlobals.InstanceCount);
    MhiOsReleaseMutex(&MhiGlobals.Mutex);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_INSTANCE, "instance %u initialised (device 0x%04X)",
                config->InstanceIndex, config->DeviceId);
    return MHI_STATUS_SUCCESS;
}
