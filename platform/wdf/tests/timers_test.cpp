// Timers fire on the platform clock (a jump fires them) at the execution
// level their attributes ask for; work items run at passive level.
#include "framework_fixture.h"

#include <plat/clock.h>

#include <atomic>

namespace {

// Atomic because the callbacks write these on framework threads while the test reads them.
struct TICKS {
    std::atomic<int> count;
    std::atomic<int> irql;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TICKS, TicksGet)

void Tick(WDFTIMER timer) {
    // The level is stored before the count goes up, so a test that has seen the new count reads
    // the level of that same firing.
    TICKS* t = TicksGet(timer);
    t->irql = KeGetCurrentIrql();
    ++t->count;
}

void Work(WDFWORKITEM item) {
    TICKS* t = TicksGet(item);
    t->irql = KeGetCurrentIrql();
    ++t->count;
}

class TimerTest : public FrameworkTest {
protected:
    // A period of 0 makes a one-shot timer. The device as parent is required, and it also bounds
    // the timer's lifetime.
    WDFTIMER MakeTimer(ULONG periodMs, WDF_EXECUTION_LEVEL level = WdfExecutionLevelInheritFromParent) {
        WDF_TIMER_CONFIG config;
        WDF_TIMER_CONFIG_INIT_PERIODIC(&config, Tick, periodMs);
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, TICKS);
        a.ParentObject = Device();
        a.ExecutionLevel = level;
        WDFTIMER timer = nullptr;
        EXPECT_EQ(WdfTimerCreate(&config, &a, &timer), STATUS_SUCCESS);
        return timer;
    }
};

TEST_F(TimerTest, FiresWhenTheClockJumpsPastItsDueTime) {
    Start();
    WDFTIMER timer = MakeTimer(0);
    EXPECT_EQ(WdfTimerGetParentObject(timer), static_cast<WDFOBJECT>(Device()));
    EXPECT_FALSE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_SEC(3600)));
    EXPECT_TRUE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_SEC(3600)));  // already queued: re-armed
    // The clock counts in 100 ns units, 10000000 to a second. 3599 s is one short of the due time,
    // so nothing fires; 2 s more makes 3601 and passes it.
    plat::clock::Advance(3599LL * 10000000);
    EXPECT_EQ(TicksGet(timer)->count, 0);
    plat::clock::Advance(2LL * 10000000);
    // The callback runs on its own thread, so the test polls; a count of 1 also shows that
    // starting twice queued the timer once.
    ASSERT_TRUE(Eventually([&] { return TicksGet(timer)->count == 1; }));
    EXPECT_EQ(TicksGet(timer)->irql, DISPATCH_LEVEL);
    EXPECT_FALSE(WdfTimerStop(timer, TRUE));  // fired: no longer queued
}

TEST_F(TimerTest, PeriodicTimerFiresEveryPeriodUntilStopped) {
    Start();
    plat::clock::ScopedRate frozen(0.0);  // only the jumps move the timer: each fires it once
    WDFTIMER timer = MakeTimer(100);
    WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(100));
    for (int i = 1; i <= 3; ++i) {
        plat::clock::AdvanceMs(100);
        ASSERT_TRUE(Eventually([&] { return TicksGet(timer)->count == i; })) << i;
    }
    // True because a periodic timer is queued again after each firing. The TRUE argument waits for
    // a running callback, so the count is final afterwards.
    EXPECT_TRUE(WdfTimerStop(timer, TRUE));
    // Ten periods pass, yet the count has to stay at 3.
    plat::clock::AdvanceMs(1000);
    EXPECT_EQ(TicksGet(timer)->count, 3);
}

TEST_F(TimerTest, CallbacksRunAtTheExecutionLevelAsked) {
    struct Case {
        WDF_EXECUTION_LEVEL level;
        KIRQL irql;
    };
    Start();
    for (Case c : {Case{WdfExecutionLevelInheritFromParent, DISPATCH_LEVEL}, Case{WdfExecutionLevelPassive, PASSIVE_LEVEL}}) {
        WDFTIMER timer = MakeTimer(0, c.level);
        WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(10));
        plat::clock::AdvanceMs(10);
        ASSERT_TRUE(Eventually([&] { return TicksGet(timer)->count == 1; }));
        EXPECT_EQ(TicksGet(timer)->irql, c.irql);
        WdfObjectDelete(timer);
    }
}

TEST_F(TimerTest, TimersAndWorkItemsNeedADeviceParent) {
    Start();
    WDF_TIMER_CONFIG timer;
    WDF_TIMER_CONFIG_INIT(&timer, Tick);
    WDFTIMER t;
    // No attributes means no parent object, so creation is refused and the handle must not be
    // used.
    EXPECT_EQ(WdfTimerCreate(&timer, WDF_NO_OBJECT_ATTRIBUTES, &t), STATUS_INVALID_PARAMETER);
    WDF_WORKITEM_CONFIG work;
    WDF_WORKITEM_CONFIG_INIT(&work, Work);
    WDFWORKITEM w;
    EXPECT_EQ(WdfWorkItemCreate(&work, WDF_NO_OBJECT_ATTRIBUTES, &w), STATUS_INVALID_PARAMETER);
}

TEST_F(TimerTest, WorkItemRunsAtPassiveLevelAndFlushWaitsForIt) {
    Start();
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, Work);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, TICKS);
    a.ParentObject = Device();
    WDFWORKITEM item;
    ASSERT_EQ(WdfWorkItemCreate(&config, &a, &item), STATUS_SUCCESS);
    EXPECT_EQ(WdfWorkItemGetParentObject(item), static_cast<WDFOBJECT>(Device()));
    // A fresh context is zeroed, and 0 equals PASSIVE_LEVEL, so without this marker the level
    // check would pass even if Work never stored anything.
    TicksGet(item)->irql = HIGH_LEVEL;
    WdfWorkItemEnqueue(item);
    // Returns only after Work has run, which is why the checks below need no polling.
    WdfWorkItemFlush(item);
    EXPECT_EQ(TicksGet(item)->count, 1);
    EXPECT_EQ(TicksGet(item)->irql, PASSIVE_LEVEL);
}

}  // namespace
