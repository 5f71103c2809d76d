// Announcement of the modem's execution environment to other drivers.
#pragma once

#include <mhi/mhibus.h>

// Creates or opens "\Callback\MhiExecEnvNotification" (case-insensitive,
// permanent, multiple callbacks) and returns it referenced; NULL on failure.
void MhiCreateExecEnvCallbackObject(PCALLBACK_OBJECT* callbackObject);
