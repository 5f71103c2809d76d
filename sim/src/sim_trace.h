// Trace lines of the simulated machine (provider "sim").
#pragma once

#include <wpp/trace.h>

namespace sim::detail {

void Trace(unsigned level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace sim::detail
