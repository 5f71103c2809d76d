// IP Helper's interface table: every interface of the machine with its
// locally unique id, type, physical medium and physical address, read from
// plat::network. GetIfTable2 allocates the table; FreeMibTable frees it.
#pragma once

#include <win32/windows.h>

using NETIO_STATUS = DWORD;
using NET_IFINDEX = ULONG;
using IFTYPE = ULONG;

// The interface's locally unique id: index and type packed in 64 bits.
union NET_LUID {
    ULONG64 Value;
    struct {
        ULONG64 Reserved : 24;
        ULONG64 NetLuidIndex : 24;
        ULONG64 IfType : 16;
    } Info;
};
static_assert(sizeof(NET_LUID) == 8);
using PNET_LUID = NET_LUID*;

constexpr IFTYPE IF_TYPE_OTHER = 1;
constexpr IFTYPE IF_TYPE_ETHERNET_CSMACD = 6;
constexpr IFTYPE IF_TYPE_SOFTWARE_LOOPBACK = 24;
constexpr IFTYPE IF_TYPE_IEEE80211 = 71;
constexpr IFTYPE IF_TYPE_WWANPP = 243;

enum NDIS_PHYSICAL_MEDIUM {
    NdisPhysicalMediumUnspecified = 0,
    NdisPhysicalMediumWirelessLan = 1,
    NdisPhysicalMediumNative802_11 = 9,
    NdisPhysicalMedium802_3 = 14,
    NdisPhysicalMediumWirelessWan = 8,
};

enum IF_OPER_STATUS { IfOperStatusUp = 1, IfOperStatusDown = 2, IfOperStatusNotPresent = 6 };
enum NET_IF_MEDIA_CONNECT_STATE { MediaConnectStateUnknown, MediaConnectStateConnected, MediaConnectStateDisconnected };

constexpr size_t IF_MAX_STRING_SIZE = 256;
constexpr size_t IF_MAX_PHYS_ADDRESS_LENGTH = 32;

struct MIB_IF_ROW2 {
    NET_LUID InterfaceLuid;
    NET_IFINDEX InterfaceIndex;
    GUID InterfaceGuid;
    WCHAR Alias[IF_MAX_STRING_SIZE + 1];
    WCHAR Description[IF_MAX_STRING_SIZE + 1];
    ULONG PhysicalAddressLength;
    UCHAR PhysicalAddress[IF_MAX_PHYS_ADDRESS_LENGTH];
    UCHAR PermanentPhysicalAddress[IF_MAX_PHYS_ADDRESS_LENGTH];
    ULONG Mtu;
    IFTYPE Type;
    ULONG TunnelType;
    ULONG MediaType;
    NDIS_PHYSICAL_MEDIUM PhysicalMediumType;
    ULONG AccessType;
    ULONG DirectionType;
    UCHAR InterfaceAndOperStatusFlags;
    IF_OPER_STATUS OperStatus;
    ULONG AdminStatus;
    NET_IF_MEDIA_CONNECT_STATE MediaConnectState;
    GUID NetworkGuid;
    ULONG ConnectionType;
    ULONG64 TransmitLinkSpeed;
    ULONG64 ReceiveLinkSpeed;
    ULONG64 InOctets;
    ULONG64 InUcastPkts;
    ULONG64 InNUcastPkts;
    ULONG64 InDiscards;
    ULONG64 InErrors;
    ULONG64 InUnknownProtos;
    ULONG64 InUcastOctets;
    ULONG64 InMulticastOctets;
    ULONG64 InBroadcastOctets;
    ULONG64 OutOctets;
    ULONG64 OutUcastPkts;
    ULONG64 OutNUcastPkts;
    ULONG64 OutDiscards;
    ULONG64 OutErrors;
    ULONG64 OutUcastOctets;
    ULONG64 OutMulticastOctets;
    ULONG64 OutBroadcastOctets;
    ULONG64 OutQLen;
};
using PMIB_IF_ROW2 = MIB_IF_ROW2*;

struct MIB_IF_TABLE2 {
    ULONG NumEntries;
    MIB_IF_ROW2 Table[1];  // NumEntries rows
};
using PMIB_IF_TABLE2 = MIB_IF_TABLE2*;

// NO_ERROR and a table the caller frees with FreeMibTable;
// ERROR_INVALID_PARAMETER for a NULL pointer.
NETIO_STATUS WINAPI GetIfTable2(PMIB_IF_TABLE2* table);
// Fills the row of the interface named by InterfaceLuid or, when that is
// 0, by InterfaceIndex: ERROR_FILE_NOT_FOUND when there is none,
// ERROR_INVALID_PARAMETER for a NULL row or neither given.
NETIO_STATUS WINAPI GetIfEntry2(PMIB_IF_ROW2 row);
void WINAPI FreeMibTable(PVOID memory);
