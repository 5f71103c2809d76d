// The wait engine. Each waiting thread owns a wait block with its own
// condition variable and links one entry per object onto that object's wait
// list (Header.WaitListHead, a circular list). Whoever raises an object's
// signal state walks its list and completes the blocks it satisfies, under
// the one dispatcher lock, waking only those threads. A waiter polls the
// objects' states briefly first: a signal that comes within microseconds
// then costs neither side a sleep and a wake-up.
#include "dispatcher.h"

#include "diag.h"

#include <plat/clock.h>
#include <plat/spin.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

namespace plat::nt {
namespace {

struct WaitBlock;

struct WaitEntry {
    WaitEntry* next;
    WaitEntry* prev;
    WaitBlock* block;
    DISPATCHER_HEADER* object;
};

struct WaitBlock {
    TimedSleeper sleeper;  // its condition variable wakes the waiter, timed or not
    PKTHREAD thread = nullptr;
    WAIT_TYPE type = WaitAny;
    ULONG count = 0;
    WaitEntry* entries = nullptr;
    bool done = false;
    NTSTATUS status = STATUS_TIMEOUT;
};

struct Dispatcher {
    std::mutex lock;
    TimedSleeper* sleepers = nullptr;
    std::size_t counted = 0;
    std::size_t polls = 0;    // sleepers that are polls' pauses
    std::size_t untimed = 0;  // waiters without a deadline
};

Dispatcher& D() {
    static auto* d = new Dispatcher;  // outlives static destruction: threads may still wait at exit
    return *d;
}

// Long real-time waits are cut into slices; the loop re-evaluates anyway.
constexpr std::int64_t kMaxSliceNs = 3600LL * 1000 * 1000 * 1000;

WaitEntry* Head(DISPATCHER_HEADER* h) { return static_cast<WaitEntry*>(h->WaitListHead); }

void Link(WaitEntry& e) {
    WaitEntry* head = Head(e.object);
    if (!head) {
        e.next = e.prev = &e;
        e.object->WaitListHead = &e;
        return;
    }
    e.prev = head->prev;  // append: the longest waiter is served first
    e.next = head;
    head->prev->next = &e;
    head->prev = &e;
}

void Unlink(WaitEntry& e) {
    if (e.next == &e) {
        e.object->WaitListHead = nullptr;
        return;
    }
    e.prev->next = e.next;
    e.next->prev = e.prev;
    if (Head(e.object) == &e) e.object->WaitListHead = e.next;
}

bool SignalledFor(DISPATCHER_HEADER* h, PKTHREAD thread) {
    if (h->Type == kMutant) return ReadState(h) > 0 || reinterpret_cast<KMUTEX*>(h)->OwnerThread == thread;
    return ReadState(h) > 0;
}

// Side effect of a satisfied wait: auto-reset, count taken, ownership.
void Consume(DISPATCHER_HEADER* h, PKTHREAD thread) {
    switch (h->Type) {
        case kEventSynchronization:
        case kTimerSynchronization:
            WriteState(h, 0);
            break;
        case kSemaphore:
            WriteState(h, ReadState(h) - 1);
            break;
        case kMutant:
            WriteState(h, ReadState(h) - 1);
            reinterpret_cast<KMUTEX*>(h)->OwnerThread = thread;
            break;
        default:
            break;
    }
}

// Without the lock, and ignoring a mutex's owner: whether taking the lock to
// try the wait is worth it yet.
bool MaySatisfy(const WaitBlock& b) {
    for (ULONG i = 0; i < b.count; ++i) {
        const bool signalled = ReadState(b.entries[i].object) > 0;
        if (b.type == WaitAny && signalled) return true;
        if (b.type == WaitAll && !signalled) return false;
    }
    return b.type == WaitAll;
}

// Index of the object that satisfies a WaitAny, 0 when a WaitAll is satisfied, -1 otherwise.
int Ready(const WaitBlock& b) {
    for (ULONG i = 0; i < b.count; ++i) {
        const bool signalled = SignalledFor(b.entries[i].object, b.thread);
        if (b.type == WaitAny && signalled) return static_cast<int>(i);
        if (b.type == WaitAll && !signalled) return -1;
    }
    return b.type == WaitAll ? 0 : -1;
}

void Satisfy(WaitBlock& b, int index) {
    if (b.type == WaitAny) {
        Consume(b.entries[index].object, b.thread);
    } else {
        for (ULONG i = 0; i < b.count; ++i) Consume(b.entries[i].object, b.thread);
    }
    b.status = STATUS_WAIT_0 + index;
}

// For a linked block: completes it and wakes its thread when it can be satisfied.
bool TryComplete(WaitBlock& b) {
    const int index = Ready(b);
    if (index < 0) return false;
    Satisfy(b, index);
    for (ULONG i = 0; i < b.count; ++i) Unlink(b.entries[i]);
    b.done = true;
    b.sleeper.wake.notify_one();  // under the lock: the block cannot vanish before this returns
    return true;
}

bool ValidWait(ULONG count, PVOID objects[], WAIT_TYPE type, PKWAIT_BLOCK waitBlocks) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !objects) {
        Fault("KeWaitForMultipleObjects: %lu objects (1..%lu allowed)", static_cast<unsigned long>(count),
              static_cast<unsigned long>(MAXIMUM_WAIT_OBJECTS));
        return false;
    }
    if (count > THREAD_WAIT_OBJECTS && !waitBlocks) {
        Fault("KeWaitForMultipleObjects: %lu objects need caller-supplied wait blocks", static_cast<unsigned long>(count));
        return false;
    }
    if (type != WaitAny && type != WaitAll) {
        Fault("KeWaitForMultipleObjects: wait type %d", static_cast<int>(type));
        return false;
    }
    for (ULONG i = 0; i < count; ++i) {
        if (!objects[i]) {
            Fault("KeWaitForMultipleObjects: object %lu is NULL", static_cast<unsigned long>(i));
            return false;
        }
        for (ULONG j = 0; type == WaitAll && j < i; ++j) {
            if (objects[j] == objects[i]) {
                Fault("KeWaitForMultipleObjects: object %p twice in a WaitAll", objects[i]);
                return false;
            }
        }
    }
    return true;
}

