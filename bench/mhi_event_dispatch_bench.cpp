// Events per second from the event ring through the interrupt dispatch into
// a worker thread that completes them: once with the events placed in the
// ring directly (the driver's share alone) and once written by the simulated
// modem's producer and signalled by its MSIs (the whole path).
#include "tests/MhiCoreRig.h"

#include <benchmark/benchmark.h>

namespace {

constexpr ULONG kChannel = 100;  // event ring 1, worker thread 2
constexpr ULONG kRing = 1;
constexpr ULONG kThread = 2;

// Queues `count` transfer elements on channel 100 and returns the bus
// address of the first; the events complete them one by one.
ULONG64 QueueTransfers(PMHI_CORE core, ULONG64 n, ULONG count) {
    PMHI_RING_CONTEXT shadow = &core->ChannelShadows[kChannel];
    const ULONG64 first = shadow->WritePointer;
    PMHI_LOCK_ENTRY lock = &core->ChannelLocks[kChannel];
    KIRQL irql;
    KeAcquireSpinLock(&lock->Lock, &irql);
    for (ULONG i = 0; i < count; ++i) MhiRingReserveElement(core, shadow, n);
    KeReleaseSpinLock(&lock->Lock, irql);
    return first;
}

LONG64 Handled(mhitest::CoreRig& rig) { return MhiReadCount(&rig.Thread(kThread)->ItemsHandled); }

// Spins (yielding) rather than sleeping: the wait is part of what is measured.
void WaitHandled(benchmark::State& state, mhitest::CoreRig& rig, LONG64 target) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Handled(rig) < target) {
        if (std::chrono::steady_clock::now() > deadline) {
            state.SkipWithError("events not handled");
            return;
        }
        std::this_thread::yield();
    }
}

std::unique_ptr<mhitest::CoreRig> Rig(benchmark::State& state) {
    auto rig = std::make_unique<mhitest::CoreRig>(mhitest::CoreRigOptions{0x0308, 8, 1, 0, true});
    if (!rig->Built() || rig->ProgramLikeReady() != 0) state.SkipWithError("core not built");
    return rig;
}

// The modem's part done by hand: events written into the ring and its read
// pointer moved; then one interrupt.
void BM_DispatchToWorkerThread(benchmark::State& state) {
    const ULONG batch = static_cast<ULONG>(state.range(0));
    auto rig = Rig(state);
    PMHI_CORE core = rig->Core();
    const ULONG64 n = rig->TransferElements();
    PMHI_RING_CONTEXT device = &core->EventContexts[kRing];
    const ULONG64 base = device->RingBase;
    const ULONG64 events = device->RingLength / 16;
    LONG64 target = 0;
    for (auto _ : state) {
        ULONG64 element = QueueTransfers(core, n, batch);
        ULONG64 readPointer = device->ReadPointer;
        for (ULONG i = 0; i < batch; ++i) {
            auto* event = reinterpret_cast<PMHI_RING_ELEMENT>(MhiHostAddress(core, readPointer, 16));
            event->Pointer = element;
            event->Status = (1u << MHI_EVENT_CODE_SHIFT) | 1500;
            event->Control = (static_cast<ULONG>(MHI_EVENT_TRANSFER_COMPLETION) << MHI_ELEMENT_TYPE_SHIFT) |
                             (kChannel << MHI_ELEMENT_CHANNEL_SHIFT);
            element = MhiNextRingPointer(element, core->ChannelShadows[kChannel].RingBase, n);
            readPointer = MhiNextRingPointer(readPointer, base, events);
        }
        _DataSynchronizationBarrier();
        device->ReadPointer = readPointer;
        rig->Interrupt(kRing);
        target += batch;
        WaitHandled(state, *rig, target);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_DispatchToWorkerThread)->Arg(1)->Arg(64)->Arg(1000)->UseRealTime();

// The whole path: the simulated modem writes each event under the credit
// protocol and raises MSIs; DPCs walk the ring.
void BM_SimulatedModemToWorkerThread(benchmark::State& state) {
    const ULONG batch = static_cast<ULONG>(state.range(0));
    auto rig = Rig(state);
    PMHI_CORE core = rig->Core();
    const ULONG64 n = rig->TransferElements();
    LONG64 target = 0;
    for (auto _ : state) {
        ULONG64 element = QueueTransfers(core, n, batch);
        for (ULONG i = 0; i < batch; ++i) {
            rig->Events().Post(kRing, sim::TransferEvent(element, 1500, 1, kChannel));
            element = MhiNextRingPointer(element, core->ChannelShadows[kChannel].RingBase, n);
        }
        target += batch;
        WaitHandled(state, *rig, target);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SimulatedModemToWorkerThread)->Arg(1)->Arg(64)->Arg(1000)->UseRealTime();

}  // namespace
