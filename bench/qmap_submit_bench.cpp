// The MBIM/QMAP filter's own cost of one QMAP transfer: SubmitTransfer hands
// the slot's request to a bus stand-in that only keeps it, and the
// completion comes back inline as the bus driver's thread would deliver it.
// Besides the time: heap allocations and bus calls per transfer (the data
// path allocates nothing, takes no lock and makes one bus call).
#include "../wwanfilter/ZNetFltrDevice.h"

#include "heap_count.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

PMHI_TRANSFER_REQUEST g_queued = nullptr;
MHI_TRANSFER_COMPLETION_CALLBACK g_completion = nullptr;
std::uint64_t g_busCalls = 0;
std::uint64_t g_completions = 0;

MHI_STATUS Open(MHI_CHANNEL_HANDLE* handle, ULONG, MHI_INSTANCE_HANDLE, MHI_TRANSFER_COMPLETION_CALLBACK completion,
                PVOID, MHI_RESET_COMPLETION_CALLBACK, PVOID) {
    g_completion = completion;
    *handle = reinterpret_cast<MHI_CHANNEL_HANDLE>(&g_completion);
    return MHI_STATUS_SUCCESS;
}
MHI_STATUS Queue(PMHI_TRANSFER_REQUEST request) {
    g_queued = request;
    ++g_busCalls;
    return MHI_STATUS_SUCCESS;
}
MHI_STATUS Close(MHI_CHANNEL_HANDLE) { return MHI_STATUS_SUCCESS; }
void Completed(ZNET_FLTR_QMAP_COMPLETION*) { ++g_completions; }

void BM_QmapSubmitToCompletion(benchmark::State& state) {
    auto context = std::make_unique<DEVICE_CONTEXT>();
    context->BusInterface.MhiOpenChannel = Open;
    context->BusInterface.MhiQueueTransfer = Queue;
    context->BusInterface.MhiCloseChannel = Close;
    ZNET_FLTR_QMAP_INTERFACE qmap = {};
    ZNetFltrQmapFillInterface(nullptr, &qmap);
    ZNET_FLTR_QMAP_CHANNELS channels = {};
    channels.Handle = context.get();
    channels.Count = ZNET_FLTR_QMAP_SLOTS;
    for (auto& desc : channels.Channels) desc.Index = ZNET_FLTR_QMAP_INDEX_EMPTY;
    channels.Channels[0] = {0, Completed, nullptr};
    if (!NT_SUCCESS(qmap.OpenChannels(&channels))) {
        state.SkipWithError("OpenChannels failed");
        return;
    }
    ZNET_FLTR_QMAP_TRANSFER transfer = {0, 0x10000, 15360, 0, 0};
    MHI_COMPLETION_INFO info = {};
    info.Kind = MHI_COMPLETION_KIND_TRANSFER;
    info.BytesTransferred = 15360;
    const std::uint64_t heapBefore = bench::HeapAllocations();
    const std::uint64_t callsBefore = g_busCalls;
    for (auto _ : state) {
        ++transfer.Cookie;
        transfer.Slot = static_cast<USHORT>(transfer.Cookie % ZNET_FLTR_QMAP_SLOTS);
        if (qmap.SubmitTransfer(context.get(), &transfer) != STATUS_SUCCESS) {
            state.SkipWithError("SubmitTransfer refused");
            break;
        }
        info.Context = g_queued->Context;
        g_completion(&info);
    }
    const double transfers = static_cast<double>(state.iterations());
    state.counters["allocs/transfer"] = (bench::HeapAllocations() - heapBefore) / transfers;
    state.counters["bus calls/transfer"] = (g_busCalls - callsBefore) / transfers;
    qmap.CloseChannels(&channels);
}
BENCHMARK(BM_QmapSubmitToCompletion);

}  // namespace
