// Parsed descriptor lists: each message's TLV list and each aggregate's
// element list is parsed once, on its first use, and kept for the life of the
// library. Decoding then finds a received TLV's descriptor by its type in one
// step, and the elements of an array reuse one parsed element list. The
// tables are constant data, so an index never goes stale; it is keyed by the
// descriptor together with the type table its references resolve in.
#pragma once

#include "qmi_idl_tables.h"

namespace qmi_idl {

// How an element's values are laid out, so that the common plain ones take
// a short path.
enum element_shape : uint8_t {
    shape_general,
    shape_copy,  // integers or a fixed array of them, copied as they are: `size` bytes
    shape_enum,  // one enum value: `size` wire bytes into an int32
};

// An element descriptor with its sizes and aggregate type resolved.
struct parsed_element {
    element e;
    element_shape shape = shape_general;
    uint32_t size = 0;
    uint32_t stride = 0;  // bytes of one value in the structure
    const qmi_idl_type_table_object* table = nullptr;  // holds the element (range functions)
    type_ref agg;          // aggregates
    int agg_rc = QMI_IDL_LIB_NO_ERR;  // what resolving the aggregate's type answered
};

struct indexed_tlv {
    parsed_element el;
    uint8_t type = 0;
    bool optional = false;
    uint8_t valid_distance = 0;  // optional only
};

struct tlv_index {
    uint16_t slot[256];  // TLV type -> entry + 1, 0 when not described; the first entry of a type wins
    uint32_t count;
    uint32_t mandatory;  // the leading entries that are mandatory
    const indexed_tlv* entries;  // in list order
};

struct element_list {
    uint32_t count;
    const parsed_element* elements;
};

// NULL only when memory for a new index runs out.
const tlv_index* message_index(const message_ref& msg);
const element_list* aggregate_elements(const type_ref& agg);

// Calls step(element, instance base) for every element of `count` instances
// of the aggregate `pe` at `addr`, in order; stops at the first error.
template <typename Step>
int for_each_aggregate_element(const parsed_element& pe, uint64_t addr, uint32_t count, int& depth, Step&& step)
{
    if (++depth > max_nesting) {
        return QMI_IDL_ERR_PARAM;
    }
    const element_list* list = aggregate_elements(pe.agg);
    if (list == nullptr) {
        return QMI_IDL_ERR_PARAM;
    }
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t k = 0; k < list->count; ++k) {
            if (int rc = step(list->elements[k], addr + uint64_t{i} * pe.stride); rc != QMI_IDL_LIB_NO_ERR) {
                return rc;
            }
        }
    }
    --depth;
    return QMI_IDL_LIB_NO_ERR;
}

}  // namespace qmi_idl
