// The network adapter extension's record of each adapter: what its driver
// declared, whether it started, and the mobile broadband session it carries.
// Guarded by the extensions' lock (netcx::Lock()).
#pragma once

#include <plat/netadapter.h>


// What the extension hands a driver asking it for an adapter.
struct NETADAPTER_INIT {
    WDFDEVICE device = nullptr;
    ULONG sessionId = 0;
    NET_ADAPTER_DATAPATH_CALLBACKS datapath{};
    NETADAPTER created = nullptr;
};

namespace netcx {

struct OffloadState {
    BOOLEAN ipv4 = FALSE;
    BOOLEAN tcp = FALSE;
    BOOLEAN udp = FALSE;
};

struct AdapterRecord {
    NETADAPTER adapter = nullptr;
    bool mbbInitialized = false;
    NET_ADAPTER_DATAPATH_CALLBACKS datapath{};
    OffloadState offload;  // what the host offloads now
    plat::netadapter::AdapterView view;  // device, session, start and what the driver declared
};

// The live adapter's record (Lock() held), or NULL with a fault naming `function`.
AdapterRecord* FindAdapter(NETADAPTER adapter, const char* function);

}  // namespace netcx

