/*
 * Publishes a simulated Wi-Fi adapter as an interface record of the platform. Construction puts a
 * disconnected record and destruction removes it by index. Connect, Disconnect and SetUnicast
 * change the stored state, rebuild the whole record from it and put it again, holding lock_ until
 * the put returns so that records go out in the order of the changes.
 */
#include <sim/wifi_network.h>

#include "sim_trace.h"

namespace sim {

WifiNetwork::WifiNetwork(Adapter adapter) : adapter_(std::move(adapter)) {
    plat::network::PutInterface(Record());
}

WifiNetwork::~WifiNetwork() { plat::network::RemoveInterface(adapter_.index); }

std::uint64_t WifiNetwork::Luid() const {
    // The interface type fills the bits from 48 up and the index bits 24 to 47: index 5 gives
    // 0x0047000005000000. The mask keeps a larger index out of the type.
    return (std::uint64_t{71} << 48) | (std::uint64_t{adapter_.index & 0xFFFFFF} << 24);
}

plat::network::Interface WifiNetwork::Record() const {
    plat::network::Interface i;
    i.index = adapter_.index;
    i.ipv6Index = adapter_.ipv6Index;
    i.ifType = 71;
    i.physicalMedium = 9;
    i.physicalAddress.assign(adapter_.mac.begin(), adapter_.mac.end());
    i.description = adapter_.description;
    i.alias = u"Wi-Fi";
    i.connected = connected_;
    if (connected_) {
        i.unicast = connection_.unicast;
        i.dns = connection_.dns;
        i.gateways = connection_.gateways;
        i.neighbors = connection_.neighbors;
        for (const auto& a : connection_.unicast)  // the interface's own addresses resolve to its MAC
            i.neighbors.push_back({a, i.physicalAddress});
        i.wlanConnected = true;
        i.ssid = connection_.ssid;
        i.bssid = connection_.bssid;
    }
    return i;
}

void WifiNetwork::Connect(const Connection& connection) {
    std::lock_guard l(lock_);
    connected_ = true;
    connection_ = connection;
    detail::Trace(TRACE_LEVEL_INFORMATION, "Wi-Fi: connected to \"%s\", %zu address(es)", connection.ssid.c_str(),
                  connection.unicast.size());
    plat::network::PutInterface(Record());
}

void WifiNetwork::Disconnect() {
    std::lock_guard l(lock_);
    connected_ = false;
    detail::Trace(TRACE_LEVEL_INFORMATION, "Wi-Fi: disconnected");
    plat::network::PutInterface(Record());
}

void WifiNetwork::SetUnicast(std::vector<plat::network::Address> unicast) {
    std::lock_guard l(lock_);
    // While disconnected the addresses are stored but Record leaves them out, and the next Connect
    // replaces them with its own.
    connection_.unicast = std::move(unicast);
    plat::network::PutInterface(Record());
}

void WifiNetwork::Storm(unsigned count) {
    for (unsigned n = 0; n < count; ++n) plat::network::Touch(adapter_.index);
}

}  // namespace sim
