// Execution-environment changes and their announcement.
#include "MhiExecEnvChange.h"

#include "MhiChildren.h"
#include "MhiCommand.h"
#include "MhiDevice.h"
#include "MhiEngineHooks.h"
#include "MhiLineState.h"
#include "MhiLowPower.h"
#include "MhiReference.h"
#include "MhiRings.h"
#include "MhiTrace.h"
#include "src/MhiOS.h"

#include <initializer_list>

namespace {

// Child selections are bit masks: the child in row n is bit 1 << n, so one call can ask for
// several children.
constexpr ULONG MHI_CHILD_MASK_UDE = 1u << MHI_CHILD_UDE;
constexpr ULONG MHI_CHILD_MASK_BOTH = (1u << MHI_CHILD_UDE) | (1u << MHI_CHILD_QMUX);

// Translates the channel number to a slot first, because START and the per-channel arrays go by
// slot. A failure is only logged, so a caller's loop carries on with its next channel.
void MhiStartChannel(PMHI_INSTANCE instance, ULONG channel) {
    const ULONG slot = MhiChannelSlot(instance, channel);
    if (slot >= MHI_CHANNEL_SLOTS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EXECENV, "channel %u not in this family: not started", channel);
        return;
    }
    const ULONG result = MhiSendChannelCommand(&instance->Core, MHI_COMMAND_START, slot, MHI_OS_WAIT_FOREVER);
    if (result != MHI_STATUS_SUCCESS)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EXECENV, "START of channel %u failed (%u)", channel, result);
}

// The environment number itself travels as the first callback argument, widened to pointer size.
// It is a value and not an address, so receivers must not dereference it. Without a device or an
// object the announcement is dropped with a warning.
void MhiNotifyCallbackObject(PMHI_INSTANCE instance, ULONG executionEnvironment) {
    WDFDEVICE device = instance->Device;
    PCALLBACK_OBJECT object = device != nullptr ? MhiGetDeviceContext(device)->ExecEnvCallback : nullptr;
    if (object == nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_EXECENV, "no callback object: %s reaches the child rows only",
                    MhiExecEnvName(executionEnvironment));
        return;
    }
    ExNotifyCallback(object, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(executionEnvironment)), nullptr);
}

// Queues the delayed announcement instead of waiting here, since the wait lasts 8000 ms and would
// stall the thread that announces. If the work item cannot be created, the announcement is lost
// and only a log line remains.
void MhiScheduleEdlAnnouncement(PMHI_INSTANCE instance) {
    WDFDEVICE device = instance->Device;
    if (device == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EXECENV, "delayed 255 not scheduled: no bus device %!STATUS!",
                    STATUS_INVALID_PARAMETER);
        return;
    }
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, MhiEvtEdlNotifyWorkItem);
    config.AutomaticSerialization = TRUE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The device as parent gives the handler its way back to the device context and ties the work
    // item's lifetime to the device.
    attributes.ParentObject = device;
    WDFWORKITEM workItem = nullptr;
    const NTSTATUS status = WdfWorkItemCreate(&config, &attributes, &workItem);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EXECENV, "delayed 255 not scheduled %!STATUS!", status);
        return;
    }
    WdfWorkItemEnqueue(workItem);
}

// The PBL: the modem was reset underneath the host (or the link is gone).
void MhiEnterPrimaryBootLoader(PMHI_INSTANCE instance) {
    PMHI_CORE core = &instance->Core;
    // Leaving MHI_STATE_SYS_ERR here is what lets later environments in again:
    // MhiProcessExecEnvChange ignores everything but the PBL while that state stands.
    MhiStore(&core->MhiState, static_cast<ULONG>(MHI_STATE_RESET));
    MhiStore(&core->CurrentExecEnv, static_cast<ULONG>(MHI_EE_PBL));
    // Only configured slots get their doorbell mode set back to 1; unconfigured ones are left
    // untouched.
    for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot)
        if (instance->ChannelConfig[slot].Direction != MHI_CHANNEL_UNCONFIGURED)
            MhiStore(&core->DoorbellMode[slot], static_cast<UCHAR>(1));
    core->ReadySeen = FALSE;
    // A PCI Express device that no longer answers reads as all ones, so this value means a lost
    // link and not a real status.
    if (MhiReadRegister(core, MHI_REG_MHISTATUS) == MHI_REG_ALL_ONES) MhiHandleLinkLoss(instance);
}

void MhiRecordExecEnv(PMHI_INSTANCE instance, ULONG executionEnvironment) {
    MhiStore(&instance->Core.CurrentExecEnv, executionEnvironment);
}

