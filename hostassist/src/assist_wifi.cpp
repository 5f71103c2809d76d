// The Wi-Fi availability monitor: what the host's Wi-Fi connection offers
// (addresses, DNS servers, SSID and BSSID, from IP Helper and the WLAN API)
// reported to the modem in DSD 0x20, full or cleared, at the start, after a
// re-init, on every IP interface or address change of a Wi-Fi interface and
// 60 s after a report that found the information incomplete.
#include "assist_qmi.h"
#include "assist_qmi_messages.h"

#include <win32/iphlpapi.h>
#include <win32/wlanapi.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Takes a snapshot of the host's Wi-Fi state and turns it into a QMI request. Change callbacks
// keep only events of Wi-Fi interfaces and queue a job, which reads both address families and the
// WLAN connection into one zeroed record and sends it through the DSD client. When that record is
// incomplete, the change job also arms a one-shot timer that queues another report. The timer's
// handle lies in the shared device state and is taken by atomic exchange, so that one side alone
// deletes it.
struct WLAN_IP_ADDRESS {
    UCHAR Kind;  // 0 IPv4, 1 IPv6
    UCHAR PrefixLength;
    UCHAR Address[16];  // IPv4: a 32-bit number, first octet most significant
};

// Values travel with a Valid flag, and the record starts zeroed, so a step that fails or finds
// nothing leaves its fields marked absent. The gateway, MAC, LUID and index fields serve lookups
// and the trace; they are not copied into the report.
struct WLAN_INFO {
    WLAN_IP_ADDRESS Ipv4Address;
    UCHAR Ipv4Valid;
    WLAN_IP_ADDRESS Ipv4Dns[2];
    UCHAR Ipv4DnsCount, Ipv4DnsValid;
    WLAN_IP_ADDRESS Ipv6Address;
    UCHAR Ipv6Valid;
    WLAN_IP_ADDRESS Ipv6Dns[2];
    UCHAR Ipv6DnsCount, Ipv6DnsValid;
    UCHAR Bssid[6];
    UCHAR WlanValid;
    UCHAR Ssid[32];
    UCHAR SsidLength;
    UCHAR Connected;
    WLAN_IP_ADDRESS Ipv4Gateway;
    UCHAR Ipv4GatewayValid;
    UCHAR Ipv4GatewayMac[6];
    UCHAR Ipv4GatewayMacValid;
    WLAN_IP_ADDRESS Ipv6Gateway;
    UCHAR Ipv6GatewayValid;
    UCHAR Ipv6GatewayMac[6];
    UCHAR Ipv6GatewayMacValid;
    UCHAR Ipv4OwnMac[6];
    UCHAR Ipv4OwnMacValid;
    ULONG64 InterfaceLuid;
    UCHAR InterfaceLuidValid;
    ULONG Ipv6IfIndex;
    UCHAR Ipv6IfIndexValid;
    ULONG Ipv4IfIndex;
    UCHAR Ipv4IfIndexValid;
};

// A starting size in bytes; GetAdaptersAddresses hands back a larger one when the list does not
// fit.
constexpr ULONG kAdapterBufferSize = 15000;
constexpr int kAdapterCalls = 3;
constexpr DWORD kRecheckMs = 60000;
// Five attempts have four pauses between them, so registration gives up after about four seconds
// of waiting.
constexpr int kRegistrationAttempts = 5;
constexpr DWORD kRegistrationPauseMs = 1000;

// A null pointer gives the all-zero address, which reads as IPv4. Any family other than AF_INET6
// is taken as IPv4, and the prefix is kept for IPv6 alone.
WLAN_IP_ADDRESS FromSockaddr(const SOCKET_ADDRESS& s, UCHAR prefix) {
    WLAN_IP_ADDRESS out{};
    if (s.lpSockaddr == nullptr) return out;
    if (s.lpSockaddr->sa_family == AF_INET6) {
        out.Kind = 1;
        out.PrefixLength = prefix;
        std::memcpy(out.Address, reinterpret_cast<const SOCKADDR_IN6*>(s.lpSockaddr)->sin6_addr.u.Byte, 16);
    } else {
        const UCHAR* b = reinterpret_cast<const UCHAR*>(&reinterpret_cast<const SOCKADDR_IN*>(s.lpSockaddr)->sin_addr);
        // The socket address holds the octets in network order. Octets 10, 0, 0, 5 become
        // 0x0A000005 on any host, and V4Value reads that same number back.
        const ULONG value = (ULONG{b[0]} << 24) | (ULONG{b[1]} << 16) | (ULONG{b[2]} << 8) | b[3];
        std::memcpy(out.Address, &value, sizeof value);
    }
    return out;
}

