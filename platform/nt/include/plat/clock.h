// The one platform clock. Every wait, delay, timer, tick count and system
// time of the stand-in and of the simulator reads it. Tests may run it faster
// than real time or jump it forward; a jump fires due timers and wakes timed
// waits, so time-outs of seconds or days run in milliseconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace plat::clock {

// Platform time in 100 ns units since 1601-01-01 (the system-time epoch).
std::int64_t Now();
// Platform time in 100 ns units since the stand-in started (interrupt time).
std::int64_t Uptime();

// Platform seconds per real second (1.0 = real time). Takes effect at once.
void SetRate(double rate);
double Rate();
// Moves platform time forward; due timers fire and timed waits re-evaluate.
void Advance(std::int64_t hundredNs);
inline void AdvanceMs(std::int64_t ms) { Advance(ms * 10000); }

// Real-time length of a platform interval at the current rate (for waits).
std::int64_t ToRealNanoseconds(std::int64_t platformHundredNs);

// Called (without locks held) after every Advance and SetRate, so that
// anything blocked on a platform deadline can re-evaluate it. Returns a token.
int Subscribe(std::function<void()> onChange);
void Unsubscribe(int token);

// Blocks the caller for a platform interval (used by the simulator's own threads).
void SleepFor(std::int64_t hundredNs);

// Threads blocked right now until a platform deadline (timed waits, delays,
// SleepFor). Lets a test jump the clock only once a waiter is in place.
std::size_t TimedWaiters();
// The earliest deadline (Now() scale) such a thread waits for; 0 when none
// does. A test jumps the clock exactly there to end that wait.
std::int64_t EarliestWaiterDeadline();
// Threads blocked right now on dispatcher objects without a deadline (an
// event, a thread, an I/O's completion): lets a test act only once a thread
// waits for it.
std::size_t UntimedWaiters();

// How long a test or the simulator waits on an event before calling it a
// hang: the only real-time limit a wait may have.
inline constexpr std::chrono::minutes kHangGuard{2};

// Polls `condition`, something other threads bring about that nothing
// signals (tests and the simulator only), pausing about a platform
// millisecond between polls (longer on a slow clock, never past a jump or a
// thread's new timed wait; the pause is not among TimedWaiters). False once `limitMs` platform
// milliseconds have passed; on a clock too slow to get there (a stopped
// one) the hang guard ends the poll with a line on standard error.
bool PollUntil(const std::function<bool()>& condition, std::int64_t limitMs = 30000);

// Scoped rate change for tests.
class ScopedRate {
public:
    explicit ScopedRate(double rate) : saved_(Rate()) { SetRate(rate); }
    ~ScopedRate() { SetRate(saved_); }
    ScopedRate(const ScopedRate&) = delete;
    ScopedRate& operator=(const ScopedRate&) = delete;

private:
    double saved_;
};

}  // namespace plat::clock
