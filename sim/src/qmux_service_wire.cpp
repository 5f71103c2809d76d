// The QMI service message wire format, written out by hand.
#include <sim/qmux_service.h>

namespace sim::qmi_wire {
namespace {

// Builds and parses messages made of a fixed header followed by type-length-value items, with
// multi-byte numbers stored low byte first. The small builders make single items, Encode joins
// them behind the header, and Decode reverses this, refusing input whose lengths do not add up. Le
// writes `width` bytes, so 0x1234 in two bytes becomes 34 12.
Tlv Le(std::uint8_t type, std::uint64_t v, std::size_t width) {
    Tlv t{type, {}};
    for (std::size_t i = 0; i < width; ++i) t.value.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return t;
}

void PutLe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The caller must make sure that at + 1 is inside `in`.
std::uint16_t GetLe16(std::span<const std::uint8_t> in, std::size_t at) {
    return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
}

}  // namespace

Tlv U8(std::uint8_t type, std::uint8_t v) { return Le(type, v, 1); }
Tlv U16(std::uint8_t type, std::uint16_t v) { return Le(type, v, 2); }
Tlv U32(std::uint8_t type, std::uint32_t v) { return Le(type, v, 4); }
Tlv U64(std::uint8_t type, std::uint64_t v) { return Le(type, v, 8); }
Tlv Bytes(std::uint8_t type, std::span<const std::uint8_t> v) { return {type, {v.begin(), v.end()}}; }
Tlv Text(std::uint8_t type, std::string_view v) { return {type, {v.begin(), v.end()}}; }

Tlv Result(std::uint16_t result, std::uint16_t error) {
    Tlv t{0x02, {}};
    PutLe16(t.value, result);
    PutLe16(t.value, error);
    return t;
}

std::optional<std::uint64_t> ReadLe(const Tlv& tlv, std::size_t offset, std::size_t width) {
    // A width above 8 would shift past the 64-bit result. With value 01 02 03 04, offset 1 and
    // width 2 give 0x0302.
    if (width > 8 || offset + width > tlv.value.size()) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{tlv.value[offset + i]} << (8 * i);
    return v;
}

std::vector<std::uint8_t> Sdu::Encode() const {
    std::vector<std::uint8_t> out{type};
    PutLe16(out, txn);
    PutLe16(out, msgId);
    PutLe16(out, 0);  // TLV length, filled below
    for (const auto& t : tlvs) {
        out.push_back(t.type);
        PutLe16(out, static_cast<std::uint16_t>(t.value.size()));
        out.insert(out.end(), t.value.begin(), t.value.end());
    }
    // Counts everything after the header: one U8 item takes 4 bytes (type, two length bytes,
    // value), so bytes 5 and 6 become 04 00. The total has to fit in 16 bits.
    const auto length = static_cast<std::uint16_t>(out.size() - qmux::kSduHeaderLength);
    out[5] = static_cast<std::uint8_t>(length);
    out[6] = static_cast<std::uint8_t>(length >> 8);
    return out;
}

std::optional<Sdu> Sdu::Decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < qmux::kSduHeaderLength) return std::nullopt;
    Sdu sdu;
    sdu.type = bytes[0];
    sdu.txn = GetLe16(bytes, 1);
    sdu.msgId = GetLe16(bytes, 3);
    if (GetLe16(bytes, 5) != bytes.size() - qmux::kSduHeaderLength) return std::nullopt;
    for (std::size_t at = qmux::kSduHeaderLength; at < bytes.size();) {
        // An item needs its type and two length bytes before its length can be read. A length of 0
        // is accepted and gives an empty value.
        if (bytes.size() - at < 3) return std::nullopt;
        const std::uint8_t type = bytes[at];
        const std::size_t length = GetLe16(bytes, at + 1);
        at += 3;
        if (bytes.size() - at < length) return std::nullopt;
        sdu.tlvs.push_back({type, {bytes.begin() + at, bytes.begin() + at + length}});
        at += length;
    }
    return sdu;
}

// Returns the first match when a type occurs twice. The pointer refers into tlvs and is valid only
// while that vector is unchanged.
const Tlv* Sdu::Find(std::uint8_t tlvType) const {
    for (const auto& t : tlvs)
        if (t.type == tlvType) return &t;
    return nullptr;
}

}  // namespace sim::qmi_wire
