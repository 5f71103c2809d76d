// Timer-queue timers on the thread pool's timed waits (the platform clock):
// each timer waits on an event nobody sets until its due time passes.
#include "win32.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

using plat::win32::Fault;
using plat::win32::Note;

// Runs one-shot and periodic timer callbacks by letting a thread pool wait time out on an event
// that stays unset. Creation registers the record and arms the wait; each timeout runs Fire, which
// arms the next period itself. Deletion takes the record out of the live set, marks it deleted,
// disarms the wait and frees it once its callback has finished. The record's lock orders re-arming
// against deletion.
struct QueueTimer {
    WAITORTIMERCALLBACK callback = nullptr;
    PVOID parameter = nullptr;
    DWORD period = 0;
    HANDLE never = nullptr;
    PTP_WAIT wait = nullptr;

    std::mutex lock;
    std::condition_variable idle;
    bool deleted = false;
    unsigned running = 0;
    std::thread::id runner;
};

struct Timers {
    std::mutex lock;
    std::set<QueueTimer*> live;
};

Timers& T() {
    static auto* timers = new Timers;
    return *timers;
}

void Arm(QueueTimer* t, DWORD ms) {
    FILETIME due;
    // Negative means relative to now: 50 ms becomes -500000 ticks. Zero stays zero, which the wait
    // reads as an absolute time long past, so it is due at once.
    const ULONGLONG relative = static_cast<ULONGLONG>(-static_cast<LONGLONG>(ms) * 10000);
    due.dwLowDateTime = static_cast<DWORD>(relative);
    due.dwHighDateTime = static_cast<DWORD>(relative >> 32);
    SetThreadpoolWait(t->wait, t->never, &due);
}

void CALLBACK Fire(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT, TP_WAIT_RESULT) {
    auto* t = static_cast<QueueTimer*>(context);
    {
        std::lock_guard l(t->lock);
        // A callback already queued when the timer was deleted ends here without calling the user.
        if (t->deleted) return;
        ++t->running;
        t->runner = std::this_thread::get_id();
    }
    // Called without the lock, so the callback may delete its own timer.
    t->callback(t->parameter, TRUE);
    std::lock_guard l(t->lock);
    --t->running;
    t->runner = {};
    t->idle.notify_all();
    // Arming only after the callback returns keeps runs of one timer from overlapping, and the
    // period counts from that return. Doing it under the lock means a deletion either prevents it
    // or disarms it afterwards.
    if (t->period != 0 && !t->deleted) Arm(t, t->period);
}

// Once no callback runs any more: the wait, the event and the record go.
void Free(QueueTimer* t) {
    // Fire still touches the record after running drops to 0, so this drain of the pool's own
    // count must come before the delete.
    WaitForThreadpoolWaitCallbacks(t->wait, TRUE);
    CloseThreadpoolWait(t->wait);
    CloseHandle(t->never);
    delete t;
}

}  // namespace

BOOL WINAPI CreateTimerQueueTimer(PHANDLE timer, HANDLE queue, WAITORTIMERCALLBACK callback, PVOID parameter,
                                  DWORD dueTime, DWORD period, ULONG) {
    if (timer == nullptr || callback == nullptr) return plat::win32::Fail(ERROR_INVALID_PARAMETER);
    if (queue != nullptr) {
        Note("CreateTimerQueueTimer: only the default queue is served");
        return plat::win32::Fail(ERROR_INVALID_PARAMETER);
    }
    auto* t = new QueueTimer;
    t->callback = callback;
    t->parameter = parameter;
    t->period = period;
    t->never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    t->wait = CreateThreadpoolWait(Fire, t, nullptr);
    if (t->never == nullptr || t->wait == nullptr) {
        if (t->wait != nullptr) CloseThreadpoolWait(t->wait);
        if (t->never != nullptr) CloseHandle(t->never);
        delete t;
        return plat::win32::Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    {
        std::lock_guard l(T().lock);
        // Registered before arming, so the record is already in the set when its first callback
        // can run.
        T().live.insert(t);
    }
    Arm(t, dueTime);
    *timer = t;
    return TRUE;
}

BOOL WINAPI DeleteTimerQueueTimer(HANDLE queue, HANDLE timer, HANDLE completionEvent) {
    auto* t = static_cast<QueueTimer*>(timer);
    {
        std::lock_guard l(T().lock);
        // Erasing by pointer value lets one of several racing deletes win and refuses an
        // unregistered handle without dereferencing it.
        if (queue != nullptr || T().live.erase(t) == 0) return plat::win32::Fail(ERROR_INVALID_PARAMETER);
    }
    bool running = false;
    bool own = false;
    {
        std::lock_guard l(t->lock);
        t->deleted = true;
        running = t->running != 0;
        own = running && t->runner == std::this_thread::get_id();
    }
    // Must follow setting deleted; otherwise Fire could arm the wait again after this disarm.
    SetThreadpoolWait(t->wait, nullptr, nullptr);
    if (completionEvent == INVALID_HANDLE_VALUE) {
        if (own) {
            Fault("DeleteTimerQueueTimer waiting from the timer's own callback would never return");
            // The callback's caller still needs the record, so another pool thread waits for it
            // and frees it.
            plat::win32::Post([t] { Free(t); });
            return TRUE;
        }
        {
            std::unique_lock l(t->lock);
            t->idle.wait(l, [&] { return t->running == 0; });
        }
        Free(t);
        return TRUE;
    }
    // The waiting moves to the pool, so this call returns at once; the event is set only after the
    // record is gone.
    plat::win32::Post([t, completionEvent] {
        {
            std::unique_lock l(t->lock);
            t->idle.wait(l, [&] { return t->running == 0; });
        }
        Free(t);
        if (completionEvent != nullptr) SetEvent(completionEvent);
    });
    // Uses the state seen when the timer was marked deleted; the deletion goes ahead even though
    // the call reports failure.
    if (running && completionEvent == nullptr) return plat::win32::Fail(ERROR_IO_PENDING);
    return TRUE;
}
