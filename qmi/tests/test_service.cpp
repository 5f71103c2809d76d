#include "test_service.h"

#include <cstddef>

namespace qmi_test {
namespace {

#define OFF(s, f) static_cast<uint8_t>(offsetof(s, f))
#define OFF16(s, f) static_cast<uint8_t>(offsetof(s, f) & 0xFF), static_cast<uint8_t>(offsetof(s, f) >> 8)
#define DIST(s, valid, f) static_cast<uint8_t>(offsetof(s, f) - offsetof(s, valid))

// ---- common table: the response type shared by every response
const uint8_t response_elements[] = {0x05, 0x00, 0x05, 0x04, 0x20};
const qmi_idl_type_table_entry common_types[] = {{sizeof(qmi_response), 0, response_elements}};
extern const qmi_idl_type_table_object common_table;
const qmi_idl_type_table_object* const common_refs[] = {&common_table};
const qmi_idl_type_table_object common_table = {1, 0, 1, common_types, nullptr, common_refs, nullptr};

// ---- the service's own types: 0 item, 1 blob
const uint8_t item_elements[] = {0x02, OFF(item, id), 0x56, OFF(item, name), 8, 0x20};
const uint8_t blob_elements[] = {
    0x58, 0x10, OFF(blob, bytes), 40, DIST(blob, len, bytes),  // length only
    0x58, 0x20, OFF(blob, bytes), 40, DIST(blob, len, bytes),  // elements by count field
    0x20};
const qmi_idl_type_table_entry own_types[] = {
    {sizeof(item), 0, item_elements},
    {sizeof(blob), 0, blob_elements},
};

// ---- TLV descriptors
const uint8_t strings_tlvs[] = {0x41, 0x10, 0x56, 0x01, 0x3C,  //
                                0x41, 0x11, 0x56, 0x3F, 0x3C,  //
                                0xC1, 0x12, 0x56, 0x7D, 0x30};

const uint8_t big_tlvs[] = {
    0x01, 0x00, OFF(big_req, mode),
    0x02, 0x57, OFF(big_req, items), 4, DIST(big_req, items_len, items), 0x00, 0x00,
    static_cast<uint8_t>(0x40 | DIST(big_req, level_valid, level)), 0x10, 0x04, OFF(big_req, level),
    static_cast<uint8_t>(0x40 | DIST(big_req, data_valid, data)), 0x11,
    0x71, OFF(big_req, data), 0x2C, 0x01, DIST(big_req, data_len, data),
    static_cast<uint8_t>(0xC0 | DIST(big_req, serial_valid, serial)), 0x12, 0x83, OFF16(big_req, serial)};

const uint8_t flags_tlvs[] = {
    0x01, 0x58, 0x08, OFF(flags_req, raw), 16, DIST(flags_req, raw_len, raw),
    static_cast<uint8_t>(0x40 | DIST(flags_req, name_valid, name)), 0x10,
    0x59, 0x01, OFF(flags_req, name), 32, 0x00,
    static_cast<uint8_t>(0x40 | DIST(flags_req, kind_valid, kind)), 0x11, 0x0D, 0x04, OFF(flags_req, kind),
    static_cast<uint8_t>(0x40 | DIST(flags_req, fixed_valid, fixed)), 0x12, 0x41, OFF(flags_req, fixed), 3,
    static_cast<uint8_t>(0xC0 | DIST(flags_req, blob_valid, blob_value)), 0x13,
    0x07, OFF(flags_req, blob_value), 0x01, 0x00};

const uint8_t simple_resp_tlvs[] = {
    0x02, 0x07, OFF(simple_resp, resp), 0x00, 0x01,
    static_cast<uint8_t>(0xC0 | DIST(simple_resp, value_valid, value)), 0x10, 0x02, OFF(simple_resp, value)};

const uint8_t big_resp_tlvs[] = {0x02, 0x07, OFF(big_resp, resp), 0x00, 0x01,  //
                                 0x81, 0x02, OFF(big_resp, count)};

const uint8_t status_ind_tlvs[] = {
    0x01, 0x05, OFF(status_ind, status),
    static_cast<uint8_t>(0xC0 | DIST(status_ind, items_valid, items)), 0x10,
    0x57, OFF(status_ind, items), 4, DIST(status_ind, items_len, items), 0x00, 0x00};

const uint8_t bulk_ind_tlvs[] = {0x81, 0x70, OFF(bulk_ind, bytes), 0x10, 0x27, DIST(bulk_ind, len, bytes)};

const qmi_idl_message_desc own_messages[] = {
    {sizeof(strings_req), 0, strings_tlvs},  // 0
    {sizeof(big_req), 0, big_tlvs},          // 1
    {sizeof(flags_req), 0, flags_tlvs},      // 2
    {0, 0, nullptr},                         // 3
    {sizeof(simple_resp), 0, simple_resp_tlvs},
    {sizeof(big_resp), 0, big_resp_tlvs},
    {sizeof(status_ind), 0, status_ind_tlvs},
    {sizeof(bulk_ind), 0, bulk_ind_tlvs},
};

extern const qmi_idl_type_table_object own_table;
const qmi_idl_type_table_object* const own_refs[] = {&own_table, &common_table};
const qmi_idl_type_table_object own_table = {2, 8, 1, own_types, own_messages, own_refs, nullptr};

const qmi_idl_message_table_entry requests[] = {
    {kMsgStrings, 0, 177}, {kMsgBig, 1, 680}, {kMsgFlags, 2, 145}, {kMsgEmpty, 3, 0}};
const qmi_idl_message_table_entry responses[] = {
    {kMsgStrings, 4, 14}, {kMsgBig, 5, 14}, {kMsgFlags, 4, 14}, {kMsgEmpty, 4, 14}};
const qmi_idl_message_table_entry indications[] = {{kIndStatus, 6, 61}, {kIndBulk, 7, 10005}};

// ---- parent: one request without TLVs
const qmi_idl_message_desc parent_messages[] = {{0, 0, nullptr}};
extern const qmi_idl_type_table_object parent_table;
const qmi_idl_type_table_object* const parent_refs[] = {&parent_table};
const qmi_idl_type_table_object parent_table = {0, 1, 1, nullptr, parent_messages, parent_refs, nullptr};
const qmi_idl_message_table_entry parent_requests[] = {{kMsgParentOnly, 0, 0}};

const qmi_idl_service_object parent = {
    QMI_IDL_LIB_VERSION, kIdlMajor, kServiceId, 64, {1, 0, 0}, {parent_requests, nullptr, nullptr},
    &parent_table, kIdlMinor, nullptr};

const qmi_idl_service_object service = {
    QMI_IDL_LIB_VERSION, kIdlMajor, kServiceId, 10012, {4, 4, 2}, {requests, responses, indications},
    &own_table, kIdlMinor, &parent};

}  // namespace

const qmi_idl_service_object* service_object() { return &service; }
const qmi_idl_service_object* parent_object() { return &parent; }

qmi_idl_service_object with_version(uint32_t library_version)
{
    qmi_idl_service_object copy = service;
    copy.library_version = library_version;
    return copy;
}

}  // namespace qmi_test
