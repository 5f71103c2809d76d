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

// ================================================================ addresses
// Windows' address family numbers.
using ADDRESS_FAMILY = USHORT;
constexpr ADDRESS_FAMILY WIN_AF_UNSPEC = 0;
constexpr ADDRESS_FAMILY WIN_AF_INET = 2;
constexpr ADDRESS_FAMILY WIN_AF_INET6 = 23;
#ifndef AF_INET
#define AF_UNSPEC WIN_AF_UNSPEC
#define AF_INET WIN_AF_INET
#define AF_INET6 WIN_AF_INET6
#endif

struct IN_ADDR {
    union {
        struct {
            UCHAR s_b1, s_b2, s_b3, s_b4;
        } S_un_b;
        ULONG S_addr;  // network byte order
    } S_un;
};
struct IN6_ADDR {
    union {
        UCHAR Byte[16];
        USHORT Word[8];
    } u;
};
struct SOCKADDR {
    ADDRESS_FAMILY sa_family;
    char sa_data[14];
};
using PSOCKADDR = SOCKADDR*;
using LPSOCKADDR = SOCKADDR*;
struct SOCKADDR_IN {
    ADDRESS_FAMILY sin_family;
    USHORT sin_port;
    IN_ADDR sin_addr;
    char sin_zero[8];
};
struct SOCKADDR_IN6 {
    ADDRESS_FAMILY sin6_family;
    USHORT sin6_port;
    ULONG sin6_flowinfo;
    IN6_ADDR sin6_addr;
    ULONG sin6_scope_id;
};
union SOCKADDR_INET {
    SOCKADDR_IN Ipv4;
    SOCKADDR_IN6 Ipv6;
    ADDRESS_FAMILY si_family;
};
struct SOCKET_ADDRESS {
    LPSOCKADDR lpSockaddr;
    INT iSockaddrLength;
};

// ================================================================ GetAdaptersAddresses
constexpr ULONG GAA_FLAG_SKIP_UNICAST = 0x0001;
constexpr ULONG GAA_FLAG_SKIP_ANYCAST = 0x0002;
constexpr ULONG GAA_FLAG_SKIP_MULTICAST = 0x0004;
constexpr ULONG GAA_FLAG_SKIP_DNS_SERVER = 0x0008;
constexpr ULONG GAA_FLAG_INCLUDE_PREFIX = 0x0010;
constexpr ULONG GAA_FLAG_SKIP_FRIENDLY_NAME = 0x0020;
constexpr ULONG GAA_FLAG_INCLUDE_WINS_INFO = 0x0040;
constexpr ULONG GAA_FLAG_INCLUDE_GATEWAYS = 0x0080;
constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_BAD_NET_NAME = 67;

struct IP_ADAPTER_UNICAST_ADDRESS {
    ULONG Length;
    DWORD Flags;
    IP_ADAPTER_UNICAST_ADDRESS* Next;
    SOCKET_ADDRESS Address;
    INT PrefixOrigin;
    INT SuffixOrigin;
    INT DadState;
    ULONG ValidLifetime;
    ULONG PreferredLifetime;
    ULONG LeaseLifetime;
    UCHAR OnLinkPrefixLength;
};
using PIP_ADAPTER_UNICAST_ADDRESS = IP_ADAPTER_UNICAST_ADDRESS*;

// DNS servers and gateways share one shape.
struct IP_ADAPTER_DNS_SERVER_ADDRESS {
    ULONG Length;
    DWORD Reserved;
    IP_ADAPTER_DNS_SERVER_ADDRESS* Next;
    SOCKET_ADDRESS Address;
};
using PIP_ADAPTER_DNS_SERVER_ADDRESS = IP_ADAPTER_DNS_SERVER_ADDRESS*;
struct IP_ADAPTER_GATEWAY_ADDRESS {
    ULONG Length;
    DWORD Reserved;
    IP_ADAPTER_GATEWAY_ADDRESS* Next;
    SOCKET_ADDRESS Address;
};
using PIP_ADAPTER_GATEWAY_ADDRESS = IP_ADAPTER_GATEWAY_ADDRESS*;

constexpr size_t MAX_ADAPTER_ADDRESS_LENGTH = 8;
struct IP_ADAPTER_ADDRESSES {
    ULONG Length;
    DWORD IfIndex;
    IP_ADAPTER_ADDRESSES* Next;
    PCHAR AdapterName;
    PIP_ADAPTER_UNICAST_ADDRESS FirstUnicastAddress;
    PVOID FirstAnycastAddress;
    PVOID FirstMulticastAddress;
    PIP_ADAPTER_DNS_SERVER_ADDRESS FirstDnsServerAddress;
    PWCHAR DnsSuffix;
    PWCHAR Description;
    PWCHAR FriendlyName;
    BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
    ULONG PhysicalAddressLength;
    ULONG Flags;
    ULONG Mtu;
    IFTYPE IfType;
    IF_OPER_STATUS OperStatus;
    ULONG Ipv6IfIndex;
    ULONG ZoneIndices[16];
    PVOID FirstPrefix;
    ULONG64 TransmitLinkSpeed;
    ULONG64 ReceiveLinkSpeed;
    PVOID FirstWinsServerAddress;
    PIP_ADAPTER_GATEWAY_ADDRESS FirstGatewayAddress;
    ULONG Ipv4Metric;
    ULONG Ipv6Metric;
    NET_LUID Luid;
};
using PIP_ADAPTER_ADDRESSES = IP_ADAPTER_ADDRESSES*;

