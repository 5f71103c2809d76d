// The client table: filled by the device's file create and emptied by its
// close, always under the client-table lock.
#include "client_table.h"

#include "gnss_device.h"
#include "gnss_trace.h"
#include "registry.h"

GPS_CLIENT_ENTRY* GpsClientTable = nullptr;
WDFMEMORY GpsClientTableMemory = nullptr;
WDFWAITLOCK GpsClientTableLock = nullptr;
std::atomic<LONG> GpsOpenCount{0};

NTSTATUS GpsClientTableCreate() {
    // MAXCONNECTCNT x 16 must not wrap: 0x10000001 would give a 16-byte
    // table that the opens after the first would overrun.
    if (GpsMaxConnectCount > 0xFFFFFFFFu / sizeof(GPS_CLIENT_ENTRY)) {
        GNSS_TRACE(TRACE_LEVEL_WARNING, "MAXCONNECTCNT 0x%x does not fit: %u entries", GpsMaxConnectCount,
                   GPS_DEFAULT_MAX_CONNECT_COUNT);
        GpsMaxConnectCount = GPS_DEFAULT_MAX_CONNECT_COUNT;
    }
    const ULONG bytes = GpsMaxConnectCount * static_cast<ULONG>(sizeof(GPS_CLIENT_ENTRY));
    void* table = GpsAllocRegistryStringBuffer(&GpsClientTableMemory, NonPagedPoolNx, bytes, GPS_POOL_TAG);
    if (table == nullptr) return STATUS_UNSUCCESSFUL;
    RtlZeroMemory(table, bytes);
    GpsClientTable = static_cast<GPS_CLIENT_ENTRY*>(table);
    GpsOpenCount = 0;
    return WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &GpsClientTableLock);
}

void GpsClientTableDelete() {
    GpsClientTable = nullptr;
    GpsFreeRegistryStringBuffer(&GpsClientTableMemory);
    if (GpsClientTableLock != nullptr) WdfObjectDelete(GpsClientTableLock);
    GpsClientTableLock = nullptr;
    GpsOpenCount = 0;
}

NTSTATUS GpsClientTableAdd(WDFFILEOBJECT file) {
    if (GpsClientTable == nullptr) return STATUS_OPEN_FAILED;
    NTSTATUS status = STATUS_OPEN_FAILED;
    WdfWaitLockAcquire(GpsClientTableLock, nullptr);
    if (static_cast<ULONG>(GpsOpenCount.load()) < GpsMaxConnectCount) {
        for (ULONG i = 0; i < GpsMaxConnectCount; ++i) {
            if (GpsClientTable[i].FileObject != nullptr) continue;
            GpsClientTable[i] = {file, 0};
            ++GpsOpenCount;
            status = STATUS_SUCCESS;
            break;
        }
    }
    WdfWaitLockRelease(GpsClientTableLock);
    GNSS_TRACE(TRACE_LEVEL_INFORMATION, "handle %p opened: %!STATUS!, %d open", file, status, GpsOpenCount.load());
    return status;
}

NTSTATUS GpsClientTableRemove(WDFFILEOBJECT file) {
    if (GpsClientTable == nullptr) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_NOT_FOUND;
    WdfWaitLockAcquire(GpsClientTableLock, nullptr);
    for (ULONG i = 0; i < GpsMaxConnectCount; ++i) {
        if (GpsClientTable[i].FileObject != file) continue;
        // The fix session the handle owns and the distance tracking that
        // ends with the last handle are the fix engine's to stop.
        GpsClientTable[i] = {nullptr, 0};
        --GpsOpenCount;
        status = STATUS_SUCCESS;
        break;
    }
    WdfWaitLockRelease(GpsClientTableLock);
    GNSS_TRACE(TRACE_LEVEL_INFORMATION, "handle %p closed, %d open", file, GpsOpenCount.load());
    return status;
}
