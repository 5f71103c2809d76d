/*
 * Exercises the Win32 synchronization, thread, time and debug-output calls against the platform
 * beneath them. The fixture freezes the platform clock, so a zero time-out polls, and a timed wait
 * or sleep ends only when the test advances the clock. Tests with a timed thread therefore first
 * wait until that thread blocks on its deadline, then advance, then join. The fixture also fails a
 * test that leaves a caught fault behind, so a test that provokes one takes it itself.
 */
#include "win32_test.h"

#include <plat/trace.h>

using namespace win32_test;

namespace {

class SyncTest : public Win32Test {};

TEST_F(SyncTest, EventsAndWaits) {
    // `manual` starts unset and stays set once signalled; `automatic` starts set, and one
    // successful wait resets it.
    const HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    const HANDLE both[] = {manual, automatic};

    // Waiting for any returns the index of the signalled handle: `manual` is unset, so index 1
    // answers.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);  // consumed by the wait
    SetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    // Waiting for all fails while `automatic` is unset, although `manual` is set.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
    SetEvent(automatic);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    ResetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

    // Time-outs run on the platform clock.
    const std::size_t before = plat::clock::TimedWaiters();
    // The waiter count is sampled before this thread starts. If the clock moved before the thread
    // blocked, its deadline would lie 60 seconds past the new time and the join would hang.
    std::thread waiter([&] { EXPECT_EQ(WaitForSingleObject(manual, 60'000), WAIT_TIMEOUT); });
    ASSERT_TRUE(TimedWaitersReach(before, 1));
    plat::clock::AdvanceMs(60'000);
    waiter.join();

    // One null handle fails the whole wait, even next to a valid one.
    const HANDLE bad[] = {manual, nullptr};
    EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(manual);
    CloseHandle(automatic);
    EXPECT_FALSE(CloseHandle(manual));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The name identifies one event across the narrow and wide calls. The second create succeeds with
// a handle of its own and reports the existing object only through the last error, so both handles
// must be closed.
TEST_F(SyncTest, NamedEventsAreShared) {
    const HANDLE a = CreateEventA(nullptr, TRUE, FALSE, "SyncTestShared");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    const HANDLE b = CreateEventW(nullptr, TRUE, FALSE, u"SyncTestShared");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_NE(a, b);
    SetEvent(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    CloseHandle(a);
    CloseHandle(b);
}

// Shared by the test and its thread. The two plain fields are written by the thread and read by
// the test only after the wait on the thread's handle, which orders the accesses.
struct Routine {
    std::atomic<bool> resumed{false};  // set just before ResumeThread
    DWORD seen = 0;
    bool ranAfterResume = false;
};

// The return value becomes the thread's exit code, which the test reads back as 42.
DWORD WINAPI ReportId(LPVOID p) {
    auto* routine = static_cast<Routine*>(p);
    routine->seen = GetCurrentThreadId();
    routine->ranAfterResume = routine->resumed;
    return 42;
}

TEST_F(SyncTest, ThreadsSignalTheirHandleWhenTheyReturn) {
    Routine routine;
    DWORD id = 0, code = 0;
    const HANDLE t = CreateThread(nullptr, 0, ReportId, &routine, CREATE_SUSPENDED, &id);
    ASSERT_NE(t, nullptr);  // the thread runs: its id is known
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    // An unfinished thread reports STILL_ACTIVE as its exit code, and its handle stays
    // unsignalled.
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    routine.resumed = true;
    // ResumeThread returns the suspend count from before the call: 1 for a thread created
    // suspended.
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(routine.ranAfterResume);  // suspended until then
    EXPECT_EQ(routine.seen, id);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(t);
}

TEST_F(SyncTest, CriticalSectionIsRecursiveAndOwned) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    // The second entry by the same thread succeeds and raises the hold to two; the leave below
    // brings it back to one.
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    LeaveCriticalSection(&cs);
    // This needs another thread, since the owner itself could always enter again.
    std::thread([&] {
        EXPECT_FALSE(TryEnterCriticalSection(&cs));  // still held once
        LeaveCriticalSection(&cs);                   // not the owner: caught
    }).join();
    // Take also empties the fault list, so TearDown does not fail the test for this expected
    // fault.
    EXPECT_EQ(plat::fault::Take().size(), 1u);
    LeaveCriticalSection(&cs);
    // Entering from a new thread proves that the owner's two leaves matched its two entries and
    // that the refused leave changed nothing.
    std::thread([&] {
        EXPECT_TRUE(TryEnterCriticalSection(&cs));
        LeaveCriticalSection(&cs);
    }).join();
    DeleteCriticalSection(&cs);
}

TEST_F(SyncTest, SleepAndTicksFollowThePlatformClock) {
    const ULONGLONG start = GetTickCount64();
    const std::size_t before = plat::clock::TimedWaiters();
    std::thread sleeper([] { Sleep(10'000); });
    ASSERT_TRUE(TimedWaitersReach(before, 1));
    plat::clock::AdvanceMs(10'000);
    sleeper.join();
    EXPECT_GE(GetTickCount64() - start, 10'000u);
    LARGE_INTEGER f, c1, c2;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c1);
    plat::clock::AdvanceMs(1000);
    QueryPerformanceCounter(&c2);
    // The frequency is in ticks per second, so advancing 1000 ms must move the counter by at least
    // that many ticks.
    EXPECT_GE(c2.QuadPart - c1.QuadPart, f.QuadPart);
}

TEST_F(SyncTest, SystemTimeConversions) {
    const ULONGLONG unixEpoch = 116444736000000000ULL;  // 1970-01-01, a Thursday
    // A FILETIME counts 100 ns units from 1601 in two 32-bit halves, low half first.
    FILETIME ft{static_cast<DWORD>(unixEpoch), static_cast<DWORD>(unixEpoch >> 32)};
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(st.wYear, 1970);
    EXPECT_EQ(st.wMonth, 1);
    EXPECT_EQ(st.wDay, 1);
    EXPECT_EQ(st.wDayOfWeek, 4);

    // The third field is the day of the week. It is given as 0 but ignored on input; the way back
    // computes 4, as 29 February 2024 was a Thursday.
    const SYSTEMTIME leap{2024, 2, 0, 29, 23, 59, 58, 999};
    ASSERT_TRUE(SystemTimeToFileTime(&leap, &ft));
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(st.wYear, 2024);
    EXPECT_EQ(st.wMonth, 2);
    EXPECT_EQ(st.wDay, 29);
    EXPECT_EQ(st.wDayOfWeek, 4);
    EXPECT_EQ(st.wHour, 23);
    EXPECT_EQ(st.wMilliseconds, 999);
    // Month 13 is refused, not carried into the next year.
    const SYSTEMTIME bad{2024, 13, 0, 1, 0, 0, 0, 0};
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
}

TEST_F(SyncTest, OutputDebugStringReachesTheTrace) {
    std::vector<plat::trace::Line> lines;
    std::mutex m;
    // The callback may see lines of other providers, so it filters. Unsubscribing comes before the
    // vector is read without the lock.
    const int token = plat::trace::Subscribe([&](const plat::trace::Line& l) {
        std::lock_guard g(m);
        if (l.provider == "OutputDebugString") lines.push_back(l);
    });
    OutputDebugStringA("QMIC TX: REQ txn: 0x1 msg_id: 0x20 len: 0\n");
    plat::trace::Unsubscribe(token);
    ASSERT_EQ(lines.size(), 1u);
    // The trace line arrives without the trailing newline.
    EXPECT_EQ(lines[0].text, "QMIC TX: REQ txn: 0x1 msg_id: 0x20 len: 0");
}

}  // namespace
