// Kernel debug output: DbgPrint lines join the trace stream as provider "DbgPrint".
#include "format.h"

#include <nt/ntddk.h>
#include <plat/trace.h>
#include <wpp/trace.h>

#include <bit>

namespace {

// DPFLTR levels above 31 are masks; the lowest set bit is the level.
unsigned TraceLevelOf(ULONG level) {
    if (level > 31) level = static_cast<ULONG>(std::countr_zero(level));
    switch (level) {
    case DPFLTR_ERROR_LEVEL: return TRACE_LEVEL_ERROR;
    case DPFLTR_WARNING_LEVEL: return TRACE_LEVEL_WARNING;
    case DPFLTR_INFO_LEVEL: return TRACE_LEVEL_INFORMATION;
    default: return TRACE_LEVEL_VERBOSE;  // DPFLTR_TRACE_LEVEL and the private levels
    }
}

// The component id travels in the line's flags.
void DbgPrintV(ULONG componentId, ULONG level, PCSTR fmt, va_list args) {
    const unsigned traceLevel = TraceLevelOf(level);
    if (!plat::trace::Wants(traceLevel)) return;
    std::string text;
    plat::trace::AppendFormatV(text, nullptr, fmt ? fmt : "(null format)", args);
    plat::trace::Write("DbgPrint", traceLevel, componentId, std::move(text));
}

}  // namespace

ULONG DbgPrintEx(ULONG componentId, ULONG level, PCSTR fmt, ...) {
    va_list args;
    va_start(args, fmt);
    DbgPrintV(componentId, level, fmt, args);
    va_end(args);
    return STATUS_SUCCESS;
}

// DbgPrint is DbgPrintEx for the default component at the information level.
ULONG DbgPrint(PCSTR fmt, ...) {
    va_list args;
    va_start(args, fmt);
    DbgPrintV(0, DPFLTR_INFO_LEVEL, fmt, args);
    va_end(args);
    return STATUS_SUCCESS;
}
