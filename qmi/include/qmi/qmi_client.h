// QMI client stack: clients and notifiers on QMI services, transactions,
// indications and service-loss reports, over the QMUX control-device
// transport. Register the transport first (qmux_xport_register), release
// every client and notifier, then unregister it.
#pragma once

#include <win32/windows.h>

#include <cstdint>

#include "qmi/qmi_idl_lib.h"

// Results (0 is success); codec results (-41 to -51) pass through unchanged.
#define QMIC_OK 0
#define QMIC_ERR_INTERNAL (-1)
#define QMIC_ERR_SERVICE (-2)
#define QMIC_ERR_TIMEOUT (-3)
#define QMIC_ERR_TXN_MISMATCH (-14)
#define QMIC_ERR_NO_MEMORY (-15)
#define QMIC_ERR_TRANSPORT (-16)
#define QMIC_ERR_PARAM (-17)
#define QMIC_ERR_INVALID_CLIENT (-18)
#define QMIC_ERR_NOT_INITIALISED (-19)
#define QMIC_ERR_EVENT (-20)
#define QMIC_ERR_XPORT_BUSY (-21)
#define QMIC_ERR_SERVICE_REMOVED (-22)

#define QMI_CLIENT_INSTANCE_ANY 0xFFFF
#define QMI_SERVICE_ADDR_LEN 16

// Names a client or a notifier; never 0.
typedef uint32_t qmi_client_handle;

// The caller's wait record of a notifier. The caller keeps it valid until the
// notifier is released; notifier creation creates the event (manual reset),
// the release closes it.
struct qmic_os_params {
    HANDLE event;
    uint8_t timed_out;
};

// One service as a transport's lookup reports it.
struct qmi_service_info {
    uint8_t xport;
    uint8_t version;
    uint8_t instance;
    uint8_t reserved;
    uint8_t addr[QMI_SERVICE_ADDR_LEN];
};
static_assert(sizeof(qmi_service_info) == 20);

typedef void (*qmi_client_ind_cb)(qmi_client_handle handle, uint32_t msg_id, const void* payload,
                                  uint32_t payload_len, void* ind_cb_data);
typedef void (*qmi_client_recv_msg_async_cb)(qmi_client_handle handle, uint32_t msg_id, void* resp_c_struct,
                                             uint32_t resp_c_struct_len, void* resp_cb_data, int result);
typedef void (*qmi_client_error_cb)(qmi_client_handle handle, int error, void* err_cb_data);

// The header of every QMI service message, followed by its TLVs.
enum qmi_sdu_type : uint8_t {
    QMI_SDU_REQUEST = 0,
    QMI_SDU_RESPONSE = 2,
    QMI_SDU_INDICATION = 4,
};
#pragma pack(push, 1)
struct qmi_sdu_header {
    uint8_t msg_type;
    uint16_t txn_id;
    uint16_t msg_id;
    uint16_t msg_len;
};
#pragma pack(pop)
static_assert(sizeof(qmi_sdu_header) == 7);

int qmi_client_notifier_init(qmi_idl_service_object_type service_obj, qmic_os_params* os_params,
                             qmi_client_handle* handle);

int qmi_client_init(const qmi_service_info* service_info, qmi_idl_service_object_type service_obj,
                    qmi_client_ind_cb ind_cb, void* ind_cb_data, qmic_os_params* os_params,
                    qmi_client_handle* handle);

int qmi_client_register_error_cb(qmi_client_handle handle, qmi_client_error_cb err_cb, void* err_cb_data);

// timeout_ms 0 waits without limit.
int qmi_client_send_msg_sync(qmi_client_handle handle, uint32_t msg_id, const void* req_c_struct,
                             uint32_t req_c_struct_len, void* resp_c_struct, uint32_t resp_c_struct_len,
                             uint32_t timeout_ms);

int qmi_client_send_msg_async(qmi_client_handle handle, uint32_t msg_id, const void* req_c_struct,
                              uint32_t req_c_struct_len, void* resp_c_struct, uint32_t resp_c_struct_len,
                              qmi_client_recv_msg_async_cb resp_cb, void* resp_cb_data, void** txn_handle);

// Returns once the record is freed: no callback of the client runs after it.
// Must not be called from that client's own indication, response or error callback.
int qmi_client_release(qmi_client_handle handle);

int qmi_client_message_decode(qmi_client_handle handle, qmi_msg_type type, uint32_t msg_id,
                              const void* encoded, uint32_t encoded_len, void* c_struct, uint32_t c_struct_len);

int qmi_client_get_service_list(qmi_idl_service_object_type service_obj, qmi_service_info* entries,
                                uint32_t* num_entries, uint32_t* num_services);

int qmi_client_get_service_instance(qmi_idl_service_object_type service_obj, uint32_t instance_id,
                                    qmi_service_info* service_info);

// The QMUX control-device transport. register: nothing happens for a NULL
// owner or while registered. unregister: after every client and notifier is
// released; nothing happens while not registered.
void qmux_xport_register(void* owner);
void qmux_xport_unregister(void);
