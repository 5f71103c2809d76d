// Trace lines of the QMI client stack, in the software trace of the driver
// that links it.
#pragma once

#include <wpp/trace.h>

#define QMIC_TRACE_FLAG 0x00010000u
#define QMIC_TRACE(level, ...) TraceEvents((level), QMIC_TRACE_FLAG, __VA_ARGS__)
