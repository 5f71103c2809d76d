// The simulated function driver on the bus driver's QMUX child, above the
// message pipe filter and the MBIM/QMAP filter: a kernel driver outside the
// product that uses both as their real client would. Its session thread
// registers its three events with the pipe (requests it makes itself, down
// its own stack, in kernel mode), asks the modem's control service for its
// versions and takes and gives back a client id, and registers again after
// DeviceNotReady; its reader thread reads the pipe after each DataAvailable.
// It serves the QMUX control device programs open over the pipe (QmuxFront.h):
// the modem's services are up there while the pipe is ready. It opens an
// MBIM session through the MBIM interface and moves a transfer each way
// through the QMAP interface. IOCTL_QMUXFN_REPORT tells what it saw; its
// callers' other requests go on down to the pipe.
#include "qmuxfunction.h"

#include "QmuxFront.h"

#include <ctlpipe/ctlpipe.h>
#include <mhi/mhibus.h>
#include <wdf/wdf.h>
#include <wpp/trace.h>
#include <wwanfilter/znetfltr.h>

#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr ULONG kTrace = 0x1;
inline constexpr GUID kControlGuids[] = {{0x2B7F0C31, 0x51D2, 0x4A0B, {0x9E, 0x3C, 0x44, 0x1A, 0x70, 0x5D, 0x8E, 0x12}}};
// Negative, so the kernel waits take it as relative to now, in units of 100 ns: 50,000,000 of
// them. It bounds the waits for a control answer, the MBIM open, the QMAP transfer and a channel
// reset.
constexpr LONGLONG kAnswerWait = -5LL * 10'000'000;  // 5 s, platform clock
constexpr ULONG kQmapBuffer = 4096;
constexpr USHORT kQmapSlotCount = 4;

// Per-device state shared by the session thread, the reader thread, the interface callbacks and
// the I/O queue. ReportLock guards Report, AnswerLock the answer being handed over, and
// ControlLock the exchange as a whole.
struct QMUXFN_CONTEXT {
    WDFDEVICE Device;
    // The indexes matter: PipeRegister passes them to the pipe in this order. They are
    // notification events, so a satisfied wait leaves them signalled until someone clears them.
    KEVENT Events[3];  // DataAvailable, DeviceReady, DeviceNotReady
    // Set once, at cleanup, and not cleared again, so one signal wakes both threads and also ends
    // waits they begin later.
    KEVENT Stop;
    KEVENT MbimAnswer;
    KEVENT QmapDone;
    PVOID Thread;
    PVOID Reader;
    // One control-service exchange at a time: the reader hands its answer over.
    KEVENT ControlLock;  // synchronization event, signalled while free
    KEVENT Answered;
    // Guards AwaitedTransaction, AnswerLength and Answer, which ControlRequest and the reader's
    // Dispatch both touch.
    KSPIN_LOCK AnswerLock;
    UCHAR AwaitedTransaction;  // 0: none
    ULONG AnswerLength;
    UCHAR Answer[CTLPIPE_MAX_MESSAGE];
    // Advanced only by the holder of ControlLock, so it needs no lock of its own.
    UCHAR Transaction;
    // Microseconds the reader sleeps before it drains the pipe, 0 to 10,000,000; set by an IOCTL
    // while the reader runs.
    volatile LONG ReaderDelayUs;
    struct FrontParts* Parts;  // the QMUX control device programs open
    // Points into Parts, which owns it. Null while the device for programs is not served, so users
    // test it first.
    qmuxfn::Front* Front;
    CTLPIPE_HOLD_INTERFACE Hold;
    ZNET_FLTR_MBIM_INTERFACE Mbim;
    ZNET_FLTR_QMAP_INTERFACE Qmap;
    ZNET_FLTR_QMAP_HANDLE QmapHandle;
    PVOID QmapVirtual[5];  // by index: a buffer for each channel
    PHYSICAL_ADDRESS QmapLogical[5];
    BOOLEAN QmapChannelsOpen;
    KSPIN_LOCK ReportLock;
    QMUXFN_REPORT Report;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(QMUXFN_CONTEXT, QmuxFnGetContext)

QMUXFN_CONTEXT* gContext = nullptr;  // the QMAP routines carry no context of ours

// The change runs at DISPATCH_LEVEL with the spin lock held: it must be short, must not wait, and
// must not call Record itself, since the lock is not recursive and would deadlock.
template <typename Change>
void Record(QMUXFN_CONTEXT* ctx, Change change) {
    KIRQL irql;
    KeAcquireSpinLock(&ctx->ReportLock, &irql);
    change(ctx->Report);
    KeReleaseSpinLock(&ctx->ReportLock, irql);
}

// ------------------------------------------------------------ the pipe
WDFIOTARGET Below(QMUXFN_CONTEXT* ctx) { return WdfDeviceGetIoTarget(ctx->Device); }

// Sends an IOCTL down the stack and waits for it. The output bytes are dropped when the call
// returns; callers get the status and the byte count. A null input sends no input buffer, as
// unregistering does.
NTSTATUS PipeControl(QMUXFN_CONTEXT* ctx, ULONG code, PVOID input, ULONG inputLength, ULONG_PTR* information) {
    UCHAR output[CTLPIPE_MAX_MESSAGE];
    WDF_MEMORY_DESCRIPTOR in;
    WDF_MEMORY_DESCRIPTOR out;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&in, input, inputLength);
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&out, output, sizeof(output));
    return WdfIoTargetSendIoctlSynchronously(Below(ctx), nullptr, code, input != nullptr ? &in : nullptr, &out,
                                             nullptr, information);
}

