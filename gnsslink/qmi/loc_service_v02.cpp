// The LOC service object: message tables, TLV descriptors and aggregate types
// of every LOC message, in the codec's table format. Element offsets are
// always written as two bytes; each message's maximum encoded length is
// computed from its descriptors when this file compiles.
#include "loc_service_v02.h"

#include "qmi/qmi_idl_describe.h"

#include <array>
#include <iterator>
#include <utility>

namespace {

using qmi_idl_describe::MaxLen;

// ------------------------------------------------------------ aggregate types

enum TypeIndex : uint16_t {
    // Each value is a position in loc_types, and it is the number that E_AGG and E_AGG_VAR8
    // elements store to name a nested type; T_IPV4 is 6, so an element naming it leads to the
    // seventh row. A new type needs its enumerator and its row at the same place in both lists.
    // Two swapped rows still compile and make the codec walk a struct with the wrong element list.
    T_DOP,
    T_EXT_DOP,
    T_GPS_TIME,
    T_SENSOR_USAGE,
    T_GEOFENCE_POSITION,
    T_SERVER_URL,
    T_IPV4,
    T_IPV6,
    T_APPLICATION_ID,
    T_SENSOR_SAMPLING,
    T_SENSOR_READY,
    T_BATCHED_REPORT,
    T_NI_VX,
    T_NI_SUPL_SERVER_INFO,
    T_NI_FORMATTED_STRING,
    T_NI_SUPL_QOP,
    T_NI_SUPL,
    T_NI_CODED_STRING,
    T_NI_UMTS_CP,
    T_NI_SERVICE_INTERACTION,
    T_NI_SUPL_VER2_EXT,
    T_EMERGENCY,
    T_ALTITUDE_SOURCE,
    T_WIFI_FIX_POSITION,
    T_WIFI_AP_INFO,
    T_WIFI_SSID,
    T_APN_PROFILE,
    T_BEARER,
    T_CIRCULAR_GEOFENCE,
    T_GSM_CELL_ID,
    T_WIFI_AP_DATA,
    T_WIFI_AP_DATA_EXT,
    T_WIFI_SCAN_SUMMARY,
    T_DELETE_CLOCK,
    T_SV_INFO,
    T_EXPANDED_SV_INFO,
    T_TIME_SERVER_INFO,
    T_ORBITS_ALLOWED_SIZES,
    T_GEOFENCE_ID_RANGE,
    T_ORBITS_VALIDITY,
    T_ORBITS_CONFIG,
    // Stays last: it is the number of rows that loc_types must have, and loc_type_table passes it
    // to the codec as the size of the type table.
    T_COUNT
};

using Dop = QMI_LOC_DOP;
// The order of elements is the order on the wire, and the values follow each other without
// padding, so this type takes 3 * 4 = 12 bytes. An element list has no stored length, so END is
// what stops the codec; without it the walk would run into whatever data comes next.
constexpr uint8_t dop_elements[] = {E_U32(Dop, pdop), E_U32(Dop, hdop), E_U32(Dop, vdop), END};
using ExtDop = QMI_LOC_EXT_DOP;
// Starts with the same three values as the plain DOP type but is a type of its own, 5 * 4 = 20
// bytes long. The position report carries the two in separate TLVs (0x24 and 0x2E), so a sender
// can give either one or both.
constexpr uint8_t ext_dop_elements[] = {E_U32(ExtDop, pdop), E_U32(ExtDop, hdop), E_U32(ExtDop, vdop),
                                        E_U32(ExtDop, gdop), E_U32(ExtDop, tdop), END};
using GpsTime = QMI_LOC_GPS_TIME;
// Takes 2 + 4 = 6 bytes on the wire. The struct may be larger because of alignment, which is why a
// type's sizeof in loc_types must not be used as its encoded length; MaxLen works from the
// elements instead.
constexpr uint8_t gps_time_elements[] = {E_U16(GpsTime, week), E_U32(GpsTime, time_of_week_ms), END};
using SensorUsage = QMI_LOC_SENSOR_USAGE;
constexpr uint8_t sensor_usage_elements[] = {E_U32(SensorUsage, usage_mask),
                                             E_U32(SensorUsage, aiding_indicator_mask), END};
using GfPos = QMI_LOC_GEOFENCE_POSITION;
// An aggregate has no optional parts, so the *_valid members here are ordinary one-byte values and
// the number after each is sent even when its flag is 0. The encoded length is therefore fixed: 3
// * 8 for time and place, 3 * 4 for the ellipse and 5 * (1 + 4) for the flagged values, 61 bytes
// in all. A reader has to check the flag before using the number.
constexpr uint8_t geofence_position_elements[] = {
    E_U64(GfPos, timestamp_utc),          E_U64(GfPos, latitude),
    E_U64(GfPos, longitude),              E_U32(GfPos, semi_minor_axis),
    E_U32(GfPos, semi_major_axis),        E_U32(GfPos, orientation),
    E_U8(GfPos, horizontal_speed_valid),  E_U32(GfPos, horizontal_speed),
    E_U8(GfPos, altitude_wrt_ellipsoid_valid), E_U32(GfPos, altitude_wrt_ellipsoid),
    E_U8(GfPos, vertical_uncertainty_valid),   E_U32(GfPos, vertical_uncertainty),
    E_U8(GfPos, vertical_speed_valid),    E_U32(GfPos, vertical_speed),
    E_U8(GfPos, heading_valid),           E_U32(GfPos, heading),
    END};
using ServerUrl = QMI_LOC_SERVER_URL;
// A string inside an aggregate needs its own length on the wire, because other data can follow it
// in the same TLV; that is the E_NSTR form. A string that fills a whole TLV uses E_STR and takes
// its length from the TLV header, as url_addr does in set_server_tlvs. The two forms are not
// interchangeable, even for the same text and the same limit.
constexpr uint8_t server_url_elements[] = {E_NSTR(ServerUrl, url, QMI_LOC_SERVER_ADDR_MAX), END};
using Ipv4 = QMI_LOC_IPV4_ADDR;
// Here the port is two bytes, so the type takes 6 bytes; the IPv6 type below sends its port as
// four. Code that copies a port between the two has to allow for the different widths.
constexpr uint8_t ipv4_elements[] = {E_U32(Ipv4, addr), E_U16(Ipv4, port), END};
using Ipv6 = QMI_LOC_IPV6_ADDR;
// The address is written as raw element bytes instead of through an E_ macro, unlike the fields of
// the other types in loc_types. Its offset still comes from QD_OFS and follows the struct, but the
// bytes around it do not: a change to the array's length or element width has to be made here by
// hand.
constexpr uint8_t ipv6_elements[] = {0xE1, QD_OFS(Ipv6, addr), 8, 0, E_U32(Ipv6, port), END};
using AppId = QMI_LOC_APPLICATION_ID;
// The three strings each carry their own length, so short names shorten the message; 24, 32 and 8
// are upper limits, not fixed field sizes. The version's flag is plain data, so the version string
// keeps its place in the encoding even when the flag is 0, with at least its length sent.
constexpr uint8_t application_id_elements[] = {E_NSTR(AppId, provider, 24), E_NSTR(AppId, name, 32),
                                               E_U8(AppId, version_valid), E_NSTR(AppId, version, 8), END};
using Sampling = QMI_LOC_SENSOR_SAMPLING;
// Two 16-bit values, 4 bytes in all. The sensor performance messages use this type directly, and
// the sensor-ready type nests it, so a change here alters the wire format of both groups.
constexpr uint8_t sensor_sampling_elements[] = {E_U16(Sampling, samples_per_batch),
                                                E_U16(Sampling, batches_per_second), END};
using SensorReady = QMI_LOC_SENSOR_READY;
// Nests one aggregate in another: the E_AGG element gives the offset of the inner struct and its
// index in loc_types, and the codec continues with that type's list. The wire length is 1 + 4 = 5
// bytes.
constexpr uint8_t sensor_ready_elements[] = {E_U8(SensorReady, inject_enable),
                                             E_AGG(SensorReady, sampling, T_SENSOR_SAMPLING), END};
using Batched = QMI_LOC_BATCHED_REPORT;
// One batched fix takes 87 bytes: 4 for the id, 3 * 8 for the mask and the coordinates, 8 * 4 for
// the next values, 8 for the timestamp, 3 * 4, then 1 and a 6-byte GPS time. Unlike the geofence
// position there are no flags between the values; the single valid_fields mask travels with them
// and the values are sent whatever it holds. The same type serves the live report and the array
// read from a batch.
constexpr uint8_t batched_report_elements[] = {
    E_U32(Batched, fix_id),           E_U64(Batched, valid_fields),
    E_U64(Batched, latitude),         E_U64(Batched, longitude),
    E_U32(Batched, horizontal_uncertainty_circular), E_U32(Batched, horizontal_speed),
    E_U32(Batched, speed_uncertainty), E_U32(Batched, altitude_wrt_ellipsoid),
    E_U32(Batched, vertical_speed),   E_U32(Batched, heading),
    E_U32(Batched, heading_uncertainty), E_U32(Batched, technology_mask),
    E_U64(Batched, timestamp_utc),    E_U32(Batched, time_uncertainty),
    E_U32(Batched, altitude_wrt_mean_sea_level), E_U32(Batched, vertical_uncertainty),
    E_U8(Batched, horizontal_confidence), E_AGG(Batched, gps_time, T_GPS_TIME),
    END};
using NiVx = QMI_LOC_NI_VX_REQUEST;
// requestor_id is a variable array: a one-byte count goes out first, taken from requestor_id_len,
// then that many bytes. The count must not exceed 200, the size of the array. At the limit the
// type takes 18 + (1 + 200) + 2 = 221 bytes, and with an empty requestor 21.
constexpr uint8_t ni_vx_elements[] = {
    E_U8(NiVx, pos_qos_incl),        E_U8(NiVx, pos_qos),
    E_U32(NiVx, num_fixes),          E_U32(NiVx, time_between_fixes),
    E_U32(NiVx, pos_mode),           E_U32(NiVx, encoding_scheme),
    E_VAR8(NiVx, requestor_id, QMI_IDL_GENERIC_1_BYTE, 200, requestor_id_len),
    E_U16(NiVx, user_resp_timer_in_seconds), END};
using SuplServer = QMI_LOC_NI_SUPL_SERVER_INFO;
// Holds both address types and the URL at the same time, not a choice of one. The two addresses
// use 6 and 20 bytes even when unused, and an empty URL still sends its length; addr_type_mask
// travels in front of them.
constexpr uint8_t ni_supl_server_elements[] = {E_U32(SuplServer, addr_type_mask), E_AGG(SuplServer, ipv4, T_IPV4),
                                               E_AGG(SuplServer, ipv6, T_IPV6),
                                               E_NSTR(SuplServer, url, QMI_LOC_SERVER_ADDR_MAX), END};
using Formatted = QMI_LOC_NI_FORMATTED_STRING;
// At most 4 + 1 + 64 = 69 bytes. The SUPL request uses the type twice, for the requestor and for
// the client name, so raising the limit of 64 lengthens that request by twice the increase.
constexpr uint8_t ni_formatted_elements[] = {
    E_U32(Formatted, format_type),
    E_VAR8(Formatted, formatted_string, QMI_IDL_GENERIC_1_BYTE, 64, formatted_string_len), END};
using Qop = QMI_LOC_NI_SUPL_QOP;
// max_loc_age is the one two-byte value among single bytes, giving 6 bytes on the wire. In the
// struct it may be preceded by padding, which the per-element offsets skip.
constexpr uint8_t ni_qop_elements[] = {E_U8(Qop, valid_mask), E_U8(Qop, horizontal_accuracy),
                                       E_U8(Qop, vertical_accuracy), E_U16(Qop, max_loc_age), E_U8(Qop, delay), END};
using Supl = QMI_LOC_NI_SUPL_REQUEST;
// Aggregates go three levels deep here: this list leads to the server info, which leads to the
// IPv4 and IPv6 types. MaxLen follows the same path through loc_types, so a longer URL limit
// raises the maximum of both NI messages without an edit here. supl_hash is a fixed array of 8
// bytes and has no count on the wire.
constexpr uint8_t ni_supl_elements[] = {
    E_U32(Supl, value_mask),
    E_AGG(Supl, supl_server_info, T_NI_SUPL_SERVER_INFO),
    E_BYTES(Supl, supl_hash, 8),
    E_U32(Supl, pos_method),
    E_U32(Supl, data_coding_scheme),
    E_AGG(Supl, requestor_id, T_NI_FORMATTED_STRING),
    E_AGG(Supl, client_name, T_NI_FORMATTED_STRING),
    E_AGG(Supl, supl_qop, T_NI_SUPL_QOP),
    E_U16(Supl, user_response_timer),
    END};
using Coded = QMI_LOC_NI_CODED_STRING;
// The same shape as the formatted string, but with a limit of 20 characters, so at most 4 + 1 + 20
// = 25 bytes. The two types stay separate because the limit also fixes the size of the array in
// the struct.
constexpr uint8_t ni_coded_elements[] = {
    E_U32(Coded, data_coding_scheme),
    E_VAR8(Coded, coded_string, QMI_IDL_GENERIC_1_BYTE, 20, coded_string_len), END};
using Cp = QMI_LOC_NI_UMTS_CP_REQUEST;
// Has four variable parts: two byte arrays of its own and two coded strings, each with its own
// one-byte count. At their limits the sum is 2 + 1 + 4 + 65 + 21 + 4 + 25 + 25 + 1 + 2 = 150
// bytes. value_mask is two bytes here but four in the SUPL request.
constexpr uint8_t ni_umts_cp_elements[] = {
    E_U16(Cp, value_mask),
    E_U8(Cp, invoke_id),
    E_U32(Cp, data_coding_scheme),
    E_VAR8(Cp, notification_text, QMI_IDL_GENERIC_1_BYTE, 64, notification_text_len),
    E_VAR8(Cp, client_address, QMI_IDL_GENERIC_1_BYTE, 20, client_address_len),
    E_U32(Cp, location_type),
    E_AGG(Cp, requestor_id, T_NI_CODED_STRING),
    E_AGG(Cp, codeword_string, T_NI_CODED_STRING),
    E_U8(Cp, lcs_service_type_id),
    E_U16(Cp, user_response_timer),
    END};
using Interaction = QMI_LOC_NI_SERVICE_INTERACTION;
// Reuses the VX request type as its first part, so a change to ni_vx_elements also changes this
// type; the maximum is 221 + 4 = 225 bytes.
constexpr uint8_t ni_interaction_elements[] = {E_AGG(Interaction, vx_req, T_NI_VX),
                                               E_U32(Interaction, service_interaction_type), END};
using Ver2 = QMI_LOC_NI_SUPL_VER2_EXT;
// The reserved word is part of the encoding and has to stay: the type is 2 + 4 + 2 + 4 = 12 bytes,
// and without it the other side would find four bytes missing.
constexpr uint8_t ni_ver2_elements[] = {E_U16(Ver2, supported_network_mode), E_U32(Ver2, trigger_type),
                                        E_U16(Ver2, gnss_type), E_U32(Ver2, reserved), END};
using Emergency = QMI_LOC_EMERGENCY_NOTIFICATION;
constexpr uint8_t emergency_elements[] = {E_NSTR(Emergency, eslp_url, QMI_LOC_SERVER_ADDR_MAX), END};
using AltSource = QMI_LOC_ALTITUDE_SOURCE_INFO;
constexpr uint8_t altitude_source_elements[] = {E_U32(AltSource, source), E_U32(AltSource, linkage),
                                                E_U32(AltSource, coverage), END};
using WifiFix = QMI_LOC_WIFI_FIX_POSITION;
// hepe is a two-byte number and the coordinates are eight bytes each, 23 bytes in all. The E_
// macros give widths, not meanings, so the C type of a member has to be looked up in the struct.
constexpr uint8_t wifi_fix_elements[] = {E_U64(WifiFix, latitude), E_U64(WifiFix, longitude), E_U16(WifiFix, hepe),
                                         E_U8(WifiFix, num_aps_used), E_U32(WifiFix, fix_error_code), END};
using ApInfo = QMI_LOC_WIFI_AP_INFO;
// The MAC address is a fixed array: its 6 bytes go out with no count before them. One access point
// takes 6 + 4 + 2 + 1 = 13 bytes, which matters because this type is repeated in an array.
constexpr uint8_t wifi_ap_info_elements[] = {E_BYTES(ApInfo, mac_addr, 6), E_U32(ApInfo, rssi),
                                             E_U16(ApInfo, channel), E_U8(ApInfo, ap_qualifier), END};
using Ssid = QMI_LOC_WIFI_SSID;
constexpr uint8_t wifi_ssid_elements[] = {E_NSTR(Ssid, ssid, QMI_LOC_SSID_MAX), END};
using Apn = QMI_LOC_APN_PROFILE;
constexpr uint8_t apn_elements[] = {E_U32(Apn, pdn_type), E_NSTR(Apn, apn_name, 100), END};
using Bearer = QMI_LOC_BEARER_INFO;
constexpr uint8_t bearer_elements[] = {E_U32(Bearer, bearer_type), E_U32(Bearer, bearer_status), END};
using Circle = QMI_LOC_CIRCULAR_GEOFENCE_ARGS;
// Two 8-byte coordinates and a 4-byte radius, 20 bytes with no variable part. This is the whole
// geometry that an add-geofence request carries in its TLV 0x02.
constexpr uint8_t circle_elements[] = {E_U64(Circle, latitude), E_U64(Circle, longitude), E_U32(Circle, radius),
                                       END};
using Cell = QMI_LOC_GSM_CELL_ID;
constexpr uint8_t gsm_cell_elements[] = {E_U32(Cell, mcc), E_U32(Cell, mnc), E_U32(Cell, lac), E_U32(Cell, cid),
                                         END};
using ApData = QMI_LOC_WIFI_AP_DATA;
// Fixed at 55 bytes per access point, with wifi_ap_data_mask first. An array of these grows
// quickly: three access points fill 1 + 3 * 55 = 166 bytes of TLV value.
constexpr uint8_t wifi_ap_data_elements[] = {
    E_U32(ApData, wifi_ap_data_mask), E_BYTES(ApData, mac_addr, 6), E_U16(ApData, tx_power),
    E_U32(ApData, antenna_gain),      E_U32(ApData, snr),           E_U32(ApData, frame_control),
    E_U32(ApData, measurement_age),   E_U32(ApData, rssi),          E_U16(ApData, channel),
    E_U8(ApData, ap_band),            E_U32(ApData, rtt),           E_U32(ApData, rtt_uncertainty),
    E_U32(ApData, rssi_timestamp),    E_U32(ApData, rtt_timestamp), E_U32(ApData, channel_width),
    END};
using ApExt = QMI_LOC_WIFI_AP_DATA_EXT;
// Data for an access point beyond the 55-byte type above. It is a separate type sent in its own
// optional TLV, so the layout of the older array entries is left as it is. The SSID is variable,
// so entries of one array can differ in encoded length and a reader cannot jump to the nth one by
// multiplying.
constexpr uint8_t wifi_ap_ext_elements[] = {E_U64(ApExt, host_timestamp), E_U32(ApExt, band_width),
                                            E_U32(ApExt, wifi_standard),  E_U32(ApExt, frequency),
                                            E_NSTR(ApExt, ssid, QMI_LOC_SSID_MAX), E_U32(ApExt, rssi_x10), END};
using Scan = QMI_LOC_WIFI_SCAN_SUMMARY;
constexpr uint8_t wifi_scan_elements[] = {E_U32(Scan, scan_type), E_U32(Scan, scan_duration),
                                          E_U32(Scan, channel_count), E_U32(Scan, ap_count),
                                          E_U32(Scan, scan_status), E_U32(Scan, reserved), END};
using Clock = QMI_LOC_DELETE_CLOCK_INFO;
constexpr uint8_t delete_clock_elements[] = {E_U32(Clock, gnss_clock_mask), E_U32(Clock, gnss_system_mask), END};
using Sv = QMI_LOC_SV_INFO;
// One satellite takes 31 bytes. gnss_sv_id is two bytes and health_status one, so the values
// behind them sit at odd positions on the wire; the codec moves them one element at a time to the
// offsets given here.
constexpr uint8_t sv_info_elements[] = {E_U32(Sv, valid_mask), E_U32(Sv, system),       E_U16(Sv, gnss_sv_id),
                                        E_U8(Sv, health_status), E_U32(Sv, sv_status), E_U32(Sv, sv_info_mask),
                                        E_U32(Sv, elevation),   E_U32(Sv, azimuth),     E_U32(Sv, snr),
                                        END};
using Xsv = QMI_LOC_EXPANDED_SV_INFO;
// Begins with the same nine values as the plain satellite type, 31 bytes, and adds 64 more for a
// total of 95. The signal type and the measurement time are the two 8-byte values among them.
// Since the prefix is written out again, a change to those nine values has to be made in both
// lists.
constexpr uint8_t expanded_sv_elements[] = {
    E_U32(Xsv, valid_mask),          E_U32(Xsv, system),           E_U16(Xsv, gnss_sv_id),
    E_U8(Xsv, health_status),        E_U32(Xsv, sv_status),        E_U32(Xsv, sv_info_mask),
    E_U32(Xsv, elevation),           E_U32(Xsv, azimuth),          E_U32(Xsv, snr),
    E_U64(Xsv, gnss_signal_type),    E_U32(Xsv, doppler),          E_U32(Xsv, doppler_uncertainty),
    E_U32(Xsv, pseudorange),         E_U32(Xsv, pseudorange_uncertainty), E_U32(Xsv, carrier_phase),
    E_U32(Xsv, multipath_estimate),  E_U32(Xsv, glonass_frequency), E_U32(Xsv, loss_of_lock),
    E_U32(Xsv, ionospheric_delay),   E_U32(Xsv, tropospheric_delay), E_U64(Xsv, measurement_time),
    E_U32(Xsv, measurement_status),  E_U32(Xsv, reserved),
    END};
using TimeServers = QMI_LOC_TIME_SERVER_INFO;
// The server list is a struct inside the struct, but it gets no type index: its array and count
// are addressed by offset from the outer type through the dotted names. On the wire the threshold
// is followed directly by a one-byte count and that many URLs, each with its own length.
constexpr uint8_t time_server_elements[] = {
    E_U32(TimeServers, delay_threshold),
    E_AGG_VAR8(TimeServers, servers.server_list, QMI_LOC_SERVER_LIST_MAX, servers.server_list_len, T_SERVER_URL),
    END};
using AllowedSizes = QMI_LOC_ORBITS_ALLOWED_SIZES;
constexpr uint8_t allowed_sizes_elements[] = {E_U32(AllowedSizes, max_file_size), E_U32(AllowedSizes, max_part_size),
                                              END};
using IdRange = QMI_LOC_GEOFENCE_ID_RANGE;
constexpr uint8_t id_range_elements[] = {E_U32(IdRange, low), E_U32(IdRange, high), END};
using Validity = QMI_LOC_ORBITS_VALIDITY;
// The duration is two bytes wide, so the type is 8 + 2 = 10 bytes on the wire.
constexpr uint8_t validity_elements[] = {E_U64(Validity, start_time_utc), E_U16(Validity, duration_hours), END};
using OrbitsConfig = QMI_LOC_ORBITS_CONFIG;
// valid_duration is eight bytes here while max_file_size_kb is two, so the fixed part is 4 + 2 + 8
// = 14 bytes. A list of URLs follows in the same way as in the time server type; an empty one
// leaves just its count byte, 15 bytes in total.
constexpr uint8_t orbits_config_elements[] = {
    E_U32(OrbitsConfig, report_mask), E_U16(OrbitsConfig, max_file_size_kb), E_U64(OrbitsConfig, valid_duration),
    E_AGG_VAR8(OrbitsConfig, servers.server_list, QMI_LOC_SERVER_LIST_MAX, servers.server_list_len, T_SERVER_URL),
    END};

// Row i describes the type with TypeIndex i: the size of the struct in memory and its element
// list. The struct size and the elements must belong to the same type, since nothing compares
// them. MSG also hands this table to MaxLen, which looks up nested types by the same index.
constexpr qmi_idl_type_table_entry loc_types[] = {
    {sizeof(QMI_LOC_DOP), 0, dop_elements},
    {sizeof(QMI_LOC_EXT_DOP), 0, ext_dop_elements},
    {sizeof(QMI_LOC_GPS_TIME), 0, gps_time_elements},
    {sizeof(QMI_LOC_SENSOR_USAGE), 0, sensor_usage_elements},
    {sizeof(QMI_LOC_GEOFENCE_POSITION), 0, geofence_position_elements},
    {sizeof(QMI_LOC_SERVER_URL), 0, server_url_elements},
    {sizeof(QMI_LOC_IPV4_ADDR), 0, ipv4_elements},
    {sizeof(QMI_LOC_IPV6_ADDR), 0, ipv6_elements},
    {sizeof(QMI_LOC_APPLICATION_ID), 0, application_id_elements},
    {sizeof(QMI_LOC_SENSOR_SAMPLING), 0, sensor_sampling_elements},
    {sizeof(QMI_LOC_SENSOR_READY), 0, sensor_ready_elements},
    {sizeof(QMI_LOC_BATCHED_REPORT), 0, batched_report_elements},
    {sizeof(QMI_LOC_NI_VX_REQUEST), 0, ni_vx_elements},
    {sizeof(QMI_LOC_NI_SUPL_SERVER_INFO), 0, ni_supl_server_elements},
    {sizeof(QMI_LOC_NI_FORMATTED_STRING), 0, ni_formatted_elements},
    {sizeof(QMI_LOC_NI_SUPL_QOP), 0, ni_qop_elements},
    {sizeof(QMI_LOC_NI_SUPL_REQUEST), 0, ni_supl_elements},
    {sizeof(QMI_LOC_NI_CODED_STRING), 0, ni_coded_elements},
    {sizeof(QMI_LOC_NI_UMTS_CP_REQUEST), 0, ni_umts_cp_elements},
    {sizeof(QMI_LOC_NI_SERVICE_INTERACTION), 0, ni_interaction_elements},
    {sizeof(QMI_LOC_NI_SUPL_VER2_EXT), 0, ni_ver2_elements},
    {sizeof(QMI_LOC_EMERGENCY_NOTIFICATION), 0, emergency_elements},
    {sizeof(QMI_LOC_ALTITUDE_SOURCE_INFO), 0, altitude_source_elements},
    {sizeof(QMI_LOC_WIFI_FIX_POSITION), 0, wifi_fix_elements},
    {sizeof(QMI_LOC_WIFI_AP_INFO), 0, wifi_ap_info_elements},
    {sizeof(QMI_LOC_WIFI_SSID), 0, wifi_ssid_elements},
    {sizeof(QMI_LOC_APN_PROFILE), 0, apn_elements},
    {sizeof(QMI_LOC_BEARER_INFO), 0, bearer_elements},
    {sizeof(QMI_LOC_CIRCULAR_GEOFENCE_ARGS), 0, circle_elements},
    {sizeof(QMI_LOC_GSM_CELL_ID), 0, gsm_cell_elements},
    {sizeof(QMI_LOC_WIFI_AP_DATA), 0, wifi_ap_data_elements},
    {sizeof(QMI_LOC_WIFI_AP_DATA_EXT), 0, wifi_ap_ext_elements},
    {sizeof(QMI_LOC_WIFI_SCAN_SUMMARY), 0, wifi_scan_elements},
    {sizeof(QMI_LOC_DELETE_CLOCK_INFO), 0, delete_clock_elements},
    {sizeof(QMI_LOC_SV_INFO), 0, sv_info_elements},
    {sizeof(QMI_LOC_EXPANDED_SV_INFO), 0, expanded_sv_elements},
    {sizeof(QMI_LOC_TIME_SERVER_INFO), 0, time_server_elements},
    {sizeof(QMI_LOC_ORBITS_ALLOWED_SIZES), 0, allowed_sizes_elements},
    {sizeof(QMI_LOC_GEOFENCE_ID_RANGE), 0, id_range_elements},
    {sizeof(QMI_LOC_ORBITS_VALIDITY), 0, validity_elements},
    {sizeof(QMI_LOC_ORBITS_CONFIG), 0, orbits_config_elements},
};
// Catches a type added to the enum but not to the table, or the reverse. It compares counts and
// not order, so the matching sequence remains the editor's task.
static_assert(std::size(loc_types) == T_COUNT);

// The response type shared with other services: result and error, each two
// bytes on the wire, held as 32-bit values.
constexpr uint8_t response_elements[] = {0x05, 0x00, 0x05, 0x04, END};
// Kept apart from loc_types because messages outside the LOC types can refer to it. It has one
// row, so the response type has index 0 here, the same number T_DOP has in loc_types; an index is
// meaningful only together with its table.
constexpr qmi_idl_type_table_entry common_types[] = {{sizeof(QMI_LOC_GENERIC_RESP_MSG), 0, response_elements}};

// ------------------------------------------------------------------ requests

constexpr uint8_t u8_tlvs[] = {MAND_LAST(0x01), E_U8(QMI_LOC_U8_MSG, value)};
using U8OptU8 = QMI_LOC_U8_OPT_U8_MSG;
// Mandatory TLVs in these tables are numbered from 0x01 and optional ones from 0x10. An optional
// TLV depends on a flag member in the struct: with extra_valid at 0 the TLV is left out and the
// message is 4 bytes, otherwise 8. OPT_V_LAST names the flag and the value separately.
constexpr uint8_t u8_opt_u8_tlvs[] = {MAND(0x01), E_U8(U8OptU8, value), OPT_V_LAST(U8OptU8, extra_valid, extra, 0x10),
                                      E_U8(U8OptU8, extra)};
// Seven bytes: a 3-byte TLV header and the value. The layout is not tied to a direction; several
// request ids use it, and so do the indications 0x2B, 0x2F, 0x61 and 0x9C.
constexpr uint8_t u32_tlvs[] = {MAND_LAST(0x01), E_U32(QMI_LOC_U32_MSG, value)};
using U32U32 = QMI_LOC_U32_U32_MSG;
// Both values are mandatory and have a TLV each, so the length is 2 * 7 = 14 bytes. Putting both
// numbers into one TLV would save three bytes but would be a different message to the other side.
constexpr uint8_t u32_u32_tlvs[] = {MAND(0x01), E_U32(U32U32, value), MAND_LAST(0x02), E_U32(U32U32, value2)};
using U32OptU32 = QMI_LOC_U32_OPT_U32_MSG;
// Has the same maximum as the layout with two mandatory values, 14 bytes, but shrinks to 7 when
// the flag is clear. The second value travels under 0x10 here and not 0x02, so the two layouts
// cannot stand in for each other.
constexpr uint8_t u32_opt_u32_tlvs[] = {MAND(0x01), E_U32(U32OptU32, value),
                                        OPT_V_LAST(U32OptU32, extra_valid, extra, 0x10), E_U32(U32OptU32, extra)};
using U32OptU64 = QMI_LOC_U32_OPT_U64_MSG;
// The optional value is eight bytes, so the maximum is 7 + 3 + 8 = 18 bytes.
constexpr uint8_t u32_opt_u64_tlvs[] = {MAND(0x01), E_U32(U32OptU64, value),
                                        OPT_V_LAST(U32OptU64, extra_valid, extra, 0x10), E_U64(U32OptU64, extra)};

// Size is the size of the whole struct and not of the payload: 4 bytes of it belong to the length
// member, so QMI_LOC_BYTES_MSG<24> holds up to 20 bytes and the 1888 variant up to 1884. The count
// on the wire is two bytes in each variant, even where one would be enough, so the 24 variant
// encodes to at most 3 + 2 + 20 = 25 bytes.
template <size_t Size>
constexpr uint8_t bytes_tlvs[] = {
    MAND_LAST(0x01), E_VAR16(QMI_LOC_BYTES_MSG<Size>, data, QMI_IDL_GENERIC_1_BYTE, Size - 4, data_len)};

using EngineLock = QMI_LOC_SET_ENGINE_LOCK_REQ_MSG;
// lock_config is eight bytes and the other two values four, so the request takes 7 bytes with both
// flags clear and at most 7 + 7 + 11 = 25. The matching get indication carries the same three
// values under other TLV numbers.
constexpr uint8_t set_engine_lock_tlvs[] = {MAND(0x01), E_U32(EngineLock, lock_type),
                                            OPT(EngineLock, subscription, 0x10), E_U32(EngineLock, subscription),
                                            OPT_LAST(EngineLock, lock_config, 0x11), E_U64(EngineLock, lock_config)};

using RegEvents = QMI_LOC_REG_EVENTS_REQ_MSG;
// The event mask is 64 bits wide and mandatory, so the shortest request is 3 + 8 = 11 bytes.
// client_str_id is a string of at most 4 characters with no length of its own; the TLV header
// gives it.
constexpr uint8_t reg_events_tlvs[] = {
    MAND(0x01), E_U64(RegEvents, event_reg_mask),
    OPT(RegEvents, client_str_id, 0x10), E_STR(RegEvents, client_str_id, 4),
    OPT_LAST(RegEvents, client_type, 0x11), E_U32(RegEvents, client_type)};

using Start = QMI_LOC_START_REQ_MSG;
// session_id is the one value that has to be present; the other twelve go out only when their
// flags are set, so the structure should start zeroed, or leftover flags would send stale values.
// The optional numbers run without a gap from 0x10 to 0x1B, and OPT_LAST has to move to the new
// final row when one is appended.
constexpr uint8_t start_tlvs[] = {
    MAND(0x01), E_U8(Start, session_id),
    OPT(Start, fix_recurrence, 0x10), E_U32(Start, fix_recurrence),
    OPT(Start, horizontal_accuracy_level, 0x11), E_U32(Start, horizontal_accuracy_level),
    OPT(Start, intermediate_report_state, 0x12), E_U32(Start, intermediate_report_state),
    OPT(Start, min_interval, 0x13), E_U32(Start, min_interval),
    OPT(Start, application_id, 0x14), E_AGG(Start, application_id, T_APPLICATION_ID),
    OPT(Start, config_altitude_assumed, 0x15), E_U32(Start, config_altitude_assumed),
    OPT(Start, min_intermediate_position_report_interval, 0x16),
    E_U32(Start, min_intermediate_position_report_interval),
    OPT(Start, position_report_timeout, 0x17), E_U32(Start, position_report_timeout),
    OPT(Start, share_position, 0x18), E_U8(Start, share_position),
    OPT(Start, report_gnss_only_position, 0x19), E_U8(Start, report_gnss_only_position),
    OPT(Start, power_mode, 0x1A), E_U32(Start, power_mode),
    OPT_LAST(Start, min_sv_elevation, 0x1B), E_U8(Start, min_sv_elevation)};

// The NI payload TLVs shared by the NI request indication and the user response.
#define NI_PAYLOAD_TLVS(T)                                                                            \
    OPT(T, payload.vx_request, 0x10), E_AGG(T, payload.vx_request, T_NI_VX),                          \
    OPT(T, payload.supl_request, 0x11), E_AGG(T, payload.supl_request, T_NI_SUPL),                    \
    OPT(T, payload.umts_cp_request, 0x12), E_AGG(T, payload.umts_cp_request, T_NI_UMTS_CP),           \
    OPT(T, payload.service_interaction, 0x13),                                                        \
    E_AGG(T, payload.service_interaction, T_NI_SERVICE_INTERACTION),                                  \
    OPT(T, payload.supl_ver2_ext, 0x14), E_AGG(T, payload.supl_ver2_ext, T_NI_SUPL_VER2_EXT),         \
    OPT(T, payload.emergency_notification, 0x15),                                                     \
    E_AGG(T, payload.emergency_notification, T_EMERGENCY),                                            \
    OPT_LAST(T, payload.suppl, 0x16), E_U8(T, payload.suppl)

using NiResp = QMI_LOC_NI_USER_RESPONSE_REQ_MSG;
// NI_PAYLOAD_TLVS ends with the table's last-TLV marker, so it must be the final item and nothing
// may be added behind it. The payload part is the same as in the request indication, which lets a
// response return the struct it received, preceded by the user's answer and the notification type.
constexpr uint8_t ni_user_response_tlvs[] = {MAND(0x01), E_U32(NiResp, user_resp),
                                             MAND(0x02), E_U32(NiResp, notification_type), NI_PAYLOAD_TLVS(NiResp)};

using OrbitsData = QMI_LOC_INJECT_ORBITS_DATA_REQ_MSG;
// One part of a file that is sent in pieces: the total size, the number of parts and the number of
// this part go with each piece. part_data has a two-byte count, so a full part encodes to 7 + 5 +
// 5 + 5 + QMI_LOC_ORBITS_PART_MAX bytes, plus 7 when format_type is sent. Requests 0x35 and 0xA7
// share this layout, but their indications differ.
constexpr uint8_t inject_orbits_tlvs[] = {
    MAND(0x01), E_U32(OrbitsData, total_size),
    MAND(0x02), E_U16(OrbitsData, total_parts),
    MAND(0x03), E_U16(OrbitsData, part_num),
    MAND(0x04), E_VAR16(OrbitsData, part_data, QMI_IDL_GENERIC_1_BYTE, QMI_LOC_ORBITS_PART_MAX, part_data_len),
    OPT_LAST(OrbitsData, format_type, 0x10), E_U32(OrbitsData, format_type)};

using UtcTime = QMI_LOC_INJECT_UTC_TIME_REQ_MSG;
// Both TLVs are mandatory, so the time cannot be sent without its uncertainty; the message is
// always 11 + 7 = 18 bytes.
constexpr uint8_t inject_utc_time_tlvs[] = {MAND(0x01), E_U64(UtcTime, time_utc), MAND_LAST(0x02),
                                            E_U32(UtcTime, time_unc)};

using InjPos = QMI_LOC_INJECT_POSITION_REQ_MSG;
// There is no mandatory TLV, so a struct with every flag clear encodes to an empty message, and
// leaving a value out raises no error here. expected_sv_used counts elements and not bytes: five
// satellites take 1 + 5 * 2 = 11 bytes after the header. With a one-byte count, a list limit above
// 255 could not be expressed.
constexpr uint8_t inject_position_tlvs[] = {
    OPT(InjPos, latitude, 0x10), E_U64(InjPos, latitude),
    OPT(InjPos, longitude, 0x11), E_U64(InjPos, longitude),
    OPT(InjPos, horizontal_uncertainty_circular, 0x12), E_U32(InjPos, horizontal_uncertainty_circular),
    OPT(InjPos, horizontal_confidence, 0x13), E_U8(InjPos, horizontal_confidence),
    OPT(InjPos, horizontal_reliability, 0x14), E_U32(InjPos, horizontal_reliability),
    OPT(InjPos, altitude_wrt_ellipsoid, 0x15), E_U32(InjPos, altitude_wrt_ellipsoid),
    OPT(InjPos, altitude_wrt_mean_sea_level, 0x16), E_U32(InjPos, altitude_wrt_mean_sea_level),
    OPT(InjPos, vertical_uncertainty, 0x17), E_U32(InjPos, vertical_uncertainty),
    OPT(InjPos, vertical_confidence, 0x18), E_U8(InjPos, vertical_confidence),
    OPT(InjPos, vertical_reliability, 0x19), E_U32(InjPos, vertical_reliability),
    OPT(InjPos, alt_source_info, 0x1A), E_AGG(InjPos, alt_source_info, T_ALTITUDE_SOURCE),
    OPT(InjPos, timestamp_utc, 0x1B), E_U64(InjPos, timestamp_utc),
    OPT(InjPos, timestamp_age, 0x1C), E_U32(InjPos, timestamp_age),
    OPT(InjPos, position_src, 0x1D), E_U32(InjPos, position_src),
    OPT(InjPos, raw_horizontal_uncertainty_circular, 0x1E), E_U32(InjPos, raw_horizontal_uncertainty_circular),
    OPT(InjPos, raw_horizontal_confidence, 0x1F), E_U8(InjPos, raw_horizontal_confidence),
    OPT(InjPos, on_demand_cpi, 0x20), E_U8(InjPos, on_demand_cpi),
    OPT(InjPos, position_src_provider, 0x21), E_U32(InjPos, position_src_provider),
    OPT(InjPos, expected_sv_used, 0x22),
    E_VAR8(InjPos, expected_sv_used, QMI_IDL_GENERIC_2_BYTE, QMI_LOC_EXPANDED_SV_LIST_MAX, expected_sv_used_len),
    OPT_LAST(InjPos, source_name, 0x23), E_STR(InjPos, source_name, 56)};

using SetServer = QMI_LOC_SET_SERVER_REQ_MSG;
// The URL is a TLV of its own, so it is a plain string without an inner length, unlike the same
// text inside T_SERVER_URL. The address forms are independent options; the table would let a
// request carry all three or none.
constexpr uint8_t set_server_tlvs[] = {
    MAND(0x01), E_U32(SetServer, server_type),
    OPT(SetServer, ipv4_addr, 0x10), E_AGG(SetServer, ipv4_addr, T_IPV4),
    OPT(SetServer, ipv6_addr, 0x11), E_AGG(SetServer, ipv6_addr, T_IPV6),
    OPT_LAST(SetServer, url_addr, 0x12), E_STR(SetServer, url_addr, QMI_LOC_SERVER_ADDR_MAX)};

using WifiPos = QMI_LOC_INJECT_WIFI_POSITION_REQ_MSG;
// Both arrays are limited to QMI_LOC_WIFI_AP_MAX entries but have separate flags and counts, so
// they can differ in length. A flag that is set with a count of 0 still sends the TLV with a
// single count byte. Access points take 13 bytes each, while SSIDs vary.
constexpr uint8_t inject_wifi_position_tlvs[] = {
    OPT(WifiPos, wifi_fix_time, 0x10), E_U32(WifiPos, wifi_fix_time),
    OPT(WifiPos, wifi_fix_position, 0x11), E_AGG(WifiPos, wifi_fix_position, T_WIFI_FIX_POSITION),
    OPT(WifiPos, ap_info, 0x12), E_AGG_VAR8(WifiPos, ap_info, QMI_LOC_WIFI_AP_MAX, ap_info_len, T_WIFI_AP_INFO),
    OPT(WifiPos, horizontal_reliability, 0x13), E_U32(WifiPos, horizontal_reliability),
    OPT(WifiPos, raw_hepe, 0x14), E_U16(WifiPos, raw_hepe),
    OPT_LAST(WifiPos, ssid_list, 0x15),
    E_AGG_VAR8(WifiPos, ssid_list, QMI_LOC_WIFI_AP_MAX, ssid_list_len, T_WIFI_SSID)};

using ConnStatus = QMI_LOC_INFORM_LOCATION_SERVER_CONN_STATUS_REQ_MSG;
// The three mandatory numbers, 21 bytes, identify the connection and its state; the profile and
// the bearer come as aggregates only when flagged. conn_handle is also TLV 0x01 of the connection
// request indication, so a reply can return the handle it was given.
constexpr uint8_t conn_status_tlvs[] = {
    MAND(0x01), E_U32(ConnStatus, conn_handle),
    MAND(0x02), E_U32(ConnStatus, request_type),
    MAND(0x03), E_U32(ConnStatus, status_type),
    OPT(ConnStatus, apn_profile, 0x10), E_AGG(ConnStatus, apn_profile, T_APN_PROFILE),
    OPT_LAST(ConnStatus, bearer, 0x11), E_AGG(ConnStatus, bearer, T_BEARER)};

using Protocol = QMI_LOC_SET_PROTOCOL_CONFIG_PARAMETERS_REQ_MSG;
// Any subset of the settings can be sent. Widths vary between neighbours: supl_hash_algo and the
// two lppe masks are 8 bytes, supl_security and the timeout are 1, and the rest 4. With everything
// set the message is 2 * 4 + 6 * 7 + 3 * 11 = 83 bytes.
constexpr uint8_t protocol_config_tlvs[] = {
    OPT(Protocol, supl_security, 0x10), E_U8(Protocol, supl_security),
    OPT(Protocol, vx_version, 0x11), E_U32(Protocol, vx_version),
    OPT(Protocol, supl_version, 0x12), E_U32(Protocol, supl_version),
    OPT(Protocol, lpp_config, 0x13), E_U32(Protocol, lpp_config),
    OPT(Protocol, assisted_glonass_protocol_mask, 0x14), E_U32(Protocol, assisted_glonass_protocol_mask),
    OPT(Protocol, supl_hash_algo, 0x15), E_U64(Protocol, supl_hash_algo),
    OPT(Protocol, supl_tls_version, 0x16), E_U32(Protocol, supl_tls_version),
    OPT(Protocol, wifi_scan_inject_timeout, 0x17), E_U8(Protocol, wifi_scan_inject_timeout),
    OPT(Protocol, emergency_protocol, 0x18), E_U32(Protocol, emergency_protocol),
    OPT(Protocol, lppe_up_config, 0x19), E_U64(Protocol, lppe_up_config),
    OPT_LAST(Protocol, lppe_cp_config, 0x1A), E_U64(Protocol, lppe_cp_config)};

using SensorControl = QMI_LOC_SENSOR_CONTROL_CONFIG;
// The struct is used alone as the request and again as the config member of the get indication,
// where the same TLV numbers stand behind a status. A field added here is not sent in the
// indication until sensor_control_ind_tlvs gets it too.
constexpr uint8_t sensor_control_tlvs[] = {OPT(SensorControl, sensors_usage, 0x10),
                                           E_U32(SensorControl, sensors_usage),
                                           OPT_LAST(SensorControl, sensor_provider, 0x11),
                                           E_U32(SensorControl, sensor_provider)};

using Props = QMI_LOC_SET_SENSOR_PROPERTIES_REQ_MSG;
// Thirteen independent 4-byte values under 0x10 to 0x1C, each with its own flag, so at most 13 * 7
// = 91 bytes. The names differ by little, and a header paired with the wrong element would
// compile, so the name in OPT and in the element below it must match.
constexpr uint8_t sensor_properties_tlvs[] = {
    OPT(Props, gyro_bias_variance, 0x10), E_U32(Props, gyro_bias_variance),
    OPT(Props, velocity_random_walk_spectral_density, 0x11), E_U32(Props, velocity_random_walk_spectral_density),
    OPT(Props, acceleration_random_walk_spectral_density, 0x12),
    E_U32(Props, acceleration_random_walk_spectral_density),
    OPT(Props, angle_random_walk_spectral_density, 0x13), E_U32(Props, angle_random_walk_spectral_density),
    OPT(Props, rate_random_walk_spectral_density, 0x14), E_U32(Props, rate_random_walk_spectral_density),
    OPT(Props, vehicle_data_use, 0x15), E_U32(Props, vehicle_data_use),
    OPT(Props, vehicle_velocity_random_walk_spectral_density, 0x16),
    E_U32(Props, vehicle_velocity_random_walk_spectral_density),
    OPT(Props, vehicle_acceleration_random_walk_spectral_density, 0x17),
    E_U32(Props, vehicle_acceleration_random_walk_spectral_density),
    OPT(Props, vehicle_angle_random_walk_spectral_density, 0x18),
    E_U32(Props, vehicle_angle_random_walk_spectral_density),
    OPT(Props, vehicle_angular_rate_random_walk_spectral_density, 0x19),
    E_U32(Props, vehicle_angular_rate_random_walk_spectral_density),
    OPT(Props, vehicle_odometry_scale_factor_random_walk_spectral_density, 0x1A),
    E_U32(Props, vehicle_odometry_scale_factor_random_walk_spectral_density),
    OPT(Props, vehicle_odometry_variance, 0x1B), E_U32(Props, vehicle_odometry_variance),
    OPT_LAST(Props, accel_temperature_variance, 0x1C), E_U32(Props, accel_temperature_variance)};

using Perf = QMI_LOC_SENSOR_PERFORMANCE_CONFIG;
// A sampling spec is two 16-bit values and so as long on the wire as the 4-byte numbers beside it:
// the six TLVs take 7 bytes each, 42 at most. As with the control settings, the struct is repeated
// as the config member of the get indication.
constexpr uint8_t sensor_perf_tlvs[] = {
    OPT(Perf, performance_control_mode, 0x10), E_U32(Perf, performance_control_mode),
    OPT(Perf, accel_sampling_spec, 0x11), E_AGG(Perf, accel_sampling_spec, T_SENSOR_SAMPLING),
    OPT(Perf, gyro_sampling_spec, 0x12), E_AGG(Perf, gyro_sampling_spec, T_SENSOR_SAMPLING),
    OPT(Perf, algorithm_config, 0x13), E_U32(Perf, algorithm_config),
    OPT(Perf, accel_sampling_spec_high, 0x14), E_AGG(Perf, accel_sampling_spec_high, T_SENSOR_SAMPLING),
    OPT_LAST(Perf, gyro_sampling_spec_high, 0x15), E_AGG(Perf, gyro_sampling_spec_high, T_SENSOR_SAMPLING)};

using Cert = QMI_LOC_INJECT_SUPL_CERTIFICATE_REQ_MSG;
// The certificate is mandatory and has a two-byte count, since 2000 does not fit in one byte. A
// full one gives 4 + 3 + 2 + 2000 = 2009 bytes.
constexpr uint8_t supl_cert_tlvs[] = {
    MAND(0x01), E_U8(Cert, supl_cert_id),
    MAND_LAST(0x02), E_VAR16(Cert, supl_cert_data, QMI_IDL_GENERIC_1_BYTE, 2000, supl_cert_data_len)};

using DelCert = QMI_LOC_DELETE_SUPL_CERTIFICATE_REQ_MSG;
// The id is the sole TLV and it is optional, so a request without one is valid in this format and
// is empty on the wire.
constexpr uint8_t delete_supl_cert_tlvs[] = {OPT_LAST(DelCert, supl_cert_id, 0x10), E_U8(DelCert, supl_cert_id)};

using AddGf = QMI_LOC_ADD_CIRCULAR_GEOFENCE_REQ_MSG;
// The circle is an aggregate in a mandatory TLV, so its three values come together or not at all.
// The shortest request is 7 + 23 + 4 + 4 = 38 bytes; the four optional 4-byte values and the
// one-byte dwell mask bring it to 70.
constexpr uint8_t add_geofence_tlvs[] = {
    MAND(0x01), E_U32(AddGf, transaction_id),
    MAND(0x02), E_AGG(AddGf, circular_geofence_args, T_CIRCULAR_GEOFENCE),
    MAND(0x03), E_U8(AddGf, breach_mask),
    MAND(0x04), E_U8(AddGf, include_position),
    OPT(AddGf, responsiveness, 0x10), E_U32(AddGf, responsiveness),
    OPT(AddGf, confidence, 0x11), E_U32(AddGf, confidence),
    OPT(AddGf, custom_responsiveness_value, 0x12), E_U32(AddGf, custom_responsiveness_value),
    OPT(AddGf, dwell_time, 0x13), E_U32(AddGf, dwell_time),
    OPT_LAST(AddGf, dwell_type_mask, 0x14), E_U8(AddGf, dwell_type_mask)};

using DelGf = QMI_LOC_DELETE_GEOFENCE_REQ_MSG;
// The geofence id is TLV 0x01 and the transaction id 0x02, while the add request has its
// transaction id at 0x01. Both are 4 bytes, so a mix-up would decode without an error and act on
// the wrong number.
constexpr uint8_t delete_geofence_tlvs[] = {MAND(0x01), E_U32(DelGf, geofence_id), MAND_LAST(0x02),
                                            E_U32(DelGf, transaction_id)};

using GsmCell = QMI_LOC_INJECT_GSM_CELL_INFO_REQ_MSG;
constexpr uint8_t gsm_cell_tlvs[] = {MAND(0x01), E_AGG(GsmCell, gsm_cell_id, T_GSM_CELL_ID),
                                     MAND(0x02), E_U8(GsmCell, roaming_status),
                                     OPT_LAST(GsmCell, timing_advance, 0x10), E_U32(GsmCell, timing_advance)};

using GfConfig = QMI_LOC_SET_GEOFENCE_ENGINE_CONFIG_REQ_MSG;
// The two interval lists are arrays of up to 16 four-byte numbers with a one-byte count of
// elements, at most 3 + 1 + 64 = 68 bytes each. They stand in the middle of the table, between
// plain optional values. Only the transaction id is mandatory; with every option set the request
// is 217 bytes.
constexpr uint8_t geofence_engine_config_tlvs[] = {
    MAND(0x01), E_U32(GfConfig, transaction_id),
    OPT(GfConfig, gnss_unavailable_indication_timeout, 0x10), E_U32(GfConfig, gnss_unavailable_indication_timeout),
    OPT(GfConfig, max_geofences, 0x11), E_U32(GfConfig, max_geofences),
    OPT(GfConfig, enable_motion_detection_sources, 0x12), E_U32(GfConfig, enable_motion_detection_sources),
    OPT(GfConfig, enable_cpi_usage, 0x13), E_U8(GfConfig, enable_cpi_usage),
    OPT(GfConfig, gnss_available_alert_timer, 0x14), E_U32(GfConfig, gnss_available_alert_timer),
    OPT(GfConfig, max_punc_geofences, 0x15), E_U32(GfConfig, max_punc_geofences),
    OPT(GfConfig, response_timeout, 0x16), E_U32(GfConfig, response_timeout),
    OPT(GfConfig, medium_responsiveness_value, 0x17), E_U32(GfConfig, medium_responsiveness_value),
    OPT(GfConfig, challenging_gnss_env_min_cpi_wait_interval, 0x18),
    E_U32(GfConfig, challenging_gnss_env_min_cpi_wait_interval),
    OPT(GfConfig, continuous_gnss_unavailable, 0x19),
    E_VAR8(GfConfig, continuous_gnss_unavailable, QMI_IDL_GENERIC_4_BYTE, 16, continuous_gnss_unavailable_len),
    OPT(GfConfig, intermediate_report_intervals, 0x1A),
    E_VAR8(GfConfig, intermediate_report_intervals, QMI_IDL_GENERIC_4_BYTE, 16, intermediate_report_intervals_len),
    OPT(GfConfig, breach_position_report_count, 0x1B), E_U32(GfConfig, breach_position_report_count),
    OPT_LAST(GfConfig, dwell_report_interval, 0x1C), E_U32(GfConfig, dwell_report_interval)};

using BatchSize = QMI_LOC_GET_BATCH_SIZE_REQ_MSG;
// batch_type is optional 0x10 here and in the read request, but 0x11 in the stop request, where
// request_id has 0x10. The number of a field holds only within its own message.
constexpr uint8_t get_batch_size_tlvs[] = {MAND(0x01), E_U32(BatchSize, transaction_id),
                                           MAND(0x02), E_U32(BatchSize, batch_size),
                                           OPT_LAST(BatchSize, batch_type, 0x10), E_U32(BatchSize, batch_type)};

using StartBatch = QMI_LOC_START_BATCHING_REQ_MSG;
constexpr uint8_t start_batching_tlvs[] = {
    OPT(StartBatch, min_interval, 0x10), E_U32(StartBatch, min_interval),
    OPT(StartBatch, horizontal_accuracy_level, 0x11), E_U32(StartBatch, horizontal_accuracy_level),
    OPT(StartBatch, fix_session_timeout, 0x12), E_U32(StartBatch, fix_session_timeout),
    OPT(StartBatch, min_distance, 0x13), E_U32(StartBatch, min_distance),
    OPT(StartBatch, batch_all_pos, 0x14), E_U8(StartBatch, batch_all_pos),
    OPT_LAST(StartBatch, request_id, 0x15), E_U32(StartBatch, request_id)};

using ReadBatch = QMI_LOC_READ_FROM_BATCH_REQ_MSG;
// Takes the number of entries first and the transaction id second, the other way round from the
// batch size request. The fixed part is 14 bytes.
constexpr uint8_t read_from_batch_tlvs[] = {MAND(0x01), E_U32(ReadBatch, number_of_entries),
                                            MAND(0x02), E_U32(ReadBatch, transaction_id),
                                            OPT_LAST(ReadBatch, batch_type, 0x10), E_U32(ReadBatch, batch_type)};

using StopBatch = QMI_LOC_STOP_BATCHING_REQ_MSG;
constexpr uint8_t stop_batching_tlvs[] = {MAND(0x01), E_U32(StopBatch, transaction_id),
                                          OPT(StopBatch, request_id, 0x10), E_U32(StopBatch, request_id),
                                          OPT_LAST(StopBatch, batch_type, 0x11), E_U32(StopBatch, batch_type)};

using ApDataReq = QMI_LOC_INJECT_WIFI_AP_DATA_REQ_MSG;
// The list of access points is mandatory, so a scan that found nothing is still sent, as a TLV
// with a count of 0. The extended entries are a second array with their own count, so a receiver
// that uses both has to match them up itself. The two arrays share one limit, but an entry is 55
// bytes in the first and of variable length in the second.
constexpr uint8_t inject_wifi_ap_data_tlvs[] = {
    MAND(0x01), E_AGG_VAR8(ApDataReq, wifi_ap_info, QMI_LOC_WIFI_AP_MAX, wifi_ap_info_len, T_WIFI_AP_DATA),
    OPT(ApDataReq, error_cause, 0x10), E_U32(ApDataReq, error_cause),
    OPT(ApDataReq, scan_summary, 0x11), E_AGG(ApDataReq, scan_summary, T_WIFI_SCAN_SUMMARY),
    OPT(ApDataReq, on_demand_scan, 0x12), E_U8(ApDataReq, on_demand_scan),
    OPT(ApDataReq, wifi_ap_info_ext, 0x13),
    E_AGG_VAR8(ApDataReq, wifi_ap_info_ext, QMI_LOC_WIFI_AP_MAX, wifi_ap_info_ext_len, T_WIFI_AP_DATA_EXT),
    OPT_LAST(ApDataReq, request_timestamp, 0x14), E_U32(ApDataReq, request_timestamp)};

using Attach = QMI_LOC_NOTIFY_WIFI_ATTACHMENT_STATUS_REQ_MSG;
// The MAC address is a fixed 6-byte array, 9 bytes with its header, and needs no count. The SSID
// is a whole TLV and so a plain string, where T_WIFI_SSID needs a length in front of the same
// text.
constexpr uint8_t wifi_attachment_tlvs[] = {
    MAND(0x01), E_U32(Attach, attach_state),
    OPT(Attach, access_point_mac_address, 0x10), E_BYTES(Attach, access_point_mac_address, 6),
    OPT_LAST(Attach, wifi_ap_ssid, 0x11), E_STR(Attach, wifi_ap_ssid, QMI_LOC_SSID_MAX)};

using Premium = QMI_LOC_SET_PREMIUM_SERVICES_CONFIG_REQ_MSG;
constexpr uint8_t premium_tlvs[] = {MAND(0x01), E_U32(Premium, premium_service_type), MAND_LAST(0x02),
                                    E_U32(Premium, premium_service_config)};

using StartDbt = QMI_LOC_START_DBT_REQ_MSG;
// Four mandatory values, two of them single bytes, give 4 + 7 + 7 + 4 = 22 bytes; the two options
// raise that to 36.
constexpr uint8_t start_dbt_tlvs[] = {MAND(0x01), E_U8(StartDbt, req_id),
                                      MAND(0x02), E_U32(StartDbt, min_distance),
                                      MAND(0x03), E_U32(StartDbt, distance_type),
                                      MAND(0x04), E_U8(StartDbt, need_origin_location),
                                      OPT(StartDbt, max_latency, 0x10), E_U32(StartDbt, max_latency),
                                      OPT_LAST(StartDbt, usage_type, 0x11), E_U32(StartDbt, usage_type)};

using DelData = QMI_LOC_DELETE_GNSS_SERVICE_DATA_REQ_MSG;
// delete_all is mandatory and the narrower masks are optional, so a request that deletes
// selectively has to send delete_all as well and set the flags of the masks it means. The clock
// entry is an aggregate of two masks, 11 bytes with its header, in a message of at most 47.
constexpr uint8_t delete_gnss_data_tlvs[] = {
    MAND(0x01), E_U8(DelData, delete_all),
    OPT(DelData, delete_sv_info, 0x10), E_U32(DelData, delete_sv_info),
    OPT(DelData, delete_gnss_data_mask, 0x11), E_U32(DelData, delete_gnss_data_mask),
    OPT(DelData, delete_cell_db_mask, 0x12), E_U32(DelData, delete_cell_db_mask),
    OPT(DelData, delete_clock_info, 0x13), E_AGG(DelData, delete_clock_info, T_DELETE_CLOCK),
    OPT(DelData, delete_bds_data_mask, 0x14), E_U32(DelData, delete_bds_data_mask),
    OPT_LAST(DelData, delete_signal_freq_mask, 0x15), E_U8(DelData, delete_signal_freq_mask)};

// ---------------------------------------------------------------- responses

constexpr uint8_t generic_resp_tlvs[] = {MAND_LAST(0x02), 0x87, 0x00, 0x00, 0x00, 0x01};

// ------------------------------------------------------- event indications

using PosRep = QMI_LOC_EVENT_POSITION_REPORT_IND_MSG;
// The session status and id are always present; everything else is optional, so an intermediate
// report can arrive without coordinates and a reader must test each flag. The optional numbers run
// from 0x10 to 0x31 without a gap. Its four arrays have elements of 2, 2, 8 and 4 bytes, and the
// counts are in elements: 58 jammer values take 3 + 1 + 58 * 4 = 236 bytes.
constexpr uint8_t position_report_tlvs[] = {
    MAND(0x01), E_U32(PosRep, session_status),
    MAND(0x02), E_U8(PosRep, session_id),
    OPT(PosRep, latitude, 0x10), E_U64(PosRep, latitude),
    OPT(PosRep, longitude, 0x11), E_U64(PosRep, longitude),
    OPT(PosRep, horizontal_uncertainty_circular, 0x12), E_U32(PosRep, horizontal_uncertainty_circular),
    OPT(PosRep, horizontal_uncertainty_ellipse_semi_minor, 0x13),
    E_U32(PosRep, horizontal_uncertainty_ellipse_semi_minor),
    OPT(PosRep, horizontal_uncertainty_ellipse_semi_major, 0x14),
    E_U32(PosRep, horizontal_uncertainty_ellipse_semi_major),
    OPT(PosRep, horizontal_uncertainty_ellipse_orient_azimuth, 0x15),
    E_U32(PosRep, horizontal_uncertainty_ellipse_orient_azimuth),
    OPT(PosRep, horizontal_confidence, 0x16), E_U8(PosRep, horizontal_confidence),
    OPT(PosRep, horizontal_reliability, 0x17), E_U32(PosRep, horizontal_reliability),
    OPT(PosRep, speed_horizontal, 0x18), E_U32(PosRep, speed_horizontal),
    OPT(PosRep, speed_uncertainty, 0x19), E_U32(PosRep, speed_uncertainty),
    OPT(PosRep, altitude_wrt_ellipsoid, 0x1A), E_U32(PosRep, altitude_wrt_ellipsoid),
    OPT(PosRep, altitude_wrt_mean_sea_level, 0x1B), E_U32(PosRep, altitude_wrt_mean_sea_level),
    OPT(PosRep, vertical_uncertainty, 0x1C), E_U32(PosRep, vertical_uncertainty),
    OPT(PosRep, vertical_confidence, 0x1D), E_U8(PosRep, vertical_confidence),
    OPT(PosRep, vertical_reliability, 0x1E), E_U32(PosRep, vertical_reliability),
    OPT(PosRep, speed_vertical, 0x1F), E_U32(PosRep, speed_vertical),
    OPT(PosRep, heading, 0x20), E_U32(PosRep, heading),
    OPT(PosRep, heading_uncertainty, 0x21), E_U32(PosRep, heading_uncertainty),
    OPT(PosRep, magnetic_deviation, 0x22), E_U32(PosRep, magnetic_deviation),
    OPT(PosRep, technology_mask, 0x23), E_U32(PosRep, technology_mask),
    OPT(PosRep, dop, 0x24), E_AGG(PosRep, dop, T_DOP),
    OPT(PosRep, timestamp_utc, 0x25), E_U64(PosRep, timestamp_utc),
    OPT(PosRep, leap_seconds, 0x26), E_U8(PosRep, leap_seconds),
    OPT(PosRep, gps_time, 0x27), E_AGG(PosRep, gps_time, T_GPS_TIME),
    OPT(PosRep, time_uncertainty, 0x28), E_U32(PosRep, time_uncertainty),
    OPT(PosRep, time_src, 0x29), E_U32(PosRep, time_src),
    OPT(PosRep, sensor_data_usage, 0x2A), E_AGG(PosRep, sensor_data_usage, T_SENSOR_USAGE),
    OPT(PosRep, fix_id, 0x2B), E_U32(PosRep, fix_id),
    OPT(PosRep, gnss_sv_used_list, 0x2C),
    E_VAR8(PosRep, gnss_sv_used_list, QMI_IDL_GENERIC_2_BYTE, QMI_LOC_SV_LIST_MAX, gnss_sv_used_list_len),
    OPT(PosRep, altitude_assumed, 0x2D), E_U8(PosRep, altitude_assumed),
    OPT(PosRep, ext_dop, 0x2E), E_AGG(PosRep, ext_dop, T_EXT_DOP),
    OPT(PosRep, expanded_gnss_sv_used_list, 0x2F),
    E_VAR8(PosRep, expanded_gnss_sv_used_list, QMI_IDL_GENERIC_2_BYTE, QMI_LOC_EXPANDED_SV_LIST_MAX,
           expanded_gnss_sv_used_list_len),
    OPT(PosRep, gnss_sv_used_signal_types, 0x30),
    E_VAR8(PosRep, gnss_sv_used_signal_types, QMI_IDL_GENERIC_8_BYTE, QMI_LOC_EXPANDED_SV_LIST_MAX,
           gnss_sv_used_signal_types_len),
    OPT_LAST(PosRep, jammer_indicators, 0x31),
    E_VAR8(PosRep, jammer_indicators, QMI_IDL_GENERIC_4_BYTE, 58, jammer_indicators_len)};

using SvInfo = QMI_LOC_EVENT_GNSS_SV_INFO_IND_MSG;
// The two satellite lists are separate TLVs, either of which may be missing. Both are limited to
// QMI_LOC_SV_LIST_MAX, also the expanded one, unlike the expanded lists of satellite ids
// elsewhere. An entry costs 31 bytes in the plain list and 95 in the expanded one, which dominates
// the message's maximum length.
constexpr uint8_t sv_info_tlvs[] = {
    MAND(0x01), E_U8(SvInfo, altitude_assumed),
    OPT(SvInfo, sv_list, 0x10), E_AGG_VAR8(SvInfo, sv_list, QMI_LOC_SV_LIST_MAX, sv_list_len, T_SV_INFO),
    OPT(SvInfo, expanded_sv_list, 0x11),
    E_AGG_VAR8(SvInfo, expanded_sv_list, QMI_LOC_SV_LIST_MAX, expanded_sv_list_len, T_EXPANDED_SV_INFO),
    OPT_LAST(SvInfo, rf_loss, 0x12), E_VAR8(SvInfo, rf_loss, QMI_IDL_GENERIC_4_BYTE, 16, rf_loss_len)};

using Nmea = QMI_LOC_EVENT_NMEA_IND_MSG;
// The short sentence is mandatory and stops at 200 characters; the optional second string allows
// 4095. A reader that wants the long form has to check its flag and can fall back to the first.
// Both fill their TLVs, so the longest message is 3 + 200 + 3 + 4095 = 4301 bytes.
constexpr uint8_t nmea_tlvs[] = {MAND(0x01), E_STR(Nmea, nmea, 200), OPT_LAST(Nmea, expanded_nmea, 0x10),
                                 E_STR(Nmea, expanded_nmea, 4095)};

using NiInd = QMI_LOC_EVENT_NI_NOTIFY_VERIFY_REQ_IND_MSG;
// The same payload as in the user response, with one mandatory TLV in front instead of two. The
// notification type is 0x01 here and 0x02 there, so the leading TLVs could not move into the
// shared macro.
constexpr uint8_t ni_notify_tlvs[] = {MAND(0x01), E_U32(NiInd, notification_type), NI_PAYLOAD_TLVS(NiInd)};

using TimeReq = QMI_LOC_EVENT_INJECT_TIME_REQ_IND_MSG;
// The server information is a single optional aggregate: the threshold and the URL list come
// together, or the event arrives with no content at all.
constexpr uint8_t inject_time_req_tlvs[] = {OPT_LAST(TimeReq, time_server_info, 0x10),
                                            E_AGG(TimeReq, time_server_info, T_TIME_SERVER_INFO)};

using OrbitsReq = QMI_LOC_EVENT_INJECT_PREDICTED_ORBITS_REQ_IND_MSG;
// The size limits are mandatory, the servers optional. The list is addressed directly by its array
// and count, so the TLV holds a count and URLs with nothing else in front, unlike the time server
// type, where a threshold precedes them.
constexpr uint8_t inject_orbits_req_tlvs[] = {
    MAND(0x01), E_AGG(OrbitsReq, allowed_sizes, T_ORBITS_ALLOWED_SIZES),
    OPT_LAST(OrbitsReq, server_list, 0x10),
    E_AGG_VAR8(OrbitsReq, server_list.server_list, QMI_LOC_SERVER_LIST_MAX, server_list.server_list_len,
               T_SERVER_URL)};

using PosReq = QMI_LOC_EVENT_INJECT_POSITION_REQ_IND_MSG;
// Four mandatory values, so the event always has 11 + 11 + 7 + 11 = 40 bytes and a reader has no
// flags to test.
constexpr uint8_t inject_position_req_tlvs[] = {MAND(0x01), E_U64(PosReq, latitude),
                                                MAND(0x02), E_U64(PosReq, longitude),
                                                MAND(0x03), E_U32(PosReq, horizontal_uncertainty_circular),
                                                MAND_LAST(0x04), E_U64(PosReq, timestamp_utc)};

using WifiReq = QMI_LOC_EVENT_WIFI_REQ_IND_MSG;
constexpr uint8_t wifi_req_tlvs[] = {MAND(0x01), E_U32(WifiReq, request_type),
                                     OPT(WifiReq, tbf, 0x10), E_U16(WifiReq, tbf),
                                     OPT_LAST(WifiReq, emergency_mode, 0x11), E_U8(WifiReq, emergency_mode)};

using Ready = QMI_LOC_EVENT_SENSOR_STREAMING_READY_IND_MSG;
// The six sensors have a TLV each with the same 5-byte type, so the event grows by 8 bytes per
// sensor reported, up to 48. A missing TLV leaves that sensor unmentioned, which is different from
// one present with inject_enable at 0.
constexpr uint8_t sensor_ready_tlvs[] = {
    OPT(Ready, accel_ready, 0x10), E_AGG(Ready, accel_ready, T_SENSOR_READY),
    OPT(Ready, gyro_ready, 0x11), E_AGG(Ready, gyro_ready, T_SENSOR_READY),
    OPT(Ready, accel_temperature_ready, 0x12), E_AGG(Ready, accel_temperature_ready, T_SENSOR_READY),
    OPT(Ready, gyro_temperature_ready, 0x13), E_AGG(Ready, gyro_temperature_ready, T_SENSOR_READY),
    OPT(Ready, mag_ready, 0x14), E_AGG(Ready, mag_ready, T_SENSOR_READY),
    OPT_LAST(Ready, baro_ready, 0x15), E_AGG(Ready, baro_ready, T_SENSOR_READY)};

using ConnReq = QMI_LOC_EVENT_LOCATION_SERVER_CONNECTION_REQ_IND_MSG;
// The handle and request type have the same numbers as in the status request that answers the
// event; 0x03 differs in meaning, being the WWAN type here and the connection status there.
// apn_type_mask is 8 bytes, so the event is at most 21 + 7 + 11 = 39.
constexpr uint8_t conn_req_tlvs[] = {MAND(0x01), E_U32(ConnReq, conn_handle),
                                     MAND(0x02), E_U32(ConnReq, request_type),
                                     MAND(0x03), E_U32(ConnReq, wwan_type),
                                     OPT(ConnReq, bearer_type, 0x10), E_U32(ConnReq, bearer_type),
                                     OPT_LAST(ConnReq, apn_type_mask, 0x11), E_U64(ConnReq, apn_type_mask)};

using Breach = QMI_LOC_EVENT_GEOFENCE_BREACH_IND_MSG;
// Reports one fence, with the position as an optional 61-byte aggregate. Even when that TLV is
// present, its speed, altitude and heading have inner flags, so a reader checks twice: the flag of
// the TLV, then the one in front of the value.
constexpr uint8_t geofence_breach_tlvs[] = {
    MAND(0x01), E_U32(Breach, geofence_id),
    MAND(0x02), E_U32(Breach, breach_type),
    OPT(Breach, geofence_position, 0x10), E_AGG(Breach, geofence_position, T_GEOFENCE_POSITION),
    OPT_LAST(Breach, breach_confidence, 0x11), E_U32(Breach, breach_confidence)};

using Batched80 = QMI_LOC_EVENT_GEOFENCE_BATCHED_BREACH_IND_MSG;
// Reports many fences with one breach type. Ids come as ranges of 8 bytes (low and high) or as
// single ids of 4, and both lists may be present. A run of 50 consecutive ids costs 8 bytes as a
// range and 200 as single ids. A reader has to go through both lists to find all the fences
// concerned.
constexpr uint8_t geofence_batched_breach_tlvs[] = {
    MAND(0x01), E_U32(Batched80, breach_type),
    OPT(Batched80, geofence_id_continuous_list, 0x10),
    E_AGG_VAR8(Batched80, geofence_id_continuous_list, QMI_LOC_GEOFENCE_ID_LIST_MAX, geofence_id_continuous_list_len,
               T_GEOFENCE_ID_RANGE),
    OPT(Batched80, geofence_id_discrete_list, 0x11),
    E_VAR8(Batched80, geofence_id_discrete_list, QMI_IDL_GENERIC_4_BYTE, QMI_LOC_GEOFENCE_ID_LIST_MAX,
           geofence_id_discrete_list_len),
    OPT(Batched80, geofence_position, 0x12), E_AGG(Batched80, geofence_position, T_GEOFENCE_POSITION),
    OPT(Batched80, breach_confidence, 0x13), E_U32(Batched80, breach_confidence),
    OPT(Batched80, heading_uncertainty, 0x14), E_U32(Batched80, heading_uncertainty),
    OPT(Batched80, dop, 0x15), E_AGG(Batched80, dop, T_DOP),
    OPT(Batched80, ext_dop, 0x16), E_AGG(Batched80, ext_dop, T_EXT_DOP),
    OPT(Batched80, gnss_sv_used_list, 0x17),
    E_VAR8(Batched80, gnss_sv_used_list, QMI_IDL_GENERIC_2_BYTE, QMI_LOC_SV_LIST_MAX, gnss_sv_used_list_len),
    OPT(Batched80, expanded_gnss_sv_used_list, 0x18),
    E_VAR8(Batched80, expanded_gnss_sv_used_list, QMI_IDL_GENERIC_2_BYTE, QMI_LOC_EXPANDED_SV_LIST_MAX,
           expanded_gnss_sv_used_list_len),
    OPT(Batched80, gnss_sv_used_signal_types, 0x19),
    E_VAR8(Batched80, gnss_sv_used_signal_types, QMI_IDL_GENERIC_8_BYTE, QMI_LOC_EXPANDED_SV_LIST_MAX,
           gnss_sv_used_signal_types_len),
    OPT(Batched80, technology_mask, 0x1A), E_U32(Batched80, technology_mask),
    OPT_LAST(Batched80, fix_time, 0x1B), E_U64(Batched80, fix_time)};

using BatchFull = QMI_LOC_EVENT_BATCH_FULL_NOTIFICATION_IND_MSG;
// The batch count is mandatory; batched_position_count is a separate optional number under 0x12.
// The event is 7 bytes at the least and 28 at the most.
constexpr uint8_t batch_full_tlvs[] = {
    MAND(0x01), E_U32(BatchFull, batch_count),
    OPT(BatchFull, batch_type, 0x10), E_U32(BatchFull, batch_type),
    OPT(BatchFull, accumulated_distance, 0x11), E_U32(BatchFull, accumulated_distance),
    OPT_LAST(BatchFull, batched_position_count, 0x12), E_U32(BatchFull, batched_position_count)};

// The whole fix is one mandatory aggregate, 3 + 87 = 90 bytes. With no optional TLVs, the
// valid_fields mask inside the report is what tells which values count.
constexpr uint8_t live_batched_tlvs[] = {
    MAND_LAST(0x01), E_AGG(QMI_LOC_EVENT_LIVE_BATCHED_POSITION_REPORT_IND_MSG, live_batched_report, T_BATCHED_REPORT)};

using ApReq = QMI_LOC_EVENT_INJECT_WIFI_AP_DATA_REQ_IND_MSG;
constexpr uint8_t wifi_ap_data_req_tlvs[] = {OPT_LAST(ApReq, e911_mode, 0x10), E_U8(ApReq, e911_mode)};

using Dbt = QMI_LOC_EVENT_DBT_POSITION_REPORT_IND_MSG;
// Uses the geofence position type for the fix and adds, as optional TLVs, the uncertainties and
// satellite lists which that type lacks. The heading and speed uncertainties belong to values
// inside the aggregate, so they are of use only when the matching inner flag is set.
constexpr uint8_t dbt_position_tlvs[] = {
    MAND(0x01), E_U8(Dbt, req_id),
    MAND(0x02), E_AGG(Dbt, dbt_position, T_GEOFENCE_POSITION),
    MAND(0x03), E_U32(Dbt, position_src),
    OPT(Dbt, heading_unc, 0x10), E_U32(Dbt, heading_unc),
    OPT(Dbt, speed_unc, 0x11), E_U32(Dbt, speed_unc),
    OPT(Dbt, horizontal_confidence, 0x12), E_U8(Dbt, horizontal_confidence),
    OPT(Dbt, vertical_confidence, 0x13), E_U8(Dbt, vertical_confidence),
    OPT(Dbt, dop, 0x14), E_AGG(Dbt, dop, T_DOP),
    OPT(Dbt, gnss_sv_used_list, 0x15),
    E_VAR8(Dbt, gnss_sv_used_list, QMI_IDL_GENERIC_2_BYTE, QMI_LOC_SV_LIST_MAX, gnss_sv_used_list_len),
    OPT(Dbt, position_type, 0x16), E_U32(Dbt, position_type),
    OPT(Dbt, ext_dop, 0x17), E_AGG(Dbt, ext_dop, T_EXT_DOP),
    OPT(Dbt, expanded_gnss_sv_used_list, 0x18),
    E_VAR8(Dbt, expanded_gnss_sv_used_list, QMI_IDL_GENERIC_2_BYTE, QMI_LOC_EXPANDED_SV_LIST_MAX,
           expanded_gnss_sv_used_list_len),
    OPT_LAST(Dbt, gnss_sv_used_signal_types, 0x19),
    E_VAR8(Dbt, gnss_sv_used_signal_types, QMI_IDL_GENERIC_8_BYTE, QMI_LOC_EXPANDED_SV_LIST_MAX,
           gnss_sv_used_signal_types_len)};

// ---------------------------------------------------- response indications

constexpr uint8_t status_tlvs[] = {MAND_LAST(0x01), E_U32(QMI_LOC_STATUS_IND_MSG, status)};
using OptU8 = QMI_LOC_STATUS_OPT_U8_IND_MSG;
// The value goes with a flag, so a failed request can send back its status and nothing more.
// Callers have to test the flag as well as the status before they use the value.
constexpr uint8_t status_opt_u8_tlvs[] = {MAND(0x01), E_U32(OptU8, status), OPT_LAST(OptU8, value, 0x10),
                                          E_U8(OptU8, value)};
using OptU32 = QMI_LOC_STATUS_OPT_U32_IND_MSG;
constexpr uint8_t status_opt_u32_tlvs[] = {MAND(0x01), E_U32(OptU32, status), OPT_LAST(OptU32, value, 0x10),
                                           E_U32(OptU32, value)};
using OptU64 = QMI_LOC_STATUS_OPT_U64_IND_MSG;
constexpr uint8_t status_opt_u64_tlvs[] = {MAND(0x01), E_U32(OptU64, status), OPT_LAST(OptU64, value, 0x10),
                                           E_U64(OptU64, value)};
using OptU32U64 = QMI_LOC_STATUS_OPT_U32_U64_IND_MSG;
// Two optional values with a flag each; either can come without the other. At most 7 + 7 + 11 = 25
// bytes.
constexpr uint8_t status_opt_u32_u64_tlvs[] = {MAND(0x01), E_U32(OptU32U64, status),
                                               OPT(OptU32U64, value, 0x10), E_U32(OptU32U64, value),
                                               OPT_LAST(OptU32U64, value2, 0x11), E_U64(OptU32U64, value2)};
using Opt3U32 = QMI_LOC_STATUS_OPT_3U32_IND_MSG;
constexpr uint8_t status_opt_3u32_tlvs[] = {MAND(0x01), E_U32(Opt3U32, status),
                                            OPT(Opt3U32, value, 0x10), E_U32(Opt3U32, value),
                                            OPT(Opt3U32, value2, 0x11), E_U32(Opt3U32, value2),
                                            OPT_LAST(Opt3U32, value3, 0x12), E_U32(Opt3U32, value3)};

// Size is again the size of the struct, of which 12 bytes do not belong to the payload: the
// status, the flag with its padding, and the length. The variant for 40 bytes so carries up to 28
// and the one for 104 up to 92, which fits the one-byte count. Such a message encodes to at most 7
// + 3 + 1 + (Size - 12) bytes.
template <size_t Size>
constexpr uint8_t status_bytes8_tlvs[] = {
    MAND(0x01), E_U32(QMI_LOC_STATUS_BYTES_IND_MSG<Size>, status),
    OPT_LAST(QMI_LOC_STATUS_BYTES_IND_MSG<Size>, data, 0x10),
    E_VAR8(QMI_LOC_STATUS_BYTES_IND_MSG<Size>, data, QMI_IDL_GENERIC_1_BYTE, Size - 12, data_len)};
// The same layout with a two-byte count, for payloads above 255: the 524 variant holds up to 512
// bytes. The width of the count is part of the wire format, so a size must keep the template it is
// paired with in messages.
template <size_t Size>
constexpr uint8_t status_bytes16_tlvs[] = {
    MAND(0x01), E_U32(QMI_LOC_STATUS_BYTES_IND_MSG<Size>, status),
    OPT_LAST(QMI_LOC_STATUS_BYTES_IND_MSG<Size>, data, 0x10),
    E_VAR16(QMI_LOC_STATUS_BYTES_IND_MSG<Size>, data, QMI_IDL_GENERIC_1_BYTE, Size - 12, data_len)};

using FixCriteria = QMI_LOC_GET_FIX_CRITERIA_IND_MSG;
// Returns what the start request sets, but the TLV numbers are one lower:
// horizontal_accuracy_level is 0x11 there and 0x10 here, and power_mode 0x1A against 0x19. The
// shift comes from fix_recurrence, which takes 0x10 in the request and is absent here. The tables
// can therefore not be shared or copied across.
constexpr uint8_t fix_criteria_tlvs[] = {
    MAND(0x01), E_U32(FixCriteria, status),
    OPT(FixCriteria, horizontal_accuracy_level, 0x10), E_U32(FixCriteria, horizontal_accuracy_level),
    OPT(FixCriteria, intermediate_report_state, 0x11), E_U32(FixCriteria, intermediate_report_state),
    OPT(FixCriteria, min_interval, 0x12), E_U32(FixCriteria, min_interval),
    OPT(FixCriteria, application_id, 0x13), E_AGG(FixCriteria, application_id, T_APPLICATION_ID),
    OPT(FixCriteria, config_altitude_assumed, 0x14), E_U32(FixCriteria, config_altitude_assumed),
    OPT(FixCriteria, min_intermediate_position_report_interval, 0x15),
    E_U32(FixCriteria, min_intermediate_position_report_interval),
    OPT(FixCriteria, position_report_timeout, 0x16), E_U32(FixCriteria, position_report_timeout),
    OPT(FixCriteria, share_position, 0x17), E_U8(FixCriteria, share_position),
    OPT(FixCriteria, report_gnss_only_position, 0x18), E_U8(FixCriteria, report_gnss_only_position),
    OPT_LAST(FixCriteria, power_mode, 0x19), E_U32(FixCriteria, power_mode)};

using PartInd = QMI_LOC_INJECT_PREDICTED_ORBITS_DATA_IND_MSG;
// The indication to request 0x35. part_num is optional and two bytes wide, as in the request, so a
// sender can match the answer to the part it sent.
constexpr uint8_t orbits_part_tlvs[] = {MAND(0x01), E_U32(PartInd, status), OPT_LAST(PartInd, part_num, 0x10),
                                        E_U16(PartInd, part_num)};

using Source = QMI_LOC_GET_PREDICTED_ORBITS_DATA_SOURCE_IND_MSG;
// Holds the same data as the orbits request event, but there the sizes are mandatory 0x01 and the
// list 0x10; here a status comes first and the two move to 0x10 and 0x11, both optional.
constexpr uint8_t orbits_source_tlvs[] = {
    MAND(0x01), E_U32(Source, status),
    OPT(Source, allowed_sizes, 0x10), E_AGG(Source, allowed_sizes, T_ORBITS_ALLOWED_SIZES),
    OPT_LAST(Source, server_list, 0x11),
    E_AGG_VAR8(Source, server_list.server_list, QMI_LOC_SERVER_LIST_MAX, server_list.server_list_len, T_SERVER_URL)};

using ValidityInd = QMI_LOC_GET_PREDICTED_ORBITS_DATA_VALIDITY_IND_MSG;
constexpr uint8_t orbits_validity_tlvs[] = {MAND(0x01), E_U32(ValidityInd, status),
                                            OPT_LAST(ValidityInd, validity_info, 0x10),
                                            E_AGG(ValidityInd, validity_info, T_ORBITS_VALIDITY)};

using Lock = QMI_LOC_GET_ENGINE_LOCK_IND_MSG;
// In the set request the lock type is mandatory and the options begin with the subscription at
// 0x10. Here the lock type is optional and takes 0x10 itself, which moves the subscription to 0x11
// and the configuration to 0x12.
constexpr uint8_t engine_lock_tlvs[] = {MAND(0x01), E_U32(Lock, status),
                                        OPT(Lock, lock_type, 0x10), E_U32(Lock, lock_type),
                                        OPT(Lock, subscription, 0x11), E_U32(Lock, subscription),
                                        OPT_LAST(Lock, lock_config, 0x12), E_U64(Lock, lock_config)};

using GetServer = QMI_LOC_GET_SERVER_IND_MSG;
// The server type is mandatory next to the status, so a failed request still reports which server
// it was about. The address TLVs keep the numbers of the set request, 0x10 to 0x12.
constexpr uint8_t get_server_tlvs[] = {
    MAND(0x01), E_U32(GetServer, status),
    MAND(0x02), E_U32(GetServer, server_type),
    OPT(GetServer, ipv4_addr, 0x10), E_AGG(GetServer, ipv4_addr, T_IPV4),
    OPT(GetServer, ipv6_addr, 0x11), E_AGG(GetServer, ipv6_addr, T_IPV6),
    OPT_LAST(GetServer, url_addr, 0x12), E_STR(GetServer, url_addr, QMI_LOC_SERVER_ADDR_MAX)};

using SensorControlInd = QMI_LOC_GET_SENSOR_CONTROL_CONFIG_IND_MSG;
// The offsets go through the config member, so the decoded settings form a complete request struct
// that can be changed and sent back. The flags travel inside config too and decide which values
// such a request would contain.
constexpr uint8_t sensor_control_ind_tlvs[] = {
    MAND(0x01), E_U32(SensorControlInd, status),
    OPT(SensorControlInd, config.sensors_usage, 0x10), E_U32(SensorControlInd, config.sensors_usage),
    OPT_LAST(SensorControlInd, config.sensor_provider, 0x11), E_U32(SensorControlInd, config.sensor_provider)};

using PerfInd = QMI_LOC_GET_SENSOR_PERFORMANCE_CONFIG_IND_MSG;
// The optional rows mirror the set request number for number; a row added to one table needs the
// same row in the other. The leading status brings the maximum from 42 to 49 bytes.
constexpr uint8_t sensor_perf_ind_tlvs[] = {
    MAND(0x01), E_U32(PerfInd, status),
    OPT(PerfInd, config.performance_control_mode, 0x10), E_U32(PerfInd, config.performance_control_mode),
    OPT(PerfInd, config.accel_sampling_spec, 0x11), E_AGG(PerfInd, config.accel_sampling_spec, T_SENSOR_SAMPLING),
    OPT(PerfInd, config.gyro_sampling_spec, 0x12), E_AGG(PerfInd, config.gyro_sampling_spec, T_SENSOR_SAMPLING),
    OPT(PerfInd, config.algorithm_config, 0x13), E_U32(PerfInd, config.algorithm_config),
    OPT(PerfInd, config.accel_sampling_spec_high, 0x14),
    E_AGG(PerfInd, config.accel_sampling_spec_high, T_SENSOR_SAMPLING),
    OPT_LAST(PerfInd, config.gyro_sampling_spec_high, 0x15),
    E_AGG(PerfInd, config.gyro_sampling_spec_high, T_SENSOR_SAMPLING)};

using GfResult = QMI_LOC_GEOFENCE_RESULT_IND_MSG;
// Shared by the indications for adding and deleting a fence (0x63 and 0x64). Both ids are
// optional, so after a failure there may be no geofence id to read; the transaction id is the one
// to match against the request.
constexpr uint8_t geofence_result_tlvs[] = {MAND(0x01), E_U32(GfResult, status),
                                            OPT(GfResult, transaction_id, 0x10), E_U32(GfResult, transaction_id),
                                            OPT_LAST(GfResult, geofence_id, 0x11), E_U32(GfResult, geofence_id)};

using Best = QMI_LOC_GET_BEST_AVAILABLE_POSITION_IND_MSG;
// Similar in content to the position report but numbered on its own: the transaction id takes 0x10
// and moves latitude to 0x11 and longitude to 0x12. It has separate confidences for the circle and
// the ellipse where the report has one, and its last TLV is a mask, not an array. Code for one
// message cannot assume the flags or the order of the other.
constexpr uint8_t best_position_tlvs[] = {
    MAND(0x01), E_U32(Best, status),
    OPT(Best, transaction_id, 0x10), E_U32(Best, transaction_id),
    OPT(Best, latitude, 0x11), E_U64(Best, latitude),
    OPT(Best, longitude, 0x12), E_U64(Best, longitude),
    OPT(Best, horizontal_uncertainty_circular, 0x13), E_U32(Best, horizontal_uncertainty_circular),
    OPT(Best, altitude_wrt_ellipsoid, 0x14), E_U32(Best, altitude_wrt_ellipsoid),
    OPT(Best, vertical_uncertainty, 0x15), E_U32(Best, vertical_uncertainty),
    OPT(Best, timestamp_utc, 0x16), E_U64(Best, timestamp_utc),
    OPT(Best, time_uncertainty, 0x17), E_U32(Best, time_uncertainty),
    OPT(Best, horizontal_uncertainty_ellipse_semi_minor, 0x18),
    E_U32(Best, horizontal_uncertainty_ellipse_semi_minor),
    OPT(Best, horizontal_uncertainty_ellipse_semi_major, 0x19),
    E_U32(Best, horizontal_uncertainty_ellipse_semi_major),
    OPT(Best, horizontal_uncertainty_ellipse_orient_azimuth, 0x1A),
    E_U32(Best, horizontal_uncertainty_ellipse_orient_azimuth),
    OPT(Best, horizontal_circular_confidence, 0x1B), E_U8(Best, horizontal_circular_confidence),
    OPT(Best, horizontal_ellipse_confidence, 0x1C), E_U8(Best, horizontal_ellipse_confidence),
    OPT(Best, horizontal_reliability, 0x1D), E_U32(Best, horizontal_reliability),
    OPT(Best, horizontal_speed, 0x1E), E_U32(Best, horizontal_speed),
    OPT(Best, horizontal_speed_unc, 0x1F), E_U32(Best, horizontal_speed_unc),
    OPT(Best, altitude_wrt_mean_sea_level, 0x20), E_U32(Best, altitude_wrt_mean_sea_level),
    OPT(Best, vertical_confidence, 0x21), E_U8(Best, vertical_confidence),
    OPT(Best, vertical_reliability, 0x22), E_U32(Best, vertical_reliability),
    OPT(Best, vertical_speed, 0x23), E_U32(Best, vertical_speed),
    OPT(Best, vertical_speed_unc, 0x24), E_U32(Best, vertical_speed_unc),
    OPT(Best, heading, 0x25), E_U32(Best, heading),
    OPT(Best, heading_unc, 0x26), E_U32(Best, heading_unc),
    OPT(Best, magnetic_deviation, 0x27), E_U32(Best, magnetic_deviation),
    OPT(Best, technology_mask, 0x28), E_U32(Best, technology_mask),
    OPT(Best, dop, 0x29), E_AGG(Best, dop, T_DOP),
    OPT(Best, gps_time, 0x2A), E_AGG(Best, gps_time, T_GPS_TIME),
    OPT(Best, time_src, 0x2B), E_U32(Best, time_src),
    OPT(Best, sensor_data_usage, 0x2C), E_AGG(Best, sensor_data_usage, T_SENSOR_USAGE),
    OPT(Best, gnss_sv_used_list, 0x2D),
    E_VAR8(Best, gnss_sv_used_list, QMI_IDL_GENERIC_2_BYTE, QMI_LOC_SV_LIST_MAX, gnss_sv_used_list_len),
    OPT(Best, ext_dop, 0x2E), E_AGG(Best, ext_dop, T_EXT_DOP),
    OPT(Best, expanded_gnss_sv_used_list, 0x2F),
    E_VAR8(Best, expanded_gnss_sv_used_list, QMI_IDL_GENERIC_2_BYTE, QMI_LOC_EXPANDED_SV_LIST_MAX,
           expanded_gnss_sv_used_list_len),
    OPT(Best, gnss_sv_used_signal_types, 0x30),
    E_VAR8(Best, gnss_sv_used_signal_types, QMI_IDL_GENERIC_8_BYTE, QMI_LOC_EXPANDED_SV_LIST_MAX,
           gnss_sv_used_signal_types_len),
    OPT_LAST(Best, spoof_report_mask, 0x31), E_U32(Best, spoof_report_mask)};

using BatchSizeInd = QMI_LOC_GET_BATCH_SIZE_IND_MSG;
// The three values are mandatory, so a batch size is present even when the status reports a
// failure; the status has to be checked first. The length is 3 * 7 = 21 bytes.
constexpr uint8_t batch_size_ind_tlvs[] = {MAND(0x01), E_U32(BatchSizeInd, status),
                                           MAND(0x02), E_U32(BatchSizeInd, transaction_id),
                                           MAND_LAST(0x03), E_U32(BatchSizeInd, batch_size)};

using ReadInd = QMI_LOC_READ_FROM_BATCH_IND_MSG;
// number_of_entries is a value of its own and does not control the array; how many reports were
// decoded is given by batched_reports_len. Each report adds 87 bytes, so ten of them take 3 + 1 +
// 870 = 874 bytes. Neither TLV need be present.
constexpr uint8_t read_from_batch_ind_tlvs[] = {
    MAND(0x01), E_U32(ReadInd, status),
    MAND(0x02), E_U32(ReadInd, transaction_id),
    OPT(ReadInd, number_of_entries, 0x10), E_U32(ReadInd, number_of_entries),
    OPT_LAST(ReadInd, batched_reports, 0x11),
    E_AGG_VAR8(ReadInd, batched_reports, QMI_LOC_BATCH_READ_MAX, batched_reports_len, T_BATCHED_REPORT)};

using OrbitsDataInd = QMI_LOC_INJECT_ORBITS_DATA_IND_MSG;
// The answer to a part sent with request 0xA7. total_parts is four bytes here but two in the
// request, while part_num is two in both, so the structs cannot be copied member by member as raw
// memory.
constexpr uint8_t inject_orbits_ind_tlvs[] = {MAND(0x01), E_U32(OrbitsDataInd, status),
                                              OPT(OrbitsDataInd, part_num, 0x10), E_U16(OrbitsDataInd, part_num),
                                              OPT(OrbitsDataInd, total_parts, 0x11), E_U32(OrbitsDataInd, total_parts),
                                              OPT_LAST(OrbitsDataInd, received_size, 0x12),
                                              E_U32(OrbitsDataInd, received_size)};

using Feature = QMI_LOC_GET_SUPPORTED_FEATURE_IND_MSG;
// The feature bytes are mandatory: with nothing to report the TLV still arrives with a count of 0,
// and the shortest message is 7 + 4 = 11 bytes. The longest is 7 + 3 + 1 + 100 = 111.
constexpr uint8_t supported_feature_tlvs[] = {
    MAND(0x01), E_U32(Feature, status),
    MAND_LAST(0x02), E_VAR8(Feature, feature, QMI_IDL_GENERIC_1_BYTE, 100, feature_len)};

using OrbitsInfo = QMI_LOC_QUERY_ORBITS_INFO_IND_MSG;
// Two server lists can arrive: one inside the mandatory configuration aggregate and one as the
// optional TLV 0x10. They have separate counts, and just the second has a flag.
constexpr uint8_t query_orbits_info_tlvs[] = {
    MAND(0x01), E_U32(OrbitsInfo, status),
    MAND(0x02), E_AGG(OrbitsInfo, config, T_ORBITS_CONFIG),
    OPT_LAST(OrbitsInfo, ntp_servers, 0x10),
    E_AGG_VAR8(OrbitsInfo, ntp_servers.server_list, QMI_LOC_SERVER_LIST_MAX, ntp_servers.server_list_len,
               T_SERVER_URL)};

// ------------------------------------------------------- message descriptors

enum MessageIndex : uint16_t {
    // Position 0 is the message without a payload. The enumerators are positions in messages and
    // in loc_messages, and the message tables store them as layout numbers. As with the types, a
    // new layout goes to the same place in the enum and in the array.
    M_NONE,
    M_U8,
    M_U8_OPT_U8,
    M_U32,
    M_U32_U32,
    M_U32_OPT_U32,
    M_U32_OPT_U64,
    M_BYTES_24,
    M_BYTES_32,
    M_BYTES_1032,
    M_BYTES_1592,
    M_BYTES_1888,
    M_BYTES_3312,
    M_SET_ENGINE_LOCK,
    M_REG_EVENTS,
    M_START,
    M_NI_USER_RESPONSE,
    M_INJECT_ORBITS,
    M_INJECT_UTC_TIME,
    M_INJECT_POSITION,
    M_SET_SERVER,
    M_INJECT_WIFI_POSITION,
    M_CONN_STATUS,
    M_PROTOCOL_CONFIG,
    M_SENSOR_CONTROL,
    M_SENSOR_PROPERTIES,
    M_SENSOR_PERF,
    M_SUPL_CERT,
    M_DELETE_SUPL_CERT,
    M_ADD_GEOFENCE,
    M_DELETE_GEOFENCE,
    M_GSM_CELL,
    M_GEOFENCE_ENGINE_CONFIG,
    M_GET_BATCH_SIZE,
    M_START_BATCHING,
    M_READ_FROM_BATCH,
    M_STOP_BATCHING,
    M_WIFI_AP_DATA,
    M_WIFI_ATTACHMENT,
    M_PREMIUM,
    M_START_DBT,
    M_DELETE_GNSS_DATA,
    M_GENERIC_RESP,
    M_POSITION_REPORT,
    M_SV_INFO,
    M_NMEA,
    M_NI_NOTIFY,
    M_INJECT_TIME_REQ,
    M_INJECT_ORBITS_REQ,
    M_INJECT_POSITION_REQ,
    M_WIFI_REQ,
    M_SENSOR_READY,
    M_CONN_REQ,
    M_GEOFENCE_BREACH,
    M_GEOFENCE_BATCHED_BREACH,
    M_BATCH_FULL,
    M_LIVE_BATCHED,
    M_WIFI_AP_DATA_REQ,
    M_DBT_POSITION,
    M_STATUS,
    M_STATUS_OPT_U8,
    M_STATUS_OPT_U32,
    M_STATUS_OPT_U64,
    M_STATUS_OPT_U32_U64,
    M_STATUS_OPT_3U32,
    M_STATUS_BYTES_40,
    M_STATUS_BYTES_72,
    M_STATUS_BYTES_84,
    M_STATUS_BYTES_96,
    M_STATUS_BYTES_104,
    M_STATUS_BYTES_524,
    M_FIX_CRITERIA,
    M_ORBITS_PART,
    M_ORBITS_SOURCE,
    M_ORBITS_VALIDITY,
    M_ENGINE_LOCK,
    M_GET_SERVER,
    M_SENSOR_CONTROL_IND,
    M_SENSOR_PERF_IND,
    M_GEOFENCE_RESULT,
    M_BEST_POSITION,
    M_BATCH_SIZE_IND,
    M_READ_FROM_BATCH_IND,
    M_INJECT_ORBITS_IND,
    M_SUPPORTED_FEATURE,
    M_QUERY_ORBITS_INFO,
    // Gives the length of loc_messages and the number of messages that loc_type_table reports to
    // the codec, so it has to follow the final layout.
    M_COUNT
};

// Joins what two places need: the codec gets desc through loc_messages, and the message tables get
// max_len through ENTRY. Keeping both in one row means that a layout and its length cannot drift
// apart.
struct Message {
    qmi_idl_message_desc desc;
    uint16_t max_len;
};

// T must be the struct that the offsets in tlvs were taken from; the macro cannot check it. MaxLen
// adds up the TLVs with arrays and strings at their limits and resolves nested types through
// loc_types. As messages is constexpr, this happens during compilation and costs nothing at run
// time.
#define MSG(T, tlvs) Message{{sizeof(T), 0, tlvs}, MaxLen(tlvs, loc_types)}

// The first row has size 0, no table and length 0: it is what ENTRY picks up for requests without
// a payload. The generic response is the one layout whose length is written by hand, because its
// type is not in loc_types: a 3-byte header plus two 2-byte codes is 7. For the templates, the
// number has to agree between the struct and the table.
constexpr Message messages[] = {
    {{0, 0, nullptr}, 0},
    MSG(QMI_LOC_U8_MSG, u8_tlvs),
    MSG(QMI_LOC_U8_OPT_U8_MSG, u8_opt_u8_tlvs),
    MSG(QMI_LOC_U32_MSG, u32_tlvs),
    MSG(QMI_LOC_U32_U32_MSG, u32_u32_tlvs),
    MSG(QMI_LOC_U32_OPT_U32_MSG, u32_opt_u32_tlvs),
    MSG(QMI_LOC_U32_OPT_U64_MSG, u32_opt_u64_tlvs),
    MSG(QMI_LOC_BYTES_MSG<24>, bytes_tlvs<24>),
    MSG(QMI_LOC_BYTES_MSG<32>, bytes_tlvs<32>),
    MSG(QMI_LOC_BYTES_MSG<1032>, bytes_tlvs<1032>),
    MSG(QMI_LOC_BYTES_MSG<1592>, bytes_tlvs<1592>),
    MSG(QMI_LOC_BYTES_MSG<1888>, bytes_tlvs<1888>),
    MSG(QMI_LOC_BYTES_MSG<3312>, bytes_tlvs<3312>),
    MSG(QMI_LOC_SET_ENGINE_LOCK_REQ_MSG, set_engine_lock_tlvs),
    MSG(QMI_LOC_REG_EVENTS_REQ_MSG, reg_events_tlvs),
    MSG(QMI_LOC_START_REQ_MSG, start_tlvs),
    MSG(QMI_LOC_NI_USER_RESPONSE_REQ_MSG, ni_user_response_tlvs),
    MSG(QMI_LOC_INJECT_ORBITS_DATA_REQ_MSG, inject_orbits_tlvs),
    MSG(QMI_LOC_INJECT_UTC_TIME_REQ_MSG, inject_utc_time_tlvs),
    MSG(QMI_LOC_INJECT_POSITION_REQ_MSG, inject_position_tlvs),
    MSG(QMI_LOC_SET_SERVER_REQ_MSG, set_server_tlvs),
    MSG(QMI_LOC_INJECT_WIFI_POSITION_REQ_MSG, inject_wifi_position_tlvs),
    MSG(QMI_LOC_INFORM_LOCATION_SERVER_CONN_STATUS_REQ_MSG, conn_status_tlvs),
    MSG(QMI_LOC_SET_PROTOCOL_CONFIG_PARAMETERS_REQ_MSG, protocol_config_tlvs),
    MSG(QMI_LOC_SENSOR_CONTROL_CONFIG, sensor_control_tlvs),
    MSG(QMI_LOC_SET_SENSOR_PROPERTIES_REQ_MSG, sensor_properties_tlvs),
    MSG(QMI_LOC_SENSOR_PERFORMANCE_CONFIG, sensor_perf_tlvs),
    MSG(QMI_LOC_INJECT_SUPL_CERTIFICATE_REQ_MSG, supl_cert_tlvs),
    MSG(QMI_LOC_DELETE_SUPL_CERTIFICATE_REQ_MSG, delete_supl_cert_tlvs),
    MSG(QMI_LOC_ADD_CIRCULAR_GEOFENCE_REQ_MSG, add_geofence_tlvs),
    MSG(QMI_LOC_DELETE_GEOFENCE_REQ_MSG, delete_geofence_tlvs),
    MSG(QMI_LOC_INJECT_GSM_CELL_INFO_REQ_MSG, gsm_cell_tlvs),
    MSG(QMI_LOC_SET_GEOFENCE_ENGINE_CONFIG_REQ_MSG, geofence_engine_config_tlvs),
    MSG(QMI_LOC_GET_BATCH_SIZE_REQ_MSG, get_batch_size_tlvs),
    MSG(QMI_LOC_START_BATCHING_REQ_MSG, start_batching_tlvs),
    MSG(QMI_LOC_READ_FROM_BATCH_REQ_MSG, read_from_batch_tlvs),
    MSG(QMI_LOC_STOP_BATCHING_REQ_MSG, stop_batching_tlvs),
    MSG(QMI_LOC_INJECT_WIFI_AP_DATA_REQ_MSG, inject_wifi_ap_data_tlvs),
    MSG(QMI_LOC_NOTIFY_WIFI_ATTACHMENT_STATUS_REQ_MSG, wifi_attachment_tlvs),
    MSG(QMI_LOC_SET_PREMIUM_SERVICES_CONFIG_REQ_MSG, premium_tlvs),
    MSG(QMI_LOC_START_DBT_REQ_MSG, start_dbt_tlvs),
    MSG(QMI_LOC_DELETE_GNSS_SERVICE_DATA_REQ_MSG, delete_gnss_data_tlvs),
    Message{{sizeof(QMI_LOC_GENERIC_RESP_MSG), 0, generic_resp_tlvs}, 7},
    MSG(QMI_LOC_EVENT_POSITION_REPORT_IND_MSG, position_report_tlvs),
    MSG(QMI_LOC_EVENT_GNSS_SV_INFO_IND_MSG, sv_info_tlvs),
    MSG(QMI_LOC_EVENT_NMEA_IND_MSG, nmea_tlvs),
    MSG(QMI_LOC_EVENT_NI_NOTIFY_VERIFY_REQ_IND_MSG, ni_notify_tlvs),
    MSG(QMI_LOC_EVENT_INJECT_TIME_REQ_IND_MSG, inject_time_req_tlvs),
    MSG(QMI_LOC_EVENT_INJECT_PREDICTED_ORBITS_REQ_IND_MSG, inject_orbits_req_tlvs),
    MSG(QMI_LOC_EVENT_INJECT_POSITION_REQ_IND_MSG, inject_position_req_tlvs),
    MSG(QMI_LOC_EVENT_WIFI_REQ_IND_MSG, wifi_req_tlvs),
    MSG(QMI_LOC_EVENT_SENSOR_STREAMING_READY_IND_MSG, sensor_ready_tlvs),
    MSG(QMI_LOC_EVENT_LOCATION_SERVER_CONNECTION_REQ_IND_MSG, conn_req_tlvs),
    MSG(QMI_LOC_EVENT_GEOFENCE_BREACH_IND_MSG, geofence_breach_tlvs),
    MSG(QMI_LOC_EVENT_GEOFENCE_BATCHED_BREACH_IND_MSG, geofence_batched_breach_tlvs),
    MSG(QMI_LOC_EVENT_BATCH_FULL_NOTIFICATION_IND_MSG, batch_full_tlvs),
    MSG(QMI_LOC_EVENT_LIVE_BATCHED_POSITION_REPORT_IND_MSG, live_batched_tlvs),
    MSG(QMI_LOC_EVENT_INJECT_WIFI_AP_DATA_REQ_IND_MSG, wifi_ap_data_req_tlvs),
    MSG(QMI_LOC_EVENT_DBT_POSITION_REPORT_IND_MSG, dbt_position_tlvs),
    MSG(QMI_LOC_STATUS_IND_MSG, status_tlvs),
    MSG(QMI_LOC_STATUS_OPT_U8_IND_MSG, status_opt_u8_tlvs),
    MSG(QMI_LOC_STATUS_OPT_U32_IND_MSG, status_opt_u32_tlvs),
    MSG(QMI_LOC_STATUS_OPT_U64_IND_MSG, status_opt_u64_tlvs),
    MSG(QMI_LOC_STATUS_OPT_U32_U64_IND_MSG, status_opt_u32_u64_tlvs),
    MSG(QMI_LOC_STATUS_OPT_3U32_IND_MSG, status_opt_3u32_tlvs),
    MSG(QMI_LOC_STATUS_BYTES_IND_MSG<40>, status_bytes8_tlvs<40>),
    MSG(QMI_LOC_STATUS_BYTES_IND_MSG<72>, status_bytes8_tlvs<72>),
    MSG(QMI_LOC_STATUS_BYTES_IND_MSG<84>, status_bytes8_tlvs<84>),
    MSG(QMI_LOC_STATUS_BYTES_IND_MSG<96>, status_bytes8_tlvs<96>),
    MSG(QMI_LOC_STATUS_BYTES_IND_MSG<104>, status_bytes8_tlvs<104>),
    MSG(QMI_LOC_STATUS_BYTES_IND_MSG<524>, status_bytes16_tlvs<524>),
    MSG(QMI_LOC_GET_FIX_CRITERIA_IND_MSG, fix_criteria_tlvs),
    MSG(QMI_LOC_INJECT_PREDICTED_ORBITS_DATA_IND_MSG, orbits_part_tlvs),
    MSG(QMI_LOC_GET_PREDICTED_ORBITS_DATA_SOURCE_IND_MSG, orbits_source_tlvs),
    MSG(QMI_LOC_GET_PREDICTED_ORBITS_DATA_VALIDITY_IND_MSG, orbits_validity_tlvs),
    MSG(QMI_LOC_GET_ENGINE_LOCK_IND_MSG, engine_lock_tlvs),
    MSG(QMI_LOC_GET_SERVER_IND_MSG, get_server_tlvs),
    MSG(QMI_LOC_GET_SENSOR_CONTROL_CONFIG_IND_MSG, sensor_control_ind_tlvs),
    MSG(QMI_LOC_GET_SENSOR_PERFORMANCE_CONFIG_IND_MSG, sensor_perf_ind_tlvs),
    MSG(QMI_LOC_GEOFENCE_RESULT_IND_MSG, geofence_result_tlvs),
    MSG(QMI_LOC_GET_BEST_AVAILABLE_POSITION_IND_MSG, best_position_tlvs),
    MSG(QMI_LOC_GET_BATCH_SIZE_IND_MSG, batch_size_ind_tlvs),
    MSG(QMI_LOC_READ_FROM_BATCH_IND_MSG, read_from_batch_ind_tlvs),
    MSG(QMI_LOC_INJECT_ORBITS_DATA_IND_MSG, inject_orbits_ind_tlvs),
    MSG(QMI_LOC_GET_SUPPORTED_FEATURE_IND_MSG, supported_feature_tlvs),
    MSG(QMI_LOC_QUERY_ORBITS_INFO_IND_MSG, query_orbits_info_tlvs),
};
// Guards against a missing or surplus row. A swap of two rows passes, and would give a message id
// the layout of another message.
static_assert(std::size(messages) == M_COUNT);

// The codec's view: descriptors only.
template <size_t... I>
constexpr auto Descriptors(std::index_sequence<I...>) {
    // Expands to messages[0].desc, messages[1].desc and so on, which strips max_len and leaves the
    // descriptors next to each other as the codec needs them. The order is unchanged, so a
    // MessageIndex works in both arrays.
    return std::array<qmi_idl_message_desc, sizeof...(I)>{messages[I].desc...};
}
constexpr auto loc_messages = Descriptors(std::make_index_sequence<M_COUNT>());

// ------------------------------------------------------------ message tables

#define ENTRY(id, m) qmi_idl_message_table_entry{(id), (m), messages[m].max_len}

// Ids stand in ascending order with gaps; 0x24 to 0x31, for instance, are missing because they are
// used for events alone. ENTRY copies the length from the layout, so ENTRY(0x20, M_U32) becomes id
// 0x20, layout 3, at most 7 bytes. M_NONE is a real row: the request exists and has no payload,
// whereas an id not listed has no request in this service.
constexpr qmi_idl_message_table_entry requests[] = {
    ENTRY(0x1E, M_NONE), ENTRY(0x1F, M_NONE), ENTRY(0x20, M_U32), ENTRY(0x21, M_REG_EVENTS),
    ENTRY(0x22, M_START), ENTRY(0x23, M_U8),
    ENTRY(0x32, M_NONE), ENTRY(0x33, M_NONE), ENTRY(0x34, M_NI_USER_RESPONSE), ENTRY(0x35, M_INJECT_ORBITS),
    ENTRY(0x36, M_NONE), ENTRY(0x37, M_NONE), ENTRY(0x38, M_INJECT_UTC_TIME), ENTRY(0x39, M_INJECT_POSITION),
    ENTRY(0x3A, M_SET_ENGINE_LOCK), ENTRY(0x3B, M_NONE), ENTRY(0x3C, M_U8_OPT_U8), ENTRY(0x3D, M_NONE),
    ENTRY(0x3E, M_U32), ENTRY(0x3F, M_NONE), ENTRY(0x40, M_U8), ENTRY(0x41, M_NONE),
    ENTRY(0x42, M_SET_SERVER), ENTRY(0x43, M_NONE), ENTRY(0x44, M_BYTES_1888), ENTRY(0x45, M_U8),
    ENTRY(0x46, M_NONE), ENTRY(0x47, M_INJECT_WIFI_POSITION), ENTRY(0x48, M_U32), ENTRY(0x49, M_NONE),
    ENTRY(0x4A, M_U32_OPT_U32), ENTRY(0x4B, M_NONE), ENTRY(0x4C, M_U8_OPT_U8), ENTRY(0x4D, M_BYTES_3312),
    ENTRY(0x4E, M_U32_OPT_U32), ENTRY(0x4F, M_U32_U32), ENTRY(0x50, M_NONE), ENTRY(0x51, M_U32_OPT_U32),
    ENTRY(0x52, M_NONE), ENTRY(0x53, M_CONN_STATUS), ENTRY(0x54, M_PROTOCOL_CONFIG), ENTRY(0x55, M_U32_U32),
    ENTRY(0x56, M_SENSOR_CONTROL), ENTRY(0x57, M_NONE), ENTRY(0x58, M_SENSOR_PROPERTIES), ENTRY(0x59, M_U32),
    ENTRY(0x5A, M_SENSOR_PERF), ENTRY(0x5B, M_NONE), ENTRY(0x5C, M_SUPL_CERT), ENTRY(0x5D, M_DELETE_SUPL_CERT),
    ENTRY(0x5E, M_U32_U32), ENTRY(0x5F, M_U32),
    ENTRY(0x63, M_ADD_GEOFENCE), ENTRY(0x64, M_DELETE_GEOFENCE), ENTRY(0x65, M_U32_U32), ENTRY(0x66, M_BYTES_24),
    ENTRY(0x67, M_U32), ENTRY(0x68, M_U32_OPT_U64), ENTRY(0x69, M_U32), ENTRY(0x6A, M_GSM_CELL),
    ENTRY(0x6B, M_BYTES_1032), ENTRY(0x6C, M_NONE),
    ENTRY(0x6F, M_BYTES_32), ENTRY(0x70, M_NONE), ENTRY(0x71, M_NONE), ENTRY(0x72, M_NONE),
    ENTRY(0x73, M_GEOFENCE_ENGINE_CONFIG), ENTRY(0x74, M_U32), ENTRY(0x75, M_GET_BATCH_SIZE),
    ENTRY(0x76, M_START_BATCHING),
    ENTRY(0x79, M_READ_FROM_BATCH), ENTRY(0x7A, M_STOP_BATCHING), ENTRY(0x7B, M_U32_OPT_U32),
    ENTRY(0x7D, M_WIFI_AP_DATA), ENTRY(0x7E, M_WIFI_ATTACHMENT), ENTRY(0x7F, M_U32),
    ENTRY(0x82, M_NONE), ENTRY(0x83, M_NONE), ENTRY(0x84, M_PREMIUM), ENTRY(0x85, M_U32),
    ENTRY(0x88, M_NONE), ENTRY(0x89, M_NONE), ENTRY(0x8A, M_NONE), ENTRY(0x8B, M_NONE),
    ENTRY(0x8D, M_NONE), ENTRY(0x8E, M_NONE), ENTRY(0x8F, M_NONE),
    ENTRY(0x92, M_START_DBT),
    ENTRY(0x95, M_U8), ENTRY(0x96, M_NONE),
    ENTRY(0x99, M_NONE), ENTRY(0x9A, M_NONE), ENTRY(0x9B, M_NONE),
    ENTRY(0x9D, M_NONE), ENTRY(0x9E, M_NONE), ENTRY(0x9F, M_NONE), ENTRY(0xA0, M_NONE), ENTRY(0xA1, M_NONE),
    ENTRY(0xA2, M_NONE),
    ENTRY(0xA6, M_DELETE_GNSS_DATA), ENTRY(0xA7, M_INJECT_ORBITS), ENTRY(0xA8, M_NONE), ENTRY(0xA9, M_NONE),
    ENTRY(0xAA, M_NONE),
    ENTRY(0xAD, M_BYTES_1592), ENTRY(0xAE, M_NONE), ENTRY(0xAF, M_NONE), ENTRY(0xB0, M_U32), ENTRY(0xB1, M_NONE),
    ENTRY(0xB2, M_NONE),
    ENTRY(0xB4, M_NONE), ENTRY(0xB5, M_NONE), ENTRY(0xB6, M_NONE), ENTRY(0xB7, M_NONE), ENTRY(0xB8, M_NONE),
    ENTRY(0xBA, M_U32),
    ENTRY(0xBC, M_NONE), ENTRY(0xBD, M_NONE), ENTRY(0xBE, M_NONE), ENTRY(0xBF, M_NONE),
    ENTRY(0xC1, M_NONE), ENTRY(0xC2, M_NONE), ENTRY(0xC4, M_NONE),
    ENTRY(0xCA, M_NONE), ENTRY(0xCB, M_NONE), ENTRY(0xCC, M_NONE),
};
// A check against a row lost or added by mistake; it has to be changed together with the table. It
// does not notice a duplicate id.
static_assert(std::size(requests) == 126);

// Every response is the generic one, with the request's id.
template <size_t... I>
constexpr auto Responses(std::index_sequence<I...>) {
    // Takes just the id from each request row and pairs it with the generic layout, so the result
    // has the same length and order as requests. Request 0x22 becomes id 0x22 with a maximum of 7
    // bytes. A new request gets its response without a further edit.
    return std::array<qmi_idl_message_table_entry, sizeof...(I)>{
        ENTRY(requests[I].msg_id, M_GENERIC_RESP)...};
}
constexpr auto responses = Responses(std::make_index_sequence<std::size(requests)>());

// Indications: the events and the response indications with a layout of
// their own; every other id carries the LOC status alone.
constexpr qmi_idl_message_table_entry special_indications[] = {
    ENTRY(0x24, M_POSITION_REPORT), ENTRY(0x25, M_SV_INFO), ENTRY(0x26, M_NMEA), ENTRY(0x27, M_NI_NOTIFY),
    ENTRY(0x28, M_INJECT_TIME_REQ), ENTRY(0x29, M_INJECT_ORBITS_REQ), ENTRY(0x2A, M_INJECT_POSITION_REQ),
    ENTRY(0x2B, M_U32), ENTRY(0x2C, M_STATUS_OPT_U8), ENTRY(0x2D, M_WIFI_REQ), ENTRY(0x2E, M_SENSOR_READY),
    ENTRY(0x2F, M_U32), ENTRY(0x30, M_U8), ENTRY(0x31, M_CONN_REQ),
    ENTRY(0x32, M_STATUS_BYTES_524), ENTRY(0x33, M_FIX_CRITERIA), ENTRY(0x35, M_ORBITS_PART),
    ENTRY(0x36, M_ORBITS_SOURCE), ENTRY(0x37, M_ORBITS_VALIDITY), ENTRY(0x3B, M_ENGINE_LOCK),
    ENTRY(0x3D, M_STATUS_OPT_U8), ENTRY(0x3F, M_STATUS_OPT_U32), ENTRY(0x41, M_STATUS_OPT_U8),
    ENTRY(0x43, M_GET_SERVER), ENTRY(0x46, M_STATUS_OPT_U8), ENTRY(0x49, M_STATUS_OPT_U64),
    ENTRY(0x4B, M_STATUS_OPT_U32), ENTRY(0x4D, M_STATUS_OPT_U32_U64), ENTRY(0x50, M_STATUS_OPT_U64),
    ENTRY(0x52, M_STATUS_OPT_U32), ENTRY(0x54, M_STATUS_OPT_U64), ENTRY(0x55, M_STATUS_BYTES_96),
    ENTRY(0x57, M_SENSOR_CONTROL_IND), ENTRY(0x58, M_STATUS_OPT_U32), ENTRY(0x59, M_STATUS_BYTES_104),
    ENTRY(0x5A, M_STATUS_OPT_U32), ENTRY(0x5B, M_SENSOR_PERF_IND), ENTRY(0x5E, M_STATUS_OPT_U32),
    ENTRY(0x5F, M_STATUS_OPT_U32), ENTRY(0x60, M_U32_U32), ENTRY(0x61, M_U32), ENTRY(0x62, M_GEOFENCE_BREACH),
    ENTRY(0x63, M_GEOFENCE_RESULT), ENTRY(0x64, M_GEOFENCE_RESULT), ENTRY(0x65, M_STATUS_BYTES_72),
    ENTRY(0x66, M_STATUS_OPT_3U32), ENTRY(0x67, M_BEST_POSITION), ENTRY(0x69, M_STATUS_BYTES_84),
    ENTRY(0x6D, M_STATUS_OPT_U8), ENTRY(0x6E, M_U8), ENTRY(0x73, M_STATUS_OPT_U32), ENTRY(0x74, M_STATUS_BYTES_40),
    ENTRY(0x75, M_BATCH_SIZE_IND), ENTRY(0x76, M_STATUS_OPT_U32), ENTRY(0x77, M_BATCH_FULL),
    ENTRY(0x78, M_LIVE_BATCHED), ENTRY(0x79, M_READ_FROM_BATCH_IND), ENTRY(0x7A, M_STATUS_OPT_U64),
    ENTRY(0x7B, M_STATUS_OPT_U8), ENTRY(0x7C, M_WIFI_AP_DATA_REQ), ENTRY(0x80, M_GEOFENCE_BATCHED_BREACH),
    ENTRY(0x92, M_STATUS_OPT_U8), ENTRY(0x93, M_DBT_POSITION), ENTRY(0x94, M_STATUS_OPT_U8),
    ENTRY(0x95, M_STATUS_OPT_U8), ENTRY(0x9C, M_U32), ENTRY(0xA7, M_INJECT_ORBITS_IND),
    ENTRY(0xA9, M_SUPPORTED_FEATURE), ENTRY(0xAC, M_STATUS_OPT_U32), ENTRY(0xB0, M_QUERY_ORBITS_INFO),
};

// The ranges hold 139, 12 and 18 ids, 169 together. Left out between them are 0xAF, 0xBC and 0xBD,
// which are in the request table and so have a response but no indication; the same goes for the
// requests below 0x24.
constexpr bool IsIndicationId(uint16_t id) {
    return (id >= 0x24 && id <= 0xAE) || (id >= 0xB0 && id <= 0xBB) || (id >= 0xBE && id <= 0xCF);
}

// Goes through the ids in ascending order, so the result is sorted whatever the order of
// special_indications. The array size is a fixed 169 and has to be changed along with the ranges
// in IsIndicationId.
constexpr auto BuildIndications() {
    std::array<qmi_idl_message_table_entry, 169> out{};
    size_t n = 0;
    // The counter is 16 bits wide, matching msg_id, and so can pass 0xFF and end the loop; an
    // 8-bit one would wrap to 0 and never finish.
    for (uint16_t id = 0; id <= 0xFF; ++id) {
        if (!IsIndicationId(id)) continue;
        // Starts from the plain status layout and replaces it when the id has a special row. For
        // 0x34 nothing matches and the status stays; for 0x24 the position report takes its place.
        qmi_idl_message_table_entry e = ENTRY(id, M_STATUS);
        // The search does not stop at a match, so of two rows with the same id the later one wins.
        // A special row whose id lies outside the ranges is never reached and disappears without
        // an error, so a new id has to be covered by IsIndicationId as well.
        for (const auto& s : special_indications)
            if (s.msg_id == id) e = s;
        out[n++] = e;
    }
    // The function runs during compilation, where reaching a throw is not allowed, so too few ids
    // stop the build here. Too many stop it earlier, at the write beyond the end of the array.
    // Nothing is thrown at run time.
    if (n != out.size()) throw "indication id ranges and count disagree";
    return out;
}
// Being constexpr is what forces the evaluation at compile time and with it the count check. The
// first 139 entries are 0x24 to 0xAE, so 0xB0 is at index 139: an index cannot be computed from an
// id by subtraction alone.
constexpr auto indications = BuildIndications();

// ------------------------------------------------------------ the object

extern const qmi_idl_type_table_object loc_type_table;
// Declared before they are defined because the references run in a circle: a table points to its
// list of referenced tables, and that list contains the table itself.
extern const qmi_idl_type_table_object common_type_table;
// The order is part of the format, as elements refer to a table by its position in this list: the
// LOC table itself is 0 and the common one 1. generic_resp_tlvs relies on the second position.
const qmi_idl_type_table_object* const loc_referenced[] = {&loc_type_table, &common_type_table};
// The common table refers to itself in position 0, by the same rule that a table's own types come
// first.
const qmi_idl_type_table_object* const common_referenced[] = {&common_type_table};
// Types and messages are found by index alone, so the two counts have to be those of the arrays
// beside them; the enum totals are used because the assertions tie them to the arrays.
const qmi_idl_type_table_object loc_type_table = {
    T_COUNT, M_COUNT, 1, loc_types, loc_messages.data(), loc_referenced, nullptr};
// Holds a type and no messages, hence the count of 0 with a null message array.
const qmi_idl_type_table_object common_type_table = {1, 0, 1, common_types, nullptr, common_referenced, nullptr};

// The three counts and the three table pointers are in the same order, requests, responses,
// indications, and have to stay in step: a count beside the wrong table would let the codec read
// past the end of a shorter one. The object and everything it points to are constants with static
// lifetime, so they can be shared without locking.
const qmi_idl_service_object loc_service_object = {
    QMI_IDL_LIB_VERSION,
    LOC_V02_IDL_MAJOR_VERS,
    LOC_V02_SERVICE_ID,
    LOC_V02_MAX_MSG_LEN,
    {static_cast<uint16_t>(std::size(requests)), static_cast<uint16_t>(responses.size()),
     static_cast<uint16_t>(indications.size())},
    {requests, responses.data(), indications.data()},
    &loc_type_table,
    LOC_V02_IDL_MINOR_VERS,
    nullptr,
};

}  // namespace

// The one way into the tables from outside, as everything else is in the unnamed namespace. The
// returned pointer is to a static object: the caller must not free it and can keep it as long as
// the module is loaded.
qmi_idl_service_object_type qmiLoc_get_service_object_v02(uint32_t idl_major, uint32_t idl_minor,
                                                          uint32_t library_version)
{
    // The match is exact on all three numbers; a higher minor version is refused just like a lower
    // one. The tables hold struct offsets and sizes, so a caller built with another definition of
    // the messages would have its memory read or filled at the wrong places.
    if (idl_major != LOC_V02_IDL_MAJOR_VERS || idl_minor != LOC_V02_IDL_MINOR_VERS ||
        library_version != QMI_IDL_LIB_VERSION) {
        // Callers have to test for null before handing the object on, since a version mismatch is
        // reported in no other way.
        return nullptr;
    }
    return &loc_service_object;
}
