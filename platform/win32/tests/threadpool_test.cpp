#include "win32_test.h"

using namespace win32_test;
using namespace std::chrono_literals;

namespace {

class ThreadpoolTest : public Win32Test {};

struct WaitLog {
    std::atomic<int> calls{0};
    std::atomic<TP_WAIT_RESULT> last{0xDEAD};
    std::atomic<DWORD> thread{0};
};

void CALLBACK CountWait(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT, TP_WAIT_RESULT result) {
    auto* log = static_cast<WaitLog*>(context);
    log->last = result;
    log->thread = GetCurrentThreadId();
    ++log->calls;
}

TEST_F(ThreadpoolTest, WaitFiresOncePerArming) {
    WaitLog log;
    const HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const PTP_WAIT wait = CreateThreadpoolWait(CountWait, &log, nullptr);
    ASSERT_NE(wait, nullptr);
    SetThreadpoolWait(wait, e, nullptr);
    SetEvent(e);
    ASSERT_TRUE(Eventually([&] { return log.calls == 1; }));
    EXPECT_EQ(log.last, WAIT_OBJECT_0);
    EXPECT_NE(log.thread, GetCurrentThreadId());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.calls, 1);  // the event stays set, but the arming is spent

    SetThreadpoolWait(wait, e, nullptr);
    EXPECT_TRUE(Eventually([&] { return log.calls == 2; }));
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
    WaitForThreadpoolWaitCallbacks(wait, TRUE);
    SetEvent(e);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.calls, 0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    CloseThreadpoolWait(wait);
    CloseHandle(e);
}

TEST_F(ThreadpoolTest, WaitTimesOutOnThePlatformClock) {
    WaitLog log;
    const HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const PTP_WAIT wait = CreateThreadpoolWait(CountWait, &log, nullptr);
    const std::size_t before = plat::clock::TimedWaiters();
    FILETIME oneHour;
    const auto relative = static_cast<ULONGLONG>(-3600LL * 10'000'000);
    oneHour.dwLowDateTime = static_cast<DWORD>(relative);
    oneHour.dwHighDateTime = static_cast<DWORD>(relative >> 32);
    SetThreadpoolWait(wait, e, &oneHour);
    ASSERT_TRUE(TimedWaitersReach(before, 1));
    plat::clock::AdvanceMs(3600 * 1000);
    ASSERT_TRUE(Eventually([&] { return log.calls == 1; }));
    EXPECT_EQ(log.last, WAIT_TIMEOUT);
    CloseThreadpoolWait(wait);
    CloseHandle(e);
}

struct Gate {
    std::atomic<bool> open{false};
    std::atomic<int> runs{0};
    std::atomic<DWORD> thread{0};
};

void CALLBACK HeldWork(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WORK) {
    auto* gate = static_cast<Gate*>(context);
    gate->thread = GetCurrentThreadId();
    while (!gate->open) std::this_thread::sleep_for(100us);
    ++gate->runs;
}

TEST_F(ThreadpoolTest, WorkRunsOnPoolThreadsAndWaitingWaitsForRunningCallbacks) {
    Gate gate;
    const PTP_WORK work = CreateThreadpoolWork(HeldWork, &gate, nullptr);
    for (int i = 0; i < 3; ++i) SubmitThreadpoolWork(work);
    ASSERT_TRUE(Eventually([&] { return gate.thread != 0; }));
    EXPECT_NE(gate.thread, GetCurrentThreadId());

    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        WaitForThreadpoolWorkCallbacks(work, FALSE);
        waited = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(waited);
    gate.open = true;
    waiter.join();
    EXPECT_EQ(gate.runs, 3);
    CloseThreadpoolWork(work);
}

struct SelfClosing {
    PTP_WORK work = nullptr;
    std::atomic<bool> done{false};
};

void CALLBACK CloseFromCallback(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WORK work) {
    auto* s = static_cast<SelfClosing*>(context);
    WaitForThreadpoolWorkCallbacks(work, FALSE);  // its own callback: refused, not a hang
    CloseThreadpoolWork(work);
    s->done = true;
}

TEST_F(ThreadpoolTest, WorkMayCloseItselfButNotWaitForItself) {
    SelfClosing s;
    s.work = CreateThreadpoolWork(CloseFromCallback, &s, nullptr);
    SubmitThreadpoolWork(s.work);
    ASSERT_TRUE(Eventually([&] { return s.done.load(); }));
    EXPECT_EQ(plat::fault::Take().size(), 1u);
}

}  // namespace
