// The machine's network interfaces, from its configuration: one key
// HKLM\SIMULATION\Network\Interface<N> each (N ascending is the order the
// system lists them in), with "IfType" (dword, IANA type: 6 Ethernet, 71
// IEEE 802.11), "PhysicalMedium" (dword, NDIS physical medium: 9 native
// 802.11, 14 802.3), "MacAddress" ("02-1A-2B-3C-4D-5E"), "Description",
// "Alias", "Connected" (dword, default 1) and "Index" (dword, default N + 1).
#pragma once

#include <plat/network.h>

#include <string>
#include <vector>

namespace sim {

// Reads every Interface<N> key; returns empty or the problems found (an
// interface with a problem is left out).
std::string ReadNetworkInterfaces(std::vector<plat::network::Interface>& out);

}  // namespace sim