NTSTATUS PipeRegister(QMUXFN_CONTEXT* ctx) {
    CTLPIPE_EVENTS events = {&ctx->Events[0], &ctx->Events[1], &ctx->Events[2]};
    // Cleared before the request goes down: a DeviceNotReady left signalled from the last round
    // would end the next wait at once, and clearing afterwards could wipe out a signal the pipe
    // had just given.
    for (KEVENT& event : ctx->Events) KeClearEvent(&event);
    ULONG_PTR information = 0;
    const NTSTATUS status = PipeControl(ctx, IOCTL_CTLPIPE_REGISTER_EVENTS, &events, sizeof(events), &information);
    if (NT_SUCCESS(status)) Record(ctx, [](QMUXFN_REPORT& r) { ++r.Registrations; });
    TraceEvents(TRACE_LEVEL_INFORMATION, kTrace, "pipe registration: %!STATUS!", status);
    return status;
}

// One QMUX-framed control-service request and its answer, which the reader
// hands over; the pipe's end of ready or of the driver ends the wait.
NTSTATUS ControlRequest(QMUXFN_CONTEXT* ctx, USHORT messageId, const UCHAR* tlvs, USHORT tlvLength,
                        std::vector<UCHAR>& answer) {
    UCHAR frame[64] = {};
    // The frame holds 12 header bytes, so at most 52 bytes of TLVs fit.
    if (tlvLength > sizeof(frame) - 12) return STATUS_INVALID_PARAMETER;
    // ControlLock resets itself when a wait takes it, so one thread at a time gets through: the
    // session thread's own exchange and programs asking for client ids queue up here. From here on
    // each path must reach the KeSetEvent below, or later exchanges would wait until Stop.
    PVOID lock[] = {&ctx->ControlLock, &ctx->Stop};
    if (KeWaitForMultipleObjects(2, lock, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) != STATUS_WAIT_0)
        return STATUS_CANCELLED;
    const USHORT sdu = static_cast<USHORT>(6 + tlvLength);
    // Counts all but the marker byte. Releasing a client id has 5 bytes of TLVs: sdu is 11, length
    // 16, and 17 bytes are written.
    const USHORT length = static_cast<USHORT>(5 + sdu);
    UCHAR txn = ++ctx->Transaction;
    // Zero means that no answer is awaited, so the counter skips it when it wraps: 255 is followed
    // by 1.
    if (txn == 0) txn = ++ctx->Transaction;
    const UCHAR header[] = {0x01, static_cast<UCHAR>(length), static_cast<UCHAR>(length >> 8), 0x00, 0x00, 0x00,
                            0x00, txn, static_cast<UCHAR>(messageId), static_cast<UCHAR>(messageId >> 8),
                            static_cast<UCHAR>(tlvLength), static_cast<UCHAR>(tlvLength >> 8)};
    std::memcpy(frame, header, sizeof(header));
    if (tlvLength != 0) std::memcpy(frame + sizeof(header), tlvs, tlvLength);
    // Armed before the write, because the reader can receive the answer before the write call
    // returns; Dispatch would then find no awaited transaction and count the answer as an
    // indication.
    KIRQL irql;
    KeAcquireSpinLock(&ctx->AnswerLock, &irql);
    ctx->AwaitedTransaction = txn;
    KeClearEvent(&ctx->Answered);
    KeReleaseSpinLock(&ctx->AnswerLock, irql);
    WDF_MEMORY_DESCRIPTOR write;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&write, frame, 1 + length);
    ULONG_PTR written = 0;
    NTSTATUS status = WdfIoTargetSendWriteSynchronously(Below(ctx), nullptr, &write, nullptr, nullptr, &written);
    if (NT_SUCCESS(status)) {
        Record(ctx, [](QMUXFN_REPORT& r) { ++r.MessagesWritten; });
        PVOID waits[] = {&ctx->Answered, &ctx->Stop, &ctx->Events[2]};
        LARGE_INTEGER timeout;
        timeout.QuadPart = kAnswerWait;
        const NTSTATUS wait = KeWaitForMultipleObjects(3, waits, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
        // Answered gives success and 5 s of silence a timeout. Stop and DeviceNotReady both end up
        // as STATUS_DEVICE_NOT_READY.
        status = wait == STATUS_WAIT_0 ? STATUS_SUCCESS : wait == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : STATUS_DEVICE_NOT_READY;
    }
    KeAcquireSpinLock(&ctx->AnswerLock, &irql);
    // After a timeout this disarms the exchange, so an answer that comes late no longer matches in
    // Dispatch. The copy is made under the same lock, and on failure the caller's vector is left
    // as it was.
    ctx->AwaitedTransaction = 0;
    if (NT_SUCCESS(status)) answer.assign(ctx->Answer, ctx->Answer + ctx->AnswerLength);
    KeReleaseSpinLock(&ctx->AnswerLock, irql);
    KeSetEvent(&ctx->ControlLock, 0, FALSE);
    return status;
}

