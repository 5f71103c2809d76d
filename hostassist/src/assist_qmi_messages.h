// The DSD and DMS messages the host-assist driver sends and receives, as
// decoded structures (each optional TLV has a one-byte valid flag before its
// value), and the two service objects that describe them to the codec.
#pragma once

#include "qmi/qmi_idl_lib.h"

#include <cstddef>
#include <cstdint>

#define DSD_V01_IDL_MAJOR_VERS 1
#define DSD_V01_IDL_MINOR_VERS 67
#define DSD_V01_SERVICE_ID 0x2A
#define DSD_V01_MAX_MSG_LEN 7430
#define DMS_V01_IDL_MAJOR_VERS 1
#define DMS_V01_IDL_MINOR_VERS 71
#define DMS_V01_SERVICE_ID 0x02
#define DMS_V01_MAX_MSG_LEN 12311

#define QMI_DSD_WLAN_AVAILABLE 0x20
#define QMI_DSD_WLAN_NOT_AVAILABLE 0x21
#define QMI_DSD_SYSTEM_STATUS_IND 0x26
#define QMI_DSD_BIND_SUBSCRIPTION 0x27
#define QMI_DSD_INDICATION_REGISTER 0x38
#define QMI_DSD_AP_ASST_HTTP_INFO_IND 0x6F
#define QMI_DSD_NOTIFY_AP_ASST_HTTP_RESULT 0x70
#define QMI_DMS_SET_AP_VERSION 0x69

// NULL for any other arguments than (1, 67, 6) and (1, 71, 6).
qmi_idl_service_object_type qmiDsd_get_service_object_v01(uint32_t idl_major, uint32_t idl_minor,
                                                          uint32_t library_version);
qmi_idl_service_object_type qmiDms_get_service_object_v01(uint32_t idl_major, uint32_t idl_minor,
                                                          uint32_t library_version);

// The standard result of every response (TLV 0x02): 0 success, 1 failure.
struct QMI_ASSIST_RESPONSE_MSG {
    uint32_t result;
    uint32_t error;
};
static_assert(sizeof(QMI_ASSIST_RESPONSE_MSG) == 8);

struct QMI_DSD_IPV6_ADDR {
    uint8_t address[16];
    uint8_t prefix_length;
};

struct QMI_DSD_WLAN_AVAILABLE_REQ_MSG {
    uint8_t bssid[6];  // 0x01
    uint8_t ipv4_address_valid;
    uint32_t ipv4_address;  // 0x10
    uint8_t ipv6_address_valid;
    QMI_DSD_IPV6_ADDR ipv6_address;  // 0x11
    uint8_t is_default_route_valid;
    uint32_t is_default_route;  // 0x12
    uint8_t ipv4_dns1_valid;
    uint32_t ipv4_dns1;  // 0x13
    uint8_t ipv4_dns2_valid;
    uint32_t ipv4_dns2;  // 0x14
    uint8_t ipv6_dns1_valid;
    uint8_t ipv6_dns1[16];  // 0x15
    uint8_t ipv6_dns2_valid;
    uint8_t ipv6_dns2[16];  // 0x16
    uint8_t epdg_ipv4_1_valid;
    uint32_t epdg_ipv4_1;  // 0x17
    uint8_t epdg_ipv4_2_valid;
    uint32_t epdg_ipv4_2;  // 0x18
    uint8_t epdg_ipv6_1_valid;
    uint8_t epdg_ipv6_1[16];  // 0x19
    uint8_t epdg_ipv6_2_valid;
    uint8_t epdg_ipv6_2[16];  // 0x1A
    uint8_t ssid_valid;
    uint32_t ssid_len;
    uint8_t ssid[32];  // 0x1B
    uint8_t channel_valid;
    uint16_t channel;  // 0x1C
    uint8_t channel_bandwidth_valid;
    uint16_t channel_bandwidth;  // 0x1D
    uint8_t wqe_status_valid;
    uint64_t wqe_status;  // 0x1E
    uint8_t connection_status_valid;
    uint32_t connection_status;  // 0x1F
    uint8_t wlan_tech_valid;
    uint32_t wlan_tech;  // 0x20
    uint8_t network_mode_valid;
    uint32_t network_mode;  // 0x21
    uint8_t frequency_valid;
    uint16_t frequency;  // 0x22
    uint8_t rssi_valid;
    uint32_t rssi;  // 0x23
    uint8_t ap_assisted_valid;
    uint8_t ap_assisted;  // 0x24
    uint8_t gateway_mac_valid;
    uint8_t gateway_mac[6];  // 0x25
    uint8_t country_code_valid;
    uint8_t country_code[2];  // 0x26
};
static_assert(sizeof(QMI_DSD_WLAN_AVAILABLE_REQ_MSG) == 240);
static_assert(offsetof(QMI_DSD_WLAN_AVAILABLE_REQ_MSG, ssid) == 140);
static_assert(offsetof(QMI_DSD_WLAN_AVAILABLE_REQ_MSG, wqe_status) == 184);
static_assert(offsetof(QMI_DSD_WLAN_AVAILABLE_REQ_MSG, ap_assisted) == 229);
static_assert(offsetof(QMI_DSD_WLAN_AVAILABLE_REQ_MSG, country_code) == 238);

