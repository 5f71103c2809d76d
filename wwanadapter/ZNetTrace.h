// Tracing of the net adapter: its control GUIDs, flag bits and the debug
// lines it prints through DbgPrintEx.
#pragma once

#include <wpp/trace.h>

constexpr ULONG TRACE_ZNET_DRIVER = 0x00000001;  // load, unload, device creation and cleanup
constexpr ULONG TRACE_ZNET_PNP = 0x00000002;     // hardware, D-states, the modem's state
constexpr ULONG TRACE_ZNET_MBIM = 0x00000004;    // MBIM messages and the driver's own commands
constexpr ULONG TRACE_ZNET_QMAP = 0x00000008;    // the data path's format and sessions
constexpr ULONG TRACE_ZNET_WORK = 0x00000010;    // the work thread

inline constexpr GUID ZNetTraceControlGuids[] = {
    {0x356297B5, 0x5D26, 0x4F97, {0xBC, 0x0B, 0x20, 0xDD, 0x5D, 0xBE, 0x39, 0x38}},
    {0x356297B5, 0x5D26, 0x4F97, {0xBC, 0x0B, 0x20, 0xDD, 0x5D, 0xBE, 0xAB, 0xCD}},
    {0x5D16139A, 0x7BFA, 0x49BF, {0xA6, 0xAF, 0x7D, 0xBA, 0xDC, 0xE3, 0x77, 0x73}},
};

// The few lines the driver prints to the debugger, under the IHV network component.
#define ZNetDebugPrint(level, ...) DbgPrintEx(DPFLTR_IHVNETWORK_ID, (level), __VA_ARGS__)
