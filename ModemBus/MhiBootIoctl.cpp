// Image download through the control device, for a modem waiting in its
// primary boot loader or in emergency download.
#include "MhiBootIoctl.h"

#include "MhiBhi.h"
#include "MhiTrace.h"

#include <mhi/mhiioctl.h>

namespace {

constexpr ULONG MHI_BHI_REPEATED_REGISTER = 0xC4;  // read again into the last word
constexpr ULONG MHI_BHI_COPY_BYTES = (MHI_BHI_REGISTER_WORDS - 1) * sizeof(ULONG);
constexpr size_t MHI_MAX_IMAGE_BYTES = 0xFFFFFFFF;  // the BHI size register

// The block must be set up before its registers are read or an image sent;
// set up here once when device start left it out.
NTSTATUS MhiBootEnsureBhi(WDFDEVICE device, PDEVICE_CONTEXT context) {
    if (context->BhiInitialized) return STATUS_SUCCESS;
    if (MhiBhiInitialize(device) != 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "boot host interface not initialised");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The register copy; STATUS_INVALID_DEVICE_STATE when the modem's boot loader takes no image.
NTSTATUS MhiBootGetRegisters(PDEVICE_CONTEXT context, MHI_BHI_REGISTERS* registers) {
    const ULONG64 start = static_cast<ULONG64>(context->BhiBase - context->RegisterBase);
    // BHIOFF was checked for the block's own registers only; the copy reaches further.
    if (start + MHI_BHI_COPY_BYTES > context->RegisterLength ||
        start + MHI_BHI_REPEATED_REGISTER + sizeof(ULONG) > context->RegisterLength) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "BHI registers at 0x%llx run past the 0x%x-byte register space",
                    start, context->RegisterLength);
        return STATUS_INVALID_DEVICE_STATE;
    }
    for (ULONG k = 0; k + 1 < MHI_BHI_REGISTER_WORDS; ++k) registers->Words[k] = MhiReadBhi(context, k * sizeof(ULONG));
    registers->Words[MHI_BHI_REGISTER_WORDS - 1] = MhiReadBhi(context, MHI_BHI_REPEATED_REGISTER);
    const ULONG environment = MhiReadExecEnv(context);
    if (!MhiBhiAcceptsImage(environment)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "BHI registers: environment %u takes no image", environment);
        return STATUS_INVALID_DEVICE_STATE;
    }
    return STATUS_SUCCESS;
}

void MhiBootGetBhiRegisters(WDFDEVICE device, PDEVICE_CONTEXT context, WDFREQUEST request) {
    PVOID output = nullptr;
    size_t length = 0;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, 0, &output, &length);
    if (NT_SUCCESS(status)) status = MhiBootEnsureBhi(device, context);
    if (NT_SUCCESS(status) && length != sizeof(MHI_BHI_REGISTERS)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "BHI registers: %zu-byte output, expected %zu", length,
                    sizeof(MHI_BHI_REGISTERS));
        status = STATUS_INVALID_DEVICE_STATE;
    }
    if (NT_SUCCESS(status)) {
        RtlZeroMemory(output, length);
        status = MhiBootGetRegisters(context, static_cast<MHI_BHI_REGISTERS*>(output));
    }
    WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? sizeof(MHI_BHI_REGISTERS) : 0);
}

// No output bytes: the image's length is not reported back (a buffered
// request would copy that many bytes into the caller's output buffer).
void MhiBootDownloadImage(WDFDEVICE device, PDEVICE_CONTEXT context, WDFREQUEST request) {
    PVOID image = nullptr;
    size_t length = 0;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 1, &image, &length);
    if (NT_SUCCESS(status) && length > MHI_MAX_IMAGE_BYTES) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "image of %zu bytes too large", length);
        status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status)) status = MhiBootEnsureBhi(device, context);
    if (NT_SUCCESS(status)) status = MhiBhiDownloadImage(device, image, static_cast<ULONG>(length));
    WdfRequestComplete(request, status);
}

}  // namespace

void MhiHandleBootIoctl(WDFDEVICE device, WDFREQUEST request, size_t outputBufferLength, size_t inputBufferLength,
                        ULONG ioControlCode) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(device);
    switch (ioControlCode) {
    case IOCTL_MHI_GET_BHI_REGISTERS:
        MhiBootGetBhiRegisters(device, context, request);
        break;
    case IOCTL_MHI_DOWNLOAD_IMAGE:
        MhiBootDownloadImage(device, context, request);
        break;
    default:
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "unknown image-download I/O control 0x%x (out %zu, in %zu)",
                    ioControlCode, outputBufferLength, inputBufferLength);
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        break;
    }
}
