// Start, shutdown and resume of the GNSS device's modules: the first D0
// entry queues the init work item, a D0 exit to D3 shuts the LOC traffic
// down and the next D0 entry queues the resume work item; release of the
// hardware shuts down and de-initialises everything.
#pragma once

#include <wdf/wdf.h>

#include <atomic>

#include "gnss_device.h"

// The LOC client open-retry policy's settings (device key, REG_SZ).
extern USHORT MaxLocClientOpenRetryCount;
extern USHORT MaxLocClientOpenRetryDelay;
constexpr USHORT GPS_DEFAULT_OPEN_RETRY_COUNT = 15;
constexpr USHORT GPS_DEFAULT_OPEN_RETRY_DELAY_MS = 2000;

// The SAP value the modem accepted (0 until then).
extern std::atomic<ULONG> GpsSapValue;

constexpr ULONG GPS_PREMIUM_GC = 0;
constexpr ULONG GPS_PREMIUM_SAP = 1;

// How long a module thread may outlive ExitEvent at de-initialisation.
constexpr DWORD GPS_THREAD_EXIT_WAIT_MS = 3000;

NTSTATUS GnssEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState);
NTSTATUS GnssEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState);
NTSTATUS GnssEvtDeviceQueryRemove(WDFDEVICE device);
NTSTATUS GnssEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST resources);

NTSTATUS GnssQueueInitWorkItem(WDFDEVICE device);
NTSTATUS GnssQueueResumeWorkItem(WDFDEVICE device);
NTSTATUS GnssDeviceShutdown(WDFDEVICE device);
NTSTATUS GnssDeviceDeInit(WDFDEVICE device);

NTSTATUS GpsReadLocClientOpenRetrySettings();
NTSTATUS GPSDriverEngineStateInit();
NTSTATUS GPSDriverDefaultVeskPremiumConf();
NTSTATUS GpsSetPremiumServiceConfig(ULONG type, ULONG value);
ULONG GpsReadPremiumServiceConfig(ULONG type);

// A query-remove the framework never followed by the removal: the device
// takes back the state it had (a request or a power transition tells).
void GpsUndoQueryRemove(FDO_DATA* fdo);

// Threads still alive after the last de-initialisation's wait (reported,
// never terminated); tests read it.
extern std::atomic<ULONG> GpsThreadsLeftRunning;
