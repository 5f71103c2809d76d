// Driver entry and the driver object's callbacks.
#include "CtlPipeDevice.h"
#include "CtlPipeTrace.h"

namespace {

EVT_WDF_DRIVER_UNLOAD CtlPipeEvtDriverUnload;
EVT_WDF_DRIVER_CONTEXT_CLEANUP CtlPipeEvtDriverCleanup;

void CtlPipeEvtDriverUnload(WDFDRIVER driver) {
    UNREFERENCED_PARAMETER(driver);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CTLPIPE_DRIVER, "driver unload");
}

// Tracing ends here and not in the unload callback, because the driver object is cleaned up after
// unload and this trace is still wanted.
void CtlPipeEvtDriverCleanup(WDFOBJECT driver) {
    UNREFERENCED_PARAMETER(driver);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CTLPIPE_DRIVER, "driver cleanup");
    WPP_CLEANUP_NAMED();
}

}  // namespace

// Tracing starts first, so that a failure to create the driver object can be recorded. From then
// on device add does the work, once for each device the framework reports.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WPP_INIT_TRACING_NAMED("ctlpipe", CtlPipeTraceControlGuids, RTL_NUMBER_OF(CtlPipeTraceControlGuids), TRUE);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CTLPIPE_DRIVER, "built %s %s", __DATE__, __TIME__);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = CtlPipeEvtDriverCleanup;
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, CtlPipeEvtDriverDeviceAdd);
    config.EvtDriverUnload = CtlPipeEvtDriverUnload;
    config.DriverPoolTag = CTLPIPE_POOL_TAG;
    const NTSTATUS status = WdfDriverCreate(driverObject, registryPath, &attributes, &config, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CTLPIPE_DRIVER, "WdfDriverCreate failed %!STATUS!", status);
        // Without a driver object there is no cleanup callback to end the tracing, so it has to be
        // ended here before the driver is unloaded.
        WPP_CLEANUP_NAMED();
    }
    return status;
}
