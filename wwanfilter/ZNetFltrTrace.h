// Tracing of the MBIM/QMAP channel filter: its control GUID and flag bits.
#pragma once

#include <wpp/trace.h>

constexpr ULONG TRACE_ZNETFLTR_DRIVER = 0x00000001;  // load, device creation, the default queue
constexpr ULONG TRACE_ZNETFLTR_PNP = 0x00000002;     // hardware, D-states, the modem's state, the channels
constexpr ULONG TRACE_ZNETFLTR_MBIM = 0x00000004;    // MBIM sends, receptions and notifications
constexpr ULONG TRACE_ZNETFLTR_QMAP = 0x00000008;    // the QMAP interface

inline constexpr GUID ZNetFltrTraceControlGuids[] = {
    {0x6E1B7C52, 0x90A4, 0x4F3D, {0xB2, 0x18, 0x7C, 0x45, 0xE0, 0x2D, 0x91, 0x6A}},
};