// The pipe as the QMUX control device's services use it.
class FrontPipe : public qmuxfn::Pipe {
public:
    explicit FrontPipe(QMUXFN_CONTEXT* ctx) : ctx_(ctx) {}
    NTSTATUS Write(std::span<const std::uint8_t> frame) override {
        WDF_MEMORY_DESCRIPTOR write;
        // The descriptor takes a non-const pointer, hence the cast; a write request only reads the
        // buffer. ControlLock is not taken, so programs' requests need not wait for a control
        // exchange under way.
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&write, const_cast<std::uint8_t*>(frame.data()), static_cast<ULONG>(frame.size()));
        ULONG_PTR written = 0;
        const NTSTATUS status = WdfIoTargetSendWriteSynchronously(Below(ctx_), nullptr, &write, nullptr, nullptr, &written);
        if (NT_SUCCESS(status)) Record(ctx_, [](QMUXFN_REPORT& r) { ++r.MessagesWritten; });
        return status;
    }
    NTSTATUS Control(std::uint16_t messageId, std::span<const std::uint8_t> tlvs, std::vector<std::uint8_t>& answer) override {
        // Goes through the same ControlLock as the session thread's exchange. The answer arrives
        // through the reader thread, so this must not be called from that thread: it would wait
        // for itself.
        return ControlRequest(ctx_, messageId, tlvs.data(), static_cast<USHORT>(tlvs.size()), answer);
    }

private:
    QMUXFN_CONTEXT* const ctx_;
};

// Member order matters: front keeps references to pipe and counters, so it is built after them and
// destroyed before them.
struct FrontParts {
    explicit FrontParts(QMUXFN_CONTEXT* ctx) : pipe(ctx), front(pipe, counters) {}
    FrontPipe pipe;
    qmuxfn::FrontCounters counters;
    qmuxfn::Front front;
};

// One message the reader took from the pipe: a control answer for the
// exchange waiting, an SDU for a program's client, or dropped.
void Dispatch(QMUXFN_CONTEXT* ctx, const UCHAR* message, ULONG length) {
    // The length field must match what was read: a 24-byte message has to carry 23. The check for
    // 6 bytes comes first, as the marker, length, service and client id are read from them.
    if (length < 6 || message[0] != 0x01 || static_cast<ULONG>(message[1] | (message[2] << 8)) + 1 != length) {
        TraceEvents(TRACE_LEVEL_WARNING, kTrace, "pipe: a %u-byte message that is not one QMUX frame", length);
        return;
    }
    if (message[4] == 0) {
        bool taken = false;
        KIRQL irql;
        KeAcquireSpinLock(&ctx->AnswerLock, &irql);
        // An answer must hold both headers, 12 bytes, and carry flag 0x01 and the awaited
        // transaction. The test against 0 matters because AwaitedTransaction is 0 when nobody
        // waits, which a message with transaction 0 would otherwise match.
        if (length >= 12 && message[6] == 0x01 && message[7] == ctx->AwaitedTransaction && message[7] != 0) {
            // It fits: the reader's buffer, where the message comes from, is of the same
            // CTLPIPE_MAX_MESSAGE size.
            std::memcpy(ctx->Answer, message, length);
            ctx->AnswerLength = length;
            // Disarmed at once, so a second message with the same transaction cannot overwrite the
            // answer before ControlRequest has copied it.
            ctx->AwaitedTransaction = 0;
            taken = true;
        }
        KeReleaseSpinLock(&ctx->AnswerLock, irql);
        if (taken) KeSetEvent(&ctx->Answered, 1, FALSE);
        else Record(ctx, [](QMUXFN_REPORT& r) { ++r.ControlIndications; });
        return;
    }
    // The SDU starts after the 6-byte QMUX header. Without a served device the message is dropped
    // with the same warning.
    if (ctx->Front == nullptr ||
        !ctx->Front->Deliver(message[4], message[5], std::vector<std::uint8_t>(message + 6, message + length)))
        TraceEvents(TRACE_LEVEL_WARNING, kTrace, "pipe: no program holds client %u of service 0x%x", message[5], message[4]);
}

