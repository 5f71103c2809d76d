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
constexpr ULONG kTraceHttp = 0x20;

// What the completion routine of an HTTP request receives.
struct HTTP_RESULT {
    USHORT RequestId;  // the modem's id of this request, kept from its start
    ULONG Success;
    USHORT Status;
    ULONG Length;  // at most the 1000 bytes a result carries
    PUCHAR Body;
};
using PFN_HTTP_COMPLETION = void (*)(const HTTP_RESULT* result, PVOID context);

struct ASSIST_STATE;

// One WinHTTP request with its handles, the body it sends and the answer.
// The worker and WinHTTP's notifications share it; it lives until its last
// reference goes: the owner's (HTTP_CLIENT.Current until the request is
// completed or abandoned) and one for each handle whose context it is,
// dropped at that handle's HANDLE_CLOSING.
struct HTTP_REQUEST {
    volatile LONG References;
    ASSIST_STATE* State;
    WDFDEVICE Device;
    ULONG Sequence;  // tells a late completion of an abandoned request apart
    USHORT RequestId;
    PVOID OpenHandle;
    PVOID ConnectHandle;
    PVOID RequestHandle;
    UCHAR HandlesClosed;
    PUCHAR RequestBody;
    ULONG RequestBodySize;
    volatile LONG Finished;  // the completion was queued (once)
    ULONG Success;
    ULONG StatusCode;
    PUCHAR ResponseBuffer;
    ULONG BytesRead;
};

// The one HTTP request in flight.
struct HTTP_CLIENT {
    HTTP_REQUEST* Current;  // NULL: none
    PFN_HTTP_COMPLETION CompletionRoutine;
    PVOID CompletionContext;
    ULONG NextSequence;
    volatile LONG Requests;  // records alive, current and abandoned
    HANDLE Idle;             // manual-reset; set when Requests drops to 0
};

// The modem's HTTP request being joined from its segments (zeroed when cleared).
struct HTTP_TRANSACTION {
    USHORT RequestId;
    UCHAR Active;  // segments are being joined (any id, 0 included)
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
    UCHAR HttpsScheme;  // the host named https://
    // The id whose segments failed: its later segments (index above 0) get
    // no second failure result.
    UCHAR Failed;
    USHORT FailedId;
};

enum ASSIST_SERVICE_KIND : UCHAR { AssistServiceDsd = 0, AssistServiceDms = 1 };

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

// ------------------------------------------------------------ HTTP relay
// Worker job with a decoded 0x6F segment (freed by the job); the DSD client
// is looked up when the job runs, a re-init may have replaced the one of the
// indication.
void AssistHttpSegmentJob(PVOID segment, ULONG_PTR dsdClient, ULONG_PTR device);
// Frees the transaction's contents and zeroes it (the failure memory too).
void AssistHttpClearTransaction(HTTP_TRANSACTION* transaction);
// At the stop, with the worker gone: abandons the request in flight and
// waits until every request's handles have closed, so that no WinHTTP
// notification reaches the driver afterwards.
void HttpClientStop(ASSIST_STATE* state);

// ------------------------------------------------------------ Wi-Fi (entry points)
void AssistWifiReportJob(PVOID device, ULONG_PTR argument1, ULONG_PTR argument2);
DWORD AssistRegisterIpInterfaceNotification(WDFDEVICE device);
DWORD AssistRegisterUnicastAddressNotification(WDFDEVICE device);
// Cancels both IP Helper notifications and deletes a pending re-check timer,
// each waiting for a callback of it that runs.
void AssistCancelNotifications(ASSIST_STATE* state);
void AssistDeleteRecheckTimer(ASSIST_STATE* state);
