// Trace lines of the GNSS driver core.
#pragma once

#include <wpp/trace.h>

constexpr ULONG GNSS_TRACE_DEVICE = 0x1;

#define GNSS_TRACE(level, ...) TraceEvents((level), GNSS_TRACE_DEVICE, __VA_ARGS__)
