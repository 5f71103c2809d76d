// The modem's location service (QMI LOC, service 0x10, IDL 2.111): message
// ids, event-mask bits, LOC status values and the message records the
// service object encodes from and decodes into. Every optional field is a
// one-byte valid flag followed by its value; a variable-length list is a
// 32-bit count followed by its elements. Records keep the natural C layout
// (64-bit build), so their sizes and offsets are a contract with the callers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qmi/qmi_idl_lib.h"

// The minor number 0x6F is 6 * 16 + 15 = 111. Both numbers are passed to the getter by
// loc_get_service_object_v02, and the getter matches them exactly, so changing one here without
// the table behind the getter makes the lookup return NULL.
#define LOC_V02_IDL_MAJOR_VERS 0x02
#define LOC_V02_IDL_MINOR_VERS 0x6F  // 111
#define LOC_V02_SERVICE_ID 0x10
// This does not bound the C records. QMI_LOC_EVENT_GNSS_SV_INFO_IND_MSG is 10328 bytes, more than
// this value, so size the memory for a decoded record with sizeof the record and not with this
// constant.
#define LOC_V02_MAX_MSG_LEN 10015

// The service object, only for exactly (2, 111, 6); else NULL.
qmi_idl_service_object_type qmiLoc_get_service_object_v02(uint32_t idl_major, uint32_t idl_minor,
                                                          uint32_t library_version);
// QMI_IDL_LIB_VERSION is expanded where the macro is used, so the value passed is the one the
// calling file was compiled with. If that is not 6 the result is NULL, so check the pointer before
// handing it to a client call.
#define loc_get_service_object_v02() \
    qmiLoc_get_service_object_v02(LOC_V02_IDL_MAJOR_VERS, LOC_V02_IDL_MINOR_VERS, QMI_IDL_LIB_VERSION)

// ---------------------------------------------------------------- message ids
#define QMI_LOC_REG_EVENTS 0x21
#define QMI_LOC_START 0x22
#define QMI_LOC_STOP 0x23
#define QMI_LOC_EVENT_POSITION_REPORT_IND 0x24
#define QMI_LOC_EVENT_GNSS_SV_INFO_IND 0x25
#define QMI_LOC_EVENT_NMEA_IND 0x26
#define QMI_LOC_EVENT_NI_NOTIFY_VERIFY_REQ_IND 0x27
#define QMI_LOC_EVENT_INJECT_TIME_REQ_IND 0x28
#define QMI_LOC_EVENT_INJECT_PREDICTED_ORBITS_REQ_IND 0x29
#define QMI_LOC_EVENT_INJECT_POSITION_REQ_IND 0x2A
#define QMI_LOC_EVENT_ENGINE_STATE_IND 0x2B
#define QMI_LOC_EVENT_FIX_SESSION_STATE_IND 0x2C
#define QMI_LOC_EVENT_WIFI_REQ_IND 0x2D
// The ids are sparse: 0x2D is followed here by 0x31. Use a switch or a keyed table on the id, not
// a dense array indexed from 0x21.
#define QMI_LOC_EVENT_LOCATION_SERVER_CONNECTION_REQ_IND 0x31
#define QMI_LOC_NI_USER_RESPONSE 0x34
// One id can name both a request and the indication that later answers it: 0x35 has a request
// record of 1044 bytes and an indication record of 8. Pick the record from the message kind
// together with the id, never from the id alone.
#define QMI_LOC_INJECT_PREDICTED_ORBITS_DATA 0x35
#define QMI_LOC_GET_PREDICTED_ORBITS_DATA_SOURCE 0x36
#define QMI_LOC_GET_PREDICTED_ORBITS_DATA_VALIDITY 0x37
#define QMI_LOC_INJECT_UTC_TIME 0x38
#define QMI_LOC_INJECT_POSITION 0x39
#define QMI_LOC_SET_ENGINE_LOCK 0x3A
#define QMI_LOC_GET_ENGINE_LOCK 0x3B
#define QMI_LOC_SET_SERVER 0x42
#define QMI_LOC_GET_SERVER 0x43
#define QMI_LOC_SET_TERRESTRIAL_SESSION_CONTROL 0x45
#define QMI_LOC_INJECT_WIFI_POSITION 0x47
#define QMI_LOC_NOTIFY_WIFI_STATUS 0x48
#define QMI_LOC_SET_OPERATION_MODE 0x4A
#define QMI_LOC_INFORM_LOCATION_SERVER_CONN_STATUS 0x53
#define QMI_LOC_SET_PROTOCOL_CONFIG_PARAMETERS 0x54
#define QMI_LOC_SET_SENSOR_CONTROL_CONFIG 0x56
#define QMI_LOC_GET_SENSOR_CONTROL_CONFIG 0x57
#define QMI_LOC_SET_SENSOR_PROPERTIES 0x58
#define QMI_LOC_SET_SENSOR_PERFORMANCE_CONTROL_CONFIGURATION 0x5A
#define QMI_LOC_GET_SENSOR_PERFORMANCE_CONTROL_CONFIGURATION 0x5B
#define QMI_LOC_INJECT_SUPL_CERTIFICATE 0x5C
#define QMI_LOC_DELETE_SUPL_CERTIFICATE 0x5D
#define QMI_LOC_EVENT_GEOFENCE_GEN_ALERT_IND 0x61
#define QMI_LOC_EVENT_GEOFENCE_BREACH_IND 0x62
#define QMI_LOC_ADD_CIRCULAR_GEOFENCE 0x63
#define QMI_LOC_DELETE_GEOFENCE 0x64
#define QMI_LOC_GET_BEST_AVAILABLE_POSITION 0x67
#define QMI_LOC_INJECT_GSM_CELL_INFO 0x6A
#define QMI_LOC_SET_GEOFENCE_ENGINE_CONFIG 0x73
#define QMI_LOC_GET_BATCH_SIZE 0x75
#define QMI_LOC_START_BATCHING 0x76
#define QMI_LOC_EVENT_BATCH_FULL_NOTIFICATION_IND 0x77
#define QMI_LOC_EVENT_LIVE_BATCHED_POSITION_REPORT_IND 0x78
#define QMI_LOC_READ_FROM_BATCH 0x79
#define QMI_LOC_STOP_BATCHING 0x7A
#define QMI_LOC_EVENT_INJECT_WIFI_AP_DATA_REQ_IND 0x7C
#define QMI_LOC_INJECT_WIFI_AP_DATA 0x7D
#define QMI_LOC_NOTIFY_WIFI_ATTACHMENT_STATUS 0x7E
#define QMI_LOC_NOTIFY_WIFI_ENABLED_STATUS 0x7F
#define QMI_LOC_EVENT_GEOFENCE_BATCHED_BREACH_NOTIFICATION_IND 0x80
#define QMI_LOC_SET_PREMIUM_SERVICES_CONFIG 0x84
#define QMI_LOC_SET_ORBITS_VERSION_CHECK 0x85
#define QMI_LOC_START_DBT 0x92
// The two distance-tracking indications, 0x93 and 0x94, have no bit in the event-mask list below.
// Their records carry the req_id of the start request instead, mandatory in the position report
// and optional in the session status.
#define QMI_LOC_EVENT_DBT_POSITION_REPORT_IND 0x93
#define QMI_LOC_EVENT_DBT_SESSION_STATUS_IND 0x94
#define QMI_LOC_STOP_DBT 0x95
#define QMI_LOC_EVENT_BATCHING_STATUS_IND 0x9C
#define QMI_LOC_DELETE_GNSS_SERVICE_DATA 0xA6
#define QMI_LOC_INJECT_ORBITS_DATA 0xA7
#define QMI_LOC_GET_SUPPORTED_FEATURE 0xA9
#define QMI_LOC_QUERY_ORBITS_INFO 0xB0
#define QMI_LOC_MESSAGE_BA 0xBA

// ------------------------------------------------------------ event-mask bits
#define QMI_LOC_EVENT_MASK_POSITION_REPORT 0x00000001ull
#define QMI_LOC_EVENT_MASK_GNSS_SV_INFO 0x00000002ull
#define QMI_LOC_EVENT_MASK_NMEA 0x00000004ull
#define QMI_LOC_EVENT_MASK_NI_NOTIFY_VERIFY_REQ 0x00000008ull
#define QMI_LOC_EVENT_MASK_INJECT_TIME_REQ 0x00000010ull
#define QMI_LOC_EVENT_MASK_INJECT_PREDICTED_ORBITS_REQ 0x00000020ull
#define QMI_LOC_EVENT_MASK_INJECT_POSITION_REQ 0x00000040ull
#define QMI_LOC_EVENT_MASK_ENGINE_STATE 0x00000080ull
#define QMI_LOC_EVENT_MASK_FIX_SESSION_STATE 0x00000100ull
#define QMI_LOC_EVENT_MASK_WIFI_REQ 0x00000200ull
// Up to this bit the position equals the indication id minus 0x24: 0x31 - 0x24 = 13, and 1 << 13
// is 0x2000. The rule ends here, because the next event, id 0x61, has bit 15. Do not compute a
// mask from an id; use the macros.
#define QMI_LOC_EVENT_MASK_LOCATION_SERVER_CONNECTION_REQ 0x00002000ull
#define QMI_LOC_EVENT_MASK_GEOFENCE_GEN_ALERT 0x00008000ull
#define QMI_LOC_EVENT_MASK_GEOFENCE_BREACH_NOTIFICATION 0x00010000ull
#define QMI_LOC_EVENT_MASK_BATCH_FULL_NOTIFICATION 0x00080000ull
#define QMI_LOC_EVENT_MASK_LIVE_BATCHED_POSITION_REPORT 0x00100000ull
#define QMI_LOC_EVENT_MASK_INJECT_WIFI_AP_DATA_REQ 0x00200000ull
#define QMI_LOC_EVENT_MASK_GEOFENCE_BATCHED_BREACH 0x00400000ull
// The ull suffix matters when bits are cleared. The complement of a 32-bit 0x80000000 is
// 0x7FFFFFFF, and ANDing that into the 64-bit event_reg_mask would also wipe bits 32 to 63. With
// ull the complement keeps the upper half set.
#define QMI_LOC_EVENT_MASK_BATCHING_STATUS 0x80000000ull

// ---------------------------------------------------------- LOC status values
// The first field of every response indication.
enum QMI_LOC_STATUS : uint32_t {
    // The records declare status as plain uint32_t, not as this enum, so a value outside the list
    // decodes unchanged. Give a switch over these constants a default branch. This status is also
    // separate from result in QMI_LOC_GENERIC_RESP_MSG: the two arrive in different messages and
    // each needs its own check.
    QMI_LOC_STATUS_SUCCESS = 0,
    QMI_LOC_STATUS_GENERAL_FAILURE = 1,
    QMI_LOC_STATUS_UNSUPPORTED = 2,
    QMI_LOC_STATUS_INVALID_PARAMETER = 3,
    QMI_LOC_STATUS_ENGINE_BUSY = 4,
    QMI_LOC_STATUS_PHONE_OFFLINE = 5,
    QMI_LOC_STATUS_TIMEOUT = 6,
    QMI_LOC_STATUS_CONFIG_NOT_SUPPORTED = 7,
    QMI_LOC_STATUS_INSUFFICIENT_MEMORY = 8,
    QMI_LOC_STATUS_MAX_GEOFENCE_PROGRAMMED = 9,
};

// List limits.
#define QMI_LOC_SV_LIST_MAX 80
// These limits are array dimensions, so raising one moves the fields behind the array. This one
// sizes both 16-bit and 64-bit lists: 176 entries take 352 bytes as satellite ids and 1408 bytes
// as signal types.
#define QMI_LOC_EXPANDED_SV_LIST_MAX 176
#define QMI_LOC_SERVER_LIST_MAX 3
// The limit counts characters without the terminator. Arrays that hold an address are declared one
// longer, 256 bytes, so check a string length against 255 before copying it.
#define QMI_LOC_SERVER_ADDR_MAX 255
// This bounds the data of one part, not of the file. A file of 2500 bytes cut into full parts
// needs three messages, with 1024, 1024 and 452 bytes.
#define QMI_LOC_ORBITS_PART_MAX 1024
#define QMI_LOC_WIFI_AP_MAX 50
#define QMI_LOC_SSID_MAX 32
// One read response holds at most this many fixes, so draining a batch of 12 takes at least three
// responses: 5, 5 and 2.
#define QMI_LOC_BATCH_READ_MAX 5
// The same limit applies separately to the list of id ranges and to the list of single ids in the
// batched breach event, so one event can carry up to 80 of each.
#define QMI_LOC_GEOFENCE_ID_LIST_MAX 80

// ============================================================ shared records

// The generic response every request is answered with (result TLV 0x02).
struct QMI_LOC_GENERIC_RESP_MSG {
    uint32_t result;  // 0 success
    uint32_t error;   // the QMI error code
};
// The size and offset asserts turn a layout change into a build error, instead of letting bytes
// shift under code that relies on the old positions. They do not notice two neighbours of the same
// type being swapped, so the order of such fields has to be checked by eye.
static_assert(sizeof(QMI_LOC_GENERIC_RESP_MSG) == 8);

// Three floats, 12 bytes, no validity of their own. The enclosing record's dop_valid covers the
// three together, and no assert would catch a change in their order.
struct QMI_LOC_DOP {
    float pdop;
    float hdop;
    float vdop;
};

// Starts with the same three floats as QMI_LOC_DOP and adds two. Reports that carry both records
// give each its own flag, so one may be present without the other; test dop_valid and
// ext_dop_valid separately.
struct QMI_LOC_EXT_DOP {
    float pdop;
    float hdop;
    float vdop;
    float gdop;
    float tdop;
};

// Two padding bytes follow week, which makes the record 8 bytes and not 6. Padding content is not
// meaningful, so compare two times field by field and not with memcmp.
struct QMI_LOC_GPS_TIME {
    uint16_t week;
    // Restarts with each week, so order two times by week first. A week has 604800000 ms, which
    // fits easily in 32 bits; two days and three hours into the week is 172800000 + 10800000 =
    // 183600000.
    uint32_t time_of_week_ms;
};

struct QMI_LOC_SENSOR_USAGE {
    uint32_t usage_mask;
    uint32_t aiding_indicator_mask;
};

