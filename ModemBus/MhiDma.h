// DMA enablers and the common buffers the bus device allocates from them.
#pragma once

#include "MhiDevice.h"

// Creates the record's enabler with its alignment and maximum length.
NTSTATUS MhiCreateDmaEnabler(WDFDEVICE device, PMHI_COMMON_BUFFER record);
// Allocates and zeroes `length` bytes; STATUS_UNSUCCESSFUL when the record has no enabler.
NTSTATUS MhiAllocateCommonBuffer(PMHI_COMMON_BUFFER record, ULONG length);
// Deletes the record's common buffer, if any; the enabler stays.
void MhiDeleteCommonBuffer(PMHI_COMMON_BUFFER record);
// Parameters of a line-state pool; MHI_STATUS_ERROR only for a missing output.
MHI_STATUS MhiGetLineStatePoolParams(PULONG alignment, PULONG maximumLength, PULONG size);
// The client DMA enabler returned to bus-interface clients.
NTSTATUS MhiCreateClientDmaEnabler(WDFDEVICE device, PDEVICE_CONTEXT deviceContext);
