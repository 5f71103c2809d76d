// Common buffers: aligned as the device required when the enabler was made,
// reachable by the device through their logical address, gone on delete.
#include "framework_fixture.h"

#include <plat/dma.h>
#include <plat/fault.h>

#include <cstring>

namespace {

class DmaTest : public FrameworkTest {};

// Each case makes an enabler and one buffer, checks the buffer from the driver's side and from the
// device's side, then deletes the enabler and expects the number of live mappings to be back where
// it began.
TEST_F(DmaTest, CommonBufferIsAlignedTranslatedAndUnmappedOnDelete) {
    struct Case {
        ULONG deviceAlignment;  // when the enabler is made
        ULONG configAlignment;  // WdfCommonBufferCreateWithConfig, 0: none
        size_t length;
    };
    // Alignments are masks, one less than the number of bytes: FILE_QUAD_ALIGNMENT is 7 for 8
    // bytes, and 4095 asks for a whole page.
    const Case cases[] = {{FILE_BYTE_ALIGNMENT, 0, 1}, {FILE_QUAD_ALIGNMENT, 0, 24},
                          {FILE_64_BYTE_ALIGNMENT, 0, 4096}, {FILE_BYTE_ALIGNMENT, FILE_256_BYTE_ALIGNMENT, 100},
                          {4095, 0, 8192}};
    Start();
    const size_t mappingsBefore = plat::dma::LiveMappings();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deviceAlignment + c.configAlignment);
        WdfDeviceSetAlignmentRequirement(Device(), c.deviceAlignment);
        WDF_DMA_ENABLER_CONFIG config;
        WDF_DMA_ENABLER_CONFIG_INIT(&config, WdfDmaProfileScatterGather64Duplex, 65536);
        // Asking for a single transfer is what brings the scatter-gather limit checked below down
        // to 1.
        config.Flags = WDF_DMA_ENABLER_CONFIG_REQUIRE_SINGLE_TRANSFER;
        WDFDMAENABLER enabler;
        ASSERT_EQ(WdfDmaEnablerCreate(Device(), &config, WDF_NO_OBJECT_ATTRIBUTES, &enabler), STATUS_SUCCESS);
        EXPECT_EQ(WdfDmaEnablerGetMaximumLength(enabler), 65536u);
        EXPECT_EQ(WdfDmaEnablerGetMaximumScatterGatherElements(enabler), 1u);
        WdfDeviceSetAlignmentRequirement(Device(), FILE_BYTE_ALIGNMENT);  // too late to matter

        WDFCOMMONBUFFER buffer;
        WDF_COMMON_BUFFER_CONFIG bufferConfig;
        WDF_COMMON_BUFFER_CONFIG_INIT(&bufferConfig, c.configAlignment);
        ASSERT_EQ(WdfCommonBufferCreateWithConfig(enabler, c.length, c.configAlignment ? &bufferConfig : nullptr,
                                                  WDF_NO_OBJECT_ATTRIBUTES, &buffer),
                  STATUS_SUCCESS);
        auto* va = static_cast<UCHAR*>(WdfCommonBufferGetAlignedVirtualAddress(buffer));
        ULONG64 logical = WdfCommonBufferGetAlignedLogicalAddress(buffer).QuadPart;
        // Both values have the form 2^n - 1, so the larger is the stricter and adding 1 gives the
        // bytes. The fourth case has masks 0 and 255, so the address must be a multiple of 256.
        ULONG alignment = std::max(c.deviceAlignment, c.configAlignment) + 1;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(va) % alignment, 0u);
        EXPECT_EQ(WdfCommonBufferGetLength(buffer), c.length);
        // The last byte is read to show that the buffer is zeroed and usable up to its full
        // length.
        EXPECT_EQ(va[c.length - 1], 0);
        // Translating the whole length, not just the first byte, shows that the device can reach
        // the entire range, and that it is the same memory the driver sees.
        EXPECT_EQ(plat::dma::Translate(logical, c.length, "test"), va);
        const UCHAR pattern = 0xA5;
        // Writes the last byte the way the device would; the driver must then see it through its
        // own pointer.
        ASSERT_TRUE(plat::dma::Write(logical + c.length - 1, &pattern, 1, "test"));
        EXPECT_EQ(va[c.length - 1], pattern);

        WdfObjectDelete(enabler);  // takes the buffer along
        EXPECT_EQ(plat::dma::LiveMappings(), mappingsBefore);
    }
}

