// Driver entry and the driver object's callbacks.
#include "MhiDriver.h"

#include "MhiDevice.h"
#include "MhiTrace.h"

MHI_DRIVER_GLOBALS MhiGlobals;

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WPP_INIT_TRACING_NAMED("ModemBus", MhiTraceControlGuids, 2, FALSE);

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, MhiEvtDriverDeviceAdd);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Runs when the framework deletes the driver object, and so pairs the tracing start above with
    // its stop.
    attributes.EvtCleanupCallback = MhiEvtDriverContextCleanup;

    NTSTATUS status = WdfDriverCreate(driverObject, registryPath, &attributes, &config, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "WdfDriverCreate failed %!STATUS!", status);
        // No driver object exists on this path, so the cleanup callback will not run and tracing
        // must be stopped here.
        WPP_CLEANUP_NAMED();
        return status;
    }

    // A driver linked into a program may be loaded again: start from a clean registry.
    RtlZeroMemory(&MhiGlobals, sizeof(MhiGlobals));
    // Has to follow the zeroing, which would wipe an initialised mutex or lock, and to precede the
    // return, after which devices may be added.
    KeInitializeMutex(&MhiGlobals.Mutex, 0);
    KeInitializeSpinLock(&MhiGlobals.RegistryLock);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "driver loaded");
    return STATUS_SUCCESS;
}

NTSTATUS MhiEvtDriverDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit) {
    UNREFERENCED_PARAMETER(driver);
    return MhiCreateDevice(deviceInit);
}

void MhiEvtDriverContextCleanup(WDFOBJECT driver) {
    UNREFERENCED_PARAMETER(driver);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "driver unloading");
    // Comes last, since nothing can be traced after it.
    WPP_CLEANUP_NAMED();
}
