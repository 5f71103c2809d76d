/*
 * Finds messages in the service tables and decodes the packed bytes that describe their TLVs and
 * elements. A lookup goes from a service object, or one of its parents, to a message entry, and
 * from there through a packed reference to the type table that holds the descriptor. Callers then
 * step through the descriptor's byte list with the TLV and element readers, which take no length
 * and rely on the list's own end marks. Nothing is allocated or cached here; results point into
 * the tables.
 */
#include "qmi_idl_tables.h"

namespace qmi_idl {
namespace {

// Goes byte by byte, so p needs no alignment: the bytes 34 12 (hex) with n = 2 give 0x1234. n may
// be at most 4.
uint32_t read_le(const uint8_t* p, unsigned n)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
        v |= static_cast<uint32_t>(p[i]) << (8 * i);
    }
    return v;
}

int find_in_table(qmi_idl_service_object_type service, qmi_msg_type type, uint16_t id,
                  message_ref* out)
{
    const qmi_idl_message_table_entry* entries = service->msgid_to_msg[type];
    int low = 0;
    // A missing or empty table makes high -1, so the loop does not run. The binary search needs
    // the entries in ascending msg_id order.
    int high = entries != nullptr ? static_cast<int>(service->n_msgs[type]) - 1 : -1;
    while (low <= high) {
        const int mid = low + (high - low) / 2;
        if (entries[mid].msg_id < id) {
            low = mid + 1;
        } else if (entries[mid].msg_id > id) {
            high = mid - 1;
        } else {
            const qmi_idl_type_table_object* root = service->p_type_table;
            if (root == nullptr || root->p_referenced_tables == nullptr) {
                return QMI_IDL_ERR_MSG_ID_NOT_FOUND;
            }
            // The top four bits of msg_ref pick the referenced table and the low twelve the
            // message in it: 0x2005 is message 5 of table 2.
            const qmi_idl_type_table_object* table =
                root->p_referenced_tables[entries[mid].msg_ref >> 12];
            const uint32_t index = entries[mid].msg_ref & 0x0FFFu;
            if (table == nullptr || table->p_messages == nullptr || index >= table->n_messages) {
                return QMI_IDL_ERR_MSG_ID_NOT_FOUND;
            }
            out->table = table;
            out->desc = &table->p_messages[index];
            return QMI_IDL_LIB_NO_ERR;
        }
    }
    return QMI_IDL_ERR_MSG_ID_NOT_FOUND;
}

}  // namespace

int qmi_idl_find_message(qmi_idl_service_object_type service, qmi_msg_type type, uint16_t id,
                         message_ref* out)
{
    if (int rc = qmi_idl_check_version(service); rc != QMI_IDL_LIB_NO_ERR) {
        return rc;
    }
    // Bounded walk up the parents, so that a cyclic chain cannot hang a lookup.
    for (int depth = 0; service != nullptr && depth < max_nesting; ++depth) {
        // The service's own messages win over those of its parents. An entry whose reference does
        // not resolve counts as not found, so the search moves on to the parent.
        if (find_in_table(service, type, id, out) == QMI_IDL_LIB_NO_ERR) {
            return QMI_IDL_LIB_NO_ERR;
        }
        // The parent field is read only from objects whose version is new enough to have it.
        if (service->library_version < QMI_IDL_LIB_PARENT_VERSION) {
            break;
        }
        service = service->parent_service_obj;
        // An unsupported parent ends the search as "not found"; QMI_IDL_ERR_BAD_VERSION is
        // returned for the starting service only.
        if (service != nullptr && qmi_idl_check_version(service) != QMI_IDL_LIB_NO_ERR) {
            break;
        }
    }
    return QMI_IDL_ERR_MSG_ID_NOT_FOUND;
}

bool is_end_of_aggregate(const uint8_t* p)
{
    return p[0] == QMI_IDL_END_OF_AGGREGATE;
}

