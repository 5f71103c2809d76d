// Transfers per second on the loopback channel pair 0/1: the client queues
// receive buffers on channel 1 and messages on channel 0; the simulated
// modem takes each message and hands it back on channel 1; a transfer counts
// once its receive completion was called.
//  - Batched: a batch of receives and messages is queued (one doorbell each),
//    then the client waits for the whole batch.
//  - Streaming: a number of transfers is kept in flight; each completion
//    queues its request again once both halves of the transfer are back.
// Besides the rate: the CPU time per transfer of the threads involved (the
// driver's worker threads, the DPC threads, the simulated modem, the client),
// the heap allocations per transfer in the whole process, and doorbells and
// interrupts per transfer.
#include "tests/transfer_rig.h"

#include "heap_count.h"
#include "thread_cpu.h"

#include <sim/mhi_functions.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

namespace {

constexpr ULONG kOut = 0;
constexpr ULONG kIn = 1;

// Receive completions counted, and the count the benchmark waits for.
class Progress {
public:
    void Count() {
        const std::uint64_t n = received_.fetch_add(1, std::memory_order_seq_cst) + 1;
        if (n == target_.load(std::memory_order_seq_cst)) received_.notify_one();
    }
    std::uint64_t Received() const { return received_.load(); }
    void WaitFor(std::uint64_t target) {
        target_.store(target, std::memory_order_seq_cst);
        for (std::uint64_t now = received_.load(); now < target; now = received_.load()) received_.wait(now);
    }

private:
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> target_{~std::uint64_t{0}};
};

// One transfer: a message out and a buffer for it to come back into.
struct Slot {
    MHI_TRANSFER_REQUEST send;
    MHI_TRANSFER_REQUEST receive;
    std::atomic<int> outstanding{0};
};

class Loopback {
public:
    Loopback(ULONG bytes, ULONG slots) : buffers_(2 * std::size_t{slots} * bytes), slots_(slots) {
        ready_ = rig_.Ready() && rig_.Start(kOut) && rig_.Start(kIn);
        if (!ready_) return;
        rig_.Engine().SetFunction(kOut, std::make_shared<sim::LoopbackFunction>());
        ready_ = MhiOpenChannel(&out_, kOut, &rig_.Instance(), OnSent, this, OnReset, this) == MHI_STATUS_SUCCESS &&
                 MhiOpenChannel(&in_, kIn, &rig_.Instance(), OnReceived, this, OnReset, this) == MHI_STATUS_SUCCESS;
        for (ULONG i = 0; i < slots; ++i) {
            Slot& slot = slots_[i];
            slot.receive = mhitest::Request(in_, buffers_.Bus(std::size_t{i} * bytes), bytes, &slot);
            slot.send = mhitest::Request(out_, buffers_.Bus((std::size_t{slots} + i) * bytes), bytes, &slot);
        }
    }
    ~Loopback() { rig_.Engine().Stop(); }

    bool Ready() const { return ready_; }
    Progress& Counted() { return progress_; }
    std::uint64_t Doorbells() { return rig_.Doorbells(kOut) + rig_.Doorbells(kIn); }
    std::uint64_t Interrupts() { return rig_.Rig().Events().GetCounters().interruptsRaised; }

    // Batched: every slot's receive, then every slot's message, one doorbell each.
    bool QueueBatch() {
        for (Slot& slot : slots_) {
            slot.receive.Flags = slot.send.Flags = MHI_TRANSFER_FLAG_NOTIFY;
            slot.outstanding.store(2);
        }
        return Queue(&Slot::receive) && Queue(&Slot::send);
    }

    // Streaming: each slot goes round until Drain.
    void StartStreaming() {
        streaming_ = true;
        for (Slot& slot : slots_) Requeue(slot);
    }
    // Stops the re-queueing and waits until every slot is back.
    void Drain() {
        streaming_ = false;
        for (std::uint64_t idle = idle_.load(); idle < slots_.size(); idle = idle_.load()) idle_.wait(idle);
    }

private:
    bool Queue(MHI_TRANSFER_REQUEST Slot::*request) {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (i + 1 < slots_.size()) (slots_[i].*request).Flags |= MHI_TRANSFER_FLAG_NO_DOORBELL;
            if (MhiQueueTransfer(&(slots_[i].*request)) != MHI_STATUS_SUCCESS) return false;
        }
        return true;
    }

    void Requeue(Slot& slot) {
        slot.outstanding.store(2);
        MhiQueueTransfer(&slot.receive);
        MhiQueueTransfer(&slot.send);
    }

    // Both halves back: the slot goes round again, or rests once streaming ends.
    void Back(Slot& slot) {
        if (slot.outstanding.fetch_sub(1) != 1) return;
        if (streaming_.load()) {
            Requeue(slot);
            return;
        }
        idle_.fetch_add(1);
        idle_.notify_one();
    }

