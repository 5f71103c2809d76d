/*
 * Turns host requests to change the radio state into ETW events and answers a trace session's
 * request for the current state with a fixed event. The first device registers the provider and
 * the last one removes it, counted in RadioEtw under a spin lock. ETW then calls the enable
 * callback, which works out once whether the session's level and keywords cover the events and
 * keeps the answer in Enabled. The path of host messages reads just that flag, after it has
 * checked the message and written the software trace.
 */
#include "MbimRadioState.h"

#include "MbimMessage.h"
#include "ZNetTrace.h"

namespace {

// The provider's registration and enable state. Devices register and
// unregister on PnP paths; the enable state changes on the session's thread.
struct RADIO_ETW_STATE {
    // 0 while no provider is registered, which MbimEtwUnregister takes as nothing to undo.
    REGHANDLE Handle;
    ULONG Devices;  // registered devices: the provider goes with the last
    UCHAR Level;
    ULONGLONG MatchAnyKeyword;
    ULONGLONG MatchAllKeyword;
    volatile LONG Enabled;  // shared by both events (same level and keyword)
};
RADIO_ETW_STATE RadioEtw;
KSPIN_LOCK RadioEtwLock;  // Handle and Devices

// Both events have level 4 and one keyword: a session below level 4 (0 means
// every level) or with masks that do not match the keyword leaves them off.
bool RadioEventsEnabled(UCHAR level, ULONGLONG any, ULONGLONG all) {
    // Example with keyword 0x8000000000000001: level 5, any 1 and all 0 turn the events on, while
    // all 2 turns them off because the keyword lacks that bit.
    const ULONGLONG keyword = ZNET_EVENT_RADIO_STATE.Keyword;
    if (level != 0 && level < ZNET_EVENT_RADIO_STATE.Level) return false;
    return (keyword & any) != 0 && (keyword & all) == all;
}

// The descriptors hold the addresses of these locals, not copies, so the values must live until
// EtwWrite returns. The name is sent with its terminating zero: 18 characters, 36 bytes.
void WriteCaptureState() {
    static constexpr char16_t kName[] = u"MODEM_RADIO_STATE";
    const ULONG code = ZNET_RADIO_EVENT_CODE;
    const ULONG zero = 0;
    const ULONG one = 1;
    EVENT_DATA_DESCRIPTOR data[4];
    EventDataDescCreate(&data[0], &code, sizeof(code));
    EventDataDescCreate(&data[1], kName, sizeof(kName));
    EventDataDescCreate(&data[2], &zero, sizeof(zero));
    EventDataDescCreate(&data[3], &one, sizeof(one));
    EtwWrite(RadioEtw.Handle, &ZNET_EVENT_RADIO_CAPTURE_STATE, nullptr, RTL_NUMBER_OF(data), data);
}

}  // namespace

NTSTATUS MbimEtwRegister() {
    KIRQL irql;
    KeAcquireSpinLock(&RadioEtwLock, &irql);
    // The lock covers just the count, because EtwRegister needs PASSIVE_LEVEL and the spin lock
    // raises to DISPATCH_LEVEL. The count stays raised when EtwRegister fails, and Handle then
    // stays 0.
    const bool first = RadioEtw.Devices++ == 0;
    KeReleaseSpinLock(&RadioEtwLock, irql);
    if (!first) return STATUS_SUCCESS;
    REGHANDLE handle = 0;
    const NTSTATUS status = EtwRegister(&ZNET_RADIO_ETW_PROVIDER, MbimEtwEnableCallback, nullptr, &handle);
    if (NT_SUCCESS(status)) InterlockedExchange64(reinterpret_cast<volatile LONG64*>(&RadioEtw.Handle), handle);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_DRIVER, "radio provider registered %!STATUS!", status);
    return status;
}

