// The driver database and driver modules: a module is loaded once per
// service, DriverEntry runs on the PnP thread, and the module is unloaded
// once the driver's last device is gone.
#include "manager.h"

#include <plat/registry.h>
#include <plat/trace.h>
#include <plat/text.h>
#include <wpp/trace.h>

#include <dlfcn.h>

#include <algorithm>

namespace plat::pnp {
namespace {

std::u16string Upper(std::u16string s) {
    for (auto& c : s) c = RtlUpcaseUnicodeChar(c);
    return s;
}

void Trace(unsigned level, const std::string& text) { plat::trace::Write("PnP", level, 0, text); }

}  // namespace

void RegisterDriver(const DriverBinding& binding) {
    std::lock_guard<std::mutex> g(M().lock);
    M().bindings.push_back({binding.service, binding.modulePath, nullptr, binding.hardwareIdMatch});
}

void RegisterBuiltinDriver(const std::string& service, PDRIVER_INITIALIZE entry, const std::u16string& hardwareIdMatch) {
    std::lock_guard<std::mutex> g(M().lock);
    M().bindings.push_back({service, std::string(), entry, hardwareIdMatch});
}

void ClearDrivers() {
    std::lock_guard<std::mutex> g(M().lock);
    M().bindings.clear();
}

bool Match(const std::vector<std::u16string>& hardwareIds, Binding* binding) {
    std::lock_guard<std::mutex> g(M().lock);
    for (const Binding& b : M().bindings) {
        std::u16string match = Upper(b.match);
        for (const std::u16string& id : hardwareIds) {
            if (!match.empty() && Upper(id).find(match) != std::u16string::npos) {
                *binding = b;
                return true;
            }
        }
    }
    return false;
}

NTSTATUS LoadDriver(const Binding& binding, LoadedDriver** driver) {
    {
        std::lock_guard<std::mutex> g(M().lock);
        auto it = M().loaded.find(binding.service);
        if (it != M().loaded.end()) {
            *driver = it->second.get();
            return STATUS_SUCCESS;
        }
    }
    auto d = std::make_unique<LoadedDriver>();
    d->service = binding.service;
    PDRIVER_INITIALIZE entry = binding.entry;
    if (entry == nullptr) {
        d->module = dlopen(binding.modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (d->module == nullptr) {
            const char* error = dlerror();
            Trace(TRACE_LEVEL_ERROR, "cannot load " + binding.modulePath + ": " + (error ? error : "?"));
            return STATUS_NOT_FOUND;
        }
        entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(d->module, "DriverEntry"));
        if (entry == nullptr) {
            Trace(TRACE_LEVEL_ERROR, binding.modulePath + " exports no DriverEntry");
            dlclose(d->module);
            return STATUS_NOT_FOUND;
        }
    }
    d->name = u"\\Driver\\" + plat::text::ToUtf16(binding.service);
    d->registryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + plat::text::ToUtf16(binding.service);
    plat::registry::CreateKey(plat::registry::ServiceKeyPath(binding.service));
    d->object.Type = 4;
    d->object.Size = sizeof(DRIVER_OBJECT);
    d->object.DriverName = {static_cast<USHORT>(d->name.size() * 2), static_cast<USHORT>(d->name.size() * 2),
                            d->name.data()};
    d->object.ModuleHandle = d->module;
    UNICODE_STRING path{static_cast<USHORT>(d->registryPath.size() * 2), static_cast<USHORT>(d->registryPath.size() * 2),
                        d->registryPath.data()};
    NTSTATUS status = entry(&d->object, &path);
    if (!NT_SUCCESS(status)) {
        Trace(TRACE_LEVEL_ERROR, "DriverEntry of " + binding.service + " failed: " + StatusText(status));
        bool clean = fx::UnloadDriver(&d->object, false);
        if (d->module && clean) dlclose(d->module);
        return status;
    }
    Emit(EventKind::DriverLoaded, nullptr, binding.service, binding.modulePath);
    std::lock_guard<std::mutex> g(M().lock);
    *driver = d.get();
    M().loaded[binding.service] = std::move(d);
    return STATUS_SUCCESS;
}

namespace {

void Unload(LoadedDriver* d) {
    bool clean = fx::UnloadDriver(&d->object, true);
    if (d->module && clean) dlclose(d->module);
    std::string service = d->service;
    {
        std::lock_guard<std::mutex> g(M().lock);
        M().loaded.erase(service);
    }
    Emit(EventKind::DriverUnloaded, nullptr, service, clean ? "" : "module kept: objects still referenced");
}

}  // namespace

void ReleaseDriver(LoadedDriver* driver) {
    if (--driver->devices == 0) Unload(driver);
}

void UnloadAll() {
    std::vector<LoadedDriver*> all;
    {
        std::lock_guard<std::mutex> g(M().lock);
        for (auto& [service, d] : M().loaded) all.push_back(d.get());
    }
    for (LoadedDriver* d : all) Unload(d);
}

unsigned LoadedDriverCount() {
    std::lock_guard<std::mutex> g(M().lock);
    return static_cast<unsigned>(M().loaded.size());
}

}  // namespace plat::pnp