    static void OnSent(PMHI_COMPLETION_INFO info) {
        static_cast<Loopback*>(info->CompletionContext)->Back(*static_cast<Slot*>(info->Context));
    }
    static void OnReceived(PMHI_COMPLETION_INFO info) {
        auto* self = static_cast<Loopback*>(info->CompletionContext);
        self->progress_.Count();
        self->Back(*static_cast<Slot*>(info->Context));
    }
    static void OnReset(PVOID) {}

    mhitest::TransferRig rig_;
    mhitest::DmaBuffer buffers_;
    std::vector<Slot> slots_;
    MHI_CHANNEL_HANDLE out_ = nullptr;
    MHI_CHANNEL_HANDLE in_ = nullptr;
    Progress progress_;
    std::atomic<bool> streaming_{false};
    std::atomic<std::uint64_t> idle_{0};  // slots at rest once streaming ended
    bool ready_ = false;
};

// What one transfer cost, from samples taken around the timed loop.
struct Costs {
    bench::ThreadCpu cpu = bench::ThreadCpu::Sample();
    std::uint64_t allocations = bench::HeapAllocations();  // after the sample: its own are not counted

    void Report(benchmark::State& state, double transfers) const {
        const std::uint64_t allocated = bench::HeapAllocations() - allocations;
        const auto spent = bench::ThreadCpu::Sample().Since(cpu);
        const auto per = [&](bench::ThreadGroup group) {
            return static_cast<double>(spent[static_cast<std::size_t>(group)]) / transfers;
        };
        state.counters["transfers/s"] = benchmark::Counter(transfers, benchmark::Counter::kIsRate);
        state.counters["drv_ns"] = per(bench::ThreadGroup::Driver);
        state.counters["dpc_ns"] = per(bench::ThreadGroup::Dpc);
        state.counters["sim_ns"] = per(bench::ThreadGroup::Modem);
        state.counters["client_ns"] = per(bench::ThreadGroup::Client);
        state.counters["other_ns"] = per(bench::ThreadGroup::Other);
        state.counters["allocs"] = static_cast<double>(allocated) / transfers;
    }
};

// Args: buffer bytes, transfers per batch.
void BM_LoopbackBatched(benchmark::State& state) {
    const auto bytes = static_cast<ULONG>(state.range(0));
    const auto batch = static_cast<ULONG>(state.range(1));
    Loopback loopback(bytes, batch);
    if (!loopback.Ready()) {
        state.SkipWithError("rig not ready");
        return;
    }
    // One batch before measuring: buffers and queues reach their size.
    std::uint64_t target = batch;
    if (!loopback.QueueBatch()) state.SkipWithError("queue refused");
    loopback.Counted().WaitFor(target);
    const std::uint64_t doorbells = loopback.Doorbells();
    const std::uint64_t interrupts = loopback.Interrupts();
    const Costs costs;
    for (auto _ : state) {
        if (!loopback.QueueBatch()) {
            state.SkipWithError("queue refused");
            break;
        }
        target += batch;
        loopback.Counted().WaitFor(target);
    }
    const double transfers = static_cast<double>(state.iterations()) * batch;
    costs.Report(state, transfers);
    state.counters["doorbells"] = static_cast<double>(loopback.Doorbells() - doorbells) / transfers;
    state.counters["interrupts"] = static_cast<double>(loopback.Interrupts() - interrupts) / transfers;
}
BENCHMARK(BM_LoopbackBatched)
    ->ArgsProduct({{64, 1500, 4096}, {16, 64}})
    ->UseRealTime();

// Args: buffer bytes, transfers in flight. An iteration is one round of them.
void BM_LoopbackStreaming(benchmark::State& state) {
    const auto bytes = static_cast<ULONG>(state.range(0));
    const auto depth = static_cast<ULONG>(state.range(1));
    Loopback loopback(bytes, depth);
    if (!loopback.Ready()) {
        state.SkipWithError("rig not ready");
        return;
    }
    loopback.StartStreaming();
    std::uint64_t target = loopback.Counted().Received() + 4 * std::uint64_t{depth};
    loopback.Counted().WaitFor(target);  // warmed up
    const std::uint64_t doorbells = loopback.Doorbells();
    const std::uint64_t interrupts = loopback.Interrupts();
    const Costs costs;
    for (auto _ : state) {
        target += depth;
        loopback.Counted().WaitFor(target);
    }
    const double transfers = static_cast<double>(state.iterations()) * depth;
    costs.Report(state, transfers);
    state.counters["doorbells"] = static_cast<double>(loopback.Doorbells() - doorbells) / transfers;
    state.counters["interrupts"] = static_cast<double>(loopback.Interrupts() - interrupts) / transfers;
    loopback.Drain();
}
BENCHMARK(BM_LoopbackStreaming)
    ->ArgsProduct({{64, 1500, 4096}, {16, 64}})
    ->UseRealTime();

}  // namespace
