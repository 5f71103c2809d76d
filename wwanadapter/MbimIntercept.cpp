/*
 * Stands between the modem's MBIM messages and the host, and slips the driver's own setup into the
 * OPEN handshake. MbimRxCb sorts incoming messages by type: an OPEN_DONE makes the driver send its
 * data-format and flow-control commands, and the host gets its OPEN_DONE only once the data format
 * is settled or has failed. Answers to the driver's commands are consumed; other messages are
 * copied into response slots. Slots move between a free, a ready and a held list under
 * ResponseLock, and PowerLock decides whether a message is announced to the host or held for a
 * wake.
 */
#include "MbimIntercept.h"

#include "MbimMessage.h"
#include "MbimTrace.h"
#include "ZNetPool.h"
#include "ZNetTrace.h"
#include "ZNetWake.h"

namespace {

// The driver's flow-control commands, sent in this order after the data-format command.
struct MBIM_DFC_COMMAND {
    ULONG Cid;
    ULONG CommandType;
    ULONG Bit;  // ORed into the configuration word by a good answer
    // Only the first InformationLength bytes are sent; the rest is padding.
    UCHAR Information[8];
    ULONG InformationLength;
};
// The information bytes are little-endian words: VALUE_2 carries 1 and then 2, and the flag
// carries 1 and then a single byte of 1. MbimDfcAnswerIsGood looks for the same second values in
// the answers, so the two must change together. Each row has a bit of its own, 0x1111 for all
// four.
constexpr MBIM_DFC_COMMAND MBIM_DFC_COMMANDS[] = {
    {MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_DFC_FLAG, MBIM_COMMAND_TYPE_SET, 0x1, {1, 0, 0, 0, 1}, 5},
    {MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_DFC_VALUE_1, MBIM_COMMAND_TYPE_SET, 0x10, {1, 0, 0, 0, 1, 0, 0, 0}, 8},
    {MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_DFC_VALUE_2, MBIM_COMMAND_TYPE_SET, 0x100, {1, 0, 0, 0, 2, 0, 0, 0}, 8},
    {MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_POWERSAVE_PARAMS, MBIM_COMMAND_TYPE_QUERY, 0x1000, {}, 0},
};

// Unlinks the oldest slot, or returns null when the list is empty. A slot taken this way is on no
// list, so its caller can fill it without the lock but must link it again or it is lost to the
// pool.
PMBIM_RESPONSE_SLOT MbimTakeSlot(PDEVICE_CONTEXT context, PLIST_ENTRY list) {
    WdfSpinLockAcquire(context->ResponseLock);
    PMBIM_RESPONSE_SLOT slot =
        IsListEmpty(list) ? nullptr : CONTAINING_RECORD(RemoveHeadList(list), MBIM_RESPONSE_SLOT, Link);
    WdfSpinLockRelease(context->ResponseLock);
    return slot;
}

// Answers the host's OPEN with an OPEN_DONE of the driver's own, once per handshake.
void MbimAnswerOpen(WDFDEVICE device, ULONG status) {
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    // Several failure paths and the data-format answer all end here. Clearing the flag first makes
    // a second call for the same handshake do nothing.
    if (!context->OpenPending) return;
    context->OpenPending = FALSE;
    UCHAR done[MBIM_STATUS_MESSAGE_BYTES];
    MbimWrite32(done, MBIM_OFFSET_TYPE, MBIM_OPEN_DONE);
    MbimWrite32(done, MBIM_OFFSET_LENGTH, sizeof(done));
    // The id saved from the modem's OPEN_DONE lets the host match this answer to its own OPEN.
    MbimWrite32(done, MBIM_OFFSET_TRANSACTION_ID, context->OpenTransactionId);
    MbimWrite32(done, MBIM_OFFSET_STATUS, status);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_MBIM, "OPEN 0x%x answered with Status %u",
                context->OpenTransactionId, status);
    // The bytes are copied into a slot, so a stack buffer is enough.
    MbimQueueResponse(device, done, sizeof(done));
}

