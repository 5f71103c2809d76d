// The location service's messages, written and read by hand from the LOC
// wire format (TLV numbers and value layouts), independent of the client
// library's tables.
#pragma once

#include <sim/loc_service.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::loc_wire {

using qmi_wire::Sdu;
using qmi_wire::Tlv;

Tlv F32(std::uint8_t type, float v);
Tlv F64(std::uint8_t type, double v);

// True for the ids a client may send.
bool IsRequestId(std::uint16_t msgId);
// True for the requests whose outcome follows as a response indication.
bool HasResponseIndication(std::uint16_t msgId);
// The registration bit an event needs; 0 for an id that is no event.
std::uint64_t EventMaskBit(std::uint16_t eventId);

// Empty when the request is sound, else what is wrong with it.
std::string CheckRequest(const Sdu& request);

LocService::Registration ParseRegEvents(const Sdu& request);
struct StartRequest {
    std::uint8_t sessionId = 0;
    std::optional<std::uint32_t> minIntervalMs;
};
StartRequest ParseStart(const Sdu& request);
std::uint8_t ParseStop(const Sdu& request);

// The response indication of a request: the LOC status, then the TLVs the
// message cannot do without.
std::vector<Tlv> ResponseIndication(const Sdu& request, std::uint32_t status);

std::vector<Tlv> PositionReport(const LocFix& fix, std::uint8_t sessionId, std::uint64_t timestampMs);
std::vector<Tlv> SatelliteReport(const LocFix& fix);

}  // namespace sim::loc_wire
