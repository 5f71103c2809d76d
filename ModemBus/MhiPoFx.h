// Directed power management of the power framework, used only when the OS
// exports PoFxCompleteDirectedPowerDown (looked up at device creation).
#pragma once

#include "MhiDevice.h"

// D0 entry: registers the device once (and starts its power management);
// reports it powered on when a directed power-up brought it here.
void MhiPoFxOnD0Entry(WDFDEVICE device, PDEVICE_CONTEXT context);
// D0 exit: completes a directed power-down that waited for it.
void MhiPoFxOnD0Exit(PDEVICE_CONTEXT context);
// Device cleanup: the registration ends with the device.
void MhiPoFxUnregister(PDEVICE_CONTEXT context);

// The power framework's callbacks; the context is the framework device.
void MhiPoFxDirectedPowerDown(PVOID deviceContext, ULONG flags);
void MhiPoFxDirectedPowerUp(PVOID deviceContext, ULONG flags);
