// The mobile broadband class extension as its client drivers see it, at the
// device level: the extension owns the MBIM session with the modem and asks
// the client, through four callbacks, to send each MBIM fragment it gives it,
// to hand over each fragment the modem sent (after the client announced one
// with MbbDeviceResponseAvailable), to carry device-service session data,
// and to create one network adapter per data session. Each fragment travels
// in an MBBREQUEST that stays pending until the client completes it, once.
#pragma once

#include <netadapter/netadaptercx.h>

struct MBBREQUEST__;
using MBBREQUEST = MBBREQUEST__*;
using DSS_SESSION_ID = ULONG;

using EVT_MBB_DEVICE_SEND_MBIM_FRAGMENT = void(WDFDEVICE device, MBBREQUEST fragmentRequest);
using PFN_MBB_DEVICE_SEND_MBIM_FRAGMENT = EVT_MBB_DEVICE_SEND_MBIM_FRAGMENT*;
using EVT_MBB_DEVICE_RECEIVE_MBIM_FRAGMENT = void(WDFDEVICE device, MBBREQUEST fragmentRequest);
using PFN_MBB_DEVICE_RECEIVE_MBIM_FRAGMENT = EVT_MBB_DEVICE_RECEIVE_MBIM_FRAGMENT*;
using EVT_MBB_DEVICE_SEND_DEVICE_SERVICE_SESSION_DATA = void(WDFDEVICE device, DSS_SESSION_ID sessionId,
                                                             WDFMEMORY data);
using PFN_MBB_DEVICE_SEND_DEVICE_SERVICE_SESSION_DATA = EVT_MBB_DEVICE_SEND_DEVICE_SERVICE_SESSION_DATA*;
using EVT_MBB_DEVICE_CREATE_ADAPTER = NTSTATUS(WDFDEVICE device, NETADAPTER_INIT* adapterInit);
using PFN_MBB_DEVICE_CREATE_ADAPTER = EVT_MBB_DEVICE_CREATE_ADAPTER*;

struct MBB_DEVICE_CONFIG {
    ULONG Size;
    PFN_MBB_DEVICE_SEND_MBIM_FRAGMENT EvtMbbDeviceSendMbimFragment;
    PFN_MBB_DEVICE_RECEIVE_MBIM_FRAGMENT EvtMbbDeviceReceiveMbimFragment;
    PFN_MBB_DEVICE_SEND_DEVICE_SERVICE_SESSION_DATA EvtMbbDeviceSendDeviceServiceSessionData;
    PFN_MBB_DEVICE_CREATE_ADAPTER EvtMbbDeviceCreateAdapter;
};
using PMBB_DEVICE_CONFIG = MBB_DEVICE_CONFIG*;
static_assert(sizeof(MBB_DEVICE_CONFIG) == 40);
inline void MBB_DEVICE_CONFIG_INIT(PMBB_DEVICE_CONFIG config, PFN_MBB_DEVICE_SEND_MBIM_FRAGMENT send,
                                   PFN_MBB_DEVICE_RECEIVE_MBIM_FRAGMENT receive,
                                   PFN_MBB_DEVICE_SEND_DEVICE_SERVICE_SESSION_DATA sendSessionData,
                                   PFN_MBB_DEVICE_CREATE_ADAPTER createAdapter) {
    RtlZeroMemory(config, sizeof(*config));
    config->Size = sizeof(*config);
    config->EvtMbbDeviceSendMbimFragment = send;
    config->EvtMbbDeviceReceiveMbimFragment = receive;
    config->EvtMbbDeviceSendDeviceServiceSessionData = sendSessionData;
    config->EvtMbbDeviceCreateAdapter = createAdapter;
}

enum MBB_MBIM_VERSION : ULONG { MbbMbimVersionInvalid = 0, MbbMbimVersion1_0 = 1 };
enum MBB_MBIM_EXTENDED_VERSION : ULONG { MbbMbimExtendedVersionInvalid = 0, MbbMbimExtendedVersion1_0 = 1 };

// The MBIM function's parameters: its version and the largest fragment it takes.
struct MBB_DEVICE_MBIM_PARAMETERS {
    ULONG Size;
    MBB_MBIM_VERSION Version;
    MBB_MBIM_EXTENDED_VERSION ExtendedVersion;
    ULONG MaximumFragmentSize;
};
using PMBB_DEVICE_MBIM_PARAMETERS = MBB_DEVICE_MBIM_PARAMETERS*;
static_assert(sizeof(MBB_DEVICE_MBIM_PARAMETERS) == 16);
inline void MBB_DEVICE_MBIM_PARAMETERS_INIT(PMBB_DEVICE_MBIM_PARAMETERS parameters, MBB_MBIM_VERSION version,
                                            ULONG maximumFragmentSize, MBB_MBIM_EXTENDED_VERSION extendedVersion) {
    RtlZeroMemory(parameters, sizeof(*parameters));
    parameters->Size = sizeof(*parameters);
    parameters->Version = version;
    parameters->ExtendedVersion = extendedVersion;
    parameters->MaximumFragmentSize = maximumFragmentSize;
}

// The notifications the modem can wake the system for.
struct MBB_DEVICE_WAKE_CAPABILITIES {
    ULONG Size;
    BOOLEAN RegisterState;
    BOOLEAN PacketState;
    BOOLEAN SmsReceive;
    BOOLEAN UiccChange;
    BOOLEAN UssdReceive;
};
using PMBB_DEVICE_WAKE_CAPABILITIES = MBB_DEVICE_WAKE_CAPABILITIES*;
inline void MBB_DEVICE_WAKE_CAPABILITIES_INIT(PMBB_DEVICE_WAKE_CAPABILITIES capabilities) {
    RtlZeroMemory(capabilities, sizeof(*capabilities));
    capabilities->Size = sizeof(*capabilities);
}

// In EvtDriverDeviceAdd, after NetDeviceInitConfig and before WdfDeviceCreate.
NTSTATUS MbbDeviceInitConfig(PWDFDEVICE_INIT deviceInit);
// After WdfDeviceCreate, once: the four callbacks (all required).
NTSTATUS MbbDeviceInitialize(WDFDEVICE device, const MBB_DEVICE_CONFIG* config);
void MbbDeviceSetMbimParameters(WDFDEVICE device, const MBB_DEVICE_MBIM_PARAMETERS* parameters);
void MbbDeviceSetWakeCapabilities(WDFDEVICE device, const MBB_DEVICE_WAKE_CAPABILITIES* capabilities);
// One modem fragment is ready: the extension will ask for it with a receive request.
void MbbDeviceResponseAvailable(WDFDEVICE device);

// In EvtMbbDeviceCreateAdapter, after NetAdapterCreate: the adapter carries
// the data session the extension asked for.
NTSTATUS MbbAdapterInitialize(NETADAPTER adapter);
ULONG MbbAdapterGetSessionId(NETADAPTER adapter);
// Completes session data given to EvtMbbDeviceSendDeviceServiceSessionData, once.
void MbbDeviceSendDeviceServiceSessionDataComplete(WDFMEMORY data, NTSTATUS status);

// The request's buffer: the fragment to send, or the room for a received one.
PVOID MbbRequestGetBuffer(MBBREQUEST request, size_t* bufferSize);
// The activity the request belongs to, for traces.
GUID MbbRequestGetCorrelationId(MBBREQUEST request);
// Completes the request; a receive reports the bytes written with the second form.
void MbbRequestComplete(MBBREQUEST request, NTSTATUS status);
void MbbRequestCompleteWithInformation(MBBREQUEST request, NTSTATUS status, size_t information);
