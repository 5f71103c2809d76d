// Decoder: TLV bytes -> message structure.
#include <cstring>

#include "qmi_idl_index.h"

namespace qmi_idl {
namespace {

// Stands for "no enclosing optional TLV", so a mandatory TLV's elements carry it through decoding.
// Offset 0 could not serve, since a valid flag may sit there.
constexpr uint64_t no_valid_flag = ~uint64_t{0};

// Reads from the current TLV value only; writes only inside the message's
// structure size (offsets from its start, checked before use).
struct decoder {
    const uint8_t* in;
    uint32_t pos;
    uint32_t end;  // end of the current TLV value
    uint8_t* out;
    uint64_t out_len;
    int depth;

    // Cannot wrap: the take functions move pos only after checking it against end.
    uint32_t remaining() const { return end - pos; }
    // Testing at first keeps the subtraction from wrapping. With out_len 16, at 12 allows n 4 but
    // not 5, and at 17 fails at once.
    bool writable(uint64_t at, uint64_t n) const { return at <= out_len && n <= out_len - at; }

    int take(void* dst, uint32_t n)
    {
        if (n > remaining()) {
            return QMI_IDL_ERR_BUFFER_TOO_SMALL;
        }
        copy_bytes(dst, in + pos, n);
        pos += n;
        return QMI_IDL_LIB_NO_ERR;
    }