// Copies instead of casting, because Address starts two bytes into the struct and need not be
// aligned for a ULONG. The result has a meaning only when Kind is 0.
ULONG V4Value(const WLAN_IP_ADDRESS& a) {
    ULONG value = 0;
    std::memcpy(&value, a.Address, sizeof value);
    return value;
}

// An address that does not make the adapter usable: an IPv4 link-local
// address (169.254/16) or an IPv6 address whose first byte is 0xFE.
bool Disqualifies(const WLAN_IP_ADDRESS& a) {
    // An address starting fe80 is turned away here, while a unique local one starting fd00 passes.
    if (a.Kind == 1) return a.Address[0] == 0xFE;
    // Octets 169, 254, 7, 9 form 0xA9FE0709; dropping the low 16 bits leaves 0xA9FE.
    return (V4Value(a) >> 16) == 0xA9FE;
}

const char* ResolveErrorName(NETIO_STATUS status) {
    switch (status) {
    case ERROR_GEN_FAILURE: return "ERROR_GEN_FAILURE";
    case ERROR_BAD_NET_NAME: return "ERROR_BAD_NET_NAME";
    case ERROR_INVALID_PARAMETER: return "ERROR_INVALID_PARAMETER";
    case ERROR_BUFFER_OVERFLOW: return "ERROR_BUFFER_OVERFLOW";
    case ERROR_NOT_FOUND: return "ERROR_NOT_FOUND";
    case ERROR_INVALID_USER_BUFFER: return "ERROR_INVALID_USER_BUFFER";
    default: return "ERROR_DEFAULT_CASE";
    }
}

// For the trace only: the link-layer address of an address on the interface.
BOOL WlanInfoResolveNeighborMac(const WLAN_IP_ADDRESS& a, ULONG ifIndex, UCHAR (&mac)[6]) {
    MIB_IPNET_ROW2 row{};
    if (a.Kind == 1) {
        row.Address.Ipv6.sin6_family = AF_INET6;
        std::memcpy(row.Address.Ipv6.sin6_addr.u.Byte, a.Address, 16);
    } else {
        row.Address.Ipv4.sin_family = AF_INET;
        const ULONG value = V4Value(a);
        // Undoes the shifts of FromSockaddr: 0x0A000005 becomes the bytes 0A 00 00 05, the network
        // order that sin_addr needs.
        const UCHAR bytes[4] = {static_cast<UCHAR>(value >> 24), static_cast<UCHAR>(value >> 16),
                                static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value)};
        std::memcpy(&row.Address.Ipv4.sin_addr.S_un.S_addr, bytes, 4);
    }
    row.InterfaceIndex = ifIndex;
    const SOCKADDR_INET source = row.Address;
    // Resolves by ARP or neighbour discovery and may block until an answer or a timeout, so it
    // belongs on the job's path and not in a change callback.
    const NETIO_STATUS status = ResolveIpNetEntry2(&row, &source);
    if (status != NO_ERROR) {
        TraceEvents(TRACE_LEVEL_VERBOSE, kTraceWifi, "neighbour not resolved: %s", ResolveErrorName(status));
        // mac is left untouched, so the record's field stays zero and the caller stores FALSE as
        // its Valid flag.
        return FALSE;
    }
    std::memcpy(mac, row.PhysicalAddress, 6);
    return TRUE;
}

// Up to two servers of the adapter, each once.
void TakeDns(const IP_ADAPTER_ADDRESSES* adapter, WLAN_IP_ADDRESS (&dns)[2], UCHAR& count, UCHAR& valid) {
    for (auto* d = adapter->FirstDnsServerAddress; d != nullptr && count < 2; d = d->Next) {
        const WLAN_IP_ADDRESS a = FromSockaddr(d->Address, 0);
        bool seen = false;
        // A whole-struct compare works because the struct is all UCHAR, without padding, and
        // FromSockaddr zeroes the bytes it does not use. A list of servers A, A, B ends as dns[0]
        // = A and dns[1] = B.
        for (UCHAR i = 0; i < count; ++i) seen = seen || std::memcmp(&dns[i], &a, sizeof a) == 0;
        if (seen) continue;
        dns[count++] = a;
        valid = 1;
    }
}

