// Wake from S0 while armed: what woke the device (the first significant MBIM
// message or the first packet matching a wake pattern), the notification the
// lower device gets for each, the bitmap patterns collected at arming, and
// the report to NetAdapterCx at disarm.
#pragma once

#include "ZNetDevice.h"

#include <nt/devioctl.h>

// No driver of this system handles it; its result is only traced.
constexpr ULONG ZNET_WAKE_NOTIFY_DEVICE_TYPE = 3;
constexpr ULONG IOCTL_ZNET_WAKE_NOTIFY = CTL_CODE(ZNET_WAKE_NOTIFY_DEVICE_TYPE, 0xA00, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_ZNET_WAKE_NOTIFY == 0x32800);

// ZNET_WAKE_REASON values.
constexpr SHORT ZNET_WAKE_REASON_NONE = -1;
constexpr SHORT ZNET_WAKE_REASON_MBIM = 0;
constexpr SHORT ZNET_WAKE_REASON_PACKET = 1;
constexpr SHORT ZNET_WAKE_REASON_DISCONNECTED = 2;
constexpr SHORT ZNET_WAKE_REASON_CONNECTED = 3;
constexpr SHORT ZNET_WAKE_REASON_REGISTER_STATE = 0x2000;
constexpr SHORT ZNET_WAKE_REASON_SMS = 0x2001;
constexpr SHORT ZNET_WAKE_REASON_USSD = 0x2002;

// At device creation: the wake buffer, its report memory and the wake lock.
NTSTATUS ZNetInitWakeRecord(WDFDEVICE device);
// Every modem message held while armed.
void ZNetWakeOnMbimMessage(WDFDEVICE device, const void* message, ULONG length);
// Matches `packet` (an IP packet, behind 14 zero bytes of Ethernet header)
// against the adapter's patterns in order; the first match gives its id.
BOOLEAN ZNetMatchWakePattern(NETADAPTER adapter, const void* packet, ULONG length, PULONG patternId);
// At disarm: the recorded reason to NetAdapterCx, then the record is cleared.
void ZNetReportWakeReason(WDFDEVICE device);
// At arming, under the power lock: the bitmap-pattern wake sources into their adapters' tables.
void ZNetCollectWakePatterns(WDFDEVICE device);
// Appends one pattern to the adapter's table; beyond the declared limits (a
// 33rd, a mask above 16 bytes, a pattern above 128) it is traced and not stored.
BOOLEAN ZNetStoreWakePattern(NETADAPTER adapter, const NET_WAKE_SOURCE_BITMAP_PARAMETERS& bitmap);
void ZNetClearWakePatterns(WDFDEVICE device);