void MbimEtwUnregister() {
    KIRQL irql;
    KeAcquireSpinLock(&RadioEtwLock, &irql);
    // The test for 0 keeps an unmatched call from wrapping the count to 0xFFFFFFFF. Handle is
    // taken out under the lock, so one caller alone gets to unregister it.
    const bool last = RadioEtw.Devices != 0 && --RadioEtw.Devices == 0;
    const REGHANDLE handle = last ? RadioEtw.Handle : 0;
    if (last) RadioEtw.Handle = 0;
    KeReleaseSpinLock(&RadioEtwLock, irql);
    if (handle == 0) return;
    EtwUnregister(handle);
    InterlockedExchange(&RadioEtw.Enabled, 0);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_DRIVER, "radio provider unregistered");
}

void MbimEtwEnableCallback(LPCGUID sourceId, ULONG controlCode, UCHAR level, ULONGLONG matchAnyKeyword,
                           ULONGLONG matchAllKeyword, PEVENT_FILTER_DESCRIPTOR filterData, PVOID context) {
    UNREFERENCED_PARAMETER(sourceId);
    UNREFERENCED_PARAMETER(filterData);
    UNREFERENCED_PARAMETER(context);
    switch (controlCode) {
        case EVENT_CONTROL_CODE_DISABLE_PROVIDER:
            RadioEtw.Level = 0;
            RadioEtw.MatchAnyKeyword = 0;
            RadioEtw.MatchAllKeyword = 0;
            InterlockedExchange(&RadioEtw.Enabled, 0);
            break;
        case EVENT_CONTROL_CODE_ENABLE_PROVIDER:
            RadioEtw.Level = level;
            RadioEtw.MatchAnyKeyword = matchAnyKeyword;
            RadioEtw.MatchAllKeyword = matchAllKeyword;
            // Set after the level and masks, so that a reader who sees the flag on finds the
            // values it was computed from.
            InterlockedExchange(&RadioEtw.Enabled, RadioEventsEnabled(level, matchAnyKeyword, matchAllKeyword));
            break;
        case EVENT_CONTROL_CODE_CAPTURE_STATE:
            if (RadioEtw.Enabled) WriteCaptureState();
            break;
        default:
            break;
    }
}

void MbimReportRadioState(const void* message, ULONG length) {
    if (message == nullptr || length < MBIM_HEADER_BYTES) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_MBIM, "radio state: no message (%u bytes)", length);
        return;
    }
    // The state byte must lie inside the message, not just inside the header.
    if (length <= MBIM_OFFSET_INFORMATION || MbimRead32(message, MBIM_OFFSET_TYPE) != MBIM_COMMAND_MSG) return;
    // All these fields end at byte 48, and the length check above has already proved that more
    // than 48 bytes are there.
    if (MbimServiceIndex(static_cast<const UCHAR*>(message) + MBIM_OFFSET_SERVICE) != MBIM_SERVICE_BASIC_CONNECT ||
        MbimRead32(message, MBIM_OFFSET_CID) != MBIM_CID_RADIO_STATE ||
        MbimRead32(message, MBIM_OFFSET_COMMAND_STATUS) != MBIM_COMMAND_TYPE_SET ||
        MbimRead32(message, MBIM_OFFSET_INFORMATION_LENGTH) == 0)
        return;
    // Just the first byte of the information buffer counts: 0 asks for radio off and gives
    // radioOff 1, while 1 gives radioOff 0.
    const ULONG state = static_cast<const UCHAR*>(message)[MBIM_OFFSET_INFORMATION];
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_MBIM, "host sets the radio state %u", state);
    // Tested after the software trace line, which is therefore written even when no ETW session
    // listens.
    if (!RadioEtw.Enabled) return;
    const ULONG code = ZNET_RADIO_EVENT_CODE;
    const ULONG radioOff = state == 0 ? 1 : 0;
    EVENT_DATA_DESCRIPTOR data[3];
    EventDataDescCreate(&data[0], &code, sizeof(code));
    EventDataDescCreate(&data[1], &radioOff, sizeof(radioOff));
    EventDataDescCreate(&data[2], &state, sizeof(state));
    EtwWrite(RadioEtw.Handle, &ZNET_EVENT_RADIO_STATE, nullptr, RTL_NUMBER_OF(data), data);
}