// A fix as the geofence and distance-tracking reports carry it.
struct QMI_LOC_GEOFENCE_POSITION {
    uint64_t timestamp_utc;  // ms since 1970
    double latitude;
    double longitude;
    float semi_minor_axis;
    float semi_major_axis;
    float orientation;
    // The optional part starts here. The six fields above have no flag in this record: their
    // presence hangs on the enclosing record, through geofence_position_valid in the breach
    // events, while the distance-tracking report carries the whole position unconditionally.
    uint8_t horizontal_speed_valid;
    float horizontal_speed;
    uint8_t altitude_wrt_ellipsoid_valid;
    float altitude_wrt_ellipsoid;
    uint8_t vertical_uncertainty_valid;
    float vertical_uncertainty;
    uint8_t vertical_speed_valid;
    float vertical_speed;
    uint8_t heading_valid;
    float heading;
};
// The last field ends at byte 76, and the 8-byte alignment of the timestamp and the doubles rounds
// the size up to 80. The rounding is visible to users of the record: in the distance-tracking
// report the position sits at 8 and the next field at 8 + 80 = 88.
static_assert(sizeof(QMI_LOC_GEOFENCE_POSITION) == 80);
static_assert(offsetof(QMI_LOC_GEOFENCE_POSITION, horizontal_speed_valid) == 36);
static_assert(offsetof(QMI_LOC_GEOFENCE_POSITION, heading) == 72);

// Wrapping the string in a struct gives a list element of exactly 256 bytes with alignment 1, so
// entries follow each other without padding.
struct QMI_LOC_SERVER_URL {
    char url[QMI_LOC_SERVER_ADDR_MAX + 1];
};

struct QMI_LOC_SERVER_LIST {
    // Number of entries in use, 0 to 3. Entries from this index on hold nothing meaningful, so a
    // loop must stop here and not at the array size. The list takes 4 + 3 * 256 = 772 bytes, a
    // figure that reappears in the sizes of the records embedding it.
    uint32_t server_list_len;
    QMI_LOC_SERVER_URL server_list[QMI_LOC_SERVER_LIST_MAX];
};

// Two tail padding bytes round the 6 bytes of data up to 8.
struct QMI_LOC_IPV4_ADDR {
    uint32_t addr;
    uint16_t port;
};

// The port is 32 bits wide here but 16 in QMI_LOC_IPV4_ADDR. Code that handles both forms must
// assign the port as a value, not copy it through a common pointer or a fixed byte count.
struct QMI_LOC_IPV6_ADDR {
    uint16_t addr[8];
    uint32_t port;
};

// Consists of single bytes, so it has no padding and alignment 1: 25 + 33 + 1 + 9 = 68. It can
// therefore start at an odd offset in the enclosing record, directly behind its flag.
struct QMI_LOC_APPLICATION_ID {
    char provider[25];
    char name[33];
    // A second level of validity. The enclosing application_id_valid says the record is there;
    // version may still be absent, so test this flag as well before reading the string.
    uint8_t version_valid;
    char version[9];
};
static_assert(sizeof(QMI_LOC_APPLICATION_ID) == 68);

// The two numbers multiply to a sample rate: 10 samples per batch at 5 batches per second make 50
// samples per second. Changing one alone changes the rate.
struct QMI_LOC_SENSOR_SAMPLING {
    uint16_t samples_per_batch;
    uint16_t batches_per_second;
};

struct QMI_LOC_SENSOR_READY {
    // Not a valid flag, although it sits where one would. Presence is given by the flag in the
    // enclosing event; this byte is data, so a present record with 0 here differs from an absent
    // one. One padding byte follows, putting sampling at byte 2.
    uint8_t inject_enable;
    QMI_LOC_SENSOR_SAMPLING sampling;
};
static_assert(sizeof(QMI_LOC_SENSOR_READY) == 6);

// One fix of the modem's batch.
struct QMI_LOC_BATCHED_REPORT {
    uint32_t fix_id;
    // Unlike the other fix records, this one has no flag byte in front of each field; the 64-bit
    // mask is the only validity information it carries. Consult it before using a value, since a
    // zero speed or heading is also a legitimate measurement.
    uint64_t valid_fields;
    double latitude;
    double longitude;
    float horizontal_uncertainty_circular;
    float horizontal_speed;
    float speed_uncertainty;
    float altitude_wrt_ellipsoid;
    float vertical_speed;
    float heading;
    float heading_uncertainty;
    uint32_t technology_mask;
    uint64_t timestamp_utc;
    float time_uncertainty;
    float altitude_wrt_mean_sea_level;
    float vertical_uncertainty;
    // Three padding bytes follow this byte so that gps_time starts at a multiple of 4, at byte 88.
    // The record then ends at 96 without tail padding, which lets five of them fill exactly 480
    // bytes of the batch read response.
    uint8_t horizontal_confidence;
    QMI_LOC_GPS_TIME gps_time;
};
static_assert(sizeof(QMI_LOC_BATCHED_REPORT) == 96);
static_assert(offsetof(QMI_LOC_BATCHED_REPORT, timestamp_utc) == 64);
static_assert(offsetof(QMI_LOC_BATCHED_REPORT, vertical_uncertainty) == 80);
static_assert(offsetof(QMI_LOC_BATCHED_REPORT, gps_time) == 88);

// =============================================================== requests

// QMI_LOC_REG_EVENTS (0x21).
struct QMI_LOC_REG_EVENTS_REQ_MSG {
    // An OR of the QMI_LOC_EVENT_MASK bits. Position reports, satellite info and NMEA together are
    // 0x1 | 0x2 | 0x4 = 0x7. The field is mandatory, so a record left at zero asks for no event.
    uint64_t event_reg_mask;
    uint8_t client_str_id_valid;
    char client_str_id[5];
    uint8_t client_type_valid;
    uint32_t client_type;
};
// Fields end at byte 20; the 64-bit mask forces 8-byte alignment and so 4 tail bytes. The 5-byte
// string starts right behind its flag at byte 9 and ends at 14, which is why the next flag sits at
// an even, unaligned-looking offset.
static_assert(sizeof(QMI_LOC_REG_EVENTS_REQ_MSG) == 24);
static_assert(offsetof(QMI_LOC_REG_EVENTS_REQ_MSG, client_type_valid) == 14);
static_assert(offsetof(QMI_LOC_REG_EVENTS_REQ_MSG, client_type) == 16);

// QMI_LOC_START (0x22).
struct QMI_LOC_START_REQ_MSG {
    // Position reports and fix-session events carry a session_id of the same width. Keep the value
    // used here so that later reports can be matched with this start.
    uint8_t session_id;
    uint8_t fix_recurrence_valid;
    // Zero is neither of the two values, so with the flag set the field must be filled explicitly;
    // a cleared record does not mean single or periodic.
    uint32_t fix_recurrence;  // 1 periodic, 2 single
    uint8_t horizontal_accuracy_level_valid;
    uint32_t horizontal_accuracy_level;  // 1 low, 2 medium, 3 high
    uint8_t intermediate_report_state_valid;
    uint32_t intermediate_report_state;
    uint8_t min_interval_valid;
    uint32_t min_interval;  // ms
    uint8_t application_id_valid;
    // Starts at byte 33, directly after its flag, because its alignment is 1. It ends at 101,
    // where the next flag follows at once, and the 32-bit value after that flag is aligned to 104.
    // Changing a string length in the application id shifts the whole rest of this record.
    QMI_LOC_APPLICATION_ID application_id;
    uint8_t config_altitude_assumed_valid;
    uint32_t config_altitude_assumed;
    uint8_t min_intermediate_position_report_interval_valid;
    uint32_t min_intermediate_position_report_interval;  // ms
    uint8_t position_report_timeout_valid;
    uint32_t position_report_timeout;  // ms
    uint8_t share_position_valid;
    uint8_t share_position;
    uint8_t report_gnss_only_position_valid;
    uint8_t report_gnss_only_position;
    uint8_t power_mode_valid;
    uint32_t power_mode;
    uint8_t min_sv_elevation_valid;
    // Shares a 4-byte slot with its flag: bytes 136 and 137. The two bytes after it are tail
    // padding, which brings the record to 140.
    uint8_t min_sv_elevation;  // degrees
};
static_assert(sizeof(QMI_LOC_START_REQ_MSG) == 140);

// QMI_LOC_STOP (0x23) and QMI_LOC_STOP_DBT (0x95): one byte.
struct QMI_LOC_U8_MSG {
    // What the byte means depends on the message id it is sent with. Its width matches session_id
    // of the start request and req_id of the distance-tracking start.
    uint8_t value;
};
static_assert(sizeof(QMI_LOC_U8_MSG) == 1);

// The tail QMI_LOC_EVENT_NI_NOTIFY_VERIFY_REQ_IND and QMI_LOC_NI_USER_RESPONSE share.
struct QMI_LOC_NI_VX_REQUEST {
    // Plays the part of a valid flag for pos_qos, though it lacks the usual suffix. Test it before
    // using the quality value.
    uint8_t pos_qos_incl;
    uint8_t pos_qos;
    uint32_t num_fixes;
    uint32_t time_between_fixes;
    uint32_t pos_mode;
    uint32_t encoding_scheme;
    // Bytes used in requestor_id, at most 200. The array holds counted bytes, not a terminated
    // string, so string functions must not be run on it.
    uint32_t requestor_id_len;
    uint8_t requestor_id[200];
    uint16_t user_resp_timer_in_seconds;
};
static_assert(sizeof(QMI_LOC_NI_VX_REQUEST) == 228);

// One record holds the three address forms side by side instead of in a union, 288 bytes in total.
// Consult addr_type_mask for the forms that apply; the others still occupy their space.
struct QMI_LOC_NI_SUPL_SERVER_INFO {
    uint32_t addr_type_mask;
    QMI_LOC_IPV4_ADDR ipv4;
    QMI_LOC_IPV6_ADDR ipv6;
    char url[QMI_LOC_SERVER_ADDR_MAX + 1];
};

struct QMI_LOC_NI_FORMATTED_STRING {
    uint32_t format_type;
    // Counts bytes and is limited to the 64 of the array. The text is counted, not terminated, and
    // how to read it depends on format_type.
    uint32_t formatted_string_len;
    uint8_t formatted_string[64];
};

// One byte of padding sits between vertical_accuracy and max_loc_age, and one after delay, so the
// record is 8 bytes. Validity is a mask inside the record, not a flag per field.
struct QMI_LOC_NI_SUPL_QOP {
    uint8_t valid_mask;
    uint8_t horizontal_accuracy;
    uint8_t vertical_accuracy;
    uint16_t max_loc_age;
    uint8_t delay;
};

struct QMI_LOC_NI_SUPL_REQUEST {
    // Decides which members below are meaningful; they have no flags of their own. With 0x120, for
    // instance, the requestor id (0x20) and the timer (0x100) are present while the client name
    // (0x40) is not.
    uint32_t value_mask;  // 0x01 server info, 0x20 requestor id, 0x40 client name, 0x100 timer
    QMI_LOC_NI_SUPL_SERVER_INFO supl_server_info;
    uint8_t supl_hash[8];
    uint32_t pos_method;
    uint32_t data_coding_scheme;
    QMI_LOC_NI_FORMATTED_STRING requestor_id;
    QMI_LOC_NI_FORMATTED_STRING client_name;
    QMI_LOC_NI_SUPL_QOP supl_qop;
    uint16_t user_response_timer;
};

// Same idea as QMI_LOC_NI_FORMATTED_STRING but with a 20-byte array and a coding scheme instead of
// a format type, so the two cannot be handled through one pointer type. The count must not exceed
// 20.
struct QMI_LOC_NI_CODED_STRING {
    uint32_t data_coding_scheme;
    uint32_t coded_string_len;
    uint8_t coded_string[20];
};

struct QMI_LOC_NI_UMTS_CP_REQUEST {
    // Only 16 bits wide here, against 32 in the SUPL request, and the bits do not mean the same:
    // 0x04 is the notification text here. Do not share one decoding routine between the two masks.
    uint16_t value_mask;  // 0x04 notification text, 0x20 requestor id, 0x100 timer
    uint8_t invoke_id;
    uint32_t data_coding_scheme;
    uint32_t notification_text_len;
    uint8_t notification_text[64];
    // The address has its own count, limited to 20, separate from the 64-byte notification text
    // above.
    uint32_t client_address_len;
    uint8_t client_address[20];
    uint32_t location_type;
    QMI_LOC_NI_CODED_STRING requestor_id;
    QMI_LOC_NI_CODED_STRING codeword_string;
    uint8_t lcs_service_type_id;
    uint16_t user_response_timer;
};

struct QMI_LOC_NI_SERVICE_INTERACTION {
    // A complete copy of the plain VX request, 228 bytes, with the interaction type behind it. A
    // handler for this payload can pass the address of this member to code written for vx_request.
    QMI_LOC_NI_VX_REQUEST vx_req;
    uint32_t service_interaction_type;
};

struct QMI_LOC_NI_SUPL_VER2_EXT {
    uint16_t supported_network_mode;
    // The field is unsigned, so -1 is stored as 0xFFFFFFFF. A test such as trigger_type < 0 cannot
    // succeed; compare with 0xFFFFFFFF or convert to int32_t first.
    uint32_t trigger_type;  // -1 single shot, 0 periodic, 1 area event
    uint16_t gnss_type;
    uint32_t reserved;
};

struct QMI_LOC_EMERGENCY_NOTIFICATION {
    char eslp_url[QMI_LOC_SERVER_ADDR_MAX + 1];
};

