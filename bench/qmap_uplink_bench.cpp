// The net adapter's own uplink path: a TX queue's packets aggregated into
// uplink buffers and queued on channel 100, with a bus stand-in that keeps
// each transfer and completes them all as soon as the advance returns (the
// bus side answering at once, on the same core). Each case posts a batch of
// packets of one size into the rings as NetAdapterCx would and runs a
// sending path over it. A memcpy of the same packets into 15360-byte
// buffers is the baseline: it has rows of its own, and each path case runs
// it after every batch, reporting its byte rate as a ratio to it ("vs
// memcpy") and its heap allocations per packet. The sending paths are rows
// of one table: another path of the same queue is one more row.
#include "../wwanadapter/QmapChannels.h"
#include "../wwanadapter/QmapDfc.h"
#include "../wwanadapter/QmapFormat.h"
#include "../wwanadapter/QmapTxPath.h"

#include "heap_count.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr ULONG kRingElements = 1024;
constexpr ULONG kBatch = 500;  // packets the stack posts per advance
constexpr ULONG kSessionId = 1;
constexpr ULONG kSizes[] = {64, 1500};
constexpr ULONG kFormats[] = {QMAP_FORMAT_PLAIN, QMAP_FORMAT_CSUM_V5};

using Clock = std::chrono::steady_clock;

// ---- the bus stand-in: keeps every transfer until the advance returns
MHI_TRANSFER_COMPLETION_CALLBACK g_completions[QMAP_CHANNEL_DL_COMMAND + 1] = {};
Clock::time_point g_firstData;  // the first uplink data transfer since the last reset
bool g_firstDataSeen = false;
PMHI_TRANSFER_REQUEST g_queued[QMAP_UL_BUFFERS];
ULONG g_queuedCount = 0;
std::uint64_t g_transfers = 0;

MHI_STATUS OpenChannel(MHI_CHANNEL_HANDLE* handle, ULONG number, MHI_INSTANCE_HANDLE,
                       MHI_TRANSFER_COMPLETION_CALLBACK completion, PVOID, MHI_RESET_COMPLETION_CALLBACK, PVOID) {
    if (number <= QMAP_CHANNEL_DL_COMMAND) g_completions[number] = completion;
    *handle = reinterpret_cast<MHI_CHANNEL_HANDLE>(static_cast<ULONG_PTR>(number));
    return MHI_STATUS_SUCCESS;
}
MHI_STATUS CloseChannel(MHI_CHANNEL_HANDLE) { return MHI_STATUS_SUCCESS; }
MHI_STATUS QueueTransfer(PMHI_TRANSFER_REQUEST request) {
    g_queued[g_queuedCount++] = request;
    if (reinterpret_cast<ULONG_PTR>(request->Channel) != QMAP_CHANNEL_UL_DATA) return MHI_STATUS_SUCCESS;
    ++g_transfers;
    if (!g_firstDataSeen) {
        g_firstData = Clock::now();
        g_firstDataSeen = true;
    }
    return MHI_STATUS_SUCCESS;
}
void CompleteQueued() {
    for (ULONG i = 0; i < g_queuedCount; ++i) {
        MHI_COMPLETION_INFO info = {};
        info.Context = g_queued[i]->Context;
        info.BytesTransferred = g_queued[i]->Length;
        info.Kind = MHI_COMPLETION_KIND_TRANSFER;
        g_completions[reinterpret_cast<ULONG_PTR>(g_queued[i]->Channel)](&info);
    }
    g_queuedCount = 0;
}

// The stack's packets: one buffer per ring element, each an IPv4 UDP
// datagram of `size` bytes whose checksum is left to the offload (where the
// format has one).
std::vector<UCHAR> StackPackets(ULONG size) {
    std::vector<UCHAR> packets(kRingElements * size);
    for (ULONG k = 0; k < kRingElements; ++k) {
        UCHAR* packet = packets.data() + k * size;
        packet[0] = 0x45;
        QmapPut16(packet + 2, static_cast<USHORT>(size));
        packet[9] = QMAP_IPPROTO_UDP;
        for (ULONG i = 20; i < size; ++i) packet[i] = static_cast<UCHAR>(i + k);
    }
    return packets;
}

