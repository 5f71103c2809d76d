// The NAS and COEX messages the coexistence driver sends and receives, as
// decoded structures (each optional TLV has a one-byte valid flag before its
// value), and the two service objects that describe them to the codec.
#pragma once

#include "qmi/qmi_idl_lib.h"

#include <cstddef>
#include <cstdint>

#define NAS_V01_IDL_MAJOR_VERS 1
#define NAS_V01_IDL_MINOR_VERS 235
#define NAS_V01_SERVICE_ID 0x03
#define NAS_V01_MAX_MSG_LEN 36643
#define COEX_V01_IDL_MAJOR_VERS 1
#define COEX_V01_IDL_MINOR_VERS 38
#define COEX_V01_SERVICE_ID 0x22
#define COEX_V01_MAX_MSG_LEN 8204

#define QMI_NAS_INDICATION_REGISTER 0x03
#define QMI_NAS_GET_SYS_INFO 0x4D
#define QMI_NAS_SYS_INFO_IND 0x4E
#define QMI_NAS_SYS_INFO_REPORT_MASK 0x70
#define QMI_COEX_INDICATION_REGISTER 0x20
#define QMI_COEX_WLAN_5GHZ_STATE 0x46
#define QMI_COEX_LIST_IND 0x47

// NULL for any other arguments than (1, 235, 6) and (1, 38, 6).
qmi_idl_service_object_type qmiNas_get_service_object_v01(uint32_t idl_major, uint32_t idl_minor,
                                                          uint32_t library_version);
qmi_idl_service_object_type qmiCoex_get_service_object_v01(uint32_t idl_major, uint32_t idl_minor,
                                                           uint32_t library_version);

// The standard result of every response (TLV 0x02): 0 success, 1 failure.
struct QMI_COEX_RESPONSE_MSG {
    uint32_t result;
    uint32_t error;
};
static_assert(sizeof(QMI_COEX_RESPONSE_MSG) == 8);

// ------------------------------------------------------------------ NAS

struct QMI_REG_BYTE {
    uint8_t valid;
    uint8_t value;
};

// NAS 0x03: one-byte switches for the service's indications: TLVs 0x10,
// 0x12 to 0x15 and 0x17 to 0x20 in `low`, a two-byte TLV 0x21, TLVs 0x22 to
// 0x40 in `high`.
struct QMI_NAS_INDICATION_REGISTER_REQ_MSG {
    QMI_REG_BYTE low[15];
    uint8_t tlv_0x21_valid;
    uint8_t tlv_0x21[2];
    QMI_REG_BYTE high[31];
};
static_assert(sizeof(QMI_NAS_INDICATION_REGISTER_REQ_MSG) == 95);
// The switch of a TLV in `low`, NULL for another number.
QMI_REG_BYTE* NasRegisterSwitch(QMI_NAS_INDICATION_REGISTER_REQ_MSG* request, uint8_t tlv);
constexpr uint8_t kNasRegSystemSelection = 0x10;
constexpr uint8_t kNasRegServingSystem = 0x13;
constexpr uint8_t kNasRegSysInfo = 0x18;

// NAS 0x70: mandatory 64-bit TLV 0x01.
struct QMI_NAS_SYS_INFO_REPORT_MASK_REQ_MSG {
    uint64_t mask;
};
static_assert(sizeof(QMI_NAS_SYS_INFO_REPORT_MASK_REQ_MSG) == 8);

// Service status of one radio technology; 0 is no service.
struct QMI_NAS_SERVICE_STATUS {
    uint32_t srv_status;
    uint32_t true_srv_status;
    uint8_t is_pref_data_path;
};

// System information of a 3GPP technology; the network id (MCC and MNC as
// ASCII digits, 0xFF for no digit) at 52.
struct QMI_NAS_3GPP_SYS_INFO {
    uint8_t srv_domain_valid;
    uint32_t srv_domain;
    uint8_t srv_capability_valid;
    uint32_t srv_capability;
    uint8_t roam_status_valid;
    uint32_t roam_status;
    uint8_t is_sys_forbidden_valid;
    uint8_t is_sys_forbidden;
    uint8_t lac_valid;
    uint16_t lac;
    uint8_t cell_id_valid;
    uint32_t cell_id;
    uint8_t reg_reject_valid;
    uint8_t reject_srv_domain;
    uint8_t reject_cause;
    uint8_t tac_valid;
    uint16_t tac;
    uint8_t egprs_supp_valid;
    uint8_t egprs_supp;
    uint8_t hs_call_status_valid;
    uint32_t hs_call_status;
    uint8_t network_id_valid;
    char mcc[3];
    char mnc[3];
};
static_assert(offsetof(QMI_NAS_3GPP_SYS_INFO, network_id_valid) == 52);

