// Power-setting registrations: the callback, its context and the device it
// came with. Notifications run on the thread that changes the setting,
// outside the registry's lock; unregistering waits for one under way.
#include <plat/power_setting.h>

#include <nt/wdm.h>

#include "diag.h"
#include "irql.h"

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

using namespace plat::nt;

namespace {

struct Registration {
    PPOWER_SETTING_CALLBACK callback;
    PVOID context;
    // Notifications owed or in progress. It is raised under the lock before the callback is
    // called, and Notify lowers it afterwards.
    int running = 0;
};

struct Settings {
    std::mutex lock;
    std::condition_variable idle;  // a notification finished
    // Taken before `lock` where both are needed, and held while callbacks run; `lock` itself is
    // not, so callbacks can read the setting.
    std::mutex delivery;           // one change announced at a time, in order
    std::vector<std::shared_ptr<Registration>> registrations;
    std::uint32_t userPresence = plat::power::kUserPresent;
};

Settings& S() {
    static auto* settings = new Settings;
    return *settings;
}

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// The caller must already have counted this call in `running`, since it is only lowered here. The
// value is passed as a local copy, so the callback never points into the shared settings.
void Notify(const std::shared_ptr<Registration>& r, std::uint32_t value) {
    r->callback(&GUID_GLOBAL_USER_PRESENCE, &value, sizeof(value), r->context);
    std::lock_guard g(S().lock);
    --r->running;
    S().idle.notify_all();
}

}  // namespace

NTSTATUS PoRegisterPowerSettingCallback(PDEVICE_OBJECT deviceObject, LPCGUID settingGuid,
                                        PPOWER_SETTING_CALLBACK callback, PVOID context, PVOID* handle) {
    (void)deviceObject;  // optional: the registration is the driver's either way
    if (!IrqlAtMost(PASSIVE_LEVEL, "PoRegisterPowerSettingCallback")) return STATUS_INVALID_DEVICE_STATE;
    if (settingGuid == nullptr || callback == nullptr || handle == nullptr) return STATUS_INVALID_PARAMETER;
    if (!SameGuid(*settingGuid, GUID_GLOBAL_USER_PRESENCE)) {
        Note("PoRegisterPowerSettingCallback: a setting the stand-in does not provide");
        return STATUS_INVALID_PARAMETER;
    }
    // Starts with running at 1 for the first notification below, so an unregister on another
    // thread waits for it from the moment the entry is visible.
    auto registration = std::make_shared<Registration>(Registration{callback, context, 1});
    std::uint32_t value;
    {
        // Held from reading the value until it is delivered. Otherwise a change made in between
        // could reach the new callback first, and the older value would then arrive last.
        std::lock_guard order(S().delivery);
        {
            std::lock_guard g(S().lock);
            S().registrations.push_back(registration);
            value = S().userPresence;
        }
        *handle = registration.get();
        // A new registration is told the current value at once, on the registering thread, with
        // its handle already stored.
        Notify(registration, value);
    }
    return STATUS_SUCCESS;
}

NTSTATUS PoUnregisterPowerSettingCallback(PVOID handle) {
    if (!IrqlAtMost(PASSIVE_LEVEL, "PoUnregisterPowerSettingCallback")) return STATUS_INVALID_DEVICE_STATE;
    std::unique_lock g(S().lock);
    auto& list = S().registrations;
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.get() == handle; });
    if (it == list.end()) {
        Fault("PoUnregisterPowerSettingCallback: unknown handle %p", handle);
        return STATUS_INVALID_PARAMETER;
    }
    // Keeps the registration alive after the erase, as the wait below still reads its count.
    const std::shared_ptr<Registration> registration = *it;
    // Removed before waiting, so later changes no longer pick it up and the count can only fall.
    list.erase(it);
    S().idle.wait(g, [&] { return registration->running == 0; });
    return STATUS_SUCCESS;
}

namespace plat::power {

void SetUserPresence(std::uint32_t value) {
    std::lock_guard order(S().delivery);
    std::vector<std::shared_ptr<Registration>> targets;
    {
        std::lock_guard g(S().lock);
        // Setting the value it already has notifies nobody.
        if (S().userPresence == value) return;
        S().userPresence = value;
        // The copied list lets callbacks run without the lock. Every target is counted in the same
        // locked step, so with three registrations, unregistering the third while the first is
        // being called waits until the third has had its turn.
        targets = S().registrations;
        for (auto& r : targets) ++r->running;
    }
    for (auto& r : targets) Notify(r, value);
}

std::uint32_t UserPresence() {
    std::lock_guard g(S().lock);
    return S().userPresence;
}

std::size_t Registrations() {
    std::lock_guard g(S().lock);
    return S().registrations.size();
}

void Reset() {
    std::lock_guard g(S().lock);
    S().registrations.clear();
    S().userPresence = kUserPresent;
}

}  // namespace plat::power
