// Bringing the host and the modem back in step: the MHI reset at instance
// creation, the recovery power-up after a SYS_ERR or a D0 entry that found
// the modem reset, and the register dump every time-out leaves.
#pragma once

#include "MhiInstance.h"

// Results of MhiResetDevice and MhiRecoverDevice besides 0 and 1.
constexpr ULONG MHI_RECOVERY_LINK_LOST = 0xFFFFFFFF;

// MHICTRL RESET and the wait for the modem to clear it (25 ms steps, 10 s),
// then the rewind of the channels of the recorded EE: 0, 1 time-out,
// MHI_RECOVERY_LINK_LOST (MhiState 255, configuration header logged).
ULONG MhiResetDevice(PMHI_INSTANCE instance);

// Recovery power-up: pending client resets cancelled, the worker threads
// paused (each acknowledging), queues emptied, rings rewound, then READY
// handed to the state thread (or EE 6 in emergency download). 0, 1 failed
// (MhiState 255), MHI_RECOVERY_LINK_LOST. Runs on the state thread or in
// the D0-entry callback.
ULONG MhiRecoverDevice(PMHI_INSTANCE instance, BOOLEAN withReset);

// Logs MHIVER, MHICFG, MHISTATUS, MHICTRL, MHIERROR and EXECENV.
void MhiTraceRegisters(PMHI_INSTANCE instance);
