// KTIMERs on the platform clock. Armed timers form a list sorted by due time
// (linked through KTIMER::Link, Header.Reserved[0] = armed), guarded by the
// dispatcher lock. One timer thread sleeps until the earliest due time as a
// timed sleeper, so a clock jump or rate change makes it re-evaluate.
#include "diag.h"
#include "dispatcher.h"

#include <plat/clock.h>
#include <plat/threads.h>

#include <pthread.h>

#include <thread>

using namespace plat::nt;

namespace {

// Arms, fires and cancels kernel timers. KeSetTimerEx puts a timer into the sorted queue and wakes
// the timer thread, which starts on first use; RunTimers then lets FireDue signal each due timer,
// queue its DPC and re-arm periodic ones. Queue links, due times and the armed flag change under
// the dispatcher lock once a timer is in use, so Insert, Remove and FireDue must be called with it
// held.
constexpr std::int64_t kHundredNsPerMs = 10000;

struct TimerQueue {
    PKTIMER head = nullptr;
    TimedSleeper sleeper;
    std::once_flag started;
    TimerQueue() { sleeper.counted = false; }
};

TimerQueue& T() {
    static auto* t = new TimerQueue;  // the timer thread runs until the process ends
    return *t;
}

bool Armed(PKTIMER t) { return t->Header.Reserved[0] != 0; }
PKTIMER Next(PKTIMER t) { return static_cast<PKTIMER>(t->Link); }

// Passing over equal due times places a new timer behind those already waiting, so timers due
// together fire in the order they were armed.
void Insert(PKTIMER t) {
    PKTIMER previous = nullptr;
    PKTIMER at = T().head;
    for (; at && at->DueTime <= t->DueTime; at = Next(at)) previous = at;
    t->Link = at;
    if (previous) previous->Link = t;
    else T().head = t;
    t->Header.Reserved[0] = 1;
}

// The timer must be armed: the walk ends only on finding it and would run past the tail otherwise.
void Remove(PKTIMER t) {
    PKTIMER previous = nullptr;
    for (PKTIMER at = T().head; at != t; at = Next(at)) previous = at;
    if (previous) previous->Link = t->Link;
    else T().head = Next(t);
    t->Link = nullptr;
    t->Header.Reserved[0] = 0;
}

// Lock held. Periodic timers keep their phase and skip periods the clock jumped over.
void FireDue(std::int64_t now) {
    while (T().head && T().head->DueTime <= now) {
        PKTIMER t = T().head;
        Remove(t);
        // Saved because re-arming overwrites DueTime, while the DPC arguments below report the
        // time that has just expired.
        const LONGLONG due = t->DueTime;
        WriteState(&t->Header, 1);
        Signal(&t->Header);
        if (t->Period > 0) {
            const std::int64_t period = t->Period * kHundredNsPerMs;
            // Advances by whole periods to the first time after now. With period 100000, due
            // 1000000 and now 1250000, it adds (2 + 1) * 100000 and gives 1300000, so missed
            // periods cause one firing, not three.
            t->DueTime = due + ((now - due) / period + 1) * period;
            Insert(t);
        }
        if (t->Dpc) {
            LARGE_INTEGER at;
            at.QuadPart = due;
            // The DPC receives the due time as two 32-bit halves. Casting HighPart to ULONG first
            // keeps a negative half from being sign-extended.
            KeInsertQueueDpc(t->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(at.u.LowPart)),
                             reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<ULONG>(at.u.HighPart))));
        }
    }
}

void RunTimers() {
    pthread_setname_np(pthread_self(), "nt-timer");
    TimerQueue& q = T();
    std::unique_lock lock(DispatcherLock());
    AddSleeper(q.sleeper);
    for (;;) {
        // Due timers are checked again after every wake-up, so an early or needless one does no
        // harm.
        FireDue(plat::clock::Now());
        if (q.head) SleepUntil(lock, q.sleeper, q.head->DueTime);
        else q.sleeper.wake.wait(lock);
    }
}

bool IsTimer(PKTIMER t, const char* who) {
    if (t && (t->Header.Type == kTimerNotification || t->Header.Type == kTimerSynchronization)) return true;
    Fault("%s on %p, which is not an initialised timer", who, static_cast<void*>(t));
    return false;
}

}  // namespace

void KeInitializeTimerEx(PKTIMER t, TIMER_TYPE type) {
    if (!t) {
        Fault("KeInitializeTimerEx(NULL)");
        return;
    }
    InitHeader(&t->Header, type == SynchronizationTimer ? kTimerSynchronization : kTimerNotification, 0);
    t->DueTime = 0;
    t->Period = 0;
    t->Dpc = nullptr;
    t->Link = nullptr;
}

void KeInitializeTimer(PKTIMER t) { KeInitializeTimerEx(t, NotificationTimer); }

BOOLEAN KeSetTimerEx(PKTIMER t, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc) {
    if (!IsTimer(t, "KeSetTimerEx")) return FALSE;
    // Rejected before anything changes, so a timer that was already armed keeps running with its
    // old settings.
    if (periodMs < 0) {
        Fault("KeSetTimerEx: negative period %ld ms", static_cast<long>(periodMs));
        return FALSE;
    }
    std::call_once(T().started, [] { plat::threads::Start(RunTimers); });
    const std::int64_t due = DeadlineFrom(dueTime.QuadPart);
    std::lock_guard lock(DispatcherLock());
    const bool wasArmed = Armed(t);
    // An armed timer must leave the list before DueTime changes; inserting it twice would corrupt
    // the links and the order.
    if (wasArmed) Remove(t);
    // Arming withdraws an earlier expiry, so waiters block until the new due time.
    WriteState(&t->Header, 0);
    t->DueTime = due;
    t->Period = periodMs;
    t->Dpc = dpc;
    Insert(t);
    // The new timer may be due before the one the thread is sleeping for, so the thread has to
    // look at the head again.
    T().sleeper.wake.notify_one();
    return wasArmed ? TRUE : FALSE;
}

BOOLEAN KeSetTimer(PKTIMER t, LARGE_INTEGER dueTime, PKDPC dpc) { return KeSetTimerEx(t, dueTime, 0, dpc); }

// Returns TRUE only if the timer was still queued, which holds for a periodic timer between
// firings. The signal state and a DPC that FireDue has already queued are left as they are.
BOOLEAN KeCancelTimer(PKTIMER t) {
    if (!IsTimer(t, "KeCancelTimer")) return FALSE;
    std::lock_guard lock(DispatcherLock());
    if (!Armed(t)) return FALSE;
    Remove(t);
    return TRUE;
}
