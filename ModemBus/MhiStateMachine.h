// The MHI state machine on the state thread (worker thread 0): one handler
// per MHI state the modem reports or the driver posts, and the SYS_ERR path
// into recovery. MhiProcessStateEvents (MhiEngineHooks.h) feeds them.
#pragma once

#include "MhiInstance.h"

// SYS_ERR: out of low power, state 255, recovery power-up with reset.
void MhiHandleSysErr(PMHI_INSTANCE instance);