// One family's fields of the record.
struct FamilyPart {
    // The members refer into a WLAN_INFO, so writes through a part land in the record itself. A
    // part must not outlive that record.
    ULONG& ifIndex;
    UCHAR& ifIndexValid;
    WLAN_IP_ADDRESS& address;
    UCHAR& valid;
    WLAN_IP_ADDRESS (&dns)[2];
    UCHAR& dnsCount;
    UCHAR& dnsValid;
    WLAN_IP_ADDRESS& gateway;
    UCHAR& gatewayValid;
    UCHAR (&gatewayMac)[6];
    UCHAR& gatewayMacValid;
};

// Fills one family's fields from the first usable Wi-Fi adapter. family is AF_INET or AF_INET6; on
// failure, or with no such adapter, the fields keep their zeroes.
void WlanInfoGetIPAddressInfo(ULONG family, WLAN_INFO* info) {
    ULONG size = kAdapterBufferSize;
    PIP_ADAPTER_ADDRESSES adapters = nullptr;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // On ERROR_BUFFER_OVERFLOW the call has stored the needed size in size, so the next round
    // allocates that much. The list can grow between two calls, hence more than one retry; a third
    // overflow is handled as an error below.
    for (int call = 0; call < kAdapterCalls && result == ERROR_BUFFER_OVERFLOW; ++call) {
        std::free(adapters);
        adapters = static_cast<PIP_ADAPTER_ADDRESSES>(std::malloc(size));
        // The buffer of the round before is already freed, so leaving here leaks nothing.
        if (adapters == nullptr) return;
        result = GetAdaptersAddresses(family,
                                      GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_INCLUDE_WINS_INFO |
                                          GAA_FLAG_INCLUDE_GATEWAYS,
                                      nullptr, adapters, &size);
    }
    if (result != NO_ERROR) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceWifi, "adapters of family %u not read: %u", family, result);
        std::free(adapters);
        return;
    }
    for (const IP_ADAPTER_ADDRESSES* a = adapters; a != nullptr; a = a->Next) {
        if (a->IfType != IF_TYPE_IEEE80211 || a->FirstUnicastAddress == nullptr) continue;
        const WLAN_IP_ADDRESS address =
            FromSockaddr(a->FirstUnicastAddress->Address, a->FirstUnicastAddress->OnLinkPrefixLength);
        // An adapter is judged by its first unicast address; one that fails is passed over and the
        // search goes on.
        if (Disqualifies(address)) continue;
        // Both family passes write the LUID, so when each finds an adapter the IPv6 pass, which
        // runs second, decides.
        info->InterfaceLuid = a->Luid.Value;
        info->InterfaceLuidValid = 1;
        const bool v4 = family == AF_INET;
        FamilyPart part = v4 ? FamilyPart{info->Ipv4IfIndex, info->Ipv4IfIndexValid, info->Ipv4Address, info->Ipv4Valid,
                                          info->Ipv4Dns, info->Ipv4DnsCount, info->Ipv4DnsValid, info->Ipv4Gateway,
                                          info->Ipv4GatewayValid, info->Ipv4GatewayMac, info->Ipv4GatewayMacValid}
                             : FamilyPart{info->Ipv6IfIndex, info->Ipv6IfIndexValid, info->Ipv6Address, info->Ipv6Valid,
                                          info->Ipv6Dns, info->Ipv6DnsCount, info->Ipv6DnsValid, info->Ipv6Gateway,
                                          info->Ipv6GatewayValid, info->Ipv6GatewayMac, info->Ipv6GatewayMacValid};
        // Windows keeps a separate index per family, and the neighbour lookups below need the one
        // that matches the address.
        part.ifIndex = v4 ? a->IfIndex : a->Ipv6IfIndex;
        part.ifIndexValid = 1;
        part.address = address;
        part.valid = 1;
        TakeDns(a, part.dns, part.dnsCount, part.dnsValid);
        // The adapter's own MAC is looked up for IPv4 alone; the record has no IPv6 counterpart.
        if (v4) info->Ipv4OwnMacValid = WlanInfoResolveNeighborMac(address, part.ifIndex, info->Ipv4OwnMac);
        if (a->FirstGatewayAddress != nullptr) {
            part.gateway = FromSockaddr(a->FirstGatewayAddress->Address, 0);
            part.gatewayValid = 1;
            part.gatewayMacValid = WlanInfoResolveNeighborMac(part.gateway, part.ifIndex, part.gatewayMac);
        }
        // The first usable adapter wins. Without the break a second one would overwrite the
        // address while its DNS servers were added behind those of the first.
        break;
    }
    std::free(adapters);
}

