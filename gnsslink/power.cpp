// D0 entry and exit, query-remove and release of the GNSS device; the init
// and resume work items that start the modules and open the LOC clients;
// the shutdown of their LOC traffic and the de-initialisation.
#include "gnss_power.h"

#include "client_table.h"
#include "gnss_trace.h"
#include "ioctl.h"
#include "registry.h"
#include "services.h"

// Moves the device between two recorded states: DevState follows initialisation and removal,
// PowerState follows shutdown and resume. D0 entry only queues a work item, since opening LOC
// clients can block through many retries; the item opens the clients, starts the queues and
// enables the interface last. D0 exit waits for a queued item and then shuts the LOC traffic down,
// and the hardware release ends the threads and closes the events. GpsCurrentPowerState is read
// again between steps, so work in progress notices a final departure.
USHORT MaxLocClientOpenRetryCount = GPS_DEFAULT_OPEN_RETRY_COUNT;
USHORT MaxLocClientOpenRetryDelay = GPS_DEFAULT_OPEN_RETRY_DELAY_MS;
std::atomic<ULONG> GpsSapValue{0};
// Raised once for each thread found running after the wait. Nothing here lowers it, so a thread
// met again by a later de-initialisation is counted twice.
std::atomic<ULONG> GpsThreadsLeftRunning{0};