// What NAS 0x4D answers and 0x4E reports, in the same layout; the TLV
// numbers of the two differ from TD-SCDMA on (the service object's tables).
struct QMI_NAS_SYS_INFO {
    uint8_t cdma_srv_status_valid;
    QMI_NAS_SERVICE_STATUS cdma_srv_status;
    uint8_t hdr_srv_status_valid;
    QMI_NAS_SERVICE_STATUS hdr_srv_status;
    uint8_t gsm_srv_status_valid;
    QMI_NAS_SERVICE_STATUS gsm_srv_status;
    uint8_t wcdma_srv_status_valid;
    QMI_NAS_SERVICE_STATUS wcdma_srv_status;
    uint8_t lte_srv_status_valid;
    QMI_NAS_SERVICE_STATUS lte_srv_status;
    uint8_t gsm_sys_info_valid;
    QMI_NAS_3GPP_SYS_INFO gsm_sys_info;
    uint8_t wcdma_sys_info_valid;
    QMI_NAS_3GPP_SYS_INFO wcdma_sys_info;
    uint8_t lte_sys_info_valid;
    QMI_NAS_3GPP_SYS_INFO lte_sys_info;
    uint8_t tdscdma_srv_status_valid;
    QMI_NAS_SERVICE_STATUS tdscdma_srv_status;
    uint8_t tdscdma_sys_info_valid;
    QMI_NAS_3GPP_SYS_INFO tdscdma_sys_info;
    uint8_t nr5g_srv_status_valid;
    QMI_NAS_SERVICE_STATUS nr5g_srv_status;
    uint8_t nr5g_sys_info_valid;
    QMI_NAS_3GPP_SYS_INFO nr5g_sys_info;
    uint8_t endc_available_valid;
    uint8_t endc_available;
    uint8_t restrict_dcnr_valid;
    uint8_t restrict_dcnr;
    uint8_t other_tlvs[788];  // the message's TLVs this driver does not read
};
static_assert(sizeof(QMI_NAS_SYS_INFO) == 1224);

struct QMI_NAS_GET_SYS_INFO_RESP_MSG {
    QMI_COEX_RESPONSE_MSG resp;
    QMI_NAS_SYS_INFO info;
};
static_assert(sizeof(QMI_NAS_GET_SYS_INFO_RESP_MSG) == 1232);

// ------------------------------------------------------------------ COEX

// COEX 0x20: one-byte switches for TLVs 0x10 to 0x1A.
struct QMI_COEX_INDICATION_REGISTER_REQ_MSG {
    QMI_REG_BYTE reg[11];
};
static_assert(sizeof(QMI_COEX_INDICATION_REGISTER_REQ_MSG) == 22);
constexpr uint8_t kCoexRegListIndex = 0x19 - 0x10;

// COEX 0x46: the Wi-Fi driver's 5 GHz state (TLV 0x01) for a list entry (0x10).
struct QMI_COEX_WLAN_5GHZ_STATE_REQ_MSG {
    uint8_t state;
    uint8_t entry_id_valid;
    uint32_t entry_id;
};
static_assert(sizeof(QMI_COEX_WLAN_5GHZ_STATE_REQ_MSG) == 8);
struct QMI_COEX_WLAN_5GHZ_STATE_RESP_MSG {
    QMI_COEX_RESPONSE_MSG resp;
    uint8_t entry_id_valid;
    uint32_t entry_id;
};
static_assert(sizeof(QMI_COEX_WLAN_5GHZ_STATE_RESP_MSG) == 16);

struct QMI_COEX_ENTRY_PARAMS {
    uint32_t first;
    uint32_t second;
    uint64_t third;
};
struct QMI_COEX_ENTRY {
    uint32_t id;
    QMI_COEX_ENTRY_PARAMS params;
};
static_assert(sizeof(QMI_COEX_ENTRY) == 24);
#define QMI_COEX_LIST_MAX 16

// COEX 0x47: whether the list is active (TLV 0x10) and its entries (0x11,
// one-byte count on the wire).
struct QMI_COEX_LIST_IND_MSG {
    uint8_t active_valid;
    uint8_t active;
    uint8_t entries_valid;
    uint32_t entries_len;
    QMI_COEX_ENTRY entries[QMI_COEX_LIST_MAX];
};
static_assert(offsetof(QMI_COEX_LIST_IND_MSG, entries) == 8 && sizeof(QMI_COEX_LIST_IND_MSG) == 392);