// Uses a WLAN client handle of its own, closed on every path once it is open. If opening or
// listing fails, WlanValid and Connected stay 0 and the snapshot counts as incomplete.
void WlanInfoGetConnectionInfo(WLAN_INFO* info) {
    HANDLE client = nullptr;
    DWORD negotiated = 0;
    DWORD rc = WlanOpenHandle(WLAN_API_VERSION_2_0, nullptr, &negotiated, &client);
    if (rc != ERROR_SUCCESS) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceWifi, "WLAN not opened: %u", rc);
        return;
    }
    PWLAN_INTERFACE_INFO_LIST list = nullptr;
    rc = WlanEnumInterfaces(client, nullptr, &list);
    if (rc != ERROR_SUCCESS) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceWifi, "WLAN interfaces not listed: %u", rc);
    } else {
        for (DWORD n = 0; n < list->dwNumberOfItems; ++n) {
            if (list->InterfaceInfo[n].isState != wlan_interface_state_connected) continue;
            DWORD size = 0;
            PVOID data = nullptr;
            rc = WlanQueryInterface(client, &list->InterfaceInfo[n].InterfaceGuid, wlan_intf_opcode_current_connection,
                                    nullptr, &size, &data, nullptr);
            // The size check protects the read of the attributes below. A failure ends the loop
            // but still passes through the release of the list and the handle.
            if (rc != ERROR_SUCCESS || size < sizeof(WLAN_CONNECTION_ATTRIBUTES)) {
                TraceEvents(TRACE_LEVEL_WARNING, kTraceWifi, "WLAN connection not read: %u", rc);
                if (data != nullptr) WlanFreeMemory(data);
                break;
            }
            const auto& association = static_cast<PWLAN_CONNECTION_ATTRIBUTES>(data)->wlanAssociationAttributes;
            // Caps the length at 32, the room in Ssid. An SSID is a byte string without a
            // terminating zero, so SsidLength has to go with it wherever it is used.
            const ULONG length = association.dot11Ssid.uSSIDLength < 32 ? association.dot11Ssid.uSSIDLength : 32;
            info->SsidLength = static_cast<UCHAR>(length);
            std::memcpy(info->Ssid, association.dot11Ssid.ucSSID, length);
            std::memcpy(info->Bssid, association.dot11Bssid, 6);
            // The loop goes on after a hit, so with two connected interfaces the later one in the
            // list supplies SSID and BSSID.
            info->WlanValid = 1;
            info->Connected = 1;
            WlanFreeMemory(data);
        }
        WlanFreeMemory(list);
    }
    WlanCloseHandle(client, nullptr);
}

void WlanInfoDumpWifiInfo(const WLAN_INFO* info) {
    // The SSID is printed with an explicit length because nothing terminates it.
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceWifi,
                "Wi-Fi: connected %u, SSID %.*s, BSSID %02X:%02X:%02X:%02X:%02X:%02X, IPv4 %u (DNS %u), IPv6 %u (DNS "
                "%u), gateway MAC %u, own MAC %u, interface %u/%u",
                info->Connected, info->SsidLength, reinterpret_cast<const char*>(info->Ssid), info->Bssid[0],
                info->Bssid[1], info->Bssid[2], info->Bssid[3], info->Bssid[4], info->Bssid[5], info->Ipv4Valid,
                info->Ipv4DnsCount, info->Ipv6Valid, info->Ipv6DnsCount, info->Ipv4GatewayMacValid,
                info->Ipv4OwnMacValid, info->Ipv4IfIndex, info->Ipv6IfIndex);
}

