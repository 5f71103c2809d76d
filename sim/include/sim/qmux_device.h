// The simulated QMUX control device: multiplexes the modem's QMI services to
// user-mode clients through the device namespace. Each handle may take one
// client id of one service (IOCTL_QMUX_ALLOCATE_CLIENT_ID), then writes one
// request SDU per WriteFile and reads one response or indication SDU per
// ReadFile (a read pends until its service sends that client something).
// Every handle queues the service events (up, exit, removed) of every service
// from its open on, for IOCTL_QMUX_WAIT_SERVICE_EVENT.
//
// The version query answers for any service id: the service's version while
// it is up, 0 otherwise, so a handle can wait for a service that comes later.
// Allocating a client id needs the service up and a free id in its pool.
// A service that went away and returned does not serve the clients of its
// previous life: their writes fail until they reconnect.
#pragma once

#include <sim/qmux_protocol.h>

#include <nt/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sim {

class QmuxDevice;

// A QMI service behind the device.
class QmuxService {
public:
    virtual ~QmuxService() = default;
    virtual std::uint32_t ServiceId() const = 0;
    // Reported by the version query; the low 16 bits are the IDL major version.
    virtual std::uint32_t Version() const = 0;
    // One request SDU (header and TLVs) from a client. Answer through
    // device.Send now or later, from any thread, while the device exists.
    // Runs on the writer's thread, no device lock held.
    virtual void OnRequest(QmuxDevice& device, std::uint8_t clientId, std::span<const std::uint8_t> sdu) = 0;
    // A service whose client ids come from elsewhere (a modem behind a
    // pipe) says so, and gives each id on request: called without the device
    // lock, on the allocating caller's thread; a failure is that caller's.
    virtual bool GivesClientIds() const { return false; }
    virtual NTSTATUS GiveClientId(std::uint8_t& /*clientId*/) { return STATUS_NOT_SUPPORTED; }
    virtual void OnClientAllocated(std::uint8_t /*clientId*/) {}
    // The client's handle closed; its id returns to the pool.
    virtual void OnClientReleased(std::uint8_t /*clientId*/) {}
};

class QmuxDevice {
public:
    // Registers at `path` in plat::devices (see RegistrationStatus).
    explicit QmuxDevice(std::string path = qmux::kDevicePath, unsigned clientIdsPerService = 8);
    // Unregisters; the open handles' pending requests fail with
    // STATUS_DEVICE_REMOVED and their later ones too.
    ~QmuxDevice();
    QmuxDevice(const QmuxDevice&) = delete;
    QmuxDevice& operator=(const QmuxDevice&) = delete;

    NTSTATUS RegistrationStatus() const;

    // ------------------------------------------------------------- services
    // Adds a service (replacing one with the same id), up at once or down
    // until ServiceUp. Going up announces QMUX_EVENT_SERVICE_UP.
    void AddService(std::shared_ptr<QmuxService> service, bool up = true);
    void ServiceUp(std::uint32_t serviceId);
    // The service goes away (QMUX_EVENT_SERVICE_EXIT); it may come back.
    void ServiceExit(std::uint32_t serviceId);
    // The service is gone for good (QMUX_EVENT_SERVICE_REMOVED) and dropped.
    void RemoveService(std::uint32_t serviceId);
    bool IsUp(std::uint32_t serviceId) const;

    // ------------------------------------------------------- service side
    // Queues one SDU for a client of the service; false when the service has
    // no such client. Responses may be held back (SetResponseDelay).
    bool Send(std::uint32_t serviceId, std::uint8_t clientId, std::vector<std::uint8_t> sdu);
    // An empty buffer to build an SDU for Send in: delivered SDUs' buffers
    // come back for this, so answering through it allocates nothing.
    std::vector<std::uint8_t> SduBuffer();
    // Queues one SDU for every client of the service; returns how many.
    unsigned Broadcast(std::uint32_t serviceId, const std::vector<std::uint8_t>& sdu);
    // Runs `action` `ms` platform milliseconds from now on the device's own
    // thread (a service's timing); dropped when the device goes first.
    void After(std::int64_t ms, std::function<void()> action);

    // ---------------------------------------------------------- observation
    // Client ids in use, ascending.
    std::vector<std::uint8_t> ClientIds(std::uint32_t serviceId) const;
    std::size_t OpenHandles() const;
    // Reads of that client waiting for an SDU.
    std::size_t PendingReads(std::uint32_t serviceId, std::uint8_t clientId) const;

    // ---------------------------------------------------------- fault knobs
    // Comes up `ms` platform milliseconds from now.
    void ServiceUpAfter(std::uint32_t serviceId, std::int64_t ms);
    // Exits now and comes back up after `ms`.
    void ServiceBounce(std::uint32_t serviceId, std::int64_t ms);
    // Holds every response of the service back for `ms` (0: none).
    void SetResponseDelay(std::uint32_t serviceId, std::int64_t ms);
    // The next `count` version queries of the service fail with `status`.
    void FailVersionQueries(std::uint32_t serviceId, unsigned count, NTSTATUS status = STATUS_UNSUCCESSFUL);
    // The next `count` reads of the service's clients fail with `status`,
    // reads already waiting first.
    void FailReads(std::uint32_t serviceId, unsigned count, NTSTATUS status = STATUS_UNSUCCESSFUL);
    // Client-id and version I/O controls complete `ms` later (0: pending,
    // completed at once from another thread; -1, the default: done at once).
    void SetControlDelay(std::int64_t ms);
    // Writes complete `ms` later (-1, the default: at once); the service sees
    // the request when its write completes, not when it is cancelled.
    void SetWriteDelay(std::int64_t ms);

    class State;

private:
    std::shared_ptr<State> state_;
    std::string path_;
    NTSTATUS registration_ = STATUS_UNSUCCESSFUL;
};

}  // namespace sim
