// The WLAN API over plat::network: one interface per 802.11 adapter (IfType
// 71), its state and its current connection's SSID and BSSID. Memory the API
// returns is freed with WlanFreeMemory.
#pragma once

#include <win32/windows.h>

// Declares the types, codes and entry points through which a program asks about its wireless
// adapters. A caller opens a client handle, enumerates the interfaces, passes an InterfaceGuid
// from that list to WlanQueryInterface, and closes the handle when finished. Both the list and the
// query result reach the caller through out-pointers and go back through WlanFreeMemory. The
// opcode passed to the query decides which type its untyped result has to be read as.
constexpr DWORD WLAN_API_VERSION_2_0 = 0x00000002;
constexpr size_t WLAN_MAX_NAME_LENGTH = 256;
constexpr size_t DOT11_SSID_MAX_LENGTH = 32;

enum WLAN_INTERFACE_STATE {
    wlan_interface_state_not_ready = 0,
    wlan_interface_state_connected = 1,
    wlan_interface_state_ad_hoc_network_formed = 2,
    wlan_interface_state_disconnecting = 3,
    wlan_interface_state_disconnected = 4,
    wlan_interface_state_associating = 5,
    wlan_interface_state_discovering = 6,
    wlan_interface_state_authenticating = 7,
};

struct WLAN_INTERFACE_INFO {
    // The key for later calls: pass its address to WlanQueryInterface to ask about this adapter.
    GUID InterfaceGuid;
    WCHAR strInterfaceDescription[WLAN_MAX_NAME_LENGTH];
    // State at the time of enumeration. It can change before a later query, so a caller that saw
    // connected here must still handle ERROR_INVALID_STATE.
    WLAN_INTERFACE_STATE isState;
};
using PWLAN_INTERFACE_INFO = WLAN_INTERFACE_INFO*;

struct WLAN_INTERFACE_INFO_LIST {
    DWORD dwNumberOfItems;
    DWORD dwIndex;
    // Declared with one element but used as a variable-length tail, so sizeof covers just the
    // first entry. With dwNumberOfItems at 3, two entries lie past the declared struct, and
    // copying the struct by value would lose them.
    WLAN_INTERFACE_INFO InterfaceInfo[1];  // dwNumberOfItems entries
};
using PWLAN_INTERFACE_INFO_LIST = WLAN_INTERFACE_INFO_LIST*;

// The values are the platform's own numbers, hence the gaps; an added opcode must take its
// platform value, not the next free one.
enum WLAN_INTF_OPCODE {
    wlan_intf_opcode_autoconf_enabled = 1,
    wlan_intf_opcode_interface_state = 6,
    wlan_intf_opcode_current_connection = 7,
};
enum WLAN_OPCODE_VALUE_TYPE { wlan_opcode_value_type_query_only = 0, wlan_opcode_value_type_invalid = 4 };
enum WLAN_CONNECTION_MODE { wlan_connection_mode_profile = 0 };
enum DOT11_BSS_TYPE { dot11_BSS_type_infrastructure = 1 };
enum DOT11_PHY_TYPE { dot11_phy_type_unknown = 0, dot11_phy_type_he = 10 };

struct DOT11_SSID {
    // Count of valid bytes in ucSSID, at most DOT11_SSID_MAX_LENGTH. The name is raw bytes with no
    // terminator, so a 32-byte SSID fills the array and must be read by length, not as a C string.
    ULONG uSSIDLength;
    UCHAR ucSSID[DOT11_SSID_MAX_LENGTH];
};
using DOT11_MAC_ADDRESS = UCHAR[6];

struct WLAN_ASSOCIATION_ATTRIBUTES {
    DOT11_SSID dot11Ssid;
    DOT11_BSS_TYPE dot11BssType;
    DOT11_MAC_ADDRESS dot11Bssid;
    DOT11_PHY_TYPE dot11PhyType;
    ULONG uDot11PhyIndex;
    ULONG wlanSignalQuality;
    ULONG ulRxRate;
    ULONG ulTxRate;
};
struct WLAN_SECURITY_ATTRIBUTES {
    BOOL bSecurityEnabled;
    BOOL bOneXEnabled;
    ULONG dot11AuthAlgorithm;
    ULONG dot11CipherAlgorithm;
};
// Layout of the data returned for wlan_intf_opcode_current_connection; the caller casts the PVOID
// to this type.
struct WLAN_CONNECTION_ATTRIBUTES {
    WLAN_INTERFACE_STATE isState;
    WLAN_CONNECTION_MODE wlanConnectionMode;
    WCHAR strProfileName[WLAN_MAX_NAME_LENGTH];
    WLAN_ASSOCIATION_ATTRIBUTES wlanAssociationAttributes;
    WLAN_SECURITY_ATTRIBUTES wlanSecurityAttributes;
};
using PWLAN_CONNECTION_ATTRIBUTES = WLAN_CONNECTION_ATTRIBUTES*;

constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_INVALID_STATE = 5023;

// Client version 1 or 2 (the version agreed in *negotiated).
DWORD WINAPI WlanOpenHandle(DWORD clientVersion, PVOID reserved, PDWORD negotiated, PHANDLE client);
DWORD WINAPI WlanCloseHandle(HANDLE client, PVOID reserved);
DWORD WINAPI WlanEnumInterfaces(HANDLE client, PVOID reserved, PWLAN_INTERFACE_INFO_LIST* list);
// wlan_intf_opcode_current_connection: ERROR_INVALID_STATE when the
// interface is not connected; ERROR_NOT_FOUND for an unknown interface.
DWORD WINAPI WlanQueryInterface(HANDLE client, const GUID* interfaceGuid, WLAN_INTF_OPCODE opCode, PVOID reserved,
                                PDWORD dataSize, PVOID* data, WLAN_OPCODE_VALUE_TYPE* valueType);
void WINAPI WlanFreeMemory(PVOID memory);
