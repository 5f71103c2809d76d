// The mobile broadband extension at the device level: its device-init
// configuration, the callbacks and settings a driver gives it, and the
// host's view of them.
#include "diag.h"
#include "extension_context.h"
#include "mbbcx_state.h"

#include <plat/clock.h>
#include <plat/mbbcx.h>

#include <map>

namespace netcx {
namespace {

// Touched with Lock() held. Callers copy the shared pointer out, which lets them go on using a
// record after cleanup has erased it.
std::map<WDFDEVICE, std::shared_ptr<MbbDeviceRecord>>& Devices() {
    static std::map<WDFDEVICE, std::shared_ptr<MbbDeviceRecord>> devices;
    return devices;
}

// The order matters. The record goes first, so new lookups fail; then pending requests and session
// data are ended, which frees a session worker blocked on one; only then is the worker joined. The
// lock is dropped before these calls because each of them, and the worker, takes it.
void MbbCxEvtDeviceCleanup(WDFOBJECT object) {
    const auto device = static_cast<WDFDEVICE>(object);
    std::shared_ptr<MbbSession> session;
    {
        std::lock_guard lock(Lock());
        if (auto record = FindDevice(device)) session = record->session;
        Devices().erase(device);
    }
    ReleaseRequests(device);
    ReleaseSessionData(device);
    EndSession(session);
}

// The device's first D0 entry starts the extension's own session.
void MbbCxPowerStep(WDFDEVICE device, BOOLEAN up, WDF_POWER_DEVICE_STATE) {
    // Later D0 entries come through here too, but StartSession does nothing once the worker
    // exists, or when the device has no session.
    if (!up) return;
    std::shared_ptr<MbbSession> session;
    {
        std::lock_guard lock(Lock());
        if (auto record = FindDevice(device)) session = record->session;
    }
    StartSession(session);
}

bool ValidConfig(const MBB_DEVICE_CONFIG* config) {
    return config != nullptr && config->Size == sizeof(MBB_DEVICE_CONFIG) &&
           config->EvtMbbDeviceSendMbimFragment != nullptr && config->EvtMbbDeviceReceiveMbimFragment != nullptr &&
           config->EvtMbbDeviceSendDeviceServiceSessionData != nullptr && config->EvtMbbDeviceCreateAdapter != nullptr;
}

// The initialised device's record, or NULL with a fault naming the caller.
std::shared_ptr<MbbDeviceRecord> Initialised(WDFDEVICE device, const char* function) {
    auto record = FindDevice(device);
    if (record == nullptr) Fault("%s: device %p did not call MbbDeviceInitialize", function, static_cast<void*>(device));
    return record;
}

}  // namespace

// One mutex guards the device, request, session and adapter state. It is not recursive, so code
// that holds it must not call anything that takes it, such as NotifyWaiters or ScheduleOpen.
std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}

namespace {

// The events live on the stacks of threads inside WaitUntil, which adds its own and removes it
// before returning.
std::vector<PKEVENT>& Waiters() {  // Lock() held
    static std::vector<PKEVENT> waiters;
    return waiters;
}

}  // namespace

void NotifyWaiters() {
    std::lock_guard lock(Lock());
    // Every waiter is woken, whatever changed; each one tests its own condition again.
    for (PKEVENT waiter : Waiters()) KeSetEvent(waiter, 0, FALSE);
}

// Calls `ready` with Lock() held, so it must not take the lock itself. The condition is tested at
// least once, even with a timeout of zero.
bool WaitUntil(const std::function<bool()>& ready, std::int64_t timeout) {
    KEVENT wake;
    KeInitializeEvent(&wake, SynchronizationEvent, FALSE);
    const std::int64_t deadline = plat::clock::Now() + timeout;
    bool reached = false;
    {
        std::lock_guard lock(Lock());
        // Registered before the first test: a change between the test and the wait leaves the
        // event set, and the wait returns at once.
        Waiters().push_back(&wake);
    }
    for (;;) {
        {
            std::lock_guard lock(Lock());
            reached = ready();
        }
        // Worked out afresh on each pass, so unrelated wakes do not stretch the wait: with a
        // timeout of 100 and a wake after 30, the next wait is for 70.
        const std::int64_t remaining = deadline - plat::clock::Now();
        if (reached || remaining <= 0) break;
        LARGE_INTEGER wait;
        wait.QuadPart = -remaining;
        KeWaitForSingleObject(&wake, Executive, KernelMode, FALSE, &wait);
    }
    std::lock_guard lock(Lock());
    // The event is about to go out of scope, so it must leave the list before this returns.
    std::erase(Waiters(), &wake);
    return reached;
}

// Lock() must be held by the caller.
std::shared_ptr<MbbDeviceRecord> FindDevice(WDFDEVICE device) {
    auto it = Devices().find(device);
    return it == Devices().end() ? nullptr : it->second;
}

}  // namespace netcx

using namespace netcx;

NTSTATUS MbbDeviceInitConfig(PWDFDEVICE_INIT deviceInit) {
    const NTSTATUS status =
        RequestContext(deviceInit, &WdfTypeInfo_MBBCX_DEVICE_CONTEXT, MbbCxEvtDeviceCleanup, "MbbDeviceInitConfig");
    // Added only when the context was accepted, so a refused second call does not register the
    // power step twice.
    if (NT_SUCCESS(status)) PlatWdfCxDeviceInitAddPowerStep(deviceInit, MbbCxPowerStep);
    return status;
}