struct QMI_DSD_WLAN_NOT_AVAILABLE_REQ_MSG {
    uint8_t wqe_status_valid;
    uint32_t wqe_status;  // 0x10
};
static_assert(sizeof(QMI_DSD_WLAN_NOT_AVAILABLE_REQ_MSG) == 8);

#define QMI_DSD_AVAIL_SYS_MAX 477
struct QMI_DSD_SYSTEM {
    uint8_t technology;
    uint32_t rat_value;
    uint64_t so_mask;
};
struct QMI_DSD_SYSTEM_STATUS_IND_MSG {
    uint8_t avail_sys_valid;
    uint32_t avail_sys_len;
    QMI_DSD_SYSTEM avail_sys[QMI_DSD_AVAIL_SYS_MAX];  // 0x10
};
static_assert(sizeof(QMI_DSD_SYSTEM_STATUS_IND_MSG) == 7640);

struct QMI_DSD_BIND_SUBSCRIPTION_REQ_MSG {
    uint32_t bind_subs;  // 0x01
};
static_assert(sizeof(QMI_DSD_BIND_SUBSCRIPTION_REQ_MSG) == 4);

// Eighteen optional one-byte registrations, TLVs 0x10 to 0x21.
#define QMI_DSD_INDICATION_COUNT 18
struct QMI_DSD_REGISTRATION {
    uint8_t valid;
    uint8_t value;
};
struct QMI_DSD_INDICATION_REGISTER_REQ_MSG {
    QMI_DSD_REGISTRATION reg[QMI_DSD_INDICATION_COUNT];  // reg[i] is TLV 0x10 + i
};
static_assert(sizeof(QMI_DSD_INDICATION_REGISTER_REQ_MSG) == 36);
#define QMI_DSD_REG_AP_ASST_HTTP (0x21 - 0x10)

#define QMI_DSD_HTTP_BODY_MAX 1000
#define QMI_DSD_HTTP_HEADER_MAX 2
#define QMI_DSD_HTTP_TEXT_MAX 256
struct QMI_DSD_HTTP_HEADER {
    uint32_t name_len;
    char name[QMI_DSD_HTTP_TEXT_MAX];
    uint32_t value_len;
    char value[QMI_DSD_HTTP_TEXT_MAX];
};
static_assert(sizeof(QMI_DSD_HTTP_HEADER) == 520);

struct QMI_DSD_AP_ASST_HTTP_INFO_IND_MSG {
    uint16_t request_id;  // 0x01
    uint8_t segment_count;
    uint8_t segment_index;
    uint8_t body_valid;
    uint32_t body_len;
    uint8_t body[QMI_DSD_HTTP_BODY_MAX];  // 0x10
    uint8_t method_valid;
    uint32_t method;  // 0x11: 1 POST, 2 not POST
    uint8_t http_version_valid;
    uint32_t http_version;  // 0x12: 1 HTTP/1.0, 2 HTTP/1.1
    uint8_t security_valid;
    uint32_t security;  // 0x13: 6 TLS
    uint8_t headers_valid;
    uint32_t headers_len;
    QMI_DSD_HTTP_HEADER headers[QMI_DSD_HTTP_HEADER_MAX];  // 0x14
};
static_assert(sizeof(QMI_DSD_AP_ASST_HTTP_INFO_IND_MSG) == 2084);
static_assert(offsetof(QMI_DSD_AP_ASST_HTTP_INFO_IND_MSG, method) == 1016);
static_assert(offsetof(QMI_DSD_AP_ASST_HTTP_INFO_IND_MSG, headers) == 1044);

struct QMI_DSD_NOTIFY_AP_ASST_HTTP_RESULT_REQ_MSG {
    uint16_t request_id;  // 0x01
    uint32_t result;      // 0x02: 0 success, 1 failure
    uint8_t status_code_valid;
    uint16_t status_code;  // 0x10
    uint8_t body_valid;
    uint32_t body_len;
    uint8_t body[QMI_DSD_HTTP_BODY_MAX];  // 0x11
};
static_assert(sizeof(QMI_DSD_NOTIFY_AP_ASST_HTTP_RESULT_REQ_MSG) == 1020);

// Field sizes the service allows; the driver's copies keep one character
// for the terminator, so the longest texts sent are one shorter.
#define QMI_DMS_OS_VERSION_MAX 60
#define QMI_DMS_DRIVER_VERSION_MAX 60
#define QMI_DMS_WIFI_MAC_MAX 48
struct QMI_DMS_SET_AP_VERSION_REQ_MSG {
    uint8_t os_version_valid;
    char os_version[QMI_DMS_OS_VERSION_MAX + 1];  // 0x10
    uint8_t driver_version_valid;
    char driver_version[QMI_DMS_DRIVER_VERSION_MAX + 1];  // 0x11
    uint8_t wifi_mac_valid;
    char wifi_mac[QMI_DMS_WIFI_MAC_MAX + 1];  // 0x12
};
static_assert(sizeof(QMI_DMS_SET_AP_VERSION_REQ_MSG) == 174);
