/*
 * Joins a QMUX device that programs open to a message pipe leading to the modem. Up makes a proxy
 * for a listed service and adds it to the device; the device calls the proxy for client ids and
 * requests, which go out through the Pipe, while answers come back through Deliver. Control
 * answers are read by walking their TLVs. Up and Down share the proxy map under one mutex, and a
 * proxy outlives a Down so that a later Up can revive it.
 */
#include "QmuxFront.h"

#include <sim/qmux_protocol.h>
#include <wpp/trace.h>

namespace qmuxfn {
namespace {

constexpr ULONG kTrace = 0x1;
constexpr std::size_t kQmuxHeader = 6;     // marker, length, flags, service, client id
constexpr std::size_t kControlHeader = 6;  // flags, transaction, message id, TLV length
constexpr std::uint16_t kGetClientId = 0x0022;
constexpr std::uint16_t kReleaseClientId = 0x0023;
constexpr std::uint16_t kNoFreeClientId = 0x05;

// The value of TLV `type` in a control answer frame, or empty.
std::span<const std::uint8_t> FindTlv(std::span<const std::uint8_t> answer, std::uint8_t type) {
    // TLVs start at byte 12: a type byte, a little-endian 16-bit length, then the value. For 02 04
    // 00 00 00 00 00 the length is 4, so the next TLV starts 7 bytes on, at 19.
    std::size_t at = kQmuxHeader + kControlHeader;
    while (at + 3 <= answer.size()) {
        const std::size_t length = answer[at + 1] | (answer[at + 2] << 8);
        // A length that runs past the frame ends the walk, so a returned span lies within the
        // answer.
        if (at + 3 + length > answer.size()) break;
        if (answer[at] == type) return answer.subspan(at + 3, length);
        at += 3 + length;
    }
    return {};
}

// The answer's result TLV: STATUS_SUCCESS, or what its error means to a caller.
NTSTATUS Result(std::span<const std::uint8_t> answer) {
    const auto result = FindTlv(answer, 0x02);
    // The value is two little-endian words, result then error: 01 00 05 00 gives
    // STATUS_INSUFFICIENT_RESOURCES. A missing TLV comes back empty and fails here.
    if (result.size() != 4) return STATUS_UNSUCCESSFUL;
    if ((result[0] | result[1]) == 0) return STATUS_SUCCESS;
    return (result[2] | (result[3] << 8)) == kNoFreeClientId ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
}

}  // namespace

std::vector<std::pair<std::uint8_t, std::uint32_t>> ParseServiceList(std::span<const std::uint8_t> answer) {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> services;
    const auto list = FindTlv(answer, 0x01);
    if (list.empty()) return services;
    // Both the count and the bytes present bound the loop, so too large a count just ends it
    // early. An entry 10 01 00 02 00 yields service 0x10 with version 0x00020001.
    for (std::size_t i = 0, at = 1; i < list[0] && at + 5 <= list.size(); ++i, at += 5) {
        const std::uint32_t major = list[at + 1] | (list[at + 2] << 8);
        const std::uint32_t minor = list[at + 3] | (list[at + 4] << 8);
        if (list[at] != 0) services.emplace_back(list[at], major | (minor << 16));
    }
    return services;
}

// One of the modem's services as the device's clients see it.
class Front::Proxy : public sim::QmuxService {
public:
    Proxy(Front& front, std::uint8_t id, std::uint32_t version) : front_(front), id_(id), version_(version) {}

    std::uint32_t ServiceId() const override { return id_; }
    std::uint32_t Version() const override { return version_.load(); }
    void SetVersion(std::uint32_t version) { version_.store(version); }

    // A program's request, framed for its client id.
    void OnRequest(sim::QmuxDevice&, std::uint8_t clientId, std::span<const std::uint8_t> sdu) override {
        // The length field leaves out the marker byte: an SDU of 7 bytes gives 12 in a frame of
        // 13.
        const std::size_t length = kQmuxHeader - 1 + sdu.size();
        std::vector<std::uint8_t> frame = {0x01, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                           0x00, id_, clientId};
        frame.insert(frame.end(), sdu.begin(), sdu.end());
        const NTSTATUS status = front_.pipe_.Write(frame);
        if (NT_SUCCESS(status)) ++front_.counters_.requests;
        else TraceEvents(TRACE_LEVEL_WARNING, kTrace, "request of client %u of service 0x%x not sent: %!STATUS!",
                         clientId, id_, status);
    }

    bool GivesClientIds() const override { return true; }
    NTSTATUS GiveClientId(std::uint8_t& clientId) override {
        const std::uint8_t tlv[] = {0x01, 0x01, 0x00, id_};
        std::vector<std::uint8_t> answer;
        NTSTATUS status = front_.pipe_.Control(kGetClientId, tlv, answer);
        if (NT_SUCCESS(status)) status = Result(answer);
        const auto given = FindTlv(answer, 0x01);
        if (NT_SUCCESS(status) && (given.size() != 2 || given[0] != id_)) status = STATUS_UNSUCCESSFUL;
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_WARNING, kTrace, "no client id of service 0x%x: %!STATUS!", id_, status);
            return status;
        }
        clientId = given[1];
        ++front_.counters_.clientIds;
        return STATUS_SUCCESS;
    }
    void OnClientReleased(std::uint8_t clientId) override {
        const std::uint8_t tlv[] = {0x01, 0x02, 0x00, id_, clientId};
        std::vector<std::uint8_t> answer;
        front_.pipe_.Control(kReleaseClientId, tlv, answer);  // a modem that restarted has forgotten it anyway
    }

private:
    Front& front_;
    const std::uint8_t id_;
    // Atomic, so Up can store a new version while Version() reads it without the mutex.
    std::atomic<std::uint32_t> version_;
};

Front::Front(Pipe& pipe, FrontCounters& counters) : pipe_(pipe), counters_(counters), device_(qmux::kDevicePath) {}

void Front::Up(const std::vector<std::pair<std::uint8_t, std::uint32_t>>& services) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, version] : services) {
        // A new id gets an empty slot here, filled below. An id seen before finds its old proxy,
        // which must hold the new version before its service is announced again.
        auto& proxy = proxies_[id];
        if (proxy) {
            proxy->SetVersion(version);
            device_.ServiceUp(id);
            continue;
        }
        proxy = std::make_shared<Proxy>(*this, id, version);
        device_.AddService(proxy);
    }
}

void Front::Down() {
    std::lock_guard lock(mutex_);
    for (const auto& [id, proxy] : proxies_) device_.ServiceExit(id);
}

bool Front::Deliver(std::uint8_t service, std::uint8_t clientId, std::vector<std::uint8_t> sdu) {
    if (!device_.Send(service, clientId, std::move(sdu))) return false;
    ++counters_.delivered;
    return true;
}

}  // namespace qmuxfn
