// Encoder: message structure -> TLV bytes.
#include <algorithm>
#include <cstring>

#include "qmi_idl_index.h"

namespace qmi_idl {
namespace {

// Positions in the structure are byte offsets from its start, so that a
// bad offset is caught by comparison and never formed into a pointer.
struct encoder {
    const uint8_t* in;
    // The structure size from the message descriptor, even if the caller passed a longer
    // structure.
    uint64_t in_len;
    uint8_t* out;
    uint32_t cap;
    // Next byte to write; once all TLVs are done, also the encoded length.
    uint32_t pos;
    int depth;

    // Compares without adding, so a huge offset or length cannot wrap round and pass.
    bool readable(uint64_t at, uint64_t n) const { return at <= in_len && n <= in_len - at; }

    // The subtraction holds because pos never passes cap: each advance is checked first, here, in
    // put_le and for the TLV header.
    int put(const void* src, uint32_t n)
    {
        if (n > cap - pos) {
            return QMI_IDL_ERR_BUFFER_TOO_SMALL;
        }
        copy_bytes(out + pos, src, n);
        pos += n;
        return QMI_IDL_LIB_NO_ERR;
    }

    // Writes the low n bytes, lowest first, and drops the rest: 0x1234 with n 2 gives 34 12. A
    // caller that must not lose high bits checks beforehand, as qmi_idl_encode_length does.
    int put_le(uint32_t v, uint32_t n)
    {
        if (n > cap - pos) {
            return QMI_IDL_ERR_BUFFER_TOO_SMALL;
        }
        for (uint32_t i = 0; i < n; ++i) {
            out[pos + i] = static_cast<uint8_t>(v >> (8 * i));
        }
        pos += n;
        return QMI_IDL_LIB_NO_ERR;
    }
};

// Needed ahead of its definition because encode_values calls it for the members of aggregates.
int encode_element(encoder& enc, const parsed_element& pe, uint64_t base, bool nested);

// Length of a NUL-terminated string of 1- or 2-byte units; the scan never
// goes past the maximum (plus its terminator) nor past the structure.
int string_count(const encoder& enc, uint64_t at, uint32_t max, uint32_t unit, uint32_t* count)
{
    if (at > enc.in_len) {
        return QMI_IDL_ERR_STRUCT_TOO_SMALL;
    }
    // Counts whole units only. With max 4 and 4 bytes left in the structure, 1-byte units give
    // min(5, 4) = 4, so the terminator must be among those four; with more room a full 4
    // characters plus terminator fit.
    const uint64_t limit = std::min<uint64_t>(uint64_t{max} + 1, (enc.in_len - at) / unit);
    for (uint64_t i = 0; i < limit; ++i) {
        const uint8_t* u = enc.in + at + i * unit;
        // A 2-byte unit ends the string only if both bytes are zero, as either half of a character
        // may be zero by itself.
        if (u[0] == 0 && (unit == 1 || u[1] == 0)) {
            *count = static_cast<uint32_t>(i);
            return QMI_IDL_LIB_NO_ERR;
        }
    }
    // Also the answer when the structure ends before a terminator is found.
    return QMI_IDL_ERR_ARRAY_TOO_LONG;
}

// Finds the count in the structure: strings by their terminator, variable arrays from the 4-byte
// field count_distance bytes before the data, the rest from the descriptor.
int element_count(const encoder& enc, const element& e, uint64_t addr, uint32_t* count)
{
    if (e.type() == QMI_IDL_STRING) {
        return string_count(enc, addr, e.max_count, 1, count);
    }
    if (e.is_wide_string()) {
        return string_count(enc, addr, e.max_count, 2, count);
    }
    if (e.has(QMI_IDL_FLAG_VARIABLE)) {
        if (addr < e.count_distance || !enc.readable(addr - e.count_distance, 4)) {
            return QMI_IDL_ERR_STRUCT_TOO_SMALL;
        }
        uint32_t n;
        std::memcpy(&n, enc.in + addr - e.count_distance, 4);
        // Without this a bad count field would send bytes lying beyond the array but still inside
        // the structure.
        if (n > e.max_count) {
            return QMI_IDL_ERR_ARRAY_TOO_LONG;
        }
        *count = n;
        return QMI_IDL_LIB_NO_ERR;
    }
    *count = e.has(QMI_IDL_FLAG_ARRAY) ? e.max_count : 1;
    return QMI_IDL_LIB_NO_ERR;
}

int encode_values(encoder& enc, const parsed_element& pe, uint64_t addr, uint32_t count)
{
    const element& e = pe.e;
    // Formed only after encode_general has checked the whole range.
    const uint8_t* src = enc.in + addr;
    switch (e.type()) {
    case QMI_IDL_1_BYTE_ENUM:
    case QMI_IDL_2_BYTE_ENUM:
        for (uint32_t i = 0; i < count; ++i) {
            int32_t v;
            std::memcpy(&v, src + uint64_t{i} * 4, 4);
            // Enumerations take 4 bytes in the structure but only their wire size in the message:
            // -1 at 2 bytes is sent as FF FF.
            if (int rc = enc.put_le(static_cast<uint32_t>(v), wire_size(e)); rc != QMI_IDL_LIB_NO_ERR) {
                return rc;
            }
        }
        return QMI_IDL_LIB_NO_ERR;
    case QMI_IDL_AGGREGATE:
        return for_each_aggregate_element(pe, addr, count, enc.depth, [&](const parsed_element& el, uint64_t base) {
            return encode_element(enc, el, base, true);
        });
    default:
        // The product fits 32 bits, because encode_general has already compared it in 64 bits with
        // a structure size that does.
        return enc.put(src, count * pe.stride);
    }
}

// Stricter than the decoder's check: a nonzero answer of either sign fails the message. The
// function gets a copy, so the caller's structure stays unchanged whatever it does.
int range_check(const encoder& enc, const parsed_element& pe, uint64_t addr, uint32_t count)
{
    const element& e = pe.e;
    qmi_idl_range_check_fn fn;
    if (int rc = range_function(pe.table, e, &fn); rc != QMI_IDL_LIB_NO_ERR) {
        return rc;
    }
    // A string is one value; anything else is checked value by value.
    const uint32_t values = e.type() == QMI_IDL_STRING ? 1 : count;
    // The extra byte takes in the terminator, which string_count has already found inside the
    // structure.
    const uint32_t size = e.type() == QMI_IDL_STRING ? count + 1 : pe.stride;
    const value_copy copy(size);
    if (copy.data() == nullptr) {
        return QMI_IDL_ERR_PARAM;
    }
    for (uint32_t i = 0; i < values; ++i) {
        std::memcpy(copy.data(), enc.in + addr + uint64_t{i} * pe.stride, size);
        if (fn(copy.data()) != 0) {
            return QMI_IDL_ERR_RANGE;
        }
    }
    return QMI_IDL_LIB_NO_ERR;
}

int qmi_idl_encode_length(encoder& enc, const element& e, uint32_t count)
{
    const uint32_t width = e.has(QMI_IDL_FLAG_SZ_IS_32) ? 4 : e.has(QMI_IDL_FLAG_SZ_IS_16) ? 2 : 1;
    // Refuses a count its prefix can't hold instead of cutting it: 300 in one byte leaves 300 >> 8
    // = 1. A 4-byte prefix skips the test, since shifting a 32-bit value by 32 is undefined.
    if (width < 4 && count >> (8 * width) != 0) {
        return QMI_IDL_ERR_ARRAY_TOO_LONG;
    }
    return enc.put_le(count, width);
}

// Must agree with the sources variable_count uses in the decoder; a prefix written here but not
// expected there would be read as data.
bool has_length_prefix(const element& e, bool nested)
{
    if (e.type() == QMI_IDL_STRING) {
        // A top-level string's length is its TLV length.
        return nested && !e.has(QMI_IDL_FLAG_NO_LEN_FROM_FIELD);
    }
    return e.has(QMI_IDL_FLAG_VARIABLE) &&
           !e.has(QMI_IDL_FLAG_NO_LEN_FROM_TLV | QMI_IDL_FLAG_NO_LEN_FROM_FIELD);
}

// The order is the wire order: length prefix, then values. The range check comes last, so a
// rejected value has already been written to the buffer.
int encode_general(encoder& enc, const parsed_element& pe, uint64_t addr, bool nested)
{
    const element& e = pe.e;
    if (pe.agg_rc != QMI_IDL_LIB_NO_ERR) {
        return pe.agg_rc;
    }
    uint32_t count;
    if (int rc = element_count(enc, e, addr, &count); rc != QMI_IDL_LIB_NO_ERR) {
        return rc;
    }
    if (has_length_prefix(e, nested)) {
        if (int rc = qmi_idl_encode_length(enc, e, count); rc != QMI_IDL_LIB_NO_ERR) {
            return rc;
        }
    }
    // The prefix, if there is one, is all this element sends.
    if (e.has(QMI_IDL_FLAG_LEN_ONLY)) {
        return QMI_IDL_LIB_NO_ERR;
    }
    // For strings the count leaves out the terminator, so it is not sent.
    if (!enc.readable(addr, uint64_t{count} * pe.stride)) {
        return QMI_IDL_ERR_STRUCT_TOO_SMALL;
    }
    if (int rc = encode_values(enc, pe, addr, count); rc != QMI_IDL_LIB_NO_ERR) {
        return rc;
    }
    if (e.has(QMI_IDL_FLAG_RANGE_CHECKED)) {
        return range_check(enc, pe, addr, count);
    }
    return QMI_IDL_LIB_NO_ERR;
}

int encode_element(encoder& enc, const parsed_element& pe, uint64_t base, bool nested)
{
    const uint64_t addr = base + pe.e.offset;
    switch (pe.shape) {
    case shape_copy:
        if (!enc.readable(addr, pe.size)) {
            return QMI_IDL_ERR_STRUCT_TOO_SMALL;
        }
        return enc.put(enc.in + addr, pe.size);
    case shape_enum: {
        if (!enc.readable(addr, 4)) {
            return QMI_IDL_ERR_STRUCT_TOO_SMALL;
        }
        int32_t v;
        std::memcpy(&v, enc.in + addr, 4);
        // Four bytes are read from the structure, but only pe.size of them go out.
        return enc.put_le(static_cast<uint32_t>(v), pe.size);
    }
    default:
        return encode_general(enc, pe, addr, nested);
    }
}

int qmi_idl_encode_tlvs(const message_ref& msg, encoder& enc)
{
    const tlv_index* index = message_index(msg);
    if (index == nullptr) {
        return QMI_IDL_ERR_PARAM;
    }
    for (uint32_t i = 0; i < index->count; ++i) {
        const indexed_tlv& t = index->entries[i];
        const element& e = t.el.e;
        if (t.optional) {
            if (e.offset < t.valid_distance || !enc.readable(e.offset - t.valid_distance, 1)) {
                return QMI_IDL_ERR_STRUCT_TOO_SMALL;
            }
            // A zero valid flag leaves the TLV out altogether, header included.
            if (enc.in[e.offset - t.valid_distance] == 0) {
                continue;
            }
        }
        if (enc.cap - enc.pos < 3) {
            return QMI_IDL_ERR_STRUCT_TOO_SMALL;
        }
        // The length is unknown until the value is written, so three bytes are reserved and filled
        // in afterwards. With the header at 10 and a 4-byte value, pos ends at 17 and 17 - 10 - 3
        // = 4 is stored as 04 00.
        const uint32_t header = enc.pos;
        enc.pos += 3;
        if (int rc = encode_element(enc, t.el, 0, false); rc != QMI_IDL_LIB_NO_ERR) {
            return rc;
        }
        const uint32_t value_len = enc.pos - header - 3;
        // The header has two bytes for the length.
        if (value_len > 0xFFFFu) {
            return QMI_IDL_ERR_BUFFER_TOO_SMALL;
        }
        enc.out[header] = t.type;
        enc.out[header + 1] = static_cast<uint8_t>(value_len);
        enc.out[header + 2] = static_cast<uint8_t>(value_len >> 8);
    }
    return QMI_IDL_LIB_NO_ERR;
}

}  // namespace
}  // namespace qmi_idl

