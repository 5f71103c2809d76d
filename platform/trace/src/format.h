// Internals shared by the formatter's front ends (PlatFormat, the safe string
// routines, DbgPrint and trace lines).
#pragma once

#include <nt/types.h>

#include <cstdarg>
#include <string>

namespace plat::trace {

// Where a trace line was written; %!FUNC!, %!LINE! and %!FILE! read it.
struct CallSite {
    const char* file;
    int line;
    const char* function;
};

// Appends fmt formatted with the printf and trace conversions; site may be null.
void AppendFormatV(std::string& out, const CallSite* site, const char* fmt, va_list args);
// Longest prefix of text that fits maxBytes without splitting a UTF-8 sequence.
std::size_t Utf8Prefix(const std::string& text, std::size_t maxBytes);

// Names of known codes, or null.
const char* FindStatusName(NTSTATUS status);
const char* FindHresultName(LONG hr);

}  // namespace plat::trace
