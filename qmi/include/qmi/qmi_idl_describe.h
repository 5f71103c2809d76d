// Writing a service object's tables by hand: element and TLV descriptor
// bytes for the codec's table format (element offsets always two bytes),
// checked as the tables compile, and each message's maximum encoded length
// computed from its descriptors. Include only in a service object's source.
#pragma once

#include "qmi/qmi_idl_lib.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace qmi_idl_describe {

// A distance between two fields of a record, checked against what its
// descriptor byte can hold (valid flags: 1..15 bytes; count fields: 1..255).
constexpr uint8_t Distance(size_t from, size_t to, size_t max) {
    if (to <= from || to - from > max) throw "field distance outside the descriptor's range";
    return static_cast<uint8_t>(to - from);
}
// A count or length that must fit one descriptor byte.
constexpr uint8_t Byte(size_t n) {
    if (n > 0xFF) throw "value does not fit its descriptor byte";
    return static_cast<uint8_t>(n);
}

}  // namespace qmi_idl_describe

#define QD_LO(x) static_cast<uint8_t>((x) & 0xFF)
#define QD_HI(x) static_cast<uint8_t>(((x) >> 8) & 0xFF)
#define QD_OFS(T, F) QD_LO(offsetof(T, F)), QD_HI(offsetof(T, F))
#define QD_DIST(T, A, B) qmi_idl_describe::Distance(offsetof(T, A), offsetof(T, B), 255)
#define QD_VDIST(T, A, B) qmi_idl_describe::Distance(offsetof(T, A), offsetof(T, B), 15)

// Element descriptors (flag byte, 2-byte offset, then what the flags call for).
#define E_U8(T, F) 0x80, QD_OFS(T, F)
#define E_U16(T, F) 0x81, QD_OFS(T, F)
#define E_U32(T, F) 0x82, QD_OFS(T, F)
#define E_U64(T, F) 0x83, QD_OFS(T, F)
// 2-byte enumerations stored in 32 bits (the standard result's fields).
#define E_ENUM16(T, F) 0x85, QD_OFS(T, F)
// Fixed array of bytes, n elements.
#define E_BYTES(T, F, n) 0xE0, QD_OFS(T, F), QD_LO(n), QD_HI(n)
// Variable-length arrays of element type t with a 1-byte (VAR8) or 2-byte
// (VAR16) length prefix; the count lives in field N.
#define E_VAR8(T, F, t, n, N) static_cast<uint8_t>(0xD0 | (t)), QD_OFS(T, F), qmi_idl_describe::Byte(n), QD_DIST(T, N, F)
#define E_VAR16(T, F, t, n, N) static_cast<uint8_t>(0xF0 | (t)), QD_OFS(T, F), QD_LO(n), QD_HI(n), QD_DIST(T, N, F)
// A string of at most n characters: a TLV of its own (no prefix on the wire)
// or nested in an aggregate (1-byte prefix).
#define E_STR(T, F, n) 0xF6, QD_OFS(T, F), QD_LO(n), QD_HI(n)
#define E_NSTR(T, F, n) 0xD6, QD_OFS(T, F), qmi_idl_describe::Byte(n)
// Aggregates of type index i: one, a fixed array of n, a counted array of n
// with a 1-byte or 2-byte count prefix.
#define TREF(i) QD_LO(i), static_cast<uint8_t>(QD_HI(i) << 4)
#define E_AGG(T, F, i) 0x87, QD_OFS(T, F), TREF(i)
#define E_AGG_ARR(T, F, n, i) 0xE7, QD_OFS(T, F), QD_LO(n), QD_HI(n), TREF(i)
#define E_AGG_VAR8(T, F, n, N, i) 0xD7, QD_OFS(T, F), qmi_idl_describe::Byte(n), QD_DIST(T, N, F), TREF(i)
#define E_AGG_VAR16(T, F, n, N, i) 0xF7, QD_OFS(T, F), QD_LO(n), QD_HI(n), QD_DIST(T, N, F), TREF(i)

// TLV headers: a mandatory TLV of type t (0..15); an optional TLV of type t
// whose valid flag is the field F##_valid. The _LAST forms end the list.
#define MAND(t) (t)
#define MAND_LAST(t) static_cast<uint8_t>(0x80 | (t))
#define OPT_V(T, V, F, t) static_cast<uint8_t>(0x40 | QD_VDIST(T, V, F)), (t)
#define OPT_V_LAST(T, V, F, t) static_cast<uint8_t>(0xC0 | QD_VDIST(T, V, F)), (t)
#define OPT(T, F, t) OPT_V(T, F##_valid, F, t)
#define OPT_LAST(T, F, t) OPT_V_LAST(T, F##_valid, F, t)

#define END 0x20

