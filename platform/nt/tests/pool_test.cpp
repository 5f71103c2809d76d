/*
 * Checks the pool's bookkeeping: usage per tag, failures injected on request, and the detection of
 * bad frees. Each test uses tags of its own, so its counts are not mixed with those of other
 * tests. Refused allocations return null without a fault, while bad frees are recorded as faults
 * and leave live blocks alone.
 */
#include "kernel_test.h"

#include <plat/pool.h>

using namespace nt_test;

namespace {

using PoolTest = KernelTest;

TEST_F(PoolTest, AccountsLiveBlocksPerTag) {
    const ULONG tag = MakePoolTag("PtA1");
    EXPECT_EQ(plat::pool::Tag("PtA1"), tag);
    EXPECT_EQ(plat::pool::TagName(tag), "PtA1");
    const auto total = plat::pool::Total();

    auto* zeroed = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 100, tag));
    PVOID raw = ExAllocatePoolWithTag(NonPagedPoolNx, 28, tag);
    ASSERT_TRUE(zeroed && raw);
    EXPECT_EQ(RtlCompareMemory(zeroed, std::vector<UCHAR>(100).data(), 100), 100u);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(zeroed) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(raw) % 16, 0u);
    EXPECT_EQ(plat::pool::Usage(tag).allocations, 2u);
    // 100 + 28: the requested sizes are counted, not sizes rounded up for the 16-byte alignment.
    EXPECT_EQ(plat::pool::Usage(tag).bytes, 128u);
    EXPECT_EQ(plat::pool::Total().bytes, total.bytes + 128);
    EXPECT_NE(plat::pool::Report().find("PtA1: 2 blocks, 128 bytes"), std::string::npos);

    ExFreePoolWithTag(zeroed, tag);
    ExFreePool(raw);
    EXPECT_EQ(plat::pool::Usage(tag).allocations, 0u);
    EXPECT_EQ(plat::pool::Report().find("PtA1"), std::string::npos);
}

TEST_F(PoolTest, InjectedFailureHitsTheNthAllocationOfThatTagOnly) {
    const ULONG tag = MakePoolTag("PtF1");
    // Counting starts here and follows this tag only, so the PtF2 allocation does not advance it.
    // The failure happens once: the third allocation succeeds.
    plat::pool::FailAllocation(tag, 2);
    PVOID first = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, tag);
    PVOID other = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, MakePoolTag("PtF2"));
    PVOID second = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, tag);
    PVOID third = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, tag);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    ExFreePoolWithTag(first, tag);
    ExFreePoolWithTag(other, MakePoolTag("PtF2"));
    ExFreePoolWithTag(third, tag);

    plat::pool::FailAllocation(tag, 1);
    plat::pool::FailAllocation(tag, 0);  // disarmed
    PVOID fourth = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, tag);
    EXPECT_NE(fourth, nullptr);
    ExFreePoolWithTag(fourth, tag);
}

TEST_F(PoolTest, BadFreesAreCaughtAndFreeNothing) {
    const ULONG tag = MakePoolTag("PtB1");
    PVOID p = ExAllocatePool2(POOL_FLAG_PAGED, 32, tag);
    // The wrong tag leaves the block allocated, so the free with the right tag further down still
    // works.
    ExFreePoolWithTag(p, MakePoolTag("Nope"));
    ExpectFaults(1, "allocated with PtB1");
    EXPECT_EQ(plat::pool::Usage(tag).allocations, 1u);

    int local;
    ExFreePool(&local);
    ExFreePoolWithTag(p, tag);
    ExFreePoolWithTag(p, tag);
    // The three faults are the local's address, the second free of p and this null.
    ExFreePool(nullptr);
    ExpectFaults(3, "not a block the pool handed out");
    EXPECT_EQ(plat::pool::Usage(tag).allocations, 0u);
}

TEST_F(PoolTest, RejectsRequestsThePoolCannotServe) {
    EXPECT_EQ(ExAllocatePool2(0, 8, MakePoolTag("PtR1")), nullptr);  // no pool type
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED | 0x8000, 8, MakePoolTag("PtR1")), nullptr);
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, 0), nullptr);
    // SIZE_T{1} makes the shift 64 bits wide; in a 32-bit int, shifting by 40 would be undefined.
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, SIZE_T{1} << 40, MakePoolTag("PtR1")), nullptr);
    EXPECT_EQ(plat::pool::Usage(MakePoolTag("PtR1")).allocations, 0u);
}

}  // namespace
