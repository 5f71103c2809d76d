// Worker threads: which exist, at what priority, what each handles, pausing and stopping.
#include "MhiCoreRig.h"
#include "bus_test_support.h"
#include "core_test_support.h"

#include <plat/clock.h>
#include <plat/fault.h>
#include <plat/pool.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using mhitest::CoreRig;
using mhitest::CoreRigOptions;
using mhitest::PollUntil;

// Runs the worker threads of an MHI core against a simulated modem. Events posted on the modem's
// event rings are queued by the DPC to the threads, and the tests read back a thread's
// ItemsHandled count, its state and its queue. The threads work on their own time, so counts and
// states that events change are polled for. Tests that post events call ProgramLikeReady first;
// the one that only inspects the thread table does not, and its threads stay not running.
class MhiWorkerTest : public mhitest::CoreTest {
protected:
    // The worker raises this counter while a test polls it, so it is read through MhiReadCount.
    static LONG64 Handled(CoreRig& rig, ULONG thread) { return MhiReadCount(&rig.Thread(thread)->ItemsHandled); }
};

TEST_F(MhiWorkerTest, ThreadsOfEachFamily) {
    const struct {
        USHORT deviceId;
        ULONG threads;
    } families[] = {{0x0304, 4}, {0x0306, 8}, {0x0308, 8}};
    // Both tables are indexed by thread number, not by family. A four-thread family uses the first
    // four entries, so its capacities are 128, 1024, 1024 and 2048.
    const ULONG64 capacities[] = {128, 1024, 1024, 2048, 1024, 1024, 128, 128};
    const KPRIORITY priorities[] = {29, 29, 30, 30, 29, 29, 31, 31};
    for (const auto& family : families) {
        SCOPED_TRACE(family.deviceId);
        CoreRig rig({family.deviceId, 8, 1, 0, true});
        ASSERT_TRUE(rig.Built());
        for (ULONG index = 0; index < MHI_WORKER_THREADS; ++index) {
            PMHI_WORKER_THREAD thread = rig.Thread(index);
            // The records of threads a family lacks can still be read; a null Thread and null
            // queue storage mark them as absent.
            if (index >= family.threads) {
                EXPECT_EQ(thread->Thread, nullptr) << index;
                EXPECT_EQ(thread->Queue.Storage, nullptr) << index;
                continue;
            }
            ASSERT_NE(thread->Thread, nullptr) << index;
            EXPECT_EQ(thread->Type, index);
            EXPECT_EQ(thread->Capacity, capacities[index]);
            EXPECT_EQ(KeQueryPriorityThread(thread->Thread), priorities[index]) << index;
            EXPECT_EQ(MhiThreadState(thread), MHI_THREAD_NOT_RUNNING);  // until the first wake or READY
        }
        MhiStopWorkerThreads(rig.Core());  // threads that never woke stop too
        for (ULONG index = 0; index < family.threads; ++index) {
            EXPECT_EQ(rig.Thread(index)->Thread, nullptr);
            EXPECT_EQ(rig.Thread(index)->Queue.Storage, nullptr);
        }
    }
}

