// Pool accounting: every allocation is tracked by tag so that a test can
// assert a driver freed everything once its device is removed and unloaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat::pool {

struct TagUsage {
    std::uint64_t allocations = 0;  // live blocks
    std::uint64_t bytes = 0;        // live bytes
};

TagUsage Usage(std::uint32_t tag);
TagUsage Total();
// Tag from its four characters as written in source, e.g. Tag("VMHI").
std::uint32_t Tag(const char* four);
std::string TagName(std::uint32_t tag);
// One line per tag with live blocks, for failure messages.
std::string Report();

// Makes the n-th following allocation with this tag fail (n = 1: the next).
// 0 disarms. Used to drive allocation-failure paths.
void FailAllocation(std::uint32_t tag, unsigned n);

}  // namespace plat::pool
