/*
 * Covers how events, mutexes and semaphores are signalled, waited for, handed over and reset, in
 * waits on one object and on several. The clock is frozen, so a blocked thread stays blocked until
 * an object is signalled or the test advances time. Most tests with a waiter thread let the clock
 * count it as a timed waiter before they signal, which makes sure the release of a blocked thread
 * is tested rather than a wait on an object already signalled. Misuse is checked by its return
 * value and by the number of faults it leaves.
 */
#include "kernel_test.h"

#include <atomic>
#include <memory>

using namespace nt_test;

namespace {

class DispatcherTest : public FrozenClockTest {};

// Threads blocked on one object with a long time-out; counts those released.
class Waiters {
public:
    // Returns once the clock counts all n threads as waiting, so a signal sent afterwards finds
    // them blocked. The threads hold this pointer, so the object must stay in place until they are
    // joined.
    Waiters(PVOID object, int n) {
        const std::size_t before = plat::clock::TimedWaiters();
        for (int i = 0; i < n; ++i) threads_.emplace_back([this, object] {
            if (WaitLong(object) == STATUS_SUCCESS) ++released;
        });
        EXPECT_TRUE(TimedWaitersReach(before, n));
    }
    ~Waiters() { Join(); }
    // Blocks until every thread is released or timed out. With the clock frozen, threads that
    // nobody releases need an Advance first, or this never returns. A second call, as from the
    // destructor, finds nothing left to join.
    void Join() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    std::atomic<int> released{0};

private:
    std::vector<std::thread> threads_;
};

struct EventCase {
    EVENT_TYPE type;
    int releasedBySet;
    LONG stateAfter;
};

TEST_F(DispatcherTest, SetEventReleasesEveryWaiterOrOneAndResets) {
    // A notification event releases all three waiters and stays at 1; a synchronization event
    // releases one and falls back to 0.
    for (const EventCase c : {EventCase{NotificationEvent, 3, 1}, EventCase{SynchronizationEvent, 1, 0}}) {
        SCOPED_TRACE(c.type);
        KEVENT e;
        KeInitializeEvent(&e, c.type, FALSE);
        Waiters waiters(&e, 3);
        // KeSetEvent returns the state before the call, here not signalled.
        EXPECT_EQ(KeSetEvent(&e, 0, FALSE), 0);
        // Waits are satisfied inside KeSetEvent; the threads only need to run.
        EXPECT_TRUE(Eventually([&] { return waiters.released == c.releasedBySet; }));
        EXPECT_EQ(KeReadStateEvent(&e), c.stateAfter);
        // The rest time out: whoever the set released has said so by the end.
        plat::clock::Advance(kHour);
        waiters.Join();
        EXPECT_EQ(waiters.released, c.releasedBySet);
    }
}

TEST_F(DispatcherTest, EventStateWithoutWaiters) {
    KEVENT sync, notification;
    KeInitializeEvent(&sync, SynchronizationEvent, FALSE);
    KeInitializeEvent(&notification, NotificationEvent, TRUE);

    EXPECT_EQ(Poll(&sync), STATUS_TIMEOUT);
    EXPECT_EQ(KeSetEvent(&sync, 0, FALSE), 0);
    // Sets do not add up: after two of them only one poll succeeds.
    EXPECT_EQ(KeSetEvent(&sync, 0, FALSE), 1);  // stays signalled until a wait takes it
    EXPECT_EQ(Poll(&sync), STATUS_SUCCESS);
    EXPECT_EQ(Poll(&sync), STATUS_TIMEOUT);

    EXPECT_EQ(Poll(&notification), STATUS_SUCCESS);
    EXPECT_EQ(Poll(&notification), STATUS_SUCCESS);
    EXPECT_EQ(KeResetEvent(&notification), 1);
    EXPECT_EQ(Poll(&notification), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, TimedOutWaiterLeavesTheObjectAlone) {
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    // An absolute deadline needs no wait for the thread to block. If the clock jumps first, the
    // wait starts with its deadline already reached and still times out.
    LARGE_INTEGER due = Absolute(plat::clock::Now() + kSecond);
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::thread waiter([&] { status = KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &due); });
    plat::clock::Advance(kSecond);
    waiter.join();
    EXPECT_EQ(status.load(), STATUS_TIMEOUT);
    // A time-out must unlink the waiter. An entry left behind could take the next set, and the
    // state would then not stay at 1 as checked below.
    EXPECT_EQ(e.Header.WaitListHead, nullptr);
    KeSetEvent(&e, 0, FALSE);
    EXPECT_EQ(KeReadStateEvent(&e), 1);
}

TEST_F(DispatcherTest, WaitAnyReturnsTheIndexOfTheSignalledObject) {
    KEVENT events[3];
    PVOID objects[3];
    for (int i = 0; i < 3; ++i) {
        KeInitializeEvent(&events[i], SynchronizationEvent, FALSE);
        objects[i] = &events[i];
    }
    // A zero time-out makes the wait a poll that returns at once.
    LARGE_INTEGER zero{};
    KeSetEvent(&events[2], 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_WAIT_0 + 2);
    EXPECT_EQ(KeReadStateEvent(&events[2]), 0);

    std::atomic<NTSTATUS> status{STATUS_PENDING};
    const std::size_t before = plat::clock::TimedWaiters();
    std::thread waiter([&] {
        LARGE_INTEGER hour = Relative(kHour);
        status = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &hour, nullptr);
    });
    EXPECT_TRUE(TimedWaitersReach(before, 1));
    KeSetEvent(&events[1], 0, FALSE);
    waiter.join();
    EXPECT_EQ(status.load(), STATUS_WAIT_0 + 1);
    // The wait ended through one event but was queued on all three, so it must be unlinked from
    // the others too.
    for (auto& e : events) EXPECT_EQ(e.Header.WaitListHead, nullptr);
}

