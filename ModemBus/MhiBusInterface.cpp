// Bus-interface records and the instance-data slots.
#include "MhiBusInterface.h"

#include "MhiChannel.h"
#include "MhiCommand.h"
#include "MhiDevice.h"
#include "MhiDriver.h"
#include "MhiExecEnvChange.h"
#include "MhiReference.h"
#include "MhiTrace.h"
#include "MhiTransfer.h"
#include "src/MhiOS.h"

namespace {

// Builds the six versions of the bus interface, registers them with the framework and implements
// the slots that answer from instance data. MhiAddBusInterfaces runs MhiAddOne for each version,
// which calls that version's fill function; this goes through MhiFill to write the header and then
// the slots. A client works on its own copy of a record, and its instance queries either hold the
// global mutex or bracket their reads with MhiEnterInstance and MhiLeaveInstance. References to
// all copies are counted on the bus device, whose removal waits in MhiWaitForInterfaceReferences
// until the count is no longer positive.
template <typename Record>
void MhiFillHeader(Record* record, USHORT version) {
    record->Size = sizeof(Record);
    record->Version = version;
    record->InterfaceReference = MhiInterfaceReference;
    record->InterfaceDereference = MhiInterfaceDereference;
}

// The slots every version from V1 to V5 shares, in their order.
template <typename Record>
void MhiFillV1Slots(Record* record) {
    // Slots are assigned by member name, so a slot's position comes from the record's declaration
    // and not from the order of these lines. V6 gets them as well, through MhiFillV2Slots.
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

// Base of every version from V2 to V6. It is a template because the records are separate types
// that merely share member names; a record lacking one of these members fails to compile.
template <typename Record>
void MhiFillV2Slots(Record* record) {
    MhiFillV1Slots(record);
    record->MhiGetPciIds = MhiGetPciIds;
    record->MhiGetMissionModeFlags = MhiGetMissionModeFlags;
}

// Common path of all fill functions. A null record is refused before anything is written, and that
// is the only way this fails.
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
    // Starts zeroed, so a member that the fill function does not set reads as null. The record may
    // live on the stack because WdfDeviceAddQueryInterface makes its own copy.
    Record record = {};
    // The status can be ignored: filling fails only for a null record, and this address is never
    // null.
    fill(&record);
    // The bus device even when `device` is a child, so references taken through either one land on
    // the same counter.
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
    // The template argument has to be spelled out: a lambda without captures converts to the
    // `slots` pointer, but Record cannot be deduced from it.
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

// The only version with the RSC slots. V5 clients can open and close ordinary channels only, since
// MhiOpenChannel and MhiCloseChannel refuse the RSC channel.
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
    // The chain stops at the first failure and takes nothing back: if V4 fails, V1 to V3 stay
    // registered and V5 and V6 are not tried.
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
    // Answers only when the choice is unambiguous: with two instances the count is 0, the result
    // is MHI_STATUS_ERROR and `*instance` is left untouched. The mutex must be held across the
    // check and the read of the table; MhiFindInstanceByDevice picks one of several by its device.
    const BOOLEAN one = MhiGlobals.InstanceCount == 1 && MhiIsInstanceRegisteredLocked(MhiGlobals.Instances[0]) &&
                        !MhiIsInstanceGoing(MhiGlobals.Instances[0]);
    *count = one ? 1 : 0;
    if (one) *instance = MhiGlobals.Instances[0];
    MhiOsReleaseMutex(&MhiGlobals.Mutex);
    return one ? MHI_STATUS_SUCCESS : MHI_STATUS_ERROR;
}

MHI_STATUS MhiGetHostMemWindow(MHI_INSTANCE_HANDLE instance, PMHI_HOST_MEM_WINDOW window) {
    if (instance == nullptr || window == nullptr) return MHI_STATUS_ERROR;
    const MHI_STATUS entered = MhiEnterInstance(instance);
    // The caller gets the status of the failed entry unchanged, whereas the later queries turn any
    // failure into MHI_STATUS_ERROR.
    if (entered != MHI_STATUS_SUCCESS) return entered;
    *window = {instance->HostMemBase, instance->HostMemSize};
    MhiLeaveInstance(instance);
    return MHI_STATUS_SUCCESS;
}

NTSTATUS MhiGetOsVersion(PMHI_OS_VERSION version) { return MhiOsGetVersion(version); }

MHI_STATUS MhiGetPciIds(MHI_INSTANCE_HANDLE instance, PULONG vendorId, PULONG deviceId) {
    // The entry is tested last on purpose: a null output pointer ends the expression first, so no
    // path returns with the instance entered but not left.
    if (vendorId == nullptr || deviceId == nullptr || MhiEnterInstance(instance) != MHI_STATUS_SUCCESS)
        return MHI_STATUS_ERROR;
    *vendorId = instance->VendorId;
    *deviceId = instance->DeviceId;
    MhiLeaveInstance(instance);
    return MHI_STATUS_SUCCESS;
}

MHI_STATUS MhiFindInstanceByDevice(WDFDEVICE device, MHI_INSTANCE_HANDLE* instance) {
    if (device == nullptr || instance == nullptr) return MHI_STATUS_ERROR;
    if (MhiOsWaitForObject(&MhiGlobals.Mutex, MHI_OS_WAIT_FOREVER) != MHI_STATUS_SUCCESS) return MHI_STATUS_ERROR;
    MHI_STATUS status = MHI_STATUS_ERROR;
    for (PMHI_INSTANCE registered : MhiGlobals.Instances) {
        // Table entries can be null, so that test precedes the read of Device. An instance that is
        // being removed is skipped even though its device matches.
        if (registered != nullptr && registered->Device == device && MhiIsInstanceRegisteredLocked(registered) &&
            !MhiIsInstanceGoing(registered)) {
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
    if (alignment == nullptr || readAdapter == nullptr || writeAdapter == nullptr ||
        MhiEnterInstance(instance) != MHI_STATUS_SUCCESS)
        return MHI_STATUS_ERROR;
    MHI_STATUS status = MHI_STATUS_ERROR;
    // Without a device there is no context to read; the outputs then stay unwritten and
    // MHI_STATUS_ERROR is returned, still by way of MhiLeaveInstance.
    if (instance->Device != nullptr) {
        PDEVICE_CONTEXT context = MhiGetDeviceContext(instance->Device);
        *alignment = context->ClientDmaAlignment;
        *readAdapter = WdfDmaEnablerWdmGetDmaAdapter(context->ClientDmaEnabler, WdfDmaDirectionReadFromDevice);
        *writeAdapter = WdfDmaEnablerWdmGetDmaAdapter(context->ClientDmaEnabler, WdfDmaDirectionWriteToDevice);
        status = MHI_STATUS_SUCCESS;
    }
    MhiLeaveInstance(instance);
    return status;
}

MHI_STATUS MhiGetSerialNumber(MHI_INSTANCE_HANDLE instance, PULONG serialNumber) {
    if (serialNumber == nullptr || MhiEnterInstance(instance) != MHI_STATUS_SUCCESS) return MHI_STATUS_ERROR;
    const BOOLEAN known = instance->Device != nullptr;
    // Taken from the device context, where MhiBhiInitialize stored it, so the call does not touch
    // the modem's registers.
    if (known) *serialNumber = MhiGetDeviceContext(instance->Device)->SerialNumber;
    MhiLeaveInstance(instance);
    return known ? MHI_STATUS_SUCCESS : MHI_STATUS_ERROR;
}

// The Context of every copy is the bus device.
void MhiInterfaceReference(PVOID context) {
    PDEVICE_CONTEXT device = MhiGetDeviceContext(static_cast<WDFDEVICE>(context));
    // Only the step from 0 to 1 clears the event; further copies find it already cleared.
    if (InterlockedIncrement(&device->InterfaceReferences) == 1) KeClearEvent(&device->InterfacesReleased);
}

void MhiInterfaceDereference(PVOID context) {
    PDEVICE_CONTEXT device = MhiGetDeviceContext(static_cast<WDFDEVICE>(context));
    const LONG left = InterlockedDecrement(&device->InterfaceReferences);
    // With two copies held, the first return leaves 1 and signals nothing, and the second leaves 0
    // and wakes the waiting removal.
    if (left == 0) KeSetEvent(&device->InterfacesReleased, 0, FALSE);
    if (left < 0) TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "bus interface dereferenced more often than referenced");
}

void MhiWaitForInterfaceReferences(PDEVICE_CONTEXT context) {
    for (;;) {
        // The count decides, read atomically in each round. The event merely ends a wait early,
        // and the time limit brings the loop back here even when no signal comes.
        const LONG held = InterlockedCompareExchange(&context->InterfaceReferences, 0, 0);
        // A negative count, left by one dereference too many, also ends the wait; testing for
        // exactly 0 would block removal for good.
        if (held <= 0) return;
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "removal waits for %d copies of the bus interface", held);
        MhiOsWaitForEvent(&context->InterfacesReleased, MHI_INTERFACE_WAIT_TRACE_MS);
    }
}
