// The table of open handles of the GNSS device: one entry per file object,
// with the fact whether that handle started the running fix session.
#pragma once

#include <wdf/wdf.h>

#include <atomic>

struct GPS_CLIENT_ENTRY {
    WDFFILEOBJECT FileObject;  // NULL: free
    ULONG OwnsFixSession;
};
static_assert(sizeof(GPS_CLIENT_ENTRY) == 16);

extern GPS_CLIENT_ENTRY* GpsClientTable;  // NULL: absent
extern WDFMEMORY GpsClientTableMemory;
extern WDFWAITLOCK GpsClientTableLock;
extern std::atomic<LONG> GpsOpenCount;

// Allocates the table for GpsMaxConnectCount entries; a count whose table
// size does not fit in 32 bits falls back to the default.
NTSTATUS GpsClientTableCreate();
// Frees the table with the device (its entries outlive a de-initialisation).
void GpsClientTableDelete();

NTSTATUS GpsClientTableAdd(WDFFILEOBJECT file);
NTSTATUS GpsClientTableRemove(WDFFILEOBJECT file);
