// The versioned bus interface: the six records, their registration as query
// interfaces, and the slots that read instance data.
#pragma once

#include "MhiInstance.h"

#include <wdf/wdf.h>

MHI_STATUS MhiFillBusInterfaceV1(PMHI_BUS_INTERFACE_V1 record);
MHI_STATUS MhiFillBusInterfaceV2(PMHI_BUS_INTERFACE_V2 record);
MHI_STATUS MhiFillBusInterfaceV3(PMHI_BUS_INTERFACE_V3 record);
MHI_STATUS MhiFillBusInterfaceV4(PMHI_BUS_INTERFACE_V4 record);
MHI_STATUS MhiFillBusInterfaceV5(PMHI_BUS_INTERFACE_V5 record);
MHI_STATUS MhiFillBusInterfaceV6(PMHI_BUS_INTERFACE_V6 record);

// Registers V1 to V6 on `device` (the bus device or a child) with Context =
// the bus device: copied to each requester, not forwarded. The first failure
// is returned.
NTSTATUS MhiAddBusInterfaces(WDFDEVICE device, WDFDEVICE busDevice);

// Slots.
MHI_STATUS MhiGetInstance(MHI_INSTANCE_HANDLE* instance, PULONG count);
MHI_STATUS MhiGetHostMemWindow(MHI_INSTANCE_HANDLE instance, PMHI_HOST_MEM_WINDOW window);
// The line-state service is not part of this driver build: 7 for any channel.
MHI_STATUS MhiSetModemSignals(MHI_CHANNEL_HANDLE channel, ULONG bits);
NTSTATUS MhiGetOsVersion(PMHI_OS_VERSION version);
MHI_STATUS MhiGetPciIds(MHI_INSTANCE_HANDLE instance, PULONG vendorId, PULONG deviceId);
MHI_STATUS MhiFindInstanceByDevice(WDFDEVICE device, MHI_INSTANCE_HANDLE* instance);
MHI_STATUS MhiGetDmaAdapters(MHI_INSTANCE_HANDLE instance, PULONG alignment, PVOID reserved, PDMA_ADAPTER* readAdapter,
                             PDMA_ADAPTER* writeAdapter);
MHI_STATUS MhiGetSerialNumber(MHI_INSTANCE_HANDLE instance, PULONG serialNumber);
// InterfaceReference and InterfaceDereference of every version: a client's
// copy keeps the bus device's removal waiting (MhiWaitForInterfaceReferences)
// until it is given back, so the code and the records it reaches stay.
void MhiInterfaceReference(PVOID context);
void MhiInterfaceDereference(PVOID context);

// Release-hardware, once the clients were told their requests are back:
// waits without limit for the copies still held, tracing every
// MHI_INTERFACE_WAIT_TRACE_MS.
constexpr ULONG MHI_INTERFACE_WAIT_TRACE_MS = 5000;
void MhiWaitForInterfaceReferences(PDEVICE_CONTEXT context);
