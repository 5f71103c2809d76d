/*
 * Exercises the platform's register mapping, DMA mapping and kernel routine lookup through the
 * same calls a driver makes. The register tests claim a physical range for a model object, map
 * part or all of it, and check that each access reaches the model or, where it may not, reads all
 * ones. The DMA tests map host buffers to bus addresses and translate them back. Misuse is
 * recorded as a fault rather than returned, so a test has to take the faults it provokes with
 * ExpectFaults before teardown, which fails on any that are left.
 */
#include "kernel_test.h"

#include <plat/dma.h>
#include <plat/mmio.h>
#include <plat/routines.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

using namespace nt_test;

namespace {

using MmioTest = KernelTest;
using DmaTest = KernelTest;
using RoutineTest = KernelTest;

// Registers that remember writes and read back offset + width when unwritten.
class FakeRegisters : public plat::mmio::RegisterSpace {
public:
    // An unwritten register answers offset + width, so the value alone tells a test which offset
    // and width arrived: one byte at 0x1120 gives 0x1121. Values are found by exact starting
    // offset, so a read into the middle of a written register counts as unwritten.
    std::uint64_t Read(std::uint64_t offset, unsigned width) override {
        std::lock_guard lock(m_);
        reads.push_back({offset, width});
        const auto it = values.find(offset);
        return it != values.end() ? it->second : offset + width;
    }
    // The log keeps only offset and width; the value goes to the map, uncut, and replaces an
    // earlier one at the same offset.
    void Write(std::uint64_t offset, unsigned width, std::uint64_t value) override {
        std::lock_guard lock(m_);
        writes.push_back({offset, width});
        values[offset] = value;
    }
    // Both logs are in call order. Tests look at them without taking the lock, which holds only
    // while no other thread is using the model.
    std::vector<std::pair<std::uint64_t, unsigned>> reads, writes;
    std::map<std::uint64_t, std::uint64_t> values;

private:
    std::mutex m_;
};

PHYSICAL_ADDRESS Phys(LONGLONG a) {
    PHYSICAL_ADDRESS p;
    p.QuadPart = a;
    return p;
}

TEST_F(MmioTest, RegisterAccessReachesTheClaimingModel) {
    FakeRegisters model;
    plat::mmio::Claim(0xF000'0000, 0x4000, &model);
    const unsigned live = plat::mmio::LiveMappings();
    // The mapping starts 0x1100 into the claim, and the model sees offsets from the claim's base,
    // so base + 0x10 arrives as 0x1110.
    auto* base = static_cast<volatile UCHAR*>(MmMapIoSpace(Phys(0xF000'1100), 0x100, MmNonCached));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(plat::mmio::LiveMappings(), live + 1);

    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0x10), 0xCAFEF00D);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0x10)), 0xCAFEF00Du);
    EXPECT_EQ(READ_REGISTER_UCHAR(base + 0x20), 0x21);  // the model's 0x1121 cut to the access width
    EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(base + 0x22)), 0x1100 + 0x22 + 2);
    // 0xF8 + 8 is 0x100, so this access ends exactly at the end of the mapping and is still
    // allowed.
    WRITE_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(base + 0xF8), 0x1122334455667788ULL);
    EXPECT_EQ(READ_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(base + 0xF8)), 0x1122334455667788ULL);
    ULONG out[2] = {7, 8};
    // Reaches the model as two four-byte writes, at 0x1140 and 0x1144; the second is the last
    // entry in the write log checked below.
    WRITE_REGISTER_BUFFER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0x40), out, 2);
    ULONG in[2] = {};
    READ_REGISTER_BUFFER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0x40), in, 2);
    EXPECT_EQ(in[0], 7u);
    EXPECT_EQ(in[1], 8u);
    EXPECT_EQ(model.writes[0], (std::pair<std::uint64_t, unsigned>{0x1110, 4}));
    EXPECT_EQ(model.writes.back(), (std::pair<std::uint64_t, unsigned>{0x1144, 4}));

    // Past the end of the mapping, partly or wholly: a fault, reads all ones.
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0xFE)), 0xFFFFFFFFu);
    WRITE_REGISTER_UCHAR(base + 0x100, 1);
    // The range is checked as a whole: the first element, at 0xFC to 0xFF, would fit by itself,
    // yet it reads all ones too, and the call raises one fault, not two.
    READ_REGISTER_BUFFER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0xFC), in, 2);
    EXPECT_EQ(in[0], 0xFFFFFFFFu);
    ExpectFaults(3, "outside any register mapping");

    MmUnmapIoSpace(const_cast<UCHAR*>(base), 0x100);
    EXPECT_EQ(plat::mmio::LiveMappings(), live);
    // The address range stops being a mapping once it is unmapped, even though the claim behind it
    // still stands.
    EXPECT_EQ(READ_REGISTER_UCHAR(base), 0xFF);
    ExpectFaults(1, "outside any register mapping");
    plat::mmio::Release(0xF000'0000);
}

