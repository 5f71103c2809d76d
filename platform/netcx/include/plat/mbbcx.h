// The operating system's side of the mobile broadband class extension, for
// tests and the main program: they play the extension's part towards the
// client driver, sending and fetching MBIM fragments through its callbacks,
// and read what the client told the extension. Waits run on the platform
// clock (time-outs in 100 ns units).
#pragma once

#include <mbbcx/mbbcx.h>
#include <plat/pnp.h>
#include <plat/netadapter.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace plat::mbbcx {

// The device on `node` (NULL: on any node) whose driver called
// MbbDeviceInitialize, or NULL.
WDFDEVICE DeviceOn(const plat::pnp::Node* node);
// Waits until such a device exists (NULL after `timeout`).
WDFDEVICE WaitForDevice(const plat::pnp::Node* node, std::int64_t timeout);

// Hands the driver one fragment to send and waits for the request's
// completion: its status, or STATUS_TIMEOUT (the request stays with the
// driver), or STATUS_NO_SUCH_DEVICE.
NTSTATUS SendFragment(WDFDEVICE device, std::span<const std::uint8_t> fragment, std::int64_t timeout);

struct Received {
    NTSTATUS status = STATUS_PENDING;
    std::vector<std::uint8_t> bytes;  // the information the driver reported, at most the room given
};
// Asks the driver for one fragment in a buffer of `room` bytes and waits for the completion.
Received ReceiveFragment(WDFDEVICE device, std::size_t room, std::int64_t timeout);

// MbbDeviceResponseAvailable calls so far, and a wait for them to reach `count`.
std::uint64_t ResponsesAvailable(WDFDEVICE device);
bool WaitResponsesAvailable(WDFDEVICE device, std::uint64_t count, std::int64_t timeout);

// Asks the driver for the adapter of data session `sessionId` (as the
// extension does once a session is activated): the callback's status and,
// on success, the adapter. An adapter the driver made before failing is deleted.
struct AdapterOutcome {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    NETADAPTER adapter = nullptr;
};
AdapterOutcome CreateAdapter(WDFDEVICE device, ULONG sessionId);
// The session is gone: the adapter is stopped and deleted.
void DeleteAdapter(NETADAPTER adapter);

// Hands the driver device-service session data and waits for its
// completion: its status, or STATUS_TIMEOUT, or STATUS_NO_SUCH_DEVICE.
NTSTATUS SendSessionData(WDFDEVICE device, ULONG sessionId, std::span<const std::uint8_t> data, std::int64_t timeout);

// ---- the extension's own MBIM session
// From now on each device whose driver calls MbbDeviceInitialize runs the
// extension's own session with these options (NULL: the host plays the
// extension through the calls above, the default). After the device's first
// D0 entry it sends OPEN (again every `retryInterval` until OPEN_DONE
// succeeds, and whenever a request fails or the function reports it is not
// opened), fetches one fragment after each response the driver announces
// and puts fragmented messages together, creates the primary adapter once
// OPEN succeeds and an adapter per further session while the modem reports
// it activated.
struct SessionOptions {
    bool fetchResponses = true;  // false: announced responses are left unfetched
    std::int64_t retryInterval = 5 * 10'000'000LL;
    std::int64_t requestTimeout = 70 * 10'000'000LL;
};
void Automate(const SessionOptions* options);
bool WaitOpened(WDFDEVICE device, std::int64_t timeout);
struct SessionView {
    bool opened = false;
    std::uint32_t openAttempts = 0;
    std::map<ULONG, NETADAPTER> adapters;  // by session id
    std::uint64_t unfetched = 0;           // announced responses not fetched
};
SessionView Session(WDFDEVICE device);
// Sends a host message through the session (its transaction id replaced, in
// fragments when it is longer than the function takes): the transaction id,
// 0 without a session. `status` (optional) gets the send's outcome.
std::uint32_t SendMessage(WDFDEVICE device, std::vector<std::uint8_t> message, NTSTATUS* status,
                          std::int64_t timeout);
// Takes the oldest whole message from the modem that `match` accepts, waiting for one.
std::optional<std::vector<std::uint8_t>> WaitMessage(WDFDEVICE device,
                                                     const std::function<bool(std::span<const std::uint8_t>)>& match,
                                                     std::int64_t timeout);

// What the driver told the extension.
struct Settings {
    std::optional<MBB_DEVICE_MBIM_PARAMETERS> mbimParameters;
    std::optional<MBB_DEVICE_WAKE_CAPABILITIES> wakeCapabilities;
};
Settings DeviceSettings(WDFDEVICE device);

}  // namespace plat::mbbcx
