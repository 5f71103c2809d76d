// Power policy of the net adapter device: power capabilities and S0 idle
// with wake, arming and disarming for wake from S0, the user-presence
// setting and the power events that switch the idle time-out.
#pragma once

#include "ZNetDevice.h"

#include <netadapter/netadaptercx.h>

constexpr ULONG ZNET_IDLE_TIMEOUT_MIN = 10;
constexpr ULONG ZNET_IDLE_TIMEOUT_MAX = 60000;
constexpr ULONG ZNET_IDLE_TIMEOUT_LOW_DEFAULT = 1000;
constexpr ULONG ZNET_IDLE_TIMEOUT_HIGH_DEFAULT = 2000;

// ZNET_POWER_EVENT types.
enum ZNET_POWER_EVENT_TYPE : ULONG {
    ZNetPowerEventUserPresent = 0,
    ZNetPowerEventUserNotPresent = 1,
    ZNetPowerEventUserInactive = 2,
    ZNetPowerEventDataActive = 3,
    ZNetPowerEventArmedD0Exit = 4,
};

// At device creation.
NTSTATUS ZNetInitPowerManagement(WDFDEVICE device);
void ZNetSetPowerPolicyCallbacks(PWDFDEVICE_INIT deviceInit);
// Queues a power event for the work item; one that cannot be allocated is traced and lost.
void ZNetQueuePowerEvent(WDFDEVICE device, ZNET_POWER_EVENT_TYPE type);

EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT ZNetEvtDeviceSelfManagedIoInit;
EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP ZNetEvtDeviceSelfManagedIoCleanup;
EVT_WDF_DEVICE_ARM_WAKE_FROM_S0 ZNetEvtDeviceArmWakeFromS0;
EVT_WDF_DEVICE_DISARM_WAKE_FROM_S0 ZNetEvtDeviceDisarmWakeFromS0;
EVT_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED ZNetEvtDeviceWakeFromS0Triggered;
EVT_WDF_DEVICE_ARM_WAKE_FROM_SX ZNetEvtDeviceArmWakeFromSx;
EVT_WDF_DEVICE_DISARM_WAKE_FROM_SX ZNetEvtDeviceDisarmWakeFromSx;
EVT_NET_DEVICE_PREVIEW_WAKE_SOURCE ZNetEvtDevicePreviewWakeSource;
POWER_SETTING_CALLBACK ZNetPowerSettingCb;
EVT_WDF_WORKITEM ZNetEvtPowerWorkItem;