namespace {

constexpr DWORD GPS_SHUTDOWN_STEP_MS = 100;
constexpr DWORD GPS_SHUTDOWN_SETTLE_MS = 300;
constexpr DWORD GPS_RECOVERY_WAIT_MS = 3000;
constexpr ULONG GPS_QUERY_REMOVE_ROUNDS = 50;
constexpr DWORD GPS_QUERY_REMOVE_ROUND_MS = 30;

// Relies on the framework's numbering, where D0 is 1, D3 is 4 and D3Final is 5: an ordinary D3
// still passes, while D3Final and higher values do not.
bool GpsBelowD3Final() { return GpsCurrentPowerState < WdfPowerDeviceD3Final; }

// The line the main program's summary reads the device's state from.
void GpsTraceState(const FDO_DATA* fdo, const char* what) {
    GNSS_TRACE(TRACE_LEVEL_INFORMATION, "%s; GNSS state: DevState %u, PowerState %u, %d handle(s) open", what,
               fdo->DevState.load(), fdo->PowerState.load(), GpsOpenCount.load());
}

void GpsSetInterface(WDFDEVICE device, BOOLEAN enabled) {
    WdfDeviceSetDeviceInterfaceState(device, &GUID_DEVINTERFACE_GNSS, nullptr, enabled);
    GNSS_TRACE(TRACE_LEVEL_INFORMATION, "GNSS interface %s", enabled ? "enabled" : "disabled");
}

// A queue that already runs is left alone. A purged queue accepts no requests until it is started
// again.
void GpsStartQueueIfIdle(WDFQUEUE queue) {
    const WDF_IO_QUEUE_STATE state = WdfIoQueueGetState(queue, nullptr, nullptr);
    if (WDF_IO_QUEUE_STOPPED(state) || WDF_IO_QUEUE_PURGED(state)) WdfIoQueueStart(queue);
}

// One init step: it runs only while the device is not leaving for good (a
// skipped step does not end the sequence); a stopping step that fails ends
// the init with DevState 3.
bool GpsRunInitStep(FDO_DATA* fdo, const char* name, NTSTATUS (*step)(FDO_DATA*)) {
    if (!GpsBelowD3Final()) {
        GNSS_TRACE(TRACE_LEVEL_INFORMATION, "%s skipped: the device is leaving", name);
        return true;
    }
    const NTSTATUS status = step(fdo);
    if (NT_SUCCESS(status)) return true;
    GNSS_TRACE(TRACE_LEVEL_ERROR, "%s failed: %!STATUS!", name, status);
    fdo->DevState = GpsDevInitFailed;
    GpsTraceState(fdo, "initialisation failed");
    return false;
}

// False means a step failed and DevState is already set. True can also mean that steps were
// skipped because the device was leaving.
bool GpsRunModuleInits(FDO_DATA* fdo) {
    GPS_FIX_ENGINE_SERVICES& fix = GpsFixEngine;
    GPS_LOCATION_SERVICES& loc = GpsLocationServices;
    if (GpsBelowD3Final()) {
        const NTSTATUS status = GPSDriverEngineStateInit();
        // Read this early because the NI and geofence opens in the table below use the count and
        // the delay.
        GpsReadLocClientOpenRetrySettings();
        if (!NT_SUCCESS(status)) {
            fdo->DevState = GpsDevInitFailed;
            GpsTraceState(fdo, "engine state init failed");
            return false;
        }
    }
    if (!GpsRunInitStep(fdo, "GPSDriverQMILocInit", fix.QMILocInit)) return false;
    if (GpsBelowD3Final() && !NT_SUCCESS(GPSDriverDefaultVeskPremiumConf())) fdo->DevState = GpsDevInitFailed;
    // The rows run from top to bottom and draw on two service tables, the location services and
    // the fix engine, so moving a row changes the start order.
    const struct {
        const char* name;
        NTSTATUS (*init)(FDO_DATA*);
    } modules[] = {
        {"GPSDriverTimeInjectModuleInit", loc.TimeInjectModuleInit},
        {"GPSDriverOrbitsModuleInit", loc.OrbitsModuleInit},
        {"GPSDriverPositionInjectModuleInit", loc.PositionInjectModuleInit},
        {"GPSDriverAgnssModuleInit", loc.AgnssModuleInit},
        {"GPSDriverCmdModuleInit", loc.CmdModuleInit},
        {"GPSDriverATLModuleInit", loc.ATLModuleInit},
        {"GPSDriverNIModuleInit", loc.NIModuleInit},
        {"GPSDriverRecoveryModuleInit", fix.RecoveryModuleInit},
        {"GPSDriverDTModuleInit", loc.DTModuleInit},
        {"GPSDriverFixDataModuleInit", fix.FixDataModuleInit},
        {"GPSDriverBreadcrumbModuleInit", loc.BreadcrumbModuleInit},
        {"GPSDriverGeofenceModuleInit", loc.GeofenceModuleInit},
    };
    for (const auto& module : modules) {
        if (!GpsRunInitStep(fdo, module.name, module.init)) return false;
    }
    // From here on a failure is only traced and does not end the initialisation.
    if (GpsBelowD3Final()) {
        const NTSTATUS status = loc.ApplyGtpWwanSetting();
        if (!NT_SUCCESS(status)) GNSS_TRACE(TRACE_LEVEL_WARNING, "GpsApplyGtpWwanSetting: %!STATUS!", status);
    }
    // Uses the same WlanEnable condition under which GnssDeviceDeInit deletes PositionWorkItem;
    // the two must stay in step.
    if (GpsBelowD3Final() && fdo->WlanEnable == 0) {
        const NTSTATUS status = loc.AgnssCreatePositionWorkItem(fdo);
        if (!NT_SUCCESS(status)) GNSS_TRACE(TRACE_LEVEL_WARNING, "position work item: %!STATUS!", status);
    }
    if (GpsBelowD3Final()) loc.InitHs(fdo);
    return true;
}

// If a module fails, the early return leaves the interface and the queues untouched and does not
// set GpsInitCompleted.
void GnssEvtInitWorkItem(WDFWORKITEM item) {
    const WDFDEVICE device = static_cast<WDFDEVICE>(WdfWorkItemGetParentObject(item));
    FDO_DATA* fdo = GnssGetFdoData(device);
    qmux_xport_register(device);
    if (!GpsRunModuleInits(fdo)) return;
    // D0 entry from D3 reads this flag to choose between a resume and a new initialisation.
    GpsInitCompleted = TRUE;
    SetEvent(GpsEvent(fdo, GpsInitDoneEventIndex));
    if (GpsFixEngine.CheckChipset(1)) GpsFixEngine.SetOrbitsVersionCheck();
    if (GpsFixEngine.CheckChipset(2) && GpsSapValue != 0) GpsFixEngine.ApplySensorConfig(2);
    if (!fdo->InterfaceCreated) {  // later inits only enable it
        const NTSTATUS status = WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_GNSS, nullptr);
        if (!NT_SUCCESS(status)) {
            GNSS_TRACE(TRACE_LEVEL_ERROR, "GNSS interface not created: %!STATUS!", status);
            fdo->DevState = GpsDevInitFailed;
            GpsTraceState(fdo, "initialisation failed");
            return;
        }
        fdo->InterfaceCreated = TRUE;
        DECLARE_CONST_UNICODE_STRING(link, u"\\DosDevices\\Global\\GnssDriver");
        // Made once, together with the interface; a failure is traced and the device still becomes
        // ready.
        const NTSTATUS linked = WdfDeviceCreateSymbolicLink(device, &link);
        if (!NT_SUCCESS(linked)) {
            GNSS_TRACE(TRACE_LEVEL_ERROR, "%!FILE!::%!LINE! failed to create Symbolic Link for GnssDriver  %!STATUS!",
                       linked);
        }
    }
    // This also sets bits for slots without a thread, which GpsWaitModuleThreads skips because
    // their handle is null. A thread that has already ended is recognised there by its signalled
    // handle.
    fdo->ThreadAliveBits = GPS_ALL_THREADS_ALIVE;
    GpsFixEngine.ResetSessionState();
    // Both queues start before the interface is enabled, so a client that opens the device at once
    // finds them accepting requests.
    GpsStartQueueIfIdle(fdo->DefaultQueue);
    GpsStartQueueIfIdle(fdo->PendingRequestQueue);
    GpsSetInterface(device, TRUE);
    fdo->DevState = GpsDevReady;
    GpsTraceState(fdo, "device ready");
}