TEST_F(MhiWorkerTest, EachThreadHandlesItsEvents) {
    CoreRig rig({0x0308, 8, 1, 0, true});
    ASSERT_TRUE(rig.Built());
    ASSERT_EQ(rig.ProgramLikeReady(), 0u);
    // Each case gives the ring to post on and the thread that must count the event. Ring 0 is
    // split by event type: state and execution environment changes go to thread 0, transfer events
    // to thread 1. From ring 1 on, ring n goes to thread n + 1.
    const struct {
        unsigned ring;
        sim::MhiEvent event;
        ULONG thread;
    } cases[] = {
        {0, sim::StateChangeEvent(1), 0},          {0, sim::ExecEnvEvent(2), 0},
        {0, sim::TransferEvent(0, 4, 1, 14), 1},   {1, sim::TransferEvent(0, 4, 1, 100), 2},
        {2, sim::TransferEvent(0, 4, 1, 101), 3},  {2, sim::RscEvent(0, 4, 1, 104, 1), 3},
        {3, sim::TransferEvent(0, 4, 1, 102), 4},  {4, sim::TransferEvent(0, 4, 1, 103), 5},
        {5, sim::TransferEvent(0, 4, 1, 105), 6},  {6, sim::TransferEvent(0, 4, 1, 106), 7},
    };
    // Counts the cases per thread; after the loop it holds 2, 1, 1, 2, 1, 1, 1, 1.
    LONG64 expected[MHI_WORKER_THREADS] = {};
    for (const auto& c : cases) {
        rig.Events().Post(c.ring, c.event);
        ++expected[c.thread];
    }
    ASSERT_TRUE(rig.Quiet());
    for (ULONG index = 0; index < MHI_WORKER_THREADS; ++index) {
        ASSERT_TRUE(PollUntil([&] { return Handled(rig, index) == expected[index]; })) << index;
        // A thread can have counted an item and still be working on it, so BUSY has to clear
        // before the states are compared below.
        ASSERT_TRUE(PollUntil([&] { return MhiThreadState(rig.Thread(index)) != MHI_THREAD_BUSY; }));
    }
    // Thread 0's two events are the state handler calls; the transfer events add none.
    EXPECT_EQ(MhiReadCount(&rig.Core()->Diagnostics.StateHandlerCalls), 2);
    for (ULONG index = 0; index < MHI_WORKER_THREADS; ++index) {
        const LONG state = MhiThreadState(rig.Thread(index));
        EXPECT_EQ(state, expected[index] != 0 ? MHI_THREAD_IDLE : MHI_THREAD_NOT_RUNNING) << index;
    }
}

TEST_F(MhiWorkerTest, PausedThreadLeavesItsQueueAlone) {
    CoreRig rig({0x0304, 8, 1, 0, true});
    ASSERT_TRUE(rig.Built());
    ASSERT_EQ(rig.ProgramLikeReady(), 0u);
    // Thread 2 serves event ring 1, where both events are posted.
    PMHI_WORKER_THREAD thread = rig.Thread(2);
    MhiSetThreadState(thread, MHI_THREAD_PAUSED);
    rig.Events().Post(1, sim::TransferEvent(0, 4, 1, 100));
    rig.Events().Post(1, sim::TransferEvent(0, 4, 1, 100));
    ASSERT_TRUE(rig.Quiet());
    ASSERT_EQ(MhiReadCount(&rig.Core()->Diagnostics.TransferCompletionEvents), 2);  // the DPC queued both

    KeSetEvent(&thread->WakeEvent, 0, FALSE);  // woken while paused
    // The wake event going back to nonsignaled shows that the wake was consumed. Without this
    // wait, a count of 0 could just mean the thread had not run yet.
    ASSERT_TRUE(PollUntil([&] { return KeReadStateEvent(&thread->WakeEvent) == 0; }));
    EXPECT_EQ(Handled(rig, 2), 0);
    EXPECT_EQ(MhiThreadState(thread), MHI_THREAD_PAUSED);

    MhiSetThreadState(thread, MHI_THREAD_IDLE);  // recovery lets it go
    // The earlier wake was used up during the pause, so a new one is needed, and the state must be
    // changed before it. The count then goes from 0 to 2.
    KeSetEvent(&thread->WakeEvent, 0, FALSE);
    EXPECT_TRUE(PollUntil([&] { return Handled(rig, 2) == 2; }));
}

TEST_F(MhiWorkerTest, StopWithWorkQueued) {
    CoreRig rig({0x0308, 8, 1, 0, true});
    ASSERT_TRUE(rig.Built());
    ASSERT_EQ(rig.ProgramLikeReady(), 0u);
    // Nothing waits between the posts and the stop, so how many of the 200 events are handled,
    // queued or still in the ring differs from run to run.
    for (int i = 0; i < 200; ++i) rig.Events().Post(1, sim::TransferEvent(0, 4, 1, 100));
    MhiStopWorkerThreads(rig.Core());  // while the modem still writes and the DPC still queues
    for (ULONG index = 0; index < MHI_WORKER_THREADS; ++index) {
        EXPECT_EQ(rig.Thread(index)->Thread, nullptr);
        EXPECT_EQ(MhiThreadState(rig.Thread(index)), MHI_THREAD_NOT_RUNNING);
    }
    ASSERT_TRUE(rig.Quiet());  // later events find no queue: they stay in the ring
    // A state event can also be posted directly, without the event ring; once the threads are
    // stopped the call returns 0.
    EXPECT_EQ(MhiPostStateEvent(rig.Core(), FALSE, 0, MHI_STATE_READY), 0u);
}

