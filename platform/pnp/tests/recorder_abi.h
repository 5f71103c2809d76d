// What the recorder test driver and its tests share: the settings it reads
// from its hardware key, its I/O controls and the interface it adds.
#pragma once

#include <nt/wdm.h>

// Hardware-key values (DWORD) that steer the recorder.
#define RECORDER_FAIL_AT u"FailAt"          // RecorderStep that returns STATUS_UNSUCCESSFUL
#define RECORDER_REFUSE_STOP u"RefuseStop"  // nonzero: EvtDeviceQueryStop refuses
#define RECORDER_SET_FAILED u"SetFailed"    // 1: WdfDeviceSetFailed(AttemptRestart) in SelfManagedIoInit, 2: NoRestart

enum RecorderStep : ULONG {
    RecorderNone = 0,
    RecorderAddDevice = 1,
    RecorderPrepareHardware = 2,
    RecorderD0Entry = 3,
    RecorderPostInterruptsEnabled = 4,
    RecorderSelfManagedIoInit = 5,
    RecorderInterruptEnable = 6,
};

constexpr ULONG IOCTL_RECORDER_REVERSE = 0x00220004;  // output = input reversed
constexpr ULONG IOCTL_RECORDER_PEND = 0x00220008;     // held (cancelable) until the queue is purged

// {6A3C1E2F-9B7D-4C21-8E5A-0F1D2C3B4A59}
constexpr GUID GUID_RECORDER_INTERFACE = {0x6A3C1E2F, 0x9B7D, 0x4C21, {0x8E, 0x5A, 0x0F, 0x1D, 0x2C, 0x3B, 0x4A, 0x59}};
// {0B1E2D3C-4F5A-4697-8A8B-9C0D1E2F3A4B}
constexpr GUID GUID_RECORDER_DEVICE_INTERFACE = {0x0B1E2D3C, 0x4F5A, 0x4697, {0x8A, 0x8B, 0x9C, 0x0D, 0x1E, 0x2F, 0x3A, 0x4B}};

struct RECORDER_INTERFACE {
    INTERFACE Header;
    ULONG (*Magic)(PVOID context);
    LONG (*References)(PVOID context);
};
constexpr ULONG RECORDER_MAGIC = 0x5EC0DE;