// The callers return right after this, so the queues stay purged and the interface is not enabled.
void GpsResumeFailed(FDO_DATA* fdo, const char* client) {
    GNSS_TRACE(TRACE_LEVEL_ERROR, "resume: the %s LOC client stays closed", client);
    fdo->PowerState = GpsPowerResumeFailed;
    GpsTraceState(fdo, "resume failed");
}

// Brings back what GnssDeviceShutdown closed. The main client has to come first, because the
// premium service settings below are sent through it.
void GnssEvtResumeWorkItem(WDFWORKITEM item) {
    const WDFDEVICE device = static_cast<WDFDEVICE>(WdfWorkItemGetParentObject(item));
    FDO_DATA* fdo = GnssGetFdoData(device);
    GPS_LOCATION_SERVICES& loc = GpsLocationServices;
    if (!GpsFixEngine.ReopenLocClient()) return GpsResumeFailed(fdo, "main");
    GpsFixEngine.ResetSessionState();
    const NTSTATUS premium = GPSDriverDefaultVeskPremiumConf();
    GNSS_TRACE(TRACE_LEVEL_INFORMATION,
               NT_SUCCESS(premium) ? "%!FILE!::%!LINE! GPSDriverDefaultVeskPremiumConf() Success \n"
                                   : "%!FILE!::%!LINE! GPSDriverDefaultVeskPremiumConf() Failed!! \n");
    if (GpsFixEngine.CheckChipset(1)) GpsFixEngine.SetOrbitsVersionCheck();
    if (GpsFixEngine.CheckChipset(2) && GpsSapValue != 0) GpsFixEngine.ApplySensorConfig(2);
    // The results of these five calls are not checked; only a LOC client that cannot be opened
    // ends the resume.
    loc.ApplyGtpWwanSetting();
    loc.DtResumeSession();
    loc.BreadcrumbResume();
    loc.AgnssResume();
    loc.OrbitsSchedulerResume(device);
    if (!loc.NiOpenLocClient()) return GpsResumeFailed(fdo, "NI");
    if (!loc.GeofenceReopenLocClient()) return GpsResumeFailed(fdo, "geofence");
    // The shutdown purged both queues. They start only after the three clients are open, so no
    // request arrives before there is a service to answer it.
    WdfIoQueueStart(fdo->DefaultQueue);
    WdfIoQueueStart(fdo->PendingRequestQueue);
    GpsSetInterface(device, TRUE);
    fdo->PowerState = GpsPowerResumed;
    GpsTraceState(fdo, "device resumed");
}

