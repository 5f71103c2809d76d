// The network adapter class extension as its client drivers see it. A client
// configures the device init for the extension before WdfDeviceCreate; the
// adapter and its queues follow with the data path.
#pragma once

#include <wdf/wdf.h>

struct NETADAPTER__;
using NETADAPTER = NETADAPTER__*;
// What the extension hands a client when it asks it to create an adapter.
struct NETADAPTER_INIT;

// Makes the device a network device; call in EvtDriverDeviceAdd before
// WdfDeviceCreate (and before the mobile broadband extension's own call).
NTSTATUS NetDeviceInitConfig(PWDFDEVICE_INIT deviceInit);
