// Dispatch of the diagnostic I/O controls: the link check every request
// starts with, the exact buffer sizes of each code and the decimal text of
// channel and event-ring numbers.
#include "MhiDiagnostics.h"

#include "MhiBusInterface.h"
#include "MhiLowPower.h"
#include "MhiRings.h"
#include "MhiTrace.h"
#include "src/MhiOS.h"

// Takes each diagnostic I/O control from its first check to its completion.
// MhiHandleDiagnosticIoctl tests the instance and the link, finds the code's table row, has the
// buffers checked and prepared, and calls the row's handler. One MHI_DIAG_REQUEST on its stack
// carries the parsed number, the output buffer, the byte count and the completion mark between
// these steps. A request is completed once: by the handler through MhiDiagComplete, which sets the
// mark, or else by the dispatcher.
static_assert(MHI_IOCTL_BUS_INTERFACE_V1_BYTES == sizeof(MHI_BUS_INTERFACE_V1));
static_assert(MHI_IOCTL_BUS_INTERFACE_V2_BYTES == sizeof(MHI_BUS_INTERFACE_V2));

namespace {

using PFN_MHI_DIAG_HANDLER = NTSTATUS (*)(PMHI_DIAG_REQUEST request);

// NTSTATUS of a correctly sized IOCTL_MHI_RESERVED: the code has no function.
NTSTATUS MhiDiagReserved(PMHI_DIAG_REQUEST) { return STATUS_UNSUCCESSFUL; }
// Succeeds only after the dispatcher has found an instance and a working link, so the code can
// serve as a link probe.
NTSTATUS MhiDiagNop(PMHI_DIAG_REQUEST) { return STATUS_SUCCESS; }

// The sizes are checked before the handler runs, which lets handlers cast the output without a
// check of their own. A handler that writes a record needs that record's exact size here.
struct MHI_DIAG_ROW {
    ULONG Code;
    ULONG OutputBytes;  // exactly; 0: none required
    ULONG InputBytes;   // exactly, the number's text; 0: none required
    PFN_MHI_DIAG_HANDLER Handler;
};

// Codes that share a handler are told apart inside it by IoControlCode, as with the two
// enter-low-power codes.
constexpr MHI_DIAG_ROW MhiDiagRows[] = {
    {IOCTL_MHI_GET_BUS_INTERFACE_V1, MHI_IOCTL_BUS_INTERFACE_V1_BYTES, 0, MhiDiagGetBusInterfaceV1},
    {IOCTL_MHI_GET_BUS_INTERFACE_V2, MHI_IOCTL_BUS_INTERFACE_V2_BYTES, 0, MhiDiagGetBusInterfaceV2},
    {IOCTL_MHI_NOP, 0, 0, MhiDiagNop},
    {IOCTL_MHI_TRIGGER_EDL, 0, 0, MhiDiagTriggerEdl},
    {IOCTL_MHI_SOC_RESET, 0, 0, MhiDiagSocReset},
    {IOCTL_MHI_GET_EXEC_ENV, sizeof(ULONG), 0, MhiDiagGetExecEnv},
    {IOCTL_MHI_GET_INSTANCE_MASK, sizeof(ULONG), 0, MhiDiagGetInstanceMask},
    {IOCTL_MHI_GET_STATUS, sizeof(MHI_DIAG_STATUS), 0, MhiDiagGetStatus},
    {IOCTL_MHI_GET_COUNTERS, sizeof(MHI_DIAG_COUNTERS), 0, MhiDiagGetCounters},
    {IOCTL_MHI_GET_COMMAND_RING, sizeof(MHI_DIAG_COMMAND_RING), 0, MhiDiagGetCommandRing},
    {IOCTL_MHI_GET_CHANNEL_INFO, sizeof(MHI_DIAG_CHANNEL_INFO), MHI_IOCTL_CHANNEL_TEXT_BYTES, MhiDiagGetChannelInfo},
    {IOCTL_MHI_GET_EVENT_RING_INFO, sizeof(MHI_DIAG_EVENT_RING_INFO), MHI_IOCTL_EVENT_RING_TEXT_BYTES,
     MhiDiagGetEventRingInfo},
    {IOCTL_MHI_GET_DB_MODE_INFO, sizeof(MHI_DIAG_DB_MODE_INFO), 0, MhiDiagGetDoorbellModeInfo},
    {IOCTL_MHI_GET_THREAD_STATES, sizeof(MHI_DIAG_THREAD_STATES), 0, MhiDiagGetThreadStates},
    {IOCTL_MHI_POST_SYS_ERR, 0, 0, MhiDiagPostSysErr},
    {IOCTL_MHI_POST_READY, 0, 0, MhiDiagPostReady},
    {IOCTL_MHI_SET_M3, 0, 0, MhiDiagSetM3},
    {IOCTL_MHI_ENTER_LOW_POWER, 0, 0, MhiDiagEnterLowPower},
    {IOCTL_MHI_ENTER_LOW_POWER_D3COLD, 0, 0, MhiDiagEnterLowPower},
    {IOCTL_MHI_EXIT_LOW_POWER, 0, 0, MhiDiagExitLowPower},
    {IOCTL_MHI_CLEAR_COUNTERS, 0, 0, MhiDiagClearCounters},
    {IOCTL_MHI_RESET_CHANNEL, 0, MHI_IOCTL_CHANNEL_TEXT_BYTES, MhiDiagResetChannel},
    {IOCTL_MHI_RING_CHANNEL_DOORBELL, 0, MHI_IOCTL_CHANNEL_TEXT_BYTES, MhiDiagRingChannelDoorbell},
    {IOCTL_MHI_RING_EVENT_DOORBELL, 0, MHI_IOCTL_RING_DOORBELL_TEXT_BYTES, MhiDiagRingEventDoorbell},
    {IOCTL_MHI_GET_REGISTERS, sizeof(MHI_DIAG_REGISTERS), 0, MhiDiagGetRegisters},
    {IOCTL_MHI_GET_PCIE_LINK_STATUS, sizeof(MHI_DIAG_PCIE_LINK_STATUS), 0, MhiDiagGetPcieLinkStatus},
    {IOCTL_MHI_REQUEST_M0, 0, 0, MhiDiagRequestM0},
    {IOCTL_MHI_DEVICE_WAKE_CLEAR, 0, 0, MhiDiagDeviceWake},
    {IOCTL_MHI_GET_REGISTERS_WAKE, sizeof(MHI_DIAG_REGISTERS), 0, MhiDiagGetRegisters},
    {IOCTL_MHI_DEVICE_WAKE_SET, 0, 0, MhiDiagDeviceWake},
    {IOCTL_MHI_RESERVED, MHI_IOCTL_RESERVED_BYTES, 0, MhiDiagReserved},
};

// The first match wins, so a code must appear in one row only.
const MHI_DIAG_ROW* MhiDiagFindRow(ULONG code) {
    for (const MHI_DIAG_ROW& row : MhiDiagRows)
        if (row.Code == code) return &row;
    return nullptr;
}

constexpr ULONG MHI_DIAG_MAX_TEXT = 4;
// A longer number text would be cut to MHI_DIAG_MAX_TEXT characters and could name a different
// channel or ring.
static_assert(MHI_IOCTL_CHANNEL_TEXT_BYTES <= MHI_DIAG_MAX_TEXT && MHI_IOCTL_RING_DOORBELL_TEXT_BYTES <= MHI_DIAG_MAX_TEXT &&
              MHI_IOCTL_EVENT_RING_TEXT_BYTES <= MHI_DIAG_MAX_TEXT);

// The leading decimal digits of the input, read no further than its length;
// MHI_DIAG_NO_NUMBER (no channel or ring has it) for text without digits,
// which would otherwise name channel or ring 0.
constexpr ULONG MHI_DIAG_NO_NUMBER = 0xFFFFFFFF;
// For example, "101" followed by a zero byte gives 101, while "x12" is refused because its first
// character is no digit.
ULONG MhiDiagParseNumber(const void* input, ULONG length) {
    // The extra zeroed byte ends the text even when the input fills it completely, as "1234" does.
    CHAR text[MHI_DIAG_MAX_TEXT + 1] = {};
    RtlCopyMemory(text, input, length < MHI_DIAG_MAX_TEXT ? length : MHI_DIAG_MAX_TEXT);
    if (text[0] < '0' || text[0] > '9') {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "number text without digits refused");
        return MHI_DIAG_NO_NUMBER;
    }
    return MhiParseDecimal(text);
}