// ---- one session's TX queue as NetAdapterCx hands it over: rings of
// single-fragment packets
class UplinkRig {
public:
    UplinkRig(ULONG format, ULONG size) : storage_(QMAP_UL_BUFFERS * QMAP_UL_BUFFER_BYTES), stack_(StackPackets(size)) {
        UNICODE_STRING name = RTL_CONSTANT_STRING(MHI_EXEC_ENV_CALLBACK_NAME);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        ExCreateCallback(&announcements_, &attributes, TRUE, TRUE);
        qmap_->Bus.MhiOpenChannel = OpenChannel;
        qmap_->Bus.MhiCloseChannel = CloseChannel;
        qmap_->Bus.MhiQueueTransfer = QueueTransfer;
        opened_ = NT_SUCCESS(QmapSelectDataFormat(qmap_.get(), format)) && NT_SUCCESS(QmapOpenChannels(qmap_.get(), FALSE));
        QmapInitBufferPools(qmap_.get());
        for (ULONG i = 0; i < QMAP_UL_BUFFERS; ++i)
            qmap_->UplinkBuffers[i] = {0x10000000ull + i * QMAP_UL_BUFFER_BYTES,
                                       storage_.data() + i * QMAP_UL_BUFFER_BYTES, static_cast<USHORT>(i)};
        QMAP_SESSION& session = qmap_->Sessions[kSessionId];
        session.Self = &session;
        session.Qmap = qmap_.get();
        session.SessionId = kSessionId;
        InitRing(packetRing_, packets_.data());
        InitRing(fragmentRing_, fragments_.data());
        for (ULONG i = 0; i < kRingElements; ++i) {
            packets_[i].FragmentIndex = i;
            packets_[i].FragmentCount = 1;
            fragments_[i] = {size, size, 0};
            addresses_[i].VirtualAddress = stack_.data() + i * size;
            checksums_[i].Layer4 = NetPacketTxChecksumActionRequired;
        }
        rings_.Rings[NetRingTypePacket] = &packetRing_;
        rings_.Rings[NetRingTypeFragment] = &fragmentRing_;
        context_.Session = &session;
        context_.MuxId = static_cast<UCHAR>(kSessionId);
        context_.Rings = &rings_;
        context_.VirtualAddressExtension = {reinterpret_cast<UCHAR*>(addresses_.data()), sizeof(addresses_[0]), TRUE};
        context_.ChecksumExtension = {reinterpret_cast<UCHAR*>(checksums_.data()), sizeof(checksums_[0]),
                                      format != QMAP_FORMAT_PLAIN};
    }
    ~UplinkRig() {
        QmapCloseChannels(qmap_.get());
        if (announcements_ != nullptr) ObDereferenceObject(announcements_);
    }
    UplinkRig(const UplinkRig&) = delete;
    UplinkRig& operator=(const UplinkRig&) = delete;

    bool Opened() const { return opened_; }
    PQMAP_CONTEXT Qmap() { return qmap_.get(); }
    PQMAP_TXQUEUE_CONTEXT Context() { return &context_; }
    const UCHAR* Stack() const { return stack_.data(); }
    // The stack posts `count` more packets.
    void Post(ULONG count) {
        packetRing_.EndIndex = NetRingAdvanceIndex(&packetRing_, packetRing_.EndIndex, count);
        fragmentRing_.EndIndex = NetRingAdvanceIndex(&fragmentRing_, fragmentRing_.EndIndex, count);
    }
    bool AllReturned() const {
        return packetRing_.BeginIndex == packetRing_.EndIndex && fragmentRing_.BeginIndex == fragmentRing_.EndIndex;
    }

private:
    template <class Element>
    static void InitRing(NET_RING& ring, Element* elements) {
        ring.NumberOfElements = kRingElements;
        ring.ElementIndexMask = kRingElements - 1;
        ring.ElementStride = sizeof(Element);
        ring.Buffer = reinterpret_cast<UCHAR*>(elements);
    }

    PCALLBACK_OBJECT announcements_ = nullptr;
    std::unique_ptr<QMAP_CONTEXT> qmap_ = std::make_unique<QMAP_CONTEXT>();
    std::vector<UCHAR> storage_;
    std::vector<UCHAR> stack_;
    std::vector<NET_PACKET> packets_ = std::vector<NET_PACKET>(kRingElements);
    std::vector<NET_FRAGMENT> fragments_ = std::vector<NET_FRAGMENT>(kRingElements);
    std::vector<NET_FRAGMENT_VIRTUAL_ADDRESS> addresses_ = std::vector<NET_FRAGMENT_VIRTUAL_ADDRESS>(kRingElements);
    std::vector<NET_PACKET_CHECKSUM> checksums_ = std::vector<NET_PACKET_CHECKSUM>(kRingElements);
    NET_RING packetRing_ = {};
    NET_RING fragmentRing_ = {};
    NET_RING_COLLECTION rings_ = {};
    QMAP_TXQUEUE_CONTEXT context_ = {};
    bool opened_ = false;
};