// The WDM adapters clients allocate their transfer buffers from: one per
// direction, buffers reachable through their logical address, a bad free
// refused, and what a client forgot freed with the enabler.
TEST_F(DmaTest, WdmAdaptersAllocateAndFreeCommonBuffers) {
    Start();
    const size_t mappingsBefore = plat::dma::LiveMappings();
    WDF_DMA_ENABLER_CONFIG config;
    WDF_DMA_ENABLER_CONFIG_INIT(&config, WdfDmaProfileScatterGather64Duplex, 65535);
    WDFDMAENABLER enabler;
    ASSERT_EQ(WdfDmaEnablerCreate(Device(), &config, WDF_NO_OBJECT_ATTRIBUTES, &enabler), STATUS_SUCCESS);
    PDMA_ADAPTER read = WdfDmaEnablerWdmGetDmaAdapter(enabler, WdfDmaDirectionReadFromDevice);
    PDMA_ADAPTER write = WdfDmaEnablerWdmGetDmaAdapter(enabler, WdfDmaDirectionWriteToDevice);
    ASSERT_NE(read, nullptr);
    ASSERT_NE(write, nullptr);
    // Each direction has its own adapter, and a buffer is freed through the adapter it was
    // allocated from.
    EXPECT_NE(read, write);

    PHYSICAL_ADDRESS logical{};
    auto* va = static_cast<UCHAR*>(write->DmaOperations->AllocateCommonBuffer(write, 30720, &logical, TRUE));
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(plat::dma::Translate(static_cast<ULONG64>(logical.QuadPart), 30720, "test"), va);
    PHYSICAL_ADDRESS wrong{};
    // Eight bytes off the real logical address, so the free must be refused with one fault. Taking
    // the fault here also keeps TearDown, which expects none, from failing. The correct free that
    // follows works only if the refused one left the buffer in place.
    wrong.QuadPart = logical.QuadPart + 8;
    write->DmaOperations->FreeCommonBuffer(write, 30720, wrong, va, TRUE);
    EXPECT_EQ(plat::fault::Take().size(), 1u);
    write->DmaOperations->FreeCommonBuffer(write, 30720, logical, va, TRUE);
    EXPECT_EQ(plat::dma::LiveMappings(), mappingsBefore);

    // The returned pointer is deliberately not kept, since nothing in the test frees this buffer
    // itself.
    ASSERT_NE(read->DmaOperations->AllocateCommonBuffer(read, 512, &logical, TRUE), nullptr);
    WdfObjectDelete(enabler);  // frees the buffer the client left
    EXPECT_EQ(plat::dma::LiveMappings(), mappingsBefore);
}

// Each half breaks one thing and keeps the other valid: first a maximum length of 0 with a good
// profile, then an invalid profile with a good length.
TEST_F(DmaTest, BadEnablerConfigIsRefused) {
    Start();
    WDF_DMA_ENABLER_CONFIG config;
    WDF_DMA_ENABLER_CONFIG_INIT(&config, WdfDmaProfileScatterGather64Duplex, 0);
    WDFDMAENABLER enabler;
    EXPECT_EQ(WdfDmaEnablerCreate(Device(), &config, WDF_NO_OBJECT_ATTRIBUTES, &enabler), STATUS_INVALID_PARAMETER);
    WDF_DMA_ENABLER_CONFIG_INIT(&config, WdfDmaProfileInvalid, 4096);
    EXPECT_EQ(WdfDmaEnablerCreate(Device(), &config, WDF_NO_OBJECT_ATTRIBUTES, &enabler), STATUS_INVALID_PARAMETER);
}

}  // namespace
