// The WLAN API over plat::network's 802.11 interfaces.
#include "win32.h"

#include <plat/network.h>
#include <win32/iphlpapi.h>
#include <win32/wlanapi.h>

#include <plat/clock.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace {

using plat::network::Interface;

// One lock guards both the set and the counter. The counter grows by 8 before each use, so the
// first handle is 0x7A008 and the next 0x7A010. Values are not handed out again after a close, so
// a closed client stays unknown instead of matching a later one.
struct Clients {
    std::mutex lock;
    std::set<HANDLE> open;
    std::uintptr_t next = 0x7A000;
};

// Allocated on first use and never deleted, so a call that arrives during static destruction still
// finds a live lock.
Clients& C() {
    static auto* clients = new Clients;
    return *clients;
}

bool Known(HANDLE client) {
    std::lock_guard l(C().lock);
    return C().open.contains(client);
}

// The interface's GUID, as its adapter name says it.
GUID GuidOf(const Interface& i) {
    // Index 12 gives Data1 0x5EC0000C and a last byte of 0x0C. Data1 holds just the low 16 bits of
    // the index, while the tail of Data4 holds 32, so indexes 1 and 0x10001 still get different
    // GUIDs.
    GUID g{};
    g.Data1 = 0x5EC00000u | (i.index & 0xFFFF);
    g.Data3 = 0x4000;
    g.Data4[0] = 0x80;
    // Stores the index high byte first: 0x01020304 becomes 01 02 03 04 in Data4[4] to Data4[7].
    for (int b = 0; b < 4; ++b) g.Data4[7 - b] = static_cast<UCHAR>(i.index >> (8 * b));
    return g;
}

std::vector<Interface> WlanInterfaces() {
    std::vector<Interface> out;
    for (auto& i : plat::network::Interfaces())
        if (i.ifType == IF_TYPE_IEEE80211) out.push_back(std::move(i));
    return out;
}

WLAN_INTERFACE_STATE StateOf(const Interface& i) {
    return i.wlanConnected ? wlan_interface_state_connected : wlan_interface_state_disconnected;
}

// A gate that can park WlanQueryInterface calls. The lock covers both fields, and the condition
// variable signals a change of held.
struct Hold {
    std::mutex lock;
    std::condition_variable released;
    bool held = false;
    std::size_t waiting = 0;
};

Hold& H() {
    static auto* hold = new Hold;
    return *hold;
}

void WaitWhileHeld() {
    std::unique_lock l(H().lock);
    ++H().waiting;
    // With the gate open the predicate is already true, so the count goes up and down under one
    // lock and nobody sees it. While parked, the wait gives up the lock, which lets
    // HoldWlanQueries and HeldWlanQueries in. The result is ignored: after kHangGuard the query
    // goes on even if the gate is still held.
    H().released.wait_for(l, plat::clock::kHangGuard, [] { return !H().held; });
    --H().waiting;
}

}  // namespace

namespace plat::network {

void HoldWlanQueries(bool hold) {
    {
        std::lock_guard l(H().lock);
        H().held = hold;
    }
    // Notified after the lock is dropped, so woken queries need not wait for it. When hold is true
    // they find the predicate still false and go back to waiting.
    H().released.notify_all();
}

std::size_t HeldWlanQueries() {
    std::lock_guard l(H().lock);
    return H().waiting;
}

}  // namespace plat::network

// Accepts versions 1 and 2 and echoes the requested one. Neither output is written when the call
// fails.
DWORD WINAPI WlanOpenHandle(DWORD clientVersion, PVOID, PDWORD negotiated, PHANDLE client) {
    if (negotiated == nullptr || client == nullptr || clientVersion == 0 || clientVersion > 2)
        return ERROR_INVALID_PARAMETER;
    if (const DWORD error = plat::network::CurrentFaults().wlanOpenError; error != 0) return error;
    std::lock_guard l(C().lock);
    C().next += 8;
    *client = reinterpret_cast<HANDLE>(C().next);
    C().open.insert(*client);
    *negotiated = clientVersion;
    return ERROR_SUCCESS;
}

