// The two static child devices of the bus device: MHI_CHILD_UDE (USB device
// emulation binds there) and MHI_CHILD_QMUX (a QMI function driver with the
// QMI pipe filter). Each offers the bus interface and the parent's PCI
// interfaces and forwards device-control requests to the bus device's queue.
#pragma once

#include "MhiInstance.h"

#include <wdf/wdf.h>

constexpr ULONG MHI_CHILD_HARDWARE_ID_CHARS = 256;
constexpr ULONG MHI_NO_CHILD_SERIAL = 255;
constexpr LCID MHI_CHILD_LOCALE = 1033;

struct CHILD_PDO_DEVICE_CONTEXT {
    ULONG Serial;
    ULONG Index;  // MHI_CHILD
    WDFDEVICE Parent;
    WDFQUEUE Queue;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(CHILD_PDO_DEVICE_CONTEXT, MhiGetChildContext)

// Bit MHI_CHILD_UDE creates MHI_CHILD_UDE; bit MHI_CHILD_QMUX creates
// MHI_CHILD_QMUX once mission mode allowed it. 0, or 1 when a creation failed
// (the row keeps its state so that the next request tries again).
ULONG MhiCreateChildDevices(PMHI_INSTANCE instance, ULONG mask);
// Removes the present children: 0, or 1 when a removal failed.
ULONG MhiRemoveChildDevices(PMHI_INSTANCE instance);
// The driver-wide serial counter; MHI_NO_CHILD_SERIAL when the mutex was not obtained.
ULONG MhiNextChildSerial();

NTSTATUS MhiAddChildPdo(WDFDEVICE busDevice, ULONG childIndex, ULONG serial);
NTSTATUS MhiCreateChildPdo(WDFDEVICE busDevice, PCUNICODE_STRING hardwareId, ULONG childIndex, ULONG serial);
NTSTATUS MhiAddChildQueryInterfaces(WDFDEVICE busDevice, WDFDEVICE child);
// STATUS_SUCCESS whether or not a child had the serial.
NTSTATUS MhiRemoveChildPdo(WDFDEVICE busDevice, ULONG serial);

EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL MhiChildEvtIoDeviceControl;
// The child leaves (before its driver can be unloaded): its row is told no more.
EVT_WDF_DEVICE_CONTEXT_CLEANUP MhiChildEvtCleanup;
