// QMI services for the simulated QMUX device: a hand-written wire encoder and
// decoder for service messages (kept apart from the QMI client library's
// codec so tests check one against the other), and a scripted service that
// answers requests by message id and sends indications on demand.
#pragma once

#include <sim/qmux_device.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sim::qmi_wire {

struct Tlv {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> value;
    bool operator==(const Tlv&) const = default;
};

// Little-endian fields, one TLV each.
Tlv U8(std::uint8_t type, std::uint8_t v);
Tlv U16(std::uint8_t type, std::uint16_t v);
Tlv U32(std::uint8_t type, std::uint32_t v);
Tlv U64(std::uint8_t type, std::uint64_t v);
Tlv Bytes(std::uint8_t type, std::span<const std::uint8_t> v);
Tlv Text(std::uint8_t type, std::string_view v);  // the characters, no terminator
// The standard result TLV (type 2): uint16 result (0 success, 1 failure), uint16 error.
Tlv Result(std::uint16_t result, std::uint16_t error);
inline Tlv Success() { return Result(0, 0); }
inline constexpr std::uint16_t kErrInvalidQmiCommand = 0x47;

// Reads a little-endian integer from a TLV value; nullopt when it is shorter.
std::optional<std::uint64_t> ReadLe(const Tlv& tlv, std::size_t offset, std::size_t width);

// One QMI service message: 7-byte header and TLVs.
struct Sdu {
    std::uint8_t type = qmux::QMI_SDU_REQUEST;
    std::uint16_t txn = 0;
    std::uint16_t msgId = 0;
    std::vector<Tlv> tlvs;

    std::vector<std::uint8_t> Encode() const;
    // nullopt when the header's length or a TLV's length does not add up.
    static std::optional<Sdu> Decode(std::span<const std::uint8_t> bytes);
    const Tlv* Find(std::uint8_t tlvType) const;
};

}  // namespace sim::qmi_wire

namespace sim {

class ScriptedService : public QmuxService {
public:
    struct Request {
        std::uint8_t clientId;
        qmi_wire::Sdu sdu;
    };
    // The response TLVs for a request, or nullopt for no response at all.
    using Script = std::function<std::optional<std::vector<qmi_wire::Tlv>>(const Request&)>;

    ScriptedService(std::uint32_t serviceId, std::uint32_t version);

    std::uint32_t ServiceId() const override { return serviceId_; }
    std::uint32_t Version() const override { return version_; }
    void OnRequest(QmuxDevice& device, std::uint8_t clientId, std::span<const std::uint8_t> sdu) override;
    void OnClientAllocated(std::uint8_t clientId) override;
    void OnClientReleased(std::uint8_t clientId) override;

    void On(std::uint16_t msgId, Script script);
    // A fixed answer.
    void Respond(std::uint16_t msgId, std::vector<qmi_wire::Tlv> tlvs);
    // Requests without a script are answered with a failure result
    // (kErrInvalidQmiCommand), malformed ones not at all.

    bool Indicate(QmuxDevice& device, std::uint8_t clientId, std::uint16_t msgId, std::vector<qmi_wire::Tlv> tlvs);
    unsigned IndicateAll(QmuxDevice& device, std::uint16_t msgId, std::vector<qmi_wire::Tlv> tlvs);

    std::vector<Request> Requests() const;  // in arrival order
    std::vector<std::uint8_t> Clients() const;

private:
    const std::uint32_t serviceId_;
    const std::uint32_t version_;
    mutable std::mutex lock_;
    std::map<std::uint16_t, Script> scripts_;
    std::vector<Request> requests_;
    std::vector<std::uint8_t> clients_;
};

}  // namespace sim
