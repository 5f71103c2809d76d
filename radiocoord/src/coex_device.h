// The coexistence driver's device: its context and the routines its modules
// call one another by. The driver keeps its QMI clients open while a Wi-Fi
// driver interface of either class is present, passes the serving network
// to the Wi-Fi driver and exchanges the 5 GHz coexistence state between the
// Wi-Fi driver and the modem. Long or blocking work runs on the device's
// worker; callbacks of other threads only queue jobs.
#pragma once

#include <cfgmgr/cfgmgr32.h>
#include <wdf/wdf.h>
#include <win32/windows.h>
#include <wpp/trace.h>

#include "coex_qmi_messages.h"
#include "qmi/qmi_client.h"
#include "worker_thread.h"

// Trace flags.
constexpr ULONG kTraceDevice = 0x1;
constexpr ULONG kTraceWorkerJobs = 0x2;
constexpr ULONG kTraceQmi = 0x4;
constexpr ULONG kTraceTarget = 0x8;
constexpr ULONG kTraceCoex = 0x10;

// The Wi-Fi driver's interface classes.
enum COEX_WIFI_TYPE : ULONG { CoexWifiType1 = 1, CoexWifiType2 = 2 };
extern const GUID kCoexWifiType1Interface;  // serving network and 5 GHz controls
extern const GUID kCoexWifiType2Interface;  // serving network control

// The Wi-Fi driver's I/O controls (buffered, any access).
constexpr ULONG IOCTL_COEX_SET_SERVING_PLMN = 0x81802C00;  // 9 bytes in
constexpr ULONG IOCTL_COEX_WIFI_5GHZ_STATE = 0x81802C04;   // 1 byte in (0 query, 1 pend), 1 byte out
constexpr ULONG IOCTL_COEX_WIFI_5GHZ_SET = 0x81802C08;     // 1 byte in

// The serving network as the Wi-Fi driver takes it: valid, MCC as up to
// three ASCII digits and a zero, MNC likewise; all zero when unknown.
struct COEX_PLMN {
    UCHAR Valid;
    UCHAR Mcc[4];
    UCHAR Mnc[4];
};
static_assert(sizeof(COEX_PLMN) == 9);

constexpr ULONG kCoexLinkChars = 512;   // a symbolic link buffer, NUL included
constexpr ULONG kCoexListChars = 4096;  // an interface list buffer, NULs included
constexpr ULONG kCoexEntryId = 202;     // the modem's COEX list entry of the 5 GHz exchange

struct nrcoex_mgr_context_type;

enum COEX_SLOT : ULONG { CoexSlotNas = 1, CoexSlotCoex = 2, CoexSlotCount = 3 };

struct COEX_QMI_CLIENT {
    nrcoex_mgr_context_type* Context;
    volatile LONG Released;
    volatile LONG IndicationsRegistered;
    volatile qmi_client_handle Handle;  // 0: not open
};

// One Wi-Fi I/O target per interface class, so that one class's open target
// never carries the other's controls.
struct COEX_TARGET {
    UCHAR Open;
    WDFIOTARGET Target;
};

