// Host memory the simulated modem reaches through the DMA translation, for
// tests and benchmarks that hand buffers to the bus driver themselves.
#pragma once

#include <nt/types.h>
#include <plat/dma.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace sim {

class DmaBuffer {
public:
    explicit DmaBuffer(std::size_t bytes) : size_((bytes + 4095) / 4096 * 4096) {
        memory_ = std::aligned_alloc(4096, size_);
        std::memset(memory_, 0, size_);
        bus_ = plat::dma::Map(memory_, size_);
    }
    ~DmaBuffer() {
        plat::dma::Unmap(bus_);
        std::free(memory_);
    }
    DmaBuffer(const DmaBuffer&) = delete;
    DmaBuffer& operator=(const DmaBuffer&) = delete;
    ULONG64 Bus(std::size_t offset = 0) const { return bus_ + offset; }
    UCHAR* Data() { return static_cast<UCHAR*>(memory_); }

private:
    std::size_t size_;
    void* memory_;
    std::uint64_t bus_;
};

}  // namespace sim