NTSTATUS MbbDeviceInitialize(WDFDEVICE device, const MBB_DEVICE_CONFIG* config) {
    if (MbbCxGetDeviceContext(device) == nullptr || NetCxGetDeviceContext(device) == nullptr) {
        Fault("MbbDeviceInitialize: device %p was not configured with NetDeviceInitConfig and MbbDeviceInitConfig",
              static_cast<void*>(device));
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!ValidConfig(config)) {
        Note("MbbDeviceInitialize: the configuration needs its size and all four callbacks");
        return STATUS_INVALID_PARAMETER;
    }
    auto record = std::make_shared<MbbDeviceRecord>();
    record->device = device;
    record->node = static_cast<const plat::pnp::Node*>(WdfDeviceWdmGetDeviceObject(device)->DeviceNode);
    record->config = *config;
    // MakeSession takes Lock(), so it runs before the block below. The session is null when
    // automation is off.
    record->session = MakeSession(device);
    {
        std::lock_guard lock(Lock());
        // On a second call emplace keeps the first record. The new session is simply dropped, as
        // its worker has not been started.
        if (!Devices().emplace(device, std::move(record)).second) {
            Fault("MbbDeviceInitialize: device %p initialised twice", static_cast<void*>(device));
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    // Wakes WaitForDevice, after the lock is released because NotifyWaiters takes it.
    NotifyWaiters();
    return STATUS_SUCCESS;
}

void MbbDeviceSetMbimParameters(WDFDEVICE device, const MBB_DEVICE_MBIM_PARAMETERS* parameters) {
    std::lock_guard lock(Lock());
    auto record = Initialised(device, "MbbDeviceSetMbimParameters");
    if (record == nullptr) return;
    if (parameters == nullptr || parameters->Size != sizeof(*parameters)) {
        Fault("MbbDeviceSetMbimParameters: a parameter block of the wrong size");
        return;
    }
    // Copied, so the driver's block need not outlive the call. FragmentSize uses the new value
    // from its next call on.
    record->mbimParameters = *parameters;
}

void MbbDeviceSetWakeCapabilities(WDFDEVICE device, const MBB_DEVICE_WAKE_CAPABILITIES* capabilities) {
    std::lock_guard lock(Lock());
    auto record = Initialised(device, "MbbDeviceSetWakeCapabilities");
    if (record == nullptr) return;
    if (capabilities == nullptr || capabilities->Size != sizeof(*capabilities)) {
        Fault("MbbDeviceSetWakeCapabilities: a capability block of the wrong size");
        return;
    }
    record->wakeCapabilities = *capabilities;
}

void MbbDeviceResponseAvailable(WDFDEVICE device) {
    {
        std::lock_guard lock(Lock());
        auto record = Initialised(device, "MbbDeviceResponseAvailable");
        if (record == nullptr) return;
        // The host's running total and the session's fetch count move under the same lock, so a
        // waiter sees both or neither.
        ++record->responsesAvailable;
        SessionResponseAvailable(record->session.get());
    }
    NotifyWaiters();
}

namespace plat::mbbcx {

WDFDEVICE DeviceOn(const plat::pnp::Node* node) {
    std::lock_guard lock(Lock());
    // A null node matches the first device in map order.
    for (const auto& [device, record] : Devices())
        if (node == nullptr || record->node == node) return device;
    return nullptr;
}

WDFDEVICE WaitForDevice(const plat::pnp::Node* node, std::int64_t timeout) {
    WDFDEVICE found = nullptr;
    WaitUntil(
        [&] {
            for (const auto& [device, record] : Devices())
                if (node == nullptr || record->node == node) found = device;
            return found != nullptr;
        },
        timeout);
    return found;
}

NTSTATUS SendFragment(WDFDEVICE device, std::span<const std::uint8_t> fragment, std::int64_t timeout) {
    std::shared_ptr<MbbDeviceRecord> record;
    {
        std::lock_guard lock(Lock());
        record = FindDevice(device);
    }
    if (record == nullptr) return STATUS_NO_SUCH_DEVICE;
    // Runs without the lock, as the driver's callback and the wait both need it free. The local
    // shared pointer keeps the record alive if the device goes meanwhile.
    return RunRequest(*record, false, {fragment.begin(), fragment.end()}, timeout).status;
}

Received ReceiveFragment(WDFDEVICE device, std::size_t room, std::int64_t timeout) {
    std::shared_ptr<MbbDeviceRecord> record;
    {
        std::lock_guard lock(Lock());
        record = FindDevice(device);
    }
    if (record == nullptr) return {STATUS_NO_SUCH_DEVICE, {}};
    auto outcome = RunRequest(*record, true, std::vector<std::uint8_t>(room), timeout);
    // The bytes are already cut to what the driver reported: room for 4096 with 100 reported gives
    // 100 bytes. On a timeout they are empty.
    return {outcome.status, std::move(outcome.bytes)};
}

std::uint64_t ResponsesAvailable(WDFDEVICE device) {
    std::lock_guard lock(Lock());
    auto record = FindDevice(device);
    return record ? record->responsesAvailable : 0;
}

// The count is a total since the device was initialised, not an increase: to wait for one more,
// read ResponsesAvailable first and pass that plus one.
bool WaitResponsesAvailable(WDFDEVICE device, std::uint64_t count, std::int64_t timeout) {
    return WaitUntil(
        [&] {
            auto record = FindDevice(device);
            return record != nullptr && record->responsesAvailable >= count;
        },
        timeout);
}

Settings DeviceSettings(WDFDEVICE device) {
    std::lock_guard lock(Lock());
    auto record = FindDevice(device);
    if (record == nullptr) return {};
    return {record->mbimParameters, record->wakeCapabilities};
}

}  // namespace plat::mbbcx