// Both the notify event and the user's answer embed this record, so an answer can take it over by
// plain struct assignment, flags included. Its 1384 bytes start at byte 4 in the event but at byte
// 8 in the answer, so copying the two messages as one flat block would misplace it. An edit here
// changes both messages.
struct QMI_LOC_NI_PAYLOADS {
    uint8_t vx_request_valid;
    QMI_LOC_NI_VX_REQUEST vx_request;  // TLV 0x10
    uint8_t supl_request_valid;
    QMI_LOC_NI_SUPL_REQUEST supl_request;  // TLV 0x11
    uint8_t umts_cp_request_valid;
    QMI_LOC_NI_UMTS_CP_REQUEST umts_cp_request;  // TLV 0x12
    uint8_t service_interaction_valid;
    QMI_LOC_NI_SERVICE_INTERACTION service_interaction;  // TLV 0x13
    uint8_t supl_ver2_ext_valid;
    QMI_LOC_NI_SUPL_VER2_EXT supl_ver2_ext;  // TLV 0x14
    uint8_t emergency_notification_valid;
    QMI_LOC_EMERGENCY_NOTIFICATION emergency_notification;  // TLV 0x15
    uint8_t suppl_valid;
    uint8_t suppl;  // TLV 0x16
};

// QMI_LOC_NI_USER_RESPONSE (0x34).
struct QMI_LOC_NI_USER_RESPONSE_REQ_MSG {
    // Zero is neither accept nor deny, so a cleared record is not yet a usable answer; set this
    // field explicitly.
    uint32_t user_resp;          // 1 accept, 2 deny
    uint32_t notification_type;  // as the indication's
    QMI_LOC_NI_PAYLOADS payload;
};
static_assert(sizeof(QMI_LOC_NI_USER_RESPONSE_REQ_MSG) == 1392);

// QMI_LOC_INJECT_PREDICTED_ORBITS_DATA (0x35) and QMI_LOC_INJECT_ORBITS_DATA (0xA7).
struct QMI_LOC_INJECT_ORBITS_DATA_REQ_MSG {
    // Size of the whole file, not of this part. For 2500 bytes in parts of 1024, each of the three
    // messages carries total_size 2500 and total_parts 3, while part_num runs 1, 2, 3 and
    // part_data_len is 1024, 1024, 452.
    uint32_t total_size;
    // Sixteen bits cap a transfer at 65535 parts, which at 1024 bytes each is 67107840 bytes.
    // Compute the count in a wider type and check it before storing.
    uint16_t total_parts;
    uint16_t part_num;  // from 1
    // At most 1024, the array size. If the modem's request announced a smaller max_part_size, that
    // is the tighter limit, so cut parts to the lesser of the two.
    uint32_t part_data_len;
    uint8_t part_data[QMI_LOC_ORBITS_PART_MAX];
    uint8_t format_type_valid;
    uint32_t format_type;
};
static_assert(sizeof(QMI_LOC_INJECT_ORBITS_DATA_REQ_MSG) == 1044);

// QMI_LOC_INJECT_UTC_TIME (0x38).
struct QMI_LOC_INJECT_UTC_TIME_REQ_MSG {
    // Milliseconds, so a time in seconds must be multiplied in 64 bits: 1000000000 s is
    // 1000000000000 ms, which does not fit in 32.
    uint64_t time_utc;  // ms since 1970
    uint32_t time_unc;  // ms
};
static_assert(sizeof(QMI_LOC_INJECT_UTC_TIME_REQ_MSG) == 16);

// QMI_LOC_INJECT_POSITION (0x39).
struct QMI_LOC_ALTITUDE_SOURCE_INFO {
    uint32_t source;
    uint32_t linkage;
    uint32_t coverage;
};

struct QMI_LOC_INJECT_POSITION_REQ_MSG {
    // No field of this request is mandatory, so clear the record first and then set each value
    // together with its flag. A value written without its flag counts as absent.
    uint8_t latitude_valid;
    double latitude;  // TLV 0x10
    uint8_t longitude_valid;
    double longitude;  // 0x11
    uint8_t horizontal_uncertainty_circular_valid;
    float horizontal_uncertainty_circular;  // 0x12
    uint8_t horizontal_confidence_valid;
    uint8_t horizontal_confidence;  // 0x13
    uint8_t horizontal_reliability_valid;
    uint32_t horizontal_reliability;  // 0x14
    uint8_t altitude_wrt_ellipsoid_valid;
    float altitude_wrt_ellipsoid;  // 0x15
    uint8_t altitude_wrt_mean_sea_level_valid;
    float altitude_wrt_mean_sea_level;  // 0x16
    uint8_t vertical_uncertainty_valid;
    float vertical_uncertainty;  // 0x17
    // Confidence and its flag are single bytes and share a 4-byte slot with the next flag: 72, 73
    // and 74, with the reliability word at 76. Pairs like this are why offsets here do not advance
    // by a steady 8.
    uint8_t vertical_confidence_valid;
    uint8_t vertical_confidence;  // 0x18
    uint8_t vertical_reliability_valid;
    uint32_t vertical_reliability;  // 0x19
    uint8_t alt_source_info_valid;
    QMI_LOC_ALTITUDE_SOURCE_INFO alt_source_info;  // 0x1A
    uint8_t timestamp_utc_valid;
    uint64_t timestamp_utc;  // 0x1B, ms since 1970
    uint8_t timestamp_age_valid;
    // Signed, unlike the timestamp above it. The range is about 2147483 seconds or 24.8 days, so
    // check an older fix against that before converting its age.
    int32_t timestamp_age;  // 0x1C, ms
    uint8_t position_src_valid;
    uint32_t position_src;  // 0x1D
    uint8_t raw_horizontal_uncertainty_circular_valid;
    float raw_horizontal_uncertainty_circular;  // 0x1E
    uint8_t raw_horizontal_confidence_valid;
    uint8_t raw_horizontal_confidence;  // 0x1F
    uint8_t on_demand_cpi_valid;
    uint8_t on_demand_cpi;  // 0x20
    uint8_t position_src_provider_valid;
    uint32_t position_src_provider;  // 0x21
    uint8_t expected_sv_used_valid;
    // Number of satellites in the array, 0 to 176. The flag and the count are separate: a set flag
    // with count 0 is a present but empty list, a clear flag is no list.
    uint32_t expected_sv_used_len;
    uint16_t expected_sv_used[QMI_LOC_EXPANDED_SV_LIST_MAX];  // 0x22
    uint8_t source_name_valid;
    // Begins at odd byte 509, right behind its flag. The array ends at 566, and 2 tail bytes bring
    // the record to a multiple of 8.
    char source_name[57];  // 0x23
};
static_assert(sizeof(QMI_LOC_INJECT_POSITION_REQ_MSG) == 568);

// QMI_LOC_SET_SERVER (0x42).
struct QMI_LOC_SET_SERVER_REQ_MSG {
    // The one field here without a flag. The three address forms below are independent optionals,
    // so a record with none of their flags set names a server type but no address.
    uint32_t server_type;  // 1 CDMA PDE, 2 CDMA MPC, 3 UMTS SLP
    uint8_t ipv4_addr_valid;
    QMI_LOC_IPV4_ADDR ipv4_addr;  // 0x10
    uint8_t ipv6_addr_valid;
    QMI_LOC_IPV6_ADDR ipv6_addr;  // 0x11
    uint8_t url_addr_valid;
    char url_addr[QMI_LOC_SERVER_ADDR_MAX + 1];  // 0x12
};
static_assert(sizeof(QMI_LOC_SET_SERVER_REQ_MSG) == 300);

// QMI_LOC_INJECT_WIFI_POSITION (0x47).
struct QMI_LOC_WIFI_FIX_POSITION {
    // Covered as a whole by wifi_fix_position_valid. The flag sits at byte 8 of the request and
    // this record at 16, since the doubles need 8-byte alignment.
    double latitude;
    double longitude;
    uint16_t hepe;  // horizontal error estimate, m
    uint8_t num_aps_used;
    uint32_t fix_error_code;
};

struct QMI_LOC_WIFI_AP_INFO {
    // Six raw bytes, not text. Two padding bytes follow before rssi at byte 8, so a list entry is
    // 16 bytes and not 13.
    uint8_t mac_addr[6];
    int32_t rssi;
    uint16_t channel;
    uint8_t ap_qualifier;
};
static_assert(sizeof(QMI_LOC_WIFI_AP_INFO) == 16);

// Entries are 33 bytes with alignment 1, so element i of a list starts at 33 * i without gaps. An
// SSID may by the 802.11 standard contain any byte, zero included, so treating it as a C string
// can cut it short.
struct QMI_LOC_WIFI_SSID {
    char ssid[QMI_LOC_SSID_MAX + 1];
};

struct QMI_LOC_INJECT_WIFI_POSITION_REQ_MSG {
    uint8_t wifi_fix_time_valid;
    uint32_t wifi_fix_time;  // 0x10
    uint8_t wifi_fix_position_valid;
    QMI_LOC_WIFI_FIX_POSITION wifi_fix_position;  // 0x11
    uint8_t ap_info_valid;
    // Entries used in ap_info, at most 50. The SSID list further down has its own flag and count,
    // so do not loop over it with this number.
    uint32_t ap_info_len;
    QMI_LOC_WIFI_AP_INFO ap_info[QMI_LOC_WIFI_AP_MAX];  // 0x12
    uint8_t horizontal_reliability_valid;
    uint32_t horizontal_reliability;  // 0x13
    uint8_t raw_hepe_valid;
    uint16_t raw_hepe;  // 0x14
    uint8_t ssid_list_valid;
    uint32_t ssid_list_len;
    QMI_LOC_WIFI_SSID ssid_list[QMI_LOC_WIFI_AP_MAX];  // 0x15
};
static_assert(sizeof(QMI_LOC_INJECT_WIFI_POSITION_REQ_MSG) == 2520);
static_assert(offsetof(QMI_LOC_INJECT_WIFI_POSITION_REQ_MSG, ap_info_valid) == 40);
static_assert(offsetof(QMI_LOC_INJECT_WIFI_POSITION_REQ_MSG, ap_info_len) == 44);
static_assert(offsetof(QMI_LOC_INJECT_WIFI_POSITION_REQ_MSG, ap_info) == 48);
static_assert(offsetof(QMI_LOC_INJECT_WIFI_POSITION_REQ_MSG, ssid_list_valid) == 860);
static_assert(offsetof(QMI_LOC_INJECT_WIFI_POSITION_REQ_MSG, ssid_list_len) == 864);
// 868 plus 50 * 33 = 1650 gives 2518, rounded to 2520. The list may start at any byte offset; the
// 4-byte count in front of it is what places it here.
static_assert(offsetof(QMI_LOC_INJECT_WIFI_POSITION_REQ_MSG, ssid_list) == 868);

// QMI_LOC_INFORM_LOCATION_SERVER_CONN_STATUS (0x53).
struct QMI_LOC_APN_PROFILE {
    uint32_t pdn_type;
    // The array of 101 leaves room for 100 characters and a terminator. Three padding bytes
    // follow, which puts the bearer flag at byte 124 of the enclosing request.
    char apn_name[101];
};

struct QMI_LOC_BEARER_INFO {
    uint32_t bearer_type;
    uint32_t bearer_status;
};

struct QMI_LOC_INFORM_LOCATION_SERVER_CONN_STATUS_REQ_MSG {
    // The connection request event has the same conn_handle and request_type fields; copy both
    // from it so that the status can be matched with the request it answers.
    uint32_t conn_handle;
    uint32_t request_type;  // 1 open, 2 close
    // Success is 1 here, while the LOC status and the generic response use 0 for success.
    // Translate the outcome; do not store a return code directly.
    uint32_t status_type;   // 1 success, 2 failure
    uint8_t apn_profile_valid;
    QMI_LOC_APN_PROFILE apn_profile;  // 0x10
    uint8_t bearer_valid;
    QMI_LOC_BEARER_INFO bearer;  // 0x11
};
static_assert(sizeof(QMI_LOC_INFORM_LOCATION_SERVER_CONN_STATUS_REQ_MSG) == 136);

// QMI_LOC_SET_PROTOCOL_CONFIG_PARAMETERS (0x54).
struct QMI_LOC_SET_PROTOCOL_CONFIG_PARAMETERS_REQ_MSG {
    uint8_t supl_security_valid;
    uint8_t supl_security;  // 0x10
    uint8_t vx_version_valid;
    uint32_t vx_version;  // 0x11
    uint8_t supl_version_valid;
    uint32_t supl_version;  // 0x12
    uint8_t lpp_config_valid;
    uint32_t lpp_config;  // 0x13
    uint8_t assisted_glonass_protocol_mask_valid;
    uint32_t assisted_glonass_protocol_mask;  // 0x14
    uint8_t supl_hash_algo_valid;
    // A 64-bit value, so seven padding bytes separate it from its flag: the flag is at byte 32 and
    // the value at 40. The two LPPe masks at the end have the same gap, which explains a record of
    // 96 bytes.
    uint64_t supl_hash_algo;  // 0x15
    uint8_t supl_tls_version_valid;
    uint32_t supl_tls_version;  // 0x16
    uint8_t wifi_scan_inject_timeout_valid;
    uint8_t wifi_scan_inject_timeout;  // 0x17, s
    uint8_t emergency_protocol_valid;
    uint32_t emergency_protocol;  // 0x18
    uint8_t lppe_up_config_valid;
    uint64_t lppe_up_config;  // 0x19
    uint8_t lppe_cp_config_valid;
    uint64_t lppe_cp_config;  // 0x1A
};
static_assert(sizeof(QMI_LOC_SET_PROTOCOL_CONFIG_PARAMETERS_REQ_MSG) == 96);
// This pair occupies bytes 56 and 57, and the flag of the emergency protocol follows at 58.
// Widening the timeout to 32 bits would push the rest of the record back, which these asserts
// catch.
static_assert(offsetof(QMI_LOC_SET_PROTOCOL_CONFIG_PARAMETERS_REQ_MSG, wifi_scan_inject_timeout_valid) == 56);
static_assert(offsetof(QMI_LOC_SET_PROTOCOL_CONFIG_PARAMETERS_REQ_MSG, wifi_scan_inject_timeout) == 57);

// QMI_LOC_SET_SENSOR_CONTROL_CONFIG (0x56).
struct QMI_LOC_SENSOR_CONTROL_CONFIG {
    // The query response embeds this record behind its status, so each offset there is 4 higher. A
    // field added here changes the set request and the get response together.
    uint8_t sensors_usage_valid;
    uint32_t sensors_usage;  // 0x10
    uint8_t sensor_provider_valid;
    uint32_t sensor_provider;  // 0x11
};
static_assert(sizeof(QMI_LOC_SENSOR_CONTROL_CONFIG) == 16);