namespace qmi_idl_describe {

struct Walk {
    const uint8_t* p;
};

constexpr uint32_t AggregateMax(const uint8_t* elements, const qmi_idl_type_table_entry* types);

// Wire bytes of the element at w.p at its largest; advances past it.
constexpr uint32_t ElementMax(Walk& w, bool nested, const qmi_idl_type_table_entry* types) {
    const uint8_t flags = *w.p++;
    if (flags & (QMI_IDL_FLAG_BYTE1 | QMI_IDL_FLAG_OFFSET_24)) throw "flag outside the service object's set";
    w.p += (flags & QMI_IDL_FLAG_OFFSET_16) ? 2 : 1;
    const unsigned type = flags & QMI_IDL_FLAG_TYPE_MASK;
    const bool wide_count = (flags & QMI_IDL_FLAG_SZ_IS_16) != 0;
    uint32_t count = 1;
    if (flags & QMI_IDL_FLAG_ARRAY) {
        count = wide_count ? (w.p[0] | (w.p[1] << 8)) : w.p[0];
        w.p += wide_count ? 2 : 1;
    }
    const bool variable = (flags & QMI_IDL_FLAG_VARIABLE) != 0;
    if (variable && type != QMI_IDL_STRING) ++w.p;
    uint32_t each = 0;
    switch (type) {
    case QMI_IDL_GENERIC_1_BYTE:
    case QMI_IDL_1_BYTE_ENUM:
    case QMI_IDL_STRING: each = 1; break;
    case QMI_IDL_GENERIC_2_BYTE:
    case QMI_IDL_2_BYTE_ENUM: each = 2; break;
    case QMI_IDL_GENERIC_4_BYTE: each = 4; break;
    case QMI_IDL_GENERIC_8_BYTE: each = 8; break;
    default: {
        const uint32_t index = w.p[0] | ((w.p[1] >> 4) << 8);
        if ((w.p[1] & 0x0F) != 0) throw "the service object refers only to its own types here";
        w.p += 2;
        each = AggregateMax(types[index].p_elements, types);
    }
    }
    const bool prefix = variable && (type != QMI_IDL_STRING || nested);
    return (prefix ? (wide_count ? 2 : 1) : 0) + count * each;
}

constexpr uint32_t AggregateMax(const uint8_t* elements, const qmi_idl_type_table_entry* types) {
    Walk w{elements};
    uint32_t sum = 0;
    while (*w.p != END) sum += ElementMax(w, true, types);
    return sum;
}

// The longest encoding of a message whose TLV descriptors are `tlvs`.
constexpr uint16_t MaxLen(const uint8_t* tlvs, const qmi_idl_type_table_entry* types) {
    Walk w{tlvs};
    uint32_t sum = 0;
    for (bool last = false; !last;) {
        const uint8_t header = *w.p++;
        last = (header & QMI_IDL_TLV_LAST) != 0;
        if (header & QMI_IDL_TLV_OPTIONAL) ++w.p;
        sum += 3 + ElementMax(w, false, types);
    }
    if (sum > 0xFFFF) throw "message too long for its table entry";
    return static_cast<uint16_t>(sum);
}

// A message's descriptor and its longest encoding.
struct Message {
    qmi_idl_message_desc desc;
    uint16_t max_len;
};

// The descriptors of `messages`, in order, for the type table.
template <size_t N>
constexpr auto Descriptors(const Message (&messages)[N]) {
    std::array<qmi_idl_message_desc, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = messages[i].desc;
    return out;
}

// A message id with a layout of its own in a service's table.
struct Special {
    uint16_t id;
    uint16_t message;  // index into the messages
};

// `N` table entries for the id ranges in order (ascending, as the codec's
// search needs them), each with its special layout or `otherwise`.
template <size_t N, size_t M>
constexpr auto Table(const Message (&messages)[M], std::initializer_list<std::pair<uint16_t, uint16_t>> ranges,
                     std::initializer_list<Special> special, uint16_t otherwise) {
    std::array<qmi_idl_message_table_entry, N> out{};
    size_t n = 0;
    uint16_t previous = 0;
    for (const auto& [first, last] : ranges)
        for (uint32_t id = first; id <= last; ++id) {
            if (n == N || (n != 0 && id <= previous)) throw "message ids out of order or too many";
            uint16_t m = otherwise;
            for (const Special& s : special)
                if (s.id == id) m = s.message;
            out[n++] = {static_cast<uint16_t>(id), m, messages[m].max_len};
            previous = static_cast<uint16_t>(id);
        }
    if (n != N) throw "message id ranges and count disagree";
    return out;
}

// The longest message of a service's tables.
template <size_t N>
constexpr uint32_t Longest(const std::array<qmi_idl_message_table_entry, N>& table, uint32_t longest) {
    for (const auto& e : table) longest = e.max_msg_len > longest ? e.max_msg_len : longest;
    return longest;
}
template <size_t... N>
constexpr uint32_t LongestMessage(const std::array<qmi_idl_message_table_entry, N>&... tables) {
    uint32_t longest = 0;
    ((longest = Longest(tables, longest)), ...);
    return longest;
}

}  // namespace qmi_idl_describe
