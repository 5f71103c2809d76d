// Flow control of the uplink: the modem grants bytes per session and bearer
// in QMAP commands on channel 106, the host spends what the smallest grant
// leaves after its bytes in flight, asks for more on channel 105 when a fifth
// or less is left, stops at an end marker, and tells the modem when the
// device goes into and out of powersave. Large packets wait in a device-wide
// cache while the allowance is short.
#pragma once

#include "QmapLink.h"
#include "ZNetPool.h"

constexpr UCHAR QMAP_DFC_IND = 11;
constexpr UCHAR QMAP_DFC_QUERY = 12;
constexpr UCHAR QMAP_DFC_END_MARKER = 13;
constexpr UCHAR QMAP_DFC_POWERSAVE = 14;
constexpr ULONG QMAP_COMMAND_HEADER_BYTES = 12;
constexpr ULONG DFC_IND_BYTES = 32;
constexpr ULONG DFC_QUERY_BYTES = 20;
constexpr ULONG DFC_END_MARKER_ACK_BYTES = 24;
constexpr ULONG DFC_POWERSAVE_BYTES = 28;
constexpr ULONG DFC_QUERY_REPLY_V2_ENTRIES = 16;  // offset of the first entry
constexpr ULONG DFC_QUERY_REPLY_V2_ENTRY_BYTES = 8;
constexpr UCHAR DFC_ALL_BEARERS = 0xFF;
constexpr USHORT DFC_SEQUENCE_FROM_QUERY = 0xFFFF;
constexpr ULONG DFC_CACHE_NODE_TAG = ZNET_TAG_DRIVER;
constexpr ULONG DFC_BEARER_TAG = ZNET_TAG_DRIVER;
// Below one full-size frame the transmit path waits for a grant.
constexpr LONG64 DFC_MIN_SEND_BYTES = 1536;
// A query without a reply, and a powersave request without its acknowledgement, wait this long.
constexpr LONGLONG DFC_REPLY_WAIT = 2 * 10'000'000LL;

// Prepare-hardware with flow control on: the command buffers, the timers,
// `DFCCacheSize` cache nodes in a ring, the powersave events.
NTSTATUS DfcInitialize(WDFDEVICE device);
// Release-hardware: every bearer freed (the nodes and timers go with the device).
void DfcRelease(PQMAP_CONTEXT qmap);

// One command the modem sent on 106, `length` bytes of the buffer received.
NTSTATUS DfcHandleCommand(PQMAP_CONTEXT qmap, PQMAP_DL_BUFFER buffer, ULONG length);
// A query for the session's grants; refused without a free command buffer.
NTSTATUS DfcSendQuery(QMAP_SESSION_HANDLE session);
// After an uplink completion: a query when a fifth or less of the allowance is left and none is pending.
void DfcQueryIfLow(QMAP_SESSION_HANDLE session);
// A query went out: its retry is due in 2 s unless a retry is due sooner.
void DfcStartQueryTimer(PQMAP_CONTEXT qmap);
// The transmit path spent `bytes`: taken from Remaining under the flow lock, never below 0.
void DfcConsume(QMAP_SESSION_HANDLE session, ULONG64 bytes);
// Remaining as the transmit path may spend it now.
LONG64 DfcRemaining(QMAP_SESSION_HANDLE session);

// Every bearer freed, allowance and Remaining 0: a session deactivated, a D3 flush, mission mode back.
void DfcFreeBearers(QMAP_SESSION_HANDLE session);
void DfcFreeAllSessionBearers(PQMAP_CONTEXT qmap);

// The device's arm and disarm of wake: the modem hears of it and acknowledges within 2 s (only traced).
void QmapEnterPowersave(WDFDEVICE device);
void QmapExitPowersave(WDFDEVICE device);

// The transmit path with flow control complete: batches within Remaining;
// while it is short, packets wait for a grant or, with the ACK rate high,
// ACK-size packets go out and larger ones wait in the cache.
NTSTATUS QmapTxAggregateDfc(PQMAP_TXQUEUE_CONTEXT context);
// Cached frames go out while `session`'s Remaining lasts (accounted to session slot 0).
void DfcFlushCache(PQMAP_CONTEXT qmap, QMAP_SESSION_HANDLE session);
EVT_WDF_TIMER QmapEvtTxStatsTimer;

// Whether the DFC configuration word says flow control is complete.
BOOLEAN DfcIsComplete(const QMAP_CONTEXT* qmap);
