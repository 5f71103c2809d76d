// The net adapter's receive path on its own: downlink buffers holding
// 30720-byte aggregates of 1500-byte packets complete as the bus driver's
// thread delivers them, the deaggregation (with or without the
// receive-scaling hash) lends each frame to its RX queue, the queues'
// advance puts them in the RX rings, and the host gives each packet back
// through the return routine at once, which queues the buffer again on a
// bus side that answers at once (it only keeps the request). Besides the
// rate: heap allocations per packet, the packets handed on in place (not
// copied), and a memcpy of the same packets in the same run as the baseline
// the rate is also given against.
#include "../wwanadapter/QmapChannels.h"
#include "../wwanadapter/QmapFormat.h"

#include "heap_count.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr ULONG kSession = 1;
constexpr ULONG kPacketBytes = 1500;
constexpr ULONG kFrames = QMAP_DL_MAX_FRAMES;  // 20 packets of 1500 bytes fill a 30720-byte aggregate
constexpr ULONG kRingElements = 1024;
constexpr UCHAR kRssKey[40] = {0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67, 0x25, 0x3d, 0x43, 0xa3,
                               0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb, 0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3,
                               0x80, 0x30, 0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};

// The bus side: channel 101's requests kept in order, each completed when the benchmark says.
struct Bus {
    std::vector<PMHI_TRANSFER_REQUEST> ring = std::vector<PMHI_TRANSFER_REQUEST>(QMAP_DL_BUFFERS + 1);
    size_t head = 0, tail = 0;
    MHI_TRANSFER_COMPLETION_CALLBACK completion = nullptr;
};
Bus* g_bus = nullptr;

MHI_STATUS Open(MHI_CHANNEL_HANDLE* handle, ULONG channel, MHI_INSTANCE_HANDLE, MHI_TRANSFER_COMPLETION_CALLBACK completion,
                PVOID, MHI_RESET_COMPLETION_CALLBACK, PVOID) {
    if (channel == QMAP_CHANNEL_DL_DATA) g_bus->completion = completion;
    *handle = reinterpret_cast<MHI_CHANNEL_HANDLE>(static_cast<ULONG_PTR>(channel));
    return MHI_STATUS_SUCCESS;
}
MHI_STATUS Queue(PMHI_TRANSFER_REQUEST request) {
    g_bus->ring[g_bus->tail] = request;
    g_bus->tail = (g_bus->tail + 1) % g_bus->ring.size();
    return MHI_STATUS_SUCCESS;
}

// One RX queue as NetAdapterCx keeps it: its rings, its extensions, and the
// framework object that carries the driver's queue context.
struct RxQueue {
    std::vector<NET_PACKET> packets = std::vector<NET_PACKET>(kRingElements);
    std::vector<NET_FRAGMENT> fragments = std::vector<NET_FRAGMENT>(kRingElements);
    std::vector<NET_FRAGMENT_VIRTUAL_ADDRESS> addresses = std::vector<NET_FRAGMENT_VIRTUAL_ADDRESS>(kRingElements);
    std::vector<NET_FRAGMENT_RETURN_CONTEXT> returns = std::vector<NET_FRAGMENT_RETURN_CONTEXT>(kRingElements);
    std::vector<NET_PACKET_CHECKSUM> checksums = std::vector<NET_PACKET_CHECKSUM>(kRingElements);
    NET_RING packetRing{}, fragmentRing{};
    NET_RING_COLLECTION rings{};
    NETPACKETQUEUE handle = nullptr;

    static void Init(NET_RING& ring, void* buffer, USHORT stride) {
        ring.NumberOfElements = kRingElements;
        ring.ElementIndexMask = kRingElements - 1;
        ring.ElementStride = stride;
        ring.Buffer = static_cast<UCHAR*>(buffer);
        ring.EndIndex = kRingElements - 1;  // every element the driver's
    }
};

struct Rig {
    Bus bus;
    PCALLBACK_OBJECT announcements = nullptr;
    bool opened = false;
    std::unique_ptr<QMAP_CONTEXT> qmap = std::make_unique<QMAP_CONTEXT>();
    std::vector<std::unique_ptr<UCHAR[]>> memory;
    std::vector<std::unique_ptr<RxQueue>> queues;
    ULONG aggregate = 0;  // bytes

