// The network face of the machine's Wi-Fi adapter: an 802.11 interface
// (IfType 71, native 802.11 medium, its MAC, LUID and IPv4 and IPv6 indexes)
// that connects to an access point (SSID, BSSID) and disconnects, with IPv4
// and IPv6 addresses, DNS servers, gateways and their link-layer addresses.
// Each change goes to IP Helper and the WLAN service, whose registered
// notifications hear of it. Knobs make IP Helper and the WLAN API misbehave
// (plat::network::Faults) and fire storms of notifications.
//
// It keeps an adapter record of its own (index, MAC, description); the Wi-Fi
// driver's adapter/link record of the coexistence side can take it over.
#pragma once

#include <plat/network.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class WifiNetwork {
public:
    struct Adapter {
        std::uint32_t index = 12;
        std::uint32_t ipv6Index = 13;
        std::array<std::uint8_t, 6> mac{0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
        std::u16string description = u"Simulated Wi-Fi adapter";
    };
    struct Connection {
        std::string ssid = "SimNet";
        std::array<std::uint8_t, 6> bssid{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
        std::vector<plat::network::Address> unicast, dns, gateways;
        // Link-layer addresses the neighbour cache resolves (gateways, ...).
        std::vector<plat::network::Neighbor> neighbors;
    };

    // The adapter appears, disconnected.
    explicit WifiNetwork(Adapter adapter);
    ~WifiNetwork();  // the adapter goes
    WifiNetwork(const WifiNetwork&) = delete;
    WifiNetwork& operator=(const WifiNetwork&) = delete;

    // Associates and takes the connection's addresses (one change).
    void Connect(const Connection& connection);
    void Disconnect();
    // Connected: the addresses change (added and removed ones notified).
    void SetUnicast(std::vector<plat::network::Address> unicast);
    // `count` parameter notifications of the interface without a change.
    void Storm(unsigned count);

    const Adapter& Info() const { return adapter_; }
    std::uint64_t Luid() const;

private:
    plat::network::Interface Record() const;

    const Adapter adapter_;
    mutable std::mutex lock_;
    bool connected_ = false;
    Connection connection_;
};

}  // namespace sim