BOOL WlanInfoGetWifiInfo(WLAN_INFO* info) {
    // Callers pass an uninitialised record; clearing it makes a set Valid flag mean that the value
    // was found in this pass.
    std::memset(info, 0, sizeof *info);
    WlanInfoGetIPAddressInfo(AF_INET, info);
    WlanInfoGetIPAddressInfo(AF_INET6, info);
    WlanInfoGetConnectionInfo(info);
    WlanInfoDumpWifiInfo(info);
    // Address and DNS server must belong to the same family: an IPv4 address with only an IPv6
    // server is incomplete. The WLAN data is required in either case.
    return ((info->Ipv4Valid && info->Ipv4DnsValid) || (info->Ipv6Valid && info->Ipv6DnsValid)) && info->WlanValid &&
           info->Connected;
}

// A DSD Wi-Fi report for `client`; nullptr (traced) when the client is not open.
ASSIST_QMI_MSG* WlanRequest(ASSIST_QMI_CLIENT* client) {
    if (client == nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceWifi, "Wi-Fi report dropped: the DSD client is not open");
        return nullptr;
    }
    ASSIST_QMI_MSG* message = nullptr;
    // A failed allocation also gives nullptr, so the callers need one test to drop the report.
    if (AssistQmiMsgAlloc(AssistServiceDsd, QMI_DSD_WLAN_AVAILABLE, &message) != S_OK) return nullptr;
    message->Sync = 1;
    return message;
}

// Also accepts an incomplete record: addresses and servers are filled in only where the snapshot
// has them.
void AssistDsdWlanAvailable(ASSIST_QMI_CLIENT* client, const WLAN_INFO* info) {
    ASSIST_QMI_MSG* message = WlanRequest(client);
    if (message == nullptr) return;
    auto* r = static_cast<QMI_DSD_WLAN_AVAILABLE_REQ_MSG*>(message->Request);
    std::memcpy(r->bssid, info->Bssid, 6);
    if (info->Ipv4Valid) {
        r->ipv4_address_valid = 1;
        // Sent as a number with the first octet most significant, 0x0A000005 for octets 10, 0, 0,
        // 5, and not in the byte order of a socket address.
        r->ipv4_address = V4Value(info->Ipv4Address);
    }
    if (info->Ipv6Valid) {
        r->ipv6_address_valid = 1;
        std::memcpy(r->ipv6_address.address, info->Ipv6Address.Address, 16);
        r->ipv6_address.prefix_length = info->Ipv6Address.PrefixLength;
    }
    if (info->Ipv4DnsValid && info->Ipv4DnsCount >= 1) {
        r->ipv4_dns1_valid = 1;
        r->ipv4_dns1 = V4Value(info->Ipv4Dns[0]);
    }
    // The count alone is enough, since TakeDns sets the valid flag along with the first server.
    if (info->Ipv4DnsCount == 2) {
        r->ipv4_dns2_valid = 1;
        r->ipv4_dns2 = V4Value(info->Ipv4Dns[1]);
    }
    if (info->Ipv6DnsValid && info->Ipv6DnsCount >= 1) {
        r->ipv6_dns1_valid = 1;
        std::memcpy(r->ipv6_dns1, info->Ipv6Dns[0].Address, 16);
    }
    if (info->Ipv6DnsCount == 2) {
        r->ipv6_dns2_valid = 1;
        std::memcpy(r->ipv6_dns2, info->Ipv6Dns[1].Address, 16);
    }
    r->ssid_valid = info->WlanValid;
    r->ssid_len = info->SsidLength;
    // The cap of 32 in WlanInfoGetConnectionInfo is what bounds this copy.
    std::memcpy(r->ssid, info->Ssid, info->SsidLength);
    r->connection_status_valid = 1;
    r->connection_status = 2;
    r->network_mode_valid = 1;
    r->network_mode = 2;
    r->ap_assisted_valid = 1;
    r->ap_assisted = 1;
    client->LastWlanReport = 2;
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceWifi, "Wi-Fi report: full (IPv4 %u, IPv6 %u, SSID %u)", info->Ipv4Valid,
                info->Ipv6Valid, info->WlanValid);
    AssistQmiSend(client, message);
}

void AssistDsdWlanCleared(ASSIST_QMI_CLIENT* client) {
    ASSIST_QMI_MSG* message = WlanRequest(client);
    if (message == nullptr) return;
    auto* r = static_cast<QMI_DSD_WLAN_AVAILABLE_REQ_MSG*>(message->Request);
    r->is_default_route_valid = 1;
    r->is_default_route = 0;
    r->connection_status_valid = 1;
    // Repeats the value stored by the last full report on this client. It is not changed here, so
    // several cleared reports in a row carry the same status.
    r->connection_status = client->LastWlanReport;
    r->network_mode_valid = 1;
    r->network_mode = 0;
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceWifi, "Wi-Fi report: cleared");
    AssistQmiSend(client, message);
}

