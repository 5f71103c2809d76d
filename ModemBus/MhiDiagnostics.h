// The diagnostic I/O controls of the control device (function codes
// 0xA00-0xA20): one table row per code with its exact buffer sizes, the
// records they return and the pokes they make at the MHI engine.
#pragma once

#include "MhiDevice.h"

#include <mhi/mhiioctl.h>

// One diagnostic request while it is handled. Buffers are the request's own
// (METHOD_BUFFERED: input and output share one system buffer, so the number
// in the input text is parsed before the output is zeroed).
struct MHI_DIAG_REQUEST {
    WDFREQUEST Request;
    ULONG IoControlCode;
    PDEVICE_CONTEXT Context;
    PMHI_INSTANCE Instance;
    PMHI_CORE Core;
    PVOID Output;    // exactly the row's output size, zeroed; NULL when it has none
    ULONG Number;    // channel or event ring from the input text
    ULONG_PTR Information;
    BOOLEAN Completed;  // the handler completed the request itself
};
using PMHI_DIAG_REQUEST = MHI_DIAG_REQUEST*;

// The diagnostic group: completes the request.
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL MhiHandleDiagnosticIoctl;

// Completes a request whose handler must finish something after it (a lock
// released, announcements held back).
void MhiDiagComplete(PMHI_DIAG_REQUEST request, NTSTATUS status);

// Records (MhiDiagRecords.cpp). Each fills r->Output and sets the information.
NTSTATUS MhiDiagGetBusInterfaceV1(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagGetBusInterfaceV2(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagGetExecEnv(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagGetInstanceMask(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagGetStatus(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagGetCounters(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagClearCounters(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagGetCommandRing(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagGetChannelInfo(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagGetEventRingInfo(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagGetDoorbellModeInfo(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagGetThreadStates(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagGetRegisters(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagGetPcieLinkStatus(PMHI_DIAG_REQUEST r);

// Actions (MhiDiagActions.cpp).
NTSTATUS MhiDiagTriggerEdl(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagSocReset(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagPostSysErr(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagPostReady(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagSetM3(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagEnterLowPower(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagExitLowPower(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagResetChannel(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagRingChannelDoorbell(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagRingEventDoorbell(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagRequestM0(PMHI_DIAG_REQUEST r);
NTSTATUS MhiDiagDeviceWake(PMHI_DIAG_REQUEST r);

// A register read; all ones (the link is lost) is handled as link loss:
// configuration header logged, state and EE 255, 255 announced, children removed.
ULONG MhiDiagReadRegister(PMHI_INSTANCE instance, ULONG offset);