// The buffers a batch fills: ten packets to each.
constexpr ULONG kBuffersPerBatch = (kBatch + QMAP_UL_MAX_FRAMES - 1) / QMAP_UL_MAX_FRAMES;

// The baseline: packets copied one after another into as many 15360-byte
// buffers as the path fills, ten to a buffer, nothing else.
class Baseline {
public:
    Baseline(const UCHAR* stack, ULONG size) : stack_(stack), size_(size), buffers_(kBuffersPerBatch * QMAP_UL_BUFFER_BYTES) {}
    void CopyBatch() {
        for (ULONG i = 0; i < kBatch; ++i, next_ = (next_ + 1) % kRingElements)
            std::memcpy(buffers_.data() + i / QMAP_UL_MAX_FRAMES * QMAP_UL_BUFFER_BYTES + i % QMAP_UL_MAX_FRAMES * size_,
                        stack_ + next_ * size_, size_);
        benchmark::ClobberMemory();
    }

private:
    const UCHAR* stack_;
    ULONG size_;
    std::vector<UCHAR> buffers_;
    ULONG next_ = 0;  // the stack's packet copied next, in the path's order
};

// Packets and bytes per second and heap allocations per packet of a run.
void Report(benchmark::State& state, ULONG size, std::uint64_t allocations) {
    const double packets = static_cast<double>(state.iterations()) * kBatch;
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.SetBytesProcessed(static_cast<std::int64_t>(packets * size));
    state.counters["allocs/packet"] = packets > 0 ? allocations / packets : 0;
}

void BM_Memcpy(benchmark::State& state, ULONG size) {
    const std::vector<UCHAR> stack = StackPackets(size);
    Baseline baseline(stack.data(), size);
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const std::uint64_t before = bench::HeapAllocations();
        baseline.CopyBatch();
        allocations += bench::HeapAllocations() - before;
    }
    Report(state, size, allocations);
}

// ---- the sending paths of a TX queue
struct UplinkPath {
    const char* name;
    NTSTATUS (*send)(PQMAP_TXQUEUE_CONTEXT context);
    void (*prepare)(UplinkRig& rig);  // what the path needs beyond the rig; NULL: nothing
};
// With flow control: a grant that never runs short comes before each batch.
NTSTATUS SendFlowControlled(PQMAP_TXQUEUE_CONTEXT context) {
    DFC_SESSION_FLOW& flow = context->Session->Flow;
    InterlockedExchange64(&flow.Allowance, 0xFFFFFFFF);
    InterlockedExchange64(&flow.Remaining, 0xFFFFFFFF);
    return QmapTxAggregateDfc(context);
}
// ACK-size packets are counted as in a running second; the statistics timer is the framework's.
void PrepareFlowControlled(UplinkRig& rig) { InterlockedExchange(&rig.Qmap()->Dfc.TimerRunning, 1); }

const UplinkPath kPaths[] = {
    {"plain", QmapTxAggregate, nullptr},
    {"flow-controlled", SendFlowControlled, PrepareFlowControlled},
};

// Each iteration runs the path over a batch (the time reported) and then
// the baseline over the same packets (timed apart), so that both see the
// same machine.
void BM_Uplink(benchmark::State& state, const UplinkPath& path, ULONG format, ULONG size) {
    UplinkRig rig(format, size);
    if (!rig.Opened()) {
        state.SkipWithError("the channels did not open");
        return;
    }
    if (path.prepare != nullptr) path.prepare(rig);
    Baseline baseline(rig.Stack(), size);
    const std::uint64_t transfersBefore = g_transfers;
    std::uint64_t allocations = 0;
    double pathSeconds = 0, memcpySeconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const std::uint64_t before = bench::HeapAllocations();
        rig.Post(kBatch);
        if (!NT_SUCCESS(path.send(rig.Context()))) {
            state.SkipWithError("the path refused the batch");
            break;
        }
        CompleteQueued();
        allocations += bench::HeapAllocations() - before;
        const Clock::time_point sent = Clock::now();
        baseline.CopyBatch();
        const double seconds = std::chrono::duration<double>(sent - start).count();
        state.SetIterationTime(seconds);
        pathSeconds += seconds;
        memcpySeconds += std::chrono::duration<double>(Clock::now() - sent).count();
    }
    if (!rig.AllReturned()) state.SkipWithError("packets were not given back");
    Report(state, size, allocations);
    state.counters["vs memcpy"] = pathSeconds > 0 ? memcpySeconds / pathSeconds : 0;
    state.counters["frames/buffer"] = static_cast<double>(state.iterations()) * kBatch /
                                      std::max<double>(1, static_cast<double>(g_transfers - transfersBefore));
}

