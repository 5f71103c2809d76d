// Events, mutexes and semaphores: state changes under the dispatcher lock,
// then Signal hands the object to whoever waits on it.
#include "diag.h"
#include "dispatcher.h"

#include <algorithm>

using namespace plat::nt;

namespace {

bool IsType(const DISPATCHER_HEADER* h, DispatcherType a, DispatcherType b, const char* who) {
    if (h && (h->Type == a || h->Type == b)) return true;
    Fault("%s on %p, which is not an initialised object of that kind", who, static_cast<const void*>(h));
    return false;
}

bool IsEvent(PKEVENT e, const char* who) {
    return IsType(e ? &e->Header : nullptr, kEventNotification, kEventSynchronization, who);
}

}  // namespace

void KeInitializeEvent(PKEVENT e, EVENT_TYPE type, BOOLEAN state) {
    if (!e) {
        Fault("KeInitializeEvent(NULL)");
        return;
    }
    InitHeader(&e->Header, type == SynchronizationEvent ? kEventSynchronization : kEventNotification, state ? 1 : 0);
}

// An event already signalled has no waiter it could satisfy (each rise of the
// state satisfied them under the lock): setting it again changes nothing, and
// a driver that sets its worker's event for every item costs no lock.
LONG KeSetEvent(PKEVENT e, KPRIORITY, BOOLEAN) {
    if (!IsEvent(e, "KeSetEvent")) return 0;
    if (ReadState(&e->Header) > 0) return 1;
    std::lock_guard lock(DispatcherLock());
    const LONG previous = ReadState(&e->Header);
    if (previous == 0) {
        WriteState(&e->Header, 1);
        Signal(&e->Header);
    }
    return previous;
}

LONG KeResetEvent(PKEVENT e) {
    if (!IsEvent(e, "KeResetEvent")) return 0;
    std::lock_guard lock(DispatcherLock());
    const LONG previous = ReadState(&e->Header);
    WriteState(&e->Header, 0);
    return previous;
}

// Lowering the state satisfies nobody, and without a previous state to report
// a plain store is one atomic step against a waiter consuming the signal.
void KeClearEvent(PKEVENT e) {
    if (IsEvent(e, "KeClearEvent")) WriteState(&e->Header, 0);
}

LONG KeReadStateEvent(PKEVENT e) { return IsEvent(e, "KeReadStateEvent") ? ReadState(&e->Header) : 0; }

void KeInitializeMutex(PKMUTEX m, ULONG level) {
    if (!m) {
        Fault("KeInitializeMutex(NULL)");
        return;
    }
    InitHeader(&m->Header, kMutant, 1);
    m->OwnerThread = nullptr;
    m->Level = level;
}

LONG KeReleaseMutex(PKMUTEX m, BOOLEAN) {
    if (!IsType(m ? &m->Header : nullptr, kMutant, kMutant, "KeReleaseMutex")) return 0;
    PKTHREAD self = KeGetCurrentThread();
    std::unique_lock lock(DispatcherLock());
    const LONG previous = ReadState(&m->Header);
    if (previous > 0 || m->OwnerThread != self) {
        lock.unlock();
        Fault("KeReleaseMutex: mutex %p released by thread %p, which does not own it", static_cast<void*>(m),
              static_cast<void*>(self));
        return previous;
    }
    WriteState(&m->Header, previous + 1);
    if (previous + 1 == 1) {  // the outermost release frees it
        m->OwnerThread = nullptr;
        Signal(&m->Header);
    }
    return previous;
}

void KeInitializeSemaphore(PKSEMAPHORE s, LONG count, LONG limit) {
    if (!s) {
        Fault("KeInitializeSemaphore(NULL)");
        return;
    }
    if (limit <= 0 || count < 0 || count > limit) {
        Fault("KeInitializeSemaphore: count %ld with limit %ld", static_cast<long>(count), static_cast<long>(limit));
        count = std::max<LONG>(0, std::min(count, std::max<LONG>(limit, 1)));
        limit = std::max<LONG>(limit, 1);
    }
    InitHeader(&s->Header, kSemaphore, count);
    s->Limit = limit;
}

LONG KeReleaseSemaphore(PKSEMAPHORE s, KPRIORITY, LONG adjustment, BOOLEAN) {
    if (!IsType(s ? &s->Header : nullptr, kSemaphore, kSemaphore, "KeReleaseSemaphore")) return 0;
    std::unique_lock lock(DispatcherLock());
    const LONG previous = ReadState(&s->Header);
    if (adjustment <= 0 || adjustment > s->Limit - previous) {
        lock.unlock();
        Fault("KeReleaseSemaphore: count %ld + %ld exceeds the limit %ld", static_cast<long>(previous),
              static_cast<long>(adjustment), static_cast<long>(s->Limit));
        return previous;
    }
    WriteState(&s->Header, previous + adjustment);
    Signal(&s->Header);
    return previous;
}
