// Tracing of the bus driver: its control GUIDs and flag bits.
#pragma once

#include <wpp/trace.h>

// Trace flags: one bit per area of the driver.
constexpr ULONG TRACE_DRIVER = 0x00000001;     // load, unload, device add
constexpr ULONG TRACE_DEVICE = 0x00000002;     // device creation and identity
constexpr ULONG TRACE_POWER = 0x00000004;      // PnP power and power policy
constexpr ULONG TRACE_HARDWARE = 0x00000008;   // resources, register space, release
constexpr ULONG TRACE_REGISTRY = 0x00000010;   // registry configuration
constexpr ULONG TRACE_DMA = 0x00000020;        // DMA enablers and common buffers
constexpr ULONG TRACE_INSTANCE = 0x00000040;   // instance registry and initialisation
constexpr ULONG TRACE_INTERRUPT = 0x00000080;  // ISR, DPC, interrupt objects
constexpr ULONG TRACE_QUEUE = 0x00000100;      // I/O queue and requests
constexpr ULONG TRACE_OS = 0x00000200;         // operating-system layer
constexpr ULONG TRACE_RING = 0x00000400;       // rings, doorbells, thread queues
constexpr ULONG TRACE_EVENT = 0x00000800;      // interrupt dispatch and event rings
constexpr ULONG TRACE_WORKER = 0x00001000;     // worker threads
constexpr ULONG TRACE_CHANNEL = 0x00002000;    // bus interface, channels, transfers and commands
constexpr ULONG TRACE_EXECENV = 0x00004000;    // execution environments, announcements, child devices

// {B711F065-DC3B-4D7C-9C25-1F3BFA4AAF66} and {356297B5-5D26-4F97-BC0B-20DD5DBEABCD}
inline constexpr GUID MhiTraceControlGuids[] = {
    {0xB711F065, 0xDC3B, 0x4D7C, {0x9C, 0x25, 0x1F, 0x3B, 0xFA, 0x4A, 0xAF, 0x66}},
    {0x356297B5, 0x5D26, 0x4F97, {0xBC, 0x0B, 0x20, 0xDD, 0x5D, 0xBE, 0xAB, 0xCD}},
};