// Every environment but mission mode: announced first, then handled.
void MhiHandleOtherExecEnv(PMHI_INSTANCE instance, ULONG ee) {
    MhiNotifyExecEnv(instance, ee);
    switch (ee) {
    case MHI_EE_PBL:
        MhiEnterPrimaryBootLoader(instance);
        break;
    case MHI_EE_SBL:
        // Recorded before the channels start and the child appears, so a client that asks for the
        // current environment from then on gets the new one.
        MhiRecordExecEnv(instance, ee);
        MhiStartSblChannels(instance);
        MhiCreateChildDevices(instance, MHI_CHILD_MASK_UDE);
        break;
    case MHI_EE_EDL:
        MhiRecordExecEnv(instance, ee);
        MhiCreateChildDevices(instance, MHI_CHILD_MASK_UDE);
        break;
    case MHI_EE_FP:
        MhiRecordExecEnv(instance, ee);
        MhiStartFlashProgrammerChannels(instance);
        MhiCreateChildDevices(instance, MHI_CHILD_MASK_UDE);
        break;
    // These environments start no channels and create no children; the host only remembers them.
    case MHI_EE_RDDM: case MHI_EE_WFW: case MHI_EE_PT: case MHI_EE_UEFI:
        MhiRecordExecEnv(instance, ee);
        break;
    // An unknown number still reaches the listeners, but CurrentExecEnv keeps its old value, so
    // the next change is compared with the last environment recorded.
    default:
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_EXECENV, "EE %u announced, not recorded", ee);
        break;
    }
}

}  // namespace

// Decides in order: the fall from flash programmer to emergency download, then the error state,
// then mission mode against all the rest. The first two return without recording the new
// environment.
void MhiProcessExecEnvChange(PMHI_INSTANCE instance, ULONG ee) {
    PMHI_CORE core = &instance->Core;
    const ULONG recorded = MhiLoad(&core->CurrentExecEnv);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EXECENV, "EE %s -> %s", MhiExecEnvName(recorded), MhiExecEnvName(ee));
    if (recorded == MHI_EE_FP && ee == MHI_EE_EDL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EXECENV, "flash programmer fell back to emergency download");
        // Announced while the children are still there, because a row is called only while its
        // child is present; after the removal nobody would hear it through the rows.
        MhiNotifyExecEnv(instance, MHI_EE_ERROR);
        MhiRemoveChildDevices(instance);
        // Marks the device failed and asks for a restart, so that it is enumerated and started
        // afresh instead of going on in this state.
        if (instance->Device != nullptr) WdfDeviceSetFailed(instance->Device, WdfDeviceFailedAttemptRestart);
        return;
    }
    // Out of step with the modem (a failed recovery, a lost link) the host
    // enters no environment; the modem's PBL or the next recovery brings it back.
    if (MhiLoad(&core->MhiState) == MHI_STATE_SYS_ERR && ee != MHI_EE_PBL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EXECENV, "EE %s ignored in the error state", MhiExecEnvName(ee));
        return;
    }
    if (ee != MHI_EE_AMSS) {
        MhiHandleOtherExecEnv(instance, ee);
        return;
    }
    // Must come before MhiEnterMissionMode, which announces whatever CurrentExecEnv holds. Mission
    // mode is handled first and announced last, the reverse of the other environments.
    MhiRecordExecEnv(instance, ee);
    MhiStartMissionModeChannels(instance);
    if (MhiOpenLineStateChannels(instance) != 0)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EXECENV, "line-state service not up; mission mode goes on");
    MhiEnterMissionMode(instance);
}

void MhiStartSblChannels(PMHI_INSTANCE instance) {
    for (ULONG channel : {2u, 3u, 25u}) MhiStartChannel(instance, channel);
}

void MhiStartFlashProgrammerChannels(PMHI_INSTANCE instance) {
    for (ULONG channel : {34u, 35u}) MhiStartChannel(instance, channel);
}

void MhiStartMissionModeChannels(PMHI_INSTANCE instance) {
    // Walks the slots directly, so no translation from channel number is needed and the family's
    // own configuration decides which channels start.
    for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot) {
        const MHI_CHANNEL_CONFIG& config = instance->ChannelConfig[slot];
        if (config.Direction == MHI_CHANNEL_UNCONFIGURED) continue;
        const ULONG channel = config.ChannelNumber;
        // These five belong to the SBL set (2, 3, 25) and the flash programmer set (34, 35), which
        // their own functions start. A channel added to either set has to be added here too.
        if (channel == 2 || channel == 3 || channel == 25 || channel == 34 || channel == 35) continue;
        const ULONG result = MhiSendChannelCommand(&instance->Core, MHI_COMMAND_START, slot, MHI_OS_WAIT_FOREVER);
        if (result != MHI_STATUS_SUCCESS)
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_EXECENV, "START of slot %u failed (%u)", slot, result);
    }
}

void MhiEnterMissionMode(PMHI_INSTANCE instance) {
    // Set before any child is created, because MhiGetMissionModeFlags fails while the value is 0
    // and a child's driver may ask as soon as it starts.
    MhiStore(&instance->MissionModeFlags, MHI_MISSION_MODE_FLAGS);
    MhiCreateChildDevices(instance, MHI_CHILD_MASK_UDE);
    // Has to precede the next call, the first one whose mask includes the QMUX child.
    MhiStore(&instance->QmuxChildAllowed, static_cast<UCHAR>(1));
    MhiCreateChildDevices(instance, MHI_CHILD_MASK_BOTH);
    // A nonzero period is what MhiInactivityOn tests, so this store turns inactivity handling on.
    // With a threshold of 0 it stays off.
    MhiStore(&instance->InactivityPeriod, instance->InactivityThreshold);
    MhiNotifyExecEnv(instance, MhiLoad(&instance->Core.CurrentExecEnv));
}