// Retrieves the row's buffers, takes the number from the input and zeroes the
// output: FALSE when a buffer is missing or not of the row's size.
BOOLEAN MhiDiagTakeBuffers(PMHI_DIAG_REQUEST r, const MHI_DIAG_ROW& row, size_t outputLength, size_t inputLength) {
    // Codes without buffers skip the size check, so lengths passed with them are ignored.
    if (row.OutputBytes == 0 && row.InputBytes == 0) return TRUE;
    PVOID output = nullptr;
    PVOID input = nullptr;
    if (!NT_SUCCESS(MhiOsGetRequestBuffers(r->Request, outputLength, inputLength, row.OutputBytes, row.InputBytes,
                                           &output, &input)))
        return FALSE;
    // The number must be parsed before the output is zeroed: with buffered I/O, input and output
    // share one system buffer, and the reverse order would erase the text.
    if (input != nullptr) r->Number = MhiDiagParseNumber(input, row.InputBytes);
    // Keeps old buffer contents from reaching the caller and gives fields that a handler skips a
    // defined value.
    if (output != nullptr) RtlZeroMemory(output, row.OutputBytes);
    r->Output = output;
    return TRUE;
}

}  // namespace

ULONG MhiDiagReadRegister(PMHI_INSTANCE instance, ULONG offset) {
    const ULONG value = MhiReadRegister(&instance->Core, offset);
    // A PCI Express read returns all ones when the device does not answer. The value is still
    // returned after the link-loss handling, so callers must compare it and stop.
    if (value == MHI_REG_ALL_ONES) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "register 0x%x reads all ones: link lost", offset);
        MhiHandleLinkLoss(instance);
    }
    return value;
}

