// MSI interrupt objects of the bus device and their ISR and DPC.
#pragma once

#include "MhiDevice.h"

// Creates one interrupt object and records `messageIndex` in its context.
NTSTATUS MhiCreateMsiInterrupt(WDFDEVICE device, PWDF_INTERRUPT_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes,
                               WDFINTERRUPT* interrupt, ULONG messageIndex);
// One interrupt object per MSI message of the descriptor pair.
NTSTATUS MhiCreateMsiInterrupts(WDFDEVICE device, PDEVICE_CONTEXT deviceContext, PCM_PARTIAL_RESOURCE_DESCRIPTOR raw,
                                PCM_PARTIAL_RESOURCE_DESCRIPTOR translated);

EVT_WDF_INTERRUPT_ISR MhiEvtInterruptIsr;
EVT_WDF_INTERRUPT_DPC MhiEvtInterruptDpc;
EVT_WDF_INTERRUPT_ENABLE MhiEvtInterruptEnable;
EVT_WDF_INTERRUPT_DISABLE MhiEvtInterruptDisable;
