// Boot host interface: initialisation, its interrupt and the image download.
#include "MhiBhi.h"

#include "MhiDma.h"
#include "MhiRegisters.h"
#include "MhiTrace.h"

namespace {

// Finds the boot host interface block inside the modem's register space and sends one image
// through it. MhiBhiInitialize must succeed first, because it sets BhiBase, to which the block's
// register reads and writes add their offsets. MhiBhiDownloadImage then copies the image into a
// common buffer, and MhiBhiTransfer gives the modem its bus address, rings the doorbell and sleeps
// on BhiCompletionEvent. MhiBhiInterruptHandler sets that event, but only while BhiDownloadActive
// is 1, so an interrupt outside a download wakes nobody.
constexpr ULONG MHI_BHI_VERSION_MINOR = 0x00;
constexpr ULONG MHI_BHI_VERSION_MAJOR = 0x04;
constexpr ULONG MHI_REGISTER_DUMP_BYTES = 0x1E0;
constexpr ULONG MHI_SHARED_BHI_VECTOR = 0;
constexpr ULONG MHI_EE_PBL_VALUE = 0;
constexpr ULONG MHI_EE_EDL_VALUE = 6;

void MhiWriteBhiRegister(PDEVICE_CONTEXT context, ULONG offset, ULONG value) {
    // The barrier completes earlier memory writes, the image copy among them, before the register
    // write, so the doorbell cannot overtake the data.
    _DataSynchronizationBarrier();
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(context->BhiBase + offset), value);
}

void MhiDumpRegisterSpace(PDEVICE_CONTEXT context) {
    // Rows are 16 bytes, so a shorter register space is rounded down to whole rows: a length of
    // 0x10C gives 0x100, and the last row stays inside it.
    const ULONG bytes = context->RegisterLength < MHI_REGISTER_DUMP_BYTES ? context->RegisterLength & ~15u
                                                                          : MHI_REGISTER_DUMP_BYTES;
    for (ULONG offset = 0; offset < bytes; offset += 16) {
        ULONG words[4];
        for (ULONG i = 0; i < 4; ++i)
            words[i] = READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(context->RegisterBase + offset + 4 * i));
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_DEVICE, "MHI +0x%03x: %08x %08x %08x %08x", offset, words[0],
                    words[1], words[2], words[3]);
    }
}

// Programs the transfer and waits for the modem's answer.
NTSTATUS MhiBhiTransfer(PDEVICE_CONTEXT context, ULONG imageSize) {
    const ULONG64 bus = static_cast<ULONG64>(context->ImageBuffer.LogicalAddress.QuadPart);
    // The sequence number is 1 for each download, so the 0x80000001 left by an earlier success
    // would pass as this download's answer if STATUS were not cleared.
    MhiWriteBhiRegister(context, MHI_BHI_STATUS, 0);
    MhiWriteBhiRegister(context, MHI_BHI_IMGADDR_HIGH, static_cast<ULONG>(bus >> 32));
    MhiWriteBhiRegister(context, MHI_BHI_IMGADDR_LOW, static_cast<ULONG>(bus));
    MhiWriteBhiRegister(context, MHI_BHI_IMGSIZE, imageSize);
    MhiWriteBhiRegister(context, MHI_BHI_INTVEC, context->BhiVector);
    context->BhiSequence = 1;
    // Set before the doorbell: the handler drops interrupts while the flag is 0, so a quick answer
    // would be lost and the wait would run into its timeout.
    InterlockedExchange(&context->BhiDownloadActive, 1);
    MhiWriteBhiRegister(context, MHI_BHI_IMGTXDB, context->BhiSequence);

    LARGE_INTEGER timeout;
    // A negative value is a relative time in 100 ns units: 5000 ms times 10000 is 50,000,000
    // units, or 5 s.
    timeout.QuadPart = -static_cast<LONGLONG>(MHI_BHI_TIMEOUT_MS) * 10000;
    NTSTATUS status = KeWaitForSingleObject(&context->BhiCompletionEvent, Executive, KernelMode, FALSE, &timeout);
    InterlockedExchange(&context->BhiDownloadActive, 0);
    // A notification event stays signalled until it is cleared by hand, and the next wait would
    // otherwise return at once.
    KeClearEvent(&context->BhiCompletionEvent);
    // STATUS_TIMEOUT counts as a success for NT_SUCCESS, so it has to become an error code before
    // it reaches the caller.
    if (status == STATUS_TIMEOUT) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "image download: no BHI interrupt within %u ms",
                    MHI_BHI_TIMEOUT_MS);
        return STATUS_IO_TIMEOUT;
    }
    if (status != STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "image download: wait failed %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    // With sequence number 1 this is 0x80000001. The interrupt alone proves nothing: any other
    // value in STATUS fails the download.
    const ULONG expected = MHI_BHI_STATUS_SUCCESS | context->BhiSequence;
    const ULONG reported = MhiReadBhi(context, MHI_BHI_STATUS);
    if (reported != expected) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "image download: STATUS 0x%08x, expected 0x%08x", reported,
                    expected);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

}  // namespace