DWORD WINAPI WlanCloseHandle(HANDLE client, PVOID) {
    std::lock_guard l(C().lock);
    return C().open.erase(client) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

DWORD WINAPI WlanEnumInterfaces(HANDLE client, PVOID, PWLAN_INTERFACE_INFO_LIST* list) {
    if (list == nullptr) return ERROR_INVALID_PARAMETER;
    if (!Known(client)) return ERROR_INVALID_HANDLE;
    if (const DWORD error = plat::network::CurrentFaults().wlanEnumError; error != 0) return error;
    const auto interfaces = WlanInterfaces();
    // Room for at least one entry, so the block covers the header's one-element array even when
    // there are no interfaces and dwNumberOfItems is 0.
    const size_t items = std::max<size_t>(interfaces.size(), 1);
    auto* out = static_cast<PWLAN_INTERFACE_INFO_LIST>(
        std::calloc(1, offsetof(WLAN_INTERFACE_INFO_LIST, InterfaceInfo) + items * sizeof(WLAN_INTERFACE_INFO)));
    if (out == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    out->dwNumberOfItems = static_cast<DWORD>(interfaces.size());
    for (size_t n = 0; n < interfaces.size(); ++n) {
        WLAN_INTERFACE_INFO& info = out->InterfaceInfo[n];
        info.InterfaceGuid = GuidOf(interfaces[n]);
        // Clipped one short of the array. The calloc zeros then serve as the terminator.
        const size_t chars = std::min(interfaces[n].description.size(), WLAN_MAX_NAME_LENGTH - 1);
        std::copy_n(interfaces[n].description.data(), chars, info.strInterfaceDescription);
        info.isState = StateOf(interfaces[n]);
    }
    *list = out;
    return ERROR_SUCCESS;
}

DWORD WINAPI WlanQueryInterface(HANDLE client, const GUID* interfaceGuid, WLAN_INTF_OPCODE opCode, PVOID,
                                PDWORD dataSize, PVOID* data, WLAN_OPCODE_VALUE_TYPE* valueType) {
    if (interfaceGuid == nullptr || dataSize == nullptr || data == nullptr) return ERROR_INVALID_PARAMETER;
    if (!Known(client)) return ERROR_INVALID_HANDLE;
    if (const DWORD error = plat::network::CurrentFaults().wlanQueryError; error != 0) return error;
    // Sits after the handle and fault checks, so refused calls are not parked, and before the
    // interfaces are read, so a change made during the hold shows up in the answer.
    WaitWhileHeld();
    if (opCode != wlan_intf_opcode_current_connection) {
        plat::win32::Note("WlanQueryInterface: opcode %d is not served", static_cast<int>(opCode));
        return ERROR_NOT_SUPPORTED;
    }
    for (const auto& i : WlanInterfaces()) {
        const GUID g = GuidOf(i);
        if (std::memcmp(&g, interfaceGuid, sizeof g) != 0) continue;
        // A known but disconnected interface is told apart from an unknown GUID, which falls out
        // of the loop as ERROR_NOT_FOUND.
        if (!i.wlanConnected) return ERROR_INVALID_STATE;
        auto* c = static_cast<PWLAN_CONNECTION_ATTRIBUTES>(std::calloc(1, sizeof(WLAN_CONNECTION_ATTRIBUTES)));
        if (c == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
        c->isState = wlan_interface_state_connected;
        const size_t n = std::min(i.ssid.size(), DOT11_SSID_MAX_LENGTH);
        // The profile name is the SSID widened byte by byte. The cast to unsigned char keeps bytes
        // from 0x80 up from being sign-extended.
        for (size_t k = 0; k < n && k < WLAN_MAX_NAME_LENGTH - 1; ++k)
            c->strProfileName[k] = static_cast<unsigned char>(i.ssid[k]);
        c->wlanAssociationAttributes.dot11Ssid.uSSIDLength = static_cast<ULONG>(n);
        std::memcpy(c->wlanAssociationAttributes.dot11Ssid.ucSSID, i.ssid.data(), n);
        c->wlanAssociationAttributes.dot11BssType = dot11_BSS_type_infrastructure;
        std::memcpy(c->wlanAssociationAttributes.dot11Bssid, i.bssid.data(), 6);
        c->wlanAssociationAttributes.dot11PhyType = dot11_phy_type_he;
        c->wlanAssociationAttributes.wlanSignalQuality = 80;
        c->wlanSecurityAttributes.bSecurityEnabled = TRUE;
        *dataSize = sizeof *c;
        *data = c;
        if (valueType != nullptr) *valueType = wlan_opcode_value_type_query_only;
        return ERROR_SUCCESS;
    }
    return ERROR_NOT_FOUND;
}

// Matches the calloc in WlanEnumInterfaces and WlanQueryInterface, so either result can be
// released here.
void WINAPI WlanFreeMemory(PVOID memory) { std::free(memory); }
