/*
 * Ties a framework driver object to its WDM driver object, from creation to unload.
 * PlatWdfDriverCreate checks the caller's arguments, creates the Driver, stores its handle in the
 * WDM object's FrameworkDriver field and installs the AddDevice and Release hooks. ReleaseDriver
 * later follows that field back, runs the driver's unload callback and deletes the object, whose
 * Dispose clears the field again. A locked list of live drivers runs alongside, so that
 * PlatWdfResolveDriver can still name a driver when the handle it is given does not resolve.
 */
#include "driver.h"

#include "device.h"

#include "regkey.h"
#include "ustr.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace fx {
namespace {

// Live drivers, oldest first, for WdfGetDriver.
struct Drivers {
    std::mutex lock;
    std::vector<Driver*> live;
};
Drivers& D() {
    // Allocated once and never freed, so no destructor at process exit can pull the list from
    // under a late Dispose.
    static Drivers* d = new Drivers;
    return *d;
}

}  // namespace

// The config is copied by value, so the caller's structure need not outlive the create call.
Driver::Driver(PDRIVER_OBJECT wdm, const WDF_DRIVER_CONFIG& config, std::u16string registryPath, bool userMode)
    : Object(kKind), wdm_(wdm), config_(config), registryPath_(std::move(registryPath)), userMode_(userMode) {
    if (userMode) MakePassiveOnly();
}

