// The modem's DMS (0x02) and DSD (0x2A) services behind the simulated QMUX
// device, both version 1, as the host-assist driver uses them. Each checks
// every request with its own decoder (TLV numbers, lengths, mandatory TLVs),
// answers it with the standard result TLV 0x02 and keeps its TLVs; a request
// it cannot accept is answered with a failure result and counted as a
// violation (a sound host leaves the count at 0). The device's knobs time
// the services (ServiceUpAfter, ServiceBounce, SetResponseDelay); the
// services add a failure result on request.
#pragma once

#include <sim/qmux_device.h>
#include <sim/qmux_service.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class CheckedService : public QmuxService {
public:
    CheckedService(QmuxDevice& device, std::uint32_t serviceId, std::uint32_t version, std::string name);

    std::uint32_t ServiceId() const override { return serviceId_; }
    std::uint32_t Version() const override { return version_; }
    void OnRequest(QmuxDevice& device, std::uint8_t clientId, std::span<const std::uint8_t> sdu) override;
    void OnClientAllocated(std::uint8_t clientId) override;
    void OnClientReleased(std::uint8_t clientId) override;

    std::vector<std::uint8_t> Clients() const;
    // Sound requests seen, by message id, and the last one's TLVs.
    unsigned Requests(std::uint16_t msgId) const;
    std::optional<qmi_wire::Sdu> LastRequest(std::uint16_t msgId) const;
    unsigned Violations() const;
    std::vector<std::string> ViolationTexts() const;

    // Requests of `msgId` (0: every id) are answered with result 1 and
    // `error`; an error of 0 ends that.
    void FailRequests(std::uint16_t msgId, std::uint16_t error);
    // One indication to every client; returns how many were sent.
    unsigned IndicateAll(std::uint16_t msgId, std::vector<qmi_wire::Tlv> tlvs);

protected:
    // Empty when the request is sound, else what is wrong with it.
    virtual std::string Check(const qmi_wire::Sdu& request) const = 0;
    // The TLVs a sound request's response carries after the result.
    virtual std::vector<qmi_wire::Tlv> Answer(const qmi_wire::Sdu&) { return {}; }
    // A sound request, once answered.
    virtual void Kept(const qmi_wire::Sdu&) {}

private:
    void Violation(std::string text);

    QmuxDevice& device_;
    const std::uint32_t serviceId_;
    const std::uint32_t version_;
    const std::string name_;
    mutable std::mutex lock_;
    std::vector<std::uint8_t> clients_;
    std::map<std::uint16_t, unsigned> counts_;
    std::map<std::uint16_t, qmi_wire::Sdu> last_;
    std::map<std::uint16_t, std::uint16_t> failures_;
    std::vector<std::string> violations_;
};

// Device management: SET_AP_VERSION (0x69) with the host's OS version (TLV
// 0x10, up to 60 characters), driver version (0x11, 60) and Wi-Fi MAC
// address (0x12, 48).
class DmsService : public CheckedService {
public:
    static constexpr std::uint32_t kServiceId = 0x02;
    static constexpr std::uint32_t kVersion = 1;
    static constexpr std::uint16_t kSetApVersion = 0x69;
    explicit DmsService(QmuxDevice& device) : CheckedService(device, kServiceId, kVersion, "DMS") {}

    struct ApVersion {
        std::optional<std::string> os, driver, mac;
    };
    // The strings of the last SET_AP_VERSION; nullopt before the first.
    std::optional<ApVersion> LastApVersion() const;

protected:
    std::string Check(const qmi_wire::Sdu& request) const override;
};

// Data system determination: WLAN_AVAILABLE (0x20), BIND_SUBSCRIPTION
// (0x27), INDICATION_REGISTER (0x38) and NOTIFY_AP_ASST_HTTP_RESULT (0x70);
// the system status (0x26) and AP-assisted HTTP (0x6F) indications on request.
class DsdService : public CheckedService {
public:
    static constexpr std::uint32_t kServiceId = 0x2A;
    static constexpr std::uint32_t kVersion = 1;
    static constexpr std::uint16_t kWlanAvailable = 0x20;
    static constexpr std::uint16_t kSystemStatusInd = 0x26;
    static constexpr std::uint16_t kBindSubscription = 0x27;
    static constexpr std::uint16_t kIndicationRegister = 0x38;
    static constexpr std::uint16_t kHttpInfoInd = 0x6F;
    static constexpr std::uint16_t kHttpResult = 0x70;
    explicit DsdService(QmuxDevice& device) : CheckedService(device, kServiceId, kVersion, "DSD") {}

    // One available system (technology, RAT, service-option mask) per entry.
    struct System {
        std::uint8_t technology;
        std::uint32_t rat;
        std::uint64_t soMask;
    };
    unsigned SendSystemStatus(const std::vector<System>& systems);

    struct HttpSegment {
        std::uint16_t requestId = 1;
        std::uint8_t count = 1;
        std::uint8_t index = 0;
        std::optional<std::vector<std::uint8_t>> body;
        std::optional<std::uint32_t> method, version, security;
        std::vector<std::pair<std::string, std::string>> headers;  // up to 2
    };
    unsigned SendHttpInfo(const HttpSegment& segment);

    // NOTIFY_AP_ASST_HTTP_RESULT as the modem reads it.
    struct HttpResult {
        std::uint16_t requestId = 0;                // 0x01
        std::uint32_t result = 0;                   // 0x02: 0 success, 1 failure
        std::optional<std::uint16_t> status;        // 0x10
        std::optional<std::vector<std::uint8_t>> body;  // 0x11
        bool operator==(const HttpResult&) const = default;
    };
    // Every one received, in order; how many (cheap enough to spin on).
    std::vector<HttpResult> HttpResults() const;
    std::size_t HttpResultCount() const { return httpResultCount_.load(std::memory_order_acquire); }

    // WLAN_AVAILABLE as the modem reads it: the mandatory BSSID, the TLVs
    // present in order, and the values of those the host fills.
    struct WlanReport {
        std::array<std::uint8_t, 6> bssid{};
        std::vector<std::uint8_t> tlvs;
        std::optional<std::uint32_t> ipv4, defaultRoute, ipv4Dns1, ipv4Dns2, connectionStatus, networkMode;
        std::optional<std::array<std::uint8_t, 17>> ipv6;  // address, prefix length
        std::optional<std::array<std::uint8_t, 16>> ipv6Dns1, ipv6Dns2;
        std::optional<std::string> ssid;
        std::optional<std::uint8_t> apAssisted;
        bool operator==(const WlanReport&) const = default;
    };
    std::vector<WlanReport> WlanReports() const;
    std::size_t WlanReportCount() const { return wlanReportCount_.load(std::memory_order_acquire); }

protected:
    std::string Check(const qmi_wire::Sdu& request) const override;
    void Kept(const qmi_wire::Sdu& request) override;

private:
    mutable std::mutex keptLock_;
    std::vector<HttpResult> httpResults_;
    std::atomic<std::size_t> httpResultCount_{0};
    std::vector<WlanReport> wlanReports_;
    std::atomic<std::size_t> wlanReportCount_{0};
};

}  // namespace sim
