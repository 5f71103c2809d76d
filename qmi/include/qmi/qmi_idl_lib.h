// QMI IDL codec: turns a message structure into the TLV bytes of a QMI
// service message and back, driven only by the constant tables of a service
// object. The table layout below is a binary contract with the service
// objects each driver carries (64-bit layout, little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

// Codec results (0 is success).
#define QMI_IDL_LIB_NO_ERR 0
#define QMI_IDL_ERR_STRUCT_TOO_SMALL (-41)
#define QMI_IDL_ERR_ARRAY_TOO_LONG (-42)
#define QMI_IDL_ERR_MSG_ID_NOT_FOUND (-43)
#define QMI_IDL_ERR_DUPLICATE_TLV (-44)
#define QMI_IDL_ERR_BUFFER_TOO_SMALL (-45)
#define QMI_IDL_ERR_MISSING_TLV (-46)
#define QMI_IDL_ERR_PARAM (-47)
#define QMI_IDL_ERR_BAD_VERSION (-48)
#define QMI_IDL_ERR_UNEXPECTED_TLV (-49)
#define QMI_IDL_ERR_RANGE (-51)

// Library version every service object of the system carries; the codec
// accepts 1 to this value. Parents are consulted from version 5 on.
#define QMI_IDL_LIB_VERSION 6
#define QMI_IDL_LIB_PARENT_VERSION 5

// Element descriptor flag bits.
#define QMI_IDL_FLAG_TYPE_MASK 0x07u
#define QMI_IDL_FLAG_BYTE1 0x08u
#define QMI_IDL_FLAG_VARIABLE 0x10u
#define QMI_IDL_FLAG_SZ_IS_16 0x20u
#define QMI_IDL_FLAG_ARRAY 0x40u
#define QMI_IDL_FLAG_OFFSET_16 0x80u
#define QMI_IDL_FLAG_UTF16_STRING 0x100u
#define QMI_IDL_FLAG_OFFSET_24 0x200u
#define QMI_IDL_FLAG_ENUM_UNSIGNED 0x400u
#define QMI_IDL_FLAG_NO_LEN_FROM_TLV 0x800u
#define QMI_IDL_FLAG_LEN_ONLY 0x1000u
#define QMI_IDL_FLAG_NO_LEN_FROM_FIELD 0x2000u
#define QMI_IDL_FLAG_SZ_IS_32 0x4000u
#define QMI_IDL_FLAG_BYTE2 0x8000u
#define QMI_IDL_FLAG_RANGE_CHECKED 0x400000u

// Element types (flag bits 0 to 2).
#define QMI_IDL_GENERIC_1_BYTE 0
#define QMI_IDL_GENERIC_2_BYTE 1
#define QMI_IDL_GENERIC_4_BYTE 2
#define QMI_IDL_GENERIC_8_BYTE 3
#define QMI_IDL_1_BYTE_ENUM 4
#define QMI_IDL_2_BYTE_ENUM 5
#define QMI_IDL_STRING 6
#define QMI_IDL_AGGREGATE 7

// A descriptor of exactly this single flag byte ends an aggregate's element list.
#define QMI_IDL_END_OF_AGGREGATE 0x20u

// TLV descriptor header byte.
#define QMI_IDL_TLV_LAST 0x80u
#define QMI_IDL_TLV_OPTIONAL 0x40u
#define QMI_IDL_TLV_LOW_NIBBLE 0x0Fu

enum qmi_msg_type {
    QMI_MSG_REQUEST = 0,
    QMI_MSG_RESPONSE = 1,
    QMI_MSG_INDICATION = 2,
};
#define QMI_MSG_TYPE_COUNT 3

// Range check of one value; see the codec for how answers are used.
typedef int8_t (*qmi_idl_range_check_fn)(void* value);

#pragma pack(push, 1)
struct qmi_idl_message_table_entry {
    uint16_t msg_id;
    uint16_t msg_ref;      // bits 12-15 referenced table, bits 0-11 message descriptor
    uint16_t max_msg_len;  // maximum encoded TLV bytes, headers included
};
#pragma pack(pop)
static_assert(sizeof(qmi_idl_message_table_entry) == 6);

struct qmi_idl_type_table_entry {
    uint32_t c_struct_sz;
    uint32_t reserved;
    const uint8_t* p_elements;  // element descriptors closed by 0x20
};
static_assert(sizeof(qmi_idl_type_table_entry) == 16);

struct qmi_idl_message_desc {
    uint32_t c_struct_sz;
    uint32_t reserved;
    const uint8_t* p_tlvs;  // TLV descriptor bytes, NULL without TLVs
};
static_assert(sizeof(qmi_idl_message_desc) == 16);

struct qmi_idl_type_table_object {
    uint16_t n_types;
    uint16_t n_messages;
    uint8_t n_referenced_tables;  // not read by the codec
    const qmi_idl_type_table_entry* p_types;
    const qmi_idl_message_desc* p_messages;
    const qmi_idl_type_table_object* const* p_referenced_tables;  // [0] is the object itself
    const qmi_idl_range_check_fn* p_ranges;
};
static_assert(sizeof(qmi_idl_type_table_object) == 40);
static_assert(offsetof(qmi_idl_type_table_object, p_types) == 8);
static_assert(offsetof(qmi_idl_type_table_object, p_ranges) == 32);

struct qmi_idl_service_object {
    uint32_t library_version;
    uint32_t idl_version;
    uint32_t service_id;
    uint32_t max_msg_len;
    uint16_t n_msgs[QMI_MSG_TYPE_COUNT];  // indexed by qmi_msg_type
    const qmi_idl_message_table_entry* msgid_to_msg[QMI_MSG_TYPE_COUNT];
    const qmi_idl_type_table_object* p_type_table;
    uint32_t idl_minor_version;
    const qmi_idl_service_object* parent_service_obj;
};
static_assert(sizeof(qmi_idl_service_object) == 72);
static_assert(offsetof(qmi_idl_service_object, msgid_to_msg) == 24);
static_assert(offsetof(qmi_idl_service_object, p_type_table) == 48);
static_assert(offsetof(qmi_idl_service_object, idl_minor_version) == 56);
static_assert(offsetof(qmi_idl_service_object, parent_service_obj) == 64);

typedef const qmi_idl_service_object* qmi_idl_service_object_type;

int qmi_idl_encode_message(qmi_idl_service_object_type service, uint16_t message_id,
                           const void* c_struct, uint32_t c_struct_len, void* buf,
                           uint32_t buf_len, uint32_t* encoded_len);

int qmi_idl_decode_message(qmi_idl_service_object_type service, qmi_msg_type type,
                           uint16_t message_id, const void* buf, uint32_t buf_len,
                           void* c_struct, uint32_t c_struct_len);

int qmi_idl_request_struct_len(qmi_idl_service_object_type service, uint16_t message_id,
                               uint32_t* size);

int qmi_idl_max_request_len(qmi_idl_service_object_type service, uint16_t message_id,
                            uint32_t* length);

// 0 when the object's library version is one the codec reads, else -48.
int qmi_idl_check_version(qmi_idl_service_object_type service);
