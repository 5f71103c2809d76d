// qmi_client_init_instance: a client on the service, waiting for the service
// to appear when it is not there yet.
#include "loc_api_v02_client.h"

namespace {

// A client on the first matching instance; QMIC_ERR_SERVICE while there is none.
int TryInit(qmi_idl_service_object_type service, uint32_t instance, qmi_client_ind_cb indCb, void* indData,
            qmic_os_params* osParams, qmi_client_handle* handle)
{
    qmi_service_info info{};
    if (qmi_client_get_service_instance(service, instance, &info) != QMIC_OK) {
        return QMIC_ERR_SERVICE;
    }
    return qmi_client_init(&info, service, indCb, indData, osParams, handle);
}

}  // namespace

int qmi_client_init_instance(qmi_idl_service_object_type service_obj, uint32_t instance_id,
                             qmi_client_ind_cb ind_cb, void* ind_cb_data, qmic_os_params* os_params,
                             uint32_t timeout_ms, qmi_client_handle* user_handle)
{
    if (user_handle == nullptr || service_obj == nullptr) {
        return QMIC_ERR_PARAM;
    }
    int rc = TryInit(service_obj, instance_id, ind_cb, ind_cb_data, os_params, user_handle);
    if (rc != QMIC_ERR_SERVICE) {
        return rc;
    }
    // The notifier's event is set whenever the service comes up (or goes);
    // each signal restarts the whole wait.
    qmic_os_params wait{};
    qmi_client_handle notifier = 0;
    rc = qmi_client_notifier_init(service_obj, &wait, &notifier);
    if (rc != QMIC_OK) {
        return rc;
    }
    for (;;) {
        ResetEvent(wait.event);
        rc = TryInit(service_obj, instance_id, ind_cb, ind_cb_data, os_params, user_handle);
        if (rc != QMIC_ERR_SERVICE) {
            break;
        }
        if (WaitForSingleObject(wait.event, timeout_ms != 0 ? timeout_ms : INFINITE) != WAIT_OBJECT_0) {
            wait.timed_out = 1;
            rc = QMIC_ERR_TIMEOUT;
            break;
        }
    }
    qmi_client_release(notifier);
    return rc;
}
