// The driver database, installation on a node (its stack's services into the
// node's device key) and driver modules: a module is loaded once per
// service, DriverEntry runs on the PnP thread, and the module is unloaded
// once the driver's last device is gone and the PnP manager is idle.
#include "manager.h"

#include <plat/registry.h>
#include <plat/trace.h>
#include <plat/text.h>
#include <wpp/trace.h>

#include <dlfcn.h>

#include <algorithm>

namespace plat::pnp {
namespace {

// Finds a driver for a node, loads it and later unloads it. InstallStack matches the node's
// hardware ids against the registered bindings, writes the result into the node's device key and
// reads the stack back from that key. LoadDriver turns a binding into an entry of M().loaded, and
// ReleaseDriver counts devices down and posts an idle operation that calls Unload. The manager's
// lock guards bindings and the loaded map; it is not recursive, so driver code, events and Unload
// run without it.
std::u16string Upper(std::u16string s) {
    for (auto& c : s) c = RtlUpcaseUnicodeChar(c);
    return s;
}

void Trace(unsigned level, const std::string& text) { plat::trace::Write("PnP", level, 0, text); }

// Ignores case. The sizes are compared first because this form of std::equal reads as many
// characters from b as a has.
bool SameService(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::toupper(x) == std::toupper(y); });
}

}  // namespace

// Duplicates are kept: on a tie both FindService and Match take the binding registered first.
void RegisterDriver(const DriverBinding& binding) {
    std::lock_guard<std::mutex> g(M().lock);
    M().bindings.push_back(binding);
}

// A non-null entry makes LoadDriver skip dlopen, so modulePath stays unset here.
void RegisterBuiltinDriver(const std::string& service, PDRIVER_INITIALIZE entry, const std::u16string& hardwareIdMatch) {
    DriverBinding binding;
    binding.service = service;
    binding.hardwareIdMatch = hardwareIdMatch;
    binding.entry = entry;
    RegisterDriver(binding);
}

// Drops the bindings only. Loaded drivers stay in M().loaded, which holds its own copy of what
// unloading needs.
void ClearDrivers() {
    std::lock_guard<std::mutex> g(M().lock);
    M().bindings.clear();
}

bool FindService(const std::string& service, DriverBinding* binding) {
    std::lock_guard<std::mutex> g(M().lock);
    // The result is copied out under the lock, so it outlives a later ClearDrivers.
    for (const DriverBinding& b : M().bindings) {
        if (!SameService(b.service, service)) continue;
        *binding = b;
        return true;
    }
    return false;
}

namespace {

// The INF for the most specific hardware id (ids come most specific first);
// for one id the longest match, then the first registered.
bool Match(const std::vector<std::u16string>& hardwareIds, DriverBinding* binding) {
    std::lock_guard<std::mutex> g(M().lock);
    // The order of ids outranks match length: a short match on the first id beats a longer one on
    // the second.
    for (const std::u16string& id : hardwareIds) {
        const std::u16string upper = Upper(id);
        const DriverBinding* best = nullptr;
        for (const DriverBinding& b : M().bindings) {
            // An empty match string would be found in every id, so such a binding is skipped here
            // and is reachable only by service name.
            if (b.hardwareIdMatch.empty() || upper.find(Upper(b.hardwareIdMatch)) == std::u16string::npos) continue;
            // The strict comparison keeps the earlier binding on a tie. For the id
            // USB\VID_1234&PID_5678, a match on VID_1234&PID_5678 (17 characters) beats one on
            // VID_1234 (8).
            if (best == nullptr || b.hardwareIdMatch.size() > best->hardwareIdMatch.size()) best = &b;
        }
        if (best != nullptr) {
            *binding = *best;
            return true;
        }
    }
    return false;
}

// A missing value and one that yields no string list both become an empty list, so callers need no
// separate case.
std::vector<std::u16string> MultiString(const std::string& key, const char* name) {
    auto value = plat::registry::GetValue(key, name);
    auto strings = value ? value->AsMultiString() : std::nullopt;
    return strings ? *strings : std::vector<std::u16string>{};
}

// FLG_ADDREG_APPEND: each service once, in order.
void AppendServices(const std::string& key, const char* name, const std::vector<std::string>& services) {
    if (services.empty()) return;
    std::vector<std::u16string> list = MultiString(key, name);
    for (const std::string& service : services) {
        const std::u16string wide = plat::text::ToUtf16(service);
        // Tests against the growing list, so repeats within services are dropped too, and
        // installing again adds nothing. With "a" in the key, adding "A", "b", "B" gives "a", "b".
        if (std::none_of(list.begin(), list.end(), [&](const std::u16string& s) { return Upper(s) == Upper(wide); }))
            list.push_back(wide);
    }
    plat::registry::SetValue(key, name, plat::registry::Value::MultiString(list));
}

}  // namespace

