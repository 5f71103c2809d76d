// The MHI instance of one modem device and the driver-wide instance registry:
// index allocation, counting, release, teardown and the power helpers the
// PnP and power callbacks use.
#pragma once

#include "MhiConfig.h"
#include "MhiCore.h"

#include <wdf/wdf.h>

constexpr ULONG MHI_MAX_INSTANCES = 32;
constexpr ULONG MHI_NO_INSTANCE_INDEX = 255;
// Mask value the allocator reports when it gives no index.
constexpr ULONG MHI_INSTANCE_MASK_EXHAUSTED = 0xFFF00000;
// Inactivity period before mission mode.
constexpr ULONG64 MHI_INITIAL_INACTIVITY_PERIOD_MS = 5000;

struct DEVICE_CONTEXT;
using PDEVICE_CONTEXT = DEVICE_CONTEXT*;

enum MHI_CHILD_STATE : ULONG {
    MHI_CHILD_NEVER_CREATED = 0,
    MHI_CHILD_PRESENT = 1,
    MHI_CHILD_REMOVED = 2,
};

// One child device and the execution-environment callback registered for it.
struct MHI_EXEC_ENV_ROW {
    ULONG ChildSerial;
    volatile ULONG ChildState;  // MHI_CHILD_STATE
    MHI_EXEC_ENV_CALLBACK Callback;
    PVOID Context;
    MHI_RUNDOWN Calls;  // open while the child is present: the announcements in progress
    PKTHREAD volatile Caller;  // the thread of the latest call, which closing must not wait for
};

// One modem's MHI state: the configuration copied at initialisation, the
// channel configuration of its family and the engine state.
struct MHI_INSTANCE {
    // Configuration.
    ULONG InstanceIndex;
    ULONG DeviceId;
    ULONG VendorId;
    volatile ULONG MhiVersion;  // written at every READY, read by the status request
    PUCHAR RegisterBase;
    ULONG64 HostMemBase;
    ULONG64 HostMemSize;
    PULONG InterruptModeration;  // MHI_EVENT_RING_ROLES entries; entry 2 is HwInERIntMod
    ULONG64 CommandTimeoutMs;    // MhiDevResetTimer
    ULONG64 InactivityPeriod;
    ULONG64 InactivityThreshold;
    ULONG S0IdleExcludeD3;
    ULONG BurstMode;

    // Channel configuration.
    PMHI_CHANNEL_CONFIG ChannelConfig;  // MHI_CHANNEL_SLOTS records
    const ULONG* ChannelMap;            // MHI_CHANNEL_SLOTS entries
    ULONG EventRingRoles[MHI_EVENT_RING_ROLES];
    MHI_RING_LAYOUT Layout;
    ULONG BhiVector;
    ULONG WorkerThreadMask;

    // Engine state.
    WDFDEVICE Device;
    KSPIN_LOCK LowPowerLock;
    BOOLEAN LowPower;  // the driver has let the framework idle the device
    KMUTEX LowPowerMutex;  // one low-power transition at a time (S0-idle changes need PASSIVE_LEVEL)
    WDFTIMER InactivityTimer;
    BOOLEAN InactivityTimerArmed;
    WDFTIMER CommandWatchdogTimer;
    BOOLEAN CommandWatchdogArmed;
    ULONG WatchedCommandType;  // the command the watchdog waits for (its element type), and its slot
    ULONG WatchedCommandSlot;
    volatile LONG64 ResumeIdleCalls;  // power references released (diagnostics)
    volatile LONG64 StopIdleCalls;    // power references taken

    // Registry bookkeeping: set when initialisation completed and counted this instance.
    BOOLEAN Counted;
    volatile UCHAR TornDown;  // release-hardware began: the bus interface no longer hands it out
    // Every slot of the bus interface holds this while it works; run down
    // once the instance is going (surprise removal, a failed device,
    // release-hardware).
    MHI_RUNDOWN Rundown;
    // The registry's reference and one per open channel: the record and its
    // channel records outlive release-hardware until the last is gone.
    volatile LONG RecordReferences;

    // Announcements, child devices and channel ownership.
    MHI_EXEC_ENV_ROW ExecEnvRows[MHI_CHILD_COUNT];  // index = MHI_CHILD
    KSPIN_LOCK ExecEnvRowLock;  // pairs a row's callback with its context
    volatile UCHAR QmuxChildAllowed;  // set at the first mission mode
    volatile ULONG MissionModeFlags;  // 0 until the first mission mode
    volatile UCHAR AnnounceHold;      // callback-object announcements held after the EDL trigger
    ULONG OpenChannels;               // under the driver-wide mutex

    // The MHI engine: rings, contexts, doorbells, dispatch, worker threads.
    MHI_CORE Core;
};
using PMHI_INSTANCE = MHI_INSTANCE*;

// Takes the lowest free index. `mask` receives the new mask, or
// MHI_INSTANCE_MASK_EXHAUSTED when no index was given.
// Inactivity handling is on once mission mode set its period; read by every engine thread.
inline BOOLEAN MhiInactivityOn(const MHI_INSTANCE* instance) { return MhiLoad(&instance->InactivityPeriod) != 0; }

// The channel's slot; MHI_NO_SLOT for a number of 128 or more or a channel the family lacks.
inline ULONG MhiChannelSlot(const MHI_INSTANCE* instance, ULONG channel) {
    return channel < MHI_CHANNEL_SLOTS ? instance->ChannelMap[channel] : MHI_NO_SLOT;
}

void MhiAllocateInstanceIndex(PULONG index, PULONG mask);
// The number of registered, fully initialised instances (read without the mutex).
void MhiGetInstanceCount(PULONG count);
// Device cleanup: frees the device's instance record and gives its index back.
void MhiReleaseInstance(PDEVICE_CONTEXT deviceContext);
// Release-hardware: refuses the bus interface's slots from now on, waits for
// those at work, frees what the instance built and hands every channel still
// open its requests back; the record stays until MhiReleaseInstance and the
// last channel close.
void MhiTeardownInstance(PMHI_INSTANCE instance);
// Takes back the driver's power reference when the device was let idle.
void MhiLeaveRuntimeIdle(PMHI_INSTANCE instance);
// Stops the inactivity timer and the command watchdog when they are armed.
void MhiStopInstanceTimers(PMHI_INSTANCE instance);

// Creates and registers the device's instance at prepare-hardware, under the
// driver-wide mutex: 0 when it is created and counted, 1 on any failure (what
// was built stays for release-hardware and device cleanup to free).
MHI_STATUS MhiInitializeInstance(WDFDEVICE device, const MHI_INSTANCE_CONFIG* config, PUCHAR registerBase);

// Caller holds the driver-wide mutex: removes and frees the instance registered
// under `index`, uncounting it when its initialisation had counted it.
void MhiDiscardInstanceLocked(ULONG index);