// The flags decide which fields follow, so the fields must be read in exactly this order. The
// flags grow while being read: the test for the third byte already sees the bits of the second.
element qmi_idl_parse_element(const uint8_t* p)
{
    element e;
    e.flags = *p++;
    if (e.has(QMI_IDL_FLAG_BYTE1)) {
        e.flags |= static_cast<uint32_t>(*p++) << 8;
    }
    if (e.has(QMI_IDL_FLAG_BYTE2)) {
        e.flags |= static_cast<uint32_t>(*p++) << 16;
    }
    const unsigned offset_len = e.has(QMI_IDL_FLAG_OFFSET_16)   ? 2
                                : e.has(QMI_IDL_FLAG_OFFSET_24) ? 3
                                                                : 1;
    e.offset = read_le(p, offset_len);
    p += offset_len;
    if (e.has(QMI_IDL_FLAG_ARRAY)) {
        if (e.has(QMI_IDL_FLAG_SZ_IS_32)) {
            e.max_count = read_le(p, 4) & 0xFFFFu;  // only the low 16 bits are used
            p += 4;
        } else {
            const unsigned n = e.has(QMI_IDL_FLAG_SZ_IS_16) ? 2 : 1;
            e.max_count = read_le(p, n);
            p += n;
        }
    }
    // A string has no count-distance byte, even when its variable flag is set.
    if (e.has(QMI_IDL_FLAG_VARIABLE) && e.type() != QMI_IDL_STRING) {
        e.count_distance = *p++;
    }
    if (e.type() == QMI_IDL_AGGREGATE) {
        e.type_ref[0] = *p++;
        e.type_ref[1] = *p++;
    }
    if (e.has(QMI_IDL_FLAG_RANGE_CHECKED)) {
        e.range_index = read_le(p, 4);
    }
    return e;
}

// Must add up the same fields that qmi_idl_parse_element() reads, or every walk over a list loses
// its place. Two flag bytes, a 16-bit offset and a one-byte array count give 2 + 2 + 1 = 5. A
// 32-bit count takes its full four bytes here, although only half of them are used.
uint32_t qmi_idl_skip_element_header(const uint8_t* p)
{
    if (is_end_of_aggregate(p)) {
        return 1;
    }
    const element e = qmi_idl_parse_element(p);
    uint32_t len = 1;
    len += e.has(QMI_IDL_FLAG_BYTE1) ? 1 : 0;
    len += e.has(QMI_IDL_FLAG_BYTE2) ? 1 : 0;
    len += e.has(QMI_IDL_FLAG_OFFSET_16) ? 2 : e.has(QMI_IDL_FLAG_OFFSET_24) ? 3 : 1;
    if (e.has(QMI_IDL_FLAG_ARRAY)) {
        len += e.has(QMI_IDL_FLAG_SZ_IS_32) ? 4 : e.has(QMI_IDL_FLAG_SZ_IS_16) ? 2 : 1;
    }
    len += (e.has(QMI_IDL_FLAG_VARIABLE) && e.type() != QMI_IDL_STRING) ? 1 : 0;
    len += e.type() == QMI_IDL_AGGREGATE ? 2 : 0;
    len += e.has(QMI_IDL_FLAG_RANGE_CHECKED) ? 4 : 0;
    return len;
}

const uint8_t* read_tlv_entry(const uint8_t* p, tlv_entry* out)
{
    const uint8_t header = *p++;
    out->last = (header & QMI_IDL_TLV_LAST) != 0;
    out->optional = (header & QMI_IDL_TLV_OPTIONAL) != 0;
    // An optional entry spends the header's low bits on the valid distance and needs a second byte
    // for its type. A mandatory entry has its type in those low bits.
    if (out->optional) {
        out->valid_distance = header & QMI_IDL_TLV_LOW_NIBBLE;
        out->type = *p++;
    } else {
        out->valid_distance = 0;
        out->type = header & QMI_IDL_TLV_LOW_NIBBLE;
    }
    out->element = p;
    return p + qmi_idl_skip_element_header(p);
}

int resolve_type(const qmi_idl_type_table_object* table, const element& e, type_ref* out)
{
    // The second byte is split between both indexes: the bytes 34 12 (hex) mean table 2 and type
    // 0x134.
    const uint32_t table_index = e.type_ref[1] & 0x0Fu;
    const uint32_t type_index = e.type_ref[0] | (static_cast<uint32_t>(e.type_ref[1] >> 4) << 8);
    if (table == nullptr || table->p_referenced_tables == nullptr) {
        return QMI_IDL_ERR_PARAM;
    }
    const qmi_idl_type_table_object* target = table->p_referenced_tables[table_index];
    if (target == nullptr || target->p_types == nullptr || type_index >= target->n_types ||
        target->p_types[type_index].p_elements == nullptr) {
        return QMI_IDL_ERR_PARAM;
    }
    // Written only on success, so after a failure a fresh type_ref still has a null entry, which
    // struct_size() turns into 0.
    out->table = target;
    out->entry = &target->p_types[type_index];
    return QMI_IDL_LIB_NO_ERR;
}

