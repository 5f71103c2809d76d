// The DSD and DMS service objects the host-assist driver carries: the
// messages it uses with their layouts; every other id of the services is
// listed with an empty layout, responses with the standard result.
#include "assist_qmi_messages.h"

#include "qmi/qmi_idl_describe.h"

#include <array>
#include <iterator>

namespace {

using qmi_idl_describe::Descriptors;
using qmi_idl_describe::MaxLen;
using qmi_idl_describe::Message;
using qmi_idl_describe::Table;

// ------------------------------------------------------------ aggregate types

enum TypeIndex : uint16_t { T_RESPONSE, T_IPV6, T_SYSTEM, T_HTTP_HEADER, T_HTTP_SEGMENT, T_COUNT };

using Resp = QMI_ASSIST_RESPONSE_MSG;
// Both members are 32 bits wide in the structure but use the 16-bit enum macro, because the
// standard QMI result TLV carries two 16-bit values. The decoded size is therefore 8 bytes,
// against 4 on the wire.
constexpr uint8_t response_elements[] = {E_ENUM16(Resp, result), E_ENUM16(Resp, error), END};
using Ipv6 = QMI_DSD_IPV6_ADDR;
constexpr uint8_t ipv6_elements[] = {E_BYTES(Ipv6, address, 16), E_U8(Ipv6, prefix_length), END};
using Sys = QMI_DSD_SYSTEM;
// The decoded structure is padded to 16 bytes (1 + 3 of padding + 4 + 8), while its fields alone
// take 13, so sizes must come from sizeof and not from adding up the fields.
constexpr uint8_t system_elements[] = {E_U8(Sys, technology), E_U32(Sys, rat_value), E_U64(Sys, so_mask), END};
using Header = QMI_DSD_HTTP_HEADER;
constexpr uint8_t header_elements[] = {
    E_VAR16(Header, name, QMI_IDL_GENERIC_1_BYTE, QMI_DSD_HTTP_TEXT_MAX, name_len),
    E_VAR16(Header, value, QMI_IDL_GENERIC_1_BYTE, QMI_DSD_HTTP_TEXT_MAX, value_len), END};
// The segment's identity (TLV 0x01): the first four bytes of the indication.
using Http = QMI_DSD_AP_ASST_HTTP_INFO_IND_MSG;
// The offsets are taken in the whole indication, yet they also hold inside the aggregate, because
// request_id is the first member, at offset 0. A member placed before it would break that.
constexpr uint8_t http_segment_elements[] = {E_U16(Http, request_id), E_U8(Http, segment_count),
                                             E_U8(Http, segment_index), END};

// The T_ constants are positions in this table, so the rows must keep the order of TypeIndex. The
// last row has no structure of its own: its size is the offset of body_valid, 2 + 1 + 1 = 4 bytes.
constexpr qmi_idl_type_table_entry types[] = {
    {sizeof(Resp), 0, response_elements},
    {sizeof(Ipv6), 0, ipv6_elements},
    {sizeof(Sys), 0, system_elements},
    {sizeof(Header), 0, header_elements},
    {offsetof(Http, body_valid), 0, http_segment_elements},
};
// This catches a missing or extra row, but not two rows in the wrong order.
static_assert(std::size(types) == T_COUNT);

// ---------------------------------------------------------- TLV descriptors

constexpr uint8_t response_tlvs[] = {MAND_LAST(0x02), E_AGG(Resp, result, T_RESPONSE)};

using Wlan = QMI_DSD_WLAN_AVAILABLE_REQ_MSG;
// Each optional value has its own valid flag, and only the final TLV uses the LAST form. A TLV
// added after 0x26 must take that form over, and country_code must then go back to plain OPT. The
// SSID has a counted length of up to 32 bytes, kept in ssid_len, so it needs no terminator.
constexpr uint8_t wlan_available_tlvs[] = {
    MAND(0x01), E_BYTES(Wlan, bssid, 6),
    OPT(Wlan, ipv4_address, 0x10), E_U32(Wlan, ipv4_address),
    OPT(Wlan, ipv6_address, 0x11), E_AGG(Wlan, ipv6_address, T_IPV6),
    OPT(Wlan, is_default_route, 0x12), E_U32(Wlan, is_default_route),
    OPT(Wlan, ipv4_dns1, 0x13), E_U32(Wlan, ipv4_dns1),
    OPT(Wlan, ipv4_dns2, 0x14), E_U32(Wlan, ipv4_dns2),
    OPT(Wlan, ipv6_dns1, 0x15), E_BYTES(Wlan, ipv6_dns1, 16),
    OPT(Wlan, ipv6_dns2, 0x16), E_BYTES(Wlan, ipv6_dns2, 16),
    OPT(Wlan, epdg_ipv4_1, 0x17), E_U32(Wlan, epdg_ipv4_1),
    OPT(Wlan, epdg_ipv4_2, 0x18), E_U32(Wlan, epdg_ipv4_2),
    OPT(Wlan, epdg_ipv6_1, 0x19), E_BYTES(Wlan, epdg_ipv6_1, 16),
    OPT(Wlan, epdg_ipv6_2, 0x1A), E_BYTES(Wlan, epdg_ipv6_2, 16),
    OPT(Wlan, ssid, 0x1B), E_VAR8(Wlan, ssid, QMI_IDL_GENERIC_1_BYTE, 32, ssid_len),
    OPT(Wlan, channel, 0x1C), E_U16(Wlan, channel),
    OPT(Wlan, channel_bandwidth, 0x1D), E_U16(Wlan, channel_bandwidth),
    OPT(Wlan, wqe_status, 0x1E), E_U64(Wlan, wqe_status),
    OPT(Wlan, connection_status, 0x1F), E_U32(Wlan, connection_status),
    OPT(Wlan, wlan_tech, 0x20), E_U32(Wlan, wlan_tech),
    OPT(Wlan, network_mode, 0x21), E_U32(Wlan, network_mode),
    OPT(Wlan, frequency, 0x22), E_U16(Wlan, frequency),
    OPT(Wlan, rssi, 0x23), E_U32(Wlan, rssi),
    OPT(Wlan, ap_assisted, 0x24), E_U8(Wlan, ap_assisted),
    OPT(Wlan, gateway_mac, 0x25), E_BYTES(Wlan, gateway_mac, 6),
    OPT_LAST(Wlan, country_code, 0x26), E_BYTES(Wlan, country_code, 2)};

using NotAvail = QMI_DSD_WLAN_NOT_AVAILABLE_REQ_MSG;
// wqe_status is 32 bits wide here but 64 bits in the WLAN-available request, so the two
// descriptions can't be shared.
constexpr uint8_t wlan_not_available_tlvs[] = {OPT_LAST(NotAvail, wqe_status, 0x10), E_U32(NotAvail, wqe_status)};

using Status = QMI_DSD_SYSTEM_STATUS_IND_MSG;
// The element count needs the 16-bit form because 477 doesn't fit in one byte. Decoded, the
// indication takes 8 + 477 * 16 = 7640 bytes, so it is large for a stack variable.
constexpr uint8_t system_status_tlvs[] = {
    OPT_LAST(Status, avail_sys, 0x10), E_AGG_VAR16(Status, avail_sys, QMI_DSD_AVAIL_SYS_MAX, avail_sys_len, T_SYSTEM)};

using Bind = QMI_DSD_BIND_SUBSCRIPTION_REQ_MSG;
constexpr uint8_t bind_subscription_tlvs[] = {MAND_LAST(0x01), E_U32(Bind, bind_subs)};

using Reg = QMI_DSD_INDICATION_REGISTER_REQ_MSG;
// The flag and the value are passed separately because they are members of an array element, not a
// field with a matching _valid neighbour. For example, REG(3) describes reg[3] as TLV 0x13.
#define REG(i) OPT_V(Reg, reg[i].valid, reg[i].value, 0x10 + (i)), E_U8(Reg, reg[i].value)
// The last registration is written out because it needs the LAST form. Its index 17 gives 0x10 +
// 17 = 0x21, the same element that QMI_DSD_REG_AP_ASST_HTTP selects.
constexpr uint8_t indication_register_tlvs[] = {
    REG(0), REG(1), REG(2), REG(3), REG(4), REG(5), REG(6), REG(7), REG(8), REG(9), REG(10), REG(11), REG(12),
    REG(13), REG(14), REG(15), REG(16),
    OPT_V_LAST(Reg, reg[17].valid, reg[17].value, 0x21), E_U8(Reg, reg[17].value)};
#undef REG

// TLV 0x01 is read as one aggregate starting at request_id, and fills the segment count and index
// too. The body, up to 1000 bytes, has a 16-bit length, while the header list, at most 2 entries,
// has an 8-bit count.
constexpr uint8_t http_info_tlvs[] = {
    MAND(0x01), E_AGG(Http, request_id, T_HTTP_SEGMENT),
    OPT(Http, body, 0x10), E_VAR16(Http, body, QMI_IDL_GENERIC_1_BYTE, QMI_DSD_HTTP_BODY_MAX, body_len),
    OPT(Http, method, 0x11), E_U32(Http, method),
    OPT(Http, http_version, 0x12), E_U32(Http, http_version),
    OPT(Http, security, 0x13), E_U32(Http, security),
    OPT_LAST(Http, headers, 0x14), E_AGG_VAR8(Http, headers, QMI_DSD_HTTP_HEADER_MAX, headers_len, T_HTTP_HEADER)};

using Result = QMI_DSD_NOTIFY_AP_ASST_HTTP_RESULT_REQ_MSG;
// Request id and result are mandatory and have no valid flag, so they are part of every encoded
// request. Status code and body go out only when their flags are set.
constexpr uint8_t http_result_tlvs[] = {
    MAND(0x01), E_U16(Result, request_id),
    MAND(0x02), E_U32(Result, result),
    OPT(Result, status_code, 0x10), E_U16(Result, status_code),
    OPT_LAST(Result, body, 0x11), E_VAR16(Result, body, QMI_IDL_GENERIC_1_BYTE, QMI_DSD_HTTP_BODY_MAX, body_len)};

using ApVersion = QMI_DMS_SET_AP_VERSION_REQ_MSG;
// The limits are the text lengths without terminator: 60, 60 and 48. The arrays in the structure
// are one character longer to hold it.
constexpr uint8_t set_ap_version_tlvs[] = {
    OPT(ApVersion, os_version, 0x10), E_STR(ApVersion, os_version, QMI_DMS_OS_VERSION_MAX),
    OPT(ApVersion, driver_version, 0x11), E_STR(ApVersion, driver_version, QMI_DMS_DRIVER_VERSION_MAX),
    OPT_LAST(ApVersion, wifi_mac, 0x12), E_STR(ApVersion, wifi_mac, QMI_DMS_WIFI_MAC_MAX)};

// ------------------------------------------------------- message descriptors

enum MessageIndex : uint16_t {
    // The values are positions in messages[], so a new constant and its row must go in at the same
    // place. This first one stands for a message without TLVs.
    M_EMPTY,
    M_RESPONSE,
    M_WLAN_AVAILABLE,
    M_WLAN_NOT_AVAILABLE,
    M_SYSTEM_STATUS,
    M_BIND_SUBSCRIPTION,
    M_INDICATION_REGISTER,
    M_HTTP_INFO,
    M_HTTP_RESULT,
    M_SET_AP_VERSION,
    // Besides checking the size of messages[], this count is handed to the type table object as
    // its number of messages.
    M_COUNT
};

// Pairs the decoded size with the longest encoded length, which MaxLen works out at compile time
// from the TLVs and the aggregate types. A changed TLV list thus updates its length by itself.
#define MSG(T, tlvs) Message{{sizeof(T), 0, tlvs}, MaxLen(tlvs, types)}

// Rows follow MessageIndex. The check below compares counts only, so two swapped rows would still
// build and give messages each other's layout.
constexpr Message messages[] = {
    {{0, 0, nullptr}, 0},
    MSG(QMI_ASSIST_RESPONSE_MSG, response_tlvs),
    MSG(QMI_DSD_WLAN_AVAILABLE_REQ_MSG, wlan_available_tlvs),
    MSG(QMI_DSD_WLAN_NOT_AVAILABLE_REQ_MSG, wlan_not_available_tlvs),
    MSG(QMI_DSD_SYSTEM_STATUS_IND_MSG, system_status_tlvs),
    MSG(QMI_DSD_BIND_SUBSCRIPTION_REQ_MSG, bind_subscription_tlvs),
    MSG(QMI_DSD_INDICATION_REGISTER_REQ_MSG, indication_register_tlvs),
    MSG(QMI_DSD_AP_ASST_HTTP_INFO_IND_MSG, http_info_tlvs),
    MSG(QMI_DSD_NOTIFY_AP_ASST_HTTP_RESULT_REQ_MSG, http_result_tlvs),
    MSG(QMI_DMS_SET_AP_VERSION_REQ_MSG, set_ap_version_tlvs),
};
static_assert(std::size(messages) == M_COUNT);

// The type table needs the descriptors as one contiguous array without the lengths; the message
// tables below take the lengths from messages[] instead.
constexpr auto descriptors = Descriptors(messages);

// ------------------------------------------------------------ message tables

constexpr auto dsd_requests = Table<59>(messages, {{0x20, 0x25}, {0x27, 0x5A}, {0x70, 0x70}},
                                        {{0x20, M_WLAN_AVAILABLE},
                                         {0x21, M_WLAN_NOT_AVAILABLE},
                                         {0x27, M_BIND_SUBSCRIPTION},
                                         {0x38, M_INDICATION_REGISTER},
                                         {0x70, M_HTTP_RESULT}},
                                        M_EMPTY);
// The id ranges repeat those of the requests, so each listed request id has a response entry: 6 +
// 52 + 1 = 59. No id is given a layout of its own, so all of them use the standard result.
constexpr auto dsd_responses = Table<59>(messages, {{0x20, 0x25}, {0x27, 0x5A}, {0x70, 0x70}}, {}, M_RESPONSE);
// The ranges hold 1 + 21 + 7 = 29 ids, which the template argument must match. They fill gaps in
// the request ranges: 0x26, and 0x5B to 0x6F.
constexpr auto dsd_indications = Table<29>(messages, {{0x26, 0x26}, {0x5B, 0x6F}, {0x71, 0x77}},
                                           {{0x26, M_SYSTEM_STATUS}, {0x6F, M_HTTP_INFO}}, M_EMPTY);

// The first range holds 73 ids and 0x69 adds one, giving 74. Extending a range means changing this
// number here and in the response table.
constexpr auto dms_requests = Table<74>(messages, {{0x00, 0x48}, {0x69, 0x69}}, {{0x69, M_SET_AP_VERSION}}, M_EMPTY);
constexpr auto dms_responses = Table<74>(messages, {{0x00, 0x48}, {0x69, 0x69}}, {}, M_RESPONSE);
constexpr auto dms_indications = Table<8>(messages, {{0x01, 0x01}, {0x4A, 0x50}}, {}, M_EMPTY);

// Responses are left out because they all share the short standard result. An empty message has
// length 0 and can't raise the maximum.
template <size_t R, size_t I>
constexpr uint32_t LongestMessage(const std::array<qmi_idl_message_table_entry, R>& requests,
                                  const std::array<qmi_idl_message_table_entry, I>& indications) {
    uint32_t longest = 0;
    for (const auto& e : requests) longest = e.max_msg_len > longest ? e.max_msg_len : longest;
    for (const auto& e : indications) longest = e.max_msg_len > longest ? e.max_msg_len : longest;
    return longest;
}
// Stops the build if a layout grows beyond the maximum length that the service object states.
static_assert(LongestMessage(dsd_requests, dsd_indications) <= DSD_V01_MAX_MSG_LEN);
static_assert(LongestMessage(dms_requests, dms_indications) <= DMS_V01_MAX_MSG_LEN);

// ------------------------------------------------------------ the objects

extern const qmi_idl_type_table_object type_table;
// The table refers to itself through this array, which is why it is declared extern first: its
// address is needed before its definition.
const qmi_idl_type_table_object* const referenced[] = {&type_table};
// One table serves both services, so the T_ and M_ indexes mean the same in DSD and DMS messages.
const qmi_idl_type_table_object type_table = {T_COUNT, M_COUNT, 1, types, descriptors.data(), referenced, nullptr};

// The counts and the table pointers are parallel lists in the order request, response, indication.
// Taking each count from the array's size() keeps it in step with the table.
const qmi_idl_service_object dsd_service_object = {
    QMI_IDL_LIB_VERSION,
    DSD_V01_IDL_MAJOR_VERS,
    DSD_V01_SERVICE_ID,
    DSD_V01_MAX_MSG_LEN,
    {static_cast<uint16_t>(dsd_requests.size()), static_cast<uint16_t>(dsd_responses.size()),
     static_cast<uint16_t>(dsd_indications.size())},
    {dsd_requests.data(), dsd_responses.data(), dsd_indications.data()},
    &type_table,
    DSD_V01_IDL_MINOR_VERS,
    nullptr,
};

const qmi_idl_service_object dms_service_object = {
    QMI_IDL_LIB_VERSION,
    DMS_V01_IDL_MAJOR_VERS,
    DMS_V01_SERVICE_ID,
    DMS_V01_MAX_MSG_LEN,
    {static_cast<uint16_t>(dms_requests.size()), static_cast<uint16_t>(dms_responses.size()),
     static_cast<uint16_t>(dms_indications.size())},
    {dms_requests.data(), dms_responses.data(), dms_indications.data()},
    &type_table,
    DMS_V01_IDL_MINOR_VERS,
    nullptr,
};

}  // namespace

qmi_idl_service_object_type qmiDsd_get_service_object_v01(uint32_t idl_major, uint32_t idl_minor,
                                                          uint32_t library_version) {
    // The versions must match exactly; a higher minor version is refused just like a lower one.
    if (idl_major != DSD_V01_IDL_MAJOR_VERS || idl_minor != DSD_V01_IDL_MINOR_VERS ||
        library_version != QMI_IDL_LIB_VERSION)
        return nullptr;
    // The object is a constant with static lifetime, so the caller must not free it and may keep
    // the pointer.
    return &dsd_service_object;
}

qmi_idl_service_object_type qmiDms_get_service_object_v01(uint32_t idl_major, uint32_t idl_minor,
                                                          uint32_t library_version) {
    if (idl_major != DMS_V01_IDL_MAJOR_VERS || idl_minor != DMS_V01_IDL_MINOR_VERS ||
        library_version != QMI_IDL_LIB_VERSION)
        return nullptr;
    return &dms_service_object;
}