// A zeroed vendor-extension command with its header, `informationLength` bytes of room after it.
PUCHAR MbimAllocateCommand(ULONG cid, ULONG commandType, ULONG transactionId, ULONG informationLength) {
    const ULONG length = MBIM_COMMAND_HEADER_BYTES + informationLength;
    // ExAllocatePool2 zeroes the memory, so the information bytes stay 0 until the caller writes
    // them. The caller owns the command and frees it with the same tag.
    auto* command = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, length, ZNET_TAG_DRIVER));
    if (command == nullptr) return nullptr;
    MbimWrite32(command, MBIM_OFFSET_TYPE, MBIM_COMMAND_MSG);
    MbimWrite32(command, MBIM_OFFSET_LENGTH, length);
    MbimWrite32(command, MBIM_OFFSET_TRANSACTION_ID, transactionId);
    MbimWrite32(command, MBIM_OFFSET_TOTAL_FRAGMENTS, 1);
    MbimWrite32(command, MBIM_OFFSET_CURRENT_FRAGMENT, 0);
    RtlCopyMemory(command + MBIM_OFFSET_SERVICE, MbimServiceUuid(MBIM_SERVICE_VEXTA_MBIM_EXTENSIBILITY),
                  MBIM_UUID_BYTES);
    MbimWrite32(command, MBIM_OFFSET_CID, cid);
    // The same offset holds the command type in a command and the status in its answer.
    MbimWrite32(command, MBIM_OFFSET_COMMAND_STATUS, commandType);
    MbimWrite32(command, MBIM_OFFSET_INFORMATION_LENGTH, informationLength);
    return command;
}

// Ids continue after the data-format command's: for an OPEN with id 7, that one uses 7 +
// MBIM_ZNET_TRANSACTION_BASE and the four here use 8 to 11 plus the base. The first failure stops
// the loop, but commands already written stay sent; the caller then switches flow control off,
// which makes their answers ignored.
NTSTATUS MbimSendDfcConfig(PDEVICE_CONTEXT context) {
    ULONG transactionId = context->OpenTransactionId + MBIM_ZNET_TRANSACTION_BASE;
    for (const MBIM_DFC_COMMAND& entry : MBIM_DFC_COMMANDS) {
        PUCHAR command = MbimAllocateCommand(entry.Cid, entry.CommandType, ++transactionId, entry.InformationLength);
        if (command == nullptr) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_MBIM, "DFC command %u not allocated", entry.Cid);
            return STATUS_UNSUCCESSFUL;
        }
        RtlCopyMemory(command + MBIM_OFFSET_INFORMATION, entry.Information, entry.InformationLength);
        const NTSTATUS status = PcieIoWrite(context->MbimClient, command,
                                            static_cast<USHORT>(MBIM_COMMAND_HEADER_BYTES + entry.InformationLength));
        // Freed before the status is looked at, so a failed write does not leak the command.
        ExFreePoolWithTag(command, ZNET_TAG_DRIVER);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_MBIM, "DFC command %u not written %!STATUS!", entry.Cid, status);
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

// Off is a state that is tested elsewhere: a later handshake that finds it skips the DFC commands,
// and MbimHandleVendorAnswer ignores DFC answers that still come in.
void MbimSwitchDfcOff(PDEVICE_CONTEXT context) {
    InterlockedExchange(&context->DfcConfig, static_cast<LONG>(DFC_CONFIG_OFF));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_MBIM, "DFC configuration 0x%x: flow control off", DFC_CONFIG_OFF);
}