struct nrcoex_mgr_context_type {
    WDFDEVICE Device;
    WORKER_THREAD* Worker;  // guarded by WorkerLock
    HCMNOTIFICATION Type1Notification;
    HCMNOTIFICATION Type2Notification;
    COEX_QMI_CLIENT Clients[CoexSlotCount];  // slot 0 not used
    COEX_PLMN Plmn;
    // The Wi-Fi target: opening, sending, closing and the asynchronous
    // request's state are serialised by TargetLock, one lock for the
    // device's life. LockCaller is the thread that holds it while it calls
    // the framework with the asynchronous request outstanding: a completion
    // that runs on that thread, inside the call, leaves its work to it.
    COEX_TARGET Targets[2];  // type 1, type 2
    volatile LONG AsyncPending;
    WDFWAITLOCK TargetLock;
    WDFREQUEST AsyncRequest;
    volatile LONG LockCaller;
    WDFREQUEST InlineRequest;  // a completion that ran inside the call
    NTSTATUS InlineStatus;     // ... and its status
    // Symbolic links of each class's first interface, written by lookups on
    // any thread and read by the target's opening: under LinkLock.
    PWSTR Type1Link;
    PWSTR Type2Link;
    CRITICAL_SECTION LinkLock;
    // Releases of the clients, one at a time: the stop job's waits for the
    // type-1 removal's release of COEX, so that the transport goes last.
    CRITICAL_SECTION ClientLock;
    volatile UCHAR EntryPresent;
    UCHAR WifiState;
    NTSTATUS LastStatus;
    LONG TransportRegistered;
    volatile LONG ErrorCallbackRegistered;
    volatile LONG Type1Present;
    volatile LONG Type2Present;
    UCHAR Armed;
    CRITICAL_SECTION WorkerLock;
    UCHAR WorkerLockReady;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(nrcoex_mgr_context_type, CoexGetContext)

// ------------------------------------------------------------ device (coex_driver.cpp)
NTSTATUS CoexRegistryQueryULong(WDFDEVICE device, PCWSTR keyPath, PCWSTR subkey, PCWSTR valueName, PULONG value);
// Queues on the device's worker; FALSE when there is none.
BOOL CoexQueueJob(nrcoex_mgr_context_type* ctx, PFN_WORKER_ROUTINE routine);
const char* CoexPowerStateName(WDF_POWER_DEVICE_STATE state);

// ------------------------------------------------------------ interfaces (coex_interfaces.cpp)
DWORD CALLBACK CoexWifiType1Callback(HCMNOTIFICATION notify, PVOID context, CM_NOTIFY_ACTION action,
                                     PCM_NOTIFY_EVENT_DATA eventData, DWORD eventDataSize);
DWORD CALLBACK CoexWifiType2Callback(HCMNOTIFICATION notify, PVOID context, CM_NOTIFY_ACTION action,
                                     PCM_NOTIFY_EVENT_DATA eventData, DWORD eventDataSize);
BOOL CoexLookupWifiInterface(nrcoex_mgr_context_type* ctx, const GUID& interfaceClass);
void CoexRegisterNotifications(nrcoex_mgr_context_type* ctx);
void CoexUnregisterNotifications(nrcoex_mgr_context_type* ctx);
void CoexStartJob(PVOID ctx, ULONG_PTR, ULONG_PTR);
void CoexStopJob(PVOID ctx, ULONG_PTR, ULONG_PTR);

// ------------------------------------------------------------ Wi-Fi target (coex_target.cpp)
NTSTATUS CoexCreateTargetLock(nrcoex_mgr_context_type* ctx);
NTSTATUS CoexSendIoctl(nrcoex_mgr_context_type* ctx, ULONG code, const void* input, PUCHAR output, ULONG type);
NTSTATUS CoexSendIoctlAsync(nrcoex_mgr_context_type* ctx, ULONG code, UCHAR input, ULONG type);
BOOL CoexCancelAsyncIoctl(nrcoex_mgr_context_type* ctx);
void CoexCloseTarget(nrcoex_mgr_context_type* ctx, ULONG type);
void CoexCloseTargetJob(PVOID ctx, ULONG_PTR, ULONG_PTR);
// An interface arrived: a Wi-Fi device that was removed is usable again.
void CoexForgetDeviceRemoved(nrcoex_mgr_context_type* ctx);
NTSTATUS CoexQueryWifi5GHz(nrcoex_mgr_context_type* ctx, ULONG mode);
NTSTATUS CoexSetWifi5GHz(nrcoex_mgr_context_type* ctx, UCHAR value);

// ------------------------------------------------------------ QMI clients (coex_qmi.cpp)
// Which slots are open after the call: bit 1 NAS, bit 2 COEX.
ULONG CoexOpenClients(nrcoex_mgr_context_type* ctx);
void CoexReleaseClients(nrcoex_mgr_context_type* ctx);
// Releases one client (the type-1 removal releases COEX at once).
BOOL CoexReleaseClient(COEX_QMI_CLIENT* client);
void CoexSendServingPlmnJob(PVOID ctx, ULONG_PTR, ULONG_PTR);
void CoexRegisterNasIndicationsJob(PVOID ctx, ULONG_PTR, ULONG_PTR);
void CoexRegisterCoexIndicationsJob(PVOID ctx, ULONG_PTR, ULONG_PTR);

// ------------------------------------------------------------ serving network and 5 GHz (coex_exchange.cpp)
// Serving kind: 0 none, 1 CDMA, 2 HDR, 3 GSM, 4 WCDMA, 5 LTE, 6 TD-SCDMA, 7
// LTE with 5G NR available, 8 5G NR.
ULONG CoexSelectServingRat(const QMI_NAS_SYS_INFO* info);
COEX_PLMN CoexPlmnFromSysInfo(const QMI_NAS_SYS_INFO* info);
// Entry 202 from a COEX list indication: 1, 0, or unchanged (-1).
int CoexParseCoexIndication(const QMI_COEX_LIST_IND_MSG* indication);
void CoexSendPlmnToWifi(nrcoex_mgr_context_type* ctx, const COEX_PLMN& plmn, BOOL onlyPresent);
void Coex5GHzDecisionJob(PVOID ctx, ULONG_PTR, ULONG_PTR);
void Coex5GHzStateJob(PVOID ctx, ULONG_PTR, ULONG_PTR);
BOOL CoexReportWifiState(nrcoex_mgr_context_type* ctx, UCHAR value);