// QMI_LOC_SET_SENSOR_PROPERTIES (0x58): thirteen optional floats, 0x10 up.
struct QMI_LOC_SET_SENSOR_PROPERTIES_REQ_MSG {
    // Each pair takes 8 bytes, so pair n, counted from 0, has TLV 0x10 + n, its flag at 8n and its
    // float at 8n + 4. The last of the thirteen is n = 12: TLV 0x1C, flag at 96, float at 100.
    uint8_t gyro_bias_variance_valid;
    float gyro_bias_variance;
    uint8_t velocity_random_walk_spectral_density_valid;
    float velocity_random_walk_spectral_density;
    uint8_t acceleration_random_walk_spectral_density_valid;
    float acceleration_random_walk_spectral_density;
    uint8_t angle_random_walk_spectral_density_valid;
    float angle_random_walk_spectral_density;
    uint8_t rate_random_walk_spectral_density_valid;
    float rate_random_walk_spectral_density;
    uint8_t vehicle_data_use_valid;
    // A float like its neighbours, despite a name that suggests a switch. It is pair 5: TLV 0x15,
    // flag at byte 40, value at 44.
    float vehicle_data_use;
    uint8_t vehicle_velocity_random_walk_spectral_density_valid;
    float vehicle_velocity_random_walk_spectral_density;
    uint8_t vehicle_acceleration_random_walk_spectral_density_valid;
    float vehicle_acceleration_random_walk_spectral_density;
    uint8_t vehicle_angle_random_walk_spectral_density_valid;
    float vehicle_angle_random_walk_spectral_density;
    uint8_t vehicle_angular_rate_random_walk_spectral_density_valid;
    float vehicle_angular_rate_random_walk_spectral_density;
    uint8_t vehicle_odometry_scale_factor_random_walk_spectral_density_valid;
    float vehicle_odometry_scale_factor_random_walk_spectral_density;
    uint8_t vehicle_odometry_variance_valid;
    float vehicle_odometry_variance;
    uint8_t accel_temperature_variance_valid;
    float accel_temperature_variance;
};
static_assert(sizeof(QMI_LOC_SET_SENSOR_PROPERTIES_REQ_MSG) == 104);

// QMI_LOC_SET_SENSOR_PERFORMANCE_CONTROL_CONFIGURATION (0x5A).
struct QMI_LOC_SENSOR_PERFORMANCE_CONFIG {
    uint8_t performance_control_mode_valid;
    uint32_t performance_control_mode;  // 0x10
    uint8_t accel_sampling_spec_valid;
    // The sampling record needs only 2-byte alignment, so it starts at byte 10, two after its
    // flag, and the gyro flag follows at 14. The 32-bit fields in this record sit 4 bytes after
    // their flags.
    QMI_LOC_SENSOR_SAMPLING accel_sampling_spec;  // 0x11
    uint8_t gyro_sampling_spec_valid;
    QMI_LOC_SENSOR_SAMPLING gyro_sampling_spec;  // 0x12
    uint8_t algorithm_config_valid;
    uint32_t algorithm_config;  // 0x13
    uint8_t accel_sampling_spec_high_valid;
    QMI_LOC_SENSOR_SAMPLING accel_sampling_spec_high;  // 0x14
    uint8_t gyro_sampling_spec_high_valid;
    QMI_LOC_SENSOR_SAMPLING gyro_sampling_spec_high;  // 0x15
};
static_assert(sizeof(QMI_LOC_SENSOR_PERFORMANCE_CONFIG) == 40);

// QMI_LOC_INJECT_SUPL_CERTIFICATE (0x5C).
struct QMI_LOC_INJECT_SUPL_CERTIFICATE_REQ_MSG {
    uint8_t supl_cert_id;
    // At most 2000. The message has no part number, unlike the orbits data, so a certificate has
    // to fit in one request; check the length before copying.
    uint32_t supl_cert_data_len;
    uint8_t supl_cert_data[2000];
};
static_assert(sizeof(QMI_LOC_INJECT_SUPL_CERTIFICATE_REQ_MSG) == 2008);

// QMI_LOC_DELETE_SUPL_CERTIFICATE (0x5D).
struct QMI_LOC_DELETE_SUPL_CERTIFICATE_REQ_MSG {
    // A cleared record is the request to delete the lot. To remove a single certificate set this
    // flag as well as the id, also when the id is 0.
    uint8_t supl_cert_id_valid;
    uint8_t supl_cert_id;  // 0x10; absent: delete all
};
static_assert(sizeof(QMI_LOC_DELETE_SUPL_CERTIFICATE_REQ_MSG) == 2);

// QMI_LOC_ADD_CIRCULAR_GEOFENCE (0x63).
struct QMI_LOC_CIRCULAR_GEOFENCE_ARGS {
    double latitude;
    double longitude;
    uint32_t radius;  // m
};

struct QMI_LOC_ADD_CIRCULAR_GEOFENCE_REQ_MSG {
    // Comes back as an optional field in the result indication. With several additions outstanding
    // it ties each result, and the geofence id in it, to its request.
    uint32_t transaction_id;
    QMI_LOC_CIRCULAR_GEOFENCE_ARGS circular_geofence_args;
    // Mandatory, so it is sent even when left at 0. It shares a 4-byte slot, bytes 32 to 34, with
    // include_position and the first flag; the asserts below pin that packing.
    uint8_t breach_mask;
    uint8_t include_position;
    uint8_t responsiveness_valid;
    uint32_t responsiveness;  // 0x10
    uint8_t confidence_valid;
    uint32_t confidence;  // 0x11
    uint8_t custom_responsiveness_value_valid;
    uint32_t custom_responsiveness_value;  // 0x12, s
    uint8_t dwell_time_valid;
    uint32_t dwell_time;  // 0x13, s
    uint8_t dwell_type_mask_valid;
    uint8_t dwell_type_mask;  // 0x14
};
static_assert(sizeof(QMI_LOC_ADD_CIRCULAR_GEOFENCE_REQ_MSG) == 72);
static_assert(offsetof(QMI_LOC_ADD_CIRCULAR_GEOFENCE_REQ_MSG, breach_mask) == 32);
static_assert(offsetof(QMI_LOC_ADD_CIRCULAR_GEOFENCE_REQ_MSG, responsiveness) == 36);
static_assert(offsetof(QMI_LOC_ADD_CIRCULAR_GEOFENCE_REQ_MSG, confidence) == 44);

// QMI_LOC_DELETE_GEOFENCE (0x64).
struct QMI_LOC_DELETE_GEOFENCE_REQ_MSG {
    // The geofence id comes first here, while the add request opens with the transaction id. Both
    // are 32-bit, so swapping them in a positional initialiser compiles without a complaint. The
    // id is the one delivered in the result of the add request.
    uint32_t geofence_id;
    uint32_t transaction_id;
};
static_assert(sizeof(QMI_LOC_DELETE_GEOFENCE_REQ_MSG) == 8);

// QMI_LOC_SET_ENGINE_LOCK (0x3A).
struct QMI_LOC_SET_ENGINE_LOCK_REQ_MSG {
    // No lock is 1, not 0. A cleared record therefore does not unlock anything by itself; set the
    // value explicitly.
    uint32_t lock_type;  // 1 none, 2 mobile-initiated, 3 network-initiated, 4 both
    uint8_t subscription_valid;
    uint32_t subscription;  // 0x10
    uint8_t lock_config_valid;
    uint64_t lock_config;  // 0x11
};
static_assert(sizeof(QMI_LOC_SET_ENGINE_LOCK_REQ_MSG) == 24);

// One 32-bit mandatory value: QMI_LOC_NOTIFY_WIFI_STATUS (0x48),
// QMI_LOC_GET_BEST_AVAILABLE_POSITION (0x67, the transaction id),
// QMI_LOC_NOTIFY_WIFI_ENABLED_STATUS (0x7F), QMI_LOC_SET_ORBITS_VERSION_CHECK
// (0x85), QMI_LOC_QUERY_ORBITS_INFO (0xB0), QMI_LOC_MESSAGE_BA (0xBA) and
// the engine-state, time-sync and batching-status events.
struct QMI_LOC_U32_MSG {
    // The type says nothing about the meaning, so the message id must be known before the value is
    // read. Senders and receivers of the listed messages share this one record, which makes its
    // layout fixed for them together.
    uint32_t value;
};
static_assert(sizeof(QMI_LOC_U32_MSG) == 4);

// QMI_LOC_INJECT_GSM_CELL_INFO (0x6A).
struct QMI_LOC_GSM_CELL_ID {
    // The codes are stored as numbers, so leading zeros are lost: a network code written 01 and
    // one written 001 both become 1.
    uint32_t mcc;
    uint32_t mnc;
    uint32_t lac;
    uint32_t cid;
};

struct QMI_LOC_INJECT_GSM_CELL_INFO_REQ_MSG {
    QMI_LOC_GSM_CELL_ID gsm_cell_id;
    uint8_t roaming_status;
    uint8_t timing_advance_valid;
    uint32_t timing_advance;  // 0x10
};
static_assert(sizeof(QMI_LOC_INJECT_GSM_CELL_INFO_REQ_MSG) == 24);

// QMI_LOC_SET_GEOFENCE_ENGINE_CONFIG (0x73).
struct QMI_LOC_SET_GEOFENCE_ENGINE_CONFIG_REQ_MSG {
    // The one field of this request that is sent without a flag. Configure just the settings to be
    // changed: those with a clear flag are left out of the message.
    uint32_t transaction_id;
    uint8_t gnss_unavailable_indication_timeout_valid;
    uint32_t gnss_unavailable_indication_timeout;  // 0x10, s
    uint8_t max_geofences_valid;
    uint32_t max_geofences;  // 0x11
    uint8_t enable_motion_detection_sources_valid;
    uint32_t enable_motion_detection_sources;  // 0x12
    uint8_t enable_cpi_usage_valid;
    // One byte against the 32-bit motion-detection setting above it. The value sits at 29 and the
    // next flag at 30, so the following timer lands on 32 instead of 36.
    uint8_t enable_cpi_usage;  // 0x13
    uint8_t gnss_available_alert_timer_valid;
    uint32_t gnss_available_alert_timer;  // 0x14, s
    uint8_t max_punc_geofences_valid;
    uint32_t max_punc_geofences;  // 0x15
    uint8_t response_timeout_valid;
    uint32_t response_timeout;  // 0x16, s
    uint8_t medium_responsiveness_value_valid;
    uint32_t medium_responsiveness_value;  // 0x17, s
    uint8_t challenging_gnss_env_min_cpi_wait_interval_valid;
    uint32_t challenging_gnss_env_min_cpi_wait_interval;  // 0x18, s
    uint8_t continuous_gnss_unavailable_valid;
    // Number of intervals used, at most 16. The array keeps its full 64 bytes whatever the count
    // is, so the next flag stays at byte 140. The intermediate intervals below follow the same
    // pattern with their own count.
    uint32_t continuous_gnss_unavailable_len;
    uint32_t continuous_gnss_unavailable[16];  // 0x19
    uint8_t intermediate_report_intervals_valid;
    uint32_t intermediate_report_intervals_len;
    uint32_t intermediate_report_intervals[16];  // 0x1A
    uint8_t breach_position_report_count_valid;
    uint32_t breach_position_report_count;  // 0x1B
    uint8_t dwell_report_interval_valid;
    uint32_t dwell_report_interval;  // 0x1C, s
};
static_assert(sizeof(QMI_LOC_SET_GEOFENCE_ENGINE_CONFIG_REQ_MSG) == 228);
static_assert(offsetof(QMI_LOC_SET_GEOFENCE_ENGINE_CONFIG_REQ_MSG, gnss_unavailable_indication_timeout) == 8);
static_assert(offsetof(QMI_LOC_SET_GEOFENCE_ENGINE_CONFIG_REQ_MSG, max_geofences) == 16);
static_assert(offsetof(QMI_LOC_SET_GEOFENCE_ENGINE_CONFIG_REQ_MSG, enable_motion_detection_sources) == 24);
static_assert(offsetof(QMI_LOC_SET_GEOFENCE_ENGINE_CONFIG_REQ_MSG, enable_cpi_usage) == 29);
static_assert(offsetof(QMI_LOC_SET_GEOFENCE_ENGINE_CONFIG_REQ_MSG, gnss_available_alert_timer_valid) == 30);
static_assert(offsetof(QMI_LOC_SET_GEOFENCE_ENGINE_CONFIG_REQ_MSG, gnss_available_alert_timer) == 32);
static_assert(offsetof(QMI_LOC_SET_GEOFENCE_ENGINE_CONFIG_REQ_MSG, max_punc_geofences) == 40);
static_assert(offsetof(QMI_LOC_SET_GEOFENCE_ENGINE_CONFIG_REQ_MSG, response_timeout) == 48);

// QMI_LOC_GET_BATCH_SIZE (0x75).
struct QMI_LOC_GET_BATCH_SIZE_REQ_MSG {
    uint32_t transaction_id;
    // The size asked for. The response carries a batch_size of its own, so take the figure to work
    // with from there instead of assuming that this one was granted.
    uint32_t batch_size;
    uint8_t batch_type_valid;
    uint32_t batch_type;  // 0x10
};
static_assert(sizeof(QMI_LOC_GET_BATCH_SIZE_REQ_MSG) == 16);

// QMI_LOC_START_BATCHING (0x76).
struct QMI_LOC_START_BATCHING_REQ_MSG {
    // This request has no mandatory part, so a cleared record is well formed and carries no
    // setting at all. Set a flag for each value that is meant to reach the modem.
    uint8_t min_interval_valid;
    uint32_t min_interval;  // 0x10, ms
    uint8_t horizontal_accuracy_level_valid;
    uint32_t horizontal_accuracy_level;  // 0x11
    uint8_t fix_session_timeout_valid;
    uint32_t fix_session_timeout;  // 0x12, ms
    uint8_t min_distance_valid;
    uint32_t min_distance;  // 0x13, m
    uint8_t batch_all_pos_valid;
    uint8_t batch_all_pos;  // 0x14
    uint8_t request_id_valid;
    // The stop request has a matching optional request_id. There it is TLV 0x10, here 0x15: TLV
    // numbers belong to a message and cannot be carried over by field name.
    uint32_t request_id;  // 0x15
};
static_assert(sizeof(QMI_LOC_START_BATCHING_REQ_MSG) == 40);
static_assert(offsetof(QMI_LOC_START_BATCHING_REQ_MSG, batch_all_pos) == 33);
static_assert(offsetof(QMI_LOC_START_BATCHING_REQ_MSG, request_id) == 36);