// The modem's OPEN_DONE starts the handshake: the data-format command and, with DFC on, the DFC commands.
NTSTATUS MbimHandleOpenDone(WDFDEVICE device, const UCHAR* message, ULONG length) {
    if (length < MBIM_STATUS_MESSAGE_BYTES) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_MBIM, "OPEN_DONE of %u bytes ignored", length);
        return STATUS_INVALID_BUFFER_SIZE;
    }
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    // The id and the pending flag are set before the first step that can fail, because
    // MbimAnswerOpen needs both to report the failure to the host.
    context->OpenTransactionId = MbimRead32(message, MBIM_OFFSET_TRANSACTION_ID);
    context->OpenPending = TRUE;
    if (MbimRead32(message, MBIM_OFFSET_STATUS) != MBIM_STATUS_SUCCESS) {
        MbimAnswerOpen(device, MBIM_STATUS_FAILURE);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const ULONG size = QmapGetDataFormatProposalSize();
    if (size == 0) {
        MbimAnswerOpen(device, MBIM_STATUS_FAILURE);
        return STATUS_BUFFER_TOO_SMALL;
    }
    PUCHAR command = MbimAllocateCommand(MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_DATA_FORMAT, MBIM_COMMAND_TYPE_SET,
                                         context->OpenTransactionId + MBIM_ZNET_TRANSACTION_BASE, size);
    if (command == nullptr) {
        MbimAnswerOpen(device, MBIM_STATUS_FAILURE);
        return STATUS_MEMORY_NOT_ALLOCATED;
    }
    // Writes the proposal straight into the room behind the header, which was allocated with
    // exactly the size asked for above.
    NTSTATUS status = QmapBuildDataFormatProposal(command + MBIM_OFFSET_INFORMATION);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(command, ZNET_TAG_DRIVER);
        MbimAnswerOpen(device, MBIM_STATUS_FAILURE);
        return status;
    }
    const ULONG commandLength = MBIM_COMMAND_HEADER_BYTES + size;
    MbimTraceMessage(command, commandLength);
    MbimHexDump(command, commandLength, MbimHostToModem);
    status = PcieIoWriteWithTimeout(context->MbimClient, command, static_cast<USHORT>(commandLength),
                                    MbimGetSendTimeout(command, commandLength));
    // Flow control is optional: when its commands cannot be sent it is switched off, and the
    // return value remains that of the data-format write.
    if (static_cast<ULONG>(context->DfcConfig) != DFC_CONFIG_OFF && !NT_SUCCESS(MbimSendDfcConfig(context)))
        MbimSwitchDfcOff(context);
    ExFreePoolWithTag(command, ZNET_TAG_DRIVER);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_MBIM, "data-format command not written %!STATUS!", status);
        MbimAnswerOpen(device, MBIM_STATUS_FAILURE);
    }
    return status;
}

// Finishes the handshake that MbimHandleOpenDone began. The result starts as a failure, so a bad
// status and a proposal answer that cannot be applied take the same path. The caller has checked
// that length covers the header, so the subtraction cannot wrap.
void MbimHandleDataFormatResponse(WDFDEVICE device, const UCHAR* message, ULONG length) {
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    if (MbimRead32(message, MBIM_OFFSET_COMMAND_STATUS) == MBIM_STATUS_SUCCESS)
        result = QmapApplyDataFormatResponse(device, const_cast<PUCHAR>(message) + MBIM_OFFSET_INFORMATION,
                                             length - MBIM_COMMAND_HEADER_BYTES);
    if (!NT_SUCCESS(result)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_MBIM, "data-format answer refused");
        MbimAnswerOpen(device, MBIM_STATUS_FAILURE);
        MbimSwitchDfcOff(ZNetGetDeviceContext(device));
        return;
    }
    // The OPEN does not wait for flow control: a modem that never answers a DFC command cannot hold it.
    MbimAnswerOpen(device, MBIM_STATUS_SUCCESS);
}

// Whether a DFC answer is good: Status 0 and, where word 0 is 1, the words
// that follow as the command expects; only bytes that arrived are read.
BOOLEAN MbimDfcAnswerIsGood(PDEVICE_CONTEXT context, ULONG cid, const UCHAR* information, ULONG available) {
    // Every answer must hold at least word 0. When that word is not 1, the answer is accepted
    // without looking at the rest.
    if (available < sizeof(ULONG)) return FALSE;
    const BOOLEAN set = MbimRead32(information, 0) == 1;
    switch (cid) {
    case MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_DFC_FLAG:
        // The flag's value is a single byte, so 5 bytes are enough: 1 0 0 0 1 passes, while the
        // first four alone fail.
        return !set || (available >= 5 && information[4] == 1);
    case MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_DFC_VALUE_1:
        return !set || (available >= 8 && MbimRead32(information, 4) == 1);
    case MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_DFC_VALUE_2:
        return !set || (available >= 8 && MbimRead32(information, 4) == 2);
    default:  // the powersave parameters
        if (!set) return TRUE;
        // Word 0 and two parameters make 12 bytes. The parameters are stored only after this test,
        // so a short answer leaves the old values in place.
        if (available < 12) return FALSE;
        context->PowersaveParameters[0] = MbimRead32(information, 4);
        context->PowersaveParameters[1] = MbimRead32(information, 8);
        return TRUE;
    }
}

