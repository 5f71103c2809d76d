/*
 * Tests deferred procedure calls (DPCs) and kernel timers: queue order and removal, parallel runs
 * on two processors, raises that race with the processor taking a DPC, and timers that signal and
 * queue a DPC. The routines report through context structures on the test's stack.
 * KeFlushQueuedDpcs waits for queued routines to finish, so it comes before results are read as
 * final and before those structures go out of scope. Timer tests run on the frozen clock and fire
 * only on an explicit jump.
 */
#include "kernel_test.h"

#include <atomic>
#include <mutex>

using namespace nt_test;
using namespace std::chrono_literals;

namespace {

class DpcTimerTest : public FrozenClockTest {};

struct Log {
    std::mutex lock;
    std::vector<int> order;
    std::atomic<int> count{0};
    std::atomic<bool> wrongIrql{false};
};

struct Tagged {
    Log* log;
    int id;
};

// Logs the tag and first argument as one number: id 3 with argument 1 gives 31. The count is
// raised after the entry is stored, so a test that sees the count can rely on the entry. A wrong
// IRQL is only noted here and checked later by the test.
void Record(PKDPC, PVOID context, PVOID arg1, PVOID) {
    auto* t = static_cast<Tagged*>(context);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) t->log->wrongIrql = true;
    std::lock_guard lock(t->log->lock);
    t->log->order.push_back(t->id * 10 + static_cast<int>(reinterpret_cast<ULONG_PTR>(arg1)));
    ++t->log->count;
}

// Occupies its processor until the flag is set, so DPCs queued behind it stay queued.
void Gate(PKDPC, PVOID open, PVOID, PVOID) {
    while (!static_cast<std::atomic<bool>*>(open)->load()) std::this_thread::yield();
}

TEST_F(DpcTimerTest, DpcsOfOneProcessorRunInQueueOrderOnceEachAndFlushWaitsForThem) {
    std::atomic<bool> open{false};
    KDPC gate;
    KeInitializeDpc(&gate, Gate, &open);
    KeSetTargetProcessorDpc(&gate, 1);
    Log log;
    Tagged tags[3] = {{&log, 1}, {&log, 2}, {&log, 3}};
    KDPC dpcs[3];
    for (int i = 0; i < 3; ++i) {
        KeInitializeDpc(&dpcs[i], Record, &tags[i]);
        KeSetTargetProcessorDpc(&dpcs[i], 1);
    }

    EXPECT_TRUE(KeInsertQueueDpc(&gate, nullptr, nullptr));  // holds processor 1
    EXPECT_TRUE(KeInsertQueueDpc(&dpcs[2], reinterpret_cast<PVOID>(1), nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&dpcs[0], reinterpret_cast<PVOID>(2), nullptr));
    // A refused insert must not replace the arguments already queued: the log must show 31, not
    // 39.
    EXPECT_FALSE(KeInsertQueueDpc(&dpcs[2], reinterpret_cast<PVOID>(9), nullptr));  // already queued
    EXPECT_TRUE(KeInsertQueueDpc(&dpcs[1], reinterpret_cast<PVOID>(3), nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&dpcs[0]));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpcs[0]));
    open = true;
    KeFlushQueuedDpcs();

    // The third DPC ran first with 1, then the second with 3. The first was removed while queued,
    // so 12 is missing.
    EXPECT_EQ(log.order, (std::vector<int>{31, 23}));
    EXPECT_FALSE(log.wrongIrql);
    EXPECT_EQ(dpcs[2].Inserted, 0);
}

// Two DPCs of different processors that each wait (boundedly) for the
// other to start: both see the other only when they run at the same time.
struct Rendezvous {
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};
    std::atomic<int> finished{0};
    KEVENT done;
};

void Meet(PKDPC, PVOID context, PVOID, PVOID) {
    auto* r = static_cast<Rendezvous*>(context);
    ++r->arrived;
    // The limit on spins turns a serial run into a failed check instead of a hang: the first
    // routine gives up alone, and met ends at 1 rather than 2.
    for (int spins = 0; r->arrived.load() < 2 && spins < 10'000'000; ++spins) std::this_thread::yield();
    if (r->arrived.load() == 2) ++r->met;
    if (++r->finished == 2) KeSetEvent(&r->done, 0, FALSE);
}

TEST_F(DpcTimerTest, DpcsOfDifferentProcessorsRunAtTheSameTime) {
    KAFFINITY active = 0;
    ASSERT_GE(KeQueryActiveProcessorCount(&active), 2u);
    EXPECT_EQ(active & 3, 3u);
    Rendezvous r;
    KeInitializeEvent(&r.done, NotificationEvent, FALSE);
    KDPC dpcs[2];
    for (int i = 0; i < 2; ++i) {
        KeInitializeDpc(&dpcs[i], Meet, &r);
        KeSetTargetProcessorDpc(&dpcs[i], static_cast<CCHAR>(i));
        EXPECT_TRUE(KeInsertQueueDpc(&dpcs[i], nullptr, nullptr));
    }
    EXPECT_EQ(WaitLong(&r.done), STATUS_SUCCESS);
    EXPECT_EQ(r.met, 2);
    // The event is set from inside the last routine, so that routine may still be running when the
    // wait ends. The flush lets it return before r and the DPCs go away.
    KeFlushQueuedDpcs();

    KeSetTargetProcessorDpc(&dpcs[0], 99);
    ExpectFaults(1, "no such DPC or processor");
}

