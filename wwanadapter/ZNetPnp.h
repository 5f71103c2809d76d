// PnP and power of the net adapter device: the MBIM channel client opened
// at prepare-hardware and closed at release-hardware, started at D0 entry
// in mission mode, stopped at D0 exit and when the modem leaves mission mode.
#pragma once

#include "ZNetDevice.h"

void ZNetSetPnpPowerCallbacks(PWDFDEVICE_INIT deviceInit);

EVT_WDF_DEVICE_PREPARE_HARDWARE ZNetEvtDevicePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE ZNetEvtDeviceReleaseHardware;
EVT_WDF_DEVICE_D0_ENTRY ZNetEvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT ZNetEvtDeviceD0Exit;
// The MBIM client's state callback, on its worker thread.
void StateChangeCb(PPCIEIO_CLIENT client, PCIEIO_DEVICE_STATE state, PVOID context);

PCSTR ZNetPowerStateName(WDF_POWER_DEVICE_STATE state);