// QMI_LOC_READ_FROM_BATCH (0x79).
struct QMI_LOC_READ_FROM_BATCH_REQ_MSG {
    // A response holds 5 reports at most, so a larger count cannot be met by one of them. The
    // count comes before the transaction id, both 32-bit, so mind the order in positional
    // initialisers.
    uint32_t number_of_entries;
    uint32_t transaction_id;
    uint8_t batch_type_valid;
    uint32_t batch_type;  // 0x10
};
static_assert(sizeof(QMI_LOC_READ_FROM_BATCH_REQ_MSG) == 16);

// QMI_LOC_STOP_BATCHING (0x7A).
struct QMI_LOC_STOP_BATCHING_REQ_MSG {
    uint32_t transaction_id;
    uint8_t request_id_valid;
    uint32_t request_id;  // 0x10
    uint8_t batch_type_valid;
    uint32_t batch_type;  // 0x11
};
static_assert(sizeof(QMI_LOC_STOP_BATCHING_REQ_MSG) == 20);

// QMI_LOC_INJECT_WIFI_AP_DATA (0x7D).
struct QMI_LOC_WIFI_AP_DATA {
    // Validity mask for the entry, whose fields have no flags. When a value is filled in, its bit
    // belongs here too.
    uint32_t wifi_ap_data_mask;
    uint8_t mac_addr[6];
    // The 6-byte address starts at byte 4 and ends at 10, so this 16-bit field follows it without
    // padding. Further down, ap_band at 34 does leave one padding byte in front of rtt.
    uint16_t tx_power;
    int32_t antenna_gain;
    int32_t snr;
    uint32_t frame_control;
    uint32_t measurement_age;
    int32_t rssi;
    uint16_t channel;
    uint8_t ap_band;
    uint32_t rtt;
    uint32_t rtt_uncertainty;
    uint32_t rssi_timestamp;
    uint32_t rtt_timestamp;
    uint32_t channel_width;
};
static_assert(sizeof(QMI_LOC_WIFI_AP_DATA) == 56);
static_assert(offsetof(QMI_LOC_WIFI_AP_DATA, rssi) == 28);
static_assert(offsetof(QMI_LOC_WIFI_AP_DATA, channel) == 32);

// The 64-bit host_timestamp gives this record 8-byte alignment. The SSID runs from 20 to 53, three
// padding bytes lead to rssi_x10 at 56, and four more at the end make 64, so that the timestamps
// stay aligned in an array.
struct QMI_LOC_WIFI_AP_DATA_EXT {
    uint64_t host_timestamp;
    uint32_t band_width;
    uint32_t wifi_standard;
    uint32_t frequency;  // MHz
    char ssid[QMI_LOC_SSID_MAX + 1];
    int32_t rssi_x10;
};
static_assert(sizeof(QMI_LOC_WIFI_AP_DATA_EXT) == 64);
static_assert(offsetof(QMI_LOC_WIFI_AP_DATA_EXT, frequency) == 16);
static_assert(offsetof(QMI_LOC_WIFI_AP_DATA_EXT, ssid) == 20);
static_assert(offsetof(QMI_LOC_WIFI_AP_DATA_EXT, rssi_x10) == 56);

struct QMI_LOC_WIFI_SCAN_SUMMARY {
    uint32_t scan_type;
    uint32_t scan_duration;
    uint32_t channel_count;
    uint32_t ap_count;
    uint32_t scan_status;
    uint32_t reserved;
};

struct QMI_LOC_INJECT_WIFI_AP_DATA_REQ_MSG {
    // The basic list is mandatory and has no flag; a scan that found nothing is sent with 0 here.
    // The extended list further down is optional and has its own count, and both are limited to
    // 50.
    uint32_t wifi_ap_info_len;
    QMI_LOC_WIFI_AP_DATA wifi_ap_info[QMI_LOC_WIFI_AP_MAX];
    uint8_t error_cause_valid;
    uint32_t error_cause;  // 0x10
    uint8_t scan_summary_valid;
    QMI_LOC_WIFI_SCAN_SUMMARY scan_summary;  // 0x11
    uint8_t on_demand_scan_valid;
    uint8_t on_demand_scan;  // 0x12
    uint8_t wifi_ap_info_ext_valid;
    uint32_t wifi_ap_info_ext_len;
    QMI_LOC_WIFI_AP_DATA_EXT wifi_ap_info_ext[QMI_LOC_WIFI_AP_MAX];  // 0x13
    uint8_t request_timestamp_valid;
    uint32_t request_timestamp;  // 0x14
};
// The two lists dominate the size: 50 * 56 = 2800 and 50 * 64 = 3200 of the 6056 bytes. Both are
// reserved in full for any count, so passing the record by value copies the lot.
static_assert(sizeof(QMI_LOC_INJECT_WIFI_AP_DATA_REQ_MSG) == 6056);
static_assert(offsetof(QMI_LOC_INJECT_WIFI_AP_DATA_REQ_MSG, error_cause_valid) == 2804);
static_assert(offsetof(QMI_LOC_INJECT_WIFI_AP_DATA_REQ_MSG, error_cause) == 2808);
static_assert(offsetof(QMI_LOC_INJECT_WIFI_AP_DATA_REQ_MSG, on_demand_scan_valid) == 2840);
static_assert(offsetof(QMI_LOC_INJECT_WIFI_AP_DATA_REQ_MSG, wifi_ap_info_ext_valid) == 2842);
static_assert(offsetof(QMI_LOC_INJECT_WIFI_AP_DATA_REQ_MSG, wifi_ap_info_ext_len) == 2844);
static_assert(offsetof(QMI_LOC_INJECT_WIFI_AP_DATA_REQ_MSG, wifi_ap_info_ext) == 2848);

// QMI_LOC_NOTIFY_WIFI_ATTACHMENT_STATUS (0x7E).
struct QMI_LOC_NOTIFY_WIFI_ATTACHMENT_STATUS_REQ_MSG {
    // Zero means connected, so a cleared record reports an attachment. Set the state before
    // sending, especially for a disconnect.
    uint32_t attach_state;  // 0 connected, 1 disconnected, 2 handover
    uint8_t access_point_mac_address_valid;
    uint8_t access_point_mac_address[6];  // 0x10
    uint8_t wifi_ap_ssid_valid;
    char wifi_ap_ssid[QMI_LOC_SSID_MAX + 1];  // 0x11
};
static_assert(sizeof(QMI_LOC_NOTIFY_WIFI_ATTACHMENT_STATUS_REQ_MSG) == 48);
static_assert(offsetof(QMI_LOC_NOTIFY_WIFI_ATTACHMENT_STATUS_REQ_MSG, wifi_ap_ssid) == 12);

// QMI_LOC_SET_PREMIUM_SERVICES_CONFIG (0x84).
struct QMI_LOC_SET_PREMIUM_SERVICES_CONFIG_REQ_MSG {
    // Selects which service the second word configures. Two words of one type follow each other
    // here, so the size assert would not notice them being exchanged.
    uint32_t premium_service_type;
    uint32_t premium_service_config;
};
static_assert(sizeof(QMI_LOC_SET_PREMIUM_SERVICES_CONFIG_REQ_MSG) == 8);

// QMI_LOC_START_DBT (0x92).
struct QMI_LOC_START_DBT_REQ_MSG {
    // The caller's key for the tracking session: it returns in each position report, and as an
    // optional field in the session status. Three padding bytes follow it.
    uint8_t req_id;
    uint32_t min_distance;  // m
    uint32_t distance_type;
    uint8_t need_origin_location;
    uint8_t max_latency_valid;
    uint32_t max_latency;  // 0x10, s
    uint8_t usage_type_valid;
    uint32_t usage_type;  // 0x11
};
static_assert(sizeof(QMI_LOC_START_DBT_REQ_MSG) == 28);
static_assert(offsetof(QMI_LOC_START_DBT_REQ_MSG, need_origin_location) == 12);

// QMI_LOC_DELETE_GNSS_SERVICE_DATA (0xA6).
struct QMI_LOC_DELETE_CLOCK_INFO {
    uint32_t gnss_clock_mask;
    uint32_t gnss_system_mask;
};

struct QMI_LOC_DELETE_GNSS_SERVICE_DATA_REQ_MSG {
    // Mandatory and independent of the optional masks below, so it has to be set deliberately in
    // each request. For a partial deletion leave it 0 and set the flag and mask of the data
    // concerned.
    uint8_t delete_all;
    uint8_t delete_sv_info_valid;
    uint32_t delete_sv_info;  // 0x10
    uint8_t delete_gnss_data_mask_valid;
    uint32_t delete_gnss_data_mask;  // 0x11
    uint8_t delete_cell_db_mask_valid;
    uint32_t delete_cell_db_mask;  // 0x12
    uint8_t delete_clock_info_valid;
    QMI_LOC_DELETE_CLOCK_INFO delete_clock_info;  // 0x13
    uint8_t delete_bds_data_mask_valid;
    uint32_t delete_bds_data_mask;  // 0x14
    uint8_t delete_signal_freq_mask_valid;
    uint8_t delete_signal_freq_mask;  // 0x15
};
static_assert(sizeof(QMI_LOC_DELETE_GNSS_SERVICE_DATA_REQ_MSG) == 48);

// Requests the system sends without naming their fields (each id's use is
// the service's own): a byte with an optional byte, two words, a word with
// an optional word or 64-bit value, or a counted byte string.
struct QMI_LOC_U8_OPT_U8_MSG {
    // Single bytes, so the record is 3 bytes with no padding; extra counts only when extra_valid
    // is set.
    uint8_t value;
    uint8_t extra_valid;
    uint8_t extra;
};
static_assert(sizeof(QMI_LOC_U8_OPT_U8_MSG) == 3);

struct QMI_LOC_U32_U32_MSG {
    uint32_t value;
    uint32_t value2;
};
static_assert(sizeof(QMI_LOC_U32_U32_MSG) == 8);

// QMI_LOC_SET_OPERATION_MODE (0x4A): the mode, then an optional minimum interval.
struct QMI_LOC_U32_OPT_U32_MSG {
    uint32_t value;
    uint8_t extra_valid;
    // Sits at byte 8, as the flag at 4 is padded to a word. The 64-bit variant below has its value
    // at the same offset and differs in width only, so reading one as the other would go unnoticed
    // on small values.
    uint32_t extra;
};
static_assert(sizeof(QMI_LOC_U32_OPT_U32_MSG) == 12);

struct QMI_LOC_U32_OPT_U64_MSG {
    uint32_t value;
    uint8_t extra_valid;
    uint64_t extra;
};
static_assert(sizeof(QMI_LOC_U32_OPT_U64_MSG) == 16);

// Size is the intended sizeof of the whole record, count included, so the data array gets 4 bytes
// less: Size 104 gives 100 data bytes. Use a multiple of 4 above 4; with Size 10 the array has 6
// bytes but the 4-byte alignment makes the record 12.
template <size_t Size>
struct QMI_LOC_BYTES_MSG {
    uint32_t data_len;
    uint8_t data[Size - 4];
};

// ====================================================== event indications

// QMI_LOC_EVENT_POSITION_REPORT_IND (0x24).
struct QMI_LOC_EVENT_POSITION_REPORT_IND_MSG {
    // Status 1 marks a fix from a session still running, so a report is not necessarily the last
    // one. Whatever the status, test the flags of latitude and longitude before using the
    // position.
    uint32_t session_status;  // 0 success, 1 in progress, 3 timeout, 7 failure, ...
    uint8_t session_id;
    uint8_t latitude_valid;
    double latitude;  // 0x10
    uint8_t longitude_valid;
    double longitude;  // 0x11
    uint8_t horizontal_uncertainty_circular_valid;
    float horizontal_uncertainty_circular;  // 0x12
    uint8_t horizontal_uncertainty_ellipse_semi_minor_valid;
    float horizontal_uncertainty_ellipse_semi_minor;  // 0x13
    uint8_t horizontal_uncertainty_ellipse_semi_major_valid;
    float horizontal_uncertainty_ellipse_semi_major;  // 0x14
    uint8_t horizontal_uncertainty_ellipse_orient_azimuth_valid;
    float horizontal_uncertainty_ellipse_orient_azimuth;  // 0x15
    uint8_t horizontal_confidence_valid;
    // A single byte and a percentage, so 68 means 68 %. The reliability field after it is a
    // separate 32-bit value with its own flag.
    uint8_t horizontal_confidence;  // 0x16, percent
    uint8_t horizontal_reliability_valid;
    uint32_t horizontal_reliability;  // 0x17
    uint8_t speed_horizontal_valid;
    float speed_horizontal;  // 0x18
    uint8_t speed_uncertainty_valid;
    float speed_uncertainty;  // 0x19
    uint8_t altitude_wrt_ellipsoid_valid;
    float altitude_wrt_ellipsoid;  // 0x1A
    uint8_t altitude_wrt_mean_sea_level_valid;
    float altitude_wrt_mean_sea_level;  // 0x1B
    uint8_t vertical_uncertainty_valid;
    float vertical_uncertainty;  // 0x1C
    uint8_t vertical_confidence_valid;
    uint8_t vertical_confidence;  // 0x1D
    uint8_t vertical_reliability_valid;
    uint32_t vertical_reliability;  // 0x1E
    uint8_t speed_vertical_valid;
    float speed_vertical;  // 0x1F
    uint8_t heading_valid;
    float heading;  // 0x20
    uint8_t heading_uncertainty_valid;
    float heading_uncertainty;  // 0x21
    uint8_t magnetic_deviation_valid;
    float magnetic_deviation;  // 0x22
    uint8_t technology_mask_valid;
    uint32_t technology_mask;  // 0x23
    uint8_t dop_valid;
    QMI_LOC_DOP dop;  // 0x24
    uint8_t timestamp_utc_valid;
    uint64_t timestamp_utc;  // 0x25, ms since 1970
    uint8_t leap_seconds_valid;
    // GPS time runs ahead of UTC by the leap-second count, so turning gps_time into UTC needs this
    // value. When its flag is clear use timestamp_utc, if present, instead of taking the leap
    // seconds as 0.
    uint8_t leap_seconds;  // 0x26
    uint8_t gps_time_valid;
    QMI_LOC_GPS_TIME gps_time;  // 0x27
    uint8_t time_uncertainty_valid;
    float time_uncertainty;  // 0x28
    uint8_t time_src_valid;
    uint32_t time_src;  // 0x29
    uint8_t sensor_data_usage_valid;
    QMI_LOC_SENSOR_USAGE sensor_data_usage;  // 0x2A
    uint8_t fix_id_valid;
    uint32_t fix_id;  // 0x2B
    uint8_t gnss_sv_used_list_valid;
    // At most 80. The expanded list further down holds up to 176 ids under its own flag and count;
    // a reader that prefers the larger list still needs this one when the larger is absent.
    uint32_t gnss_sv_used_list_len;
    uint16_t gnss_sv_used_list[QMI_LOC_SV_LIST_MAX];  // 0x2C
    uint8_t altitude_assumed_valid;
    uint8_t altitude_assumed;  // 0x2D
    uint8_t ext_dop_valid;
    QMI_LOC_EXT_DOP ext_dop;  // 0x2E
    uint8_t expanded_gnss_sv_used_list_valid;
    uint32_t expanded_gnss_sv_used_list_len;
    uint16_t expanded_gnss_sv_used_list[QMI_LOC_EXPANDED_SV_LIST_MAX];  // 0x2F
    uint8_t gnss_sv_used_signal_types_valid;
    uint32_t gnss_sv_used_signal_types_len;
    // Eight bytes per entry, 1408 bytes in all. The list has its own flag and count; before
    // pairing it by index with a satellite list, check that the index is below both counts.
    uint64_t gnss_sv_used_signal_types[QMI_LOC_EXPANDED_SV_LIST_MAX];  // 0x30
    uint8_t jammer_indicators_valid;
    uint32_t jammer_indicators_len;
    // The bound is the literal 58, not one of the limit macros, so take the array size itself when
    // clamping the count.
    uint32_t jammer_indicators[58];  // 0x31
};
static_assert(sizeof(QMI_LOC_EVENT_POSITION_REPORT_IND_MSG) == 2448);

