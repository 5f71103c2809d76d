// Device creation and the settings a driver gives its device.
#include "device.h"

#include "cmres.h"
#include "dpc.h"
#include "driver.h"
#include "names.h"
#include "queue.h"
#include "ustr.h"

namespace fx {
namespace {

// The init block of the EvtDriverDeviceAdd running on this thread, null otherwise. Being per
// thread, it lets several threads add devices at once, but a driver cannot use its block from
// another thread.
thread_local WDFDEVICE_INIT* tInit = nullptr;

// An init block is usable only inside the EvtDriverDeviceAdd it was given
// to, or (a static child's) from WdfPdoInitAllocate to WdfDeviceCreate.
// Every init call runs at PASSIVE_LEVEL, as EvtDriverDeviceAdd does.
WDFDEVICE_INIT* CheckInit(PWDFDEVICE_INIT init, const char* function) {
    if (!AtPassive(function)) return nullptr;
    // The null test comes first and created is read last, only for a block that is the running one
    // or a child's. A non-null created means WdfDeviceCreate has already used the block, so later
    // setters, which could no longer reach the device, are refused.
    if (init == nullptr || (init != tInit && !IsPdoInit(init)) || init->created != nullptr) {
        Fault("%s: WDFDEVICE_INIT %p is not the one of the running EvtDriverDeviceAdd", function,
              static_cast<void*>(init));
        return nullptr;
    }
    return init;
}

}  // namespace

Device::Device(Driver* driver, const WDFDEVICE_INIT& init)
    : Object(kKind),
      driver_(driver),
      node_(*init.node),
      pnp_(init.pnp),
      policy_(init.policy),
      cxPowerSteps_(init.extensionPowerSteps),
      cxData_(init.extensionData),
      powerPolicyOwner_(init.powerPolicyOwner),
      filter_(init.filter),
      fileConfig_(init.file),
      fileAttributes_(init.fileAttributes),
      alive_(std::make_shared<Device*>(this)) {
    fdo_.Type = 3;
    fdo_.Size = sizeof(DEVICE_OBJECT);
    fdo_.DriverObject = driver->Wdm();
    fdo_.DeviceNode = node_.Key();
    // The cast matters because the extension is an untyped pointer: whoever reads it back must
    // convert it to plat::pnp::DeviceObject*, not to Device*, since the two addresses can differ.
    fdo_.DeviceExtension = static_cast<plat::pnp::DeviceObject*>(this);
    // These initializers fill in Size and the defaults, so the settings are well formed even if
    // the driver never assigns its own.
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&pnpCaps);
    WDF_DEVICE_POWER_CAPABILITIES_INIT(&powerCaps);
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wakeSettings);
    KeInitializeTimer(&idleTimer_);
    // The DPC gets this as its context, which is why Dispose has to stop the timer and the DPC
    // before the device goes away.
    KeInitializeDpc(&idleDpc_, IdleDpc, this);
    // A parent in the init block is what marks the device as a bus driver's child; an ordinary add
    // leaves it null.
    pdo_.isPdo = init.parent != nullptr;
    pdo_.parent = init.parent;
    pdo_.forwardToParent = init.forwardToParent;
}

// The walk starts at the object itself, so a device returns itself and a queue under it returns
// that device. An object with no device above it, such as one parented to the driver, gives null.
Device* Object::OwningDevice() {
    for (Object* o = this; o != nullptr; o = o->Parent())
        if (o->kind() == Kind::Device) return static_cast<Device*>(o);
    return nullptr;
}

// A type without a route of its own falls back to the default queue. The result is null when there
// is neither.
Queue* Device::QueueFor(WDF_REQUEST_TYPE type) {
    auto it = routes.find(type);
    return it != routes.end() ? it->second : defaultQueue;
}