void MbimHandleDfcConfigResponse(WDFDEVICE device, const UCHAR* message, ULONG length) {
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    const ULONG cid = MbimRead32(message, MBIM_OFFSET_CID);
    // The information is examined only after a successful status, as && stops at the first false
    // operand.
    const BOOLEAN good = MbimRead32(message, MBIM_OFFSET_COMMAND_STATUS) == MBIM_STATUS_SUCCESS &&
                         MbimDfcAnswerIsGood(context, cid, message + MBIM_OFFSET_INFORMATION,
                                             length - MBIM_COMMAND_HEADER_BYTES);
    // One bad answer turns flow control off as a whole, even when the other commands were answered
    // well.
    if (!good) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_MBIM, "bad answer to DFC command %u", cid);
        return MbimSwitchDfcOff(context);
    }
    // Setting bits with OR lets the answers arrive in any order, and a repeated one changes
    // nothing.
    for (const MBIM_DFC_COMMAND& entry : MBIM_DFC_COMMANDS)
        if (entry.Cid == cid) InterlockedOr(&context->DfcConfig, static_cast<LONG>(entry.Bit));
    if (static_cast<ULONG>(context->DfcConfig) == DFC_CONFIG_COMPLETE)
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_MBIM, "DFC configuration 0x%x: complete, powersave %u %u",
                    DFC_CONFIG_COMPLETE, context->PowersaveParameters[0], context->PowersaveParameters[1]);
}

// The driver's own commands' answers are consumed here, never queued.
void MbimHandleVendorAnswer(WDFDEVICE device, const UCHAR* message, ULONG length) {
    const ULONG cid = MbimRead32(message, MBIM_OFFSET_CID);
    if (cid == MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_DATA_FORMAT) return MbimHandleDataFormatResponse(device, message, length);
    // The DFC CIDs are treated as one unbroken range. A new command needs a CID inside it, a row
    // in the table and a case of its own in MbimDfcAnswerIsGood, whose default would otherwise
    // read the answer as powersave parameters.
    if (cid < MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_DFC_FLAG ||
        cid > MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_POWERSAVE_PARAMS) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_MBIM, "vendor answer for CID %u dropped", cid);
        return;
    }
    // Without this test a late answer would OR its bit into the off value and change it.
    if (static_cast<ULONG>(ZNetGetDeviceContext(device)->DfcConfig) == DFC_CONFIG_OFF) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_MBIM, "answer to DFC command %u ignored: DFC is off", cid);
        return;
    }
    MbimHandleDfcConfigResponse(device, message, length);
}

void MbimHandleCommandDone(WDFDEVICE device, const UCHAR* message, USHORT length) {
    // This check covers the fixed header fields read below and in the vendor handlers, and keeps
    // their length subtractions from wrapping.
    if (length < MBIM_COMMAND_HEADER_BYTES) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_MBIM, "COMMAND_DONE of %u bytes ignored", length);
        return;
    }
    const ULONG service = MbimServiceIndex(message + MBIM_OFFSET_SERVICE);
    if (service == MBIM_SERVICE_VEXTA_MBIM_EXTENSIBILITY) return MbimHandleVendorAnswer(device, message, length);
    if (service == MBIM_SERVICE_BASIC_CONNECT && MbimRead32(message, MBIM_OFFSET_CID) == MBIM_CID_CONNECT &&
        MbimRead32(message, MBIM_OFFSET_COMMAND_STATUS) == MBIM_STATUS_SUCCESS) {
        // The QMAP layer reads only what arrived of the information buffer.
        const ULONG received = length - MBIM_COMMAND_HEADER_BYTES;
        // The length stated in the message is the modem's claim and may exceed what came: 100
        // stated with 36 received passes on 36.
        const ULONG stated = MbimRead32(message, MBIM_OFFSET_INFORMATION_LENGTH);
        QmapOnConnectResponse(device, const_cast<PUCHAR>(message) + MBIM_OFFSET_INFORMATION,
                              stated < received ? stated : received);
    }
    // A connect answer is only observed by the QMAP layer on the way; the host still receives it
    // like any other.
    MbimQueueResponse(device, message, length);
}

}  // namespace

