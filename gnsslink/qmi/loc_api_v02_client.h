// The LOC client: the GNSS driver's door to the modem's location service.
// locClientOpen registers an event mask and callbacks; locClientSendReq sends
// one request and returns with the service's generic response (the outcome
// arrives later through respIndCb as a response indication of the same id);
// locClientClose ends the client. Callbacks run on the QMI client stack's
// threads with a decoded structure that is valid only during the call.
#pragma once

#include <cstdint>

#include "loc_service_v02.h"
#include "qmi/qmi_client.h"

enum locClientStatusEnumType : uint32_t {
    LOC_CLIENT_SUCCESS = 0,
    LOC_CLIENT_INVALID_PARAMETER = 3,
    LOC_CLIENT_ENGINE_BUSY = 4,
    LOC_CLIENT_INVALID_HANDLE = 10,
    LOC_CLIENT_GENERAL_FAILURE = 11,
};

// The only error an errorCb receives: the service is gone.
#define LOC_CLIENT_ERROR_SERVICE_UNAVAILABLE 1u

typedef uint64_t locClientEventMaskType;

// A client record; NULL while closed.
struct LOC_CLIENT_RECORD;
typedef LOC_CLIENT_RECORD* locClientHandleType;

typedef void (*locClientEventIndCbType)(locClientHandleType handle, uint32_t eventIndId, const void* eventIndPayload,
                                        void* cookie);
typedef void (*locClientRespIndCbType)(locClientHandleType handle, uint32_t respIndId, const void* respIndPayload,
                                       void* cookie);
typedef void (*locClientErrorCbType)(locClientHandleType handle, uint32_t error, void* cookie);

struct locClientCallbacksType {
    uint32_t size;  // sizeof(locClientCallbacksType)
    locClientEventIndCbType eventIndCb;
    locClientRespIndCbType respIndCb;  // required
    locClientErrorCbType errorCb;
};
static_assert(sizeof(locClientCallbacksType) == 32);

// On success *pLocClientHandle is the new client; on any failure it is NULL.
locClientStatusEnumType locClientOpen(locClientEventMaskType eventRegMask, const locClientCallbacksType* callbacks,
                                      locClientHandleType* pLocClientHandle, void* cookie);

// Blocks up to 2000 ms for the generic response. Ids without a payload
// ignore the request pointer.
locClientStatusEnumType locClientSendReq(locClientHandleType handle, uint32_t reqId, const void* reqPayload);

// Releases the QMI client (its pending requests complete), waits for
// senders still inside locClientSendReq, frees the record and clears the
// caller's handle. Must not run on one of the client's own callbacks.
locClientStatusEnumType locClientClose(locClientHandleType* pLocClientHandle);

// The QMI client API's addition for the GNSS driver: a client on the first
// service instance that matches, waiting up to timeout_ms (0: no limit) for
// the service to appear. QMIC result codes.
int qmi_client_init_instance(qmi_idl_service_object_type service_obj, uint32_t instance_id,
                             qmi_client_ind_cb ind_cb, void* ind_cb_data, qmic_os_params* os_params,
                             uint32_t timeout_ms, qmi_client_handle* user_handle);
