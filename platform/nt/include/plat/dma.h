// Host memory as devices see it. Each common buffer the framework creates is
// entered into a translation table under a bus (logical) address; a device
// model reaches host memory only through Translate, and an access outside
// every entry is a caught fault, as behind an IOMMU.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat::dma {

// Enters [va, va+length) and returns its bus address (never 0). The bus
// address keeps va's offset within `alignment` (a power of two, at least a
// page), so memory aligned for the device is aligned on the bus too. Remove
// with Unmap before the memory is freed.
std::uint64_t Map(void* va, std::size_t length, std::size_t alignment = 4096);
void Unmap(std::uint64_t busAddress);

// Host pointer for [bus, bus+length) when the whole span lies inside one
// entry; otherwise nullptr and a caught fault naming `who`.
void* Translate(std::uint64_t busAddress, std::size_t length, const char* who);
// Copies device <-> host memory through the table; false on a fault. These
// are the device's accesses: under ThreadSanitizer they are not recorded, as
// hardware shares this memory with the driver, which orders it with barriers.
bool Read(std::uint64_t busAddress, void* dst, std::size_t length, const char* who);
bool Write(std::uint64_t busAddress, const void* src, std::size_t length, const char* who);

std::size_t LiveMappings();

}  // namespace plat::dma
