/*
 * Encodes and decodes the location service's requests, response indications and reports as TLV
 * lists, with integers laid out low byte first. An incoming request goes through CheckRequest
 * before a Parse function, because the parsers take the mandatory TLV 0x01 as present and of the
 * right size. Outgoing messages are built from small helpers that append fixed-width values to a
 * byte vector. The functions keep no state between calls; their only shared data is constant
 * tables of ids and event bits. The two satellite lists are computed from the satellite index
 * alone, which keeps a position report and a satellite report of the same fix in agreement.
 */
#include "loc_service_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace sim::loc_wire {
namespace {

constexpr std::uint16_t kRegEvents = 0x21;
constexpr std::uint16_t kStart = 0x22;
constexpr std::uint16_t kStop = 0x23;

// Request ids of the service, in ranges.
constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 21> kRequestRanges{{
    {0x1E, 0x23}, {0x32, 0x5F}, {0x63, 0x6C}, {0x6F, 0x76}, {0x79, 0x7B}, {0x7D, 0x7F}, {0x82, 0x85},
    {0x88, 0x8B}, {0x8D, 0x8F}, {0x92, 0x92}, {0x95, 0x96}, {0x99, 0x9B}, {0x9D, 0xA2}, {0xA6, 0xAA},
    {0xAD, 0xB2}, {0xB4, 0xB8}, {0xBA, 0xBA}, {0xBC, 0xBF}, {0xC1, 0xC2}, {0xC4, 0xC4}, {0xCA, 0xCC},
}};

// Requests answered by a response indication of the same id.
constexpr std::array<std::uint16_t, 77> kResponseIndications{
    0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41,
    0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51,
    0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6F, 0x73, 0x74, 0x75, 0x76, 0x79, 0x7A, 0x7B,
    0x7D, 0x7E, 0x7F, 0x84, 0x85, 0x92, 0x95, 0xA6, 0xA7, 0xA9, 0xAD, 0xB0, 0xBA,
};

// Ids and bits are not one to one: 0x24, 0x93 and 0x94 share bit 0x1, so a bit cannot be turned
// back into a single event id.
struct EventBit {
    std::uint16_t id;
    std::uint64_t bit;
};
constexpr std::array<EventBit, 27> kEventBits{{
    {0x24, 0x1},       {0x25, 0x2},       {0x26, 0x4},      {0x27, 0x8},        {0x28, 0x10},
    {0x29, 0x20},      {0x2A, 0x40},      {0x2B, 0x80},     {0x2C, 0x100},      {0x2D, 0x200},
    {0x2E, 0x400},     {0x2F, 0x800},     {0x30, 0x1000},   {0x31, 0x2000},     {0x60, 0x4000},
    {0x61, 0x8000},    {0x62, 0x10000},   {0x6D, 0x20000},  {0x6E, 0x40000},    {0x77, 0x80000},
    {0x78, 0x100000},  {0x7C, 0x200000},  {0x80, 0x400000}, {0x93, 0x1},        {0x94, 0x1},
    {0x9C, 0x80000000}, {0xAC, 0x200000000},
}};

// The value is cut to its low `width` bytes, lowest first: 0x1234 with width 2 becomes 34 12. The
// width must not exceed 8, since a 64-bit value cannot be shifted by 64 or more.
Tlv Le(std::uint8_t type, std::uint64_t v, std::size_t width) {
    Tlv t{type, {}};
    for (std::size_t i = 0; i < width; ++i) t.value.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return t;
}

void Put(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The float's bit pattern is written unchanged, not its value rounded to an integer: 1.0f goes out
// as 00 00 80 3F.
void PutF32(std::vector<std::uint8_t>& out, float v) { Put(out, std::bit_cast<std::uint32_t>(v), 4); }

// A satellite as both satellite lists carry it (31 bytes).
void PutSatellite(std::vector<std::uint8_t>& out, unsigned i) {
    // The remainder is taken before the multiplication, so even i gives system 1 and odd i gives
    // 5.
    const std::uint32_t system = 1 + i % 2 * 4;                       // GPS and GLONASS alternate
    // Index 0 gets id 1, index 1 gets 66, index 2 gets 3. PositionReport repeats this formula for
    // its list of used satellites, so the two must change together.
    const std::uint16_t id = static_cast<std::uint16_t>(system == 1 ? 1 + i : 65 + i);
    Put(out, 0x7F, 4);                                               // valid mask
    Put(out, system, 4);
    Put(out, id, 2);
    out.push_back(1);                                                // healthy
    Put(out, 3, 4);                                                  // tracked
    Put(out, 0x3, 4);                                                // ephemeris and almanac
    // The elevation runs from 15 to 80 in steps of 5 and repeats after 14 satellites.
    PutF32(out, 15.0f + static_cast<float>(i * 5 % 70));             // elevation
    PutF32(out, static_cast<float>(i * 37 % 360));                   // azimuth
    PutF32(out, 28.0f + static_cast<float>(i % 15));                 // signal to noise
}

const Tlv* Find(const Sdu& sdu, std::uint8_t type) { return sdu.Find(type); }

// A 32-bit TLV of the request, 0 when it is missing or short.
std::uint32_t U32Of(const Sdu& sdu, std::uint8_t type) {
    const Tlv* t = Find(sdu, type);
    // ReadLe yields an empty optional when four bytes cannot be read, and that becomes 0 as well.
    // A caller that must tell a missing TLV from a zero has to call Find first, as the parsers do
    // for their optional fields.
    return t ? static_cast<std::uint32_t>(qmi_wire::ReadLe(*t, 0, 4).value_or(0)) : 0;
}

}  // namespace

Tlv F32(std::uint8_t type, float v) { return Le(type, std::bit_cast<std::uint32_t>(v), 4); }
Tlv F64(std::uint8_t type, double v) { return Le(type, std::bit_cast<std::uint64_t>(v), 8); }

// Both ends of a range belong to it, so a single id is written as a pair of equal values, such as
// 0x92 to 0x92.
bool IsRequestId(std::uint16_t msgId) {
    return std::any_of(kRequestRanges.begin(), kRequestRanges.end(),
                       [msgId](const auto& r) { return msgId >= r.first && msgId <= r.second; });
}

bool HasResponseIndication(std::uint16_t msgId) {
    return std::find(kResponseIndications.begin(), kResponseIndications.end(), msgId) != kResponseIndications.end();
}

std::uint64_t EventMaskBit(std::uint16_t eventId) {
    for (const auto& e : kEventBits)
        if (e.id == eventId) return e.bit;
    return 0;
}

// The checks run from general to specific: a known id, then no repeated TLV type, then the sizes
// of the TLVs the parsers read. TLVs of other types are accepted unread, and requests other than
// the three in the switch get no size checks.
std::string CheckRequest(const Sdu& request) {
    if (!IsRequestId(request.msgId)) return "unknown request id";
    // A TLV type is one byte, so 256 flags cover all its values and the index cannot run past the
    // array.
    std::array<bool, 256> seen{};
    for (const auto& t : request.tlvs) {
        if (seen[t.type]) return "TLV " + std::to_string(t.type) + " twice";
        seen[t.type] = true;
    }
    switch (request.msgId) {
    case kRegEvents: {
        const Tlv* mask = Find(request, 0x01);
        // The exact size matters to ParseRegEvents, which reads eight bytes and would turn a
        // failed read into an empty mask.
        if (!mask || mask->value.size() != 8) return "REG_EVENTS without its 8-byte mask";
        const Tlv* name = Find(request, 0x10);
        if (name && name->value.size() > 4) return "REG_EVENTS client string longer than 4";
        const Tlv* type = Find(request, 0x11);
        if (type && type->value.size() != 4) return "REG_EVENTS client type not 4 bytes";
        return {};
    }
    case kStart: {
        const Tlv* session = Find(request, 0x01);
        if (!session || session->value.size() != 1) return "START without its session id";
        const Tlv* interval = Find(request, 0x13);
        if (interval && interval->value.size() != 4) return "START interval not 4 bytes";
        return {};
    }
    case kStop: {
        const Tlv* session = Find(request, 0x01);
        if (!session || session->value.size() != 1) return "STOP without its session id";
        return {};
    }
    default:
        return {};
    }
}

// Call this only after CheckRequest has returned an empty string: the mask TLV is dereferenced
// without a test. Absent optional TLVs leave the defaults of Registration in place.
LocService::Registration ParseRegEvents(const Sdu& request) {
    LocService::Registration r;
    r.mask = qmi_wire::ReadLe(*Find(request, 0x01), 0, 8).value_or(0);
    if (const Tlv* name = Find(request, 0x10)) r.clientString = std::string(name->value.begin(), name->value.end());
    if (Find(request, 0x11)) r.clientType = U32Of(request, 0x11);
    return r;
}

StartRequest ParseStart(const Sdu& request) {
    StartRequest s;
    // Reading value[0] relies on CheckRequest having found exactly one byte here.
    s.sessionId = Find(request, 0x01)->value[0];
    // The presence test keeps "no interval given" apart from an interval of 0, which U32Of alone
    // would merge.
    if (Find(request, 0x13)) s.minIntervalMs = U32Of(request, 0x13);
    return s;
}

std::uint8_t ParseStop(const Sdu& request) { return Find(request, 0x01)->value[0]; }

// The status always comes first, as TLV 0x01. Messages without a case of their own consist of that
// status alone.
std::vector<Tlv> ResponseIndication(const Sdu& request, std::uint32_t status) {
    std::vector<Tlv> tlvs{qmi_wire::U32(0x01, status)};
    switch (request.msgId) {
    case 0x43:  // GET_SERVER: the server type
        tlvs.push_back(qmi_wire::U32(0x02, 3));
        break;
    case 0x75:  // GET_BATCH_SIZE: transaction id and the size granted
        // The request's TLV numbers move up by one in the answer: its 0x01 returns as 0x02 and its
        // 0x02 as 0x03. A missing or short one is echoed as 0.
        tlvs.push_back(qmi_wire::U32(0x02, U32Of(request, 0x01)));
        tlvs.push_back(qmi_wire::U32(0x03, U32Of(request, 0x02)));
        break;
    case 0x79:  // READ_FROM_BATCH: the transaction id
        tlvs.push_back(qmi_wire::U32(0x02, U32Of(request, 0x02)));
        break;
    case 0xA9: {  // GET_SUPPORTED_FEATURE: a counted list of feature bytes
        const std::uint8_t features[] = {2, 1, 2, 3, 4, 5, 6, 7, 8};
        Tlv t{0x02, {}};
        // The count is taken from the array, here 9, so the value is 10 bytes long and stays
        // consistent when the list is edited.
        t.value.push_back(sizeof features);
        t.value.insert(t.value.end(), std::begin(features), std::end(features));
        tlvs.push_back(std::move(t));
        break;
    }
    case 0xB0: {  // QUERY_ORBITS_INFO: report mask, size, validity and the servers
        Tlv t{0x02, {}};
        Put(t.value, 0x4, 4);
        Put(t.value, 100, 2);
        // Seven days in seconds, 604800, stored in eight bytes.
        Put(t.value, 7 * 24 * 3600, 8);
        const char* server = "http://orbits.example.net/data.bin";
        t.value.push_back(1);
        // The length takes a single byte, so a server string must stay at or below 255 characters.
        // The terminating zero is neither counted nor sent.
        t.value.push_back(static_cast<std::uint8_t>(std::strlen(server)));
        t.value.insert(t.value.end(), server, server + std::strlen(server));
        tlvs.push_back(std::move(t));
        break;
    }
    default:
        break;
    }
    return tlvs;
}

// The fixed TLVs come first, then two whose values are built piece by piece: three floats in 0x24,
// and in 0x2C a count byte followed by two-byte satellite ids.
std::vector<Tlv> PositionReport(const LocFix& fix, std::uint8_t sessionId, std::uint64_t timestampMs) {
    std::vector<Tlv> tlvs{
        qmi_wire::U32(0x01, 0),  // session status: success
        qmi_wire::U8(0x02, sessionId),
        F64(0x10, fix.latitude),
        F64(0x11, fix.longitude),
        F32(0x12, fix.horizontalUncertainty),
        qmi_wire::U8(0x16, fix.horizontalConfidence),
        F32(0x1A, fix.altitude),
        qmi_wire::U32(0x23, 0x1),  // technology: satellites
        qmi_wire::U64(0x25, timestampMs),
    };
    Tlv dop{0x24, {}};
    for (float v : {1.6f, 0.9f, 1.3f}) PutF32(dop.value, v);
    tlvs.push_back(std::move(dop));
    Tlv used{0x2C, {}};
    // The same limit of 80 as in SatelliteReport keeps both counts equal and within their one-byte
    // field. A fix with 100 satellites reports 80 in both, and this value is then 1 + 80 * 2 = 161
    // bytes long.
    const unsigned n = std::min(fix.satellites, 80u);
    used.value.push_back(static_cast<std::uint8_t>(n));
    for (unsigned i = 0; i < n; ++i) Put(used.value, i % 2 ? 65 + i : 1 + i, 2);
    tlvs.push_back(std::move(used));
    return tlvs;
}

// The list is a count byte and then 31 bytes for each satellite, so 10 satellites take 311 bytes.
// With none the list is still sent and holds just a zero count.
std::vector<Tlv> SatelliteReport(const LocFix& fix) {
    const unsigned n = std::min(fix.satellites, 80u);
    Tlv list{0x10, {}};
    list.value.push_back(static_cast<std::uint8_t>(n));
    for (unsigned i = 0; i < n; ++i) PutSatellite(list.value, i);
    return {qmi_wire::U8(0x01, 0), std::move(list)};
}

}  // namespace sim::loc_wire
