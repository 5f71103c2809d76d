// The table behind MmGetSystemRoutineAddress. The stand-in exports what the
// drivers may look up; tests remove an entry to play an older OS.
#pragma once

#include <string>

namespace plat::routines {

// Adds (or replaces) an exported routine; other surfaces export theirs here.
void Register(const std::string& name, void* address);
// Registered and available: the address; otherwise nullptr.
void* Lookup(const std::string& name);

// Availability is kept per name, also for names not registered yet.
void SetAvailable(const std::string& name, bool available);
bool IsAvailable(const std::string& name);  // registered and available

}  // namespace plat::routines
