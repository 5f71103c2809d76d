// Manifest-based event providers as kernel drivers see them: a provider
// registers with an enable callback, writes events described by an
// EVENT_DESCRIPTOR and a list of payload pieces, and unregisters. Trace
// sessions (the host's side, <plat/etw.h>) enable providers and keep what
// they write.
#pragma once

#include <nt/wdm.h>

using REGHANDLE = ULONGLONG;
using PREGHANDLE = REGHANDLE*;

struct EVENT_DESCRIPTOR {
    USHORT Id;
    UCHAR Version;
    UCHAR Channel;
    UCHAR Level;
    UCHAR Opcode;
    USHORT Task;
    ULONGLONG Keyword;
};
using PCEVENT_DESCRIPTOR = const EVENT_DESCRIPTOR*;
static_assert(sizeof(EVENT_DESCRIPTOR) == 16);

// One piece of an event's payload: the bytes at Ptr, Size of them.
struct EVENT_DATA_DESCRIPTOR {
    ULONGLONG Ptr;
    ULONG Size;
    ULONG Reserved;
};
using PEVENT_DATA_DESCRIPTOR = EVENT_DATA_DESCRIPTOR*;
inline void EventDataDescCreate(PEVENT_DATA_DESCRIPTOR descriptor, const void* data, ULONG size) {
    descriptor->Ptr = reinterpret_cast<ULONGLONG>(data);
    descriptor->Size = size;
    descriptor->Reserved = 0;
}

struct EVENT_FILTER_DESCRIPTOR {
    ULONGLONG Ptr;
    ULONG Size;
    ULONG Type;
};
using PEVENT_FILTER_DESCRIPTOR = EVENT_FILTER_DESCRIPTOR*;

constexpr ULONG EVENT_CONTROL_CODE_DISABLE_PROVIDER = 0;
constexpr ULONG EVENT_CONTROL_CODE_ENABLE_PROVIDER = 1;
constexpr ULONG EVENT_CONTROL_CODE_CAPTURE_STATE = 2;

// Called when a session enables or disables the provider or asks it to
// capture its state; also at registration when a session enabled it before.
using ETWENABLECALLBACK = void(LPCGUID sourceId, ULONG controlCode, UCHAR level, ULONGLONG matchAnyKeyword,
                               ULONGLONG matchAllKeyword, PEVENT_FILTER_DESCRIPTOR filterData, PVOID context);
using PETWENABLECALLBACK = ETWENABLECALLBACK*;

NTSTATUS EtwRegister(LPCGUID providerId, PETWENABLECALLBACK enableCallback, PVOID callbackContext,
                     PREGHANDLE regHandle);
NTSTATUS EtwUnregister(REGHANDLE regHandle);
// Delivers the event to every session that enabled the provider for its
// level and keyword.
NTSTATUS EtwWrite(REGHANDLE regHandle, PCEVENT_DESCRIPTOR descriptor, LPCGUID activityId, ULONG userDataCount,
                  PEVENT_DATA_DESCRIPTOR userData);
