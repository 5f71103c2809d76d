// What becomes of each MBIM message from the modem: most are queued for
// MbbCx, but the driver answers the opening of the session itself after
// negotiating the QMAP data format and configuring flow control with its
// own vendor-extension commands, consumes their answers, and hands every
// successful CONNECT answer to the QMAP layer.
#pragma once

#include "ZNetDevice.h"

// The MBIM client's receive callback, on its receive thread; `context` is the device.
void MbimRxCb(PPCIEIO_CLIENT client, PVOID message, USHORT length, PVOID context);
// Copies a message into a free slot and announces it to MbbCx (holds it
// while armed). STATUS_NO_MEMORY, and the message dropped, when no slot is free.
NTSTATUS MbimQueueResponse(WDFDEVICE device, const void* message, USHORT length);
// Moves every message still waiting for MbbCx back to the free list.
void MbimFlushQueuedResponses(WDFDEVICE device);
// Before a host message is written: an OPEN discards what the last session left.
void MbimPreprocessHostMessage(WDFDEVICE device, const void* message, ULONG length);