TEST_F(DispatcherTest, WaitAllTakesNothingUntilEveryObjectIsSignalled) {
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 1, 4);
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    PVOID objects[] = {&semaphore, &event};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    const std::size_t before = plat::clock::TimedWaiters();
    std::thread waiter([&] {
        LARGE_INTEGER hour = Relative(kHour);
        status = KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &hour, nullptr);
    });
    EXPECT_TRUE(TimedWaitersReach(before, 1));
    // The waiter is blocked on the event while the semaphore stands at 1. The poll can take that
    // count only if the waiter has not reserved it. The release then restores the count, and the
    // set completes the wait, which takes both objects at once.
    EXPECT_EQ(Poll(&semaphore), STATUS_SUCCESS);  // the count is still there for others
    KeReleaseSemaphore(&semaphore, 0, 1, FALSE);
    KeSetEvent(&event, 0, FALSE);
    waiter.join();
    EXPECT_EQ(status.load(), STATUS_SUCCESS);
    EXPECT_EQ(semaphore.Header.SignalState, 0);
    EXPECT_EQ(KeReadStateEvent(&event), 0);

    PVOID twice[] = {&event, &event};
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForMultipleObjects(2, twice, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_INVALID_PARAMETER);
    ExpectFaults(1, "twice");
}

TEST_F(DispatcherTest, MutexIsRecursiveAndOnlyItsOwnerReleasesIt) {
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    // Polls from a new thread, because the owner's own poll would succeed recursively. It releases
    // what it acquires, so the thread does not end as owner; the join makes s ready to read.
    auto pollElsewhere = [&] {
        NTSTATUS s;
        std::thread([&] {
            s = Poll(&m);
            if (s == STATUS_SUCCESS) KeReleaseMutex(&m, FALSE);
        }).join();
        return s;
    };
    // Each acquisition lowers the state by one: 1, 0, -1. The releases below return the state
    // before them, -1 and then 0, and only the second frees the mutex.
    EXPECT_EQ(Poll(&m), STATUS_SUCCESS);
    EXPECT_EQ(Poll(&m), STATUS_SUCCESS);
    EXPECT_EQ(m.OwnerThread, KeGetCurrentThread());
    EXPECT_EQ(pollElsewhere(), STATUS_TIMEOUT);

    // A release by another thread is refused with a fault; it returns the current state and leaves
    // both holds in place.
    std::thread([&] { EXPECT_EQ(KeReleaseMutex(&m, FALSE), -1); }).join();
    ExpectFaults(1, "does not own it");

    EXPECT_EQ(KeReleaseMutex(&m, FALSE), -1);
    EXPECT_EQ(pollElsewhere(), STATUS_TIMEOUT);  // still held once
    EXPECT_EQ(KeReleaseMutex(&m, FALSE), 0);
    EXPECT_EQ(m.OwnerThread, nullptr);
    EXPECT_EQ(pollElsewhere(), STATUS_SUCCESS);

    KeReleaseMutex(&m, FALSE);
    ExpectFaults(1, "does not own it");
}

TEST_F(DispatcherTest, MutexPassesToABlockedWaiterOnRelease) {
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    EXPECT_EQ(Poll(&m), STATUS_SUCCESS);
    PKTHREAD waiterThread = nullptr;
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    const std::size_t before = plat::clock::TimedWaiters();
    std::thread waiter([&] {
        waiterThread = KeGetCurrentThread();
        status = WaitLong(&m);
        // Ownership must pass to the waiter's thread by the time its wait returns; otherwise its
        // own release would be refused.
        EXPECT_EQ(m.OwnerThread, waiterThread);
        KeReleaseMutex(&m, FALSE);
    });
    EXPECT_TRUE(TimedWaitersReach(before, 1));
    KeReleaseMutex(&m, FALSE);
    waiter.join();
    EXPECT_EQ(status.load(), STATUS_SUCCESS);
    EXPECT_EQ(m.Header.SignalState, 1);
}

TEST_F(DispatcherTest, SemaphoreCountsAndRefusesToPassItsLimit) {
    KSEMAPHORE s;
    KeInitializeSemaphore(&s, 0, 2);
    {
        Waiters waiters(&s, 3);
        // Two of the three waiters take both counts at once, so the state is 0 again and the next
        // release also returns 0. The inner scope joins all three threads before the limit is
        // tested.
        EXPECT_EQ(KeReleaseSemaphore(&s, 0, 2, FALSE), 0);
        EXPECT_TRUE(Eventually([&] { return waiters.released == 2; }));
        EXPECT_EQ(KeReleaseSemaphore(&s, 0, 1, FALSE), 0);
    }
    EXPECT_EQ(KeReleaseSemaphore(&s, 0, 2, FALSE), 0);
    // With 2 counted and a limit of 2, one more is refused: the call returns 2 and the state stays
    // at 2.
    EXPECT_EQ(KeReleaseSemaphore(&s, 0, 1, FALSE), 2);
    ExpectFaults(1, "exceeds the limit");
    EXPECT_EQ(s.Header.SignalState, 2);
}

TEST_F(DispatcherTest, BlockingWaitAtDispatchLevelIsAFault) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    const KIRQL old = KeRaiseIrqlToDpcLevel();
    LARGE_INTEGER second = Relative(kSecond);
    // Waits that could block, with a time-out or without one, fail at once here and leave one
    // fault each; so does the delay.
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &second), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &second), STATUS_UNSUCCESSFUL);
    ExpectFaults(3, "IRQL 2");
    EXPECT_EQ(Poll(&e), STATUS_TIMEOUT);  // polling is allowed
    KeLowerIrql(old);
}

}  // namespace
