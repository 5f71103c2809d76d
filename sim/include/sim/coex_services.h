// The modem's NAS (0x03) and COEX (0x22) services behind the simulated QMUX
// device, both version 1, as the coexistence driver uses them: each request
// checked with the service's own table, answered with the standard result
// (and NAS 0x4D with the serving system, COEX 0x46 with the entry id) and
// kept; the NAS system-information (0x4E) and COEX list (0x47) indications
// on request.
#pragma once

#include <sim/assist_services.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// What the modem serves on, as NAS reports it.
struct NasServingSystem {
    enum class Kind { Cdma, Hdr, Gsm, Wcdma, Lte, Tdscdma, Nr };
    struct Rat {
        std::uint32_t status = 1;  // service status; 0 none
        // The network id of a 3GPP kind (its system information): up to
        // three digits each; a missing digit goes on the wire as 0xFF.
        std::optional<std::string> mcc, mnc;
    };
    std::map<Kind, Rat> rats;
    std::optional<std::uint8_t> endcAvailable, restrictDcnr;
};

class NasService : public CheckedService {
public:
    static constexpr std::uint32_t kServiceId = 0x03;
    static constexpr std::uint32_t kVersion = 1;
    static constexpr std::uint16_t kIndicationRegister = 0x03;
    static constexpr std::uint16_t kGetSysInfo = 0x4D;
    static constexpr std::uint16_t kSysInfoInd = 0x4E;
    static constexpr std::uint16_t kReportMask = 0x70;
    explicit NasService(QmuxDevice& device) : CheckedService(device, kServiceId, kVersion, "NAS") {}

    // What 0x4D answers from now on.
    void SetServing(NasServingSystem serving);
    // 0x4E to every client; returns how many were sent.
    unsigned SendSysInfo(const NasServingSystem& serving);

    // The TLVs of a serving system, in the response's numbering or the
    // indication's.
    static std::vector<qmi_wire::Tlv> Encode(const NasServingSystem& serving, bool indication);

protected:
    std::string Check(const qmi_wire::Sdu& request) const override;
    std::vector<qmi_wire::Tlv> Answer(const qmi_wire::Sdu& request) override;

private:
    mutable std::mutex servingLock_;
    NasServingSystem serving_;
};

class CoexService : public CheckedService {
public:
    static constexpr std::uint32_t kServiceId = 0x22;
    static constexpr std::uint32_t kVersion = 1;
    static constexpr std::uint16_t kIndicationRegister = 0x20;
    static constexpr std::uint16_t kWlanState = 0x46;
    static constexpr std::uint16_t kListInd = 0x47;
    explicit CoexService(QmuxDevice& device) : CheckedService(device, kServiceId, kVersion, "COEX") {}

    // The 0x46 requests seen: {TLV 0x01, TLV 0x10 or nullopt}, in order.
    struct WlanState {
        std::uint8_t state;
        std::optional<std::uint32_t> entry;
        bool operator==(const WlanState&) const = default;
    };
    std::vector<WlanState> WlanStates() const;
    // 0x47 to every client: TLV 0x10 = `active` unless nullopt, TLV 0x11 with
    // the entry ids (each with made-up parameters) unless nullopt.
    unsigned SendList(std::optional<std::uint8_t> active, std::optional<std::vector<std::uint32_t>> ids);

protected:
    std::string Check(const qmi_wire::Sdu& request) const override;
    std::vector<qmi_wire::Tlv> Answer(const qmi_wire::Sdu& request) override;

private:
    mutable std::mutex statesLock_;
    std::vector<WlanState> states_;
};

}  // namespace sim