uint32_t struct_size(const element& e, const type_ref& agg)
{
    switch (e.type()) {
    case QMI_IDL_GENERIC_1_BYTE: return 1;
    case QMI_IDL_GENERIC_2_BYTE: return 2;
    case QMI_IDL_GENERIC_4_BYTE: return 4;
    case QMI_IDL_GENERIC_8_BYTE: return 8;
    case QMI_IDL_1_BYTE_ENUM:
    // An enum takes four bytes in the structure whatever its wire size, so the two size functions
    // differ for enums.
    case QMI_IDL_2_BYTE_ENUM: return 4;
    case QMI_IDL_STRING: return 1;
    default: return agg.entry != nullptr ? agg.entry->c_struct_sz : 0;
    }
}

uint32_t wire_size(const element& e)
{
    switch (e.type()) {
    case QMI_IDL_GENERIC_2_BYTE:
    case QMI_IDL_2_BYTE_ENUM: return 2;
    case QMI_IDL_GENERIC_4_BYTE: return 4;
    case QMI_IDL_GENERIC_8_BYTE: return 8;
    default: return 1;
    }
}

int range_function(const qmi_idl_type_table_object* table, const element& e,
                   qmi_idl_range_check_fn* out)
{
    // Only a table with a range-function table may carry range-checked elements.
    if (table == nullptr || table->p_ranges == nullptr || table->p_ranges[e.range_index] == nullptr) {
        return QMI_IDL_ERR_PARAM;
    }
    *out = table->p_ranges[e.range_index];
    return QMI_IDL_LIB_NO_ERR;
}

}  // namespace qmi_idl

// Reads the service without a null check, so callers must test the pointer first.
int qmi_idl_check_version(qmi_idl_service_object_type service)
{
    if (service->library_version < 1 || service->library_version > QMI_IDL_LIB_VERSION) {
        return QMI_IDL_ERR_BAD_VERSION;
    }
    return QMI_IDL_LIB_NO_ERR;
}

int qmi_idl_request_struct_len(qmi_idl_service_object_type service, uint16_t message_id,
                               uint32_t* size)
{
    if (service == nullptr || size == nullptr) {
        return QMI_IDL_ERR_PARAM;
    }
    qmi_idl::message_ref msg;
    if (int rc = qmi_idl::qmi_idl_find_message(service, QMI_MSG_REQUEST, message_id, &msg);
        rc != QMI_IDL_LIB_NO_ERR) {
        return rc;
    }
    *size = msg.desc->c_struct_sz;
    return QMI_IDL_LIB_NO_ERR;
}

int qmi_idl_max_request_len(qmi_idl_service_object_type service, uint16_t message_id,
                            uint32_t* length)
{
    if (service == nullptr || length == nullptr) {
        return QMI_IDL_ERR_PARAM;
    }
    if (int rc = qmi_idl_check_version(service); rc != QMI_IDL_LIB_NO_ERR) {
        return rc;
    }
    for (int depth = 0; service != nullptr && depth < qmi_idl::max_nesting; ++depth) {
        const qmi_idl_message_table_entry* entries = service->msgid_to_msg[QMI_MSG_REQUEST];
        // A linear scan that leaves msg_ref alone, so a length is found even for an entry whose
        // descriptor would not resolve. The walk up the parents has the same limits as in
        // qmi_idl_find_message().
        for (uint32_t i = 0; entries != nullptr && i < service->n_msgs[QMI_MSG_REQUEST]; ++i) {
            if (entries[i].msg_id == message_id) {
                *length = entries[i].max_msg_len;
                return QMI_IDL_LIB_NO_ERR;
            }
        }
        if (service->library_version < QMI_IDL_LIB_PARENT_VERSION) {
            break;
        }
        service = service->parent_service_obj;
        if (service != nullptr && qmi_idl_check_version(service) != QMI_IDL_LIB_NO_ERR) {
            break;
        }
    }
    return QMI_IDL_ERR_MSG_ID_NOT_FOUND;
}
