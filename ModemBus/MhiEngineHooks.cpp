// Hand-over points of the event engine (see MhiEngineHooks.h).
#include "MhiEngineHooks.h"

#include "MhiDevice.h"
#include "MhiPciConfig.h"

namespace {


}  // namespace

void MhiTracePciConfig(PMHI_CORE core) {
    WDFDEVICE device = core->Instance->Device;
    if (device == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "link lost: no bus device to read the configuration header from");
        return;
    }
    UCHAR header[MHI_PCI_HEADER_BYTES] = {};
    // Goes through the bus interface rather than the device's registers, since those have just
    // read all ones. After a short read only the byte count is logged.
    const ULONG read = MhiReadPciConfig(&MhiGetDeviceContext(device)->BusInterface, header, 0, MHI_PCI_HEADER_BYTES);
    if (read != MHI_PCI_HEADER_BYTES) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "link lost: configuration header not read (%u bytes)", read);
        return;
    }
    // Offset 0 holds the vendor id; 0xffff there means that configuration space does not answer
    // either.
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "link lost: configuration header vendor id 0x%04x",
                static_cast<ULONG>(MhiConfigWord(header, 0)));
}
