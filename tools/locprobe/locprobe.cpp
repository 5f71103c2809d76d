// The LOC probe: a user-mode driver that stands in for the GNSS driver's
// first use of the modem's location service. At each D0 entry its work item
// opens a LOC client (retrying while the service is not up), registers for
// position reports, starts a fix session, traces the first report it gets,
// stops the session and closes the client. It carries its own copy of the
// QMI client stack, registered with the QMUX transport from prepare-hardware
// to release-hardware.
#include <wdf/wdf.h>
#include <win32/windows.h>
#include <wpp/trace.h>

#include <cstring>

#include "loc_api_v02_client.h"

namespace {

// A closed service costs about 10 x 2 s = 20 s in all, plus the open calls themselves, because the
// wait follows each failed attempt, the last one too.
constexpr ULONG kOpenAttempts = 10;
constexpr DWORD kOpenRetryDelayMs = 2000;
constexpr DWORD kReportWaitMs = 10000;
constexpr uint32_t kFixIntervalMs = 1000;
constexpr uint8_t kSessionId = 1;
constexpr ULONG kTraceFlag = 0x1;

const GUID kControlGuid = {0x5d4a3b07, 0x51e1, 0x4c8e, {0x9a, 0x6e, 0x2f, 0x61, 0x7c, 0x0b, 0x33, 0x1d}};

struct PROBE_CONTEXT {
    WDFWORKITEM work;
    HANDLE stopEvent;    // D0 exit: the work item returns
    HANDLE reportEvent;  // the first position report arrived
    // 0 until a report is claimed, then 1 for the rest of this D0 period; only the callback that
    // changes it may write `report`.
    LONG haveReport;
    // Complete only once reportEvent is set; the work item reads it after that wait.
    QMI_LOC_EVENT_POSITION_REPORT_IND_MSG report;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(PROBE_CONTEXT, ProbeGetContext)

void ProbeEventIndCb(locClientHandleType, uint32_t id, const void* payload, void* cookie)
{
    // The cookie is the context that ProbeOpen passed to locClientOpen.
    auto* ctx = static_cast<PROBE_CONTEXT*>(cookie);
    // The first report swaps 0 for 1 and gets 0 back. Later ones get 1 and return, so they cannot
    // overwrite the report while the work item traces it.
    if (id != QMI_LOC_EVENT_POSITION_REPORT_IND || InterlockedCompareExchange(&ctx->haveReport, 1, 0) != 0) {
        return;
    }
    std::memcpy(&ctx->report, payload, sizeof ctx->report);
    // Set after the copy, so a woken work item finds the whole report.
    SetEvent(ctx->reportEvent);
}

// Responses are ignored here: the work item judges its start and stop requests by what
// locClientSendReq returns.
void ProbeRespIndCb(locClientHandleType, uint32_t, const void*, void*) {}

void ProbeErrorCb(locClientHandleType, uint32_t error, void*)
{
    TraceEvents(TRACE_LEVEL_WARNING, kTraceFlag, "location service lost (%u)", error);
}

// Opens the client, retrying while the service is not there; false when it
// stays closed or the device leaves D0.
bool ProbeOpen(PROBE_CONTEXT* ctx, locClientHandleType* handle)
{
    const locClientCallbacksType callbacks = {sizeof callbacks, ProbeEventIndCb, ProbeRespIndCb, ProbeErrorCb};
    for (ULONG attempt = 1; attempt <= kOpenAttempts; ++attempt) {
        const locClientStatusEnumType status =
            locClientOpen(QMI_LOC_EVENT_MASK_POSITION_REPORT, &callbacks, handle, ctx);
        if (status == LOC_CLIENT_SUCCESS) {
            TraceEvents(TRACE_LEVEL_INFORMATION, kTraceFlag, "LOC client open, position reports registered");
            return true;
        }
        TraceEvents(TRACE_LEVEL_VERBOSE, kTraceFlag, "LOC client open attempt %u: status %u", attempt, status);
        // The retry delay is a wait on the stop event, so a D0 exit ends it at once; a timeout
        // leads to the next attempt.
        if (WaitForSingleObject(ctx->stopEvent, kOpenRetryDelayMs) == WAIT_OBJECT_0) {
            return false;
        }
    }
    TraceEvents(TRACE_LEVEL_ERROR, kTraceFlag, "no LOC client after %u attempts", kOpenAttempts);
    return false;
}

void ProbeTraceReport(const QMI_LOC_EVENT_POSITION_REPORT_IND_MSG& r)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceFlag,
                "position report: session status %u, latitude %.6f, longitude %.6f, altitude %.1f m, "
                "uncertainty %.1f m, %u satellites used",
                r.session_status, r.latitude, r.longitude, static_cast<double>(r.altitude_wrt_ellipsoid),
                static_cast<double>(r.horizontal_uncertainty_circular), r.gnss_sv_used_list_len);
}

