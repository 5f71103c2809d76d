// Result conventions of the operating-system layer and the public name tables.
#include "src/MhiOS.h"

#include <plat/clock.h>
#include <plat/pool.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

// Parsing stops at the first character that is not a digit, and neither a space nor a sign is
// skipped, so " 5" and "-3" give 0. 4294967295 is the largest value that fits; beyond it the
// result wraps at 2^32, so 4294967297 gives 1.
TEST(MhiOsTest, ParseDecimalTakesTheLeadingDigits) {
    const struct {
        PCSTR text;
        ULONG value;
    } cases[] = {{"104", 104},       {"12ab", 12},  {"", 0},         {nullptr, 0},       {"abc", 0},
                 {" 5", 0},          {"-3", 0},     {"007", 7},      {"4294967295", 0xFFFFFFFF},
                 {"4294967296", 0},  {"4294967297", 1}};
    for (const auto& c : cases) EXPECT_EQ(MhiParseDecimal(c.text), c.value) << (c.text ? c.text : "(null)");
}

// Holds a mutex on its own thread until released.
class MutexHolder {
public:
    // A kernel mutex belongs to the thread that took it, and that thread could take it again
    // without waiting. Only a holder on another thread makes the test's wait block. The
    // constructor returns once the mutex is really held.
    explicit MutexHolder(PKMUTEX mutex) : mutex_(mutex) {
        thread_ = std::thread([this] {
            KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
            held_.set_value();
            release_.get_future().wait();
            KeReleaseMutex(mutex_, FALSE);
        });
        held_.get_future().wait();
    }
    // Joins after the signal, so the mutex is free again when the destructor returns; the untimed
    // wait in the test below relies on that.
    ~MutexHolder() {
        release_.set_value();
        thread_.join();
    }

private:
    PKMUTEX mutex_;
    std::promise<void> held_;
    std::promise<void> release_;
    std::thread thread_;
};

// Runs `wait` on its own thread and jumps the platform clock until it returns.
template <typename F>
auto WithJumpingClock(F wait) {
    // The launch policy matters: a deferred call would never report ready, and the loop would
    // advance the clock without end.
    auto result = std::async(std::launch::async, wait);
    const auto ready = [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    while (!plat::clock::PollUntil(ready, 1)) plat::clock::AdvanceMs(10);
    return result.get();
}

TEST(MhiOsTest, TimedOutMutexWaitIsObjectBusy) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    {
        MutexHolder holder(&mutex);
        const std::int64_t start = plat::clock::Now();
        EXPECT_EQ(WithJumpingClock([&] { return MhiOsWaitForObject(&mutex, 50); }), MHI_STATUS_OBJ_BUSY);
        // 50 ms are 500000 platform units. Time moves in steps of 10 ms and may overshoot, so only
        // the lower bound is checked.
        EXPECT_GE(plat::clock::Now() - start, 50 * 10000);
    }
    ASSERT_EQ(MhiOsWaitForObject(&mutex, MHI_OS_WAIT_FOREVER), MHI_STATUS_SUCCESS);
    MhiOsReleaseMutex(&mutex);
}

TEST(MhiOsTest, EventWaitsReportSuccessTimeoutAndBadArguments) {
    KEVENT event;
    MhiOsInitializeEvent(&event);
    // A timeout of 0 only polls, so no clock has to be advanced for it.
    EXPECT_EQ(MhiOsWaitForEvent(&event, 0), MHI_STATUS_OBJ_BUSY);
    KeSetEvent(&event, 0, FALSE);
    EXPECT_EQ(MhiOsWaitForEvent(&event, 0), MHI_STATUS_SUCCESS);
    EXPECT_EQ(MhiOsWaitForEvent(&event, 0), MHI_STATUS_OBJ_BUSY);  // auto-reset
    KeSetEvent(&event, 0, FALSE);
    // The event is set first, so the timeout that follows shows that clearing it took effect.
    MhiOsClearEvent(&event);
    EXPECT_EQ(WithJumpingClock([&] { return MhiOsWaitForObject(&event, 1000); }), MHI_STATUS_OBJ_BUSY);
    EXPECT_EQ(MhiOsWaitForObject(nullptr, 0), MHI_STATUS_ERROR);
    EXPECT_EQ(MhiOsWaitForEvent(nullptr, 0), MHI_STATUS_ERROR);
}

TEST(MhiOsTest, DelayRunsOnThePlatformClock) {
    const std::int64_t start = plat::clock::Now();
    WithJumpingClock([] {
        MhiOsDelay(2000);
        return 0;
    });
    EXPECT_GE(plat::clock::Now() - start, 2000 * 10000);
}

TEST(MhiOsTest, VersionAndPoolEdges) {
    EXPECT_EQ(MhiOsGetVersion(nullptr), STATUS_INVALID_PARAMETER);
    MHI_OS_VERSION version = {};
    ASSERT_EQ(MhiOsGetVersion(&version), STATUS_SUCCESS);
    EXPECT_EQ(version.MajorVersion, 10u);
    MhiOsFreePool(nullptr);  // logged, ignored

    PVOID block = MhiOsAllocatePool(64);
    ASSERT_NE(block, nullptr);
    // Counts the blocks outstanding under the driver's tag, so the 1 here and the 0 after the free
    // also show that nothing else was left allocated.
    EXPECT_EQ(plat::pool::Usage(MHI_POOL_TAG).allocations, 1u);
    MhiOsFreePool(block);
    EXPECT_EQ(plat::pool::Usage(MHI_POOL_TAG).allocations, 0u);
}

// Several entries are looked up by bare number to pin the values as well as the names. 12 and 9
// lie outside their tables, and each table has its own fallback name.
TEST(MhiBusNamesTest, StatusAndEnvironmentNames) {
    EXPECT_STREQ(MhiStatusName(MHI_STATUS_SUCCESS), "MHI_STATUS_SUCCESS");
    EXPECT_STREQ(MhiStatusName(6), "MHI_STATUS_OBJ_BUSY");
    EXPECT_STREQ(MhiStatusName(11), "MHI_HW_CHAN_XFER_ERROR");
    EXPECT_STREQ(MhiStatusName(static_cast<LONG>(0xC0000120)), "MHI_STATUS_XFERS_CANCELLED");
    EXPECT_STREQ(MhiStatusName(-1), "MHI_STATUS_LINK_DOWN");
    EXPECT_STREQ(MhiStatusName(12), "MHI_STATUS_OUT_OF_BOUND");
    EXPECT_STREQ(MhiExecEnvName(MHI_EE_AMSS), "MHI_EE_AMSS");
    EXPECT_STREQ(MhiExecEnvName(8), "MHI_EE_UEFI");
    EXPECT_STREQ(MhiExecEnvName(255), "MHI_EE_ERROR");
    EXPECT_STREQ(MhiExecEnvName(9), "MHI_EE_OUT_OF_BOUND");
}

}  // namespace
