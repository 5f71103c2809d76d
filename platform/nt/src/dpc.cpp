// DPCs run on a small pool of processors, one thread each, at DISPATCH_LEVEL.
// Every KDPC belongs to one processor (spread round-robin when initialised,
// or chosen with KeSetTargetProcessorDpc): a DPC never runs on two processors
// at once, while DPCs of different processors do, as on the real platform.
// Each processor drains its FIFO queue of KDPCs (linked through KDPC::Link);
// its lock also guards the system arguments of its DPCs and every rise of
// Inserted (a DPC already queued is refused without it). A processor polls
// its queue briefly before its thread sleeps, as a real one drains DPCs
// queued back to back without a scheduler round trip, and is woken only
// when it sleeps.
#include "diag.h"
#include "irql.h"

#include <plat/spin.h>
#include <plat/threads.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

constexpr ULONG kProcessors = 4;

struct Processor {
    std::mutex lock;
    std::condition_variable work;
    PKDPC head = nullptr;
    PKDPC tail = nullptr;
    std::atomic<ULONG> queued{0};  // DPCs in the queue, read without the lock while polling
    bool asleep = false;           // its thread blocks on `work`: only then does a queued DPC wake it
    std::once_flag started;
};

struct Pool {
    Processor processors[kProcessors];
    std::atomic<ULONG> next{0};  // round-robin assignment of new DPCs
};

Pool& P() {
    static auto* p = new Pool;  // the DPC threads run until the process ends
    return *p;
}

PKDPC Next(PKDPC d) { return static_cast<PKDPC>(d->Link); }

Processor& Of(PKDPC dpc) { return P().processors[dpc->Number % kProcessors]; }

void Run(Processor* cpu) {
    pthread_setname_np(pthread_self(), "nt-dpc");
    plat::nt::SetCurrentIrql(DISPATCH_LEVEL);
    for (;;) {
        plat::SpinUntil([&] { return cpu->queued.load(std::memory_order_acquire) != 0; });
        std::unique_lock lock(cpu->lock);
        while (cpu->head == nullptr) {
            cpu->asleep = true;
            cpu->work.wait(lock);
            cpu->asleep = false;
        }
        PKDPC dpc = cpu->head;
        cpu->head = Next(dpc);
        if (!cpu->head) cpu->tail = nullptr;
        cpu->queued.fetch_sub(1, std::memory_order_relaxed);
        dpc->Link = nullptr;
        // Reads the last insert's look without the lock: what its caller wrote is seen by the routine.
        __atomic_exchange_n(&dpc->Inserted, 0, __ATOMIC_ACQ_REL);
        const PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        const PVOID context = dpc->DeferredContext;
        const PVOID arg1 = dpc->SystemArgument1;
        const PVOID arg2 = dpc->SystemArgument2;
        lock.unlock();
        routine(dpc, context, arg1, arg2);  // may free or requeue dpc: not touched after this
        plat::nt::CheckReturnState(DISPATCH_LEVEL, "DPC routine");
    }
}

void Start(Processor& cpu) {
    std::call_once(cpu.started, [&] { plat::threads::Start([&cpu] { Run(&cpu); }); });
}

void SetEvent(PKDPC, PVOID event, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE); }

}  // namespace

void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    if (!dpc || !routine) {
        plat::nt::Fault("KeInitializeDpc with a NULL DPC or routine");
        return;
    }
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
    dpc->SystemArgument1 = dpc->SystemArgument2 = nullptr;
    dpc->Inserted = 0;
    dpc->Link = nullptr;
    dpc->Number = P().next.fetch_add(1, std::memory_order_relaxed) % kProcessors;
}

void KeSetTargetProcessorDpc(PKDPC dpc, CCHAR number) {
    if (!dpc || number < 0 || static_cast<ULONG>(number) >= kProcessors) {
        plat::nt::Fault("KeSetTargetProcessorDpc(%p, %d): no such DPC or processor", static_cast<void*>(dpc), number);
        return;
    }
    if (__atomic_load_n(&dpc->Inserted, __ATOMIC_RELAXED)) {
        plat::nt::Fault("KeSetTargetProcessorDpc(%p): the DPC is queued", static_cast<void*>(dpc));
        return;
    }
    dpc->Number = static_cast<ULONG>(number);
}

ULONG KeQueryActiveProcessorCount(PKAFFINITY activeProcessors) {
    if (activeProcessors) *activeProcessors = (KAFFINITY{1} << kProcessors) - 1;
    return kProcessors;
}

BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID arg1, PVOID arg2) {
    if (!dpc || !dpc->DeferredRoutine) {
        plat::nt::Fault("KeInsertQueueDpc of an uninitialised DPC %p", static_cast<void*>(dpc));
        return FALSE;
    }
    // Queued and not yet taken: an interrupt raised again costs no lock. The
    // look is a read-modify-write, ordered with the processor's taking of the
    // DPC, so the routine still sees everything the caller wrote before it.
    if (__atomic_fetch_add(&dpc->Inserted, 0, __ATOMIC_ACQ_REL)) return FALSE;
    Processor& cpu = Of(dpc);
    Start(cpu);
    bool wake;
    {
        std::lock_guard lock(cpu.lock);
        if (__atomic_load_n(&dpc->Inserted, __ATOMIC_RELAXED)) return FALSE;
        __atomic_store_n(&dpc->Inserted, 1, __ATOMIC_RELAXED);
        dpc->SystemArgument1 = arg1;
        dpc->SystemArgument2 = arg2;
        dpc->Link = nullptr;
        if (cpu.tail) cpu.tail->Link = dpc;
        else cpu.head = dpc;
        cpu.tail = dpc;
        cpu.queued.fetch_add(1, std::memory_order_release);
        wake = cpu.asleep;
    }
    if (wake) cpu.work.notify_one();  // the processors live as long as the process
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PKDPC dpc) {
    if (!dpc) return FALSE;
    Processor& cpu = Of(dpc);
    std::lock_guard lock(cpu.lock);
    if (!__atomic_load_n(&dpc->Inserted, __ATOMIC_RELAXED)) return FALSE;
    PKDPC previous = nullptr;
    for (PKDPC d = cpu.head; d != dpc; d = Next(d)) previous = d;
    if (previous) previous->Link = dpc->Link;
    else cpu.head = Next(dpc);
    if (cpu.tail == dpc) cpu.tail = previous;
    cpu.queued.fetch_sub(1, std::memory_order_relaxed);
    dpc->Link = nullptr;
    __atomic_store_n(&dpc->Inserted, 0, __ATOMIC_RELAXED);
    return TRUE;
}

// A marker DPC behind everything queued so far on each processor: FIFO order
// means all of them ran once every marker has.
void KeFlushQueuedDpcs() {
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        plat::nt::Fault("KeFlushQueuedDpcs at IRQL %u", KeGetCurrentIrql());
        return;
    }
    KEVENT done[kProcessors];
    KDPC markers[kProcessors];
    for (ULONG i = 0; i < kProcessors; ++i) {
        KeInitializeEvent(&done[i], NotificationEvent, FALSE);
        KeInitializeDpc(&markers[i], SetEvent, &done[i]);
        markers[i].Number = i;
        KeInsertQueueDpc(&markers[i], nullptr, nullptr);
    }
    for (KEVENT& event : done) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
}