// After each DataAvailable: every message waiting.
void ReaderThread(PVOID context) {
    auto* ctx = static_cast<QMUXFN_CONTEXT*>(context);
    static thread_local UCHAR message[CTLPIPE_MAX_MESSAGE];
    for (;;) {
        PVOID waits[] = {&ctx->Events[0], &ctx->Stop};
        if (KeWaitForMultipleObjects(2, waits, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) != STATUS_WAIT_0)
            break;
        // Cleared before the reads, not after: a message that arrives while the inner loop runs
        // signals the event again and causes another pass. Clearing it afterwards could lose that
        // signal and leave the message waiting.
        KeClearEvent(&ctx->Events[0]);
        if (const LONG delay = ctx->ReaderDelayUs; delay > 0) {
            LARGE_INTEGER interval;
            // 10 units of 100 ns to a microsecond, negative for relative: a delay of 2,000 becomes
            // -20,000. The sleep waits on Stop, so a long delay does not hold up the driver's end.
            interval.QuadPart = -10LL * delay;
            if (KeWaitForSingleObject(&ctx->Stop, Executive, KernelMode, FALSE, &interval) == STATUS_WAIT_0) break;
        }
        for (;;) {
            WDF_MEMORY_DESCRIPTOR read;
            WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&read, message, sizeof(message));
            ULONG_PTR got = 0;
            // A failed read of whatever kind ends the drain and takes the thread back to waiting
            // for DataAvailable or Stop.
            if (!NT_SUCCESS(WdfIoTargetSendReadSynchronously(Below(ctx), nullptr, &read, nullptr, nullptr, &got))) break;
            Record(ctx, [got](QMUXFN_REPORT& r) {
                ++r.MessagesRead;
                if (got > r.LongestRead) r.LongestRead = static_cast<ULONG>(got);
            });
            Dispatch(ctx, message, static_cast<ULONG>(got));
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// The control service's version list (the programs' services come up), then
// a client id of the location service taken and given back.
void QmiExchange(QMUXFN_CONTEXT* ctx) {
    std::vector<UCHAR> answer;
    // Takes the result TLV to come first: its type is at 12, its length at 13, the result word at
    // 15 and the error word at 17, hence at least 19 bytes. If this fails the services are not
    // brought up, but the client id exchange below is still tried.
    if (NT_SUCCESS(ControlRequest(ctx, 0x0021, nullptr, 0, answer)) && answer.size() >= 19 && answer[12] == 0x02 &&
        answer[15] == 0 && answer[16] == 0) {
        const auto services = qmuxfn::ParseServiceList(answer);
        // ParseServiceList leaves out service 0, so a list of services 0, 2 and 16 returns two
        // entries and is counted as 3.
        const ULONG count = static_cast<ULONG>(services.size()) + 1;  // and the control service
        Record(ctx, [count](QMUXFN_REPORT& r) {
            ++r.VersionAnswers;
            r.ServicesListed = count;
        });
        TraceEvents(TRACE_LEVEL_INFORMATION, kTrace, "QMI version answer: %u services", count);
        if (ctx->Front != nullptr) ctx->Front->Up(services);
    }
    const UCHAR get[] = {0x01, 0x01, 0x00, 0x10};  // TLV 1: the location service
    // The second TLV follows the 7-byte result TLV: type at 19, length at 20, service at 22,
    // client id at 23, so 24 bytes are needed.
    if (NT_SUCCESS(ControlRequest(ctx, 0x0022, get, sizeof(get), answer)) && answer.size() >= 24 &&
        answer[15] == 0 && answer[16] == 0 && answer[19] == 0x01) {
        Record(ctx, [](QMUXFN_REPORT& r) { ++r.ClientIdsAllocated; });
        // Takes the id out of answer before the next ControlRequest replaces its contents.
        const UCHAR release[] = {0x01, 0x02, 0x00, 0x10, answer[23]};
        if (NT_SUCCESS(ControlRequest(ctx, 0x0023, release, sizeof(release), answer)) && answer.size() >= 17 &&
            answer[15] == 0 && answer[16] == 0)
            Record(ctx, [](QMUXFN_REPORT& r) { ++r.ClientIdsReleased; });
    }
}

// Registered: ready, the exchange, then either the end of mission mode
// (registration dropped: register again) or the end of the driver.
void PipeSession(QMUXFN_CONTEXT* ctx) {
    while (KeReadStateEvent(&ctx->Stop) == 0) {
        // A failed registration ends the session thread's work without a retry and without
        // unregistering; the reader goes on waiting until Stop.
        if (!NT_SUCCESS(PipeRegister(ctx))) return;
        PVOID ready[] = {&ctx->Events[1], &ctx->Stop};
        if (KeWaitForMultipleObjects(2, ready, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) !=
            STATUS_WAIT_0)
            break;
        Record(ctx, [](QMUXFN_REPORT& r) { ++r.DeviceReady; });
        QmiExchange(ctx);
        // A DeviceNotReady that came during the exchange is still seen here, as the event stays
        // signalled until PipeRegister clears it.
        PVOID notReady[] = {&ctx->Events[2], &ctx->Stop};
        if (KeWaitForMultipleObjects(2, notReady, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) !=
            STATUS_WAIT_0)
            break;
        Record(ctx, [](QMUXFN_REPORT& r) { ++r.DeviceNotReady; });
        // Down comes before the next registration, so programs see their services exit before a
        // new Up can bring them back.
        if (ctx->Front != nullptr) ctx->Front->Down();
        TraceEvents(TRACE_LEVEL_INFORMATION, kTrace, "pipe: DeviceNotReady, registering again");
    }
    // Reached when Stop ended the loop. The events handed to the pipe live in the device context,
    // so the registration is withdrawn before the thread ends and cleanup goes on.
    ULONG_PTR information = 0;
    PipeControl(ctx, IOCTL_CTLPIPE_UNREGISTER_EVENTS, nullptr, 0, &information);
}

// ------------------------------------------------------------ MBIM
void OnMbimReceive(PVOID context, PVOID buffer, USHORT length) {
    auto* ctx = static_cast<QMUXFN_CONTEXT*>(context);
    ULONG type = 0;
    ULONG status = 0xFFFFFFFF;
    // The status sits at byte 12, so at least 16 bytes are needed. A shorter message is still
    // counted, but its type stays 0 and it is not taken for the answer to OPEN.
    if (length >= 16) {
        std::memcpy(&type, buffer, sizeof(type));
        std::memcpy(&status, static_cast<UCHAR*>(buffer) + 12, sizeof(status));
    }
    Record(ctx, [&](QMUXFN_REPORT& r) {
        ++r.MbimReceived;
        if (length > r.MbimLongestReceived) r.MbimLongestReceived = length;
        if (type == 0x80000001) r.MbimOpenDoneStatus = status;
    });
    // Signalled after the report is updated, so the session thread finds the status recorded when
    // it wakes.
    if (type == 0x80000001) KeSetEvent(&ctx->MbimAnswer, 1, FALSE);
}
void OnMbimNotify(PVOID context, ULONG, PVOID, ULONG) {
    Record(static_cast<QMUXFN_CONTEXT*>(context), [](QMUXFN_REPORT& r) { ++r.MbimNotifications; });
}
void OnMbimSent(PVOID context, NTSTATUS status) {
    if (NT_SUCCESS(status)) Record(static_cast<QMUXFN_CONTEXT*>(context), [](QMUXFN_REPORT& r) { ++r.MbimSent; });
}

void MbimSession(QMUXFN_CONTEXT* ctx) {
    // Without the MBIM interface Context stays null, and the session thread goes straight on to
    // QMAP.
    if (ctx->Mbim.Context == nullptr) return;
    WDFDEVICE filter = static_cast<WDFDEVICE>(ctx->Mbim.Context);
    // The receive routine is registered before OPEN is sent, or the answer could arrive with
    // nobody to take it.
    ctx->Mbim.RegisterReceive(filter, OnMbimReceive, ctx);
    ctx->Mbim.RegisterNotification(filter, OnMbimNotify, ctx);
    ctx->Mbim.Control(filter, ZNET_FLTR_CONTROL_ENABLE);
    // Four 32-bit words, 16 bytes as the second one says: message type, length, transaction, and
    // the largest control message accepted.
    ULONG open[] = {1, 16, 1, ZNET_FLTR_MAX_MESSAGE};  // OPEN, transaction 1
    const NTSTATUS status = ctx->Mbim.SendAsync(filter, open, sizeof(open), OnMbimSent, ctx);
    TraceEvents(TRACE_LEVEL_INFORMATION, kTrace, "MBIM OPEN sent: %!STATUS!", status);
    LARGE_INTEGER timeout;
    timeout.QuadPart = kAnswerWait;
    PVOID waits[] = {&ctx->MbimAnswer, &ctx->Stop};
    // The outcome is not checked: the thread goes on after an answer, after 5 s or on Stop.
    // Without an answer MbimOpenDoneStatus keeps its initial 0xFFFFFFFF.
    KeWaitForMultipleObjects(2, waits, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
}

// ------------------------------------------------------------ QMAP
void OnQmapState(ULONG state, PVOID) {
    if (gContext == nullptr) return;
    Record(gContext, [state](QMUXFN_REPORT& r) {
        if (state == ZNET_FLTR_QMAP_STATE_MISSION_MODE) ++r.QmapMissionModeStates;
        else ++r.QmapOtherStates;
    });
}

// Cookies carry their index in the high byte.
void OnQmapCompletion(ZNET_FLTR_QMAP_COMPLETION* completion) {
    if (gContext == nullptr) return;
    // A transfer on index 3 has the cookie 0x0300000000000000, which gives 3 again here. An index
    // out of range is counted as a mismatch instead of being used on the array.
    const ULONG index = static_cast<ULONG>(completion->Cookie >> 56);
    Record(gContext, [&](QMUXFN_REPORT& r) {
        if (index < ZNET_FLTR_QMAP_INDEXES) ++r.QmapCompletions[index];
        else ++r.QmapCookieMismatches;
        if (index == ZNET_FLTR_QMAP_INDEX_RSC) r.QmapRscExtra = completion->Extra;
    });
    // Index 1 is a receive buffer, so its completion shows that data came back and not merely that
    // a frame went out. QmapSession waits for this.
    if (index == 1) KeSetEvent(&gContext->QmapDone, 1, FALSE);
}

void QmapSession(QMUXFN_CONTEXT* ctx) {
    ZNET_FLTR_QMAP_INTERFACE& qmap = ctx->Qmap;
    if (qmap.Open == nullptr || !NT_SUCCESS(qmap.Open(OnQmapState, ctx, &ctx->QmapHandle))) return;
    for (ULONG i = 0; i < ZNET_FLTR_QMAP_INDEXES; ++i) {
        qmap.AllocateCommonBuffer(ctx->QmapHandle, nullptr, kQmapBuffer, &ctx->QmapLogical[i], &ctx->QmapVirtual[i]);
        // This and the later early returns free nothing: the handle and the buffers obtained so
        // far stay in the context for QmapTeardown.
        if (ctx->QmapVirtual[i] == nullptr) return;
    }
    ZNET_FLTR_QMAP_CHANNELS channels = {};
    channels.Handle = ctx->QmapHandle;
    channels.Count = kQmapSlotCount;
    const ULONG indexes[] = {0, 1, 2, 3, 4};
    for (ULONG i = 0; i < ZNET_FLTR_QMAP_INDEXES; ++i) channels.Channels[i] = {indexes[i], OnQmapCompletion, ctx};
    if (!NT_SUCCESS(qmap.OpenChannels(&channels))) {
        TraceEvents(TRACE_LEVEL_ERROR, kTrace, "QMAP channels not opened");
        return;
    }
    // Set only once the channels are open; it tells QmapTeardown whether there are channels to
    // reset and close.
    ctx->QmapChannelsOpen = TRUE;
    // Receive buffers on 101, 106 and 104 (the modem coalesces into it on
    // demand), then a frame on 100 and one on 105 that the modem hands back.
    auto transfer = [ctx](ULONG index, ULONG length) {
        // The device is given the buffer's logical address, while the driver fills it through the
        // virtual one. The index in the cookie's top byte lets the one completion routine tell the
        // channels apart.
        ZNET_FLTR_QMAP_TRANSFER t = {index, static_cast<ULONG64>(ctx->QmapLogical[index].QuadPart), length,
                                     static_cast<ULONG64>(index) << 56, 0};
        return NT_SUCCESS(ctx->Qmap.SubmitTransfer(ctx->QmapHandle, &t));
    };
    std::memset(ctx->QmapVirtual[0], 0x5A, 64);
    std::memset(ctx->QmapVirtual[2], 0xA5, 16);
    // The receive buffers go first, so they are in place when the modem sends the frames back. The
    // first refused transfer stops the chain and skips the wait, which could otherwise last the
    // full 5 s.
    if (transfer(1, kQmapBuffer) && transfer(3, kQmapBuffer) && transfer(4, kQmapBuffer) && transfer(0, 64) &&
        transfer(2, 16)) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = kAnswerWait;
        PVOID waits[] = {&ctx->QmapDone, &ctx->Stop};
        KeWaitForMultipleObjects(2, waits, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
    }
}

void QmapTeardown(QMUXFN_CONTEXT* ctx) {
    ZNET_FLTR_QMAP_INTERFACE& qmap = ctx->Qmap;
    // Called both by IOCTL_QMUXFN_RELEASE_QMAP and at cleanup. The handle is nulled at the end, so
    // the second call returns here and frees nothing twice.
    if (ctx->QmapHandle == nullptr) return;
    if (ctx->QmapChannelsOpen) {
        // The bus driver closes a channel only once its reset is answered.
        for (LONG index = 0; index < static_cast<LONG>(ZNET_FLTR_QMAP_INDEXES); ++index) {
            KEVENT reset;
            KeInitializeEvent(&reset, NotificationEvent, FALSE);
            if (!NT_SUCCESS(qmap.ResetChannel(ctx->QmapHandle, index,
                                              [](PVOID event) { KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE); },
                                              &reset)))
                continue;
            LARGE_INTEGER timeout;
            timeout.QuadPart = kAnswerWait;
            KeWaitForSingleObject(&reset, Executive, KernelMode, FALSE, &timeout);
        }
        ZNET_FLTR_QMAP_CHANNELS channels = {};
        channels.Handle = ctx->QmapHandle;
        qmap.CloseChannels(&channels);
    }
    // The buffers are freed after the channels close, since an open channel may still use them,
    // and before Close, since freeing needs the handle. Null entries are those QmapSession did not
    // get to allocate.
    for (ULONG i = 0; i < ZNET_FLTR_QMAP_INDEXES; ++i)
        if (ctx->QmapVirtual[i] != nullptr)
            qmap.FreeCommonBuffer(ctx->QmapHandle, nullptr, kQmapBuffer, ctx->QmapLogical[i], ctx->QmapVirtual[i]);
    qmap.Close(ctx->QmapHandle);
    ctx->QmapHandle = nullptr;
}

// ------------------------------------------------------------ the driver
void SessionThread(PVOID context) {
    // MBIM and QMAP run once, each with an answer wait of at most 5 s; the pipe session comes last
    // because it loops until Stop.
    auto* ctx = static_cast<QMUXFN_CONTEXT*>(context);
    MbimSession(ctx);
    QmapSession(ctx);
    PipeSession(ctx);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

template <typename Interface>
bool Query(WDFDEVICE device, const GUID& guid, Interface* out) {
    // Asks the device stack for version 1 of the interface; the size tells the provider how large
    // a structure it may fill.
    return NT_SUCCESS(WdfFdoQueryForInterface(device, &guid, reinterpret_cast<PINTERFACE>(out), sizeof(*out), 1, nullptr));
}

NTSTATUS QmuxFnPrepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    QMUXFN_CONTEXT* ctx = QmuxFnGetContext(device);
    const bool hold = Query(device, GUID_CTLPIPE_HOLD_INTERFACE, &ctx->Hold);
    const bool mbim = Query(device, GUID_ZNET_FLTR_MBIM_INTERFACE, &ctx->Mbim);
    const bool qmap = Query(device, GUID_ZNET_FLTR_QMAP_INTERFACE, &ctx->Qmap);
    Record(ctx, [&](QMUXFN_REPORT& r) {
        r.HoldInterface = hold;
        r.MbimInterface = mbim;
        r.QmapInterface = qmap;
    });
    TraceEvents(TRACE_LEVEL_INFORMATION, kTrace, "interfaces: hold %d, MBIM %d, QMAP %d", hold, mbim, qmap);
    // A missing interface does not fail the start. The MBIM and QMAP sessions test their own
    // structures and return, so the pipe still works without them.
    return STATUS_SUCCESS;
}

NTSTATUS StartThread(QMUXFN_CONTEXT* ctx, PKSTART_ROUTINE routine, PVOID* thread) {
    HANDLE handle = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, routine, ctx);
    if (!NT_SUCCESS(status)) return status;
    // The reference keeps the thread object alive after its handle is closed, so that JoinThread
    // can wait on it and then drop the reference.
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, thread, nullptr);
    ZwClose(handle);
    return status;
}

