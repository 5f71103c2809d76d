// Start and stop of the bus device: resources, register space, registry
// configuration, the execution-environment callback object and the instance.
#pragma once

#include "MhiDevice.h"

EVT_WDF_DEVICE_PREPARE_HARDWARE MhiEvtDevicePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE MhiEvtDeviceReleaseHardware;
NTSTATUS MhiInitializeHardware(WDFDEVICE device);
