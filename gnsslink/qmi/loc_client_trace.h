// Trace lines of the LOC client: each goes to the debugger print (component
// 101, level 3) as "<source path>:<line>]..." and to the driver's software trace.
#pragma once

#include <wpp/trace.h>

#define LOC_CLIENT_DPFLTR_COMPONENT 101
#define LOC_CLIENT_DPFLTR_LEVEL 3
#define LOC_CLIENT_TRACE_FLAG 0x00020000u

// fmt starts with "%s:%d]", which the source path and line fill.
#define LOC_PRINT(level, fmt, ...)                                                                         \
    do {                                                                                                   \
        DbgPrintEx(LOC_CLIENT_DPFLTR_COMPONENT, LOC_CLIENT_DPFLTR_LEVEL, fmt "\n", __FILE__,               \
                   __LINE__ __VA_OPT__(, ) __VA_ARGS__);                                                   \
        TraceEvents((level), LOC_CLIENT_TRACE_FLAG, fmt, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__);   \
    } while (0)
