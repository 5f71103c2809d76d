// Caught faults: misuse of the stand-in that real hardware or the real kernel
// would punish (a DMA access outside any mapped buffer, a bad pool free, a
// mutex released by a non-owner, a register access outside a mapping). The
// fault is recorded and traced instead of crashing; tests assert none occurred.
#pragma once

#include <string>
#include <vector>

namespace plat::fault {

void Raise(const std::string& what);
std::vector<std::string> Take();  // returns and clears the recorded faults
std::size_t Count();

}  // namespace plat::fault
