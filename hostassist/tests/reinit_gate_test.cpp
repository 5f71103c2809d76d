// Error callbacks of the QMI client stack may run at once: exactly one of
// them asks for the re-init, and none while the machinery is stopped or a
// re-init is already queued.
#include "assist_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(ReinitGate, OnlyARunningMachineryIsMarkedAndOnlyOnce) {
    const struct {
        LONG before;
        BOOL marked;
        LONG after;
    } cases[] = {{kReinitRunning, TRUE, kReinitQueued}, {kReinitQueued, FALSE, kReinitQueued},
                 {kReinitStopped, FALSE, kReinitStopped}};
    for (const auto& c : cases) {
        ASSIST_STATE state{};
        state.ReinitState = c.before;
        EXPECT_EQ(AssistMarkReinit(&state), c.marked) << c.before;
        EXPECT_EQ(state.ReinitState, c.after) << c.before;
    }
}

TEST(ReinitGate, TwoCallbacksAtOnceMarkOnce) {
    for (int round = 0; round < 300; ++round) {
        ASSIST_STATE state{};
        state.ReinitState = kReinitRunning;
        std::atomic<int> ready{0};
        std::atomic<int> marked{0};
        auto callback = [&] {
            ++ready;
            while (ready.load() < 2) {
            }
            if (AssistMarkReinit(&state)) ++marked;
        };
        std::thread a(callback);
        std::thread b(callback);
        a.join();
        b.join();
        ASSERT_EQ(marked.load(), 1) << "round " << round;
    }
}

}  // namespace
