/*
 * Exercises thread pool waits and work items: when callbacks fire, on which thread, and what
 * waiting for them guarantees. Callbacks report through atomics in a context object on the test's
 * stack, so a test must see its callbacks finish before it returns. Tests poll those atomics in
 * real time, while the wait's time-out runs on the frozen platform clock and passes only when
 * advanced.
 */
#include "win32_test.h"

using namespace win32_test;

namespace {

class ThreadpoolTest : public Win32Test {};

struct WaitLog {
    std::atomic<int> calls{0};
    // The start value differs from both WAIT_OBJECT_0 and WAIT_TIMEOUT, so a result that was never
    // stored cannot pass for a real one.
    std::atomic<TP_WAIT_RESULT> last{0xDEAD};
    std::atomic<DWORD> thread{0};
};

void CALLBACK CountWait(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT, TP_WAIT_RESULT result) {
    auto* log = static_cast<WaitLog*>(context);
    log->last = result;
    log->thread = GetCurrentThreadId();
    // The count goes up last: a test that sees the new count also sees the result and thread
    // stored before it.
    ++log->calls;
}

// The event is manual-reset, so it stays set after the first callback. That shows that one arming
// gives one callback, and that arming again on a set event fires without a new signal.
TEST_F(ThreadpoolTest, WaitFiresOncePerArming) {
    WaitLog log;
    const HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const PTP_WAIT wait = CreateThreadpoolWait(CountWait, &log, nullptr);
    ASSERT_NE(wait, nullptr);
    SetThreadpoolWait(wait, e, nullptr);
    SetEvent(e);
    // The poll accepts more than one call, so a surplus callback shows up in the exact check below
    // and not as a poll that never succeeds.
    ASSERT_TRUE(Eventually([&] { return log.calls >= 1; }));
    EXPECT_EQ(log.last, WAIT_OBJECT_0);
    EXPECT_NE(log.thread, GetCurrentThreadId());
    // The event stays set, but the arming is spent: the waiter let go of it
    // before it queued the callback, so the disarm finds nothing after it.
    SetThreadpoolWait(wait, nullptr, nullptr);
    WaitForThreadpoolWaitCallbacks(wait, FALSE);
    ASSERT_EQ(log.calls, 1);

    SetThreadpoolWait(wait, e, nullptr);
    EXPECT_TRUE(Eventually([&] { return log.calls == 2; }));
    // Lets the callback return before the wait object, the event and the log go away.
    WaitForThreadpoolWaitCallbacks(wait, FALSE);
    CloseThreadpoolWait(wait);
    CloseHandle(e);
}

TEST_F(ThreadpoolTest, DisarmedWaitNeitherFiresNorConsumesTheSignal) {
    WaitLog log;
    const HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);  // auto-reset
    const PTP_WAIT wait = CreateThreadpoolWait(CountWait, &log, nullptr);
    SetThreadpoolWait(wait, e, nullptr);
    SetThreadpoolWait(wait, nullptr, nullptr);
    // TRUE also cancels callbacks that are queued but not started.
    WaitForThreadpoolWaitCallbacks(wait, TRUE);
    SetEvent(e);
    // A waiter still on the event would have taken the signal inside SetEvent.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    WaitForThreadpoolWaitCallbacks(wait, FALSE);
    EXPECT_EQ(log.calls, 0);
    CloseThreadpoolWait(wait);
    CloseHandle(e);
}

TEST_F(ThreadpoolTest, WaitTimesOutOnThePlatformClock) {
    WaitLog log;
    const HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const PTP_WAIT wait = CreateThreadpoolWait(CountWait, &log, nullptr);
    const std::size_t before = plat::clock::TimedWaiters();
    FILETIME oneHour;
    // A negative FILETIME is a time-out relative to now in 100 ns units: 3600 s times 10,000,000
    // is one hour. The cast keeps the two's complement bits, which are then split into halves.
    const auto relative = static_cast<ULONGLONG>(-3600LL * 10'000'000);
    oneHour.dwLowDateTime = static_cast<DWORD>(relative);
    oneHour.dwHighDateTime = static_cast<DWORD>(relative >> 32);
    SetThreadpoolWait(wait, e, &oneHour);
    // The clock may move only once the wait has its deadline; otherwise the hour would be counted
    // from the later time.
    ASSERT_TRUE(TimedWaitersReach(before, 1));
    plat::clock::AdvanceMs(3600 * 1000);
    ASSERT_TRUE(Eventually([&] { return log.calls == 1; }));
    EXPECT_EQ(log.last, WAIT_TIMEOUT);
    CloseThreadpoolWait(wait);
    CloseHandle(e);
}

// Holds callbacks inside their run until the test opens it. The event is manual-reset, so one
// SetEvent lets all three callbacks through.
struct Gate {
    HANDLE open = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> runs{0};
    std::atomic<DWORD> thread{0};
    ~Gate() { CloseHandle(open); }
};

void CALLBACK HeldWork(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WORK) {
    auto* gate = static_cast<Gate*>(context);
    // Stored before blocking, so the test can tell that a callback is running while `runs` is
    // still 0.
    gate->thread = GetCurrentThreadId();
    WaitForSingleObject(gate->open, INFINITE);
    ++gate->runs;
}

TEST_F(ThreadpoolTest, WorkRunsOnPoolThreadsAndWaitingWaitsForRunningCallbacks) {
    Gate gate;
    const PTP_WORK work = CreateThreadpoolWork(HeldWork, &gate, nullptr);
    // Submitting one work object three times gives three callbacks.
    for (int i = 0; i < 3; ++i) SubmitThreadpoolWork(work);
    ASSERT_TRUE(Eventually([&] { return gate.thread != 0; }));
    EXPECT_NE(gate.thread, GetCurrentThreadId());

    std::atomic<bool> waiting{false};
    std::atomic<int> runsWhenWaited{-1};
    std::thread waiter([&] {
        // This only shows that the thread is about to wait. The check on `runs` holds either way,
        // since the gate is still closed.
        waiting = true;
        WaitForThreadpoolWorkCallbacks(work, FALSE);
        runsWhenWaited = gate.runs.load();
    });
    ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
    EXPECT_EQ(gate.runs, 0);
    SetEvent(gate.open);
    waiter.join();
    EXPECT_EQ(runsWhenWaited, 3);  // the wait ended only with the last callback
    CloseThreadpoolWork(work);
}

struct SelfClosing {
    PTP_WORK work = nullptr;
    std::atomic<bool> done{false};
};

void CALLBACK CloseFromCallback(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WORK work) {
    auto* s = static_cast<SelfClosing*>(context);
    WaitForThreadpoolWorkCallbacks(work, FALSE);  // its own callback: refused, not a hang
    // Closing from inside the callback is allowed, as the work object need only last until its
    // running callback returns.
    CloseThreadpoolWork(work);
    s->done = true;
}

TEST_F(ThreadpoolTest, WorkMayCloseItselfButNotWaitForItself) {
    SelfClosing s;
    s.work = CreateThreadpoolWork(CloseFromCallback, &s, nullptr);
    SubmitThreadpoolWork(s.work);
    ASSERT_TRUE(Eventually([&] { return s.done.load(); }));
    // Exactly one fault: the refused wait recorded it, and the close added none.
    EXPECT_EQ(plat::fault::Take().size(), 1u);
}

}  // namespace
