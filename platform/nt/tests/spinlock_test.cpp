/*
 * Checks that spin locks exclude real threads and move the IRQL between PASSIVE_LEVEL and
 * DISPATCH_LEVEL. Deliberate misuse is expected to leave a recorded fault while the call still
 * returns, and ExpectFaults matches the count and message. Those counts cover what happened since
 * the previous check.
 */
#include "kernel_test.h"

using namespace nt_test;

namespace {

using SpinLockTest = KernelTest;

TEST_F(SpinLockTest, RaisesToDispatchAndExcludesOtherThreads) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;  // deliberately plain: only the lock protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
                ++counter;
                KeReleaseSpinLock(&lock, old);
                EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
            }
        });
    }
    for (auto& t : threads) t.join();
    // 4 threads times 20000 rounds; an increment lost to a gap in exclusion would leave less.
    EXPECT_EQ(counter, 80000);
}

TEST_F(SpinLockTest, TryAcquireFailsWhileAnotherThreadHoldsIt) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // Joined before the release below, so the try meets a held lock. The thread raises its own
    // IRQL first, as the AtDpcLevel call expects.
    std::thread([&] {
        const KIRQL o = KeRaiseIrqlToDpcLevel();
        EXPECT_FALSE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
        KeLowerIrql(o);
    }).join();
    KeReleaseSpinLock(&lock, old);
    const KIRQL o = KeRaiseIrqlToDpcLevel();
    EXPECT_TRUE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
    KeReleaseSpinLockFromDpcLevel(&lock);
    KeLowerIrql(o);
}

TEST_F(SpinLockTest, MisuseIsCaughtWithoutDeadlock) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old, inner;
    KeAcquireSpinLock(&lock, &old);
    KeAcquireSpinLock(&lock, &inner);
    ExpectFaults(1, "already held by this thread");
    std::thread([&] { KeReleaseSpinLockFromDpcLevel(&lock); }).join();
    ExpectFaults(2, "");  // not held by that thread, and at PASSIVE_LEVEL
    // The lock does not nest: this release frees it and the next is the one fault, yet that one
    // still restores the PASSIVE_LEVEL saved in old.
    KeReleaseSpinLock(&lock, inner);
    KeReleaseSpinLock(&lock, old);
    ExpectFaults(1, "is not held by this thread");
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock, 0u);
}

TEST_F(SpinLockTest, IrqlOnlyRisesWithRaiseAndFallsWithLower) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    KIRQL same;
    // Both calls go the wrong way from DISPATCH_LEVEL, giving two faults and no change of level.
    KeRaiseIrql(PASSIVE_LEVEL, &same);
    KeLowerIrql(HIGH_LEVEL);
    ExpectFaults(2, "IRQL");
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

}  // namespace
