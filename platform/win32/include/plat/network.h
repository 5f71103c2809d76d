// The machine's network interfaces as IP Helper and the WLAN service report
// them. The simulated machine describes them (sim's network environment and
// its Wi-Fi adapter); IP Helper's tables, its change notifications and the
// WLAN API read them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace plat::network {

// An IPv4 (first 4 bytes, network order) or IPv6 address.
struct Address {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    std::uint8_t prefixLength = 0;  // unicast addresses: the on-link prefix
    bool operator==(const Address&) const = default;
};
Address V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint8_t prefix = 24);
// Eight 16-bit groups, most significant first.
Address V6(std::array<std::uint16_t, 8> groups, std::uint8_t prefix = 64);

// A link-layer address the neighbour cache resolves an address to.
struct Neighbor {
    Address address;
    std::vector<std::uint8_t> physicalAddress;
};

struct Interface {
    std::uint32_t index = 0;           // interface index (IPv4), never 0
    std::uint32_t ipv6Index = 0;       // IPv6 interface index; 0: the same as index
    std::uint16_t ifType = 6;          // IANA interface type: 6 Ethernet, 71 IEEE 802.11
    std::uint32_t physicalMedium = 0;  // NDIS physical medium: 9 native 802.11, 14 802.3
    std::vector<std::uint8_t> physicalAddress;
    std::u16string alias;
    std::u16string description;
    bool connected = true;
    // The IP layer: unicast addresses in the order the system lists them,
    // DNS servers, gateways, and what the neighbour cache can resolve.
    std::vector<Address> unicast, dns, gateways;
    std::vector<Neighbor> neighbors;
    // The WLAN service's view of an 802.11 interface.
    bool wlanConnected = false;
    std::string ssid;
    std::array<std::uint8_t, 6> bssid{};
};

// Replaces the whole set (the order is the order the tables list them in),
// without notifications: the machine's starting configuration.
void SetInterfaces(std::vector<Interface> interfaces);
std::vector<Interface> Interfaces();

// A change of the running machine: the interface of that index is added,
// replaced or removed, and the registered IP Helper notifications hear of
// it on their own threads (interface rows of both families; unicast
// addresses added and deleted).
void PutInterface(const Interface& interface);
void RemoveInterface(std::uint32_t index);
// A parameter notification of the interface's rows without a change.
void Touch(std::uint32_t index);

// Knobs, the next calls misbehave: GetAdaptersAddresses answers
// ERROR_BUFFER_OVERFLOW `overflowReplies` times (as if adapters appeared
// between the size query and the fill); the WLAN calls fail with the error
// given (0: they do not); registrations of change notifications fail
// `failedRegistrations` times.
struct Faults {
    unsigned overflowReplies = 0;
    std::uint32_t wlanOpenError = 0;
    std::uint32_t wlanEnumError = 0;
    std::uint32_t wlanQueryError = 0;
    unsigned failedRegistrations = 0;
};
void SetFaults(const Faults& faults);
Faults CurrentFaults();
// While held, WLAN queries of the current connection wait (a slow WLAN
// service); HeldWlanQueries says how many wait now.
void HoldWlanQueries(bool hold);
std::size_t HeldWlanQueries();
// Registrations of change notifications in place now.
std::size_t Registrations();

}  // namespace plat::network
