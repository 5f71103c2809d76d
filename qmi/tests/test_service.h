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

// The service object (library version 6) and its parent (version 6).
const qmi_idl_service_object* service_object();
const qmi_idl_service_object* parent_object();
// A copy of the service object with another library version.
qmi_idl_service_object with_version(uint32_t library_version);

}  // namespace qmi_test