// The adapters with addresses of the family (AF_UNSPEC: both) as one block
// of linked records in the caller's buffer; ERROR_BUFFER_OVERFLOW with the
// size needed in *size when it does not fit; ERROR_NO_DATA without adapters.
ULONG WINAPI GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved, PIP_ADAPTER_ADDRESSES addresses,
                                  PULONG size);

// ================================================================ interface and address rows
struct MIB_IPINTERFACE_ROW {
    ADDRESS_FAMILY Family;
    NET_LUID InterfaceLuid;
    NET_IFINDEX InterfaceIndex;
    ULONG MaxReassemblySize;
    ULONG64 InterfaceIdentifier;
    ULONG MinRouterAdvertisementInterval;
    ULONG MaxRouterAdvertisementInterval;
    BOOLEAN AdvertisingEnabled;
    BOOLEAN ForwardingEnabled;
    BOOLEAN WeakHostSend;
    BOOLEAN WeakHostReceive;
    BOOLEAN UseAutomaticMetric;
    BOOLEAN UseNeighborUnreachabilityDetection;
    BOOLEAN ManagedAddressConfigurationSupported;
    BOOLEAN OtherStatefulConfigurationSupported;
    BOOLEAN AdvertiseDefaultRoute;
    INT RouterDiscoveryBehavior;
    ULONG DadTransmits;
    ULONG BaseReachableTime;
    ULONG RetransmitTime;
    ULONG PathMtuDiscoveryTimeout;
    INT LinkLocalAddressBehavior;
    ULONG LinkLocalAddressTimeout;
    ULONG ZoneIndices[16];
    ULONG SitePrefixLength;
    ULONG Metric;
    ULONG NlMtu;
    BOOLEAN Connected;
    BOOLEAN SupportsWakeUpPatterns;
    BOOLEAN SupportsNeighborDiscovery;
    BOOLEAN SupportsRouterDiscovery;
    ULONG ReachableTime;
    UCHAR TransmitOffload;
    UCHAR ReceiveOffload;
    BOOLEAN DisableDefaultRoutes;
};
using PMIB_IPINTERFACE_ROW = MIB_IPINTERFACE_ROW*;

struct MIB_UNICASTIPADDRESS_ROW {
    SOCKADDR_INET Address;
    NET_LUID InterfaceLuid;
    NET_IFINDEX InterfaceIndex;
    INT PrefixOrigin;
    INT SuffixOrigin;
    ULONG ValidLifetime;
    ULONG PreferredLifetime;
    UCHAR OnLinkPrefixLength;
    BOOLEAN SkipAsSource;
    INT DadState;
    ULONG ScopeId;
    LARGE_INTEGER CreationTimeStamp;
};
using PMIB_UNICASTIPADDRESS_ROW = MIB_UNICASTIPADDRESS_ROW*;

struct MIB_IPNET_ROW2 {
    SOCKADDR_INET Address;
    NET_IFINDEX InterfaceIndex;
    NET_LUID InterfaceLuid;
    UCHAR PhysicalAddress[IF_MAX_PHYS_ADDRESS_LENGTH];
    ULONG PhysicalAddressLength;
    INT State;
    UCHAR Flags;
    ULONG ReachabilityTime;
};
using PMIB_IPNET_ROW2 = MIB_IPNET_ROW2*;

// The row of the interface named by Family and InterfaceLuid (or, when that
// is 0, InterfaceIndex): ERROR_NOT_FOUND when the family has no such
// interface, ERROR_INVALID_PARAMETER for a NULL row or a bad family.
NETIO_STATUS WINAPI GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW row);
// The link-layer address of Address on the interface (InterfaceLuid or
// InterfaceIndex): ERROR_BAD_NET_NAME when the neighbour cannot be resolved,
// ERROR_NOT_FOUND without such an interface, ERROR_INVALID_PARAMETER for a
// NULL row or a bad family.
NETIO_STATUS WINAPI ResolveIpNetEntry2(PMIB_IPNET_ROW2 row, const SOCKADDR_INET* sourceAddress);

// ================================================================ change notifications
enum MIB_NOTIFICATION_TYPE { MibParameterNotification, MibAddInstance, MibDeleteInstance, MibInitialNotification };
using PIPINTERFACE_CHANGE_CALLBACK = void(WINAPI*)(PVOID callerContext, PMIB_IPINTERFACE_ROW row,
                                                   MIB_NOTIFICATION_TYPE notificationType);
using PUNICAST_IPADDRESS_CHANGE_CALLBACK = void(WINAPI*)(PVOID callerContext, PMIB_UNICASTIPADDRESS_ROW row,
                                                         MIB_NOTIFICATION_TYPE notificationType);
// Callbacks run on the stand-in's threads, one at a time per registration,
// in the order of the changes; with initialNotification, one first call
// with MibInitialNotification and no row.
NETIO_STATUS WINAPI NotifyIpInterfaceChange(ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback,
                                            PVOID callerContext, BOOLEAN initialNotification, HANDLE* handle);
NETIO_STATUS WINAPI NotifyUnicastIpAddressChange(ADDRESS_FAMILY family, PUNICAST_IPADDRESS_CHANGE_CALLBACK callback,
                                                 PVOID callerContext, BOOLEAN initialNotification, HANDLE* handle);
// Ends the registration: returns once no callback of it runs, and none runs
// afterwards. From the registration's own callback it is a fault (it would
// never return on the platform).
NETIO_STATUS WINAPI CancelMibChangeNotify2(HANDLE handle);
