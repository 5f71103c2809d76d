// The host-assist driver's device: its context, the run-time state of the
// machinery (worker, QMI clients, version strings) and the routines the
// driver's modules call one another by.
#pragma once

#include <nt/lists.h>
#include <wdf/wdf.h>
#include <win32/windows.h>
#include <wpp/trace.h>

#include "qmi/qmi_client.h"
#include "worker_thread.h"

// Trace flags.
constexpr ULONG kTraceDevice = 0x1;
constexpr ULONG kTraceWorkerJobs = 0x2;
constexpr ULONG kTraceQmi = 0x4;
constexpr ULONG kTraceVersion = 0x8;
constexpr ULONG kTraceWifi = 0x10;

// The one HTTP request in flight (the HTTP relay fills it).
struct HTTP_CLIENT {
    PVOID OpenHandle;
    PVOID ConnectHandle;
    PVOID RequestHandle;
    PUCHAR RequestBody;
    ULONG RequestBodySize;
    ULONG Success;
    ULONG StatusCode;
    PUCHAR ResponseBuffer;
    ULONG BytesRead;
    PVOID CompletionRoutine;
    PVOID CompletionContext;
};

// The modem's HTTP request being joined from its segments (zeroed when cleared).
struct HTTP_TRANSACTION {
    USHORT RequestId;  // 0: none
    UCHAR SegmentsReceived;
    LIST_ENTRY Headers;
    ULONG HeaderCount;
    PWSTR HeaderText;
    ULONG HeaderTextLength;
    ULONG BodyLength;
    PUCHAR Body;
    PWSTR Host;
    PWSTR Path;
    USHORT Port;
    UCHAR IsPost;
    UCHAR Http11;
    UCHAR Secure;
};

enum ASSIST_SERVICE_KIND : UCHAR { AssistServiceDsd = 0, AssistServiceDms = 1 };

struct ASSIST_STATE;

// One open QMI client.
struct ASSIST_QMI_CLIENT {
    qmi_client_handle Handle;
    UCHAR Connected;
    UCHAR Kind;  // ASSIST_SERVICE_KIND
    ASSIST_STATE* State;
    ULONG LastWlanReport;          // DSD only
    HTTP_TRANSACTION Transaction;  // DSD only
};

struct ASSIST_STATE {
    WORKER_THREAD* Worker;
    HTTP_CLIENT Http;
    ASSIST_QMI_CLIENT* DsdClient;
    ASSIST_QMI_CLIENT* DmsClient;
    HANDLE IpInterfaceNotification;
    HANDLE UnicastAddressNotification;
    HANDLE RecheckTimer;
    HANDLE StopEvent;
    HANDLE NotifyRetryEvent;
    volatile LONG ReinitState;  // -1 stopped or starting, 0 running, 1 re-init queued or failed
    UCHAR Running;
    ULONG WifiIfIndex;
    LPSTR OsVersion;
    LPSTR DriverVersion;
    LPSTR WifiMac;
};

constexpr LONG kReinitStopped = -1;
constexpr LONG kReinitRunning = 0;
constexpr LONG kReinitQueued = 1;

struct DEVICE_CONTEXT {
    WDFDEVICE Device;
    ASSIST_STATE State;
    UCHAR Armed;
    UCHAR WlanEnable;
    // Callbacks on other threads queue jobs under this lock; the stop takes
    // the worker away under it, so no callback reaches a worker being freed.
    CRITICAL_SECTION WorkerLock;
    UCHAR WorkerLockReady;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, AssistGetContext)

ASSIST_STATE* AssistGetState(WDFDEVICE device);

// ------------------------------------------------------------ lifecycle
NTSTATUS AssistStart(WDFDEVICE device);
NTSTATUS AssistStop(WDFDEVICE device);
void AssistQmiErrorCallback(qmi_client_handle handle, int error, void* device);
// Moves ReinitState from running to re-init queued; TRUE only for the one
// caller that did, so error callbacks running at once queue one re-init,
// and none while the machinery is stopped or already re-initialising.
BOOL AssistMarkReinit(ASSIST_STATE* state);
// Queues a job on the device's worker; FALSE when there is none (stopped).
BOOL AssistQueueJob(WDFDEVICE device, PFN_WORKER_ROUTINE routine, PVOID context, ULONG_PTR argument1,
                    ULONG_PTR argument2);
const char* AssistPowerStateName(WDF_POWER_DEVICE_STATE state);

// ------------------------------------------------------------ QMI service layer
HRESULT AssistQmiClientInit(WDFDEVICE device, ASSIST_QMI_CLIENT* client, qmi_idl_service_object_type service);
void AssistQmiIndicationCallback(qmi_client_handle handle, uint32_t msgId, const void* payload, uint32_t length,
                                 void* client);
DWORD AssistDsdCreateClient(ASSIST_QMI_CLIENT** slot, WDFDEVICE device);
DWORD AssistDsdCreateClientWithRetry(WDFDEVICE device);
DWORD AssistDsdReleaseClient(ASSIST_QMI_CLIENT** slot);
// Waits up to `ms` on StopEvent: TRUE when the wait timed out (try again).
BOOL AssistRetryAfter(ASSIST_STATE* state, DWORD ms);

// ------------------------------------------------------------ host version report
DWORD AssistDmsCreateClientWithRetry(WDFDEVICE device);
DWORD AssistDmsCreateClient(ASSIST_QMI_CLIENT** slot, WDFDEVICE device);
DWORD AssistDmsReleaseClient(ASSIST_QMI_CLIENT** slot);
void AssistReportHostVersions(WDFDEVICE device);
void AssistFreeVersionStrings(ASSIST_STATE* state);

// ------------------------------------------------------------ Wi-Fi and HTTP (entry points)
void AssistWifiReportJob(PVOID device, ULONG_PTR argument1, ULONG_PTR argument2);
void AssistHttpSegmentJob(PVOID segment, ULONG_PTR dsdClient, ULONG_PTR argument2);
DWORD AssistRegisterIpInterfaceNotification(WDFDEVICE device);
DWORD AssistRegisterUnicastAddressNotification(WDFDEVICE device);
void AssistCancelNotifications(ASSIST_STATE* state);
