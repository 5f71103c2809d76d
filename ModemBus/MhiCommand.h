// The command ring: channel commands (RESET, STOP, START) with the command
// watchdog, their completions (0x21), and the client's channel reset.
#pragma once

#include "MhiCore.h"

// The pending code of a RESET sent for a client's MhiResetChannel (the
// element carries RESET; this code makes the completion call the reset callback).
constexpr ULONG MHI_COMMAND_CLIENT_RESET = 21;
constexpr ULONG MHI_COMMAND_NOT_SENT = 255;  // the command mutex was not obtained

// Sends `code` (RESET, STOP, START or MHI_COMMAND_CLIENT_RESET) for `slot`,
// waiting `waitMs` for the command mutex (MHI_OS_WAIT_FOREVER: no limit, 0:
// no wait). 0 sent (or START of a running channel: its doorbells rung);
// 1 command ring full (SYS_ERR posted); 9 channel not allowed in the EE;
// 10 a command already pending on the slot; 3 no free element;
// MHI_COMMAND_NOT_SENT.
ULONG MhiSendChannelCommand(PMHI_CORE core, ULONG code, ULONG slot, ULONG waitMs);

// Commands written while the modem could not take the doorbell (out of M0,
// or M3 asked for) go out now, if it can. For the M0 handler: it never waits
// for the command mutex.
void MhiRingHeldCommands(PMHI_CORE core);

// A slot's pending command. Pending alone is read without the command mutex
// (doorbell paths, the watchdog): set last, cleared first.
void MhiSetPendingCommand(PMHI_CORE core, ULONG slot, ULONG code, ULONG64 submitTime);
void MhiClearPendingCommand(PMHI_CORE core, ULONG slot);

// Command completion (0x21) on worker thread 1. A pointer that is not an
// outstanding element of the command ring is dropped as a modem error.
void MhiProcessCommandCompletion(PMHI_CORE core, const MHI_RING_ELEMENT* event);

// Slot of the bus interface: 0, 1 or MHI_STATUS_LINK_DOWN (see the interface).
MHI_STATUS MhiResetChannel(MHI_CHANNEL_HANDLE channel, MHI_RESET_COMPLETION_CALLBACK callback, PVOID context);