// The delay from a grant to the first uplink transfer it releases: a batch
// waits with nothing left of the allowance; the modem's indication is
// handled (bearer, allowance, its acknowledgement on 105) and the queue's
// next advance sends. NetAdapterCx's own wake-up of the queue is not in it.
void BM_GrantToTransfer(benchmark::State& state) {
    UplinkRig rig(QMAP_FORMAT_PLAIN, 1500);
    PQMAP_CONTEXT qmap = rig.Qmap();
    QMAP_SESSION& session = qmap->Sessions[kSessionId];
    session.Registered = 1;
    QmapCloseChannels(qmap);  // again with the command pair
    qmap->CommandChannels = TRUE;
    if (!NT_SUCCESS(QmapOpenChannels(qmap, TRUE))) {
        state.SkipWithError("the command channels did not open");
        return;
    }
    qmap->CommandChannels = FALSE;  // completions ask for no grants: the rig has no device configuration word
    std::vector<UCHAR> commands(QMAP_COMMAND_BLOCK_BYTES + QMAP_COMMAND_BYTES);
    for (ULONG i = 0; i < QMAP_COMMAND_BUFFERS; ++i)
        qmap->UplinkCommandBuffers[i] = {0x20000000ull + i * QMAP_COMMAND_BYTES, commands.data() + i * QMAP_COMMAND_BYTES,
                                         static_cast<USHORT>(i)};
    QMAP_DL_BUFFER indication = {};
    indication.VirtualAddress = commands.data() + QMAP_COMMAND_BLOCK_BYTES;
    const UCHAR grant[DFC_IND_BYTES] = {0x80, kSessionId, 0, 28, QMAP_DFC_IND, 0, 0, 0, 0, 0, 0, 1,
                                        1,    0,          0, 1, 0,  0, 5,  0, 0xFF, 0xFF, 0xFF, 0};
    std::memcpy(indication.VirtualAddress, grant, sizeof(grant));
    double delay = 0;
    for (auto _ : state) {
        DfcFreeBearers(&session);  // nothing left: the batch waits
        rig.Post(kBatch);
        g_firstDataSeen = false;
        const Clock::time_point start = Clock::now();
        DfcHandleCommand(qmap, &indication, DFC_IND_BYTES);
        QmapTxAggregateDfc(rig.Context());
        if (!g_firstDataSeen) {
            state.SkipWithError("the grant released nothing");
            break;
        }
        const double seconds = std::chrono::duration<double>(g_firstData - start).count();
        state.SetIterationTime(seconds);
        delay += seconds;
        CompleteQueued();
    }
    DfcFreeBearers(&session);
    state.counters["grant to transfer ns"] = state.iterations() > 0 ? delay * 1e9 / state.iterations() : 0;
}

// The baselines first, then every path in every format and size.
const bool g_registered = [] {
    for (ULONG size : kSizes)
        benchmark::RegisterBenchmark(("BM_Memcpy/" + std::to_string(size)).c_str(), BM_Memcpy, size);
    for (const UplinkPath& path : kPaths)
        for (ULONG format : kFormats)
            for (ULONG size : kSizes)
                benchmark::RegisterBenchmark(("BM_Uplink/" + std::string(path.name) + "/format" + std::to_string(format) +
                                              "/" + std::to_string(size))
                                                 .c_str(),
                                             BM_Uplink, path, format, size)
                    ->UseManualTime();
    benchmark::RegisterBenchmark("BM_GrantToTransfer", BM_GrantToTransfer)->UseManualTime();
    return true;
}();

}  // namespace
