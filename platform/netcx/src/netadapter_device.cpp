// The network adapter extension's device-init configuration.
#include "diag.h"
#include "adapter_state.h"
#include "extension_context.h"

#include <netadapter/netadaptercx.h>

namespace netcx {

NTSTATUS RequestContext(PWDFDEVICE_INIT deviceInit, PCWDF_OBJECT_CONTEXT_TYPE_INFO type,
                        PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup, const char* function) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ContextTypeInfo = type;
    attributes.EvtCleanupCallback = cleanup;
    const NTSTATUS status = PlatWdfCxDeviceInitAllocateContext(deviceInit, &attributes);
    // A name collision here means that this init already carries a context of the same type. It
    // gets a note under the public function's name, so the message points at the call the driver
    // made, and the status goes back to the caller unchanged.
    if (status == STATUS_OBJECT_NAME_COLLISION) Note("%s: called twice for one device init", function);
    return status;
}

}  // namespace netcx

NTSTATUS NetDeviceInitConfig(PWDFDEVICE_INIT deviceInit) {
    return netcx::ConfigureDatapath(deviceInit, &netcx::WdfTypeInfo_NETCX_DEVICE_CONTEXT, "NetDeviceInitConfig");
}
