// The operating-system version RtlGetVersion reports: Windows 10.0, build
// 22631, unless a test plays another system.
#pragma once

#include <cstdint>

namespace plat::os {

void SetVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t build);
void ResetVersion();

}  // namespace plat::os
