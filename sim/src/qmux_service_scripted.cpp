// A QMI service whose answers the test writes: per message id, a script or a
// fixed response; indications on demand; every request kept for inspection.
#include <sim/qmux_service.h>

#include "sim_trace.h"

#include <algorithm>

namespace sim {

using qmi_wire::Sdu;
using qmi_wire::Tlv;

// Answers requests from a table of scripts keyed by message id and records what arrived. OnRequest
// decodes the bytes, stores the request, runs the matching script and sends its answer back
// through the device. One mutex guards the scripts, requests and client ids, and it is let go
// before a script or the device is called.
ScriptedService::ScriptedService(std::uint32_t serviceId, std::uint32_t version)
    : serviceId_(serviceId), version_(version) {}

void ScriptedService::OnRequest(QmuxDevice& device, std::uint8_t clientId, std::span<const std::uint8_t> bytes) {
    auto sdu = Sdu::Decode(bytes);
    if (!sdu) {
        detail::Trace(TRACE_LEVEL_WARNING, "qmux service 0x%x: malformed request from client %u", serviceId_, clientId);
        return;
    }
    const Request request{clientId, *sdu};
    // A copy of the script runs after the unlock, so it may call On() or Requests() itself, even
    // to replace the entry it came from.
    Script script;
    {
        std::lock_guard l(lock_);
        requests_.push_back(request);
        if (const auto it = scripts_.find(sdu->msgId); it != scripts_.end()) script = it->second;
    }
    // Without a script the client gets an error result; a script that returns nullopt leaves the
    // request unanswered.
    std::optional<std::vector<Tlv>> answer =
        script ? script(request) : std::vector<Tlv>{qmi_wire::Result(1, qmi_wire::kErrInvalidQmiCommand)};
    if (!answer) return;
    const Sdu response{qmux::QMI_SDU_RESPONSE, sdu->txn, sdu->msgId, std::move(*answer)};
    device.Send(serviceId_, clientId, response.Encode());
}

void ScriptedService::OnClientAllocated(std::uint8_t clientId) {
    std::lock_guard l(lock_);
    clients_.push_back(clientId);
}

void ScriptedService::OnClientReleased(std::uint8_t clientId) {
    std::lock_guard l(lock_);
    std::erase(clients_, clientId);
}

void ScriptedService::On(std::uint16_t msgId, Script script) {
    std::lock_guard l(lock_);
    scripts_[msgId] = std::move(script);
}

void ScriptedService::Respond(std::uint16_t msgId, std::vector<Tlv> tlvs) {
    // Each call returns a copy, so the same answer serves any number of requests.
    On(msgId, [tlvs = std::move(tlvs)](const Request&) { return std::optional{tlvs}; });
}

bool ScriptedService::Indicate(QmuxDevice& device, std::uint8_t clientId, std::uint16_t msgId, std::vector<Tlv> tlvs) {
    const Sdu indication{qmux::QMI_SDU_INDICATION, 0, msgId, std::move(tlvs)};
    return device.Send(serviceId_, clientId, indication.Encode());
}

unsigned ScriptedService::IndicateAll(QmuxDevice& device, std::uint16_t msgId, std::vector<Tlv> tlvs) {
    const Sdu indication{qmux::QMI_SDU_INDICATION, 0, msgId, std::move(tlvs)};
    return device.Broadcast(serviceId_, indication.Encode());
}

std::vector<ScriptedService::Request> ScriptedService::Requests() const {
    std::lock_guard l(lock_);
    return requests_;
}

std::vector<std::uint8_t> ScriptedService::Clients() const {
    std::lock_guard l(lock_);
    // Held in allocation order, so a copy is sorted for the caller.
    auto ids = clients_;
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace sim
