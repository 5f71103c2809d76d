// Helpers the channel client's modules share: the bus-interface query,
// common buffers, platform waits and system threads.
#include "PcieIoInternal.h"

#include <plat/dma.h>

namespace {

NTSTATUS PcieIoQueryFromStack(WDFDEVICE device, PMHI_BUS_INTERFACE_V6 busInterface) {
    return WdfFdoQueryForInterface(device, &GUID_MHI_BUS_INTERFACE_V6, reinterpret_cast<PINTERFACE>(busInterface),
                                   sizeof(*busInterface), 6, nullptr);
}

constexpr SIZE_T PCIEIO_PAGE = 4096;

}  // namespace

PCIEIO_QUERY_BUS_INTERFACE PcieIoQueryBusInterface = PcieIoQueryFromStack;

// The stand-in has no WDM adapter operations: the buffer is pool memory
// entered into the DMA translation table, page aligned, as a common buffer is.
PVOID PcieIoAllocateCommonBuffer(PDMA_ADAPTER adapter, ULONG length, ULONG tag, PHYSICAL_ADDRESS* logical) {
    if (adapter != nullptr) return adapter->DmaOperations->AllocateCommonBuffer(adapter, length, logical, FALSE);
    const SIZE_T bytes = (length + PCIEIO_PAGE - 1) / PCIEIO_PAGE * PCIEIO_PAGE;
    PVOID raw = ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes + PCIEIO_PAGE, tag);
    if (raw == nullptr) return nullptr;
    auto aligned = (reinterpret_cast<ULONG_PTR>(raw) + PCIEIO_PAGE) & ~static_cast<ULONG_PTR>(PCIEIO_PAGE - 1);
    auto* va = reinterpret_cast<PVOID*>(aligned);
    va[-1] = raw;  // the pool block, kept in the slack in front of the page
    logical->QuadPart = static_cast<LONGLONG>(plat::dma::Map(va, bytes));
    return va;
}

void PcieIoFreeCommonBuffer(PDMA_ADAPTER adapter, ULONG length, PVOID virtualAddress, PHYSICAL_ADDRESS logical,
                            ULONG tag) {
    if (virtualAddress == nullptr) return;
    if (adapter != nullptr) {
        adapter->DmaOperations->FreeCommonBuffer(adapter, length, logical, virtualAddress, FALSE);
        return;
    }
    plat::dma::Unmap(static_cast<ULONG64>(logical.QuadPart));
    ExFreePoolWithTag(static_cast<PVOID*>(virtualAddress)[-1], tag);
}

PLARGE_INTEGER PcieIoSeconds(PLARGE_INTEGER storage, UCHAR seconds, BOOLEAN zeroIsUnlimited) {
    if (seconds == 0 && zeroIsUnlimited) return nullptr;
    storage->QuadPart = -static_cast<LONGLONG>(seconds) * 10'000'000;
    return storage;
}

NTSTATUS PcieIoStartThread(PKSTART_ROUTINE routine, PVOID context, PVOID* thread, BOOLEAN* created) {
    HANDLE handle = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, routine, context);
    *created = NT_SUCCESS(status);
    if (!NT_SUCCESS(status)) return status;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, thread, nullptr);
    ZwClose(handle);
    return status;
}

void PcieIoJoinThread(PVOID* thread) {
    if (*thread == nullptr) return;
    KeWaitForSingleObject(*thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(*thread);
    *thread = nullptr;
}