void JoinThread(PVOID* thread) {
    // Null means the thread was not started or has already been joined. The wait has no timeout,
    // so the thread's routine must end once Stop is set.
    if (*thread == nullptr) return;
    KeWaitForSingleObject(*thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(*thread);
    *thread = nullptr;
}

NTSTATUS QmuxFnSelfManagedIoInit(WDFDEVICE device) {
    QMUXFN_CONTEXT* ctx = QmuxFnGetContext(device);
    // Built before the reader starts, because Dispatch looks at Front for messages that belong to
    // programs.
    ctx->Parts = new (std::nothrow) FrontParts(ctx);
    if (ctx->Parts == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // A failed registration is not fatal: Front stays null, programs' messages are dropped, and
    // the driver's own exchange still runs.
    if (NT_SUCCESS(ctx->Parts->front.RegistrationStatus())) ctx->Front = &ctx->Parts->front;
    else TraceEvents(TRACE_LEVEL_ERROR, kTrace, "the QMUX control device for programs is not served");
    // The reader starts first: the session thread's control requests depend on it to hand over
    // their answers.
    const NTSTATUS status = StartThread(ctx, ReaderThread, &ctx->Reader);
    return NT_SUCCESS(status) ? StartThread(ctx, SessionThread, &ctx->Thread) : status;
}

// The threads end first: nothing reaches the control device for programs
// from the pipe once it goes.
void QmuxFnSelfManagedIoCleanup(WDFDEVICE device) {
    QMUXFN_CONTEXT* ctx = QmuxFnGetContext(device);
    KeSetEvent(&ctx->Stop, 1, FALSE);
    JoinThread(&ctx->Thread);
    JoinThread(&ctx->Reader);
    ctx->Front = nullptr;
    FrontParts* parts = ctx->Parts;
    // Once the pointer is nulled under ReportLock, a report has either finished reading the
    // counters or will find null. The delete comes after the lock is released, as destroying the
    // device does not belong at DISPATCH_LEVEL.
    Record(ctx, [ctx](QMUXFN_REPORT&) { ctx->Parts = nullptr; });  // a report reads it under the lock
    delete parts;
    // Runs after the session thread has ended, since QmapSession works on the same handle and
    // buffers.
    QmapTeardown(ctx);
}

// Its callers' requests go on to the pipe below, in their own requestor mode.
void QmuxFnForward(WDFQUEUE queue, WDFREQUEST request) {
    WdfRequestFormatRequestUsingCurrentType(request);
    WDF_REQUEST_SEND_OPTIONS options;
    // With send-and-forget the framework does not hand the request back, so it is completed here
    // only if the send itself failed.
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
    if (!WdfRequestSend(request, WdfDeviceGetIoTarget(WdfIoQueueGetDevice(queue)), &options))
        WdfRequestComplete(request, WdfRequestGetStatus(request));
}

void QmuxFnSetReaderDelay(QMUXFN_CONTEXT* ctx, WDFREQUEST request) {
    PVOID buffer = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, sizeof(ULONG), &buffer, nullptr);
    if (NT_SUCCESS(status)) {
        ULONG delay = 0;
        std::memcpy(&delay, buffer, sizeof(delay));
        // Capped at 10 s, which also keeps the value positive as a LONG: 4,000,000,000 is stored
        // as 10,000,000 instead of turning negative.
        InterlockedExchange(&ctx->ReaderDelayUs, static_cast<LONG>(delay > 10'000'000 ? 10'000'000 : delay));
    }
    WdfRequestComplete(request, status);
}

void QmuxFnDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG code) {
    QMUXFN_CONTEXT* ctx = QmuxFnGetContext(WdfIoQueueGetDevice(queue));
    if (code == IOCTL_QMUXFN_SET_READER_DELAY) {
        QmuxFnSetReaderDelay(ctx, request);
        return;
    }
    if (code == IOCTL_QMUXFN_RELEASE_QMAP) {
        QmapTeardown(ctx);
        WdfRequestComplete(request, STATUS_SUCCESS);
        return;
    }
    if (code != IOCTL_QMUXFN_REPORT) {
        QmuxFnForward(queue, request);
        return;
    }
    PVOID buffer = nullptr;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, sizeof(QMUXFN_REPORT), &buffer, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    // Copies the live counters into the report. After cleanup has nulled Parts, the values of the
    // last report stay.
    Record(ctx, [ctx](QMUXFN_REPORT& r) {
        if (ctx->Parts == nullptr) return;
        r.ProgramClientIds = ctx->Parts->counters.clientIds.load();
        r.ProgramRequests = ctx->Parts->counters.requests.load();
        r.ProgramDeliveries = ctx->Parts->counters.delivered.load();
    });
    // Copied under the lock, so the caller gets one consistent state and not a half-made change.
    Record(ctx, [buffer](QMUXFN_REPORT& r) { std::memcpy(buffer, &r, sizeof(r)); });
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(QMUXFN_REPORT));
}

