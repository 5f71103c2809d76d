// The radio-state event: the driver's own event provider reports each radio
// state the host asks the modem for, and a fixed capture-state event when a
// trace session asks for it. Apart from the WPP software tracing.
#pragma once

#include <etw/evntprov.h>

// {5412704E-B2E1-4624-8FFD-55777B8F7373}
inline constexpr GUID ZNET_RADIO_ETW_PROVIDER = {
    0x5412704E, 0xB2E1, 0x4624, {0x8F, 0xFD, 0x55, 0x77, 0x7B, 0x8F, 0x73, 0x73}};

inline constexpr EVENT_DESCRIPTOR ZNET_EVENT_RADIO_STATE = {4, 0, 0x10, 4, 0, 4, 0x8000000000000001};
inline constexpr EVENT_DESCRIPTOR ZNET_EVENT_RADIO_CAPTURE_STATE = {1, 0, 0x10, 4, 0, 1, 0x8000000000000001};
constexpr ULONG ZNET_RADIO_EVENT_CODE = 9005;

// Registered with the first device and unregistered with the last one.
NTSTATUS MbimEtwRegister();
void MbimEtwUnregister();
ETWENABLECALLBACK MbimEtwEnableCallback;
// Every host message before it is written: a basic-connect RADIO_STATE SET
// writes the radio-state event with the requested state.
void MbimReportRadioState(const void* message, ULONG length);
