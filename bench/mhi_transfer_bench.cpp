// Transfers per second and doorbells per transfer on the loopback channel
// pair 0/1: the client queues receive buffers on channel 1 and messages on
// channel 0; the simulated modem takes each message and hands it back on
// channel 1; a transfer counts once its receive completion was called.
#include "tests/transfer_rig.h"

#include <sim/mhi_functions.h>

#include <benchmark/benchmark.h>

#include <atomic>

namespace {

constexpr ULONG kOut = 0;
constexpr ULONG kIn = 1;
constexpr ULONG kBytes = 1500;

std::atomic<long> received{0};
void OnReceived(PMHI_COMPLETION_INFO) { received.fetch_add(1, std::memory_order_relaxed); }
void OnSent(PMHI_COMPLETION_INFO) {}
void OnReset(PVOID) {}

void BM_LoopbackTransfers(benchmark::State& state) {
    const auto batch = static_cast<ULONG>(state.range(0));
    mhitest::TransferRig rig;
    if (!rig.Ready() || !rig.Start(kOut) || !rig.Start(kIn)) {
        state.SkipWithError("rig not ready");
        return;
    }
    rig.Engine().SetFunction(kOut, std::make_shared<sim::LoopbackFunction>());
    MHI_CHANNEL_HANDLE out = nullptr;
    MHI_CHANNEL_HANDLE in = nullptr;
    MhiOpenChannel(&out, kOut, &rig.Instance(), OnSent, nullptr, OnReset, &rig);
    MhiOpenChannel(&in, kIn, &rig.Instance(), OnReceived, nullptr, OnReset, &rig);
    mhitest::DmaBuffer buffers(2 * batch * kBytes);
    std::vector<MHI_TRANSFER_REQUEST> receives(batch), sends(batch);
    for (ULONG i = 0; i < batch; ++i) {
        receives[i] = mhitest::Request(in, buffers.Bus(i * kBytes), kBytes, &receives[i]);
        sends[i] = mhitest::Request(out, buffers.Bus((batch + i) * kBytes), kBytes, &sends[i]);
    }
    const auto doorbellsBefore = rig.Doorbells(kOut) + rig.Doorbells(kIn);
    long target = received.load();
    for (auto _ : state) {
        if (MhiQueueTransfers(receives.data(), batch) != MHI_STATUS_SUCCESS ||
            MhiQueueTransfers(sends.data(), batch) != MHI_STATUS_SUCCESS) {
            state.SkipWithError("queue refused");
            break;
        }
        target += batch;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (received.load() < target) {
            if (std::chrono::steady_clock::now() > deadline) {
                state.SkipWithError("transfers lost");
                return;
            }
            std::this_thread::yield();
        }
        for (auto& request : sends) request.Flags = MHI_TRANSFER_FLAG_NOTIFY;
        for (auto& request : receives) request.Flags = MHI_TRANSFER_FLAG_NOTIFY;
    }
    const double transfers = static_cast<double>(state.iterations()) * batch;
    state.counters["transfers/s"] = benchmark::Counter(transfers, benchmark::Counter::kIsRate);
    state.counters["doorbells/transfer"] =
        static_cast<double>(rig.Doorbells(kOut) + rig.Doorbells(kIn) - doorbellsBefore) / transfers;
    rig.Engine().Stop();
}
BENCHMARK(BM_LoopbackTransfers)->Arg(2)->Arg(16)->Arg(64)->UseRealTime();

}  // namespace
