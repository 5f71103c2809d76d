// The completion road: transfer-completion events (0x22) walk the channel's
// ring to the element the event names and call the client's completion
// callback; receive-coalescing completions (0x28) do the same through the
// buffer table of channel 104. Command completions are in MhiCommand.
#pragma once

#include "MhiCore.h"

// Worker thread 1 for channels outside 100-106, else the thread of the
// channel's event ring. A pointer outside the ring's outstanding part is a
// modem error: 255 is announced, the children removed, the device failed.
void MhiProcessTransferCompletion(PMHI_CORE core, const MHI_RING_ELEMENT* event);
// The coalescing tag travels in status bits 16-23 of the event (between the
// length and the completion code); the control word's bits 16-23 hold the
// event type.
void MhiProcessRscCompletion(PMHI_CORE core, const MHI_RING_ELEMENT* event);

// Clears the slot's bit in the busy mask.
void MhiClearChannelBusy(PMHI_CORE core, ULONG slot);
// Restarts the inactivity timer when mission mode is idle (the common tail
// of every completion).
void MhiRestartInactivityIfIdle(PMHI_CORE core);
// Sets the slot's doorbell-mode flag and rings its doorbell (an
// out-of-buffer or doorbell-mode event, a START that completed).
void MhiEnterDoorbellMode(PMHI_CORE core, ULONG slot);

constexpr ULONG MHI_RSC_TAG_SHIFT = 16;
constexpr ULONG MHI_RSC_TAG_MASK = 0xFF;