// Runs on a timer thread and only queues the work, which keeps the slow queries off that thread
// and in order with the other jobs.
void AssistWifiRecheckTimerCallback(PVOID device, BOOLEAN) {
    ASSIST_STATE* state = AssistGetState(static_cast<WDFDEVICE>(device));
    // The stop may take the timer at the same time: whoever takes it deletes it.
    HANDLE timer = InterlockedExchangePointer(&state->RecheckTimer, nullptr);
    // Null means that AssistDeleteRecheckTimer took the handle first and deletes the timer, so no
    // report is queued.
    if (timer == nullptr) return;
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceWifi, "Wi-Fi re-check due");
    AssistQueueJob(static_cast<WDFDEVICE>(device), AssistWifiReportJob, device, 0, 0);
    // With a null completion event the call does not wait for callbacks. INVALID_HANDLE_VALUE
    // would wait for this very callback and never return.
    DeleteTimerQueueTimer(nullptr, timer, nullptr);
}

void AssistWifiChangeJob(PVOID device, ULONG_PTR connected, ULONG_PTR type) {
    ASSIST_STATE* state = AssistGetState(static_cast<WDFDEVICE>(device));
    // Any state but running drops the change, before the client or the timer is touched.
    if (state->ReinitState != kReinitRunning) {
        TraceEvents(TRACE_LEVEL_INFORMATION, kTraceWifi, "Wi-Fi change (%u) ignored: re-init pending",
                    static_cast<unsigned>(type));
        return;
    }
    if (connected == 0) {
        AssistDsdWlanCleared(state->DsdClient);
        return;
    }
    WLAN_INFO info;
    const BOOL complete = WlanInfoGetWifiInfo(&info);
    // Sent even when incomplete, so the modem learns at once what is known; the re-check follows
    // later.
    AssistDsdWlanAvailable(state->DsdClient, &info);
    // One re-check is outstanding at a time: a second incomplete change within the 60 seconds
    // starts no other timer.
    if (complete || state->RecheckTimer != nullptr) return;
    HANDLE timer = nullptr;
    // The period of 0 makes the timer fire once. The null queue is the default one, and the
    // deletes must name the same queue.
    if (!CreateTimerQueueTimer(&timer, nullptr, AssistWifiRecheckTimerCallback, device, kRecheckMs, 0,
                               WT_EXECUTEDEFAULT)) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceWifi, "re-check timer not created: %u", GetLastError());
        return;
    }
    // From here the handle belongs to whoever exchanges it out first, the timer callback or
    // AssistDeleteRecheckTimer.
    InterlockedExchangePointer(&state->RecheckTimer, timer);
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceWifi, "Wi-Fi incomplete: re-check in %u ms", kRecheckMs);
}

// On an IP Helper thread: only a Wi-Fi interface's change queues a job.
void AssistWifiChange(WDFDEVICE device, ADDRESS_FAMILY family, NET_LUID luid, NET_IFINDEX index,
                      MIB_NOTIFICATION_TYPE type) {
    if (luid.Info.IfType != IF_TYPE_IEEE80211) return;
    ASSIST_STATE* state = AssistGetState(device);
    MIB_IPINTERFACE_ROW row{};
    row.Family = family;
    row.InterfaceLuid = luid;
    row.InterfaceIndex = index;
    // Asks for the present state instead of deriving it from the notification type. An interface
    // that has just gone fails the lookup and counts as disconnected.
    const ULONG connected = GetIpInterfaceEntry(&row) == NO_ERROR ? row.Connected : 0;
    if (!connected) {
        // With Wi-Fi noted on interface 12, a disconnect of interface 15 is dropped, so it cannot
        // clear the report of the live one. An index of 0 means none is noted, and then any Wi-Fi
        // disconnect goes through.
        if (state->WifiIfIndex != 0 && state->WifiIfIndex != index) {
            TraceEvents(TRACE_LEVEL_INFORMATION, kTraceWifi, "disconnect of interface %u ignored (Wi-Fi is %u)", index,
                        state->WifiIfIndex);
            return;
        }
        state->WifiIfIndex = 0;
    } else {
        state->WifiIfIndex = index;
    }
    // The state is passed by value, because the job runs after the callback and its row are gone.
    // type ends up only in the trace.
    AssistQueueJob(device, AssistWifiChangeJob, device, connected, type);
}

