/*
 * Formats printf-style messages and writes them to the trace under one provider name: Note as a
 * warning, Fault as an error that is also raised through plat::fault with a prefix.
 */
#include "diag.h"

#include <plat/fault.h>
#include <plat/trace.h>
#include <wpp/trace.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace netcx {
namespace {

constexpr const char* kProvider = "NetCx";

std::string Format(const char* fmt, va_list args) {
    // Longer text is cut to 511 characters and the terminator.
    char text[512];
    std::vsnprintf(text, sizeof(text), fmt, args);
    return text;
}

}  // namespace

void Note(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    plat::trace::Write(kProvider, TRACE_LEVEL_WARNING, 0, Format(fmt, args));
    va_end(args);
}

void Fault(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string text = Format(fmt, args);
    va_end(args);
    plat::trace::Write(kProvider, TRACE_LEVEL_ERROR, 0, text);
    plat::fault::Raise("netcx: " + text);
}

}  // namespace netcx