// Runs the whole probe in sequence, so its blocking waits stay off the power callbacks. Once
// ProbeOpen has succeeded, each path leads to locClientClose, also when the start request fails.
void ProbeEvtWorkItem(WDFWORKITEM work)
{
    PROBE_CONTEXT* ctx = ProbeGetContext(WdfWorkItemGetParentObject(work));
    locClientHandleType handle = nullptr;
    if (!ProbeOpen(ctx, &handle)) {
        return;
    }
    // Zeroed first, so the _valid flag of any optional field not filled in below stays 0.
    QMI_LOC_START_REQ_MSG start{};
    start.session_id = kSessionId;
    start.fix_recurrence_valid = 1;
    start.fix_recurrence = 1;  // periodic
    start.min_interval_valid = 1;
    start.min_interval = kFixIntervalMs;
    locClientStatusEnumType status = locClientSendReq(handle, QMI_LOC_START, &start);
    if (status == LOC_CLIENT_SUCCESS) {
        const HANDLE waits[] = {ctx->stopEvent, ctx->reportEvent};
        // Result 0 is the stop event, 1 the report. If both are set the lower index wins, so a D0
        // exit is traced as "no position report", just like the timeout after 10 s.
        if (WaitForMultipleObjects(2, waits, FALSE, kReportWaitMs) == WAIT_OBJECT_0 + 1) {
            ProbeTraceReport(ctx->report);
        } else {
            TraceEvents(TRACE_LEVEL_WARNING, kTraceFlag, "no position report");
        }
        const QMI_LOC_U8_MSG stop{kSessionId};
        // Reuses `status`, so the one check below covers a failed start, which skips this block,
        // as well as a failed stop. The session id must be the one given at start.
        status = locClientSendReq(handle, QMI_LOC_STOP, &stop);
    }
    if (status != LOC_CLIENT_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, kTraceFlag, "fix session request failed: status %u", status);
    }
    locClientClose(&handle);
}

// The framework calls this before D0 entry and calls release-hardware after D0 exit, so the
// transport is registered whenever the work item runs.
NTSTATUS ProbeEvtPrepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST)
{
    qmux_xport_register(device);
    return STATUS_SUCCESS;
}

NTSTATUS ProbeEvtReleaseHardware(WDFDEVICE, WDFCMRESLIST)
{
    qmux_xport_unregister();
    return STATUS_SUCCESS;
}

NTSTATUS ProbeEvtD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE)
{
    PROBE_CONTEXT* ctx = ProbeGetContext(device);
    // Both events are manual-reset and the last D0 exit left stopEvent set. Without the resets a
    // second run would give up after its first failed open, or take an old report as new. All
    // three are cleared before the enqueue, while no work item is running.
    ResetEvent(ctx->stopEvent);
    ResetEvent(ctx->reportEvent);
    ctx->haveReport = 0;
    WdfWorkItemEnqueue(ctx->work);
    return STATUS_SUCCESS;
}

NTSTATUS ProbeEvtD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE)
{
    PROBE_CONTEXT* ctx = ProbeGetContext(device);
    // Must come before the flush, which waits for the work item to return; otherwise D0 exit could
    // sit through the open retries or the 10 s report wait.
    SetEvent(ctx->stopEvent);
    WdfWorkItemFlush(ctx->work);
    return STATUS_SUCCESS;
}

// Also runs when ProbeEvtDeviceAdd fails after creating the device. The framework zeroes the
// context, so an event that was never created is null here.
void ProbeEvtDeviceCleanup(WDFOBJECT object)
{
    PROBE_CONTEXT* ctx = ProbeGetContext(object);
    if (ctx->stopEvent != nullptr) {
        CloseHandle(ctx->stopEvent);
    }
    if (ctx->reportEvent != nullptr) {
        CloseHandle(ctx->reportEvent);
    }
}

NTSTATUS ProbeEvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = ProbeEvtPrepareHardware;
    pnp.EvtDeviceReleaseHardware = ProbeEvtReleaseHardware;
    pnp.EvtDeviceD0Entry = ProbeEvtD0Entry;
    pnp.EvtDeviceD0Exit = ProbeEvtD0Exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, PROBE_CONTEXT);
    attributes.EvtCleanupCallback = ProbeEvtDeviceCleanup;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PROBE_CONTEXT* ctx = ProbeGetContext(device);
    // Manual-reset and initially unset: once signalled, stopEvent satisfies each later wait until
    // the next D0 entry.
    ctx->stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ctx->reportEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ctx->stopEvent == nullptr || ctx->reportEvent == nullptr) {
        // Nothing is closed here; the cleanup callback closes whichever event was created.
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, ProbeEvtWorkItem);
    WDF_OBJECT_ATTRIBUTES workAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&workAttributes);
    // The work item finds its context through this parent, and is deleted along with the device.
    workAttributes.ParentObject = device;
    return WdfWorkItemCreate(&config, &workAttributes, &ctx->work);
}

void ProbeEvtDriverUnload(WDFDRIVER)
{
    WPP_CLEANUP_NAMED();
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    WPP_INIT_TRACING_NAMED("locprobe", &kControlGuid, 1, TRUE);
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, ProbeEvtDeviceAdd);
    config.EvtDriverUnload = ProbeEvtDriverUnload;
    NTSTATUS status = WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        // Unload is not called for a driver whose DriverEntry fails, so tracing has to be ended
        // here.
        WPP_CLEANUP_NAMED();
    }
    return status;
}
