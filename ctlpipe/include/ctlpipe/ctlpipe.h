// The QMI message pipe filter as the driver above it sees it: the device
// interface, the pipe's I/O controls with the registration record, and the
// hold interface. One QMI message per read or write request.
#pragma once

#include <nt/devioctl.h>
#include <nt/ntddk.h>
#include <nt/wdm.h>

// {7714FA50-AA27-4A14-9EE8-D70F982B2511}
inline constexpr GUID GUID_DEVINTERFACE_CTLPIPE = {
    0x7714FA50, 0xAA27, 0x4A14, {0x9E, 0xE8, 0xD7, 0x0F, 0x98, 0x2B, 0x25, 0x11}};
// {EA89B6C6-8C19-4702-9A65-9A6055BE6EBA}
inline constexpr GUID GUID_CTLPIPE_HOLD_INTERFACE = {
    0xEA89B6C6, 0x8C19, 0x4702, {0x9A, 0x65, 0x9A, 0x60, 0x55, 0xBE, 0x6E, 0xBA}};

// Buffered, any access, device type 2.
#define IOCTL_CTLPIPE_REGISTER_EVENTS CTL_CODE(2, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)    // 0x22000
#define IOCTL_CTLPIPE_UNREGISTER_EVENTS CTL_CODE(2, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)  // 0x22004
#define IOCTL_CTLPIPE_QUERY_MESSAGE CTL_CODE(2, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS)      // 0x22010

// A read with no message waiting.
constexpr NTSTATUS STATUS_DEVICE_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC0000468);

// The largest message either way, and what QUERY reports while one waits
// (as far as its output buffer reaches: a completion never claims more).
constexpr ULONG CTLPIPE_MAX_MESSAGE = 8192;

// Input of IOCTL_CTLPIPE_REGISTER_EVENTS (kernel mode only). The events stay
// the caller's: the filter only sets them, and sets none once the
// unregistration has completed.
struct CTLPIPE_EVENTS {
    PKEVENT DataAvailable;   // once per message put into the pipe
    PKEVENT DeviceReady;     // the channels run and the caller is registered
    PKEVENT DeviceNotReady;  // mission mode ended while registered (registration dropped)
};
static_assert(sizeof(CTLPIPE_EVENTS) == 24);

using PCTLPIPE_HOLD = NTSTATUS (*)(PVOID context);
using PCTLPIPE_RELEASE = void (*)(PVOID context);

// While held, the filter leaves the channels alone across D0 entry and exit.
struct CTLPIPE_HOLD_INTERFACE {
    USHORT Size;     // 48
    USHORT Version;  // 1
    PVOID Context;   // the filter's WDFDEVICE
    PINTERFACE_REFERENCE InterfaceReference;      // NULL
    PINTERFACE_DEREFERENCE InterfaceDereference;  // NULL
    PCTLPIPE_HOLD Hold;
    PCTLPIPE_RELEASE Release;
};
static_assert(sizeof(CTLPIPE_HOLD_INTERFACE) == 48);
static_assert(offsetof(CTLPIPE_HOLD_INTERFACE, Hold) == 32 && offsetof(CTLPIPE_HOLD_INTERFACE, Release) == 40);
constexpr USHORT CTLPIPE_HOLD_INTERFACE_VERSION = 1;
