// A small service object in the shipped table format, covering every flag
// the drivers' objects use. Shared by the codec, client and transport tests.
#pragma once

#include <cstdint>

#include "qmi/qmi_idl_lib.h"

namespace qmi_test {

constexpr uint32_t kServiceId = 0x42;
constexpr uint32_t kIdlMajor = 1;
constexpr uint32_t kIdlMinor = 7;

// Message ids.
constexpr uint16_t kMsgStrings = 0x0001;  // the three-string request of the format's example
constexpr uint16_t kMsgBig = 0x0020;      // mandatory TLVs, aggregates, arrays
constexpr uint16_t kMsgFlags = 0x0021;    // second-byte flags
constexpr uint16_t kMsgEmpty = 0x0040;    // no TLVs at all
constexpr uint16_t kIndStatus = 0x0030;
constexpr uint16_t kIndBulk = 0x0031;      // up to 10005 TLV bytes
constexpr uint16_t kMsgParentOnly = 0x0050;  // only in the parent object
constexpr uint16_t kIndPosition = 0x0032;    // a position report: 2 mandatory and 32 optional TLVs
constexpr uint16_t kIndSatellites = 0x0033;  // a satellite report: an array of up to 80 aggregates
constexpr uint16_t kMsgInjectPosition = 0x0060;    // a request with the position report's layout
constexpr uint16_t kMsgInjectSatellites = 0x0061;  // a request with the satellite report's layout

struct qmi_response {
    int32_t result;
    int32_t error;
};

struct strings_req {
    uint8_t a_valid;
    char a[61];
    uint8_t b_valid;
    char b[61];
    uint8_t c_valid;
    char c[49];
};
static_assert(sizeof(strings_req) == 174);

struct item {
    uint32_t id;
    char name[9];  // nested string, at most 8 characters
};

struct big_req {
    uint8_t mode;
    uint32_t items_len;
    item items[4];
    uint8_t level_valid;
    int32_t level;  // signed 1-byte enum
    uint8_t data_valid;
    uint32_t data_len;
    uint16_t data[300];  // 2-byte length prefix
    uint8_t serial_valid;
    uint64_t serial;
};

struct blob {
    uint32_t len;
    uint8_t bytes[40];  // length-only element, then the elements by count field
};

struct flags_req {
    uint32_t raw_len;
    uint8_t raw[16];  // no prefix: count from the TLV length
    uint8_t name_valid;
    uint16_t name[33];  // wide string, at most 32 units
    uint8_t kind_valid;
    int32_t kind;  // unsigned 2-byte enum
    uint8_t fixed_valid;
    uint16_t fixed[3];
    uint8_t blob_valid;
    blob blob_value;
};

struct simple_resp {
    qmi_response resp;
    uint8_t value_valid;
    uint32_t value;
};

struct big_resp {
    qmi_response resp;
    uint32_t count;  // mandatory
};

struct status_ind {
    int32_t status;
    uint8_t items_valid;
    uint32_t items_len;
    item items[4];
};

struct bulk_ind {
    uint32_t len;
    uint8_t bytes[10000];
};

// ---- location-style messages, laid out as a location service lays out its reports
struct dop {
    float pdop;
    float hdop;
    float vdop;
};

struct gps_time {
    uint16_t week;
    uint32_t ms;
};

struct sensor_usage {
    uint32_t mask;
    uint32_t aiding;
};

struct extended_dop {
    float pdop;
    float hdop;
    float vdop;
    float gdop;
    float tdop;
};

// The optional TLVs 0x10 to 0x2F in order.
struct position_ind {
    int32_t session_status;  // 0x01, 1-byte enum
    uint8_t session_id;      // 0x02
    uint8_t latitude_valid;
    double latitude;
    uint8_t longitude_valid;
    double longitude;
    uint8_t unc_circular_valid;
    float unc_circular;
    uint8_t unc_minor_valid;
    float unc_minor;
    uint8_t unc_major_valid;
    float unc_major;
    uint8_t unc_azimuth_valid;
    float unc_azimuth;
    uint8_t confidence_valid;
    uint8_t confidence;
    uint8_t reliability_valid;
    int32_t reliability;  // 1-byte enum
    uint8_t speed_valid;
    float speed;
    uint8_t speed_unc_valid;
    float speed_unc;
    uint8_t altitude_valid;
    float altitude;
    uint8_t altitude_unc_valid;
    float altitude_unc;
    uint8_t vert_reliability_valid;
    int32_t vert_reliability;  // 1-byte enum
    uint8_t vert_speed_valid;
    float vert_speed;
    uint8_t heading_valid;
    float heading;
    uint8_t heading_unc_valid;
    float heading_unc;
    uint8_t magnetic_valid;
    float magnetic;
    uint8_t technology_valid;
    uint32_t technology;
    uint8_t dop_valid;
    dop dop_value;
    uint8_t timestamp_valid;
    uint64_t timestamp;
    uint8_t leap_seconds_valid;
    uint8_t leap_seconds;
    uint8_t gps_time_valid;
    gps_time gps_time_value;
    uint8_t time_unc_valid;
    float time_unc;
    uint8_t time_source_valid;
    int32_t time_source;  // 2-byte enum
    uint8_t sensor_valid;
    sensor_usage sensor_value;
    uint8_t fix_id_valid;
    uint32_t fix_id;
    uint8_t sv_used_valid;
    uint32_t sv_used_len;
    uint16_t sv_used[80];
    uint8_t altitude_msl_valid;
    float altitude_msl;
    uint8_t velocity_valid;
    float velocity[3];
    uint8_t velocity_unc_valid;
    float velocity_unc[3];
    uint8_t extended_dop_valid;
    extended_dop extended_dop_value;
    uint8_t conformity_valid;
    float conformity;
};

struct sv_info {
    int32_t system;  // 1-byte enum
    uint16_t sv_id;
    float elevation;
    float azimuth;
    float snr;
    uint32_t valid_mask;
    int32_t health;  // 1-byte enum
    int32_t status;  // 1-byte enum
    uint8_t info_mask;
};

struct satellites_ind {
    uint8_t altitude_assumed;
    uint8_t sv_list_valid;
    uint32_t sv_list_len;
    sv_info sv_list[80];
};

// The service object (library version 6) and its parent (version 6).
const qmi_idl_service_object* service_object();
const qmi_idl_service_object* parent_object();
// A position report with its first `optional` optional TLVs present (0 to 32).
void fill_position(position_ind* p, unsigned optional);
// A satellite report of `count` satellites (at most 80).
void fill_satellites(satellites_ind* s, uint32_t count);
// A copy of the service object with another library version.
qmi_idl_service_object with_version(uint32_t library_version);

}  // namespace qmi_test