int qmi_idl_encode_message(qmi_idl_service_object_type service, uint16_t message_id,
                           const void* c_struct, uint32_t c_struct_len, void* buf,
                           uint32_t buf_len, uint32_t* encoded_len)
{
    if (service == nullptr || encoded_len == nullptr || (c_struct == nullptr && c_struct_len != 0) ||
        (buf == nullptr && buf_len != 0)) {
        return QMI_IDL_ERR_PARAM;
    }
    *encoded_len = 0;
    qmi_idl::message_ref msg;
    // Looks only among requests; responses and indications are not encoded here.
    if (int rc = qmi_idl::qmi_idl_find_message(service, QMI_MSG_REQUEST, message_id, &msg);
        rc != QMI_IDL_LIB_NO_ERR) {
        return rc;
    }
    if (c_struct_len < msg.desc->c_struct_sz) {
        return QMI_IDL_ERR_STRUCT_TOO_SMALL;
    }
    // Nothing to write is a success with length 0, and the buffer is left alone.
    if (msg.desc->c_struct_sz == 0 || msg.desc->p_tlvs == nullptr) {
        return QMI_IDL_LIB_NO_ERR;
    }
    // An empty output is no excuse to report success for a message that has
    // TLVs to write: the first one fails for lack of room.
    qmi_idl::encoder enc{static_cast<const uint8_t*>(c_struct), msg.desc->c_struct_sz,
                         static_cast<uint8_t*>(buf), buf_len, 0, 0};
    const int rc = qmi_idl::qmi_idl_encode_tlvs(msg, enc);
    // After a failure the length stays 0, although the buffer may hold part of a message.
    if (rc == QMI_IDL_LIB_NO_ERR) {
        *encoded_len = enc.pos;
    }
    return rc;
}
