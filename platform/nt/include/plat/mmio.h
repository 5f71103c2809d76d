// Register space of simulated devices. A device model claims a physical range;
// MmMapIoSpace of an address inside it returns a virtual address on which
// READ_REGISTER_* / WRITE_REGISTER_* reach the model. The virtual range is
// reserved without access, so a plain dereference crashes loudly.
#pragma once

#include <cstdint>

namespace plat::mmio {

class RegisterSpace {
public:
    virtual ~RegisterSpace() = default;
    // offset is relative to the claimed physical base; width 1, 2, 4 or 8.
    virtual std::uint64_t Read(std::uint64_t offset, unsigned width) = 0;
    virtual void Write(std::uint64_t offset, unsigned width, std::uint64_t value) = 0;
};

// The model must outlive the claim; Release before destroying it.
void Claim(std::uint64_t physicalBase, std::uint64_t length, RegisterSpace* model);
void Release(std::uint64_t physicalBase);
// Number of live virtual mappings of any claimed range (leak checks).
unsigned LiveMappings();

}  // namespace plat::mmio
