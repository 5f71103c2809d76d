// The machine's network interfaces as IP Helper reports them. The simulated
// machine describes them (sim's network environment); IP Helper's interface
// table reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat::network {

struct Interface {
    std::uint32_t index = 0;           // interface index, never 0
    std::uint16_t ifType = 6;          // IANA interface type: 6 Ethernet, 71 IEEE 802.11
    std::uint32_t physicalMedium = 0;  // NDIS physical medium: 9 native 802.11, 14 802.3
    std::vector<std::uint8_t> physicalAddress;
    std::u16string alias;
    std::u16string description;
    bool connected = true;
};

// Replaces the whole set (the order is the order the table lists them in).
void SetInterfaces(std::vector<Interface> interfaces);
std::vector<Interface> Interfaces();

}  // namespace plat::network
