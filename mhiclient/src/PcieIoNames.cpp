// Printable names of the values the library and its clients trace.
#include "PcieIoInternal.h"

// The numeric value of the state is the index, so the table must keep the order of the enum, and a
// new state goes in at its own position. The returned pointers refer to string literals, which
// outlive the local array.
PCSTR PcieIoGetDeviceStateName(PCIEIO_DEVICE_STATE state) {
    constexpr PCSTR names[] = {
        "PCIEIO_DEVICE_STATE_INVALID", "PCIEIO_DEVICE_STATE_PBL",   "PCIEIO_DEVICE_STATE_SBL",
        "PCIEIO_DEVICE_STATE_AMSS",    "PCIEIO_DEVICE_STATE_RDDM",  "PCIEIO_DEVICE_STATE_WFW",
        "PCIEIO_DEVICE_STATE_PT",      "PCIEIO_DEVICE_STATE_EDL",   "PCIEIO_DEVICE_STATE_FP",
        "PCIEIO_DEVICE_STATE_UEFI",    "PCIEIO_DEVICE_STATE_ERROR", "PCIEIO_DEVICE_STATE_LINK_DOWN",
    };
    // The table has 12 entries: values 0 to 11 give a name, and 12 or more takes the fallback
    // instead of reading past the end.
    return state < RTL_NUMBER_OF(names) ? names[state] : "PCIEIO_DEVICE_STATE_OUT_OF_BOUND";
}

PCSTR PcieIoEeToString(ULONG executionEnvironment) { return MhiExecEnvName(executionEnvironment); }

PCSTR PcieIoMhiStatusToString(LONG status) { return MhiStatusName(status); }

PCSTR PcieIoStatusToString(NTSTATUS status) {
    struct Entry {
        NTSTATUS Value;
        PCSTR Name;
    };
    static constexpr Entry names[] = {
        {STATUS_SUCCESS, "STATUS_SUCCESS"},
        {STATUS_TIMEOUT, "STATUS_TIMEOUT"},
        {PCIEIO_STATUS_ALL_POSTED, "PCIEIO_STATUS_ALL_POSTED"},
        {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
        {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
        {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
        {STATUS_INVALID_BUFFER_SIZE, "STATUS_INVALID_BUFFER_SIZE"},
        {STATUS_CANCELLED, "STATUS_CANCELLED"},
        {STATUS_MEMORY_NOT_ALLOCATED, "STATUS_MEMORY_NOT_ALLOCATED"},
        {STATUS_REQUEST_NOT_ACCEPTED, "STATUS_REQUEST_NOT_ACCEPTED"},
        {STATUS_REQUEST_ABORTED, "STATUS_REQUEST_ABORTED"},
        {STATUS_REQUEST_CANCELED, "STATUS_REQUEST_CANCELED"},
        {STATUS_INVALID_THREAD, "STATUS_INVALID_THREAD"},
        {STATUS_CANNOT_ABORT_TRANSACTIONS, "STATUS_CANNOT_ABORT_TRANSACTIONS"},
    };
    // Status values are too sparse to serve as an index, so the entries are compared for an exact
    // match. A code that is not in the table still yields a printable string, never null, so
    // callers can pass the result straight to a trace.
    for (const Entry& entry : names)
        if (entry.Value == status) return entry.Name;
    return "STATUS_OUT_OF_BOUND";
}