ULONG MhiReadBhi(PDEVICE_CONTEXT context, ULONG offset) {
    _DataSynchronizationBarrier();
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(context->BhiBase + offset));
}

BOOLEAN MhiBhiAcceptsImage(ULONG executionEnvironment) {
    return executionEnvironment == MHI_EE_PBL_VALUE || executionEnvironment == MHI_EE_EDL_VALUE;
}

ULONG MhiBhiChooseVector(ULONG eventRings, ULONG msiMessages) {
    // Vector numbers start at 0, so the new one must be below the message count: 4 rings and 8
    // messages give 5, while 4 rings and 5 messages give 0.
    return eventRings + 1 < msiMessages ? eventRings + 1 : MHI_SHARED_BHI_VECTOR;
}

ULONG MhiBhiInitialize(WDFDEVICE device) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(device);
    KeInitializeEvent(&context->BhiCompletionEvent, NotificationEvent, FALSE);
    // The sum below is taken in 64 bits: an offset of 0xFFFFFFFF plus 0x44 would wrap to 0x43 in
    // 32 bits and pass the check.
    const ULONG offset = READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(context->RegisterBase + MHI_REG_BHIOFF));
    // BHIOFF comes from the modem: the whole block must lie inside the register space.
    if (static_cast<ULONG64>(offset) + MHI_BHI_BLOCK_BYTES > context->RegisterLength) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "modem error: BHIOFF 0x%x outside the 0x%x-byte register space",
                    offset, context->RegisterLength);
        context->BhiBase = nullptr;
        return 1;
    }
    context->BhiBase = context->RegisterBase + offset;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "BHI at MHI base %p + 0x%x", context->RegisterBase, offset);
    context->SerialNumber = MhiReadBhi(context, MHI_BHI_SERIALNU);
    MhiDumpRegisterSpace(context);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "BHI version %u.%u, INTVEC %u, serial number 0x%08x",
                MhiReadBhi(context, MHI_BHI_VERSION_MAJOR), MhiReadBhi(context, MHI_BHI_VERSION_MINOR),
                MhiReadBhi(context, MHI_BHI_INTVEC), context->SerialNumber);
    // Written after the trace above, which therefore shows the vector the modem held before.
    MhiWriteBhiRegister(context, MHI_BHI_INTVEC, context->BhiVector);
    context->BhiInitialized = TRUE;
    return 0;
}

NTSTATUS MhiBhiDownloadImage(WDFDEVICE device, const void* image, ULONG imageSize) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(device);
    if (image == nullptr || imageSize == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "image download: no image (%u bytes)", imageSize);
        return STATUS_INVALID_PARAMETER;
    }
    if (!context->BhiInitialized || context->BhiBase == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "image download: BHI not initialised");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Drops a signal left from an earlier download, which would end the new wait before the modem
    // has answered.
    KeClearEvent(&context->BhiCompletionEvent);
    ULONG environment = MhiReadExecEnv(context);
    if (!MhiBhiAcceptsImage(environment)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "image download refused in environment %u", environment);
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = MhiAllocateCommonBuffer(&context->ImageBuffer, imageSize);
    if (!NT_SUCCESS(status)) return status;
    RtlCopyMemory(context->ImageBuffer.VirtualAddress, image, imageSize);

    // Read again because the modem may have left its boot loader during the allocation and the
    // copy; the registers are programmed only if it still takes an image.
    environment = MhiReadExecEnv(context);
    if (MhiBhiAcceptsImage(environment)) {
        status = MhiBhiTransfer(context, imageSize);
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "image download: modem left for environment %u", environment);
        status = STATUS_INVALID_DEVICE_STATE;
    }
    // Both branches arrive here, so the buffer lives for one call only; the early returns above
    // happen before it is allocated.
    MhiDeleteCommonBuffer(&context->ImageBuffer);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "image download of %u bytes: %!STATUS!", imageSize, status);
    return status;
}

// The one EXECENV the driver reads, at its fixed offset of the register
// space: the block's own copy sits there only when BHIOFF is 0x100.
ULONG MhiReadExecEnv(PDEVICE_CONTEXT context) {
    _DataSynchronizationBarrier();
    // Goes through RegisterBase, not BhiBase, so it also works before MhiBhiInitialize has located
    // the block.
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(context->RegisterBase + MHI_REG_EXECENV));
}

void MhiBhiInterruptHandler(PMHI_CORE core) {
    WDFDEVICE device = core->Instance->Device;
    if (device == nullptr) return;
    PDEVICE_CONTEXT context = MhiGetDeviceContext(device);
    // Exchanging 0 for 0 changes nothing and serves as an atomic read of the flag.
    if (!InterlockedCompareExchange(&context->BhiDownloadActive, 0, 0)) return;
    // On a shared vector the interrupt is the BHI's only once STATUS left the
    // 0 written before the download.
    if (context->BhiVector == MHI_SHARED_BHI_VECTOR && MhiReadBhi(context, MHI_BHI_STATUS) == 0) return;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_INTERRUPT, "boot host interface interrupt");
    KeSetEvent(&context->BhiCompletionEvent, 0, FALSE);
}
