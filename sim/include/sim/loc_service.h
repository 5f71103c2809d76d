// The modem's location service (QMI LOC, service 0x10, version 2) behind the
// simulated QMUX device. Every request is answered at once with the generic
// response (result TLV 0x02); a request that has a response indication then
// gets one with the same id, LOC status first. Each client's event
// registration (REG_EVENTS) is kept, and events reach a client only for its
// registered bits. A START runs position (0x24) and satellite (0x25) reports
// at its interval until STOP. The service writes and reads the messages with
// its own codec and counts every request it finds malformed.
#pragma once

#include <sim/qmux_device.h>
#include <sim/qmux_service.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// A fix as the reports carry it.
struct LocFix {
    double latitude = 48.1173;
    double longitude = 11.5167;
    float altitude = 545.4f;            // above the ellipsoid, m
    float horizontalUncertainty = 8.0f;  // circular, m
    std::uint8_t horizontalConfidence = 68;
    std::uint64_t timestampUtcMs = 0;   // 0: the platform clock's time
    unsigned satellites = 12;          // in the satellite report and the used list
};

class LocService : public QmuxService, public std::enable_shared_from_this<LocService> {
public:
    static constexpr std::uint32_t kServiceId = 0x10;
    static constexpr std::uint32_t kVersion = 2;

    // Create with std::make_shared (its reports are scheduled on the device).
    explicit LocService(QmuxDevice& device);

    std::uint32_t ServiceId() const override { return kServiceId; }
    std::uint32_t Version() const override { return kVersion; }
    void OnRequest(QmuxDevice& device, std::uint8_t clientId, std::span<const std::uint8_t> sdu) override;
    void OnClientAllocated(std::uint8_t clientId) override;
    void OnClientReleased(std::uint8_t clientId) override;

    // ------------------------------------------------------------ reports
    void SetFix(const LocFix& fix);
    // Position and satellite reports to every client registered for them;
    // returns how many were sent.
    unsigned SendPositionReport();
    unsigned SendSatelliteReport();
    // Any event to one client, only when it registered the event's bit.
    bool SendEvent(std::uint8_t clientId, std::uint16_t eventId, std::vector<qmi_wire::Tlv> tlvs);

    // --------------------------------------------------------- observation
    struct Registration {
        std::uint64_t mask = 0;
        std::optional<std::string> clientString;
        std::optional<std::uint32_t> clientType;
    };
    std::optional<Registration> RegistrationOf(std::uint8_t clientId) const;
    std::vector<std::uint8_t> Clients() const;
    // Requests seen, by message id.
    unsigned Requests(std::uint16_t msgId) const;
    // The last request of that id (header and TLVs).
    std::optional<qmi_wire::Sdu> LastRequest(std::uint16_t msgId) const;
    // Clients with a fix session running.
    unsigned Sessions() const;
    // Events of that id sent to registered clients.
    unsigned EventsSent(std::uint16_t eventId) const;
    // Malformed requests, requests of unknown ids or out of order; a sound
    // host leaves it at 0.
    unsigned Violations() const;
    std::vector<std::string> ViolationTexts() const;

    // ---------------------------------------------------------- fault knobs
    // The generic response of `msgId` (0: every id) reports result 1 with
    // this error; the operation then has no response indication.
    void FailRequests(std::uint16_t msgId, std::uint16_t error);
    // Requests of `msgId` (0: every id) get no response at all.
    void DropResponses(std::uint16_t msgId);
    // The response indication of `msgId` comes `ms` late, never (ms < 0),
    // or carries `status`.
    void DelayResponseIndication(std::uint16_t msgId, std::int64_t ms);
    void SetIndicationStatus(std::uint16_t msgId, std::uint32_t status);
    // Sends an event to a client whatever its registration.
    bool SendUnregisteredEvent(std::uint8_t clientId, std::uint16_t eventId, std::vector<qmi_wire::Tlv> tlvs);
    // The response indication of a request from `clientId` goes to `to` instead.
    void MisrouteIndications(std::uint8_t clientId, std::uint8_t to);
    // The next SDU sent to `clientId` carries a TLV whose length runs past the message.
    void CorruptNextSdu(std::uint8_t clientId);
    void ClearFaults();

private:
    struct Client {
        Registration registration;
        bool registered = false;
        std::uint64_t session = 0;  // generation of the running START; 0: none
        std::uint8_t sessionId = 0;
        std::uint32_t intervalMs = 1000;
        bool corruptNext = false;
    };
    struct IndicationFault {
        std::int64_t delayMs = 0;
        std::optional<std::uint32_t> status;
    };

    void Answer(std::uint8_t clientId, const qmi_wire::Sdu& request);
    void HandleRegEvents(std::uint8_t clientId, const qmi_wire::Sdu& request);
    void HandleStart(std::uint8_t clientId, const qmi_wire::Sdu& request);
    void HandleStop(std::uint8_t clientId, const qmi_wire::Sdu& request);
    void SendResponseIndication(std::uint8_t clientId, const qmi_wire::Sdu& request);
    void ScheduleReports(std::uint8_t clientId, std::uint64_t session, std::uint32_t intervalMs);
    bool Deliver(std::uint8_t clientId, std::vector<std::uint8_t> sdu);
    bool Registered(std::uint8_t clientId, std::uint16_t eventId) const;
    void Violation(std::string text);

    QmuxDevice& device_;
    mutable std::mutex lock_;
    std::map<std::uint8_t, Client> clients_;
    std::map<std::uint16_t, unsigned> requestCounts_;
    std::map<std::uint16_t, qmi_wire::Sdu> lastRequests_;
    std::map<std::uint16_t, unsigned> eventsSent_;
    std::vector<std::string> violations_;
    LocFix fix_;
    std::uint64_t nextSession_ = 1;
    std::map<std::uint16_t, std::uint16_t> failures_;  // msg id -> error
    std::map<std::uint16_t, bool> dropped_;
    std::map<std::uint16_t, IndicationFault> indicationFaults_;
    std::map<std::uint8_t, std::uint8_t> misroutes_;
};

}  // namespace sim