    // Assembles n little-endian bytes, n at most 4: 34 12 with n 2 gives 0x1234.
    int take_le(uint32_t n, uint32_t* v)
    {
        if (n > remaining()) {
            return QMI_IDL_ERR_BUFFER_TOO_SMALL;
        }
        *v = 0;
        for (uint32_t i = 0; i < n; ++i) {
            *v |= static_cast<uint32_t>(in[pos + i]) << (8 * i);
        }
        pos += n;
        return QMI_IDL_LIB_NO_ERR;
    }
};

// Declared early because aggregates recurse: decode_values calls back here for each member.
int decode_element(decoder& dec, const parsed_element& pe, uint64_t base, bool nested, uint64_t valid_at);

// Takes the count from the structure already written, not from the wire. The field must have been
// decoded earlier; otherwise it still holds the zero set by qmi_idl_decode_message.
int read_count_field(const decoder& dec, const element& e, uint64_t addr, uint32_t* count)
{
    // The first test keeps the unsigned subtraction from wrapping when the distance reaches back
    // before the structure's start.
    if (addr < e.count_distance || !dec.writable(addr - e.count_distance, 4)) {
        return QMI_IDL_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(count, dec.out + addr - e.count_distance, 4);
    return QMI_IDL_LIB_NO_ERR;
}

// Picks the one source of a count, in order: the rest of the TLV for a top-level string, a field
// decoded earlier, the remaining bytes divided by the element size, or a prefix of 4, 2 or 1
// bytes. The division rounds down: 7 bytes of 2-byte elements give 3, and the byte left over makes
// decode_tlv fail.
int variable_count(decoder& dec, const element& e, uint64_t addr, bool nested, uint32_t* count)
{
    if (e.type() == QMI_IDL_STRING && !nested) {
        *count = dec.remaining();
        return QMI_IDL_LIB_NO_ERR;
    }
    if (e.has(QMI_IDL_FLAG_NO_LEN_FROM_FIELD)) {
        return read_count_field(dec, e, addr, count);
    }
    if (e.has(QMI_IDL_FLAG_NO_LEN_FROM_TLV)) {
        *count = dec.remaining() / wire_size(e);
        return QMI_IDL_LIB_NO_ERR;
    }
    if (e.has(QMI_IDL_FLAG_SZ_IS_32)) {
        const int rc = dec.take_le(4, count);
        *count &= 0xFFFFu;  // only the low 16 bits are used
        return rc;
    }
    return dec.take_le(e.has(QMI_IDL_FLAG_SZ_IS_16) ? 2 : 1, count);
}

int element_count(decoder& dec, const element& e, uint64_t addr, bool nested, uint32_t* count)
{
    // A fixed array has no length on the wire, so its descriptor's maximum is its exact count.
    if (!e.is_variable()) {
        *count = e.has(QMI_IDL_FLAG_ARRAY) ? e.max_count : 1;
        return QMI_IDL_LIB_NO_ERR;
    }
    if (int rc = variable_count(dec, e, addr, nested, count); rc != QMI_IDL_LIB_NO_ERR) {
        return rc;
    }
    // Checked before the count is stored, so a caller walking the array by
    // its count field never runs past the array.
    if (*count > e.max_count) {
        return QMI_IDL_ERR_ARRAY_TOO_LONG;
    }
    // Strings have no count field to fill; their terminator marks the end.
    if (e.type() != QMI_IDL_STRING && !e.is_wide_string()) {
        if (addr < e.count_distance || !dec.writable(addr - e.count_distance, 4)) {
            return QMI_IDL_ERR_BUFFER_TOO_SMALL;
        }
        std::memcpy(dec.out + addr - e.count_distance, count, 4);
    }
    return QMI_IDL_LIB_NO_ERR;
}

// Widens each wire value to a 4-byte slot. The output range is not checked here, so callers must
// have done it.
int decode_enums(decoder& dec, const element& e, uint64_t addr, uint32_t count)
{
    const uint32_t ws = wire_size(e);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t raw;
        if (int rc = dec.take_le(ws, &raw); rc != QMI_IDL_LIB_NO_ERR) {
            return rc;
        }
        int32_t v;
        if (e.has(QMI_IDL_FLAG_ENUM_UNSIGNED)) {
            v = static_cast<int32_t>(raw);
        } else {
            // Sign extension: a one-byte 0xFF becomes -1 here, but stays 255 with the unsigned
            // flag above.
            v = ws == 1 ? static_cast<int8_t>(raw) : static_cast<int16_t>(raw);
        }
        std::memcpy(dec.out + addr + uint64_t{i} * 4, &v, 4);
    }
    return QMI_IDL_LIB_NO_ERR;
}

int decode_values(decoder& dec, const parsed_element& pe, uint64_t addr, uint32_t count, uint64_t valid_at)
{
    const element& e = pe.e;
    const uint32_t stride = pe.stride;
    switch (e.type()) {
    case QMI_IDL_1_BYTE_ENUM:
    case QMI_IDL_2_BYTE_ENUM:
        return decode_enums(dec, e, addr, count);
    case QMI_IDL_AGGREGATE:
        // Members are decoded as nested, so strings among them expect a length prefix. The outer
        // valid_at goes along, which lets a range check deep inside an aggregate clear the flag of
        // the whole TLV.
        return for_each_aggregate_element(pe, addr, count, dec.depth, [&](const parsed_element& el, uint64_t base) {
            return decode_element(dec, el, base, true, valid_at);
        });
    case QMI_IDL_STRING:
        // The extra byte is for the terminator, which is not on the wire: 5 characters need 6
        // bytes in the structure.
        if (!dec.writable(addr, uint64_t{count} + 1)) {
            return QMI_IDL_ERR_BUFFER_TOO_SMALL;
        }
        dec.out[addr + count] = 0;
        return dec.take(dec.out + addr, count);
    default:
        if (e.is_wide_string()) {
            if (!dec.writable(addr, uint64_t{count} * 2 + 2)) {
                return QMI_IDL_ERR_BUFFER_TOO_SMALL;
            }
            std::memset(dec.out + addr + uint64_t{count} * 2, 0, 2);
        }
        // The 32-bit product cannot overflow: decode_general has compared the same product in 64
        // bits with the structure size, itself a 32-bit number.
        return dec.take(dec.out + addr, count * stride);
    }
}

// Each decoded value goes to the range function as a copy: -2 clears the
// enclosing optional TLV's valid flag, -1 keeps the function's change, a
// positive answer ends decoding with that value.
int range_check(decoder& dec, const parsed_element& pe, uint64_t addr, uint32_t count, uint64_t valid_at)
{
    const element& e = pe.e;
    qmi_idl_range_check_fn fn;
    if (int rc = range_function(pe.table, e, &fn); rc != QMI_IDL_LIB_NO_ERR) {
        return rc;
    }
    // A string is passed whole, once, with its terminator; other elements are passed one at a
    // time.
    const uint32_t values = e.type() == QMI_IDL_STRING ? 1 : count;
    const uint32_t size = e.type() == QMI_IDL_STRING ? count + 1 : pe.stride;
    const value_copy copy(size);
    if (copy.data() == nullptr) {
        return QMI_IDL_ERR_PARAM;
    }
    for (uint32_t i = 0; i < values; ++i) {
        uint8_t* value = dec.out + addr + uint64_t{i} * pe.stride;
        std::memcpy(copy.data(), value, size);
        const int answer = fn(copy.data());
        // In a mandatory TLV there is no flag to clear, so -2 changes nothing. Zero and other
        // negative answers also leave the value as decoded.
        if (answer == -2 && valid_at != no_valid_flag) {
            dec.out[valid_at] = 0;
        } else if (answer == -1) {
            std::memcpy(value, copy.data(), size);
        } else if (answer > 0) {
            return answer;
        }
    }
    return QMI_IDL_LIB_NO_ERR;
}

// Handles what the two short shapes don't: settles the count, checks room for that many values,
// decodes them, then range-checks the results in the structure.
int decode_general(decoder& dec, const parsed_element& pe, uint64_t addr, bool nested, uint64_t valid_at)
{
    const element& e = pe.e;
    if (pe.agg_rc != QMI_IDL_LIB_NO_ERR) {
        return pe.agg_rc;
    }
    uint32_t count;
    if (int rc = element_count(dec, e, addr, nested, &count); rc != QMI_IDL_LIB_NO_ERR) {
        return rc;
    }
    // Only the count is wanted; element_count has stored it and no values follow.
    if (e.is_variable() && e.has(QMI_IDL_FLAG_LEN_ONLY)) {
        return QMI_IDL_LIB_NO_ERR;
    }
    // Strings are left to decode_values, which also has to reserve their terminator.
    if (e.type() != QMI_IDL_STRING && !dec.writable(addr, uint64_t{count} * pe.stride)) {
        return QMI_IDL_ERR_BUFFER_TOO_SMALL;
    }
    if (int rc = decode_values(dec, pe, addr, count, valid_at); rc != QMI_IDL_LIB_NO_ERR) {
        return rc;
    }
    if (e.has(QMI_IDL_FLAG_RANGE_CHECKED)) {
        return range_check(dec, pe, addr, count, valid_at);
    }
    return QMI_IDL_LIB_NO_ERR;
}

int decode_element(decoder& dec, const parsed_element& pe, uint64_t base, bool nested, uint64_t valid_at)
{
    // The base is 0 for a TLV's own element and the aggregate's start for a member: base 24 and
    // offset 4 give 28.
    const uint64_t addr = base + pe.e.offset;
    switch (pe.shape) {
    case shape_copy:
        if (!dec.writable(addr, pe.size)) {
            return QMI_IDL_ERR_BUFFER_TOO_SMALL;
        }
        return dec.take(dec.out + addr, pe.size);
    case shape_enum:
        if (!dec.writable(addr, 4)) {
            return QMI_IDL_ERR_BUFFER_TOO_SMALL;
        }
        return decode_enums(dec, pe.e, addr, 1);
    default:
        return decode_general(dec, pe, addr, nested, valid_at);
    }
}

// One bit per TLV type seen in this message.
struct seen_types {
    // Four 64-bit words cover the 256 type values: type 0x41 (65) is bit 1 of word 1.
    uint64_t bits[4] = {};