void Device::Dispose() {
    {
        // gone_ changes under powerLock_ so that a thread testing it before waiting on
        // powerChanged_ cannot miss the wakeup that follows. The lock is released first so woken
        // threads can take it at once.
        std::lock_guard<std::mutex> g(powerLock_);
        gone_ = true;
        idleTimerArmed_ = false;
    }
    powerChanged_.notify_all();
    // The order counts: cancelling the timer first keeps it from queueing the DPC again after the
    // DPC has been removed, and the flush then deals with what had already started. Otherwise
    // IdleDpc could run with a dead device as its context.
    KeCancelTimer(&idleTimer_);
    KeRemoveQueueDpc(&idleDpc_);
    FlushDpcs();
    *alive_ = nullptr;
    ForgetNames(this);
    DetachStaticChildren(this);
}

// Runs the driver's add callback for one node and hands back the device it created. The result
// stays null on every failure path, and a device created before the failure is deleted.
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo, PDEVICE_OBJECT* created) {
    *created = nullptr;
    plat::pnp::DeviceNode* node = plat::pnp::NodeOf(pdo);
    auto* driver = static_cast<Driver*>(Lookup(driverObject->FrameworkDriver));
    // The kind test is needed because Lookup yields a general object and the cast to Driver checks
    // nothing.
    if (node == nullptr || driver == nullptr || driver->kind() != Kind::Driver) {
        Note("AddDevice: DriverEntry did not create a framework driver");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (driver->Config().EvtDriverDeviceAdd == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    WDFDEVICE_INIT init;
    init.driver = driver;
    init.node = node;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&init.pnp);
    WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&init.policy);
    // CheckInit accepts the block only between these two assignments to tInit. It is a local
    // variable, so leaving the pointer set would let a later init call match an address that is no
    // longer a live block.
    tInit = &init;
    NTSTATUS status = driver->Config().EvtDriverDeviceAdd(driver->HandleAs<WDFDRIVER>(), &init);
    tInit = nullptr;
    // WdfDeviceCreate records the device here, which is how it gets back from the callback.
    Device* device = init.created;
    if (!NT_SUCCESS(status)) {
        // The driver may create the device and then fail in a later step, such as making a queue;
        // the half-configured device must not stay behind.
        if (device != nullptr) device->Delete();
        return status;
    }
    // Success without a device is turned into an error, since the caller would have no device
    // object to use.
    if (device == nullptr) {
        Note("AddDevice: EvtDriverDeviceAdd for %s succeeded without creating a device", node->Path().c_str());
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Ends the add phase. From here WdfDeviceWdmAssignPowerFrameworkSettings refuses the device,
    // because it requires Phase::AddDevice.
    device->phase = Device::Phase::None;
    *created = device->Fdo();
    return STATUS_SUCCESS;
}

}  // namespace fx

// ------------------------------------------------------------------ init

void WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT deviceInit, DEVICE_TYPE deviceType) {
    if (auto* i = fx::CheckInit(deviceInit, "WdfDeviceInitSetDeviceType")) i->deviceType = deviceType;
}

// With orInValues the new bits join the old ones: 0x1 then 0x100 gives 0x101. Without it the old
// value is replaced, giving 0x100.
void WdfDeviceInitSetCharacteristics(PWDFDEVICE_INIT deviceInit, ULONG characteristics, BOOLEAN orInValues) {
    if (auto* i = fx::CheckInit(deviceInit, "WdfDeviceInitSetCharacteristics"))
        i->characteristics = orInValues ? (i->characteristics | characteristics) : characteristics;
}

void WdfDeviceInitSetExclusive(PWDFDEVICE_INIT deviceInit, BOOLEAN isExclusive) {
    if (auto* i = fx::CheckInit(deviceInit, "WdfDeviceInitSetExclusive")) i->exclusive = isExclusive;
}

