// Bus-interface records and the instance-data slots.
#include "MhiBusInterface.h"

#include "MhiChannel.h"
#include "MhiCommand.h"
#include "MhiDevice.h"
#include "MhiDriver.h"
#include "MhiExecEnvChange.h"
#include "MhiTrace.h"
#include "MhiTransfer.h"
#include "src/MhiOS.h"

namespace {

template <typename Record>
void MhiFillHeader(Record* record, USHORT version) {
    record->Size = sizeof(Record);
    record->Version = version;
    record->InterfaceReference = MhiInterfaceNoOp;
    record->InterfaceDereference = MhiInterfaceNoOp;
}

// The slots every version from V1 to V5 shares, in their order.
template <typename Record>
void MhiFillV1Slots(Record* record) {
    record->MhiGetInstance = MhiGetInstance;
    record->MhiGetHostMemWindow = MhiGetHostMemWindow;
    record->MhiOpenChannel = MhiOpenChannel;
    record->MhiQueueTransfer = MhiQueueTransfer;
    record->MhiQueueTransfers = MhiQueueTransfers;
    record->MhiSetModemSignals = MhiSetModemSignals;
    record->MhiResetChannel = MhiResetChannel;
    record->MhiRegisterExecEnvCallback = MhiRegisterExecEnvCallback;
    record->MhiGetOsVersion = MhiGetOsVersion;
    record->MhiCloseChannel = MhiCloseChannel;
}

template <typename Record>
void MhiFillV2Slots(Record* record) {
    MhiFillV1Slots(record);
    record->MhiGetPciIds = MhiGetPciIds;
    record->MhiGetMissionModeFlags = MhiGetMissionModeFlags;
}

template <typename Record>
MHI_STATUS MhiFill(Record* record, USHORT version, void (*slots)(Record*)) {
    if (record == nullptr) return MHI_STATUS_ERROR;
    MhiFillHeader(record, version);
    slots(record);
    return MHI_STATUS_SUCCESS;
}

template <typename Record>
NTSTATUS MhiAddOne(WDFDEVICE device, WDFDEVICE busDevice, const GUID& guid,
                   MHI_STATUS (*fill)(Record*)) {
    Record record = {};
    fill(&record);
    record.Context = busDevice;
    WDF_QUERY_INTERFACE_CONFIG config;
    WDF_QUERY_INTERFACE_CONFIG_INIT(&config, reinterpret_cast<PINTERFACE>(&record), &guid, nullptr);
    return WdfDeviceAddQueryInterface(device, &config);
}

}  // namespace

MHI_STATUS MhiFillBusInterfaceV1(PMHI_BUS_INTERFACE_V1 record) {
    return MhiFill<MHI_BUS_INTERFACE_V1>(record, 1, MhiFillV1Slots);
}

MHI_STATUS MhiFillBusInterfaceV2(PMHI_BUS_INTERFACE_V2 record) {
    return MhiFill<MHI_BUS_INTERFACE_V2>(record, 2, MhiFillV2Slots);
}

MHI_STATUS MhiFillBusInterfaceV3(PMHI_BUS_INTERFACE_V3 record) {
    return MhiFill<MHI_BUS_INTERFACE_V3>(record, 3, [](PMHI_BUS_INTERFACE_V3 r) {
        MhiFillV2Slots(r);
        r->MhiFindInstanceByDevice = MhiFindInstanceByDevice;
    });
}

MHI_STATUS MhiFillBusInterfaceV4(PMHI_BUS_INTERFACE_V4 record) {
    return MhiFill<MHI_BUS_INTERFACE_V4>(record, 4, [](PMHI_BUS_INTERFACE_V4 r) {
        MhiFillV2Slots(r);
        r->MhiFindInstanceByDevice = MhiFindInstanceByDevice;
        r->MhiGetDmaAdapters = MhiGetDmaAdapters;
    });
}

MHI_STATUS MhiFillBusInterfaceV5(PMHI_BUS_INTERFACE_V5 record) {
    return MhiFill<MHI_BUS_INTERFACE_V5>(record, 5, [](PMHI_BUS_INTERFACE_V5 r) {
        MhiFillV2Slots(r);
        r->MhiFindInstanceByDevice = MhiFindInstanceByDevice;
        r->MhiGetDmaAdapters = MhiGetDmaAdapters;
        r->MhiGetSerialNumber = MhiGetSerialNumber;
    });
}

MHI_STATUS MhiFillBusInterfaceV6(PMHI_BUS_INTERFACE_V6 record) {
    return MhiFill<MHI_BUS_INTERFACE_V6>(record, 6, [](PMHI_BUS_INTERFACE_V6 r) {
        MhiFillV2Slots(r);
        r->MhiOpenRscChannel = MhiOpenRscChannel;
        r->MhiQueueRscTransfer = MhiQueueRscTransfer;
        r->MhiCloseRscChannel = MhiCloseRscChannel;
        r->MhiFindInstanceByDevice = MhiFindInstanceByDevice;
        r->MhiGetDmaAdapters = MhiGetDmaAdapters;
        r->MhiGetSerialNumber = MhiGetSerialNumber;
    });
}