void MbimRxCb(PPCIEIO_CLIENT client, PVOID message, USHORT length, PVOID context) {
    UNREFERENCED_PARAMETER(client);
    auto device = static_cast<WDFDEVICE>(context);
    const auto* bytes = static_cast<const UCHAR*>(message);
    // The type, length and transaction id are read from the header, so anything shorter is dropped
    // before it is dumped or sorted.
    if (bytes == nullptr || length < MBIM_HEADER_BYTES) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_MBIM, "modem message %p of %u bytes ignored", message, length);
        return;
    }
    MbimHexDump(bytes, length, MbimModemToHost);
    // The modem's own OPEN_DONE is not forwarded; the host gets the one built by MbimAnswerOpen.
    // Types not handled here go to the host unchanged.
    switch (MbimRead32(bytes, MBIM_OFFSET_TYPE)) {
    case MBIM_OPEN_DONE: MbimHandleOpenDone(device, bytes, length); break;
    case MBIM_COMMAND_DONE: MbimHandleCommandDone(device, bytes, length); break;
    default: MbimQueueResponse(device, bytes, length); break;
    }
}

// Copies the message, so the caller keeps its buffer. With no free slot the message is dropped and
// an error returned. It waits on PowerLock, so it must not be called at DISPATCH_LEVEL or with a
// spin lock held.
NTSTATUS MbimQueueResponse(WDFDEVICE device, const void* message, USHORT length) {
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    PMBIM_RESPONSE_SLOT slot = MbimTakeSlot(context, &context->FreeResponses);
    if (slot == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_MBIM, "no free response slot: a message of %u bytes is dropped",
                    length);
        return STATUS_NO_MEMORY;
    }
    slot->Length = length < ZNET_RESPONSE_BYTES ? length : static_cast<USHORT>(ZNET_RESPONSE_BYTES);
    RtlCopyMemory(slot->Data, message, slot->Length);
    // The slot joins its list before the power lock is released, so that an
    // arming that starts meanwhile finds it there.
    WdfWaitLockAcquire(context->PowerLock, nullptr);
    const BOOLEAN armed = context->LowPower != 0;
    // PowerLock is taken first and ResponseLock inside it. The reverse order would wait for a wait
    // lock at the raised IRQL of a spin lock, which is not allowed.
    WdfSpinLockAcquire(context->ResponseLock);
    InsertTailList(armed ? &context->HeldResponses : &context->ReadyResponses, &slot->Link);
    WdfSpinLockRelease(context->ResponseLock);
    WdfWaitLockRelease(context->PowerLock);
    // The notice goes out after both locks are released, and it uses the saved value so that it
    // agrees with the list the slot was put on.
    if (armed) ZNetWakeOnMbimMessage(device, message, length);
    else MbbDeviceResponseAvailable(device);
    return STATUS_SUCCESS;
}

// Empties the ready list in one hold of the lock, returning each slot to the free list. Responses
// held for a wake are left alone.
void MbimFlushQueuedResponses(WDFDEVICE device) {
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    WdfSpinLockAcquire(context->ResponseLock);
    while (!IsListEmpty(&context->ReadyResponses)) {
        PLIST_ENTRY link = RemoveHeadList(&context->ReadyResponses);
        const auto* slot = CONTAINING_RECORD(link, MBIM_RESPONSE_SLOT, Link);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_MBIM, "discarded by a host OPEN:");
        // Traced before the slot goes back to the free list, where its data may be overwritten by
        // the next message.
        MbimTraceMessage(slot->Data, slot->Length);
        InsertTailList(&context->FreeResponses, link);
    }
    WdfSpinLockRelease(context->ResponseLock);
}

// Answers still queued when the host sends a new OPEN belong to the previous session, and the host
// would otherwise read them as part of the new one. The message itself is only looked at, and a
// null or short one is passed over.
void MbimPreprocessHostMessage(WDFDEVICE device, const void* message, ULONG length) {
    if (message != nullptr && length >= MBIM_HEADER_BYTES && MbimRead32(message, MBIM_OFFSET_TYPE) == MBIM_OPEN_MSG)
        MbimFlushQueuedResponses(device);
}