void QmuxFnCleanup(WDFOBJECT device) {
    // Clears the pointer only if it still refers to this device; a device added later has put its
    // own context there.
    if (gContext == QmuxFnGetContext(device)) gContext = nullptr;
}

NTSTATUS QmuxFnDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = QmuxFnPrepareHardware;
    pnp.EvtDeviceSelfManagedIoInit = QmuxFnSelfManagedIoInit;
    pnp.EvtDeviceSelfManagedIoCleanup = QmuxFnSelfManagedIoCleanup;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, QMUXFN_CONTEXT);
    attributes.EvtCleanupCallback = QmuxFnCleanup;
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) return status;
    QMUXFN_CONTEXT* ctx = QmuxFnGetContext(device);
    // The framework hands over the context zeroed, so pointers and counters need no setup. The
    // events and locks must be ready before the queue is created below, since requests can arrive
    // from then on.
    ctx->Device = device;
    for (KEVENT& event : ctx->Events) KeInitializeEvent(&event, NotificationEvent, FALSE);
    KeInitializeEvent(&ctx->Stop, NotificationEvent, FALSE);
    KeInitializeEvent(&ctx->MbimAnswer, NotificationEvent, FALSE);
    KeInitializeEvent(&ctx->QmapDone, NotificationEvent, FALSE);
    KeInitializeSpinLock(&ctx->ReportLock);
    // Starts signalled, meaning free; otherwise the first control request would wait until Stop.
    KeInitializeEvent(&ctx->ControlLock, SynchronizationEvent, TRUE);
    KeInitializeEvent(&ctx->Answered, NotificationEvent, FALSE);
    KeInitializeSpinLock(&ctx->AnswerLock);
    // Tells an OPEN that was not answered from one answered with status 0.
    ctx->Report.MbimOpenDoneStatus = 0xFFFFFFFF;
    gContext = ctx;
    WDF_IO_QUEUE_CONFIG queue;
    // Requests are handled in parallel, so a report can run beside a delay change or a release;
    // Report is therefore touched under its lock.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    // Not power managed, so requests are also delivered while the device is out of its working
    // state.
    queue.PowerManaged = WdfFalse;
    queue.EvtIoDeviceControl = QmuxFnDeviceControl;
    queue.EvtIoDefault = QmuxFnForward;
    return WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
}

void QmuxFnDriverCleanup(WDFOBJECT) { WPP_CLEANUP_NAMED(); }

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WPP_INIT_TRACING_NAMED("qmuxfunction", kControlGuids, RTL_NUMBER_OF(kControlGuids), FALSE);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = QmuxFnDriverCleanup;
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, QmuxFnDeviceAdd);
    const NTSTATUS status = WdfDriverCreate(driverObject, registryPath, &attributes, &config, WDF_NO_HANDLE);
    // When creation fails there is no driver object whose cleanup callback would end tracing, so
    // it is ended here.
    if (!NT_SUCCESS(status)) WPP_CLEANUP_NAMED();
    return status;
}