void WINAPI AssistIpInterfaceChangeCallback(PVOID device, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type) {
    // IP Helper passes a null row with an initial notification, which carries no interface to look
    // at.
    if (row == nullptr) return;
    AssistWifiChange(static_cast<WDFDEVICE>(device), row->Family, row->InterfaceLuid, row->InterfaceIndex, type);
}

void WINAPI AssistUnicastAddressChangeCallback(PVOID device, PMIB_UNICASTIPADDRESS_ROW row,
                                               MIB_NOTIFICATION_TYPE type) {
    if (row == nullptr) return;
    AssistWifiChange(static_cast<WDFDEVICE>(device), row->Address.si_family, row->InterfaceLuid, row->InterfaceIndex,
                     type);
}

}  // namespace

// Reports the state at the time it runs, whatever queued it. Unlike the change job it answers an
// incomplete snapshot with a cleared report and arms no timer.
void AssistWifiReportJob(PVOID device, ULONG_PTR, ULONG_PTR) {
    ASSIST_STATE* state = AssistGetState(static_cast<WDFDEVICE>(device));
    WLAN_INFO info;
    if (WlanInfoGetWifiInfo(&info)) AssistDsdWlanAvailable(state->DsdClient, &info);
    else AssistDsdWlanCleared(state->DsdClient);
}

DWORD AssistRegisterIpInterfaceNotification(WDFDEVICE device) {
    ASSIST_STATE* state = AssistGetState(device);
    if (!state->Running) return ERROR_CANCELLED;
    // An auto-reset event that can cut a pause between attempts short. If it cannot be created,
    // the first failed attempt is also the last.
    state->NotifyRetryEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD result = ERROR_NOT_ENOUGH_MEMORY;
    for (int attempt = 0; attempt < kRegistrationAttempts; ++attempt) {
        // AF_UNSPEC covers IPv4 and IPv6 with one registration; FALSE asks for no initial
        // notification.
        result = NotifyIpInterfaceChange(AF_UNSPEC, AssistIpInterfaceChangeCallback, device, FALSE,
                                         &state->IpInterfaceNotification);
        if (result == NO_ERROR) break;
        TraceEvents(TRACE_LEVEL_WARNING, kTraceWifi, "interface notification not registered: %u", result);
        // Only a pause that runs its full length leads to another attempt. A signalled event ends
        // the loop, and the last error is returned.
        if (attempt + 1 == kRegistrationAttempts || state->NotifyRetryEvent == nullptr ||
            WaitForSingleObject(state->NotifyRetryEvent, kRegistrationPauseMs) != WAIT_TIMEOUT)
            break;
    }
    return result;
}

// Tries once, without the pauses of the interface registration, and leaves the reaction to the
// caller.
DWORD AssistRegisterUnicastAddressNotification(WDFDEVICE device) {
    ASSIST_STATE* state = AssistGetState(device);
    if (!state->Running) return ERROR_CANCELLED;
    const DWORD result = NotifyUnicastIpAddressChange(AF_UNSPEC, AssistUnicastAddressChangeCallback, device, FALSE,
                                                      &state->UnicastAddressNotification);
    if (result != NO_ERROR)
        TraceEvents(TRACE_LEVEL_WARNING, kTraceWifi, "address notification not registered: %u", result);
    return result;
}

void AssistDeleteRecheckTimer(ASSIST_STATE* state) {
    HANDLE timer = InterlockedExchangePointer(&state->RecheckTimer, nullptr);
    // INVALID_HANDLE_VALUE makes the delete wait for a callback in progress, so this must not be
    // called from the timer callback.
    if (timer != nullptr) DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
}

void AssistCancelNotifications(ASSIST_STATE* state) {
    // Each returns once a callback of it that is running has ended.
    for (HANDLE* handle : {&state->IpInterfaceNotification, &state->UnicastAddressNotification}) {
        if (*handle == nullptr) continue;
        // As the call waits for running callbacks, cancelling from inside one of them would
        // deadlock.
        CancelMibChangeNotify2(*handle);
        *handle = nullptr;
    }
    AssistDeleteRecheckTimer(state);
}