// The one wait: count objects (0 = a plain delay), NULL timeout = forever.
NTSTATUS Wait(ULONG count, PVOID objects[], WAIT_TYPE type, const LARGE_INTEGER* timeout, const char* who) {
    const bool poll = timeout && timeout->QuadPart == 0;
    if (!poll && KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        Fault("%s with a non-zero time-out at IRQL %u", who, KeGetCurrentIrql());
        return STATUS_UNSUCCESSFUL;
    }
    WaitEntry entries[MAXIMUM_WAIT_OBJECTS];
    WaitBlock b;
    b.thread = KeGetCurrentThread();
    b.type = type;
    b.count = count;
    b.entries = entries;
    for (ULONG i = 0; i < count; ++i) entries[i] = {nullptr, nullptr, &b, static_cast<DISPATCHER_HEADER*>(objects[i])};
    const std::int64_t deadline = timeout ? DeadlineFrom(timeout->QuadPart) : 0;
    if (!poll && count != 0) plat::SpinUntil([&] { return MaySatisfy(b); });

    std::unique_lock lock(D().lock);
    if (const int index = Ready(b); index >= 0) {
        Satisfy(b, index);
        return b.status;
    }
    if (poll) return STATUS_TIMEOUT;
    for (ULONG i = 0; i < count; ++i) Link(entries[i]);
    if (timeout) AddSleeper(b.sleeper);
    else ++D().untimed;
    while (!b.done) {
        if (!timeout) {
            b.sleeper.wake.wait(lock);
        } else if (!SleepUntil(lock, b.sleeper, deadline)) {
            break;
        }
    }
    if (timeout) RemoveSleeper(b.sleeper);
    else --D().untimed;
    if (!b.done) {
        for (ULONG i = 0; i < count; ++i) Unlink(entries[i]);
        return STATUS_TIMEOUT;
    }
    return b.status;
}

}  // namespace

std::mutex& DispatcherLock() { return D().lock; }

