// What every LOC client of the driver shares: the open-retry policy and the
// conversion of LOC statuses to NTSTATUS values.
#include "gnss_power.h"
#include "gnss_trace.h"
#include "services.h"

// Runs the life of a LOC client for the modules that own the handle: open, stop its events, close.
// The open loops until it succeeds, runs out of attempts or sees the device going down, and the
// GpsRetryEnd result tells the caller which. Closing empties the caller's atomic handle, so the
// events have to be deregistered before it. The status mapping is a plain switch with no shared
// state.
GpsRetryEnd GpsOpenLocClientWithRetry(FDO_DATA* fdo, const char* name, locClientEventMaskType mask,
                                      const locClientCallbacksType* callbacks, locClientHandleType* handle,
                                      void* cookie) {
    for (ULONG attempt = 1;; ++attempt) {
        const locClientStatusEnumType status = locClientOpen(mask, callbacks, handle, cookie);
        if (status == LOC_CLIENT_SUCCESS) {
            GNSS_TRACE(TRACE_LEVEL_INFORMATION, "%s LOC client open, events 0x%llx (attempt %u)", name,
                       static_cast<unsigned long long>(mask), attempt);
            return GpsRetryEnd::Opened;
        }
        GNSS_TRACE(TRACE_LEVEL_WARNING, "%s LOC client open attempt %u of %u: status %u", name, attempt,
                   MaxLocClientOpenRetryCount, status);
        // Tested after a failed open, so a limit of 0 still gives one attempt, and with a limit of
        // 3 the third failure returns without another delay.
        if (attempt >= MaxLocClientOpenRetryCount) return GpsRetryEnd::AttemptsUsed;
        if (GpsCurrentPowerState >= WdfPowerDeviceD3Final) return GpsRetryEnd::Stopped;
        // The exit event doubles as the delay: a signal ends the wait early, while a timeout leads
        // on to the checks below.
        if (WaitForSingleObject(GpsEvent(fdo, GpsExitEventIndex), MaxLocClientOpenRetryDelay) == WAIT_OBJECT_0) {
            return GpsRetryEnd::ExitSignalled;
        }
        // The device may have left D0 during the wait, so its state is read again before another
        // open.
        if (GpsCurrentPowerState >= WdfPowerDeviceD3Final || fdo->InD0 == 0 || fdo->DevState == GpsDevQueryRemove) {
            return GpsRetryEnd::Stopped;
        }
    }
}

bool GpsDeregisterLocEvents(const char* name, locClientHandleType handle) {
    if (handle == nullptr) return false;
    // The zero-filled request names no events.
    const QMI_LOC_REG_EVENTS_REQ_MSG none{};
    const locClientStatusEnumType status = locClientSendReq(handle, QMI_LOC_REG_EVENTS, &none);
    GNSS_TRACE(TRACE_LEVEL_INFORMATION, "%s LOC client: events deregistered, status %u", name, status);
    return status == LOC_CLIENT_SUCCESS;
}

void GpsCloseLocClient(const char* name, std::atomic<locClientHandleType>& handle) {
    // The exchange hands the handle to one caller only; a second close finds null and returns.
    locClientHandleType closing = handle.exchange(nullptr);
    if (closing == nullptr) return;
    locClientClose(&closing);
    GNSS_TRACE(TRACE_LEVEL_INFORMATION, "%s LOC client closed", name);
}

// Codes outside 0 to 9 become STATUS_INTERNAL_ERROR; 1 and 6 share a result, as do 2 and 7.
NTSTATUS GpsLocStatusToNtStatus(ULONG locStatus) {
    switch (locStatus) {
    case 0:
        return STATUS_SUCCESS;
    case 1:
    case 6:
        return static_cast<NTSTATUS>(0xC0150026);
    case 2:
    case 7:
        return STATUS_NOT_SUPPORTED;
    case 3:
        return STATUS_INVALID_PARAMETER;
    case 4:
        return static_cast<NTSTATUS>(0x80000011);
    case 5:
        return STATUS_DEVICE_OFF_LINE;
    case 8:
        return STATUS_NO_MEMORY;
    case 9:
        return static_cast<NTSTATUS>(0xC0000044);
    default:
        return STATUS_INTERNAL_ERROR;
    }
}