void MhiNotifyExecEnv(PMHI_INSTANCE instance, ULONG ee) {
    if (instance == nullptr) return;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EXECENV, "announcing %s", MhiExecEnvName(ee));
    // The rows hear of the change whether or not announcements are held; the hold covers the
    // callback object alone.
    for (ULONG row = MHI_CHILD_UDE; row < MHI_CHILD_COUNT; ++row) MhiCallExecEnvRow(instance, row, ee);
    // Read once, so both decisions below use the same answer: the flash programmer announcement
    // that ends the hold is itself still kept from the callback object.
    const BOOLEAN held = __atomic_load_n(&instance->AnnounceHold, __ATOMIC_SEQ_CST) != 0;
    if (!held)
        MhiNotifyCallbackObject(instance, ee);
    else
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EXECENV, "callback object not told of %s: held", MhiExecEnvName(ee));
    if (held && ee == MHI_EE_FP) {
        // Cleared before the work item is queued, so announcements after this one reach the
        // callback object at once, even during the delay.
        __atomic_store_n(&instance->AnnounceHold, static_cast<UCHAR>(0), __ATOMIC_SEQ_CST);
        MhiScheduleEdlAnnouncement(instance);
    }
}

void MhiHoldExecEnvAnnouncements(PMHI_INSTANCE instance) {
    __atomic_store_n(&instance->AnnounceHold, static_cast<UCHAR>(1), __ATOMIC_SEQ_CST);
}

// Runs at PASSIVE_LEVEL on a system worker thread, where the long delay is allowed. It notifies
// the callback object directly, so the child rows do not hear this MHI_EE_ERROR.
void MhiEvtEdlNotifyWorkItem(WDFWORKITEM workItem) {
    WDFDEVICE device = static_cast<WDFDEVICE>(WdfWorkItemGetParentObject(workItem));
    PDEVICE_CONTEXT context = MhiGetDeviceContext(device);
    MhiOsDelay(MHI_EDL_ANNOUNCE_DELAY_MS);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EXECENV, "announcing MHI_EE_ERROR after the emergency-download trigger");
    if (context->ExecEnvCallback != nullptr)
        ExNotifyCallback(context->ExecEnvCallback, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(MHI_EE_ERROR)), nullptr);
}

// The read-only form (no callback) leaves the row as it is: a client that
// only asks for the environment must not silence the row's owner.
MHI_STATUS MhiRegisterExecEnvCallback(MHI_INSTANCE_HANDLE instance, ULONG row, MHI_EXEC_ENV_CALLBACK callback,
                                      PULONG currentEnvironment, PVOID context) {
    // A call must ask for something: a callback to register, a place for the current environment,
    // or both. The row is checked because it indexes ExecEnvRows.
    if (instance == nullptr || (callback == nullptr && currentEnvironment == nullptr) || row >= MHI_CHILD_COUNT) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EXECENV, "EE callback registration refused (row %u)", row);
        return MHI_STATUS_ERROR;
    }
    // Keeps the instance from being run down while its fields are used. Every path after a
    // successful entry must reach MhiLeaveInstance, or teardown waits forever.
    if (MhiEnterInstance(instance) != MHI_STATUS_SUCCESS) return MHI_STATUS_ERROR;
    if (currentEnvironment != nullptr) *currentEnvironment = MhiLoad(&instance->Core.CurrentExecEnv);
    if (callback != nullptr) {
        KIRQL irql;
        // Callback and context are replaced under one lock, so that a new callback is not paired
        // with the previous owner's context.
        KeAcquireSpinLock(&instance->ExecEnvRowLock, &irql);
        instance->ExecEnvRows[row].Callback = callback;
        instance->ExecEnvRows[row].Context = context;
        KeReleaseSpinLock(&instance->ExecEnvRowLock, irql);
    }
    MhiLeaveInstance(instance);
    return MHI_STATUS_SUCCESS;
}

// Fails until mission mode has been entered once, so a caller can tell "not yet" from real flags.
// On failure the caller's variable is left unwritten.
MHI_STATUS MhiGetMissionModeFlags(MHI_INSTANCE_HANDLE instance, LONG row, PULONG flags) {
    if (instance == nullptr || row > 1) return MHI_STATUS_ERROR;
    if (MhiEnterInstance(instance) != MHI_STATUS_SUCCESS) return MHI_STATUS_ERROR;
    const ULONG value = MhiLoad(&instance->MissionModeFlags);
    // The value is already copied, so the instance can be left before the result is checked.
    MhiLeaveInstance(instance);
    if (flags == nullptr || value == 0) return MHI_STATUS_ERROR;
    *flags = value;
    return MHI_STATUS_SUCCESS;
}
