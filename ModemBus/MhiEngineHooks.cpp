// Hand-over points of the event engine (see MhiEngineHooks.h).
#include "MhiEngineHooks.h"

#include "MhiDevice.h"

namespace {

constexpr ULONG MHI_PCI_HEADER_BYTES = 64;

}  // namespace

void MhiTracePciConfig(PMHI_CORE core) {
    WDFDEVICE device = core->Instance->Device;
    if (device == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "link lost: no bus device to read the configuration header from");
        return;
    }
    const BUS_INTERFACE_STANDARD& bus = MhiGetDeviceContext(device)->BusInterface;
    UCHAR header[MHI_PCI_HEADER_BYTES] = {};
    const ULONG read = bus.GetBusData != nullptr
                           ? bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, header, 0, MHI_PCI_HEADER_BYTES)
                           : 0;
    if (read != MHI_PCI_HEADER_BYTES) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "link lost: configuration header not read (%u bytes)", read);
        return;
    }
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "link lost: configuration header vendor id 0x%04x",
                static_cast<ULONG>(header[0] | (header[1] << 8)));
}