// To be called at most once per request. The mark is set first, and the request handle must not be
// used afterwards.
void MhiDiagComplete(PMHI_DIAG_REQUEST request, NTSTATUS status) {
    request->Completed = TRUE;
    WdfRequestCompleteWithInformation(request->Request, status, NT_SUCCESS(status) ? request->Information : 0);
}

void MhiHandleDiagnosticIoctl(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength, size_t inputBufferLength,
                              ULONG ioControlCode) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(WdfIoQueueGetDevice(queue));
    PMHI_INSTANCE instance = context->Core;
    // The pointer is NULL until the instance exists, so it is tested before TornDown is read
    // through it.
    if (instance == nullptr || MhiLoad(&instance->TornDown)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "I/O control 0x%x: no MHI instance", ioControlCode);
        WdfRequestComplete(request, STATUS_DEVICE_NOT_READY);
        return;
    }
    // Runs before the code is looked up, so on a lost link even an unknown code gets
    // STATUS_UNSUCCESSFUL.
    if (MhiDiagReadRegister(instance, MHI_REG_MHISTATUS) == MHI_REG_ALL_ONES) {
        WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
        return;
    }
    const MHI_DIAG_ROW* row = MhiDiagFindRow(ioControlCode);
    if (row == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "unknown diagnostic I/O control 0x%x", ioControlCode);
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }
    // The values follow the member order of MHI_DIAG_REQUEST, so a change to that type must be
    // matched here. Numbers start at 0 and Completed at FALSE.
    MHI_DIAG_REQUEST r = {request, ioControlCode, context, instance, &instance->Core, nullptr, 0, 0, FALSE};
    if (!MhiDiagTakeBuffers(&r, *row, outputBufferLength, inputBufferLength)) {
        // Wrong sizes are no error in this group: the request carries no data back.
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "I/O control 0x%x: out %zu in %zu, expected %u and %u",
                    ioControlCode, outputBufferLength, inputBufferLength, row->OutputBytes, row->InputBytes);
        // For a code with output, the zero byte count is how the caller can tell that the handler
        // did not run.
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
        return;
    }
    const NTSTATUS status = row->Handler(&r);
    // Only the local r is read here, because the request may already be gone.
    if (r.Completed) return;
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_VERBOSE : TRACE_LEVEL_WARNING, TRACE_QUEUE,
                "I/O control 0x%x: %!STATUS!, %llu bytes", ioControlCode, status,
                static_cast<ULONG64>(NT_SUCCESS(status) ? r.Information : 0));
    // Drops the byte count a handler may have set before it failed, so a partly filled record is
    // not returned.
    WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? r.Information : 0);
}
