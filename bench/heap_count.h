// Heap allocations of the whole process, counted by a hook on the C
// allocator (operator new allocates through it), so that a benchmark can
// report what one operation costs.
#pragma once

#include <cstdint>

namespace bench {

uint64_t HeapAllocations();

}  // namespace bench
