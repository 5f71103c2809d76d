// Low-power and link supervision: the command watchdog and the inactivity
// timer, the low-power flag with its S0-idle transitions, the host's M0 and
// M3 requests, the MHI resynchronisation after D0 entry and the link checks.
#pragma once

#include "MhiInstance.h"

// The inactivity timer's period after M3 was reached from M0 in mission mode.
constexpr ULONG64 MHI_M3_INACTIVITY_MS = 50;
// MhiResyncStateAfterD0 when MHISTATUS reads all ones.
constexpr ULONG MHI_RESYNC_LINK_LOST = 0xFFFFFFFF;

// Timer functions; the timer's parent is the bus device.
EVT_WDF_TIMER MhiEvtCommandWatchdogTimer;
EVT_WDF_TIMER MhiEvtInactivityTimer;

// Starts (or restarts) the inactivity timer due after `periodMs`, only while
// inactivity handling is on (InactivityPeriod not 0) and the EE is mission mode.
void MhiStartInactivityTimerFor(PMHI_CORE core, ULONG64 periodMs);

// S0-idle settings of the bus device (1 ms idle time-out to D3, wake from
// S0); on STATUS_POWER_STATE_INVALID assigned again as unable to wake.
NTSTATUS MhiAssignS0IdleSettings(PMHI_INSTANCE instance, UCHAR enable, UCHAR excludeD3Cold);
// Lets the bus device idle: S0 idle enabled (1 ms to D3, `excludeD3Cold`),
// then the driver's power reference released and the low-power flag set.
// Idle on its own (`directed` FALSE) the device keeps its reference when the
// S0-idle assignment fails, and nothing is assigned when the flag is set
// already; asked by the power framework (`directed`) the settings are
// assigned whatever the flag, and the reference goes either way.
void MhiEnterLowPower(PMHI_INSTANCE instance, UCHAR excludeD3Cold, BOOLEAN directed);
// Takes the bus device out of low power: S0 idle disabled and the power
// reference taken without waiting for D0. TRUE when the device is (coming)
// out of low power. Above PASSIVE_LEVEL only the reference is taken.
BOOLEAN MhiLeaveLowPower(PMHI_INSTANCE instance);

// MHICTRL M0 with a new instance tag in BHI IMGTXDB; link loss is reported.
void MhiRequestM0(PMHI_INSTANCE instance);
// Writes M3 to MHICTRL (`control` its value read before): the request is
// published first and every doorbell checked before it has reached the modem,
// so none crosses it (the modem loses doorbells in M3).
void MhiRequestM3(PMHI_CORE core, ULONG control);
// After interrupts are enabled at D0 entry: 0, 1 (recovery failed, 255
// announced) or MHI_RESYNC_LINK_LOST.
ULONG MhiResyncStateAfterD0(ULONG index);
// Before the bus device leaves D0 (timers already stopped): 0, or 1 when M3
// is refused (flash programmer, emergency download, not in M0).
ULONG MhiEnterM3(ULONG index);

// The PCI function no longer answers with the identity read at device creation.
BOOLEAN MhiIsLinkDown(PMHI_INSTANCE instance);
// A register read all ones: state and EE 255; once per loss the configuration
// header is logged, 255 announced and both children removed.
void MhiHandleLinkLoss(PMHI_INSTANCE instance);
// Whether a diagnostic I/O control may touch the modem now; outside D0 the
// device is asked back to D0 and the request is to be failed.
BOOLEAN MhiEnsureDeviceAccessible(PDEVICE_CONTEXT deviceContext, PMHI_INSTANCE instance);
