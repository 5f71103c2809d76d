/*
 * Describes a test service's messages as byte tables for the QMI codec and fills sample structures
 * for round trips. A service object leads from a message id to a row of a message table, and from
 * there to the descriptor of its TLVs and their places in the C structure. Aggregates name a type
 * by its index and by a table's index in the reference list, where own_refs has the service's own
 * table at 0 and the common one at 1. Offsets follow the structures by themselves, but counts,
 * indices and maximum lengths are written by hand.
 */
#include "test_service.h"

#include <cstddef>
#include <cstring>

namespace qmi_test {
namespace {

// One-byte offset, cut silently to its low 8 bits, so it suits only fields in a structure's first
// 256 bytes.
#define OFF(s, f) static_cast<uint8_t>(offsetof(s, f))
// Two-byte offset, low byte first, for fields further in; the descriptor's type byte must then
// carry 0x80. The serial of big_req lies behind 600 bytes of data and needs this form.
#define OFF16(s, f) static_cast<uint8_t>(offsetof(s, f) & 0xFF), static_cast<uint8_t>(offsetof(s, f) >> 8)
// Distance from a valid flag or length field forward to its value. Where a descriptor ORs it into
// a header byte with 0x40 or 0x80, it must stay below 0x40; for level in big_req it is 4, giving
// 0x44.
#define DIST(s, valid, f) static_cast<uint8_t>(offsetof(s, f) - offsetof(s, valid))

// ---- common table: the response type shared by every response
const uint8_t response_elements[] = {0x05, 0x00, 0x05, 0x04, 0x20};
const qmi_idl_type_table_entry common_types[] = {{sizeof(qmi_response), 0, response_elements}};
// Declared ahead of its definition because the reference list and the table point at each other.
extern const qmi_idl_type_table_object common_table;
const qmi_idl_type_table_object* const common_refs[] = {&common_table};
const qmi_idl_type_table_object common_table = {1, 0, 1, common_types, nullptr, common_refs, nullptr};

// ---- the service's own types: 0 item, 1 blob
const uint8_t item_elements[] = {0x02, OFF(item, id), 0x56, OFF(item, name), 8, 0x20};
// Both elements name the same array: the first puts only the count on the wire, the second only
// the bytes.
const uint8_t blob_elements[] = {
    0x58, 0x10, OFF(blob, bytes), 40, DIST(blob, len, bytes),  // length only
    0x58, 0x20, OFF(blob, bytes), 40, DIST(blob, len, bytes),  // elements by count field
    0x20};
const uint8_t dop_elements[] = {0x02, OFF(dop, pdop), 0x02, OFF(dop, hdop), 0x02, OFF(dop, vdop), 0x20};
// Fields are listed one by one, so the padding after week does not reach the wire: 6 bytes there,
// 8 in memory.
const uint8_t gps_time_elements[] = {0x01, OFF(gps_time, week), 0x02, OFF(gps_time, ms), 0x20};
const uint8_t sensor_elements[] = {0x02, OFF(sensor_usage, mask), 0x02, OFF(sensor_usage, aiding), 0x20};
const uint8_t extended_dop_elements[] = {0x02, OFF(extended_dop, pdop), 0x02, OFF(extended_dop, hdop),
                                         0x02, OFF(extended_dop, vdop), 0x02, OFF(extended_dop, gdop),
                                         0x02, OFF(extended_dop, tdop), 0x20};
// One satellite takes 22 bytes on the wire, 1+2+4+4+4+4+1+1+1, because the enums shrink from four
// bytes to one. The maximum length of the satellite report rests on this sum.
const uint8_t sv_info_elements[] = {
    0x04, OFF(sv_info, system), 0x01, OFF(sv_info, sv_id), 0x02, OFF(sv_info, elevation),
    0x02, OFF(sv_info, azimuth), 0x02, OFF(sv_info, snr), 0x02, OFF(sv_info, valid_mask),
    0x04, OFF(sv_info, health), 0x04, OFF(sv_info, status), 0x00, OFF(sv_info, info_mask), 0x20};

// 0 item, 1 blob, 2 dop, 3 gps_time, 4 sensor_usage, 5 extended_dop, 6 sv_info
const qmi_idl_type_table_entry own_types[] = {
    {sizeof(item), 0, item_elements},
    {sizeof(blob), 0, blob_elements},
    {sizeof(dop), 0, dop_elements},
    {sizeof(gps_time), 0, gps_time_elements},
    {sizeof(sensor_usage), 0, sensor_elements},
    {sizeof(extended_dop), 0, extended_dop_elements},
    {sizeof(sv_info), 0, sv_info_elements},
};

// ---- TLV descriptors
const uint8_t strings_tlvs[] = {0x41, 0x10, 0x56, 0x01, 0x3C,  //
                                0x41, 0x11, 0x56, 0x3F, 0x3C,  //
                                0xC1, 0x12, 0x56, 0x7D, 0x30};

// A mandatory TLV starts with its type, while an optional one starts with flags and the distance
// from its valid flag and has its type in the next byte. The last entry adds 0x80 to its first
// byte, so a TLV appended here has to take that bit over.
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

// An optional TLV of the position report: 2-byte offset (0x80), then the
// maximum count of an array or the type reference of an aggregate.
#define POS(header, type, flags, f, ...)                                                               \
    static_cast<uint8_t>((header) | DIST(position_ind, f##_valid, f)), type, (flags) | 0x80, OFF16(position_ind, f), \
        ##__VA_ARGS__
// Pastes f into two names, because aggregate members carry a suffix: dop becomes dop_valid and
// dop_value. The final 0x00 picks the service's own type table.
#define POS_AGG(header, type, f, index) \
    static_cast<uint8_t>((header) | DIST(position_ind, f##_valid, f##_value)), type, 0x87, OFF16(position_ind, f##_value), index, 0x00

// Entries keep the order of position_ind and fill_position, so the first n optional TLVs are the
// first n optional fields filled. Only conformity, the last entry, has 0xC0.
const uint8_t position_tlvs[] = {
    0x01, 0x04, OFF(position_ind, session_status),
    0x02, 0x00, OFF(position_ind, session_id),
    POS(0x40, 0x10, 0x03, latitude),
    POS(0x40, 0x11, 0x03, longitude),
    POS(0x40, 0x12, 0x02, unc_circular),
    POS(0x40, 0x13, 0x02, unc_minor),
    POS(0x40, 0x14, 0x02, unc_major),
    POS(0x40, 0x15, 0x02, unc_azimuth),
    POS(0x40, 0x16, 0x00, confidence),
    POS(0x40, 0x17, 0x04, reliability),
    POS(0x40, 0x18, 0x02, speed),
    POS(0x40, 0x19, 0x02, speed_unc),
    POS(0x40, 0x1A, 0x02, altitude),
    POS(0x40, 0x1B, 0x02, altitude_unc),
    POS(0x40, 0x1C, 0x04, vert_reliability),
    POS(0x40, 0x1D, 0x02, vert_speed),
    POS(0x40, 0x1E, 0x02, heading),
    POS(0x40, 0x1F, 0x02, heading_unc),
    POS(0x40, 0x20, 0x02, magnetic),
    POS(0x40, 0x21, 0x02, technology),
    POS_AGG(0x40, 0x22, dop, 2),
    POS(0x40, 0x23, 0x03, timestamp),
    POS(0x40, 0x24, 0x00, leap_seconds),
    POS_AGG(0x40, 0x25, gps_time, 3),
    POS(0x40, 0x26, 0x02, time_unc),
    POS(0x40, 0x27, 0x05, time_source),
    POS_AGG(0x40, 0x28, sensor, 4),
    POS(0x40, 0x29, 0x02, fix_id),
    POS(0x40, 0x2A, 0x51, sv_used, 80, DIST(position_ind, sv_used_len, sv_used)),
    POS(0x40, 0x2B, 0x02, altitude_msl),
    POS(0x40, 0x2C, 0x42, velocity, 3),
    POS(0x40, 0x2D, 0x42, velocity_unc, 3),
    POS_AGG(0x40, 0x2E, extended_dop, 5),
    POS(0xC0, 0x2F, 0x02, conformity)};

const uint8_t satellites_tlvs[] = {
    0x01, 0x00, OFF(satellites_ind, altitude_assumed),
    static_cast<uint8_t>(0xC0 | DIST(satellites_ind, sv_list_valid, sv_list)), 0x10,
    0x57, OFF(satellites_ind, sv_list), 80, DIST(satellites_ind, sv_list_len, sv_list), 6, 0x00};

// Message table entries refer to these rows by position, so a row inserted in the middle shifts
// the later indices.
const qmi_idl_message_desc own_messages[] = {
    {sizeof(strings_req), 0, strings_tlvs},  // 0
    {sizeof(big_req), 0, big_tlvs},          // 1
    {sizeof(flags_req), 0, flags_tlvs},      // 2
    {0, 0, nullptr},                         // 3
    {sizeof(simple_resp), 0, simple_resp_tlvs},
    {sizeof(big_resp), 0, big_resp_tlvs},
    {sizeof(status_ind), 0, status_ind_tlvs},
    {sizeof(bulk_ind), 0, bulk_ind_tlvs},
    {sizeof(position_ind), 0, position_tlvs},  // 8
    {sizeof(satellites_ind), 0, satellites_tlvs},
};

extern const qmi_idl_type_table_object own_table;
const qmi_idl_type_table_object* const own_refs[] = {&own_table, &common_table};
const qmi_idl_type_table_object own_table = {7, 10, 1, own_types, own_messages, own_refs, nullptr};

// An entry holds the id, the row in own_messages and the maximum TLV length without the 7-byte
// message header. For kMsgStrings that is three 3-byte TLV headers plus 60, 60 and 48 characters,
// so 177; for kMsgBig it is 4+56+4+605+11, so 680.
const qmi_idl_message_table_entry requests[] = {{kMsgStrings, 0, 177},       {kMsgBig, 1, 680},
                                                {kMsgFlags, 2, 145},        {kMsgEmpty, 3, 0},
                                                {kMsgInjectPosition, 8, 433}, {kMsgInjectSatellites, 9, 1768}};
// The result TLV and one uint32 TLV take 7 bytes each, hence 14. Five of the six messages share
// simple_resp, row 4.
const qmi_idl_message_table_entry responses[] = {{kMsgStrings, 4, 14},       {kMsgBig, 5, 14},
                                                 {kMsgFlags, 4, 14},         {kMsgEmpty, 4, 14},
                                                 {kMsgInjectPosition, 4, 14}, {kMsgInjectSatellites, 4, 14}};
const qmi_idl_message_table_entry indications[] = {
    {kIndStatus, 6, 61}, {kIndBulk, 7, 10005}, {kIndPosition, 8, 433}, {kIndSatellites, 9, 1768}};

// ---- parent: one request without TLVs
const qmi_idl_message_desc parent_messages[] = {{0, 0, nullptr}};
extern const qmi_idl_type_table_object parent_table;
const qmi_idl_type_table_object* const parent_refs[] = {&parent_table};
const qmi_idl_type_table_object parent_table = {0, 1, 1, nullptr, parent_messages, parent_refs, nullptr};
// This id is absent from the service's own requests, so it can be found only through the service
// object's parent pointer.
const qmi_idl_message_table_entry parent_requests[] = {{kMsgParentOnly, 0, 0}};

const qmi_idl_service_object parent = {
    QMI_IDL_LIB_VERSION, kIdlMajor, kServiceId, 64, {1, 0, 0}, {parent_requests, nullptr, nullptr},
    &parent_table, kIdlMinor, nullptr};

// 10012 is the longest message: the 10005 TLV bytes of kIndBulk plus the 7-byte header. The three
// counts must match the lengths of the tables beside them.
const qmi_idl_service_object service = {
    QMI_IDL_LIB_VERSION, kIdlMajor, kServiceId, 10012, {6, 6, 4}, {requests, responses, indications},
    &own_table, kIdlMinor, &parent};

}  // namespace

const qmi_idl_service_object* service_object() { return &service; }
const qmi_idl_service_object* parent_object() { return &parent; }

// Fills the optional fields in TLV order until the count runs out: 3 gives latitude, longitude and
// unc_circular, and 0 leaves just the two mandatory fields.
void fill_position(position_ind* p, unsigned optional)
{
    std::memset(p, 0, sizeof *p);  // padding too: round trips compare bytes
    p->session_status = 1;
    p->session_id = 7;
    // Each field gets a value of its own, so that a TLV decoded into the wrong place shows.
    const auto set = [&](uint8_t& valid, auto& value, auto v) {
        // Testing before the decrement keeps the unsigned count from wrapping once it is used up.
        if (optional != 0) {
            --optional;
            valid = 1;
            value = v;
        }
    };
    set(p->latitude_valid, p->latitude, 47.3769);
    set(p->longitude_valid, p->longitude, 8.5417);
    set(p->unc_circular_valid, p->unc_circular, 3.5f);
    set(p->unc_minor_valid, p->unc_minor, 2.5f);
    set(p->unc_major_valid, p->unc_major, 4.5f);
    set(p->unc_azimuth_valid, p->unc_azimuth, 30.0f);
    set(p->confidence_valid, p->confidence, uint8_t{68});
    set(p->reliability_valid, p->reliability, int32_t{3});
    set(p->speed_valid, p->speed, 1.25f);
    set(p->speed_unc_valid, p->speed_unc, 0.5f);
    set(p->altitude_valid, p->altitude, 408.0f);
    set(p->altitude_unc_valid, p->altitude_unc, 6.0f);
    set(p->vert_reliability_valid, p->vert_reliability, int32_t{-1});
    set(p->vert_speed_valid, p->vert_speed, -0.25f);
    set(p->heading_valid, p->heading, 271.5f);
    set(p->heading_unc_valid, p->heading_unc, 12.0f);
    set(p->magnetic_valid, p->magnetic, 2.75f);
    set(p->technology_valid, p->technology, uint32_t{0x15});
    set(p->dop_valid, p->dop_value, dop{1.5f, 0.9f, 1.2f});
    set(p->timestamp_valid, p->timestamp, uint64_t{1700000000123});
    set(p->leap_seconds_valid, p->leap_seconds, uint8_t{18});
    // Assigning a whole temporary could copy its indeterminate padding over the zeros from memset.
    if (optional != 0) {
        --optional;  // member by member: the structure has padding
        p->gps_time_valid = 1;
        p->gps_time_value.week = 2290;
        p->gps_time_value.ms = 345600123;
    }
    set(p->time_unc_valid, p->time_unc, 0.75f);
    set(p->time_source_valid, p->time_source, int32_t{0x1234});
    set(p->sensor_valid, p->sensor_value, sensor_usage{3, 1});
    set(p->fix_id_valid, p->fix_id, uint32_t{99});
    if (optional != 0) {
        --optional;
        p->sv_used_valid = 1;
        p->sv_used_len = 12;
        for (uint16_t i = 0; i < 12; ++i) {
            p->sv_used[i] = static_cast<uint16_t>(i * 3 + 1);
        }
    }
    set(p->altitude_msl_valid, p->altitude_msl, 360.0f);
    if (optional != 0) {
        --optional;
        p->velocity_valid = 1;
        p->velocity[0] = 0.5f;
        p->velocity[1] = -1.0f;
        p->velocity[2] = 0.125f;
    }
    if (optional != 0) {
        --optional;
        p->velocity_unc_valid = 1;
        p->velocity_unc[0] = 0.25f;
        p->velocity_unc[1] = 0.25f;
        p->velocity_unc[2] = 0.5f;
    }
    set(p->extended_dop_valid, p->extended_dop_value, extended_dop{1.5f, 0.9f, 1.2f, 1.8f, 1.1f});
    set(p->conformity_valid, p->conformity, 0.98f);
}

// The count is not checked against the 80 entries of sv_list, so the caller must stay within them.
// With 0 the list is still marked valid, as a present but empty array.
void fill_satellites(satellites_ind* s, uint32_t count)
{
    std::memset(s, 0, sizeof *s);
    s->altitude_assumed = 0;
    s->sv_list_valid = 1;
    s->sv_list_len = count;
    for (uint32_t i = 0; i < count; ++i) {
        sv_info& sv = s->sv_list[i];
        sv.system = static_cast<int32_t>(i % 5) + 1;
        sv.sv_id = static_cast<uint16_t>(i + 1);
        sv.elevation = static_cast<float>(i % 90);
        // Wraps at a full circle: index 40 gives 360 % 360, so 0.
        sv.azimuth = static_cast<float>(i * 9 % 360);
        sv.snr = 20.0f + static_cast<float>(i % 25);
        sv.valid_mask = 0x7F;
        // Runs through -1, 0 and 1, so that a one-byte enum decoded without its sign shows.
        sv.health = static_cast<int32_t>(i % 3) - 1;
        sv.status = static_cast<int32_t>(i % 4);
        sv.info_mask = static_cast<uint8_t>(i & 3);
    }
}

qmi_idl_service_object with_version(uint32_t library_version)
{
    // The copy shares the static tables and the parent through its pointers; only the version
    // number differs.
    qmi_idl_service_object copy = service;
    copy.library_version = library_version;
    return copy;
}

}  // namespace qmi_test
