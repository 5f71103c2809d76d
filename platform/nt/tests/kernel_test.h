// Shared by the kernel surface's tests: time units, a real-time poll for
// conditions other threads bring about, and a fixture that fails a test on
// any caught fault it did not take itself.
#pragma once

#include <nt/ntddk.h>
#include <plat/clock.h>
#include <plat/fault.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nt_test {

constexpr LONGLONG kMs = 10'000;
constexpr LONGLONG kSecond = 10'000'000;
constexpr LONGLONG kHour = 3600 * kSecond;

inline LARGE_INTEGER Relative(LONGLONG hundredNs) {
    LARGE_INTEGER t;
    t.QuadPart = -hundredNs;
    return t;
}

inline LARGE_INTEGER Absolute(LONGLONG systemTime) {
    LARGE_INTEGER t;
    t.QuadPart = systemTime;
    return t;
}

// Polls for what other threads do; on the frozen clock only the poll's hang guard bounds it.
inline bool Eventually(const std::function<bool()>& condition) { return plat::clock::PollUntil(condition); }

// Until `n` more threads than `before` block on a platform deadline.
inline bool TimedWaitersReach(std::size_t before, std::size_t n) {
    return Eventually([&] { return plat::clock::TimedWaiters() >= before + n; });
}

inline NTSTATUS Poll(PVOID object) {
    LARGE_INTEGER zero{};
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}

// Waits long in platform time; with the clock frozen it never times out.
inline NTSTATUS WaitLong(PVOID object) {
    LARGE_INTEGER hour = Relative(kHour);
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &hour);
}

// Sets a timer due now and waits for it: the timer thread has then dealt with
// every timer due by now (it fires them in due order), so one it has not
// fired was not due.
inline bool TimersCaughtUp() {
    KTIMER now;
    KeInitializeTimer(&now);
    KeSetTimer(&now, Absolute(plat::clock::Now()), nullptr);
    return WaitLong(&now) == STATUS_SUCCESS;
}

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override { plat::fault::Take(); }
    void TearDown() override { EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{}); }

    // Takes the faults raised so far; each must contain `expected`.
    static void ExpectFaults(std::size_t count, const std::string& expected) {
        const auto faults = plat::fault::Take();
        EXPECT_EQ(faults.size(), count) << ::testing::PrintToString(faults);
        for (const auto& f : faults) EXPECT_NE(f.find(expected), std::string::npos) << f;
    }
};

// Frozen platform clock: only Advance moves it, so timed waits wait for the test.
class FrozenClockTest : public KernelTest {
protected:
    plat::clock::ScopedRate frozen_{0.0};
};

}  // namespace nt_test
