/*
 * Formats a trace line into a 512-byte buffer, cutting longer text, and skips the formatting when
 * the level is not wanted.
 */
#include "sim_trace.h"

#include <plat/trace.h>

#include <cstdarg>
#include <cstdio>

namespace sim::detail {

void Trace(unsigned level, const char* fmt, ...) {
    if (!plat::trace::Wants(level)) return;
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    plat::trace::Write("sim", level, 0, text);
}

}  // namespace sim::detail
