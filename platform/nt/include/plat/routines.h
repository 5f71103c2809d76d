// The table behind MmGetSystemRoutineAddress. The stand-in exports what the
// drivers may look up; tests remove an entry to play an older OS.
#pragma once

#include <string>

namespace plat::routines {

void SetAvailable(const std::string& name, bool available);
bool IsAvailable(const std::string& name);

}  // namespace plat::routines
