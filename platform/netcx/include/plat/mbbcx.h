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

// What the driver told the extension.
struct Settings {
    std::optional<MBB_DEVICE_MBIM_PARAMETERS> mbimParameters;
    std::optional<MBB_DEVICE_WAKE_CAPABILITIES> wakeCapabilities;
};
Settings DeviceSettings(WDFDEVICE device);

}  // namespace plat::mbbcx