// What an interrupt's raiser wrote before it queued the DPC, as the routine reads it.
struct Raised {
    std::atomic<int> written{0};
    std::atomic<int> seen{0};
};

void See(PKDPC, PVOID context, PVOID, PVOID) {
    auto* r = static_cast<Raised*>(context);
    // Relaxed accesses order nothing between threads by themselves, so seeing the latest value
    // depends on the ordering that queueing and running the DPC provide.
    r->seen.store(r->written.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// A DPC already queued is refused without the processor's lock. Raised again
// just as its processor takes it, either the routine still sees what was
// written before the refused raise, or the raise queues it once more: the
// last raise of each run is never lost.
TEST_F(DpcTimerTest, ARaiseAsTheProcessorTakesItsDpcIsNeverLost) {
    Raised r;
    KDPC dpc;
    KeInitializeDpc(&dpc, See, &r);
    for (int i = 1; i <= 20000; ++i) {
        r.written.store(i, std::memory_order_relaxed);
        // The result is ignored because either outcome is valid: queued anew, or refused while the
        // earlier entry is still to run.
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        if (i % 10 != 0) continue;
        // Every tenth raise must show up before the loop goes on. If raise 10 were refused after
        // the routine had read 9, seen would stay at 9 and this would fail.
        ASSERT_TRUE(Eventually([&] { return r.seen.load(std::memory_order_relaxed) == i; })) << i;
    }
    KeFlushQueuedDpcs();
}

TEST_F(DpcTimerTest, PeriodicTimerSignalsAndQueuesItsDpcOnThePlatformClock) {
    Log log;
    Tagged tag{&log, 0};
    KDPC dpc;
    KeInitializeDpc(&dpc, Record, &tag);
    KTIMER timer;
    KeInitializeTimerEx(&timer, NotificationTimer);

    EXPECT_FALSE(KeSetTimerEx(&timer, Relative(100 * kMs), 100, &dpc));
    const LONGLONG firstDue = timer.DueTime;
    plat::clock::Advance(99 * kMs);
    // Timers must have handled the jump before the flush, as only then would a DPC queued too
    // early be caught by the count of 0.
    ASSERT_TRUE(TimersCaughtUp());
    KeFlushQueuedDpcs();
    EXPECT_EQ(log.count, 0);
    EXPECT_EQ(Poll(&timer), STATUS_TIMEOUT);

    for (int fired = 1; fired <= 3; ++fired) {
        // The last jump spans ten periods: a periodic timer fires once and keeps its phase.
        plat::clock::Advance(fired == 3 ? 1000 * kMs : (fired == 1 ? 1 : 100) * kMs);
        EXPECT_TRUE(Eventually([&] { return log.count == fired; })) << fired;
        EXPECT_EQ(Poll(&timer), STATUS_SUCCESS);
    }
    // Jumps of 99, 1, 100 and 1000 ms bring the clock to 1200 ms. The timer was first due at 100
    // ms and keeps to multiples of its period, so it is next due at 1300 ms, which is firstDue +
    // 1200 ms.
    EXPECT_EQ(timer.DueTime, firstDue + 1200 * kMs);
    // A periodic timer is still set after firing, so the first cancel returns TRUE and the second
    // FALSE.
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    plat::clock::Advance(kSecond);
    ASSERT_TRUE(TimersCaughtUp());
    KeFlushQueuedDpcs();
    EXPECT_EQ(log.count, 3);
}

TEST_F(DpcTimerTest, SynchronizationTimerReleasesOneWaiterAndResets) {
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    const std::size_t before = plat::clock::TimedWaiters();
    std::thread waiter([&] { status = WaitLong(&timer); });
    EXPECT_TRUE(TimedWaitersReach(before, 1));
    EXPECT_FALSE(KeSetTimer(&timer, Relative(kSecond), nullptr));
    // Re-arming replaces the first due time and returns TRUE because the timer was pending. The
    // jump of one second must therefore release nobody; the next one does.
    EXPECT_TRUE(KeSetTimer(&timer, Relative(2 * kSecond), nullptr));  // re-armed while pending
    plat::clock::Advance(kSecond);
    ASSERT_TRUE(TimersCaughtUp());
    EXPECT_EQ(status.load(), STATUS_PENDING);
    plat::clock::Advance(kSecond);
    waiter.join();
    EXPECT_EQ(status.load(), STATUS_SUCCESS);
    EXPECT_EQ(timer.Header.SignalState, 0);
}

}  // namespace
