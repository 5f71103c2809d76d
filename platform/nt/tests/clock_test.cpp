/*
 * Checks that kernel time queries, time-outs and clock subscribers follow one platform clock. The
 * ClockTest cases run on a frozen clock, where time moves only through Advance and differences can
 * be compared exactly. Where threads block, the test first waits until the clock counts them as
 * timed waiters and then jumps; an earlier jump would shift a relative deadline. The last two
 * tests let the clock run, one at 1000 times real speed and one at the real rate.
 */
#include "kernel_test.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace nt_test;
using namespace std::chrono_literals;

namespace {

class ClockTest : public FrozenClockTest {};

TEST_F(ClockTest, KernelTimeFunctionsReadThePlatformClock) {
    LARGE_INTEGER frequency;
    const LONGLONG counter = KeQueryPerformanceCounter(&frequency).QuadPart;
    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    const ULONGLONG interrupt = KeQueryInterruptTime();

    plat::clock::Advance(2 * kSecond);

    EXPECT_EQ(frequency.QuadPart, 10'000'000);
    // The counter runs at 10,000,000 per second, so a jump of two seconds adds 20,000,000, the
    // same units as system and interrupt time.
    EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart - counter, 2 * kSecond);
    LARGE_INTEGER later;
    KeQuerySystemTimePrecise(&later);
    EXPECT_EQ(later.QuadPart - system.QuadPart, 2 * kSecond);
    EXPECT_EQ(KeQueryInterruptTime() - interrupt, static_cast<ULONGLONG>(2 * kSecond));
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    // The tick count is the interrupt time divided by the increment and rounded down; 156250 units
    // of 100 ns make a tick of 15.625 ms.
    EXPECT_EQ(ticks.QuadPart, static_cast<LONGLONG>(KeQueryInterruptTime() / KeQueryTimeIncrement()));
    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
    // System time less uptime is the moment the clock started, so it must come out equal through
    // either interface.
    EXPECT_EQ(plat::clock::Now() - plat::clock::Uptime(), later.QuadPart - static_cast<LONGLONG>(KeQueryInterruptTime()));
}

// Relative and absolute time-outs alike end on the jump that reaches them, not before.
TEST_F(ClockTest, TenSecondWaitEndsRightAfterTheClockReachesIt) {
    for (const bool absolute : {false, true}) {
        SCOPED_TRACE(absolute ? "absolute" : "relative");
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        // The relative and absolute forms name the same instant only because no time passes
        // between this line and the start of the wait.
        const LONGLONG due = plat::clock::Now() + 10 * kSecond;  // the clock is frozen
        LARGE_INTEGER timeout = absolute ? Absolute(due) : Relative(10 * kSecond);
        std::atomic<NTSTATUS> status{STATUS_PENDING};
        // Counting from the present number of timed waiters keeps any others from being mistaken
        // for this thread.
        const std::size_t before = plat::clock::TimedWaiters();
        std::thread waiter([&] { status = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout); });
        EXPECT_TRUE(TimedWaitersReach(before, 1));

        plat::clock::Advance(9 * kSecond);
        EXPECT_EQ(plat::clock::EarliestWaiterDeadline(), due);  // still waiting, for the tenth second
        EXPECT_EQ(status.load(), STATUS_PENDING);
        plat::clock::Advance(1 * kSecond);
        EXPECT_TRUE(Eventually([&] { return status.load() != STATUS_PENDING; }));
        EXPECT_EQ(status.load(), STATUS_TIMEOUT);

        KeSetEvent(&never, 0, FALSE);  // frees the waiter should the time-out have failed
        waiter.join();
        EXPECT_EQ(plat::clock::TimedWaiters(), before);
    }
}

