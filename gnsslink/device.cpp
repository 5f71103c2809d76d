// The GNSS driver object and its single device: callbacks, power-policy
// and PnP capabilities, the driver-key values, the events, the client table
// and the queues.
#include "client_table.h"
#include "gnss_device.h"
#include "gnss_power.h"
#include "gnss_trace.h"
#include "ioctl.h"
#include "services.h"

// Builds the driver object and its device and holds the process-wide state that the other modules
// read. DriverEntry resets that state and registers GnssEvtDeviceAdd, which passes the init
// structure to GnssDeviceCreate. There the callbacks are registered before the framework device
// exists; power policy, lock, events, client table and queues follow in that order. The registry
// values are read while the events are made, so they are in place before the queues can deliver a
// request.
WDFDEVICE GpsDevice = nullptr;
WDF_POWER_DEVICE_STATE GpsPreviousPowerState = WdfPowerDeviceInvalid;
std::atomic<WDF_POWER_DEVICE_STATE> GpsCurrentPowerState{WdfPowerDeviceInvalid};
std::atomic<BOOLEAN> GpsInitCompleted{FALSE};
UCHAR GpsWlanEnable = 0;
ULONG GpsMaxConnectCount = GPS_DEFAULT_MAX_CONNECT_COUNT;

namespace {

const GUID kControlGuid = {0x3b0ad2e1, 0x6c1f, 0x4b7e, {0x8d, 0x52, 0x19, 0xa4, 0x3e, 0x70, 0xc6, 0x0b}};

// Opens the driver key for one read and closes it whether or not the query succeeds. When the open
// fails, *value is not touched, so callers give it a value beforehand.
NTSTATUS GpsReadDriverKeyDword(WDFDEVICE device, PCWSTR valueName, ULONG* value) {
    WDFKEY key = nullptr;
    NTSTATUS status = WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DRIVER, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    status = WdfRegistryQueryULong(key, &name, value);
    WdfRegistryClose(key);
    return status;
}

NTSTATUS GnssEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    WDF_DEVICE_STATE state;
    WDF_DEVICE_STATE_INIT(&state);
    // The current state is fetched first so that the write below changes NotDisableable alone.
    WdfDeviceGetDeviceState(device, &state);
    state.NotDisableable = WdfFalse;  // the user may disable the device
    WdfDeviceSetDeviceState(device, &state);
    return STATUS_SUCCESS;
}

NTSTATUS GnssEvtDeviceArmWakeFromS0(WDFDEVICE device) {
    GnssGetFdoData(device)->ArmedForWake = 1;
    GNSS_TRACE(TRACE_LEVEL_INFORMATION, "armed for wake from S0");
    return STATUS_SUCCESS;
}

void GnssEvtDeviceDisarmWakeFromS0(WDFDEVICE device) {
    FDO_DATA* fdo = GnssGetFdoData(device);
    fdo->ArmedForWake = 0;
    // Leaves a mark for GpsEvtIoDeviceControl: the next request that gets past its gates pauses
    // for up to 500 ms and then clears it.
    fdo->WakeDisarmed = 1;
    GNSS_TRACE(TRACE_LEVEL_INFORMATION, "wake from S0 disarmed");
}

void GnssEvtDeviceWakeFromS0Triggered(WDFDEVICE) { GNSS_TRACE(TRACE_LEVEL_INFORMATION, "wake from S0"); }
NTSTATUS GnssEvtDeviceArmWakeFromSx(WDFDEVICE) {
    GNSS_TRACE(TRACE_LEVEL_INFORMATION, "armed for wake from Sx");
    return STATUS_SUCCESS;
}
void GnssEvtDeviceDisarmWakeFromSx(WDFDEVICE) { GNSS_TRACE(TRACE_LEVEL_INFORMATION, "wake from Sx disarmed"); }
void GnssEvtDeviceWakeFromSxTriggered(WDFDEVICE) { GNSS_TRACE(TRACE_LEVEL_INFORMATION, "wake from Sx"); }

void GnssEvtDeviceFileCreate(WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT file) {
    // The create request has to be completed here, and the table's status decides the open: a
    // failure refuses the handle.
    WdfRequestComplete(request, GpsFixEngine.ClientTableAdd(file));
}

void GnssEvtFileClose(WDFFILEOBJECT file) { GpsFixEngine.ClientTableRemove(file); }

// The table lives as long as the device (a retried init or a PnP restart
// keeps the handles that are open).
void GnssEvtDeviceCleanup(WDFOBJECT device) {
    // De-initialisation runs while the client table and GpsDevice are still in place; they go only
    // afterwards.
    GnssDeviceDeInit(static_cast<WDFDEVICE>(device));
    GpsClientTableDelete();
    GpsDevice = nullptr;
}

