// The operating system's side of the network adapter extension, for tests
// and the main program: what each adapter's driver declared, and the
// host's changes to its offloads.
#pragma once

#include <netadapter/netadaptercx.h>

#include <optional>
#include <vector>

namespace plat::netadapter {

struct AdapterView {
    WDFDEVICE device = nullptr;
    ULONG sessionId = 0;
    bool started = false;
    std::optional<NET_ADAPTER_LINK_LAYER_CAPABILITIES> linkLayer;
    ULONG mtu = 0;
    std::optional<NET_ADAPTER_LINK_LAYER_ADDRESS> permanentAddress;
    std::optional<NET_ADAPTER_LINK_LAYER_ADDRESS> currentAddress;
    std::optional<NET_ADAPTER_TX_CAPABILITIES> tx;
    std::optional<NET_ADAPTER_RX_CAPABILITIES> rx;
    std::optional<NET_ADAPTER_OFFLOAD_CHECKSUM_CAPABILITIES> checksum;
    std::optional<NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES> wakeMediaChange;
    std::optional<NET_ADAPTER_WAKE_BITMAP_CAPABILITIES> wakeBitmap;
    std::optional<NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES> wakePacketFilter;
};
// The adapter as its driver declared it; nothing once it is gone.
std::optional<AdapterView> View(NETADAPTER adapter);
// The device's live adapters, oldest first.
std::vector<NETADAPTER> AdaptersOf(WDFDEVICE device);

// The host offloads these checksums from now on: the driver's set-checksum
// callback is told, limited to what it offered. FALSE when the adapter is
// gone or offers no checksum offload.
bool SetChecksumOffload(NETADAPTER adapter, bool ipv4, bool tcp, bool udp);

}  // namespace plat::netadapter