TEST_F(MmioTest, OnlyClaimedRangesMapAndAReleasedDeviceReadsAllOnes) {
    FakeRegisters model;
    plat::mmio::Claim(0xE000'0000, 0x1000, &model);
    // The claim ends at 0xE000'0FFF, so this is the first address past it. The three refused
    // mappings return null without a fault; the only one taken below comes from the overlapping
    // claim.
    EXPECT_EQ(MmMapIoSpace(Phys(0xE000'1000), 4, MmNonCached), nullptr);
    EXPECT_EQ(MmMapIoSpace(Phys(0xE000'0F00), 0x200, MmNonCached), nullptr);  // runs past the claim
    EXPECT_EQ(MmMapIoSpace(Phys(0xE000'0000), 0, MmNonCached), nullptr);
    plat::mmio::Claim(0xE000'0800, 0x1000, &model);
    ExpectFaults(1, "overlaps");

    auto* regs = static_cast<volatile ULONG*>(MmMapIoSpaceEx(Phys(0xE000'0000), 0x1000, PAGE_READWRITE | PAGE_NOCACHE));
    ASSERT_NE(regs, nullptr);
    // regs points to ULONGs, so regs + 1 is offset 4, and the model answers 4 + 4.
    EXPECT_EQ(READ_REGISTER_ULONG(regs + 1), 8u);
    plat::mmio::Release(0xE000'0000);
    // The mapping outlives the claim: the read raises no fault and does not reach the model, whose
    // read log stays at one entry.
    EXPECT_EQ(READ_REGISTER_ULONG(regs + 1), 0xFFFFFFFFu);  // gone, as a surprise-removed device
    EXPECT_EQ(model.reads.size(), 1u);
    MmUnmapIoSpace(const_cast<ULONG*>(regs), 0x1000);
    // The first unmap is valid even after the release. This second one and the repeated release
    // each raise a fault, which makes the two taken below.
    MmUnmapIoSpace(const_cast<ULONG*>(regs), 0x1000);
    plat::mmio::Release(0xE000'0000);
    ExpectFaults(2, "");
}

// A model that holds a read until told to go on, noting whether its claim's
// release had already returned; a write releases the model's own claim.
class HeldRegisters : public plat::mmio::RegisterSpace {
public:
    static constexpr std::uint64_t kBase = 0xD000'0000;
    // Runs at most once per object, since a promise can be set, and its future taken, only once.
    std::uint64_t Read(std::uint64_t, unsigned) override {
        inside.set_value();
        go.get_future().wait();
        releasedDuringRead = released.load();
        return 1;
    }
    // Release is called here from inside a model call on the same thread, so it must not wait for
    // that call to finish, or the two would deadlock.
    void Write(std::uint64_t, unsigned, std::uint64_t) override { plat::mmio::Release(kBase); }
    std::promise<void> inside, go;
    std::atomic<bool> released{false};
    // Starts true, so the test passes only if Read really ran and stored false.
    bool releasedDuringRead = true;
};

TEST_F(MmioTest, ReleaseWaitsForAModelCallInFlightAndAModelMayReleaseItself) {
    HeldRegisters model;
    plat::mmio::Claim(HeldRegisters::kBase, 0x1000, &model);
    auto* regs = static_cast<volatile ULONG*>(MmMapIoSpace(Phys(HeldRegisters::kBase), 0x1000, MmNonCached));
    ASSERT_NE(regs, nullptr);
    std::thread reader([&] { EXPECT_EQ(READ_REGISTER_ULONG(regs), 1u); });
    // The read has to be inside the model before the release starts; if the release came first,
    // the read would get all ones and never set this promise.
    model.inside.get_future().wait();
    std::promise<void> releasing;
    std::thread releaser([&] {
        // Marks that the thread is about to call Release, not that it is already waiting in it.
        releasing.set_value();
        plat::mmio::Release(HeldRegisters::kBase);
        // Set only after Release returns, so a Read that Release waited for still sees false.
        model.released = true;
    });
    releasing.get_future().wait();
    model.go.set_value();
    reader.join();
    releaser.join();
    EXPECT_FALSE(model.releasedDuringRead);
    EXPECT_EQ(READ_REGISTER_ULONG(regs), 0xFFFFFFFFu);
    MmUnmapIoSpace(const_cast<ULONG*>(regs), 0x1000);

    // From inside its own write: returns at once.
    plat::mmio::Claim(HeldRegisters::kBase, 0x1000, &model);
    regs = static_cast<volatile ULONG*>(MmMapIoSpace(Phys(HeldRegisters::kBase), 0x1000, MmNonCached));
    ASSERT_NE(regs, nullptr);
    // The model's Write drops the claim, so the next read gets all ones and does not enter Read,
    // whose promises are used up.
    WRITE_REGISTER_ULONG(regs, 1);
    EXPECT_EQ(READ_REGISTER_ULONG(regs), 0xFFFFFFFFu);
    MmUnmapIoSpace(const_cast<ULONG*>(regs), 0x1000);
    // The model has already released this claim, so this call is the one that raises the expected
    // fault.
    plat::mmio::Release(HeldRegisters::kBase);
    ExpectFaults(1, "no such claim");
}

TEST_F(DmaTest, TranslationsRunWhileBuffersComeAndGo) {
    alignas(4096) static UCHAR stable[4096];
    alignas(4096) static UCHAR churn[4096];
    const std::uint64_t bus = plat::dma::Map(stable, sizeof stable);
    std::atomic<bool> done{false};
    // A failed ASSERT returns from the lambda and ends the loop, so the join below still
    // completes.
    std::thread device([&] {
        while (!done.load()) ASSERT_EQ(plat::dma::Translate(bus + 100, 8, "test"), stable + 100);
    });
    for (int i = 0; i < 2000; ++i) plat::dma::Unmap(plat::dma::Map(churn, sizeof churn));
    done = true;
    // The buffer may be unmapped only after the device thread has stopped, because a translation
    // after that would fail.
    device.join();
    plat::dma::Unmap(bus);
}

TEST_F(DmaTest, TranslatesOnlyWithinAMappedBuffer) {
    alignas(4096) static UCHAR first[8192];
    alignas(4096) static UCHAR second[100];
    const std::size_t live = plat::dma::LiveMappings();
    const std::uint64_t a = plat::dma::Map(first, sizeof first);
    const std::uint64_t b = plat::dma::Map(second, sizeof second);
    EXPECT_NE(a, 0u);
    EXPECT_EQ(a % 4096, 0u);
    EXPECT_EQ(b % 4096, 0u);
    // Strictly greater: windows that touched would give equality, and an access running off the
    // end of the first would land in the second.
    EXPECT_GT(b, a + sizeof first);  // distinct windows with a gap between them
    EXPECT_EQ(plat::dma::LiveMappings(), live + 2);

    EXPECT_EQ(plat::dma::Translate(a, sizeof first, "test"), first);
    // 8000 + 192 is 8192, the exact size of the buffer; one byte more is refused below.
    EXPECT_EQ(plat::dma::Translate(a + 8000, 192, "test"), first + 8000);
    const UCHAR data[4] = {1, 2, 3, 4};
    // Covers bytes 96 to 99, the last four of the buffer. The same write at offset 98 would need
    // 102 bytes and is refused below.
    EXPECT_TRUE(plat::dma::Write(b + 96, data, 4, "test"));
    UCHAR readBack[4] = {};
    EXPECT_TRUE(plat::dma::Read(b + 96, readBack, 4, "test"));
    EXPECT_EQ(second[99], 4);
    EXPECT_EQ(readBack[3], 4);

    EXPECT_EQ(plat::dma::Translate(a + 8000, 193, "modem"), nullptr);  // crosses the end
    EXPECT_EQ(plat::dma::Translate(a - 1, 1, "modem"), nullptr);
    // The limit is the buffer's 100 bytes, not the 4096-byte page it is aligned to.
    EXPECT_EQ(plat::dma::Translate(b + sizeof second, 1, "modem"), nullptr);
    EXPECT_FALSE(plat::dma::Write(b + 98, data, 4, "modem"));
    ExpectFaults(4, "DMA by modem");

    plat::dma::Unmap(a);
    EXPECT_EQ(plat::dma::Translate(a, 1, "modem"), nullptr);
    plat::dma::Unmap(a);
    ExpectFaults(2, "");
    // The same buffer gets a new bus address, so the stale one does not come back to life.
    const std::uint64_t again = plat::dma::Map(first, sizeof first);
    EXPECT_NE(again, a);  // not reused
    plat::dma::Unmap(again);
    plat::dma::Unmap(b);
    EXPECT_EQ(plat::dma::LiveMappings(), live);
}

TEST_F(RoutineTest, SystemRoutineAddressHonoursRegistrationAndAvailability) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"ExAllocatePool2");
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), reinterpret_cast<PVOID>(ExAllocatePool2));
    plat::routines::SetAvailable("ExAllocatePool2", false);  // an older OS
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);
    EXPECT_FALSE(plat::routines::IsAvailable("ExAllocatePool2"));
    // Put back so that later lookups find the routine again.
    plat::routines::SetAvailable("ExAllocatePool2", true);
    EXPECT_TRUE(plat::routines::IsAvailable("ExAllocatePool2"));

    UNICODE_STRING unknown = RTL_CONSTANT_STRING(u"PlatNoSuchRoutine");
    EXPECT_EQ(MmGetSystemRoutineAddress(&unknown), nullptr);
    // Static because the registration is not withdrawn here and would otherwise keep the address
    // of a dead local.
    static int marker;
    plat::routines::Register("PlatTestRoutine", &marker);
    UNICODE_STRING custom = RTL_CONSTANT_STRING(u"PlatTestRoutine");
    EXPECT_EQ(MmGetSystemRoutineAddress(&custom), &marker);
}

}  // namespace