    Rig(ULONG format, bool scaling) {
        g_bus = &bus;
        UNICODE_STRING name = RTL_CONSTANT_STRING(MHI_EXEC_ENV_CALLBACK_NAME);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        ExCreateCallback(&announcements, &attributes, TRUE, TRUE);
        QMAP_CONTEXT* q = qmap.get();
        for (auto& locks : q->RxLocks)
            for (KSPIN_LOCK& lock : locks) KeInitializeSpinLock(&lock);
        QmapSelectDataFormat(q, format);
        q->Bus.MhiOpenChannel = Open;
        q->Bus.MhiQueueTransfer = Queue;
        opened = NT_SUCCESS(QmapOpenChannels(q, FALSE));
        InterlockedExchange(&q->Receiving, 1);
        FillBuffers();
        QMAP_SESSION& session = q->Sessions[kSession];
        session.Self = &session;
        session.Qmap = q;
        session.SessionId = kSession;
        session.Registered = 1;
        session.RxOpen = 1;
        for (QMAP_RXQUEUE_SLOT& slot : session.RxQueues) {
            InitializeListHead(&slot.PendingList);
            InitializeListHead(&slot.PrivateList);
        }
        session.RssEnabled = scaling ? 1 : 0;
        for (ULONG i = 0; i < 10; ++i)
            session.RssKey[i] = ULONG{kRssKey[4 * i]} << 24 | ULONG{kRssKey[4 * i + 1]} << 16 |
                                ULONG{kRssKey[4 * i + 2]} << 8 | kRssKey[4 * i + 3];
        for (ULONG i = 0; i < 128; ++i) session.RssTable[i] = i % QMAP_SESSION_QUEUES;
        for (ULONG i = 0; i < (scaling ? QMAP_SESSION_QUEUES : 1); ++i) AddQueue(session, i, format != 1);
        QmapPostDlBuffers(q);
    }
    ~Rig() {
        QmapUnregisterEeCallback(qmap.get());
        if (announcements != nullptr) ObDereferenceObject(announcements);
        for (auto& queue : queues) WdfObjectDelete(queue->handle);
        g_bus = nullptr;
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Every downlink buffer holds the same aggregate: 20 TCP packets of 20 flows.
    void FillBuffers() {
        QMAP_CONTEXT* q = qmap.get();
        std::vector<UCHAR> bytes;
        for (ULONG i = 0; i < kFrames; ++i) {
            std::vector<UCHAR> frame(q->DownlinkHeaderSize + kPacketBytes, 0);
            frame[1] = kSession;
            QmapPut16(&frame[2], kPacketBytes);
            if (q->DownlinkHeaderSize > QMAP_HEADER_BYTES) {
                frame[0] |= QMAP_FLAG_NEXT_HEADER;
                frame[4] = QMAP_CSUM_V5_HEADER_TYPE;
                frame[5] = QMAP_CSUM_V5_FLAG;
            }
            UCHAR* ip = &frame[q->DownlinkHeaderSize];
            ip[0] = 0x45;
            QmapPut16(ip + 2, kPacketBytes);
            ip[8] = 64;
            ip[9] = QMAP_IPPROTO_TCP;
            const UCHAR addresses[8] = {10, 0, 0, 2, 10, 0, 0, 1};
            std::memcpy(ip + 12, addresses, sizeof(addresses));
            QmapPut16(ip + 20, static_cast<USHORT>(1000 + i));
            QmapPut16(ip + 22, 443);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        aggregate = static_cast<ULONG>(bytes.size());
        for (ULONG i = 0; i < QMAP_DL_BUFFERS; ++i) {
            QMAP_DL_BUFFER& buffer = q->DownlinkBuffers[i];
            memory.push_back(std::make_unique<UCHAR[]>(QMAP_DL_BUFFER_BYTES));
            buffer.VirtualAddress = memory.back().get();
            buffer.BusAddress = reinterpret_cast<ULONG_PTR>(buffer.VirtualAddress);
            buffer.Index = static_cast<USHORT>(i);
            buffer.Qmap = q;
            for (QMAP_RX_PACKET& packet : buffer.Packets) packet.Buffer = &buffer;
            std::memcpy(buffer.VirtualAddress, bytes.data(), bytes.size());
        }
    }

    void AddQueue(QMAP_SESSION& session, ULONG index, bool checksum) {
        auto queue = std::make_unique<RxQueue>();
        RxQueue::Init(queue->packetRing, queue->packets.data(), sizeof(NET_PACKET));
        RxQueue::Init(queue->fragmentRing, queue->fragments.data(), sizeof(NET_FRAGMENT));
        queue->rings.Rings[NetRingTypePacket] = &queue->packetRing;
        queue->rings.Rings[NetRingTypeFragment] = &queue->fragmentRing;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, QMAP_RXQUEUE_CONTEXT);
        WDFCOLLECTION object = nullptr;
        WdfCollectionCreate(&attributes, &object);
        queue->handle = reinterpret_cast<NETPACKETQUEUE>(object);
        PQMAP_RXQUEUE_CONTEXT context = QmapGetRxQueueContext(queue->handle);
        context->MuxId = kSession;
        context->Session = &session;
        context->Rings = &queue->rings;
        context->VirtualAddressExtension = {reinterpret_cast<UCHAR*>(queue->addresses.data()),
                                            sizeof(NET_FRAGMENT_VIRTUAL_ADDRESS), TRUE};
        context->ReturnContextExtension = {reinterpret_cast<UCHAR*>(queue->returns.data()),
                                           sizeof(NET_FRAGMENT_RETURN_CONTEXT), TRUE};
        if (checksum)
            context->ChecksumExtension = {reinterpret_cast<UCHAR*>(queue->checksums.data()), sizeof(NET_PACKET_CHECKSUM),
                                          TRUE};
        context->QueueId = index;
        context->SlotIndex = index;
        context->Slot = &session.RxQueues[index];
        session.RxQueues[index].InUse = 1;
        session.RxQueues[index].Queue = queue->handle;
        queues.push_back(std::move(queue));
    }

    // The modem fills the oldest buffer queued; the bus driver's thread completes it.
    void Complete() {
        PMHI_TRANSFER_REQUEST request = bus.ring[bus.head];
        bus.head = (bus.head + 1) % bus.ring.size();
        MHI_COMPLETION_INFO info = {};
        info.Kind = MHI_COMPLETION_KIND_TRANSFER;
        info.Address = request->Address;
        info.BytesTransferred = aggregate;
        info.Context = request->Context;
        bus.completion(&info);
    }

    // Each queue indicates what waits for it; the host takes the packets and
    // gives each back at once. The packets handed on in place.
    ULONG Indicate(ULONG* inPlace) {
        ULONG count = 0;
        for (auto& queue : queues) {
            NET_RING& packets = queue->packetRing;
            NET_RING& fragments = queue->fragmentRing;
            const ULONG begin = packets.BeginIndex;
            QmapEvtRxQueueAdvance(queue->handle);
            for (ULONG i = begin; i != packets.BeginIndex; i = NetRingIncrementIndex(&packets, i)) {
                const ULONG f = queue->packets[i].FragmentIndex;
                auto* record = static_cast<QMAP_RX_PACKET*>(queue->returns[f].Handle);
                const auto* va = static_cast<const UCHAR*>(queue->addresses[f].VirtualAddress);
                *inPlace += va >= record->Buffer->VirtualAddress &&
                            va < record->Buffer->VirtualAddress + QMAP_DL_BUFFER_BYTES;
                QmapEvtAdapterReturnRxBuffer(nullptr, record);
                ++count;
            }
            packets.EndIndex = (packets.BeginIndex + packets.ElementIndexMask) & packets.ElementIndexMask;
            fragments.EndIndex = (fragments.BeginIndex + fragments.ElementIndexMask) & fragments.ElementIndexMask;
        }
        return count;
    }
};

// Nanoseconds per packet of a memcpy of the same packets, out of the same buffers.
double MemcpyNsPerPacket(const Rig& rig) {
    std::vector<UCHAR> destination(kPacketBytes * kFrames);
    constexpr int kRounds = 20000;
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) {
        const UCHAR* source = rig.qmap->DownlinkBuffers[r % QMAP_DL_BUFFERS].VirtualAddress;
        for (ULONG i = 0; i < kFrames; ++i)
            std::memcpy(&destination[i * kPacketBytes], source + i * (kPacketBytes + rig.qmap->DownlinkHeaderSize) +
                                                            rig.qmap->DownlinkHeaderSize,
                        kPacketBytes);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return ns / (static_cast<double>(kRounds) * kFrames);
}

// Args: data format (1 or 5), receive scaling (0 or 1). An iteration is one aggregate of 20 packets.
void BM_DownlinkThroughTheReceivePath(benchmark::State& state) {
    Rig rig(static_cast<ULONG>(state.range(0)), state.range(1) != 0);
    if (!rig.opened || rig.bus.head == rig.bus.tail) {
        state.SkipWithError("the channels did not open or no buffer was posted");
        return;
    }
    const double memcpyNs = MemcpyNsPerPacket(rig);
    for (int i = 0; i < 100; ++i) {  // warm: every buffer through once
        rig.Complete();
        ULONG unused = 0;
        rig.Indicate(&unused);
    }
    ULONG inPlace = 0;
    std::uint64_t packets = 0;
    const std::uint64_t heapBefore = bench::HeapAllocations();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        rig.Complete();
        packets += rig.Indicate(&inPlace);
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t allocations = bench::HeapAllocations() - heapBefore;
    if (packets != static_cast<std::uint64_t>(state.iterations()) * kFrames)
        state.SkipWithError("packets lost on the way");
    const double perPacket = ns / static_cast<double>(packets);
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.SetBytesProcessed(static_cast<std::int64_t>(packets * kPacketBytes));
    state.counters["Mpackets/s"] = 1e3 / perPacket;
    state.counters["memcpy Mpackets/s"] = 1e3 / memcpyNs;
    state.counters["vs memcpy"] = memcpyNs / perPacket;  // above 1: faster than copying the packets
    state.counters["allocs/packet"] = static_cast<double>(allocations) / static_cast<double>(packets);
    state.counters["in place"] = static_cast<double>(inPlace) / static_cast<double>(packets);
    state.counters["dropped"] = static_cast<double>(rig.qmap->DroppedFrames);
}
BENCHMARK(BM_DownlinkThroughTheReceivePath)
    ->ArgNames({"format", "rss"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({5, 0})
    ->Args({5, 1});

}  // namespace