// Everything here is written into the init structure, which WdfDeviceCreate consumes, so this must
// run before that call.
void GnssRegisterCallbacks(PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceD0Entry = GnssEvtDeviceD0Entry;
    pnp.EvtDeviceD0Exit = GnssEvtDeviceD0Exit;
    pnp.EvtDevicePrepareHardware = GnssEvtDevicePrepareHardware;
    pnp.EvtDeviceReleaseHardware = GnssEvtDeviceReleaseHardware;
    pnp.EvtDeviceQueryRemove = GnssEvtDeviceQueryRemove;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);

    WDF_POWER_POLICY_EVENT_CALLBACKS policy;
    WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&policy);
    policy.EvtDeviceArmWakeFromS0 = GnssEvtDeviceArmWakeFromS0;
    policy.EvtDeviceDisarmWakeFromS0 = GnssEvtDeviceDisarmWakeFromS0;
    policy.EvtDeviceWakeFromS0Triggered = GnssEvtDeviceWakeFromS0Triggered;
    policy.EvtDeviceArmWakeFromSx = GnssEvtDeviceArmWakeFromSx;
    policy.EvtDeviceDisarmWakeFromSx = GnssEvtDeviceDisarmWakeFromSx;
    policy.EvtDeviceWakeFromSxTriggered = GnssEvtDeviceWakeFromSxTriggered;
    WdfDeviceInitSetPowerPolicyEventCallbacks(init, &policy);

    WDF_FILEOBJECT_CONFIG files;
    WDF_FILEOBJECT_CONFIG_INIT(&files, GnssEvtDeviceFileCreate, GnssEvtFileClose, WDF_NO_EVENT_CALLBACK);
    WdfDeviceInitSetFileObjectConfig(init, &files, WDF_NO_OBJECT_ATTRIBUTES);
}

void GnssAssignPowerPolicy(WDFDEVICE device) {
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCanWakeFromS0);
    idle.IdleTimeout = 5000;
    // With this type the 5000 ms above is only a hint, and the system decides when the idle device
    // powers down.
    idle.IdleTimeoutType = SystemManagedIdleTimeoutWithHint;
    NTSTATUS status = WdfDeviceAssignS0IdleSettings(device, &idle);
    // A refused setting is not fatal: it is traced and the device is still created. The Sx wake
    // settings below are treated the same way.
    if (!NT_SUCCESS(status)) GNSS_TRACE(TRACE_LEVEL_WARNING, "S0 idle settings: %!STATUS!", status);

    WDF_DEVICE_PNP_CAPABILITIES caps;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&caps);
    caps.EjectSupported = WdfFalse;
    caps.Removable = WdfFalse;
    // Tells PnP that the device may disappear without the user having to stop it first.
    caps.SurpriseRemovalOK = WdfTrue;
    WdfDeviceSetPnpCapabilities(device, &caps);

    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake;
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wake);
    status = WdfDeviceAssignSxWakeSettings(device, &wake);
    if (!NT_SUCCESS(status)) GNSS_TRACE(TRACE_LEVEL_WARNING, "Sx wake settings: %!STATUS!", status);
}

NTSTATUS GnssEvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) { return GnssDeviceCreate(init); }

void OnDriverUnload(WDFDRIVER) { WPP_CLEANUP_NAMED(); }

}  // namespace

NTSTATUS GnssDeviceCreate(PWDFDEVICE_INIT init) {
    GnssRegisterCallbacks(init);
    WDF_OBJECT_ATTRIBUTES attributes;
    // The framework zeroes the FDO_DATA context, so the event handles start as NULL and
    // GpsCreateDeviceEvents can tell an event to create from one to reuse.
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, FDO_DATA);
    attributes.EvtCleanupCallback = GnssEvtDeviceCleanup;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) return status;
    GnssAssignPowerPolicy(device);

    FDO_DATA* fdo = GnssGetFdoData(device);
    // GpsCreateDeviceEvents reads the driver key through this field, so it must be set before that
    // call.
    fdo->Device = device;
    WDF_OBJECT_ATTRIBUTES lockAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&lockAttributes);
    // With the device as parent the lock is deleted together with it and needs no cleanup of its
    // own.
    lockAttributes.ParentObject = device;
    status = WdfWaitLockCreate(&lockAttributes, &fdo->FdoLock);
    if (!NT_SUCCESS(status)) {
        GNSS_TRACE(TRACE_LEVEL_ERROR, "WdfWaitLockCreate() for FDODATA Failed!!");
        return status;
    }
    GpsDevice = device;
    fdo->EventsCreated = 0;
    GpsClientTable = nullptr;
    GpsCreateDeviceEvents(fdo);
    status = GpsClientTableCreate();
    if (!NT_SUCCESS(status)) return status;
    // The queues come last because GpsEvtIoDeviceControl relies on the events and settings made
    // above.
    return GnssQueueInitialize(fdo);
}