// QMI_LOC_EVENT_GNSS_SV_INFO_IND (0x25).
struct QMI_LOC_SV_INFO {
    // Entries have no flag bytes; this mask is what tells which values of the entry are set. It is
    // separate from sv_info_mask further down, which is data about the satellite.
    uint32_t valid_mask;
    uint32_t system;  // 1 GPS, 2 Galileo, 3 SBAS, 4 COMPASS, 5 GLONASS, ...
    uint16_t gnss_sv_id;
    uint8_t health_status;
    uint32_t sv_status;
    uint32_t sv_info_mask;
    float elevation;
    float azimuth;
    float snr;
};
static_assert(sizeof(QMI_LOC_SV_INFO) == 32);

// The first nine fields, 32 bytes, have the same types and offsets as QMI_LOC_SV_INFO; signal and
// measurement data follow. The entry is three times as large, so the two lists need separate loops
// even though the start of an entry looks alike.
struct QMI_LOC_EXPANDED_SV_INFO {
    uint32_t valid_mask;
    uint32_t system;
    uint16_t gnss_sv_id;
    uint8_t health_status;
    uint32_t sv_status;
    uint32_t sv_info_mask;
    float elevation;
    float azimuth;
    float snr;
    uint64_t gnss_signal_type;
    float doppler;
    float doppler_uncertainty;
    // A float has 24 significant bits, so above 16777216 neighbouring values are 2 apart. Widening
    // to double afterwards does not bring the lost digits back.
    float pseudorange;
    float pseudorange_uncertainty;
    float carrier_phase;
    float multipath_estimate;
    uint32_t glonass_frequency;
    uint32_t loss_of_lock;
    float ionospheric_delay;
    float tropospheric_delay;
    uint64_t measurement_time;
    uint32_t measurement_status;
    uint32_t reserved;
};
static_assert(sizeof(QMI_LOC_EXPANDED_SV_INFO) == 96);

struct QMI_LOC_EVENT_GNSS_SV_INFO_IND_MSG {
    uint8_t altitude_assumed;
    uint8_t sv_list_valid;
    uint32_t sv_list_len;
    QMI_LOC_SV_INFO sv_list[QMI_LOC_SV_LIST_MAX];  // 0x10
    uint8_t expanded_sv_list_valid;
    uint32_t expanded_sv_list_len;
    // Sized with the plain limit of 80, not with the expanded limit of 176 that the satellite id
    // lists use. Clamp expanded_sv_list_len accordingly; 80 * 96 = 7680 bytes make this the bulk
    // of the record.
    QMI_LOC_EXPANDED_SV_INFO expanded_sv_list[QMI_LOC_SV_LIST_MAX];  // 0x11
    uint8_t rf_loss_valid;
    uint32_t rf_loss_len;
    float rf_loss[16];  // 0x12
};
static_assert(sizeof(QMI_LOC_EVENT_GNSS_SV_INFO_IND_MSG) == 10328);

// QMI_LOC_EVENT_NMEA_IND (0x26).
struct QMI_LOC_EVENT_NMEA_IND_MSG {
    // Room for 200 characters and a terminator. The longer text sits in a buffer of its own, so
    // check expanded_nmea_valid to decide which to read. The record consists of single bytes,
    // hence the unrounded size of 4298.
    char nmea[201];
    uint8_t expanded_nmea_valid;
    char expanded_nmea[4096];  // 0x10
};
static_assert(sizeof(QMI_LOC_EVENT_NMEA_IND_MSG) == 4298);

// QMI_LOC_EVENT_NI_NOTIFY_VERIFY_REQ_IND (0x27).
struct QMI_LOC_EVENT_NI_NOTIFY_VERIFY_REQ_IND_MSG {
    // Keep this value for the user's response, which has to repeat it. The flags inside payload,
    // not this number, say which of the payload records were received.
    uint32_t notification_type;  // 1..5
    QMI_LOC_NI_PAYLOADS payload;
};
static_assert(sizeof(QMI_LOC_EVENT_NI_NOTIFY_VERIFY_REQ_IND_MSG) == 1388);

// QMI_LOC_EVENT_INJECT_TIME_REQ_IND (0x28).
struct QMI_LOC_TIME_SERVER_INFO {
    uint32_t delay_threshold;  // ms
    QMI_LOC_SERVER_LIST servers;
};

struct QMI_LOC_EVENT_INJECT_TIME_REQ_IND_MSG {
    // A clear flag is still a valid time request; it just names no servers. Do not read the server
    // count in that case.
    uint8_t time_server_info_valid;
    QMI_LOC_TIME_SERVER_INFO time_server_info;  // 0x10
};
static_assert(sizeof(QMI_LOC_EVENT_INJECT_TIME_REQ_IND_MSG) == 780);

// QMI_LOC_EVENT_INJECT_PREDICTED_ORBITS_REQ_IND (0x29).
struct QMI_LOC_ORBITS_ALLOWED_SIZES {
    uint32_t max_file_size;
    // Limits a part below the 1024 bytes of the injection record. With 512 here, a file of 2500
    // bytes takes five parts: four of 512 and one of 452.
    uint32_t max_part_size;
};

struct QMI_LOC_EVENT_INJECT_PREDICTED_ORBITS_REQ_IND_MSG {
    // The limits are mandatory and the server list is optional, so the limits can be read even
    // when no server is named.
    QMI_LOC_ORBITS_ALLOWED_SIZES allowed_sizes;
    uint8_t server_list_valid;
    QMI_LOC_SERVER_LIST server_list;  // 0x10
};
static_assert(sizeof(QMI_LOC_EVENT_INJECT_PREDICTED_ORBITS_REQ_IND_MSG) == 784);

// QMI_LOC_EVENT_INJECT_POSITION_REQ_IND (0x2A).
struct QMI_LOC_EVENT_INJECT_POSITION_REQ_IND_MSG {
    // None of the four fields has a flag, so the event itself cannot mark a value as unknown. Four
    // padding bytes lie between the uncertainty and the timestamp.
    double latitude;
    double longitude;
    float horizontal_uncertainty_circular;
    uint64_t timestamp_utc;
};
static_assert(sizeof(QMI_LOC_EVENT_INJECT_POSITION_REQ_IND_MSG) == 32);

// QMI_LOC_EVENT_FIX_SESSION_STATE_IND (0x2C).
struct QMI_LOC_EVENT_FIX_SESSION_STATE_IND_MSG {
    uint32_t session_state;
    uint8_t session_id_valid;
    // Optional here, although the position report carries its session id unconditionally. Without
    // the flag, the state change cannot be assigned to a particular session.
    uint8_t session_id;  // 0x10
};
static_assert(sizeof(QMI_LOC_EVENT_FIX_SESSION_STATE_IND_MSG) == 8);

// QMI_LOC_EVENT_WIFI_REQ_IND (0x2D).
struct QMI_LOC_EVENT_WIFI_REQ_IND_MSG {
    // Both 0 and 1 ask for a start, so test for 2 to detect a stop instead of testing for 1 to
    // detect a start.
    uint32_t request_type;  // 0, 1 start; 2 stop
    uint8_t tbf_valid;
    // A 16-bit value, so it sits at byte 6, two after its flag, and tops out at 65535 ms. The
    // emergency pair follows at 8 and 9.
    uint16_t tbf;  // 0x10, ms
    uint8_t emergency_mode_valid;
    uint8_t emergency_mode;  // 0x11
};
static_assert(sizeof(QMI_LOC_EVENT_WIFI_REQ_IND_MSG) == 12);
static_assert(offsetof(QMI_LOC_EVENT_WIFI_REQ_IND_MSG, emergency_mode_valid) == 8);
static_assert(offsetof(QMI_LOC_EVENT_WIFI_REQ_IND_MSG, emergency_mode) == 9);

// QMI_LOC_EVENT_SENSOR_STREAMING_READY_STATUS (0x2E).
struct QMI_LOC_EVENT_SENSOR_STREAMING_READY_IND_MSG {
    // Six equal pairs of 8 bytes: pair n has its flag at 8n and its record at 8n + 2. The
    // barometer is pair 5, with the flag at 40 and the record at 42. Each sensor is independent,
    // and a clear flag means that this event says nothing about it.
    uint8_t accel_ready_valid;
    QMI_LOC_SENSOR_READY accel_ready;  // 0x10
    uint8_t gyro_ready_valid;
    QMI_LOC_SENSOR_READY gyro_ready;  // 0x11
    uint8_t accel_temperature_ready_valid;
    QMI_LOC_SENSOR_READY accel_temperature_ready;  // 0x12
    uint8_t gyro_temperature_ready_valid;
    QMI_LOC_SENSOR_READY gyro_temperature_ready;  // 0x13
    uint8_t mag_ready_valid;
    QMI_LOC_SENSOR_READY mag_ready;  // 0x14
    uint8_t baro_ready_valid;
    QMI_LOC_SENSOR_READY baro_ready;  // 0x15
};
static_assert(sizeof(QMI_LOC_EVENT_SENSOR_STREAMING_READY_IND_MSG) == 48);

// QMI_LOC_EVENT_LOCATION_SERVER_CONNECTION_REQ_IND (0x31).
struct QMI_LOC_EVENT_LOCATION_SERVER_CONNECTION_REQ_IND_MSG {
    // Return this handle in the connection status request, together with the request type, so that
    // the modem can match the answer.
    uint32_t conn_handle;
    uint32_t request_type;  // 1 open, 2 close
    // Mandatory, while bearer_type below is optional. Keep a path for events in which the bearer
    // type is absent.
    uint32_t wwan_type;
    uint8_t bearer_type_valid;
    uint32_t bearer_type;  // 0x10
    uint8_t apn_type_mask_valid;
    uint64_t apn_type_mask;  // 0x11
};
static_assert(sizeof(QMI_LOC_EVENT_LOCATION_SERVER_CONNECTION_REQ_IND_MSG) == 32);

// QMI_LOC_EVENT_GEOFENCE_BREACH_IND (0x62).
struct QMI_LOC_EVENT_GEOFENCE_BREACH_IND_MSG {
    uint32_t geofence_id;
    uint32_t breach_type;  // 1 entering, 2 leaving
    // The breach is reported with or without a position. The flag is at byte 8 and the record at
    // 16, since the position needs 8-byte alignment.
    uint8_t geofence_position_valid;
    QMI_LOC_GEOFENCE_POSITION geofence_position;  // 0x10
    uint8_t breach_confidence_valid;
    uint32_t breach_confidence;  // 0x11
};
static_assert(sizeof(QMI_LOC_EVENT_GEOFENCE_BREACH_IND_MSG) == 104);

// QMI_LOC_EVENT_GEOFENCE_BATCHED_BREACH_NOTIFICATION_IND (0x80).
struct QMI_LOC_GEOFENCE_ID_RANGE {
    uint32_t low;
    uint32_t high;
};

