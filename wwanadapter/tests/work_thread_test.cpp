// The driver's work thread: items one at a time in queue order; destroying
// it finishes the item running and frees the rest unrun; refusals.
#include "ZNetWorkThread.h"

#include <plat/clock.h>
#include <plat/fault.h>
#include <plat/pool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The bound is 120 seconds in units of 100 nanoseconds, the unit of kernel timeouts.
constexpr std::int64_t kWait = 120 * 10'000'000LL;

// The work thread fills this while the test thread waits. The list and the overlap count have no
// lock, so the tests read them only after the work thread has been destroyed.
struct Log {
    std::vector<ULONG_PTR> ran;
    std::atomic<int> inside{0};
    int overlaps = 0;
    KEVENT lastDone;
    KEVENT started;
    KEVENT release;
};

// If another item is still between the add and the subtract, the add returns a nonzero value and
// an overlap is counted. A non-null second argument marks the item whose end the test waits for.
void Record(PVOID context, PVOID argument1, PVOID argument2) {
    auto* log = static_cast<Log*>(context);
    if (log->inside.fetch_add(1) != 0) ++log->overlaps;
    log->ran.push_back(reinterpret_cast<ULONG_PTR>(argument1));
    log->inside.fetch_sub(1);
    if (argument2 != nullptr) KeSetEvent(&log->lastDone, 0, FALSE);
}

// The wait has no timeout, so whoever queues this must set the release event, or destroying the
// thread would not finish.
void Block(PVOID context, PVOID argument1, PVOID) {
    auto* log = static_cast<Log*>(context);
    log->ran.push_back(reinterpret_cast<ULONG_PTR>(argument1));
    KeSetEvent(&log->started, 0, FALSE);
    KeWaitForSingleObject(&log->release, Executive, KernelMode, FALSE, nullptr);
}

// A negative value makes the timeout relative to now. A timeout returns a status other than
// STATUS_SUCCESS and so gives false.
bool WaitFor(KEVENT* event) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -kWait;
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

class WorkThreadTest : public ::testing::Test {
protected:
    // Faults left from before are discarded, so TearDown judges this test alone. Notification
    // events stay set once signalled, so a signal given before the wait begins is not lost.
    void SetUp() override {
        plat::fault::Take();
        KeInitializeEvent(&log_.lastDone, NotificationEvent, FALSE);
        KeInitializeEvent(&log_.started, NotificationEvent, FALSE);
        KeInitializeEvent(&log_.release, NotificationEvent, FALSE);
    }
    // Queued items are allocated under this tag, so a count of zero shows that those freed without
    // running are gone too.
    void TearDown() override {
        EXPECT_EQ(plat::pool::Usage(plat::pool::Tag("GWTg")).allocations, 0u);
        EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
    }
    Log log_;
};

TEST_F(WorkThreadTest, RunsItemsOneAtATimeInQueueOrder) {
    PZNET_WORK_THREAD thread = ZNetCreateWorkThread();
    ASSERT_NE(thread, nullptr);
    std::vector<ULONG_PTR> queued;
    for (ULONG_PTR i = 1; i <= 50; ++i) {
        // Only item 50 carries the second argument, so the event means that the last one queued
        // has run.
        ASSERT_EQ(ZNetQueueWork(thread, Record, &log_, reinterpret_cast<PVOID>(i), i == 50 ? &log_ : nullptr),
                  STATUS_SUCCESS);
        queued.push_back(i);
    }
    ASSERT_TRUE(WaitFor(&log_.lastDone));
    EXPECT_EQ(ZNetDestroyWorkThread(&thread), STATUS_SUCCESS);
    EXPECT_EQ(thread, nullptr);
    EXPECT_EQ(log_.ran, queued);
    EXPECT_EQ(log_.overlaps, 0);
}

TEST_F(WorkThreadTest, DestroyingFinishesTheRunningItemAndFreesTheRestUnrun) {
    PZNET_WORK_THREAD thread = ZNetCreateWorkThread();
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(ZNetQueueWork(thread, Block, &log_, reinterpret_cast<PVOID>(1), nullptr), STATUS_SUCCESS);
    // Item 1 must be running before the others are queued and the thread is destroyed; otherwise
    // it could itself be dropped unrun.
    ASSERT_TRUE(WaitFor(&log_.started));
    for (ULONG_PTR i = 2; i <= 4; ++i)
        ASSERT_EQ(ZNetQueueWork(thread, Record, &log_, reinterpret_cast<PVOID>(i), nullptr), STATUS_SUCCESS);
    // Destroying clears the caller's pointer from the other thread, so the loop below reads the
    // flag through a copy. The record stays valid meanwhile because item 1 is still blocked.
    PZNET_WORK_THREAD record = thread;
    // Destroying waits for the running item, which waits for this test, so it needs a thread of
    // its own.
    std::thread destroyer([&] { EXPECT_EQ(ZNetDestroyWorkThread(&thread), STATUS_SUCCESS); });
    while (InterlockedCompareExchange(&record->Stopping, 0, 0) == 0) plat::clock::SleepFor(10'000);
    // Item 1 is released only after the stop flag is seen. Released earlier, the work thread could
    // go on to item 2 before it is told to stop.
    KeSetEvent(&log_.release, 0, FALSE);
    destroyer.join();
    EXPECT_EQ(log_.ran, std::vector<ULONG_PTR>{1});
    EXPECT_EQ(thread, nullptr);
}

TEST_F(WorkThreadTest, RefusesWhatItCannotQueue) {
    EXPECT_EQ(ZNetQueueWork(nullptr, Record, &log_, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZNetDestroyWorkThread(nullptr), STATUS_INVALID_PARAMETER);
    PZNET_WORK_THREAD thread = ZNetCreateWorkThread();
    ASSERT_NE(thread, nullptr);
    // The failure is armed after the thread exists, so it hits the allocation of the queued item.
    plat::pool::FailAllocation(plat::pool::Tag("GWTg"), 1);
    EXPECT_EQ(ZNetQueueWork(thread, Record, &log_, nullptr, nullptr), STATUS_NO_MEMORY);
    EXPECT_EQ(ZNetDestroyWorkThread(&thread), STATUS_SUCCESS);
    // The call before set the pointer to null, and a null thread is refused just like a null
    // address.
    EXPECT_EQ(ZNetDestroyWorkThread(&thread), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(log_.ran.empty());
}

}  // namespace
