/*
 * Formats messages into a 512-byte buffer, cutting longer ones to 511 characters. Note prints the
 * line to stderr behind an "[nt]" prefix, while Fault passes it to plat::fault::Raise and prints
 * nothing itself.
 */
#include "diag.h"

#include <plat/fault.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace plat::nt {
namespace {

std::string Format(const char* fmt, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, fmt, args);
    return line;
}

}  // namespace

void Note(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string line = Format(fmt, args);
    va_end(args);
    std::fprintf(stderr, "[nt] %s\n", line.c_str());
}

void Fault(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string line = Format(fmt, args);
    va_end(args);
    plat::fault::Raise(line);
}

}  // namespace plat::nt