// Replaces the work item held in the given field: an earlier one is deleted and the field cleared
// before the new one is created, so a failed creation leaves null and no stale handle.
NTSTATUS GpsCreateWorkItem(WDFDEVICE device, PFN_WDF_WORKITEM callback, WDFWORKITEM* item) {
    if (*item != nullptr) WdfObjectDelete(*item);
    *item = nullptr;
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, callback);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The callbacks get the device back through WdfWorkItemGetParentObject, and the framework
    // deletes the item with the device at the latest.
    attributes.ParentObject = device;
    return WdfWorkItemCreate(&config, &attributes, item);
}

// Events a thread left alive may still use are kept: the device keeps them.
void GpsCloseDeviceEvents(FDO_DATA* fdo) {
    for (ULONG i = 0; i < GPS_EVENT_COUNT; ++i) {
        // The exit event is passed over because GnssDeviceDeInit closes it itself, after the
        // timers have been stopped.
        if (i == GpsExitEventIndex || fdo->Events[i] == nullptr) continue;
        CloseHandle(fdo->Events[i]);
        fdo->Events[i] = nullptr;
    }
    if (fdo->WakeSettleEvent != nullptr) CloseHandle(fdo->WakeSettleEvent);
    fdo->WakeSettleEvent = nullptr;
}

// Waits for the module threads; true when every one ended. A thread still
// running is reported, never terminated, and keeps its handle.
bool GpsWaitModuleThreads(FDO_DATA* fdo) {
    HANDLE threads[GPS_THREAD_COUNT];
    DWORD count = 0;
    // Empty slots are left out, because WaitForMultipleObjects fails on a null handle.
    for (HANDLE thread : fdo->ThreadHandles) {
        if (thread != nullptr) threads[count++] = thread;
    }
    if (count == 0) return true;
    // The result is not needed: the loop below looks at the threads one by one, so a single late
    // thread does not keep the other handles from being closed.
    WaitForMultipleObjects(count, threads, TRUE, GPS_THREAD_EXIT_WAIT_MS);
    bool allEnded = true;
    static constexpr GPS_THREAD_SLOT kOrder[] = {GpsThreadLocationServer, GpsThreadDistanceTracking, GpsThreadGeofence,
                                                 GpsThreadNi, GpsThreadFixWorker, GpsThreadDataRequest,
                                                 GpsThreadDataConnect};
    for (GPS_THREAD_SLOT slot : kOrder) {
        // A reference, so setting it to null empties the device's slot and a later call cannot
        // close the handle twice.
        HANDLE& thread = fdo->ThreadHandles[slot];
        if (thread == nullptr) continue;
        // The zero timeout only asks whether the thread has ended. A cleared alive bit counts as
        // ended without asking.
        if ((fdo->ThreadAliveBits & GpsThreadAliveBit[slot]) != 0 && WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) {
            GNSS_TRACE(TRACE_LEVEL_ERROR, "module thread 0x%x still runs %u ms after ExitEvent: left alone",
                       GpsThreadAliveBit[slot], GPS_THREAD_EXIT_WAIT_MS);
            ++GpsThreadsLeftRunning;
            allEnded = false;
            continue;
        }
        CloseHandle(thread);
        thread = nullptr;
    }
    return allEnded;
}

}  // namespace

void GpsUndoQueryRemove(FDO_DATA* fdo) {
    ULONG removing = GpsDevQueryRemove;
    // Restores the old state only if DevState still says query-remove. If the init work item has
    // meanwhile set GpsDevReady, that newer value stays.
    if (fdo->DevState.compare_exchange_strong(removing, fdo->StateBeforeQueryRemove)) {
        GNSS_TRACE(TRACE_LEVEL_INFORMATION, "no removal followed the query-remove: DevState %u again",
                   fdo->StateBeforeQueryRemove);
    }
}

