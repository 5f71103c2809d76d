// What keeps the reach of the bus interface alive and quiet for the clients
// that still hold it: every slot enters the instance (a rundown reference,
// refused once the instance is going); an instance record and its channel
// records live while the registry or an open channel holds them; every call
// into a channel's client runs under the channel's client-call reference,
// which closing runs down; an execution-environment row is called only under
// its own reference, which the removal of its child runs down.
#pragma once

#include "MhiInstance.h"

// A new record: open, held by the registry, both rows closed.
void MhiInitializeInstanceReferences(PMHI_INSTANCE instance);
// Sets the registry's table entry under the lock MhiEnterInstance reads it
// under (the driver-wide mutex held as well).
void MhiPublishInstance(ULONG index, PMHI_INSTANCE instance);

// Slots taking an instance handle: the handle is compared with the registry,
// never dereferenced first (any IRQL). MHI_STATUS_SUCCESS (leave with
// MhiLeaveInstance), MHI_STATUS_ERROR for NULL, MHI_STATUS_DEV_NOT_FOUND when
// it is not registered or is going.
MHI_STATUS MhiEnterInstance(MHI_INSTANCE_HANDLE instance);
// Slots taking a channel handle, whose record lives while the channel is
// open (any IRQL): MHI_STATUS_SUCCESS with the slot, MHI_STATUS_ERROR for a
// handle that names no channel, MHI_STATUS_DEV_NOT_FOUND when its instance
// is going.
MHI_STATUS MhiEnterChannel(MHI_CHANNEL_HANDLE channel, PULONG slot);
void MhiLeaveInstance(PMHI_INSTANCE instance);
BOOLEAN MhiIsInstanceGoing(PMHI_INSTANCE instance);
// Every slot refuses the instance from now on (surprise removal, a failed
// device); any IRQL.
void MhiMarkInstanceGoing(PMHI_INSTANCE instance);
// The same, then waits for the slots still at work (PASSIVE_LEVEL, not from a slot).
void MhiRunDownInstance(PMHI_INSTANCE instance);

void MhiReferenceInstanceRecord(PMHI_INSTANCE instance);
// The registered instance of a bus device, referenced; NULL when the device
// has none (any more). The device handle is compared, never used.
PMHI_INSTANCE MhiReferenceInstanceOfDevice(WDFDEVICE device);
// The last reference frees the record and its channel records.
void MhiReleaseInstanceRecord(PMHI_INSTANCE instance);

// Calls into a channel's client: completions, line-state notices, reset
// callbacks. Open from open to close.
void MhiOpenClientCalls(PMHI_CHANNEL_RECORD record);
BOOLEAN MhiEnterClientCall(PMHI_CHANNEL_RECORD record);
void MhiLeaveClientCall(PMHI_CHANNEL_RECORD record);
// Closing: no call starts from now on, and those in progress have returned
// (PASSIVE_LEVEL; never from the channel's own callbacks).
void MhiRunDownClientCalls(PMHI_CHANNEL_RECORD record);
// The channel's reset callback (the client's requests are back in its
// hands), unless the channel is closing.
void MhiCallResetCallback(PMHI_CHANNEL_RECORD record);
// Release-hardware, once the engine has stopped: every channel still open
// gets its requests back through its reset callback.
void MhiReturnOpenChannels(PMHI_INSTANCE instance);

// An execution-environment row is called while its child is present.
void MhiOpenExecEnvRow(PMHI_INSTANCE instance, ULONG row);
// The child is gone: no call starts from now on, the calls in progress are
// waited for (at PASSIVE_LEVEL) and the registration, which belonged to the
// child's driver, is forgotten.
void MhiCloseExecEnvRow(PMHI_INSTANCE instance, ULONG row);
// Calls the row's callback when its child is present.
void MhiCallExecEnvRow(PMHI_INSTANCE instance, ULONG row, ULONG executionEnvironment);