// With `\Services\disk` the last backslash precedes `disk`, which is returned. A path without a
// backslash comes back whole, and one that ends in a backslash gives an empty name.
std::string Driver::Service() const {
    std::string path = plat::text::ToUtf8(registryPath_);
    auto slash = path.find_last_of('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

ULONG Driver::PoolTag() const {
    if (config_.DriverPoolTag != 0) return config_.DriverPoolTag;
    // Starts as four spaces, so a short name is padded: service `ab` gives `ab` and two spaces,
    // while `storage` is cut to `stor`.
    char name[5] = "    ";
    std::string service = Service();
    for (std::size_t i = 0; i < 4 && i < service.size(); ++i) name[i] = service[i];
    return MakePoolTag(name);
}

// Undoes what PlatWdfDriverCreate published. Clearing FrameworkDriver also lets a later create on
// the same WDM object pass the called-twice check, so the WDM object has to be alive still at this
// point.
void Driver::Dispose() {
    {
        std::lock_guard<std::mutex> g(D().lock);
        D().live.erase(std::remove(D().live.begin(), D().live.end(), this), D().live.end());
    }
    wdm_->FrameworkDriver = nullptr;
}

// The walk starts at the object itself, so a Driver returns itself. A parent chain without a
// driver gives null.
Driver* Object::OwningDriver() {
    for (Object* o = this; o != nullptr; o = o->Parent())
        if (o->kind() == Kind::Driver) return static_cast<Driver*>(o);
    return nullptr;
}

Object* CallerDriver(WDFDRIVER caller) { return Lookup(PlatWdfResolveDriver(caller)); }

namespace {

// Returns TRUE when nothing is left to release or the delete let go of every reference, FALSE when
// somebody still holds one.
BOOLEAN ReleaseDriver(PDRIVER_OBJECT driverObject, BOOLEAN callUnload) {
    Driver* driver = static_cast<Driver*>(Lookup(driverObject->FrameworkDriver));
    if (driver == nullptr) return TRUE;
    driver->Reference();  // to see whether the delete let go of everything
    // The callback comes before Delete so that the driver can still use its handle and objects
    // while unloading.
    if (callUnload && driver->Config().EvtDriverUnload)
        driver->Config().EvtDriverUnload(driver->HandleAs<WDFDRIVER>());
    driver->Delete();
    // The reference taken above should be the only one left, a count of 1. A count of 2 means one
    // other holder remains, which is reported as a fault.
    bool clean = driver->References() == 1;
    if (!clean)
        Fault("driver %s unloads with framework objects still referenced", driver->Service().c_str());
    // Comes last because it may free the driver, whose name the fault message still reads.
    driver->Dereference();
    return clean;
}

}  // namespace
}  // namespace fx

// ------------------------------------------------------------------ API

NTSTATUS PlatWdfDriverCreate(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath,
                             PWDF_OBJECT_ATTRIBUTES attributes, PWDF_DRIVER_CONFIG config, WDFDRIVER* driver,
                             PLAT_WDF_FRAMEWORK framework) {
    if (!fx::AtPassive("WdfDriverCreate")) return STATUS_INVALID_DEVICE_STATE;
    if (driverObject == nullptr || config == nullptr || registryPath == nullptr) {
        fx::Note("WdfDriverCreate: driver object, registry path and config are required");
        return STATUS_INVALID_PARAMETER;
    }
    if (config->Size != sizeof(WDF_DRIVER_CONFIG)) {
        fx::Note("WdfDriverCreate: WDF_DRIVER_CONFIG.Size %u, expected %zu", config->Size, sizeof(WDF_DRIVER_CONFIG));
        return STATUS_INVALID_PARAMETER;
    }
    // Without EvtDriverDeviceAdd nothing could handle a new device, so only a driver flagged as
    // non-PnP may leave it out.
    if (config->EvtDriverDeviceAdd == nullptr && !(config->DriverInitFlags & WdfDriverInitNonPnpDriver)) {
        fx::Note("WdfDriverCreate: a PnP driver needs EvtDriverDeviceAdd");
        return STATUS_INVALID_PARAMETER;
    }
    if (attributes != nullptr && attributes->ParentObject != nullptr) {
        fx::Note("WdfDriverCreate: the driver object has no parent");
        return STATUS_INVALID_PARAMETER;
    }
    if (driverObject->FrameworkDriver != nullptr) {
        fx::Fault("WdfDriverCreate: called twice for one driver object");
        return STATUS_INVALID_DEVICE_STATE;
    }
    bool ok = false;
    std::u16string path = fx::FromUnicode(registryPath, &ok);
    if (!ok) {
        fx::Note("WdfDriverCreate: malformed registry path");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    auto* d = fx::Create<fx::Driver>(attributes, nullptr, &status, "WdfDriverCreate", driverObject, *config, path,
                                     framework == PlatWdfUserModeFramework);
    if (d == nullptr) return status;
    // From here on a second create for this driver object is refused, and ReleaseDriver can find
    // the driver.
    driverObject->FrameworkDriver = d->Handle();
    driverObject->AddDevice = fx::AddDevice;
    driverObject->Release = fx::ReleaseDriver;
    {
        std::lock_guard<std::mutex> g(fx::D().lock);
        fx::D().live.push_back(d);
    }
    if (driver) *driver = d->HandleAs<WDFDRIVER>();
    return STATUS_SUCCESS;
}

// A handle that resolves is returned unchanged, whatever its kind. Otherwise the most recently
// created live driver stands in, or null when there is none.
WDFDRIVER PlatWdfResolveDriver(WDFDRIVER moduleDriver) {
    if (fx::Lookup(moduleDriver) != nullptr) return moduleDriver;
    std::lock_guard<std::mutex> g(fx::D().lock);
    return fx::D().live.empty() ? nullptr : fx::D().live.back()->HandleAs<WDFDRIVER>();
}

PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER driver) {
    auto* d = fx::Get<fx::Driver>(driver, "WdfDriverWdmGetDriverObject");
    return d ? d->Wdm() : nullptr;
}

PWSTR WdfDriverGetRegistryPath(WDFDRIVER driver) {
    if (!fx::AtPassive("WdfDriverGetRegistryPath")) return nullptr;
    auto* d = fx::Get<fx::Driver>(driver, "WdfDriverGetRegistryPath");
    // Points into the driver's own string, so it is valid only while the driver object lives and
    // must not be freed by the caller.
    return d ? d->RegistryPath().data() : nullptr;
}

NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER driver, ACCESS_MASK desiredAccess, PWDF_OBJECT_ATTRIBUTES keyAttributes,
                                            WDFKEY* key) {
    if (!fx::AtPassive("WdfDriverOpenParametersRegistryKey")) return STATUS_INVALID_DEVICE_STATE;
    auto* d = fx::Get<fx::Driver>(driver, "WdfDriverOpenParametersRegistryKey");
    if (d == nullptr) return STATUS_INVALID_HANDLE;
    if (key == nullptr) return STATUS_INVALID_PARAMETER;
    std::string path = plat::text::ToUtf8(d->RegistryPath()) + "\\Parameters";
    return fx::OpenKey(path, true, desiredAccess, keyAttributes, d, key, "WdfDriverOpenParametersRegistryKey");
}
