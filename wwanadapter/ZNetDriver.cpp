// Driver entry and the driver object's cleanup.
#include "ZNetDevice.h"
#include "ZNetPool.h"
#include "ZNetTrace.h"

// Holds the type every Windows version accepts until DriverEntry chooses.
POOL_TYPE ZNetPoolType = NonPagedPool;

namespace {

EVT_WDF_DRIVER_DEVICE_ADD ZNetEvtDriverDeviceAdd;
EVT_WDF_DRIVER_CONTEXT_CLEANUP ZNetEvtDriverContextCleanup;

// Kernels above 6.1 take no-execute non-paged pool.
POOL_TYPE ZNetChoosePoolType() {
    // Version 6.1 gets NonPagedPool, 6.2 gets NonPagedPoolNx, and 10.0 gets it through the major
    // number alone. If the version cannot be read, the older type is returned, which works
    // everywhere.
    RTL_OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    if (NT_SUCCESS(RtlGetVersion(&version)) &&
        (version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2)))
        return NonPagedPoolNx;
    return NonPagedPool;
}

NTSTATUS ZNetEvtDriverDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit) {
    UNREFERENCED_PARAMETER(driver);
    return ZNetCreateDevice(deviceInit);
}

void ZNetEvtDriverContextCleanup(WDFOBJECT driver) {
    UNREFERENCED_PARAMETER(driver);
    // Traced before WPP_CLEANUP_NAMED, after which trace messages are no longer recorded.
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_DRIVER, "driver unloading");
    WPP_CLEANUP_NAMED();
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    // Tracing starts first so that a failure of WdfDriverCreate can be traced.
    WPP_INIT_TRACING_NAMED("wwanadapter", ZNetTraceControlGuids, RTL_NUMBER_OF(ZNetTraceControlGuids), TRUE);
    // Chosen before the driver object exists, and so before any device can be added.
    ZNetPoolType = ZNetChoosePoolType();

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = ZNetEvtDriverContextCleanup;
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, ZNetEvtDriverDeviceAdd);
    config.DriverPoolTag = ZNET_TAG_DRIVER;
    const NTSTATUS status = WdfDriverCreate(driverObject, registryPath, &attributes, &config, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_DRIVER, "WdfDriverCreate failed %!STATUS!", status);
        // With no driver object its cleanup callback never runs, so tracing has to be shut down
        // here.
        WPP_CLEANUP_NAMED();
        return status;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_DRIVER, "driver loaded, pool type %d", ZNetPoolType);
    return STATUS_SUCCESS;
}