// Puts the device into its starting state. A registry value that cannot be read is only traced,
// because both readers set their default first: 0 for WlanEnable, 256 for the connect count.
void GpsCreateDeviceEvents(FDO_DATA* fdo) {
    fdo->DevState = GpsDevCreated;
    fdo->PowerState = GpsPowerUp;
    // Events a thread left running kept are reused, unsignalled.
    for (HANDLE* event = fdo->Events; event != fdo->Events + GPS_EVENT_COUNT + 1; ++event) {
        HANDLE& h = event == fdo->Events + GPS_EVENT_COUNT ? fdo->WakeSettleEvent : *event;
        if (h != nullptr) {
            ResetEvent(h);
        } else {
            h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        }
    }
    NTSTATUS status = GpsReadWlanEnable(fdo->Device);
    if (!NT_SUCCESS(status)) GNSS_TRACE(TRACE_LEVEL_INFORMATION, "WlanEnable not read: %!STATUS!", status);
    status = GpsReadMaxConnectCount(fdo->Device);
    if (!NT_SUCCESS(status)) GNSS_TRACE(TRACE_LEVEL_INFORMATION, "MAXCONNECTCNT not read: %!STATUS!", status);
    fdo->EventsCreated = 1;
}

NTSTATUS GpsReadMaxConnectCount(WDFDEVICE device) {
    if (device == nullptr) return STATUS_INVALID_PARAMETER;
    // Set before the read, so a missing value leaves 256 and not the result of an earlier read. A
    // value that is found is taken as it stands, 0 included.
    GpsMaxConnectCount = GPS_DEFAULT_MAX_CONNECT_COUNT;
    ULONG value = 0;
    const NTSTATUS status = GpsReadDriverKeyDword(device, u"MAXCONNECTCNT", &value);
    if (NT_SUCCESS(status)) GpsMaxConnectCount = value;
    return status;
}

NTSTATUS GpsReadWlanEnable(WDFDEVICE device) {
    if (device == nullptr) return STATUS_INVALID_PARAMETER;
    FDO_DATA* fdo = GnssGetFdoData(device);
    fdo->WlanEnable = 0;
    ULONG value = 0;
    const NTSTATUS status = GpsReadDriverKeyDword(device, u"WlanEnable", &value);
    // Only the low byte is kept: 0x101 is stored as 1, and 0x100 as 0.
    if (NT_SUCCESS(status)) fdo->WlanEnable = static_cast<UCHAR>(value & 0xFF);
    // GpsMainClientMask tests this global copy to choose the event mask, so the value must be read
    // before the main client is opened.
    GpsWlanEnable = fdo->WlanEnable;
    return status;
}

void GpsResetProcessState() {
    GpsDevice = nullptr;
    GpsPreviousPowerState = WdfPowerDeviceInvalid;
    GpsCurrentPowerState = WdfPowerDeviceInvalid;
    GpsInitCompleted = FALSE;
    GpsWlanEnable = 0;
    GpsMaxConnectCount = GPS_DEFAULT_MAX_CONNECT_COUNT;
    GpsNegotiatedVersion = 6;
    GpsLkgSessionId = 0;
    GpsSapValue = 0;
    GpsThreadsLeftRunning = 0;
    GpsMainLocClient = nullptr;
    GpsRecovering = FALSE;
    AgnssPendingFlags = 0;
    // GpsCreateLock keeps a slot that is not NULL, so a handle from an earlier driver object would
    // be taken for a live lock.
    for (WDFWAITLOCK& lock : GpsModuleLocks) lock = nullptr;  // a host's objects go with its driver
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    // Comes before WdfDriverCreate, so that no callback can see values from an earlier run in the
    // same process.
    GpsResetProcessState();
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, GnssEvtDeviceAdd);
    config.EvtDriverUnload = OnDriverUnload;
    WPP_INIT_TRACING_NAMED("gnsslink", &kControlGuid, 1, TRUE);
    const NTSTATUS status = WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
    // The framework does not call EvtDriverUnload when DriverEntry fails, so tracing is stopped
    // here; after a success OnDriverUnload does it.
    if (!NT_SUCCESS(status)) WPP_CLEANUP_NAMED();
    return status;
}
