// One DPC thread drains a FIFO queue of KDPCs (linked through KDPC::Link) and
// runs each routine at DISPATCH_LEVEL. The queue lock also guards Inserted
// and the system arguments.
#include "diag.h"
#include "irql.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

struct DpcQueue {
    std::mutex lock;
    std::condition_variable work;
    PKDPC head = nullptr;
    PKDPC tail = nullptr;
    std::once_flag started;
};

DpcQueue& Q() {
    static auto* q = new DpcQueue;  // the DPC thread runs until the process ends
    return *q;
}

PKDPC Next(PKDPC d) { return static_cast<PKDPC>(d->Link); }

void RunDpcs() {
    plat::nt::SetCurrentIrql(DISPATCH_LEVEL);
    DpcQueue& q = Q();
    for (;;) {
        std::unique_lock lock(q.lock);
        q.work.wait(lock, [&] { return q.head != nullptr; });
        PKDPC dpc = q.head;
        q.head = Next(dpc);
        if (!q.head) q.tail = nullptr;
        dpc->Link = nullptr;
        __atomic_store_n(&dpc->Inserted, 0, __ATOMIC_RELAXED);
        const PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        const PVOID context = dpc->DeferredContext;
        const PVOID arg1 = dpc->SystemArgument1;
        const PVOID arg2 = dpc->SystemArgument2;
        lock.unlock();
        routine(dpc, context, arg1, arg2);  // may free or requeue dpc: not touched after this
        plat::nt::CheckReturnState(DISPATCH_LEVEL, "DPC routine");
    }
}

void StartDpcThread() {
    std::call_once(Q().started, [] { std::thread(RunDpcs).detach(); });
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
}

BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID arg1, PVOID arg2) {
    if (!dpc || !dpc->DeferredRoutine) {
        plat::nt::Fault("KeInsertQueueDpc of an uninitialised DPC %p", static_cast<void*>(dpc));
        return FALSE;
    }
    StartDpcThread();
    DpcQueue& q = Q();
    std::lock_guard lock(q.lock);
    if (dpc->Inserted) return FALSE;
    __atomic_store_n(&dpc->Inserted, 1, __ATOMIC_RELAXED);
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    dpc->Link = nullptr;
    if (q.tail) q.tail->Link = dpc;
    else q.head = dpc;
    q.tail = dpc;
    q.work.notify_one();
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PKDPC dpc) {
    if (!dpc) return FALSE;
    DpcQueue& q = Q();
    std::lock_guard lock(q.lock);
    if (!dpc->Inserted) return FALSE;
    PKDPC previous = nullptr;
    for (PKDPC d = q.head; d != dpc; d = Next(d)) previous = d;
    if (previous) previous->Link = dpc->Link;
    else q.head = Next(dpc);
    if (q.tail == dpc) q.tail = previous;
    dpc->Link = nullptr;
    __atomic_store_n(&dpc->Inserted, 0, __ATOMIC_RELAXED);
    return TRUE;
}

// A marker DPC behind everything queued so far: FIFO order means all of them ran when it runs.
void KeFlushQueuedDpcs() {
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        plat::nt::Fault("KeFlushQueuedDpcs at IRQL %u", KeGetCurrentIrql());
        return;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    KDPC marker;
    KeInitializeDpc(&marker, SetEvent, &done);
    KeInsertQueueDpc(&marker, nullptr, nullptr);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}