// A thread still running 3000 ms after the stop request is waited for: the
// records and queues it can reach stay until it has ended.
TEST_F(MhiWorkerTest, StopWaitsForAThreadThatOutlastsItsLimit) {
    CoreRig rig({0x0304, 8, 1, 0, true});
    ASSERT_TRUE(rig.Built());
    ASSERT_EQ(rig.ProgramLikeReady(), 0u);
    PMHI_CORE core = rig.Core();
    // Thread 1 blocks on the command mutex while completing a command.
    ASSERT_NE(MhiRingReserveElement(core, core->CommandShadow, rig.TransferElements()), nullptr);
    // The test thread owns the mutex from here on. The stop therefore needs a thread of its own:
    // called here, it would wait for thread 1 while thread 1 waits for this mutex.
    ASSERT_EQ(MhiOsWaitForObject(&core->CommandMutex, MHI_OS_WAIT_FOREVER), MHI_STATUS_SUCCESS);
    rig.Events().Post(0, sim::CommandCompletionEvent(core->CommandShadow->RingBase, 1));
    // The count rises before the command is completed, which shows that thread 1 has taken the
    // event although the mutex is held.
    ASSERT_TRUE(PollUntil([&] { return Handled(rig, 1) == 1; }));

    // Threads 0, 2 and 3 end at once; the stop then waits out thread 1's
    // 3000 ms limit, which the test jumps once the wait is in place.
    std::vector<PKTHREAD> ending;
    for (ULONG index : {0u, 2u, 3u}) {
        ending.push_back(rig.Thread(index)->Thread);
        // The stop clears the Thread fields, so the pointers are saved and referenced beforehand;
        // the thread objects then stay valid for the waits below.
        ObReferenceObject(ending.back());
    }
    WPP_INIT_TRACING_NAMED("ModemBus", MhiTraceControlGuids, 2, FALSE);  // no driver loaded: the test reads the lines
    // Subscribed before the stop begins, so its trace line cannot be missed.
    mhitest::TraceCapture trace;
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        MhiStopWorkerThreads(core);
        stopped = true;
    });
    ASSERT_TRUE(PollUntil([&] {
        for (PKTHREAD thread : ending) {
            LARGE_INTEGER now{};
            // A zero timeout only tests whether the thread has ended and does not block.
            if (KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &now) != STATUS_SUCCESS) return false;
        }
        // The clock may be moved only once a timed wait exists; a limit that starts after the jump
        // would not expire.
        return plat::clock::TimedWaiters() > 0;
    }));
    for (PKTHREAD thread : ending) ObDereferenceObject(thread);
    plat::clock::AdvanceMs(3000);
    ASSERT_TRUE(PollUntil([&] { return trace.Contains("worker thread 1 still running after 3000 ms: teardown waits"); }));
    // The limit has passed, yet the stop has not returned and thread 1's queue is still allocated.
    EXPECT_FALSE(stopped);
    EXPECT_NE(rig.Thread(1)->Queue.Storage, nullptr);

    MhiOsReleaseMutex(&core->CommandMutex);  // it returns, sees the stop request and ends
    stopper.join();
    // Tracing stays initialised until the stopper has been joined, because the stop writes trace
    // lines.
    WPP_CLEANUP_NAMED();
    for (ULONG index = 0; index < 4; ++index) {
        EXPECT_EQ(rig.Thread(index)->Thread, nullptr) << index;
        EXPECT_EQ(rig.Thread(index)->Queue.Storage, nullptr) << index;
    }
}

}  // namespace
