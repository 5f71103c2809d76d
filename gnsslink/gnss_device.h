// The GNSS device: its context FDO_DATA and the process-wide variables
// through which the fix engine and the location services see the device's
// state. One device per driver host.
#pragma once

#include <wdf/wdf.h>
#include <win32/windows.h>

#include <atomic>

// Events of FDO_DATA (manual reset, created unsignalled). The core signals
// and waits on the ones named here; the others belong to the modules.
constexpr ULONG GPS_EVENT_COUNT = 36;
enum GPS_EVENT_INDEX : ULONG {
    GpsFixEventIndex = 0,
    GpsConfigResponseEventIndex = 1,  // the main client's configuration answers
    GpsNiEventIndex = 9,
    GpsGeofenceEventIndex = 19,
    GpsInitDoneEventIndex = 25,
    GpsExitEventIndex = 34,
    GpsD3EventIndex = 35,
};

// Module threads, in the order of ThreadHandles, and their alive bits.
enum GPS_THREAD_SLOT : ULONG {
    GpsThreadLocationServer,
    GpsThreadDistanceTracking,
    GpsThreadNi,
    GpsThreadFixWorker,
    GpsThreadDataRequest,
    GpsThreadDataConnect,
    GpsThreadGeofence,
    GPS_THREAD_COUNT
};
inline constexpr ULONG GpsThreadAliveBit[GPS_THREAD_COUNT] = {0x1, 0x2, 0x8, 0x10, 0x40, 0x80, 0x4};
constexpr ULONG GPS_ALL_THREADS_ALIVE = 0xFF;

enum GPS_DEV_STATE : ULONG {
    GpsDevCreated = 1,
    GpsDevInitQueued = 2,
    GpsDevInitFailed = 3,
    GpsDevReady = 4,
    GpsDevQueryRemove = 5,
    GpsDevHardwareReleased = 6,
};

enum GPS_POWER_SEQUENCE : ULONG {
    GpsPowerUp = 1,
    GpsPowerResumeQueued = 2,
    GpsPowerResumeFailed = 3,
    GpsPowerResumed = 4,
    GpsPowerShutDown = 5,
};

constexpr ULONG GPS_MODULE_WORK_ITEMS = 3;

struct FDO_DATA {
    WDFDEVICE Device;
    std::atomic<ULONG> DevState;
    std::atomic<ULONG> PowerState;
    WDFWAITLOCK FdoLock;
    WDFQUEUE DefaultQueue;
    WDFQUEUE PendingRequestQueue;
    HANDLE Events[GPS_EVENT_COUNT];
    HANDLE ThreadHandles[GPS_THREAD_COUNT];
    WDFWORKITEM InitWorkItem;
    WDFWORKITEM ResumeWorkItem;
    WDFWORKITEM ModuleWorkItems[GPS_MODULE_WORK_ITEMS];
    std::atomic<ULONG> ThreadAliveBits;
    UCHAR ArmedForWake;
    std::atomic<UCHAR> InD0;
    UCHAR EventsCreated;
    UCHAR RecoveryBusy[3];
    std::atomic<UCHAR> WakeDisarmed;
    HANDLE WakeSettleEvent;
    UCHAR WlanEnable;
    WDFWORKITEM PositionWorkItem;
    // The DevState a query-remove replaced: a removal the framework never
    // followed through is undone when the device next works (GpsUndoQueryRemove).
    ULONG StateBeforeQueryRemove;
    // The GNSS interface and link exist (created by the first init that got there).
    BOOLEAN InterfaceCreated;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FDO_DATA, GnssGetFdoData)

inline HANDLE GpsEvent(const FDO_DATA* fdo, GPS_EVENT_INDEX index) { return fdo->Events[index]; }

// Process-wide variables.
extern WDFDEVICE GpsDevice;
extern WDF_POWER_DEVICE_STATE GpsPreviousPowerState;
extern std::atomic<WDF_POWER_DEVICE_STATE> GpsCurrentPowerState;
extern std::atomic<BOOLEAN> GpsInitCompleted;
extern UCHAR GpsWlanEnable;
extern ULONG GpsMaxConnectCount;

// The GNSS device interface {3336E5E4-018A-4669-84C5-BD05F3BD368B}.
inline constexpr GUID GUID_DEVINTERFACE_GNSS = {0x3336E5E4, 0x018A, 0x4669,
                                                {0x84, 0xC5, 0xBD, 0x05, 0xF3, 0xBD, 0x36, 0x8B}};

constexpr ULONG GPS_DEFAULT_MAX_CONNECT_COUNT = 256;
constexpr ULONG GPS_POOL_TAG = MakePoolTag("GPS1");

// The process-wide state as a new driver host starts it.
void GpsResetProcessState();

// The device and its objects.
NTSTATUS GnssDeviceCreate(PWDFDEVICE_INIT deviceInit);
void GpsCreateDeviceEvents(FDO_DATA* fdo);
NTSTATUS GpsReadMaxConnectCount(WDFDEVICE device);
NTSTATUS GpsReadWlanEnable(WDFDEVICE device);
