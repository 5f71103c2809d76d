// The worker: jobs run one at a time in queue order, a stop lets the job in
// hand finish and frees the rest unrun, and the stop's result codes.
#include "worker_thread.h"

#include <plat/fault.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// What the jobs did, in the order they did it.
struct Record {
    std::mutex lock;
    std::vector<std::pair<ULONG_PTR, ULONG_PTR>> runs;  // argument1, argument2
    std::atomic<int> inside{0};
    bool overlapped = false;
};

void RecordJob(PVOID context, ULONG_PTR a1, ULONG_PTR a2) {
    auto* r = static_cast<Record*>(context);
    if (++r->inside != 1) r->overlapped = true;
    {
        std::lock_guard l(r->lock);
        r->runs.emplace_back(a1, a2);
    }
    --r->inside;
}

void SignalJob(PVOID event, ULONG_PTR, ULONG_PTR) { SetEvent(event); }

// Signals `started`, then blocks until `release` is set.
struct Gate {
    HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~Gate() {
        CloseHandle(started);
        CloseHandle(release);
    }
};
void GateJob(PVOID context, ULONG_PTR, ULONG_PTR) {
    auto* g = static_cast<Gate*>(context);
    SetEvent(g->started);
    WaitForSingleObject(g->release, INFINITE);
}

class WorkerThreadTest : public ::testing::Test {
protected:
    void SetUp() override { plat::fault::Take(); }
    void TearDown() override {
        if (worker_ != nullptr) {
            EXPECT_EQ(WorkerThreadStop(&worker_), 0u);
        }
        EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
    }

    // Queues a job that sets an event and waits for it: every job queued
    // before has run.
    void Drain() {
        HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_TRUE(WorkerThreadQueueJob(worker_, SignalJob, done, 0, 0));
        EXPECT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
        CloseHandle(done);
    }

    WORKER_THREAD* worker_ = WorkerThreadCreate();
};

TEST_F(WorkerThreadTest, JobsFromThreeThreadsRunOnceEachInOrderPerThread) {
    ASSERT_NE(worker_, nullptr);
    constexpr ULONG_PTR kPerThread = 200;
    Record record;
    std::vector<std::thread> queuers;
    for (ULONG_PTR t = 0; t < 3; ++t)
        queuers.emplace_back([&, t] {
            for (ULONG_PTR i = 0; i < kPerThread; ++i) EXPECT_TRUE(WorkerThreadQueueJob(worker_, RecordJob, &record, t, i));
        });
    for (auto& q : queuers) q.join();
    Drain();
    EXPECT_FALSE(record.overlapped);
    ASSERT_EQ(record.runs.size(), 3 * kPerThread);
    ULONG_PTR next[3] = {};
    for (const auto& [t, i] : record.runs) EXPECT_EQ(i, next[t]++) << "thread " << t;
}

void QueueFollowerJob(PVOID context, ULONG_PTR worker, ULONG_PTR) {
    auto* r = static_cast<Record*>(context);
    EXPECT_TRUE(WorkerThreadQueueJob(reinterpret_cast<WORKER_THREAD*>(worker), RecordJob, r, 2, 0));
    RecordJob(r, 1, 0);
}

TEST_F(WorkerThreadTest, AJobQueuedByAJobRunsAfterItAndAfterThoseQueuedBefore) {
    Record record;
    Gate gate;
    ASSERT_TRUE(WorkerThreadQueueJob(worker_, GateJob, &gate, 0, 0));
    ASSERT_TRUE(WorkerThreadQueueJob(worker_, QueueFollowerJob, &record, reinterpret_cast<ULONG_PTR>(worker_), 0));
    ASSERT_TRUE(WorkerThreadQueueJob(worker_, RecordJob, &record, 3, 0));
    SetEvent(gate.release);
    // The follower may queue its job after the first drain's; once that drain
    // is done the follower has run, so the second drain comes after its job.
    Drain();
    Drain();
    EXPECT_EQ(record.runs, (std::vector<std::pair<ULONG_PTR, ULONG_PTR>>{{1, 0}, {3, 0}, {2, 0}}));
}

TEST_F(WorkerThreadTest, StopLetsTheJobInHandFinishAndFreesQueuedJobsUnrun) {
    Record record;
    Gate gate;
    ASSERT_TRUE(WorkerThreadQueueJob(worker_, GateJob, &gate, 0, 0));
    ASSERT_TRUE(WorkerThreadQueueJob(worker_, RecordJob, &record, 1, 0));
    ASSERT_TRUE(WorkerThreadQueueJob(worker_, RecordJob, &record, 2, 0));
    ASSERT_EQ(WaitForSingleObject(gate.started, INFINITE), WAIT_OBJECT_0);

    WORKER_THREAD* const stopping = worker_;
    DWORD result = 1;
    std::thread stopper([&] { result = WorkerThreadStop(&worker_); });
    while (InterlockedCompareExchange(&stopping->Stopping, 0, 0) != 1) std::this_thread::yield();
    EXPECT_FALSE(WorkerThreadQueueJob(stopping, RecordJob, &record, 3, 0));  // refused while stopping
    SetEvent(gate.release);
    stopper.join();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(worker_, nullptr);
    EXPECT_TRUE(record.runs.empty());  // the leak checker sees the two queued jobs freed
}

TEST_F(WorkerThreadTest, StopOfAnIdleWorkerReturnsZeroAndLaterCallsAreRefused) {
    EXPECT_EQ(WorkerThreadStop(&worker_), 0u);
    EXPECT_EQ(worker_, nullptr);
    Record record;
    EXPECT_FALSE(WorkerThreadQueueJob(worker_, RecordJob, &record, 0, 0));
    EXPECT_EQ(WorkerThreadStop(&worker_), DWORD{ERROR_INVALID_THREAD_ID});
    EXPECT_EQ(WorkerThreadStop(nullptr), DWORD{ERROR_INVALID_THREAD_ID});
}

TEST(WorkerThreadStopResult, MapsTheWaitAndTheExitCode) {
    constexpr DWORD kLast = 6;
    const struct {
        DWORD wait;
        BOOL gotExitCode;
        DWORD exitCode;
        DWORD expected;
    } cases[] = {
        {WAIT_OBJECT_0, TRUE, 1, 0},
        {WAIT_ABANDONED, TRUE, 1, 735},
        {WAIT_TIMEOUT, TRUE, 1, 258},
        {WAIT_OBJECT_0 + 1, TRUE, 1, static_cast<DWORD>(E_FAIL)},
        {WAIT_FAILED, FALSE, 0, kLast},
        {WAIT_OBJECT_0, FALSE, 0, kLast},
        {WAIT_OBJECT_0, TRUE, 0, static_cast<DWORD>(E_FAIL)},
        {WAIT_OBJECT_0, TRUE, 255, static_cast<DWORD>(E_FAIL)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WorkerThreadStopResult(c.wait, c.gotExitCode, c.exitCode, kLast), c.expected)
            << c.wait << " " << c.gotExitCode << " " << c.exitCode;
}

}  // namespace
