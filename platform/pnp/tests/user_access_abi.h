// What the user-access test driver (linked into the test program) and its
// tests share: its I/O controls, its interface, and its state.
#pragma once

#include <nt/devioctl.h>
#include <nt/wdm.h>

#include <condition_variable>
#include <mutex>
#include <string>

constexpr ULONG IOCTL_UA_REVERSE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Kept, cancelable, until the test completes it (UaCompleteKept) or it is cancelled.
constexpr ULONG IOCTL_UA_KEEP = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Sent to the next-lower driver; the input byte is a SendMode.
constexpr ULONG IOCTL_UA_DOWN = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
enum SendMode : UCHAR { SendAndForget, SendUnformatted, SendSynchronously };

// {3F2A9C41-7D0B-4E8F-A1C2-5B6D7E8F9A0B}
constexpr GUID GUID_UA_INTERFACE = {0x3F2A9C41, 0x7D0B, 0x4E8F, {0xA1, 0xC2, 0x5B, 0x6D, 0x7E, 0x8F, 0x9A, 0x0B}};
// The driver's symbolic link is "\??\UaTest".

// The driver's state (one device at a time), guarded by `lock`.
struct UaDriverState {
    std::mutex lock;
    std::condition_variable changed;
    void* kept = nullptr;  // the IOCTL_UA_KEEP request (WDFREQUEST)
    int cancels = 0;       // cancel routines run
    int controls = 0;      // device controls presented
    ULONG idleMs = 0;      // S0 idle time-out set in add-device, 0: none
    bool holdD0Entry = false;  // D0 entry waits while set
    bool inD0Entry = false;
};
UaDriverState& UaState();

NTSTATUS UaDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
// The driver completes the kept request with `answer` as its output; false
// when none is kept or its cancel routine has it.
bool UaCompleteKept(const std::string& answer);