    bool test(uint8_t type) const { return (bits[type >> 6] >> (type & 63)) & 1; }
    void set(uint8_t type) { bits[type >> 6] |= uint64_t{1} << (type & 63); }
};

// Relies on the index placing its mandatory entries first.
int check_mandatory(const tlv_index& index, const seen_types& seen)
{
    for (uint32_t i = 0; i < index.mandatory; ++i) {
        if (!seen.test(index.entries[i].type)) {
            return QMI_IDL_ERR_MISSING_TLV;
        }
    }
    return QMI_IDL_LIB_NO_ERR;
}

int decode_tlv(decoder& dec, const indexed_tlv& t)
{
    const element& e = t.el.e;
    uint64_t valid_at = no_valid_flag;
    if (t.optional) {
        if (e.offset < t.valid_distance || !dec.writable(e.offset - t.valid_distance, 1)) {
            return QMI_IDL_ERR_BUFFER_TOO_SMALL;
        }
        valid_at = e.offset - t.valid_distance;
        // Set before the value is decoded, since a range check may clear it again; setting it
        // afterwards would undo that.
        dec.out[valid_at] = 1;
    }
    if (int rc = decode_element(dec, t.el, 0, false, valid_at); rc != QMI_IDL_LIB_NO_ERR) {
        return rc;
    }
    // The value must be used up exactly: a 4-byte field in a 5-byte TLV is an error.
    return dec.remaining() == 0 ? QMI_IDL_LIB_NO_ERR : QMI_IDL_ERR_BUFFER_TOO_SMALL;
}

int qmi_idl_decode_tlvs(const message_ref& msg, qmi_msg_type type, const uint8_t* in, uint32_t len,
                        uint8_t* out)
{
    const tlv_index* index = message_index(msg);
    if (index == nullptr) {
        return QMI_IDL_ERR_PARAM;
    }
    // Writes are bounded by the descriptor's structure size, not by the caller's possibly larger
    // buffer. The zero pos and end are replaced for each TLV.
    decoder dec{in, 0, 0, out, msg.desc->c_struct_sz, 0};
    seen_types seen;
    uint8_t result_byte = 0;
    for (uint32_t at = 0; at < len;) {
        if (len - at < 3) {
            return QMI_IDL_ERR_BUFFER_TOO_SMALL;
        }
        const uint8_t tlv_type = in[at];
        // The header is a type byte and a little-endian length: 01 04 00 announces type 1 with 4
        // value bytes.
        const uint32_t tlv_len = in[at + 1] | (in[at + 2] << 8);
        at += 3;
        if (tlv_len > len - at) {
            return QMI_IDL_ERR_BUFFER_TOO_SMALL;
        }
        const uint16_t slot = index->slot[tlv_type];
        // Slots are one-based, leaving 0 for types the message doesn't define. Those below 16 are
        // in the mandatory range and fail; higher ones are skipped, so a newer peer may add
        // optional TLVs. Skipped types are never marked as seen and may repeat.
        if (slot == 0) {
            if (tlv_type < 16) {
                return QMI_IDL_ERR_UNEXPECTED_TLV;
            }
            at += tlv_len;
            continue;
        }
        if (seen.test(tlv_type)) {
            return QMI_IDL_ERR_DUPLICATE_TLV;
        }
        seen.set(tlv_type);
        // Keeps the first byte of the response's result TLV; nonzero means the request failed. An
        // empty TLV has no byte to read.
        if (type == QMI_MSG_RESPONSE && tlv_type == 0x02 && tlv_len != 0) {
            result_byte = in[at];
        }
        dec.pos = at;
        dec.end = at + tlv_len;
        if (int rc = decode_tlv(dec, index->entries[slot - 1]); rc != QMI_IDL_LIB_NO_ERR) {
            return rc;
        }
        at += tlv_len;
    }
    // A failed request's response carries only its result.
    if (result_byte != 0) {
        // Only the check for missing TLVs is waived; an error in a TLV that did arrive has already
        // been returned.
        return QMI_IDL_LIB_NO_ERR;
    }
    return check_mandatory(*index, seen);
}

}  // namespace
}  // namespace qmi_idl

