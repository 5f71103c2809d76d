// The Wi-Fi driver's interfaces: Configuration Manager notifications for
// both classes, the lookup of each class's first interface, and the start
// and stop jobs that follow them.
#include "coex_device.h"

#include <vector>

// These two GUIDs also tell the types apart throughout the file: code that takes a class compares
// it with the first one.
const GUID kCoexWifiType1Interface = {0x9B4A1918, 0x78C7, 0x4148, {0x8E, 0xB5, 0x2E, 0x58, 0x0F, 0x5B, 0xA5, 0x30}};
const GUID kCoexWifiType2Interface = {0xB53A9DB7, 0x1343, 0x4C7F, {0xB7, 0xBC, 0x25, 0x1B, 0x03, 0xDD, 0x8E, 0x35}};

namespace {

// Any class that is not type 1 is treated as type 2, so callers must pass one of the two GUIDs
// above.
bool IsType1(const GUID& interfaceClass) { return interfaceClass == kCoexWifiType1Interface; }

// The callback's context is the WDFDEVICE, not ctx; Notify gets the context back from it. A
// failure gives NULL, which CoexUnregisterNotifications skips, and the other class still works.
HCMNOTIFICATION Register(nrcoex_mgr_context_type* ctx, const GUID& interfaceClass, PCM_NOTIFY_CALLBACK callback) {
    CM_NOTIFY_FILTER filter;
    RtlZeroMemory(&filter, sizeof filter);
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid = interfaceClass;
    HCMNOTIFICATION handle = nullptr;
    const CONFIGRET cr = CM_Register_Notification(&filter, ctx->Device, callback, &handle);
    if (cr != CR_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, kTraceDevice, "type %u notifications not registered: CR %#x",
                    IsType1(interfaceClass) ? 1u : 2u, cr);
        return nullptr;
    }
    return handle;
}

// The class's present interfaces into `list` (kCoexListChars characters).
// FALSE for a failure, an empty list or one too long for the buffer.
BOOL ReadInterfaceList(const GUID& interfaceClass, std::vector<WCHAR>& list) {
    // A copy, because the Configuration Manager functions take a pointer to a non-const GUID.
    GUID g = interfaceClass;
    for (;;) {
        ULONG length = 0;
        CONFIGRET cr = CM_Get_Device_Interface_List_SizeW(&length, &g, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
        if (cr != CR_SUCCESS) return FALSE;
        // The vector has a fixed size and is not enlarged, so a longer list is refused before it
        // is read.
        if (length > kCoexListChars) {
            TraceEvents(TRACE_LEVEL_WARNING, kTraceDevice, "interface list of %u characters: longer than %u",
                        length, kCoexListChars);
            return FALSE;
        }
        cr = CM_Get_Device_Interface_ListW(&g, nullptr, list.data(), kCoexListChars,
                                           CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
        // The list outgrew the buffer between the two calls. Asking for the size again either ends
        // in the too-long case above or, if the list shrank, reads it.
        if (cr == CR_BUFFER_SMALL) continue;  // it grew since the size was asked
        // An empty list still holds a terminator, so success alone proves nothing: there must be
        // at least two characters and a first one that is not 0.
        return cr == CR_SUCCESS && length >= 2 && list[0] != 0;
    }
}

// A removal of the class's interface. Type 1 takes the COEX client with it;
// the last interface takes the target and the clients.
void OnRemoval(nrcoex_mgr_context_type* ctx, bool type1) {
    InterlockedExchange(type1 ? &ctx->Type1Present : &ctx->Type2Present, 0);
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceDevice, "type %u interface removed", type1 ? 1u : 2u);
    // Released on this thread rather than by a job. The stop job may come to the same client
    // later, but CoexReleaseClient finds it already released and leaves it alone.
    if (type1) CoexReleaseClient(&ctx->Clients[CoexSlotCoex]);
    // Exchanging 0 for 0 changes nothing; it is an atomic read of the other type's flag, which the
    // other callback may be writing.
    if (InterlockedCompareExchange(type1 ? &ctx->Type2Present : &ctx->Type1Present, 0, 0) != 0) return;
    CoexQueueJob(ctx, CoexCloseTargetJob);
    CoexQueueJob(ctx, CoexStopJob);
}

// The flag set here is provisional: CoexLookupWifiInterface clears it and sets it again only when
// it finds a usable link. The start job is queued either way.
void OnArrival(nrcoex_mgr_context_type* ctx, const GUID& interfaceClass) {
    const bool type1 = IsType1(interfaceClass);
    InterlockedExchange(type1 ? &ctx->Type1Present : &ctx->Type2Present, 1);
    CoexLookupWifiInterface(ctx, interfaceClass);
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceDevice, "type %u interface arrived", type1 ? 1u : 2u);
    CoexForgetDeviceRemoved(ctx);
    CoexQueueJob(ctx, CoexStartJob);
    // A loop the Wi-Fi device's removal ended starts again.
    if (ctx->EntryPresent) CoexQueueJob(ctx, Coex5GHzDecisionJob);
}

