// The dispatcher's internals shared by the objects built on it (events,
// mutexes, semaphores, timers, threads) and by the clock.
#pragma once

#include <nt/ntddk.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plat::nt {

// DISPATCHER_HEADER::Type values.
enum DispatcherType : UCHAR {
    kEventNotification = 0,
    kEventSynchronization = 1,
    kMutant = 2,
    kSemaphore = 5,
    kThread = 6,
    kTimerNotification = 8,
    kTimerSynchronization = 9,
};

// Guards every object's signal state and wait list, the timer queue and the
// list of timed sleepers.
std::mutex& DispatcherLock();

// A thread blocked until a platform deadline. The clock wakes every sleeper
// when it jumps or changes rate, so each re-evaluates its deadline.
struct TimedSleeper {
    std::condition_variable wake;
    bool counted = true;  // reported by plat::clock::TimedWaiters
    bool poll = false;    // a poll's pause (plat::clock::PollUntil): a new timed waiter ends it
    std::int64_t deadline = 0;  // platform system time it sleeps until (SleepUntil)
    TimedSleeper* prev = nullptr;
    TimedSleeper* next = nullptr;
};
// Both with the dispatcher lock held.
void AddSleeper(TimedSleeper& s);
void RemoveSleeper(TimedSleeper& s);
// Blocks (lock held on entry and return) until woken or `deadline` (platform
// system time) passes; false once the deadline has passed.
bool SleepUntil(std::unique_lock<std::mutex>& lock, TimedSleeper& s, std::int64_t deadline);
// Takes the lock; the clock calls it after every jump or rate change.
void WakeSleepers();
std::size_t CountSleepers();
// Threads blocked right now in a wait without a deadline.
std::size_t CountUntimedWaiters();
// The earliest deadline of a counted sleeper; 0 when none sleeps.
std::int64_t EarliestSleeperDeadline();

// Platform system time at which a kernel time-out (negative relative, positive
// absolute, 100 ns units) expires.
std::int64_t DeadlineFrom(LONGLONG timeout);

void InitHeader(DISPATCHER_HEADER* h, DispatcherType type, LONG state);
// SignalState is read without the lock by KeReadState*; writes go through here.
LONG ReadState(const DISPATCHER_HEADER* h);
void WriteState(DISPATCHER_HEADER* h, LONG state);
// Lock held: the object's state rose; satisfies waiters while it stays signalled.
void Signal(DISPATCHER_HEADER* h);

}  // namespace plat::nt