std::vector<LayerSpec> InstallStack(const Node* node) {
    const std::string key = plat::registry::DeviceKeyPath(node->Path());
    DriverBinding inf;
    if (Match(const_cast<Node*>(node)->Bus().HardwareIds(), &inf)) {
        // Service is overwritten, while the filter lists below only grow: filters already in the
        // key stay.
        plat::registry::SetValue(key, "Service", plat::registry::Value::String(plat::text::ToUtf16(inf.service)));
        AppendServices(key, "LowerFilters", inf.lowerFilters);
        AppendServices(key, "UpperFilters", inf.upperFilters);
        if (!inf.driverVersion.empty())
            plat::registry::SetValue(plat::registry::SoftwareKeyPath(node->Path()), "DriverVersion",
                                     plat::registry::Value::String(inf.driverVersion));
    }
    // From here only the key counts. A node without a matching binding still gets a stack if its
    // key names a service.
    auto service = plat::registry::GetValue(key, "Service");
    auto function = service ? service->AsString() : std::nullopt;
    // Filters alone make no stack; without a function driver the result is empty even if the key
    // lists some.
    if (!function || function->empty()) return {};
    std::vector<LayerSpec> stack;
    // The push order is the bottom-up order of the result: lower filters L1, L2, function F and
    // upper filter U1 give L1, L2, F, U1.
    for (const std::u16string& s : MultiString(key, "LowerFilters"))
        if (!s.empty()) stack.push_back({plat::text::ToUtf8(s), StackRole::LowerFilter});
    stack.push_back({plat::text::ToUtf8(*function), StackRole::Function});
    for (const std::u16string& s : MultiString(key, "UpperFilters"))
        if (!s.empty()) stack.push_back({plat::text::ToUtf8(s), StackRole::UpperFilter});
    return stack;
}

NTSTATUS LoadDriver(const DriverBinding& binding, LoadedDriver** driver) {
    {
        // The lock is dropped between this lookup and the insertion at the end, because
        // DriverEntry runs in between. One load per service therefore relies on the calls all
        // coming from the PnP thread.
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
        // RTLD_NOW makes an unresolved symbol fail here instead of at a later call; RTLD_LOCAL
        // keeps the module's symbols from resolving references in modules loaded afterwards.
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
    // Lengths are in bytes without a terminator: "\Driver\abc" has 11 characters, so 22. The
    // buffer belongs to d->name, which must not change while the driver object is in use.
    d->object.DriverName = {static_cast<USHORT>(d->name.size() * 2), static_cast<USHORT>(d->name.size() * 2),
                            d->name.data()};
    d->object.ModuleHandle = d->module;
    UNICODE_STRING path{static_cast<USHORT>(d->registryPath.size() * 2), static_cast<USHORT>(d->registryPath.size() * 2),
                        d->registryPath.data()};
    NTSTATUS status = entry(&d->object, &path);
    if (!NT_SUCCESS(status)) {
        Trace(TRACE_LEVEL_ERROR, "DriverEntry of " + binding.service + " failed: " + StatusText(status));
        // A driver object without a Release callback counts as clean. If Release returns false the
        // module stays mapped, since its code may still be needed.
        bool clean = d->object.Release == nullptr || d->object.Release(&d->object, FALSE);
        if (d->module && clean) dlclose(d->module);
        return status;
    }
    Emit(EventKind::DriverLoaded, nullptr, binding.service, binding.modulePath);
    // The caller's pointer is taken before the move empties d. The map owns the driver, and the
    // pointer holds until Unload erases the entry.
    std::lock_guard<std::mutex> g(M().lock);
    *driver = d.get();
    M().loaded[binding.service] = std::move(d);
    return STATUS_SUCCESS;
}

namespace {

void Unload(LoadedDriver* d) {
    bool clean = d->object.Release == nullptr || d->object.Release(&d->object, TRUE);
    if (d->module && clean) dlclose(d->module);
    // Copied because the erase below destroys d, and the event still needs the name.
    std::string service = d->service;
    {
        std::lock_guard<std::mutex> g(M().lock);
        M().loaded.erase(service);
    }
    Emit(EventKind::DriverUnloaded, nullptr, service, clean ? "" : "module kept: objects still referenced");
}

}  // namespace

// The module goes once the PnP manager has nothing else to do: a device
// that comes straight back (a re-enumeration) finds its driver still loaded,
// instead of a module unloaded and loaded again per round.
void ReleaseDriver(LoadedDriver* driver) {
    // The count must be at least 1 on entry. While an unload is queued a second one is not posted,
    // however often the count returns to 0.
    if (--driver->devices != 0 || driver->unloadQueued) return;
    driver->unloadQueued = true;
    // Captures the name, not the pointer: UnloadAll may have destroyed the driver before the
    // operation runs.
    PostWhenIdle([service = driver->service] {
        LoadedDriver* unused = nullptr;
        {
            std::lock_guard<std::mutex> g(M().lock);
            auto it = M().loaded.find(service);
            if (it == M().loaded.end()) return;
            // Cleared even if the driver is in use again, so that the next drop to 0 can queue a
            // new unload. The count is then checked afresh, as a device may have bound since.
            it->second->unloadQueued = false;
            if (it->second->devices == 0) unused = it->second.get();
        }
        if (unused != nullptr) Unload(unused);
    });
}

void UnloadAll() {
    // Pointers are collected first because Unload takes the lock and erases from the map. Device
    // counts are ignored here.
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
