// Tracing of the message pipe filter: its control GUID and flag bits.
#pragma once

#include <wpp/trace.h>

constexpr ULONG TRACE_CTLPIPE_DRIVER = 0x00000001;  // load, unload, device creation and cleanup
constexpr ULONG TRACE_CTLPIPE_PNP = 0x00000002;     // hardware, D-states, the modem's state, the channels
constexpr ULONG TRACE_CTLPIPE_IO = 0x00000004;      // reads, writes, controls and receptions

inline constexpr GUID CtlPipeTraceControlGuids[] = {
    {0x3C0E2D41, 0x6A57, 0x4E1B, {0x8B, 0x1D, 0x52, 0x6F, 0x0A, 0x93, 0x4C, 0x7E}},
};
