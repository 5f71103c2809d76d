// Reading the service-object tables: message lookup, element descriptors,
// TLV descriptor lists and type references. Shared by encoder and decoder.
#pragma once

#include <cstring>
#include <new>

#include "qmi/qmi_idl_lib.h"

namespace qmi_idl {

// One element descriptor, parsed.
struct element {
    uint32_t flags = 0;
    uint32_t offset = 0;
    uint32_t max_count = 0;
    uint8_t count_distance = 0;
    uint8_t type_ref[2] = {};
    uint32_t range_index = 0;

    unsigned type() const { return flags & QMI_IDL_FLAG_TYPE_MASK; }
    bool has(uint32_t flag) const { return (flags & flag) != 0; }
    bool is_wide_string() const { return has(QMI_IDL_FLAG_UTF16_STRING); }
    bool is_variable() const { return type() == QMI_IDL_STRING || has(QMI_IDL_FLAG_VARIABLE); }
};

// One entry of a message's TLV descriptor list.
struct tlv_entry {
    bool optional = false;
    bool last = false;
    uint8_t type = 0;
    uint8_t valid_distance = 0;  // optional only
    const uint8_t* element = nullptr;
};

// The message a lookup found and the type table its references resolve in.
struct message_ref {
    const qmi_idl_type_table_object* table = nullptr;
    const qmi_idl_message_desc* desc = nullptr;
};

// An aggregate type resolved from a type reference.
struct type_ref {
    const qmi_idl_type_table_object* table = nullptr;
    const qmi_idl_type_table_entry* entry = nullptr;
};

// Aggregates may not nest deeper than this (guards against cyclic tables).
constexpr int max_nesting = 32;

// Checks the service's library version, then finds the message (parents included).
int qmi_idl_find_message(qmi_idl_service_object_type service, qmi_msg_type type, uint16_t id,
                         message_ref* out);

// Length in bytes of the descriptor at p (the end marker is one byte).
uint32_t qmi_idl_skip_element_header(const uint8_t* p);
element qmi_idl_parse_element(const uint8_t* p);
bool is_end_of_aggregate(const uint8_t* p);

// Reads the TLV entry at p; returns the position of the next entry.
const uint8_t* read_tlv_entry(const uint8_t* p, tlv_entry* out);

int resolve_type(const qmi_idl_type_table_object* table, const element& e, type_ref* out);

// Bytes one value occupies in the structure and on the wire (0 for aggregates).
uint32_t struct_size(const element& e, const type_ref& agg);
uint32_t wire_size(const element& e);

int range_function(const qmi_idl_type_table_object* table, const element& e,
                   qmi_idl_range_check_fn* out);

// memcpy, with the sizes of single values copied inline.
inline void copy_bytes(void* dst, const void* src, uint32_t n)
{
    switch (n) {
    case 0: return;
    case 1: std::memcpy(dst, src, 1); return;
    case 2: std::memcpy(dst, src, 2); return;
    case 4: std::memcpy(dst, src, 4); return;
    case 8: std::memcpy(dst, src, 8); return;
    default: std::memcpy(dst, src, n); return;
    }
}

// The copy of one value that a range function is given: on the stack, unless
// the value is a long string or a large aggregate.
class value_copy {
public:
    explicit value_copy(uint32_t size)
        : data_(size <= sizeof small_ ? small_ : new (std::nothrow) uint8_t[size])
    {
    }
    ~value_copy()
    {
        if (data_ != small_) {
            delete[] data_;
        }
    }
    value_copy(const value_copy&) = delete;
    value_copy& operator=(const value_copy&) = delete;

    uint8_t* data() const { return data_; }  // NULL when a large copy found no memory

private:
    uint8_t small_[512];
    uint8_t* data_;
};

}  // namespace qmi_idl