void AddSleeper(TimedSleeper& s) {
    s.prev = nullptr;
    s.next = D().sleepers;
    if (s.next) s.next->prev = &s;
    D().sleepers = &s;
    if (s.poll) ++D().polls;
    if (!s.counted) return;
    ++D().counted;
    if (D().polls == 0) return;
    for (TimedSleeper* p = s.next; p; p = p->next)  // a poll may be waiting for this waiter
        if (p->poll) p->wake.notify_one();
}

void RemoveSleeper(TimedSleeper& s) {
    if (s.prev) s.prev->next = s.next;
    else D().sleepers = s.next;
    if (s.next) s.next->prev = s.prev;
    s.prev = s.next = nullptr;
    if (s.counted) --D().counted;
    if (s.poll) --D().polls;
}

bool SleepUntil(std::unique_lock<std::mutex>& lock, TimedSleeper& s, std::int64_t deadline) {
    const std::int64_t now = plat::clock::Now();
    if (now >= deadline) return false;
    s.deadline = deadline;
    const std::int64_t realNs = std::min(plat::clock::ToRealNanoseconds(deadline - now), kMaxSliceNs);
    s.wake.wait_for(lock, std::chrono::nanoseconds(realNs));
    return true;
}

void WakeSleepers() {
    std::lock_guard lock(D().lock);
    for (TimedSleeper* s = D().sleepers; s; s = s->next) s->wake.notify_one();
}

std::size_t CountSleepers() {
    std::lock_guard lock(D().lock);
    return D().counted;
}

std::size_t CountUntimedWaiters() {
    std::lock_guard lock(D().lock);
    return D().untimed;
}

std::int64_t EarliestSleeperDeadline() {
    std::lock_guard lock(D().lock);
    std::int64_t earliest = 0;
    for (TimedSleeper* s = D().sleepers; s; s = s->next)
        if (s->counted && s->deadline != 0 && (earliest == 0 || s->deadline < earliest)) earliest = s->deadline;
    return earliest;
}

std::int64_t DeadlineFrom(LONGLONG timeout) {
    if (timeout > 0) return timeout;
    std::int64_t deadline;
    if (__builtin_sub_overflow(plat::clock::Now(), timeout, &deadline)) return std::numeric_limits<std::int64_t>::max();
    return deadline;
}

void InitHeader(DISPATCHER_HEADER* h, DispatcherType type, LONG state) {
    h->Type = type;
    h->Reserved[0] = h->Reserved[1] = h->Reserved[2] = 0;
    h->WaitListHead = nullptr;
    WriteState(h, state);
}

LONG ReadState(const DISPATCHER_HEADER* h) { return __atomic_load_n(&h->SignalState, __ATOMIC_ACQUIRE); }

void WriteState(DISPATCHER_HEADER* h, LONG state) { __atomic_store_n(&h->SignalState, state, __ATOMIC_RELEASE); }

void Signal(DISPATCHER_HEADER* h) {
    WaitEntry* e = Head(h);
    while (e && ReadState(h) > 0) {
        if (TryComplete(*e->block)) {
            e = Head(h);
            continue;
        }
        e = e->next;
        if (e == Head(h)) break;
    }
}

}  // namespace plat::nt

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
    if (!object) {
        plat::nt::Fault("KeWaitForSingleObject on NULL");
        return STATUS_INVALID_PARAMETER;
    }
    PVOID objects[] = {object};
    return plat::nt::Wait(1, objects, WaitAny, timeout, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE type, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER timeout, PKWAIT_BLOCK waitBlocks) {
    if (!plat::nt::ValidWait(count, objects, type, waitBlocks)) return STATUS_INVALID_PARAMETER;
    return plat::nt::Wait(count, objects, type, timeout, "KeWaitForMultipleObjects");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    if (!interval) {
        plat::nt::Fault("KeDelayExecutionThread without an interval");
        return STATUS_INVALID_PARAMETER;
    }
    if (interval->QuadPart == 0) {
        std::this_thread::yield();
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = plat::nt::Wait(0, nullptr, WaitAny, interval, "KeDelayExecutionThread");
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}
