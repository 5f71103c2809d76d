// The per-device contexts the class extensions keep on their clients'
// devices: named on the device init, present once WdfDeviceCreate made the
// device, and their cleanup runs when the device goes.
#pragma once

#include <wdf/wdf.h>

namespace netcx {

struct NETCX_DEVICE_CONTEXT {
    ULONG Configured;
};
struct MBBCX_DEVICE_CONTEXT {
    ULONG Configured;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(NETCX_DEVICE_CONTEXT, NetCxGetDeviceContext)
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(MBBCX_DEVICE_CONTEXT, MbbCxGetDeviceContext)

// Names the context type on the init; a second call for the same type is refused.
NTSTATUS RequestContext(PWDFDEVICE_INIT deviceInit, PCWDF_OBJECT_CONTEXT_TYPE_INFO type,
                        PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup, const char* function);

}  // namespace netcx