NTSTATUS MhiAddBusInterfaces(WDFDEVICE device, WDFDEVICE busDevice) {
    NTSTATUS status = MhiAddOne(device, busDevice, GUID_MHI_BUS_INTERFACE_V1, MhiFillBusInterfaceV1);
    if (NT_SUCCESS(status)) status = MhiAddOne(device, busDevice, GUID_MHI_BUS_INTERFACE_V2, MhiFillBusInterfaceV2);
    if (NT_SUCCESS(status)) status = MhiAddOne(device, busDevice, GUID_MHI_BUS_INTERFACE_V3, MhiFillBusInterfaceV3);
    if (NT_SUCCESS(status)) status = MhiAddOne(device, busDevice, GUID_MHI_BUS_INTERFACE_V4, MhiFillBusInterfaceV4);
    if (NT_SUCCESS(status)) status = MhiAddOne(device, busDevice, GUID_MHI_BUS_INTERFACE_V5, MhiFillBusInterfaceV5);
    if (NT_SUCCESS(status)) status = MhiAddOne(device, busDevice, GUID_MHI_BUS_INTERFACE_V6, MhiFillBusInterfaceV6);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "bus interface registration failed %!STATUS!", status);
    return status;
}

MHI_STATUS MhiGetInstance(MHI_INSTANCE_HANDLE* instance, PULONG count) {
    if (instance == nullptr || count == nullptr) return MHI_STATUS_ERROR;
    if (MhiOsWaitForObject(&MhiGlobals.Mutex, MHI_OS_WAIT_FOREVER) != MHI_STATUS_SUCCESS) return MHI_STATUS_ERROR;
    const BOOLEAN one = MhiGlobals.InstanceCount == 1 && MhiIsInstanceRegisteredLocked(MhiGlobals.Instances[0]);
    *count = one ? 1 : 0;
    if (one) *instance = MhiGlobals.Instances[0];
    MhiOsReleaseMutex(&MhiGlobals.Mutex);
    return one ? MHI_STATUS_SUCCESS : MHI_STATUS_ERROR;
}

MHI_STATUS MhiGetHostMemWindow(MHI_INSTANCE_HANDLE instance, PMHI_HOST_MEM_WINDOW window) {
    if (instance == nullptr || window == nullptr) return MHI_STATUS_ERROR;
    if (MhiOsWaitForObject(&MhiGlobals.Mutex, MHI_OS_WAIT_FOREVER) != MHI_STATUS_SUCCESS) return MHI_STATUS_ERROR;
    const BOOLEAN registered = MhiIsInstanceRegisteredLocked(instance);
    if (registered) *window = {instance->HostMemBase, instance->HostMemSize};
    MhiOsReleaseMutex(&MhiGlobals.Mutex);
    return registered ? MHI_STATUS_SUCCESS : MHI_STATUS_DEV_NOT_FOUND;
}

NTSTATUS MhiGetOsVersion(PMHI_OS_VERSION version) { return MhiOsGetVersion(version); }

MHI_STATUS MhiGetPciIds(MHI_INSTANCE_HANDLE instance, PULONG vendorId, PULONG deviceId) {
    if (instance == nullptr || vendorId == nullptr || deviceId == nullptr) return MHI_STATUS_ERROR;
    *vendorId = instance->VendorId;
    *deviceId = instance->DeviceId;
    return MHI_STATUS_SUCCESS;
}

MHI_STATUS MhiFindInstanceByDevice(WDFDEVICE device, MHI_INSTANCE_HANDLE* instance) {
    if (device == nullptr || instance == nullptr) return MHI_STATUS_ERROR;
    if (MhiOsWaitForObject(&MhiGlobals.Mutex, MHI_OS_WAIT_FOREVER) != MHI_STATUS_SUCCESS) return MHI_STATUS_ERROR;
    MHI_STATUS status = MHI_STATUS_ERROR;
    for (PMHI_INSTANCE registered : MhiGlobals.Instances) {
        if (registered != nullptr && registered->Device == device && MhiIsInstanceRegisteredLocked(registered)) {
            *instance = registered;
            status = MHI_STATUS_SUCCESS;
            break;
        }
    }
    MhiOsReleaseMutex(&MhiGlobals.Mutex);
    return status;
}

MHI_STATUS MhiGetDmaAdapters(MHI_INSTANCE_HANDLE instance, PULONG alignment, PVOID reserved, PDMA_ADAPTER* readAdapter,
                             PDMA_ADAPTER* writeAdapter) {
    UNREFERENCED_PARAMETER(reserved);
    if (instance == nullptr || instance->Device == nullptr || alignment == nullptr || readAdapter == nullptr ||
        writeAdapter == nullptr)
        return MHI_STATUS_ERROR;
    PDEVICE_CONTEXT context = MhiGetDeviceContext(instance->Device);
    *alignment = context->ClientDmaAlignment;
    *readAdapter = WdfDmaEnablerWdmGetDmaAdapter(context->ClientDmaEnabler, WdfDmaDirectionReadFromDevice);
    *writeAdapter = WdfDmaEnablerWdmGetDmaAdapter(context->ClientDmaEnabler, WdfDmaDirectionWriteToDevice);
    return MHI_STATUS_SUCCESS;
}

MHI_STATUS MhiGetSerialNumber(MHI_INSTANCE_HANDLE instance, PULONG serialNumber) {
    if (instance == nullptr || serialNumber == nullptr || instance->Device == nullptr) return MHI_STATUS_ERROR;
    *serialNumber = MhiGetDeviceContext(instance->Device)->SerialNumber;
    return MHI_STATUS_SUCCESS;
}

void MhiInterfaceNoOp(PVOID context) { UNREFERENCED_PARAMETER(context); }