void WdfDeviceInitSetPowerPolicyOwnership(PWDFDEVICE_INIT deviceInit, BOOLEAN isPowerPolicyOwner) {
    if (auto* i = fx::CheckInit(deviceInit, "WdfDeviceInitSetPowerPolicyOwnership"))
        i->powerPolicyOwner = isPowerPolicyOwner;
}

// The call is checked like the other init calls, but nothing is recorded in the block.
void WdfDeviceInitSetPowerPageable(PWDFDEVICE_INIT deviceInit) {
    fx::CheckInit(deviceInit, "WdfDeviceInitSetPowerPageable");
}

void WdfDeviceInitSetPowerNotPageable(PWDFDEVICE_INIT deviceInit) {
    fx::CheckInit(deviceInit, "WdfDeviceInitSetPowerNotPageable");
}

void WdfDeviceInitSetIoType(PWDFDEVICE_INIT deviceInit, WDF_DEVICE_IO_TYPE ioType) {
    auto* i = fx::CheckInit(deviceInit, "WdfDeviceInitSetIoType");
    if (i == nullptr) return;
    // Both bounds are excluded, as they mark the ends of the enumeration and are not I/O types. A
    // rejected call keeps the earlier choice.
    if (ioType <= WdfDeviceIoUndefined || ioType >= WdfDeviceIoMaximum) {
        fx::Note("WdfDeviceInitSetIoType: invalid I/O type %d", ioType);
        return;
    }
    i->ioType = ioType;
}

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT deviceInit, PWDF_PNPPOWER_EVENT_CALLBACKS callbacks) {
    auto* i = fx::CheckInit(deviceInit, "WdfDeviceInitSetPnpPowerEventCallbacks");
    if (i == nullptr) return;
    // An exact Size match shows that the caller initialized the structure and was built with the
    // same layout; a shorter one would make the copy read past its end. The other settings
    // structures are checked the same way.
    if (callbacks == nullptr || callbacks->Size != sizeof(WDF_PNPPOWER_EVENT_CALLBACKS)) {
        fx::Note("WdfDeviceInitSetPnpPowerEventCallbacks: missing callbacks or wrong Size");
        return;
    }
    i->pnp = *callbacks;
}

void WdfDeviceInitSetPowerPolicyEventCallbacks(PWDFDEVICE_INIT deviceInit,
                                               PWDF_POWER_POLICY_EVENT_CALLBACKS callbacks) {
    auto* i = fx::CheckInit(deviceInit, "WdfDeviceInitSetPowerPolicyEventCallbacks");
    if (i == nullptr) return;
    if (callbacks == nullptr || callbacks->Size != sizeof(WDF_POWER_POLICY_EVENT_CALLBACKS)) {
        fx::Note("WdfDeviceInitSetPowerPolicyEventCallbacks: missing callbacks or wrong Size");
        return;
    }
    i->policy = *callbacks;
}

void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT deviceInit, PWDF_FILEOBJECT_CONFIG config,
                                      PWDF_OBJECT_ATTRIBUTES fileObjectAttributes) {
    auto* i = fx::CheckInit(deviceInit, "WdfDeviceInitSetFileObjectConfig");
    if (i == nullptr) return;
    if (config == nullptr || config->Size != sizeof(WDF_FILEOBJECT_CONFIG)) {
        fx::Note("WdfDeviceInitSetFileObjectConfig: missing config or wrong Size");
        return;
    }
    // WdfFileObjectCanBeOptional is a flag combined with the class, so it is masked off before the
    // range test. WdfFileObjectWdfCannotUseFsContexts with the flag reduces to the upper bound and
    // passes, while the full value with its flag is what init->file keeps.
    const ULONG objectClass =
        static_cast<ULONG>(config->FileObjectClass) & ~static_cast<ULONG>(WdfFileObjectCanBeOptional);
    if (objectClass < WdfFileObjectNotRequired || objectClass > WdfFileObjectWdfCannotUseFsContexts) {
        fx::Note("WdfDeviceInitSetFileObjectConfig: invalid file object class %#x", config->FileObjectClass);
        return;
    }
    // All checks finish before anything is stored, so a rejected call changes neither the config
    // nor the attributes. Null attributes are allowed and leave those in the block as they are.
    if (fileObjectAttributes != nullptr &&
        (!NT_SUCCESS(fx::CheckAttributes(fileObjectAttributes, "WdfDeviceInitSetFileObjectConfig")) ||
         fileObjectAttributes->ParentObject != nullptr)) {
        fx::Note("WdfDeviceInitSetFileObjectConfig: bad file object attributes (a file object's parent is its device)");
        return;
    }
    i->file = *config;
    if (fileObjectAttributes != nullptr) i->fileAttributes = *fileObjectAttributes;
}

NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT deviceInit, PCUNICODE_STRING deviceName) {
    auto* i = fx::CheckInit(deviceInit, "WdfDeviceInitAssignName");
    if (i == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    bool ok = false;
    std::u16string name = fx::FromUnicode(deviceName, &ok);
    // A null name is accepted; only a string that was given but could not be converted is an
    // error.
    if (!ok && deviceName != nullptr) return STATUS_INVALID_PARAMETER;
    i->name = name;
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT deviceInit, PCUNICODE_STRING sddlString) {
    if (fx::CheckInit(deviceInit, "WdfDeviceInitAssignSDDLString") == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    bool ok = false;
    fx::FromUnicode(sddlString, &ok);
    return ok || sddlString == nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

void WdfFdoInitSetFilter(PWDFDEVICE_INIT deviceInit) {
    if (auto* i = fx::CheckInit(deviceInit, "WdfFdoInitSetFilter")) {
        i->filter = true;
        // A filter gives up power policy ownership by default. A filter that wants it must call
        // WdfDeviceInitSetPowerPolicyOwnership after this, since both write the same field and the
        // last call wins.
        i->powerPolicyOwner = false;
    }
}

// ------------------------------------------------------------------ device

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* deviceInit, PWDF_OBJECT_ATTRIBUTES deviceAttributes, WDFDEVICE* device) {
    if (!fx::AtPassive("WdfDeviceCreate")) return STATUS_INVALID_DEVICE_STATE;
    if (deviceInit == nullptr || device == nullptr) return STATUS_INVALID_PARAMETER;
    auto* init = fx::CheckInit(*deviceInit, "WdfDeviceCreate");
    if (init == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (deviceAttributes != nullptr && deviceAttributes->ParentObject != nullptr) {
        fx::Note("WdfDeviceCreate: a device's parent is its driver");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    if (init->parent != nullptr) {
        // A child's node has to be prepared first, because the Device constructor dereferences
        // init->node.
        status = fx::PreparePdoNode(init);
        if (!NT_SUCCESS(status)) return status;
    }
    // init->driver is passed twice: once as the parent of the new object and once as an argument
    // of the Device constructor.
    auto* d = fx::Create<fx::Device>(deviceAttributes, init->driver, &status, "WdfDeviceCreate", init->driver, *init);
    if (d == nullptr) return status;
    d->raw = fx::Create<fx::CmResList>(nullptr, d, &status, "WdfDeviceCreate");
    // The second list is tried only if the first succeeded, so testing translated alone covers
    // both failures, and status still holds the error of the one that failed.
    if (d->raw != nullptr) d->translated = fx::Create<fx::CmResList>(nullptr, d, &status, "WdfDeviceCreate");
    if (d->translated == nullptr) {
        d->Delete();
        return status;
    }
    // Contexts requested through PlatWdfCxDeviceInitAllocateContext can be attached only now that
    // there is an object to carry them. One failure gives up the whole device.
    for (const WDF_OBJECT_ATTRIBUTES& extension : init->extensionContexts) {
        status = d->AddContext(&extension, nullptr);
        if (!NT_SUCCESS(status)) {
            d->Delete();
            return status;
        }
    }
    // Set only after every step that can fail, so a failed attempt leaves the block usable for
    // another. From here CheckInit rejects it.
    init->created = d;
    *deviceInit = nullptr;
    *device = d->H();
    fx::Trace("device %p created on %s", static_cast<void*>(d), init->node->Path().c_str());
    // Kept last: the device is complete by now, and nothing after this call reads init.
    if (init->parent != nullptr) fx::FinishPdoCreate(init, d);
    return STATUS_SUCCESS;
}

NTSTATUS PlatWdfCxDeviceInitAllocateContext(PWDFDEVICE_INIT deviceInit, PWDF_OBJECT_ATTRIBUTES contextAttributes) {
    auto* init = fx::CheckInit(deviceInit, "PlatWdfCxDeviceInitAllocateContext");
    if (init == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (contextAttributes == nullptr || contextAttributes->ContextTypeInfo == nullptr) return STATUS_INVALID_PARAMETER;
    // A context type may be requested once per device, and a second request for the same type info
    // is reported as a collision. The attributes are copied, but the type info they point to must
    // stay valid until WdfDeviceCreate uses it.
    for (const WDF_OBJECT_ATTRIBUTES& extension : init->extensionContexts)
        if (extension.ContextTypeInfo == contextAttributes->ContextTypeInfo) return STATUS_OBJECT_NAME_COLLISION;
    init->extensionContexts.push_back(*contextAttributes);
    return STATUS_SUCCESS;
}

void PlatWdfCxDeviceInitAddPowerStep(PWDFDEVICE_INIT deviceInit, PFN_PLAT_WDF_CX_POWER_STEP step) {
    auto* init = fx::CheckInit(deviceInit, "PlatWdfCxDeviceInitAddPowerStep");
    // Steps are kept in the order they were added, and the same step added twice is listed twice.
    // A null step is ignored.
    if (init != nullptr && step != nullptr) init->extensionPowerSteps.push_back(step);
}

namespace fx {

// Uses find because operator[] would insert missing cookies and cannot be used on a const map. A
// null result can mean an unknown cookie or a stored null.
PVOID Device::CxData(PVOID cookie) const {
    auto it = cxData_.find(cookie);
    return it == cxData_.end() ? nullptr : it->second;
}

}  // namespace fx

void PlatWdfCxDeviceInitSetData(PWDFDEVICE_INIT deviceInit, PVOID cookie, PVOID data) {
    // Setting the same cookie again replaces its data. The Device constructor copies the map, so
    // this has to happen before WdfDeviceCreate.
    if (auto* init = fx::CheckInit(deviceInit, "PlatWdfCxDeviceInitSetData")) init->extensionData[cookie] = data;
}

PVOID PlatWdfCxDeviceGetData(WDFDEVICE device, PVOID cookie) {
    auto* d = fx::Get<fx::Device>(device, "PlatWdfCxDeviceGetData");
    return d != nullptr ? d->CxData(cookie) : nullptr;
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE device) {
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceGetDriver");
    return d ? d->Owner()->HandleAs<WDFDRIVER>() : nullptr;
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE device) {
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceWdmGetDeviceObject");
    return d ? d->Fdo() : nullptr;
}

PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE device) {
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceWdmGetPhysicalDevice");
    return d ? d->Node().Pdo() : nullptr;
}

PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE device) {
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceWdmGetAttachedDevice");
    if (d == nullptr) return nullptr;
    // The next device below in the same stack is preferred; if there is none, the node's physical
    // device is what this one sits on.
    plat::pnp::DeviceObject* lower = d->Node().Below(d);
    return lower != nullptr ? lower->Wdm() : d->Node().Pdo();
}

WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE device) {
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceGetDefaultQueue");
    if (d == nullptr) return nullptr;
    // ioLock covers both the test and the use of defaultQueue, so they see the same pointer.
    std::lock_guard<std::mutex> g(d->ioLock);
    return d->defaultQueue ? d->defaultQueue->HandleAs<WDFQUEUE>() : nullptr;
}

void WdfDeviceSetPnpCapabilities(WDFDEVICE device, PWDF_DEVICE_PNP_CAPABILITIES capabilities) {
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceSetPnpCapabilities");
    if (d == nullptr) return;
    if (capabilities == nullptr || capabilities->Size != sizeof(WDF_DEVICE_PNP_CAPABILITIES)) {
        fx::Note("WdfDeviceSetPnpCapabilities: missing capabilities or wrong Size");
        return;
    }
    // The whole structure is replaced, not merged, so fields the caller left at their defaults
    // overwrite earlier settings.
    d->pnpCaps = *capabilities;
}

void WdfDeviceSetPowerCapabilities(WDFDEVICE device, PWDF_DEVICE_POWER_CAPABILITIES capabilities) {
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceSetPowerCapabilities");
    if (d == nullptr) return;
    if (capabilities == nullptr || capabilities->Size != sizeof(WDF_DEVICE_POWER_CAPABILITIES)) {
        fx::Note("WdfDeviceSetPowerCapabilities: missing capabilities or wrong Size");
        return;
    }
    d->powerCaps = *capabilities;
}

NTSTATUS WdfDeviceAssignSxWakeSettings(WDFDEVICE device, PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS settings) {
    if (!fx::AtPassive("WdfDeviceAssignSxWakeSettings")) return STATUS_INVALID_DEVICE_STATE;
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceAssignSxWakeSettings");
    if (d == nullptr) return STATUS_INVALID_HANDLE;
    if (settings == nullptr || settings->Size != sizeof(WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS)) {
        fx::Note("WdfDeviceAssignSxWakeSettings: missing settings or wrong Size");
        return STATUS_INVALID_PARAMETER;
    }
    if (!d->PowerPolicyOwner()) {
        fx::Note("WdfDeviceAssignSxWakeSettings: the device is not the power policy owner");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // PowerDeviceMaximum is let through as a value of its own; anything else must lie from D1 to
    // D3. PowerDeviceD0 is below D1 and is refused, as a device cannot sleep in its working state.
    if (settings->DxState != PowerDeviceMaximum &&
        (settings->DxState < PowerDeviceD1 || settings->DxState > PowerDeviceD3)) {
        fx::Note("WdfDeviceAssignSxWakeSettings: invalid DxState %d", settings->DxState);
        return STATUS_INVALID_PARAMETER;
    }
    d->wakeSettings = *settings;
    // Set only after all checks have passed, so a rejected call leaves both the flag and the
    // earlier settings alone.
    d->sxWakeAssigned = true;
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceWdmAssignPowerFrameworkSettings(WDFDEVICE device, PWDF_POWER_FRAMEWORK_SETTINGS settings) {
    if (!fx::AtPassive("WdfDeviceWdmAssignPowerFrameworkSettings")) return STATUS_INVALID_DEVICE_STATE;
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceWdmAssignPowerFrameworkSettings");
    if (d == nullptr) return STATUS_INVALID_HANDLE;
    if (settings == nullptr || settings->Size != sizeof(WDF_POWER_FRAMEWORK_SETTINGS)) {
        fx::Note("WdfDeviceWdmAssignPowerFrameworkSettings: missing settings or wrong Size");
        return STATUS_INVALID_PARAMETER;
    }
    // The settings are accepted only while the add callback is still running, since AddDevice ends
    // that phase when the callback returns.
    if (!d->PowerPolicyOwner() || d->phase != fx::Device::Phase::AddDevice) {
        fx::Note("WdfDeviceWdmAssignPowerFrameworkSettings: only the power policy owner, before it starts");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    d->poFxSettings = *settings;
    return STATUS_SUCCESS;
}

// A bus driver completes the wait-wake its child's stack left pending when
// it armed for wake: success is the wake signal, a failure only brings the
// child back to D0 (its owner is disarmed either way).
NTSTATUS WdfDeviceIndicateWakeStatus(WDFDEVICE device, NTSTATUS waitWakeStatus) {
    if (!fx::AtMostDispatch("WdfDeviceIndicateWakeStatus")) return STATUS_INVALID_DEVICE_STATE;
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceIndicateWakeStatus");
    if (d == nullptr) return STATUS_INVALID_HANDLE;
    if (!d->IsPdo()) return STATUS_INVALID_DEVICE_REQUEST;
    // Pending is not a final status and so cannot complete the wait-wake; cancellation is not
    // accepted from the bus driver either.
    if (waitWakeStatus == STATUS_PENDING || waitWakeStatus == STATUS_CANCELLED) return STATUS_INVALID_PARAMETER;
    if (d->IndicateWakeStatus(waitWakeStatus)) return STATUS_SUCCESS;
    fx::Trace("device %p wake status %#x: no wait-wake pending", static_cast<void*>(d),
              static_cast<unsigned>(waitWakeStatus));
    return STATUS_INVALID_DEVICE_STATE;
}

void WdfDeviceSetFailed(WDFDEVICE device, WDF_DEVICE_FAILED_ACTION failedAction) {
    if (!fx::AtMostDispatch("WdfDeviceSetFailed")) return;
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceSetFailed");
    if (d == nullptr) return;
    // Both actions are named in the test because the call below reduces them to a boolean; without
    // it an undefined action would pass as no restart.
    if (failedAction != WdfDeviceFailedAttemptRestart && failedAction != WdfDeviceFailedNoRestart) {
        fx::Note("WdfDeviceSetFailed: invalid action %d", failedAction);
        return;
    }
    d->Node().Failed(failedAction == WdfDeviceFailedAttemptRestart);
}

void WdfDeviceSetDeviceState(WDFDEVICE device, PWDF_DEVICE_STATE deviceState) {
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceSetDeviceState");
    if (d == nullptr) return;
    if (deviceState == nullptr || deviceState->Size != sizeof(WDF_DEVICE_STATE)) {
        fx::Note("WdfDeviceSetDeviceState: missing state or wrong Size");
        return;
    }
    d->deviceState = *deviceState;
    // Only an explicit WdfTrue reports the node as failed, with false meaning no restart. Other
    // values are stored and have no further effect here.
    if (deviceState->Failed == WdfTrue) d->Node().Failed(false);
}

void WdfDeviceGetDeviceState(WDFDEVICE device, PWDF_DEVICE_STATE deviceState) {
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceGetDeviceState");
    if (d == nullptr) return;
    // The caller must set Size before the call even though the structure is only an output,
    // because the copy overwrites all of it.
    if (deviceState == nullptr || deviceState->Size != sizeof(WDF_DEVICE_STATE)) {
        fx::Note("WdfDeviceGetDeviceState: missing state or wrong Size");
        return;
    }
    *deviceState = d->deviceState;
}

void WdfDeviceSetAlignmentRequirement(WDFDEVICE device, ULONG alignmentRequirement) {
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceSetAlignmentRequirement");
    if (d == nullptr) return;
    // A value of the form 2^n - 1 shares no bits with its successor: 7 & 8 is 0 and passes, 6 & 7
    // is 6 and fails. Zero passes too, as 0 & 1 is 0.
    if ((alignmentRequirement & (alignmentRequirement + 1)) != 0) {
        fx::Note("WdfDeviceSetAlignmentRequirement: %#x is not 2^n - 1", alignmentRequirement);
        return;
    }
    d->alignment = alignmentRequirement;
}

ULONG WdfDeviceGetAlignmentRequirement(WDFDEVICE device) {
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceGetAlignmentRequirement");
    return d ? d->alignment : 0;
}
