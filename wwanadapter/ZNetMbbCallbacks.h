// The callbacks MbbCx drives the MBIM function through: fragments to send
// (queued to the work thread and written to channel 12 one at a time),
// fragments to fetch (the oldest queued modem message), device-service
// session data (not carried), and adapter creation.
#pragma once

#include <mbbcx/mbbcx.h>

EVT_MBB_DEVICE_SEND_MBIM_FRAGMENT ZNetEvtMbbDeviceSendMbimFragment;
EVT_MBB_DEVICE_RECEIVE_MBIM_FRAGMENT ZNetEvtMbbDeviceReceiveMbimFragment;
EVT_MBB_DEVICE_SEND_DEVICE_SERVICE_SESSION_DATA ZNetEvtMbbDeviceSendDeviceServiceSessionData;
EVT_MBB_DEVICE_CREATE_ADAPTER ZNetEvtMbbDeviceCreateAdapter;

// The work routine of one send: context the device, argument1 the MBBREQUEST.
void MbimSendWorker(PVOID device, PVOID request, PVOID unused);
