// The LOC client's QMI indication callback, for the unit tests that hand it
// indications the transport cannot produce.
#pragma once

#include "loc_api_v02_client.h"

void locClientQmiIndCb(qmi_client_handle qmiHandle, uint32_t id, const void* payload, uint32_t length, void* data);