// A test jumps exactly to the deadline the earliest timed waiter waits for.
TEST_F(ClockTest, EarliestWaiterDeadlineNamesTheNextTimeOut) {
    ASSERT_EQ(plat::clock::TimedWaiters(), 0u);
    EXPECT_EQ(plat::clock::EarliestWaiterDeadline(), 0);
    const std::int64_t start = plat::clock::Now();
    std::atomic<int> ended{0};
    std::vector<std::thread> sleepers;
    // The longer sleep starts first, and each sleeper is counted before the next one starts. The
    // earliest deadline must therefore be chosen by time, not by order of arrival.
    for (const LONGLONG seconds : {7, 3}) {
        sleepers.emplace_back([&, seconds] {
            LARGE_INTEGER interval = Relative(seconds * kSecond);
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
            ++ended;
        });
        EXPECT_TRUE(TimedWaitersReach(0, sleepers.size()));
    }
    EXPECT_EQ(plat::clock::EarliestWaiterDeadline(), start + 3 * kSecond);
    plat::clock::Advance(plat::clock::EarliestWaiterDeadline() - plat::clock::Now());
    EXPECT_TRUE(Eventually([&] { return ended == 1 && plat::clock::EarliestWaiterDeadline() == start + 7 * kSecond; }));
    // Three seconds have passed, so four more reach the remaining deadline at start + 7 s.
    plat::clock::Advance(4 * kSecond);
    for (std::thread& sleeper : sleepers) sleeper.join();
    EXPECT_EQ(plat::clock::EarliestWaiterDeadline(), 0);
}

TEST_F(ClockTest, SubscribersHearEveryJumpAndRateChangeUntilUnsubscribed) {
    int calls = 0;
    const int token = plat::clock::Subscribe([&] { ++calls; });
    int selfRemoving = 0;
    int selfToken = 0;
    // The token is assigned before the first jump, so the callback reads a valid one.
    // Unsubscribing from inside its own call must neither hang nor let it be called again.
    selfToken = plat::clock::Subscribe([&] {
        ++selfRemoving;
        plat::clock::Unsubscribe(selfToken);
    });
    plat::clock::Advance(kMs);
    plat::clock::SetRate(0.0);
    plat::clock::Unsubscribe(token);
    plat::clock::Advance(kMs);
    // The first jump and SetRate make two calls; the jump after Unsubscribe adds none.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(selfRemoving, 1);
}

TEST_F(ClockTest, TimeNeverRunsBackwards) {
    // Each negative value is refused with one fault, and the rate stays at the frozen 0.
    plat::clock::Advance(-kSecond);
    plat::clock::SetRate(-1.0);
    ExpectFaults(2, "plat::clock");
    EXPECT_EQ(plat::clock::Rate(), 0.0);
}

TEST_F(KernelTest, FastClockShortensDelaysAndStalls) {
    plat::clock::ScopedRate fast(1000.0);
    const auto realStart = std::chrono::steady_clock::now();
    const LONGLONG start = plat::clock::Uptime();
    LARGE_INTEGER tenSeconds = Relative(10 * kSecond);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &tenSeconds), STATUS_SUCCESS);
    // Only lower bounds are checked on platform time, since the clock keeps running between calls:
    // 10 s of delay, then 1 s of stall, then 1 s of sleep.
    EXPECT_GE(plat::clock::Uptime() - start, 10 * kSecond);
    KeStallExecutionProcessor(1'000'000);  // one platform second
    EXPECT_GE(plat::clock::Uptime() - start, 11 * kSecond);
    plat::clock::SleepFor(kSecond);
    EXPECT_GE(plat::clock::Uptime() - start, 12 * kSecond);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, 2s);  // 12 ms expected
}

TEST_F(KernelTest, RealTimeRateFollowsTheSteadyClock) {
    // The real interval encloses the platform one.
    const auto realStart = std::chrono::steady_clock::now();
    const LONGLONG start = plat::clock::Uptime();
    std::this_thread::sleep_for(20ms);
    const LONGLONG platform = plat::clock::Uptime() - start;
    const auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - realStart);
    EXPECT_GE(platform, 20 * kMs);
    // Platform time is in units of 100 ns, so multiplying by 100 gives nanoseconds: 20 ms is
    // 200,000 units or 20,000,000 ns.
    EXPECT_LE(platform * 100, real.count());
}

}  // namespace