// The previous state picks the path. Above D3, as on the first start, which comes from D3Final,
// the modules are initialised; from D3 the device resumes or repeats an unfinished initialisation;
// from D1, D2 or an armed D3 nothing is queued, because D0 exit shut nothing down.
NTSTATUS GnssEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState) {
    FDO_DATA* fdo = GnssGetFdoData(device);
    GpsUndoQueryRemove(fdo);
    GpsPreviousPowerState = previousState;
    GpsCurrentPowerState = WdfPowerDeviceD0;
    fdo->InD0 = 1;
    GNSS_TRACE(TRACE_LEVEL_INFORMATION, "D0 entry (previous power state %u)", previousState);
    if (previousState > WdfPowerDeviceD3) {
        // A completed de-initialisation clears EventsCreated, so a device started again after a
        // release gets a new set.
        if (!fdo->EventsCreated) GpsCreateDeviceEvents(fdo);
        GnssQueueInitWorkItem(device);
    } else if (previousState == WdfPowerDeviceD3 && !fdo->ArmedForWake) {
        // The shutdown set this event, so it has to be reset before the work item brings the
        // device back up.
        ResetEvent(GpsEvent(fdo, GpsD3EventIndex));
        if (GpsInitCompleted) {
            GnssQueueResumeWorkItem(device);
        } else {
            if (fdo->DevState == GpsDevInitFailed) {
                // The de-initialisation signals the exit event, waits for the module threads and
                // closes the events once they have ended, hence the new set before the next
                // attempt.
                GnssDeviceDeInit(device);
                GpsCreateDeviceEvents(fdo);
            }
            GnssQueueInitWorkItem(device);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS GnssEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState) {
    FDO_DATA* fdo = GnssGetFdoData(device);
    // A removal ends in D3Final, so another target means that the announced removal did not
    // happen.
    if (targetState != WdfPowerDeviceD3Final) GpsUndoQueryRemove(fdo);
    // Stored before the flushes below: for D3Final, initialisation steps that have not begun are
    // then skipped and the open-retry loop stops, which shortens the wait.
    GpsCurrentPowerState = targetState;
    GNSS_TRACE(TRACE_LEVEL_INFORMATION, "D0 exit (target power state %u)%s", targetState, fdo->ArmedForWake ? ", armed" : "");
    // For D1, D2 or an armed wake the LOC clients stay open, the queues keep running and InD0
    // stays 1.
    if (targetState < WdfPowerDeviceD3 || fdo->ArmedForWake) return STATUS_SUCCESS;
    // This also ends the open-retry loop when the target is plain D3, which its power state test
    // alone would let pass.
    fdo->InD0 = 0;
    // A removal's query-remove replaced DevState 2: the init runs all the same.
    const ULONG state = fdo->DevState == GpsDevQueryRemove ? fdo->StateBeforeQueryRemove : fdo->DevState.load();
    // Waits for the initialisation to finish, so the shutdown does not run while the work item is
    // still opening clients.
    if (state == GpsDevInitQueued && fdo->InitWorkItem != nullptr) WdfWorkItemFlush(fdo->InitWorkItem);
    if (fdo->PowerState == GpsPowerResumeQueued && fdo->ResumeWorkItem != nullptr) {
        WdfWorkItemFlush(fdo->ResumeWorkItem);
    }
    // Called before the shutdown purges PendingRequestQueue, because a purge cancels the requests
    // still waiting there.
    GpsFixEngine.CompletePendingOnD0Exit(fdo);
    GnssDeviceShutdown(device);
    return STATUS_SUCCESS;
}

// Waits for the open handles to go, never vetoes. The shutdown is left to
// the removal's D0 exit and release, so a removal the framework cancels
// leaves a working device.
NTSTATUS GnssEvtDeviceQueryRemove(WDFDEVICE device) {
    FDO_DATA* fdo = GnssGetFdoData(device);
    // The exchange saves the old state in the same step. GpsUndoQueryRemove restores it, and D0
    // exit uses it to see that an initialisation was still queued.
    fdo->StateBeforeQueryRemove = fdo->DevState.exchange(GpsDevQueryRemove);
    // Keeps the device from idling out of D0 during the wait; TRUE makes the call return only once
    // the device is powered.
    const NTSTATUS idle = WdfDeviceStopIdle(device, TRUE);
    // At most 50 rounds of 30 ms, so 1.5 seconds, and it ends early once the last handle is
    // closed.
    for (ULONG round = 0; round < GPS_QUERY_REMOVE_ROUNDS && GpsOpenCount > 0; ++round) {
        Sleep(GPS_QUERY_REMOVE_ROUND_MS);
    }
    if (GpsOpenCount > 0) {
        GNSS_TRACE(TRACE_LEVEL_ERROR, "query-remove: %d handles still open", GpsOpenCount.load());
    }
    // Resumes idling only if the stop succeeded, which keeps the framework's count balanced.
    if (NT_SUCCESS(idle)) WdfDeviceResumeIdle(device);
    return STATUS_SUCCESS;
}

NTSTATUS GnssEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST) {
    FDO_DATA* fdo = GnssGetFdoData(device);
    // Covers a release without a D0 exit to D3Final, for example when the last exit went to D3.
    // The shutdown then returns at once if that exit already did the work.
    if (GpsCurrentPowerState < WdfPowerDeviceD3Final) {
        GpsCurrentPowerState = WdfPowerDeviceD3Final;
        GnssDeviceShutdown(device);
    }
    fdo->DevState = GpsDevHardwareReleased;
    GnssDeviceDeInit(device);
    qmux_xport_unregister();
    if (fdo->ResumeWorkItem != nullptr) WdfObjectDelete(fdo->ResumeWorkItem);
    fdo->ResumeWorkItem = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS GnssQueueInitWorkItem(WDFDEVICE device) {
    if (device == nullptr) return STATUS_INTERNAL_ERROR;
    FDO_DATA* fdo = GnssGetFdoData(device);
    const NTSTATUS status = GpsCreateWorkItem(device, GnssEvtInitWorkItem, &fdo->InitWorkItem);
    if (!NT_SUCCESS(status)) return status;
    // Set before the enqueue: the item may run at once and store GpsDevReady, which a later write
    // here would overwrite.
    fdo->DevState = GpsDevInitQueued;
    WdfWorkItemEnqueue(fdo->InitWorkItem);
    return STATUS_SUCCESS;
}

NTSTATUS GnssQueueResumeWorkItem(WDFDEVICE device) {
    FDO_DATA* fdo = GnssGetFdoData(device);
    const NTSTATUS status = GpsCreateWorkItem(device, GnssEvtResumeWorkItem, &fdo->ResumeWorkItem);
    if (!NT_SUCCESS(status)) return status;
    // If the device has already left D0, the item is created but not queued. PowerState then keeps
    // its value, so D0 exit does not try to flush it.
    if (fdo->InD0) {
        fdo->PowerState = GpsPowerResumeQueued;
        WdfWorkItemEnqueue(fdo->ResumeWorkItem);
    }
    return STATUS_SUCCESS;
}

NTSTATUS GnssDeviceShutdown(WDFDEVICE device) {
    FDO_DATA* fdo = GnssGetFdoData(device);
    // Allows D0 exit and release to both call this. A queued resume changes PowerState, so the
    // next shutdown runs in full again.
    if (fdo->PowerState == GpsPowerShutDown) return STATUS_SUCCESS;
    GPS_LOCATION_SERVICES& loc = GpsLocationServices;
    GNSS_TRACE(TRACE_LEVEL_INFORMATION, "GNSS shutdown");
    SetEvent(GpsEvent(fdo, GpsD3EventIndex));
    loc.WifiUnregisterNotifications();
    // A purge cancels waiting requests and refuses new ones until the queue is started. Without a
    // callback it does not wait for requests the driver is still handling.
    WdfIoQueuePurge(fdo->DefaultQueue, nullptr, nullptr);
    WdfIoQueuePurge(fdo->PendingRequestQueue, nullptr, nullptr);
    // Query-remove replaces GpsDevReady, so the interface may be enabled in either state.
    if (fdo->DevState == GpsDevReady || fdo->DevState == GpsDevQueryRemove) GpsSetInterface(device, FALSE);
    if (GpsDelayedStopFixReqTimer != 0 && GpsFixSessionTimer != nullptr) GpsFixEngine.StopTimer(GpsFixSessionTimer);
    if (GpsAgnssPositionTimer != nullptr) loc.AgnssStopTimer(GpsAgnssPositionTimer);
    for (WDFTIMER timer : GpsOrbitsTimers) {
        // FALSE means that a timer callback already running is not waited for.
        if (timer != nullptr) WdfTimerStop(timer, FALSE);
    }
    if (GpsFixSessionTimer != nullptr) WdfTimerStop(GpsFixSessionTimer, FALSE);
    Sleep(GPS_SHUTDOWN_STEP_MS);
    // During a recovery no deregistration is sent; the wait further down gives the recovery time
    // to finish before the clients are closed.
    if (!GpsRecovering) {
        GpsFixEngine.DeregisterEvents();
        Sleep(GPS_SHUTDOWN_STEP_MS);
        loc.NiDeregisterEvents();
        Sleep(GPS_SHUTDOWN_STEP_MS);
        loc.GeofenceDeregisterEvents();
    }
    Sleep(GPS_SHUTDOWN_SETTLE_MS);
    // Counts up in steps of 300 ms to 3000 ms, so at most 10 rounds, and ends early when the
    // recovery is over or its three busy flags are clear. Without a recovery the fixed pauses of
    // the shutdown add up to 600 ms: three of 100 ms and one of 300 ms.
    for (DWORD waited = 0; GpsRecovering && waited < GPS_RECOVERY_WAIT_MS &&
                           (fdo->RecoveryBusy[0] || fdo->RecoveryBusy[1] || fdo->RecoveryBusy[2]);
         waited += GPS_SHUTDOWN_SETTLE_MS) {
        Sleep(GPS_SHUTDOWN_SETTLE_MS);
    }
    loc.AgnssSuspend();
    GpsFixEngine.CloseLocClient();
    loc.NiCloseLocClient();
    loc.GeofenceCloseLocClient();
    // Stored only after the clients are closed, because this value makes later calls return at
    // once.
    fdo->PowerState = GpsPowerShutDown;
    GpsTraceState(fdo, "LOC clients shut down");
    return STATUS_SUCCESS;
}

// Success is also returned when there is nothing to undo or when a thread is still running. In the
// second case EventsCreated stays set, so a later call tries again.
NTSTATUS GnssDeviceDeInit(WDFDEVICE device) {
    if (device == nullptr) return STATUS_INTERNAL_ERROR;
    FDO_DATA* fdo = GnssGetFdoData(device);
    if (!fdo->EventsCreated) return STATUS_SUCCESS;
    // Besides the module threads, this wakes an open-retry loop that is waiting out its delay.
    SetEvent(GpsEvent(fdo, GpsExitEventIndex));
    if (!GpsWaitModuleThreads(fdo)) return STATUS_SUCCESS;  // what a live thread may use stays
    // The flush waits for queued callbacks, so none of these items is still running when the
    // events and locks go.
    for (WDFWORKITEM item : fdo->ModuleWorkItems) {
        if (item != nullptr) WdfWorkItemFlush(item);
    }
    GpsCloseDeviceEvents(fdo);
    for (WDFTIMER timer : GpsOrbitsTimers) {
        if (timer != nullptr) WdfTimerStop(timer, FALSE);
    }
    if (GpsFixSessionTimer != nullptr) WdfTimerStop(GpsFixSessionTimer, FALSE);
    CloseHandle(fdo->Events[GpsExitEventIndex]);
    fdo->Events[GpsExitEventIndex] = nullptr;
    // Deleted only now that the module threads and work items that could hold a lock have ended;
    // the reference clears the array entry too.
    for (WDFWAITLOCK& lock : GpsModuleLocks) {
        if (lock != nullptr) WdfObjectDelete(lock);
        lock = nullptr;
    }
    if (fdo->WlanEnable == 0 && fdo->PositionWorkItem != nullptr) {
        WdfObjectDelete(fdo->PositionWorkItem);
        fdo->PositionWorkItem = nullptr;
    }
    fdo->EventsCreated = 0;
    return STATUS_SUCCESS;
}

NTSTATUS GpsReadLocClientOpenRetrySettings() {
    // The number is cut to 16 bits, so 65537 would become 1.
    MaxLocClientOpenRetryCount = static_cast<USHORT>(
        GpsReadRegistryNumber(nullptr, u"MaxLocClientOpenRetryCount", GPS_DEFAULT_OPEN_RETRY_COUNT));
    MaxLocClientOpenRetryDelay = static_cast<USHORT>(
        GpsReadRegistryNumber(nullptr, u"MaxLocClientOpenRetryDelay", GPS_DEFAULT_OPEN_RETRY_DELAY_MS));
    GNSS_TRACE(TRACE_LEVEL_INFORMATION, "LOC client opens: %u attempts %u ms apart", MaxLocClientOpenRetryCount,
               MaxLocClientOpenRetryDelay);
    return STATUS_SUCCESS;
}

// Gives the platform capability its starting values and clears the satellite report, so a repeated
// initialisation does not begin with old satellites.
NTSTATUS GPSDriverEngineStateInit() {
    GpsPlatformCapability.SupportAgnssInjection = 1;
    GpsPlatformCapability.AgnssFormatSupported = 0x7B;
    RtlZeroMemory(GpsSatelliteReport, sizeof GpsSatelliteReport);
    return STATUS_SUCCESS;
}

// Reads both settings from the registry and sends them. The returned status is that of GC alone;
// the SAP result only decides whether GpsSapValue is updated.
NTSTATUS GPSDriverDefaultVeskPremiumConf() {
    const ULONG sap = GpsReadPremiumServiceConfig(GPS_PREMIUM_SAP);
    // NT_ERROR is true only for error severity. A warning such as 0x80000011, which LOC status 4
    // maps to, therefore still stores the value.
    if (!NT_ERROR(GpsSetPremiumServiceConfig(GPS_PREMIUM_SAP, sap))) GpsSapValue = sap;
    return GpsSetPremiumServiceConfig(GPS_PREMIUM_GC, GpsReadPremiumServiceConfig(GPS_PREMIUM_GC));
}

// The event is reset before the send, so a late answer to an earlier
// request cannot pass for this one's.
NTSTATUS GpsSetPremiumServiceConfig(ULONG type, ULONG value) {
    // Read once, so the null check and the send use the same handle even if the global changes in
    // between.
    const locClientHandleType client = GpsMainLocClient;
    if (client != nullptr) {
        ResetEvent(GpsEvent(GnssGetFdoData(GpsDevice), GpsConfigResponseEventIndex));
        const QMI_LOC_SET_PREMIUM_SERVICES_CONFIG_REQ_MSG request{type, value};
        const locClientStatusEnumType status = locClientSendReq(client, QMI_LOC_SET_PREMIUM_SERVICES_CONFIG, &request);
        // A request that was not sent gets no answer, so the mapped status is returned without
        // waiting.
        if (status != LOC_CLIENT_SUCCESS) return GpsLocStatusToNtStatus(status);
    }
    const NTSTATUS status = GpsFixEngine.WaitLocConfigResp();
    GNSS_TRACE(TRACE_LEVEL_INFORMATION, "premium service %s = %u: %!STATUS!", type == GPS_PREMIUM_SAP ? "SAP" : "GC",
               value, status);
    return status;
}

// Any type other than GPS_PREMIUM_SAP is read as GC. The last argument is the fallback: 0 for SAP
// and 1 for GC.
ULONG GpsReadPremiumServiceConfig(ULONG type) {
    return type == GPS_PREMIUM_SAP ? GpsReadRegistryNumber(u"veskpremiumconf", u"SAP", 0)
                                   : GpsReadRegistryNumber(u"veskpremiumconf", u"GC", 1);
}
