// The power manager's settings that drivers register for: the user's
// presence, as the session reports it. Tests and the main program drive it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat::power {

inline constexpr std::uint32_t kUserPresent = 0;
inline constexpr std::uint32_t kUserNotPresent = 1;
inline constexpr std::uint32_t kUserInactive = 2;

// A new user-presence value: every registration hears it, in registration
// order, before this returns (an unchanged value is not announced again).
void SetUserPresence(std::uint32_t value);
std::uint32_t UserPresence();
// Registrations still in place (one left after its driver is gone leaks).
std::size_t Registrations();
// Back to "present" with no registration (between tests).
void Reset();

}  // namespace plat::power
