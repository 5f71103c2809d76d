/*
 * Turns printf-style messages into trace lines at warning, error or verbose level, and raises a
 * fault for the error ones as well. The IRQL check reports through that same error path before it
 * returns false.
 */
#include "diag.h"

#include <nt/ntddk.h>
#include <plat/fault.h>
#include <plat/trace.h>
#include <wpp/trace.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace fx {
namespace {

std::string Format(const char* fmt, va_list args) {
    // A longer message is cut to 511 characters plus the NUL.
    char text[512];
    std::vsnprintf(text, sizeof(text), fmt, args);
    return text;
}

}  // namespace

void Note(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    plat::trace::Write("Wdf", TRACE_LEVEL_WARNING, 0, Format(fmt, args));
    va_end(args);
}

void Fault(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = Format(fmt, args);
    va_end(args);
    plat::trace::Write("Wdf", TRACE_LEVEL_ERROR, 0, text);
    plat::fault::Raise("wdf: " + text);
}

bool IrqlAtMost(unsigned char highest, const char* function) {
    const KIRQL irql = KeGetCurrentIrql();
    if (irql <= highest) return true;
    Fault("%s at IRQL %u (allowed up to %u)", function, irql, highest);
    return false;
}

void Trace(const char* fmt, ...) {
    // Tested first so that no formatting is done while verbose tracing is off.
    if (!plat::trace::Wants(TRACE_LEVEL_VERBOSE)) return;
    va_list args;
    va_start(args, fmt);
    plat::trace::Write("Wdf", TRACE_LEVEL_VERBOSE, 0, Format(fmt, args));
    va_end(args);
}

}  // namespace fx
