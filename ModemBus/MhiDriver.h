// The driver object and the driver-wide state: instance registry and mutex.
#pragma once

#include "MhiInstance.h"

#include <wdf/wdf.h>

struct MHI_MSI_DISPATCH;

// Driver-wide state, zero at load. The mutex guards the count, the mask, the
// table, instance initialisation and every channel open and close.
struct MHI_DRIVER_GLOBALS {
    volatile LONG InstanceCount;  // registered, fully initialised instances
    ULONG InstanceMask;           // bit n set while index n is held by a device
    PMHI_INSTANCE Instances[MHI_MAX_INSTANCES];
    KMUTEX Mutex;
    KSPIN_LOCK RegistryLock;  // also guards Instances: slots check handles under it at any IRQL
    ULONG ChildSerial;                         // next serial given to a child device
    MHI_MSI_DISPATCH* volatile MsiDispatch;    // active MSI dispatch record, or NULL
};

extern MHI_DRIVER_GLOBALS MhiGlobals;

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject,
                                                                       PUNICODE_STRING registryPath);

EVT_WDF_DRIVER_DEVICE_ADD MhiEvtDriverDeviceAdd;
EVT_WDF_DRIVER_CONTEXT_CLEANUP MhiEvtDriverContextCleanup;