struct QMI_LOC_EVENT_GEOFENCE_BATCHED_BREACH_IND_MSG {
    uint32_t breach_type;  // 1 entering, 2 leaving
    // The ranges and the single ids below are separate optionals, and an event may carry both.
    // Handle the two lists one after the other, not as alternatives; the breach type and the
    // position apply to the ids of both.
    uint8_t geofence_id_continuous_list_valid;
    uint32_t geofence_id_continuous_list_len;
    QMI_LOC_GEOFENCE_ID_RANGE geofence_id_continuous_list[QMI_LOC_GEOFENCE_ID_LIST_MAX];  // 0x10
    uint8_t geofence_id_discrete_list_valid;
    uint32_t geofence_id_discrete_list_len;
    uint32_t geofence_id_discrete_list[QMI_LOC_GEOFENCE_ID_LIST_MAX];  // 0x11
    uint8_t geofence_position_valid;
    QMI_LOC_GEOFENCE_POSITION geofence_position;  // 0x12
    uint8_t breach_confidence_valid;
    uint32_t breach_confidence;  // 0x13: 1 low, 2 medium, 3 high
    uint8_t heading_uncertainty_valid;
    float heading_uncertainty;  // 0x14
    uint8_t dop_valid;
    QMI_LOC_DOP dop;  // 0x15
    uint8_t ext_dop_valid;
    QMI_LOC_EXT_DOP ext_dop;  // 0x16
    uint8_t gnss_sv_used_list_valid;
    uint32_t gnss_sv_used_list_len;
    uint16_t gnss_sv_used_list[QMI_LOC_SV_LIST_MAX];  // 0x17
    uint8_t expanded_gnss_sv_used_list_valid;
    uint32_t expanded_gnss_sv_used_list_len;
    uint16_t expanded_gnss_sv_used_list[QMI_LOC_EXPANDED_SV_LIST_MAX];  // 0x18
    uint8_t gnss_sv_used_signal_types_valid;
    uint32_t gnss_sv_used_signal_types_len;
    uint64_t gnss_sv_used_signal_types[QMI_LOC_EXPANDED_SV_LIST_MAX];  // 0x19
    uint8_t technology_mask_valid;
    uint32_t technology_mask;  // 0x1A
    uint8_t fix_time_valid;
    uint64_t fix_time;  // 0x1B
};
static_assert(sizeof(QMI_LOC_EVENT_GEOFENCE_BATCHED_BREACH_IND_MSG) == 3088);
static_assert(offsetof(QMI_LOC_EVENT_GEOFENCE_BATCHED_BREACH_IND_MSG, geofence_id_continuous_list_len) == 8);
static_assert(offsetof(QMI_LOC_EVENT_GEOFENCE_BATCHED_BREACH_IND_MSG, geofence_id_continuous_list) == 12);
// Follows from the first list: 12 + 80 * 8 = 652 is where its storage ends, whatever its count,
// the flag takes that byte, and the count is aligned to 656.
static_assert(offsetof(QMI_LOC_EVENT_GEOFENCE_BATCHED_BREACH_IND_MSG, geofence_id_discrete_list_len) == 656);
static_assert(offsetof(QMI_LOC_EVENT_GEOFENCE_BATCHED_BREACH_IND_MSG, geofence_id_discrete_list) == 660);
static_assert(offsetof(QMI_LOC_EVENT_GEOFENCE_BATCHED_BREACH_IND_MSG, geofence_position_valid) == 980);
static_assert(offsetof(QMI_LOC_EVENT_GEOFENCE_BATCHED_BREACH_IND_MSG, geofence_position) == 984);
static_assert(offsetof(QMI_LOC_EVENT_GEOFENCE_BATCHED_BREACH_IND_MSG, breach_confidence_valid) == 1064);
static_assert(offsetof(QMI_LOC_EVENT_GEOFENCE_BATCHED_BREACH_IND_MSG, breach_confidence) == 1068);

// QMI_LOC_EVENT_BATCH_FULL_NOTIFICATION_IND (0x77).
struct QMI_LOC_EVENT_BATCH_FULL_NOTIFICATION_IND_MSG {
    // Mandatory, while the similar batched_position_count below is optional. The two are separate
    // values, so do not fall back from one to the other without looking at the flag.
    uint32_t batch_count;
    uint8_t batch_type_valid;
    uint32_t batch_type;  // 0x10
    uint8_t accumulated_distance_valid;
    uint32_t accumulated_distance;  // 0x11
    uint8_t batched_position_count_valid;
    uint32_t batched_position_count;  // 0x12
};
static_assert(sizeof(QMI_LOC_EVENT_BATCH_FULL_NOTIFICATION_IND_MSG) == 28);

// QMI_LOC_EVENT_LIVE_BATCHED_POSITION_REPORT_IND (0x78).
struct QMI_LOC_EVENT_LIVE_BATCHED_POSITION_REPORT_IND_MSG {
    // The same record as an entry of the batch read response, so one conversion routine serves
    // both. Validity comes from the report's own valid_fields mask.
    QMI_LOC_BATCHED_REPORT live_batched_report;
};
static_assert(sizeof(QMI_LOC_EVENT_LIVE_BATCHED_POSITION_REPORT_IND_MSG) == 96);

// QMI_LOC_EVENT_INJECT_WIFI_AP_DATA_REQ_IND (0x7C).
struct QMI_LOC_EVENT_INJECT_WIFI_AP_DATA_REQ_IND_MSG {
    // An empty request, with this flag clear, is legitimate and still asks for access-point data.
    // The event itself is the request; this pair just qualifies it.
    uint8_t e911_mode_valid;
    uint8_t e911_mode;  // 0x10
};
static_assert(sizeof(QMI_LOC_EVENT_INJECT_WIFI_AP_DATA_REQ_IND_MSG) == 2);

// QMI_LOC_EVENT_DBT_POSITION_REPORT_IND (0x93).
struct QMI_LOC_EVENT_DBT_POSITION_REPORT_IND_MSG {
    uint8_t req_id;
    // Mandatory as a whole, with no flag in front. The optional parts inside it, speed, altitude
    // and heading among them, keep their own flags and must still be tested.
    QMI_LOC_GEOFENCE_POSITION dbt_position;
    uint32_t position_src;
    uint8_t heading_unc_valid;
    // The uncertainty of the heading inside dbt_position. The two have separate flags in separate
    // records, so a heading can come without an uncertainty.
    float heading_unc;  // 0x10
    uint8_t speed_unc_valid;
    float speed_unc;  // 0x11
    uint8_t horizontal_confidence_valid;
    uint8_t horizontal_confidence;  // 0x12
    uint8_t vertical_confidence_valid;
    uint8_t vertical_confidence;  // 0x13
    uint8_t dop_valid;
    QMI_LOC_DOP dop;  // 0x14
    uint8_t gnss_sv_used_list_valid;
    uint32_t gnss_sv_used_list_len;
    uint16_t gnss_sv_used_list[QMI_LOC_SV_LIST_MAX];  // 0x15
    uint8_t position_type_valid;
    uint32_t position_type;  // 0x16
    uint8_t ext_dop_valid;
    QMI_LOC_EXT_DOP ext_dop;  // 0x17
    uint8_t expanded_gnss_sv_used_list_valid;
    uint32_t expanded_gnss_sv_used_list_len;
    uint16_t expanded_gnss_sv_used_list[QMI_LOC_EXPANDED_SV_LIST_MAX];  // 0x18
    // The lists at the end follow the layout of the position report, but the TLV numbers differ:
    // signal types are 0x19 here and 0x30 there.
    uint8_t gnss_sv_used_signal_types_valid;
    uint32_t gnss_sv_used_signal_types_len;
    uint64_t gnss_sv_used_signal_types[QMI_LOC_EXPANDED_SV_LIST_MAX];  // 0x19
};
static_assert(sizeof(QMI_LOC_EVENT_DBT_POSITION_REPORT_IND_MSG) == 2104);
static_assert(offsetof(QMI_LOC_EVENT_DBT_POSITION_REPORT_IND_MSG, dbt_position) == 8);
static_assert(offsetof(QMI_LOC_EVENT_DBT_POSITION_REPORT_IND_MSG, position_src) == 88);
static_assert(offsetof(QMI_LOC_EVENT_DBT_POSITION_REPORT_IND_MSG, heading_unc) == 96);
static_assert(offsetof(QMI_LOC_EVENT_DBT_POSITION_REPORT_IND_MSG, speed_unc) == 104);
static_assert(offsetof(QMI_LOC_EVENT_DBT_POSITION_REPORT_IND_MSG, horizontal_confidence_valid) == 108);
static_assert(offsetof(QMI_LOC_EVENT_DBT_POSITION_REPORT_IND_MSG, vertical_confidence) == 111);
static_assert(offsetof(QMI_LOC_EVENT_DBT_POSITION_REPORT_IND_MSG, dop) == 116);
static_assert(offsetof(QMI_LOC_EVENT_DBT_POSITION_REPORT_IND_MSG, gnss_sv_used_list_valid) == 128);
static_assert(offsetof(QMI_LOC_EVENT_DBT_POSITION_REPORT_IND_MSG, gnss_sv_used_list) == 136);
static_assert(offsetof(QMI_LOC_EVENT_DBT_POSITION_REPORT_IND_MSG, ext_dop_valid) == 304);
static_assert(offsetof(QMI_LOC_EVENT_DBT_POSITION_REPORT_IND_MSG, ext_dop) == 308);

// QMI_LOC_EVENT_DBT_SESSION_STATUS_IND (0x94).
struct QMI_LOC_EVENT_DBT_SESSION_STATUS_IND_MSG {
    // Not a boolean: both values are nonzero, so compare with 2 to learn that tracking works.
    uint32_t dbt_session_status;  // 1 unable to track, 2 able to track
    uint8_t req_id_valid;
    uint8_t req_id;  // 0x10
};
static_assert(sizeof(QMI_LOC_EVENT_DBT_SESSION_STATUS_IND_MSG) == 8);
static_assert(offsetof(QMI_LOC_EVENT_DBT_SESSION_STATUS_IND_MSG, req_id) == 5);

// ===================================================== response indications
// Each starts with the LOC status (mandatory TLV 0x01).

struct QMI_LOC_STATUS_IND_MSG {
    // The other response records open with the same word at offset 0, so the status can be checked
    // before the rest of the record is interpreted.
    uint32_t status;
};
static_assert(sizeof(QMI_LOC_STATUS_IND_MSG) == 4);

// QMI_LOC_GET_FIX_CRITERIA (0x33).
struct QMI_LOC_GET_FIX_CRITERIA_IND_MSG {
    uint32_t status;
    // The settings mirror the start request, but this record has neither session_id nor a
    // recurrence, and the status word takes their place. Offsets differ from there on, so copy
    // field by field between the two.
    uint8_t horizontal_accuracy_level_valid;
    uint32_t horizontal_accuracy_level;  // 0x10
    uint8_t intermediate_report_state_valid;
    uint32_t intermediate_report_state;  // 0x11
    uint8_t min_interval_valid;
    uint32_t min_interval;  // 0x12
    uint8_t application_id_valid;
    QMI_LOC_APPLICATION_ID application_id;  // 0x13
    uint8_t config_altitude_assumed_valid;
    uint32_t config_altitude_assumed;  // 0x14
    uint8_t min_intermediate_position_report_interval_valid;
    uint32_t min_intermediate_position_report_interval;  // 0x15
    uint8_t position_report_timeout_valid;
    uint32_t position_report_timeout;  // 0x16
    uint8_t share_position_valid;
    uint8_t share_position;  // 0x17
    uint8_t report_gnss_only_position_valid;
    uint8_t report_gnss_only_position;  // 0x18
    uint8_t power_mode_valid;
    uint32_t power_mode;  // 0x19
};
static_assert(sizeof(QMI_LOC_GET_FIX_CRITERIA_IND_MSG) == 132);

// QMI_LOC_INJECT_PREDICTED_ORBITS_DATA (0x35).
struct QMI_LOC_INJECT_PREDICTED_ORBITS_DATA_IND_MSG {
    uint32_t status;
    uint8_t part_num_valid;
    // Says which part the answer belongs to. It is optional, so the sender should keep track of
    // the part it last sent and not rely on this field alone.
    uint16_t part_num;  // 0x10
};
static_assert(sizeof(QMI_LOC_INJECT_PREDICTED_ORBITS_DATA_IND_MSG) == 8);

// QMI_LOC_GET_PREDICTED_ORBITS_DATA_SOURCE (0x36).
struct QMI_LOC_GET_PREDICTED_ORBITS_DATA_SOURCE_IND_MSG {
    uint32_t status;
    uint8_t allowed_sizes_valid;
    QMI_LOC_ORBITS_ALLOWED_SIZES allowed_sizes;  // 0x10
    // The limits and the servers have separate flags, and either may be missing even when the
    // status is success.
    uint8_t server_list_valid;
    QMI_LOC_SERVER_LIST server_list;  // 0x11
};
static_assert(sizeof(QMI_LOC_GET_PREDICTED_ORBITS_DATA_SOURCE_IND_MSG) == 792);

// QMI_LOC_GET_PREDICTED_ORBITS_DATA_VALIDITY (0x37).
struct QMI_LOC_ORBITS_VALIDITY {
    // Seconds, while most timestamps in these records are in milliseconds. The end of validity is
    // start + duration_hours * 3600; a duration of 168 hours adds 604800 seconds. Multiply by 1000
    // before comparing with a millisecond clock.
    uint64_t start_time_utc;  // s since 1970
    uint16_t duration_hours;
};

struct QMI_LOC_GET_PREDICTED_ORBITS_DATA_VALIDITY_IND_MSG {
    uint32_t status;
    uint8_t validity_info_valid;
    QMI_LOC_ORBITS_VALIDITY validity_info;  // 0x10
};
static_assert(sizeof(QMI_LOC_GET_PREDICTED_ORBITS_DATA_VALIDITY_IND_MSG) == 24);

// QMI_LOC_GET_ENGINE_LOCK (0x3B).
struct QMI_LOC_GET_ENGINE_LOCK_IND_MSG {
    uint32_t status;
    // The lock type is mandatory in the set request but optional here, which moves the TLVs up by
    // one: the subscription is 0x11 here and 0x10 there.
    uint8_t lock_type_valid;
    uint32_t lock_type;  // 0x10
    uint8_t subscription_valid;
    uint32_t subscription;  // 0x11
    uint8_t lock_config_valid;
    uint64_t lock_config;  // 0x12
};
static_assert(sizeof(QMI_LOC_GET_ENGINE_LOCK_IND_MSG) == 32);

// QMI_LOC_GET_SERVER (0x43).
struct QMI_LOC_GET_SERVER_IND_MSG {
    uint32_t status;
    // Mandatory next to the status. The addresses behind it are laid out as in the set request,
    // shifted by 4 bytes, and each form still has its own flag.
    uint32_t server_type;
    uint8_t ipv4_addr_valid;
    QMI_LOC_IPV4_ADDR ipv4_addr;  // 0x10
    uint8_t ipv6_addr_valid;
    QMI_LOC_IPV6_ADDR ipv6_addr;  // 0x11
    uint8_t url_addr_valid;
    char url_addr[QMI_LOC_SERVER_ADDR_MAX + 1];  // 0x12
};
static_assert(sizeof(QMI_LOC_GET_SERVER_IND_MSG) == 304);

