// The MbbCx adapters: one per MBIM data session, each holding one of the
// device's eight adapter entries and its session's QMAP slot, with the
// bitmap wake patterns collected when the device arms for wake.
#pragma once

#include "QmapLink.h"

#include <mbbcx/mbbcx.h>

constexpr ULONG ZNET_MAX_WAKE_PATTERNS = 32;
constexpr ULONG ZNET_WAKE_PATTERN_BYTES = 128;
constexpr ULONG ZNET_WAKE_MASK_BYTES = 16;

struct ZNET_WAKE_PATTERN {
    ULONG Id;  // as NetAdapterCx gave it
    SIZE_T MaskSize;
    PUCHAR Mask;  // ZNET_WAKE_MASK_BYTES
    SIZE_T PatternSize;
    PUCHAR Pattern;  // ZNET_WAKE_PATTERN_BYTES
};
using PZNET_WAKE_PATTERN = ZNET_WAKE_PATTERN*;
static_assert(sizeof(ZNET_WAKE_PATTERN) * ZNET_MAX_WAKE_PATTERNS == 1280);

struct ADAPTER_CONTEXT {
    WDFDEVICE Device;
    ULONG SessionId;
    QMAP_SESSION_HANDLE Session;  // NULL until registered and after cleanup
    PZNET_WAKE_PATTERN WakePatterns;
    ULONG WakePatternCount;
};
using PADAPTER_CONTEXT = ADAPTER_CONTEXT*;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(ADAPTER_CONTEXT, ZNetGetAdapterContext)

EVT_NET_ADAPTER_CREATE_TXQUEUE ZNetEvtAdapterCreateTxQueue;
EVT_NET_ADAPTER_CREATE_RXQUEUE ZNetEvtAdapterCreateRxQueue;
EVT_WDF_OBJECT_CONTEXT_CLEANUP ZNetEvtAdapterCleanup;

// The session's wake and data-path event routines (the power side).
QMAP_SESSION_WAKE_CALLBACK ZNetWakeOnSessionPacket;
QMAP_SESSION_EVENT_CALLBACK ZNetSessionEventCb;
