/*
 * Keeps a sparse register space byte by byte, low byte first, under one mutex. After Write(0x10,
 * 4, 0x11223344), Read(0x11, 2) gives 0x2233. Bytes not written read as zero, and widths above 8
 * are cut to 8.
 */
#include <sim/register_model.h>

namespace sim {

std::uint64_t RegisterFile::Read(std::uint64_t offset, unsigned width) {
    std::lock_guard lock(mutex_);
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width && i < 8; ++i) {
        auto it = bytes_.find(offset + i);
        if (it != bytes_.end()) value |= static_cast<std::uint64_t>(it->second) << (8 * i);
    }
    return value;
}

void RegisterFile::Write(std::uint64_t offset, unsigned width, std::uint64_t value) {
    std::lock_guard lock(mutex_);
    for (unsigned i = 0; i < width && i < 8; ++i) bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace sim