// The class comes from whichever callback ran, not from the event data. Only arrival and removal
// are acted on; other actions just get a failure code back.
DWORD Notify(const GUID& interfaceClass, PVOID context, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA eventData) {
    if (context == nullptr) return ERROR_SUCCESS;
    if (eventData == nullptr || eventData->FilterType != CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE)
        return ERROR_WRITE_PROTECT;
    nrcoex_mgr_context_type* ctx = CoexGetContext(static_cast<WDFDEVICE>(context));
    switch (action) {
    case CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL: OnArrival(ctx, interfaceClass); return ERROR_SUCCESS;
    case CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL: OnRemoval(ctx, IsType1(interfaceClass)); return ERROR_SUCCESS;
    default: return static_cast<DWORD>(STATUS_UNSUCCESSFUL);
    }
}

}  // namespace

// One callback for each class, so the callback that runs already tells which type changed.
DWORD CALLBACK CoexWifiType1Callback(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                                     PCM_NOTIFY_EVENT_DATA eventData, DWORD) {
    return Notify(kCoexWifiType1Interface, context, action, eventData);
}

DWORD CALLBACK CoexWifiType2Callback(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                                     PCM_NOTIFY_EVENT_DATA eventData, DWORD) {
    return Notify(kCoexWifiType2Interface, context, action, eventData);
}

// A callback can run before its handle is stored here. That is fine, as the callbacks ignore their
// handle argument.
void CoexRegisterNotifications(nrcoex_mgr_context_type* ctx) {
    ctx->Type1Notification = Register(ctx, kCoexWifiType1Interface, CoexWifiType1Callback);
    ctx->Type2Notification = Register(ctx, kCoexWifiType2Interface, CoexWifiType2Callback);
}

// Waits for a callback that is running.
void CoexUnregisterNotifications(nrcoex_mgr_context_type* ctx) {
    // CM_Unregister_Notification waits for callbacks in progress, so this must not be called from
    // one of them. Setting each handle to NULL keeps a second call harmless and tells the release
    // callback that nothing is left running.
    for (HCMNOTIFICATION* handle : {&ctx->Type1Notification, &ctx->Type2Notification}) {
        if (*handle != nullptr) CM_Unregister_Notification(*handle);
        *handle = nullptr;
    }
}

// Takes only the first interface of the class. The presence flag ends at 1 only if every step
// succeeded.
BOOL CoexLookupWifiInterface(nrcoex_mgr_context_type* ctx, const GUID& interfaceClass) {
    const bool type1 = IsType1(interfaceClass);
    volatile LONG* present = type1 ? &ctx->Type1Present : &ctx->Type2Present;
    // Cleared first, so each early return below leaves the type marked absent.
    InterlockedExchange(present, 0);
    std::vector<WCHAR> list(kCoexListChars);
    if (!ReadInterfaceList(interfaceClass, list)) return FALSE;
    // The list is a run of strings that each end in 0, so wcslen stops at the end of the first
    // one.
    const size_t length = wcslen(list.data());
    // The buffer size includes the terminator: the longest link accepted has kCoexLinkChars - 1
    // characters, and the copy of length + 1 then fills the buffer exactly.
    if (length >= kCoexLinkChars) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceDevice, "type %u link of %zu characters: longer than %u",
                    type1 ? 1u : 2u, length, kCoexLinkChars - 1);
        return FALSE;
    }
    EnterCriticalSection(&ctx->LinkLock);
    PWSTR link = type1 ? ctx->Type1Link : ctx->Type2Link;
    // The pointer is NULL before AllocateLinks and after FreeLinks, hence the test inside the
    // lock.
    if (link != nullptr) RtlCopyMemory(link, list.data(), (length + 1) * sizeof(WCHAR));
    LeaveCriticalSection(&ctx->LinkLock);
    InterlockedExchange(present, 1);
    return TRUE;
}

// May run again while everything is open, since D0 entry, arrivals and the QMI error callback all
// queue it. It can block the worker for a long time, because CoexOpenClients waits for each
// service that has no client yet.
void CoexStartJob(PVOID context, ULONG_PTR, ULONG_PTR) {
    auto* ctx = static_cast<nrcoex_mgr_context_type*>(context);
    // The transport is registered before any client is opened, and the flag keeps repeated start
    // jobs from registering it twice.
    if (ctx->TransportRegistered == 0) {
        qmux_xport_register(ctx->Device);
        ctx->TransportRegistered = 1;
    }
    const ULONG open = CoexOpenClients(ctx);
    // The result has one bit for each slot, so one open service is set up even if the other is
    // missing. The current network is queued ahead of the registration that brings later changes.
    if (open & (1u << CoexSlotNas)) {
        CoexQueueJob(ctx, CoexSendServingPlmnJob);
        CoexQueueJob(ctx, CoexRegisterNasIndicationsJob);
    }
    if (open & (1u << CoexSlotCoex)) CoexQueueJob(ctx, CoexRegisterCoexIndicationsJob);
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceWorkerJobs, "start job done: NAS %s, COEX %s",
                (open & (1u << CoexSlotNas)) ? "open" : "closed", (open & (1u << CoexSlotCoex)) ? "open" : "closed");
}

// Ignores its last two arguments, so CoexStopWorker can also call it directly. After a stop with
// nothing open it only traces.
void CoexStopJob(PVOID context, ULONG_PTR, ULONG_PTR) {
    auto* ctx = static_cast<nrcoex_mgr_context_type*>(context);
    // The clients go before the transport they talk through. Clearing the flag afterwards lets the
    // next start job register the transport again.
    CoexReleaseClients(ctx);
    if (ctx->TransportRegistered == 1) {
        qmux_xport_unregister();
        ctx->TransportRegistered = 0;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceWorkerJobs, "stop job done");
}
