// The mobile broadband extension's state: one record per initialised device
// and one per MBBREQUEST the driver holds. The records are shared between
// the driver's calls and the host's (tests, the main program), so that a
// device or a request going away under a waiting host is harmless.
#pragma once

#include <mbbcx/mbbcx.h>
#include <plat/pnp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace netcx {

struct MbbSession;

struct MbbRequestRecord {
    WDFDEVICE device = nullptr;
    bool receive = false;
    std::vector<std::uint8_t> buffer;
    GUID correlationId{};
    KEVENT completed{};  // notification; set once, by the completion or the device's removal
    NTSTATUS status = STATUS_PENDING;
    size_t information = 0;
};

struct MbbDeviceRecord {
    WDFDEVICE device = nullptr;
    const plat::pnp::Node* node = nullptr;
    MBB_DEVICE_CONFIG config{};
    // Guarded by the extension's lock.
    std::optional<MBB_DEVICE_MBIM_PARAMETERS> mbimParameters;
    std::optional<MBB_DEVICE_WAKE_CAPABILITIES> wakeCapabilities;
    std::uint64_t responsesAvailable = 0;
    std::shared_ptr<MbbSession> session;  // the extension's own MBIM session, when the host automates it
};

// The extension's lock over every record.
std::mutex& Lock();
// Wakes every host waiting in WaitUntil: something it may wait for changed.
void NotifyWaiters();
// Waits until `ready` (checked under Lock()) holds or `timeout` (100 ns,
// platform clock) has passed.
bool WaitUntil(const std::function<bool()>& ready, std::int64_t timeout);

std::shared_ptr<MbbDeviceRecord> FindDevice(WDFDEVICE device);  // Lock() held
// Creates a request over `buffer`, hands it to the driver's send or receive
// callback and waits for its completion: the status (STATUS_TIMEOUT while it
// is still pending) and, once completed, the reported bytes of the buffer.
struct RequestOutcome {
    NTSTATUS status;
    std::vector<std::uint8_t> bytes;
};
RequestOutcome RunRequest(const MbbDeviceRecord& device, bool receive, std::vector<std::uint8_t> buffer,
                          std::int64_t timeout);
// The same without the power reference.
RequestOutcome HandOver(const MbbDeviceRecord& device, bool receive, std::vector<std::uint8_t> buffer,
                        std::int64_t timeout);
// The extension's own session (NULL unless the host automates it): made at
// MbbDeviceInitialize, started at the device's first D0 entry, told of each
// announced response (Lock() held), ended with the device.
std::shared_ptr<MbbSession> MakeSession(WDFDEVICE device);
void StartSession(const std::shared_ptr<MbbSession>& session);
void SessionResponseAvailable(MbbSession* session);
void EndSession(const std::shared_ptr<MbbSession>& session);
// The device goes: its requests and session data still pending are released.
void ReleaseRequests(WDFDEVICE device);
void ReleaseSessionData(WDFDEVICE device);

}  // namespace netcx