int qmi_idl_decode_message(qmi_idl_service_object_type service, qmi_msg_type type,
                           uint16_t message_id, const void* buf, uint32_t buf_len,
                           void* c_struct, uint32_t c_struct_len)
{
    // The cast turns a negative type into a large number, so one comparison covers both ends. Null
    // pointers are accepted only with a zero length.
    if (service == nullptr || static_cast<unsigned>(type) >= QMI_MSG_TYPE_COUNT ||
        (buf == nullptr && buf_len != 0) || (c_struct == nullptr && c_struct_len != 0)) {
        return QMI_IDL_ERR_PARAM;
    }
    qmi_idl::message_ref msg;
    if (int rc = qmi_idl::qmi_idl_find_message(service, type, message_id, &msg);
        rc != QMI_IDL_LIB_NO_ERR) {
        return rc;
    }
    if (c_struct_len < msg.desc->c_struct_sz) {
        return QMI_IDL_ERR_STRUCT_TOO_SMALL;
    }
    // Clearing first makes absent optional TLVs read as not valid and their counts as 0. A size of
    // 0 skips the call because c_struct may then be null.
    if (msg.desc->c_struct_sz != 0) {
        std::memset(c_struct, 0, msg.desc->c_struct_sz);
    }
    // On failure the structure may be partly filled, so callers must not use it unless the result
    // is 0.
    return qmi_idl::qmi_idl_decode_tlvs(msg, type, static_cast<const uint8_t*>(buf), buf_len,
                                        static_cast<uint8_t*>(c_struct));
}
