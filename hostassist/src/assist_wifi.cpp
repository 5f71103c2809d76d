// The Wi-Fi availability monitor's entry points: the jobs and registrations
// the machinery runs. They trace and succeed until the monitor is built on them.
#include "assist_device.h"

void AssistWifiReportJob(PVOID, ULONG_PTR, ULONG_PTR) {
    TraceEvents(TRACE_LEVEL_VERBOSE, kTraceWifi, "Wi-Fi report: not reported yet");
}

DWORD AssistRegisterIpInterfaceNotification(WDFDEVICE) {
    TraceEvents(TRACE_LEVEL_VERBOSE, kTraceWifi, "IP interface notification: not registered yet");
    return NO_ERROR;
}

DWORD AssistRegisterUnicastAddressNotification(WDFDEVICE) {
    TraceEvents(TRACE_LEVEL_VERBOSE, kTraceWifi, "unicast address notification: not registered yet");
    return NO_ERROR;
}

void AssistCancelNotifications(ASSIST_STATE* state) {
    state->IpInterfaceNotification = nullptr;
    state->UnicastAddressNotification = nullptr;
    state->RecheckTimer = nullptr;
}
