// Three small drivers linked into the test program for device stacks: a
// lower filter, a function driver and an upper filter. Each records its
// callbacks as "<layer>:<Callback>(<argument>)" and answers the one I/O
// control it is told to handle, sending every other one down its stack.
#pragma once

#include <nt/devioctl.h>
#include <plat/pnp.h>

#include "call_log.h"

enum LayerIndex { LayerLower, LayerFunction, LayerUpper, LayerCount };

struct LayerConfig {
    ULONG handles = 0;          // the I/O control it completes (output byte: its mark); others go down
    bool queue = true;          // a default queue (device controls, and reads for the function driver)
    bool failAdd = false;       // EvtDriverDeviceAdd fails after creating the device
    bool failPrepare = false;   // EvtDevicePrepareHardware fails
    ULONG idleMs = 0;           // the function driver idles its stack after this long (0: never)
};

struct LayerLog : CallLog {
    LayerConfig config[LayerCount];
};
LayerLog& Layers();

// The services "lower", "func" and "upper"; the function driver's INF
// matches `hardwareIdMatch` and puts the filters under and over it.
void RegisterLayerDrivers(const std::u16string& hardwareIdMatch);

constexpr char kLayerMark[LayerCount] = {'L', 'F', 'U'};
constexpr ULONG IOCTL_LAYER_LOWER = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x811, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_LAYER_FUNCTION = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x812, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_LAYER_UPPER = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x813, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_LAYER_NOBODY = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x814, METHOD_BUFFERED, FILE_ANY_ACCESS);
// The function driver answers with the request's requestor mode, and
// completes a control that needs read access.
constexpr ULONG IOCTL_LAYER_MODE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x815, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_LAYER_READ_ACCESS = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x816, METHOD_BUFFERED, FILE_READ_ACCESS);
// The function driver's symbolic link: opens reach the top of its stack.
constexpr char kLayerLink[] = "\\\\.\\LayerStack";
