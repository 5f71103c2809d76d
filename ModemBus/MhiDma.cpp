// DMA enablers and common buffers of the bus device.
#include "MhiDma.h"

#include "MhiTrace.h"

namespace {

constexpr ULONG MHI_DMA_VERSION_OVERRIDE = 3;

// The alignment is a mask, as WDM device objects keep it: 1 asks for two-byte boundaries, 0 for
// none. It applies to the whole device, and each further call replaces it, so the value of the
// last enabler created is the one that stays.
NTSTATUS MhiCreateEnabler(WDFDEVICE device, ULONG alignment, ULONG maximumLength, WDF_DMA_ENABLER_CONFIG* config,
                          WDFDMAENABLER* enabler) {
    WdfDeviceSetAlignmentRequirement(device, alignment);
    // The init call clears the whole structure, so the version override and the flags have to be
    // set after it.
    WDF_DMA_ENABLER_CONFIG_INIT(config, WdfDmaProfileScatterGather64Duplex, maximumLength);
    config->WdmDmaVersionOverride = MHI_DMA_VERSION_OVERRIDE;
    // A transaction that does not fit into one transfer is refused instead of being split into
    // several.
    config->Flags = WDF_DMA_ENABLER_CONFIG_REQUIRE_SINGLE_TRANSFER;
    return WdfDmaEnablerCreate(device, config, WDF_NO_OBJECT_ATTRIBUTES, enabler);
}

}  // namespace

NTSTATUS MhiCreateDmaEnabler(WDFDEVICE device, PMHI_COMMON_BUFFER record) {
    WDF_DMA_ENABLER_CONFIG config;
    NTSTATUS status =
        MhiCreateEnabler(device, record->AlignmentRequirement, record->MaximumLength, &config, &record->DmaEnabler);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DMA, "DMA enabler (alignment %u) failed %!STATUS!",
                    record->AlignmentRequirement, status);
        // The null handle makes MhiAllocateCommonBuffer refuse this record later.
        record->DmaEnabler = nullptr;
    }
    return status;
}

NTSTATUS MhiAllocateCommonBuffer(PMHI_COMMON_BUFFER record, ULONG length) {
    if (record->DmaEnabler == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DMA, "no DMA enabler for a %u-byte buffer", length);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status =
        WdfCommonBufferCreate(record->DmaEnabler, length, WDF_NO_OBJECT_ATTRIBUTES, &record->CommonBuffer);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DMA, "common buffer of %u bytes failed %!STATUS!", length, status);
        record->CommonBuffer = nullptr;
        return status;
    }
    record->Length = length;
    // Both getters describe the same memory: the CPU uses the virtual address, while the device
    // must be given the logical one.
    record->VirtualAddress = WdfCommonBufferGetAlignedVirtualAddress(record->CommonBuffer);
    record->LogicalAddress = WdfCommonBufferGetAlignedLogicalAddress(record->CommonBuffer);
    RtlZeroMemory(record->VirtualAddress, length);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_DMA, "common buffer %u bytes at bus 0x%llx", length,
                static_cast<ULONG64>(record->LogicalAddress.QuadPart));
    return STATUS_SUCCESS;
}

// A second call does nothing, because the handle is cleared after the delete. Length keeps its old
// value, so only the handle or the virtual address tells whether memory is there.
void MhiDeleteCommonBuffer(PMHI_COMMON_BUFFER record) {
    if (record->CommonBuffer == nullptr) return;
    WdfObjectDelete(record->CommonBuffer);
    record->CommonBuffer = nullptr;
    record->VirtualAddress = nullptr;
    record->LogicalAddress.QuadPart = 0;
}

// Writes nothing unless all three pointers are given, so a caller never gets half a set.
MHI_STATUS MhiGetLineStatePoolParams(PULONG alignment, PULONG maximumLength, PULONG size) {
    if (alignment == nullptr || maximumLength == nullptr || size == nullptr) return MHI_STATUS_ERROR;
    *alignment = 1;
    *maximumLength = 65535;
    *size = MHI_LINE_STATE_POOL_BYTES;
    return MHI_STATUS_SUCCESS;
}

// Unlike in MhiCreateDmaEnabler, the configuration is kept in the device context, next to the
// limits it was built from.
NTSTATUS MhiCreateClientDmaEnabler(WDFDEVICE device, PDEVICE_CONTEXT deviceContext) {
    deviceContext->ClientDmaAlignment = 1;
    deviceContext->ClientDmaMaximumLength = 65535;
    NTSTATUS status = MhiCreateEnabler(device, deviceContext->ClientDmaAlignment,
                                       deviceContext->ClientDmaMaximumLength, &deviceContext->ClientDmaConfig,
                                       &deviceContext->ClientDmaEnabler);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DMA, "client DMA enabler failed %!STATUS!", status);
        deviceContext->ClientDmaEnabler = nullptr;
    }
    return status;
}