// QMI_LOC_GET_SENSOR_CONTROL_CONFIG (0x57).
struct QMI_LOC_GET_SENSOR_CONTROL_CONFIG_IND_MSG {
    uint32_t status;
    // The nested record starts at byte 4. A query can succeed with both flags inside it clear, so
    // success alone does not mean that the values are filled.
    QMI_LOC_SENSOR_CONTROL_CONFIG config;
};
static_assert(sizeof(QMI_LOC_GET_SENSOR_CONTROL_CONFIG_IND_MSG) == 20);

// QMI_LOC_GET_SENSOR_PERFORMANCE_CONTROL_CONFIGURATION (0x5B).
struct QMI_LOC_GET_SENSOR_PERFORMANCE_CONFIG_IND_MSG {
    uint32_t status;
    // Begins at byte 4 and keeps the set request's field order, so the nested part can be copied
    // into a new set request, changed and sent back.
    QMI_LOC_SENSOR_PERFORMANCE_CONFIG config;
};
static_assert(sizeof(QMI_LOC_GET_SENSOR_PERFORMANCE_CONFIG_IND_MSG) == 44);

// QMI_LOC_ADD_CIRCULAR_GEOFENCE (0x63) and QMI_LOC_DELETE_GEOFENCE (0x64).
struct QMI_LOC_GEOFENCE_RESULT_IND_MSG {
    uint32_t status;
    uint8_t transaction_id_valid;
    uint32_t transaction_id;  // 0x10
    // Check this flag along with the status before storing the id: it is what a later delete
    // request needs, and a zero left in the field is not proof of an assigned geofence.
    uint8_t geofence_id_valid;
    uint32_t geofence_id;  // 0x11
};
static_assert(sizeof(QMI_LOC_GEOFENCE_RESULT_IND_MSG) == 20);

// QMI_LOC_GET_BEST_AVAILABLE_POSITION (0x67).
struct QMI_LOC_GET_BEST_AVAILABLE_POSITION_IND_MSG {
    uint32_t status;
    uint8_t transaction_id_valid;
    uint32_t transaction_id;  // 0x10
    uint8_t latitude_valid;
    // TLV 0x11 here, since the transaction id takes 0x10; in the position report the latitude is
    // 0x10. The field names largely agree between the two records, but neither offsets nor TLV
    // numbers may be reused.
    double latitude;  // 0x11
    uint8_t longitude_valid;
    double longitude;  // 0x12
    uint8_t horizontal_uncertainty_circular_valid;
    float horizontal_uncertainty_circular;  // 0x13
    uint8_t altitude_wrt_ellipsoid_valid;
    float altitude_wrt_ellipsoid;  // 0x14
    uint8_t vertical_uncertainty_valid;
    float vertical_uncertainty;  // 0x15
    uint8_t timestamp_utc_valid;
    uint64_t timestamp_utc;  // 0x16, ms since 1970
    uint8_t time_uncertainty_valid;
    float time_uncertainty;  // 0x17
    uint8_t horizontal_uncertainty_ellipse_semi_minor_valid;
    float horizontal_uncertainty_ellipse_semi_minor;  // 0x18
    uint8_t horizontal_uncertainty_ellipse_semi_major_valid;
    float horizontal_uncertainty_ellipse_semi_major;  // 0x19
    uint8_t horizontal_uncertainty_ellipse_orient_azimuth_valid;
    float horizontal_uncertainty_ellipse_orient_azimuth;  // 0x1A
    uint8_t horizontal_circular_confidence_valid;
    // Confidence comes in two fields here, one for the circular and one for the elliptical
    // uncertainty, where the position report has a single one. Pair each with the matching
    // uncertainty.
    uint8_t horizontal_circular_confidence;  // 0x1B
    uint8_t horizontal_ellipse_confidence_valid;
    uint8_t horizontal_ellipse_confidence;  // 0x1C
    uint8_t horizontal_reliability_valid;
    uint32_t horizontal_reliability;  // 0x1D
    uint8_t horizontal_speed_valid;
    float horizontal_speed;  // 0x1E
    uint8_t horizontal_speed_unc_valid;
    float horizontal_speed_unc;  // 0x1F
    uint8_t altitude_wrt_mean_sea_level_valid;
    float altitude_wrt_mean_sea_level;  // 0x20
    uint8_t vertical_confidence_valid;
    uint8_t vertical_confidence;  // 0x21
    uint8_t vertical_reliability_valid;
    uint32_t vertical_reliability;  // 0x22
    uint8_t vertical_speed_valid;
    float vertical_speed;  // 0x23
    uint8_t vertical_speed_unc_valid;
    float vertical_speed_unc;  // 0x24
    uint8_t heading_valid;
    float heading;  // 0x25
    uint8_t heading_unc_valid;
    float heading_unc;  // 0x26
    uint8_t magnetic_deviation_valid;
    float magnetic_deviation;  // 0x27
    uint8_t technology_mask_valid;
    uint32_t technology_mask;  // 0x28
    uint8_t dop_valid;
    QMI_LOC_DOP dop;  // 0x29
    uint8_t gps_time_valid;
    QMI_LOC_GPS_TIME gps_time;  // 0x2A
    uint8_t time_src_valid;
    uint32_t time_src;  // 0x2B
    uint8_t sensor_data_usage_valid;
    QMI_LOC_SENSOR_USAGE sensor_data_usage;  // 0x2C
    uint8_t gnss_sv_used_list_valid;
    uint32_t gnss_sv_used_list_len;
    uint16_t gnss_sv_used_list[QMI_LOC_SV_LIST_MAX];  // 0x2D
    uint8_t ext_dop_valid;
    QMI_LOC_EXT_DOP ext_dop;  // 0x2E
    uint8_t expanded_gnss_sv_used_list_valid;
    uint32_t expanded_gnss_sv_used_list_len;
    uint16_t expanded_gnss_sv_used_list[QMI_LOC_EXPANDED_SV_LIST_MAX];  // 0x2F
    uint8_t gnss_sv_used_signal_types_valid;
    uint32_t gnss_sv_used_signal_types_len;
    // The count ends at byte 812, and four padding bytes follow so that the 64-bit entries start
    // at 816. In the position report the same array needs no such gap.
    uint64_t gnss_sv_used_signal_types[QMI_LOC_EXPANDED_SV_LIST_MAX];  // 0x30
    uint8_t spoof_report_mask_valid;
    uint32_t spoof_report_mask;  // 0x31
};
static_assert(sizeof(QMI_LOC_GET_BEST_AVAILABLE_POSITION_IND_MSG) == 2232);
static_assert(offsetof(QMI_LOC_GET_BEST_AVAILABLE_POSITION_IND_MSG, transaction_id) == 8);

// QMI_LOC_SET_GEOFENCE_ENGINE_CONFIG (0x73), QMI_LOC_START_BATCHING (0x76)
// and other responses with one optional 32-bit value.
struct QMI_LOC_STATUS_OPT_U32_IND_MSG {
    uint32_t status;
    // The status does not imply this value: a response may succeed with the flag clear, so have a
    // path for that. The meaning of the value depends on the message id.
    uint8_t value_valid;
    uint32_t value;  // 0x10
};
static_assert(sizeof(QMI_LOC_STATUS_OPT_U32_IND_MSG) == 12);

// QMI_LOC_GET_BATCH_SIZE (0x75).
struct QMI_LOC_GET_BATCH_SIZE_IND_MSG {
    uint32_t status;
    // Mandatory here and in the batch read response, so no flag needs testing; the geofence
    // results carry it as an optional.
    uint32_t transaction_id;
    uint32_t batch_size;
};
static_assert(sizeof(QMI_LOC_GET_BATCH_SIZE_IND_MSG) == 12);

// QMI_LOC_READ_FROM_BATCH (0x79).
struct QMI_LOC_READ_FROM_BATCH_IND_MSG {
    uint32_t status;
    uint32_t transaction_id;
    uint8_t number_of_entries_valid;
    uint32_t number_of_entries;  // 0x10
    uint8_t batched_reports_valid;
    // Number of reports actually stored, at most 5, and the bound for a loop over the array.
    // number_of_entries above is a separate optional value and must not be used to index the
    // reports.
    uint32_t batched_reports_len;
    QMI_LOC_BATCHED_REPORT batched_reports[QMI_LOC_BATCH_READ_MAX];  // 0x11
};
static_assert(sizeof(QMI_LOC_READ_FROM_BATCH_IND_MSG) == 504);
static_assert(offsetof(QMI_LOC_READ_FROM_BATCH_IND_MSG, batched_reports_valid) == 16);
static_assert(offsetof(QMI_LOC_READ_FROM_BATCH_IND_MSG, batched_reports_len) == 20);
static_assert(offsetof(QMI_LOC_READ_FROM_BATCH_IND_MSG, batched_reports) == 24);

// QMI_LOC_START_DBT (0x92) and QMI_LOC_STOP_DBT (0x95); others with one
// optional byte.
struct QMI_LOC_STATUS_OPT_U8_IND_MSG {
    uint32_t status;
    uint8_t value_valid;
    // Follows its flag directly, at byte 5. In the 32-bit variant the value is at byte 8, so the
    // two response records are not interchangeable even though both values are TLV 0x10.
    uint8_t value;  // 0x10
};
static_assert(sizeof(QMI_LOC_STATUS_OPT_U8_IND_MSG) == 8);

// QMI_LOC_INJECT_ORBITS_DATA (0xA7).
struct QMI_LOC_INJECT_ORBITS_DATA_IND_MSG {
    uint32_t status;
    uint8_t part_num_valid;
    uint16_t part_num;  // 0x10
    uint8_t total_parts_valid;
    // Thirty-two bits here but 16 in the request. Compare the two as 32-bit values instead of
    // narrowing this one.
    uint32_t total_parts;  // 0x11
    uint8_t received_size_valid;
    // Lets the sender compare what has arrived with the total_size it announced, when the flag is
    // set.
    uint32_t received_size;  // 0x12
};
static_assert(sizeof(QMI_LOC_INJECT_ORBITS_DATA_IND_MSG) == 24);

// QMI_LOC_GET_SUPPORTED_FEATURE (0xA9): the feature bytes start at byte 8.
struct QMI_LOC_GET_SUPPORTED_FEATURE_IND_MSG {
    uint32_t status;
    // Number of feature bytes received, at most 100. Check a byte index against this count before
    // testing a bit; bytes from there on were not reported and must not be read as features that
    // are off.
    uint32_t feature_len;
    uint8_t feature[100];
};
static_assert(sizeof(QMI_LOC_GET_SUPPORTED_FEATURE_IND_MSG) == 108);
static_assert(offsetof(QMI_LOC_GET_SUPPORTED_FEATURE_IND_MSG, feature) == 8);

// QMI_LOC_QUERY_ORBITS_INFO (0xB0).
struct QMI_LOC_ORBITS_CONFIG {
    uint32_t report_mask;
    // In kilobytes and 16 bits wide, whereas total_size in the injection request counts bytes.
    // Scale it in a 32-bit type before comparing the two.
    uint16_t max_file_size_kb;
    uint64_t valid_duration;
    QMI_LOC_SERVER_LIST servers;
};
static_assert(sizeof(QMI_LOC_ORBITS_CONFIG) == 792);

struct QMI_LOC_QUERY_ORBITS_INFO_IND_MSG {
    uint32_t status;
    // The configuration is mandatory and has no flag, so look at status before trusting its
    // contents. It starts at byte 8, since the 64-bit duration inside it requires that alignment.
    QMI_LOC_ORBITS_CONFIG config;  // 0x02
    uint8_t ntp_servers_valid;
    // A second list of the same type as the one in config. Each has its own count; this one also
    // has a flag, to be tested first.
    QMI_LOC_SERVER_LIST ntp_servers;  // 0x10
};
static_assert(sizeof(QMI_LOC_QUERY_ORBITS_INFO_IND_MSG) == 1576);

// Responses with two or three optional words or a 64-bit value.
struct QMI_LOC_STATUS_OPT_U64_IND_MSG {
    uint32_t status;
    uint8_t value_valid;
    // At byte 8, as in the 32-bit variant, but the record is 16 bytes instead of 12. Choose the
    // type by message id, since decoding into the shorter record would overrun it.
    uint64_t value;  // 0x10
};
static_assert(sizeof(QMI_LOC_STATUS_OPT_U64_IND_MSG) == 16);

struct QMI_LOC_STATUS_OPT_U32_U64_IND_MSG {
    uint32_t status;
    uint8_t value_valid;
    uint32_t value;  // 0x10
    // Each value has its own flag, so the second can be present without the first. The 64-bit
    // value is aligned to byte 16, four bytes after this flag's slot begins.
    uint8_t value2_valid;
    uint64_t value2;  // 0x11
};
static_assert(sizeof(QMI_LOC_STATUS_OPT_U32_U64_IND_MSG) == 24);

// Three independent optionals in steps of 8 bytes: flags at 4, 12 and 20, values at 8, 16 and 24.
struct QMI_LOC_STATUS_OPT_3U32_IND_MSG {
    uint32_t status;
    uint8_t value_valid;
    uint32_t value;  // 0x10
    uint8_t value2_valid;
    uint32_t value2;  // 0x11
    uint8_t value3_valid;
    uint32_t value3;  // 0x12
};
static_assert(sizeof(QMI_LOC_STATUS_OPT_3U32_IND_MSG) == 28);

// Responses with an optional counted byte string.
template <size_t Size>
struct QMI_LOC_STATUS_BYTES_IND_MSG {
    // As with QMI_LOC_BYTES_MSG, Size is the size of the whole record. Status, flag with padding
    // and count use 12 bytes, so Size 112 leaves 100 for data. Use a multiple of 4 above 12, or
    // the real sizeof will not equal Size.
    uint32_t status;
    uint8_t data_valid;
    // Valid bytes in data, at most Size - 12, and to be read only after data_valid has been
    // tested.
    uint32_t data_len;
    uint8_t data[Size - 12];  // 0x10
};
