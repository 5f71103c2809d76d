// Prepare-hardware and release-hardware of the bus device.
#include "MhiHardware.h"

#include "MhiBusInterface.h"
#include "MhiDma.h"
#include "MhiExecEnv.h"
#include "MhiInterrupt.h"
#include "MhiRegistry.h"
#include "MhiTrace.h"
#include "src/MhiOS.h"

namespace {

// Compared for equality and not as a mask: an interrupt descriptor with any further flag set is
// not taken as MSI.
constexpr USHORT MHI_MSI_FLAGS = CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE;

// Appends one range to the context's fixed array in the order the resources arrive. That order
// matters, since MhiMapRegisterSpace maps entry 0.
NTSTATUS MhiRecordRange(PDEVICE_CONTEXT context, PCM_PARTIAL_RESOURCE_DESCRIPTOR descriptor) {
    // With the array full the whole prepare step fails; the range is not silently dropped.
    if (context->ResourceCount == MHI_MAX_RESOURCES) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_HARDWARE, "more than %u port or memory resources", MHI_MAX_RESOURCES);
        return STATUS_UNSUCCESSFUL;
    }
    MHI_RESOURCE& resource = context->Resources[context->ResourceCount++];
    resource.Start = static_cast<ULONG64>(descriptor->u.Generic.Start.QuadPart);
    resource.Length = descriptor->u.Generic.Length;
    resource.Kind = descriptor->Type == CmResourceTypePort ? MHI_RESOURCE_PORT : MHI_RESOURCE_MEMORY;
    resource.Flags = descriptor->Flags;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_HARDWARE, "%s resource 0x%llx length 0x%x",
                resource.Kind == MHI_RESOURCE_PORT ? "port" : "memory", resource.Start, resource.Length);
    return STATUS_SUCCESS;
}

// Walks the translated list and sorts each descriptor by type. The first failure ends the walk and
// is returned; unknown types and line-based interrupts are logged and passed over.
NTSTATUS MhiParseResources(WDFDEVICE device, PDEVICE_CONTEXT context, WDFCMRESLIST raw, WDFCMRESLIST translated) {
    // Prepare-hardware can run again for the same device, for example after a resource rebalance.
    // Without the reset the new ranges would be appended behind the old ones and entry 0 would be
    // stale.
    context->ResourceCount = 0;
    context->MsiMessageCount = 0;
    const ULONG count = WdfCmResourceListGetCount(translated);
    for (ULONG i = 0; i < count; ++i) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR descriptor = WdfCmResourceListGetDescriptor(translated, i);
        if (descriptor == nullptr) continue;
        NTSTATUS status = STATUS_SUCCESS;
        switch (descriptor->Type) {
        case CmResourceTypePort:
        case CmResourceTypeMemory:
            status = MhiRecordRange(context, descriptor);
            break;
        case CmResourceTypeInterrupt: {
            // The raw and translated lists run in parallel, so index i names the same interrupt in
            // both.
            PCM_PARTIAL_RESOURCE_DESCRIPTOR rawDescriptor = WdfCmResourceListGetDescriptor(raw, i);
            if (descriptor->Flags != MHI_MSI_FLAGS || rawDescriptor == nullptr) {
                TraceEvents(TRACE_LEVEL_WARNING, TRACE_HARDWARE, "line-based interrupt: no interrupt object");
                // Leaves only the switch, with status still a success, so a line-based interrupt
                // does not stop the device from starting.
                break;
            }
            status = MhiCreateMsiInterrupts(device, context, rawDescriptor, descriptor);
            break;
        }
        default:
            TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_HARDWARE, "resource type 0x%x ignored", descriptor->Type);
            break;
        }
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

// Needs MhiParseResources to have run. With no range recorded, or a mapping that fails,
// RegisterBase is not usable and the start is given up.
NTSTATUS MhiMapRegisterSpace(PDEVICE_CONTEXT context) {
    if (context->ResourceCount == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_HARDWARE, "no register space among the resources");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const MHI_RESOURCE& resource = context->Resources[0];
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = static_cast<LONGLONG>(resource.Start);
    // Device registers must be mapped uncached, or reads could return old values and writes could
    // be delayed in the cache.
    context->RegisterBase = static_cast<PUCHAR>(MmMapIoSpace(physical, resource.Length, MmNonCached));
    if (context->RegisterBase == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_HARDWARE, "register space 0x%llx not mapped", resource.Start);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Kept because MmUnmapIoSpace must be given the same length that was mapped.
    context->RegisterLength = resource.Length;
    return STATUS_SUCCESS;
}

// Does nothing when there is no mapping, and clears the pointer afterwards, so it can be called
// after a failed start or twice in a row.
void MhiUnmapRegisterSpace(PDEVICE_CONTEXT context) {
    if (context->RegisterBase == nullptr) return;
    MmUnmapIoSpace(context->RegisterBase, context->RegisterLength);
    context->RegisterBase = nullptr;
    context->RegisterLength = 0;
}

void MhiLogOsVersion() {
    MHI_OS_VERSION version = {};
    NTSTATUS status = MhiOsGetVersion(&version);
    // The version is only for the log; a failure here is dropped and does not affect the start.
    if (NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_HARDWARE, "OS %u.%u build %u platform %u", version.MajorVersion,
                    version.MinorVersion, version.BuildNumber, version.PlatformId);
}

// The children's bus type is the GUID in BusPdoGuid, on the PnP bus.
NTSTATUS MhiSetChildBusInformation(WDFDEVICE device, PDEVICE_CONTEXT context) {
    GUID busType;
    NTSTATUS status = MhiParseGuidString(context->BusPdoGuid, &busType);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_HARDWARE, "BusPdoGuid is not a GUID %!STATUS!", status);
        return status;
    }
    context->ChildBusInformation = {busType, PNPBus, 0};
    WdfDeviceSetBusInformationForChildren(device, &context->ChildBusInformation);
    return STATUS_SUCCESS;
}

// Created at most once per device, since prepare-hardware can repeat. A failure leaves the pointer
// null and does not stop the start; the next prepare tries again.
void MhiCreateChildListLock(WDFDEVICE device, PDEVICE_CONTEXT context) {
    if (context->ChildListLock != nullptr) return;  // lives as long as the device
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    NTSTATUS status = WdfWaitLockCreate(&attributes, &context->ChildListLock);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_HARDWARE, "child-list lock failed %!STATUS!", status);
        context->ChildListLock = nullptr;
    }
}

}  // namespace

// Resources come first, because the register mapping in MhiInitializeHardware takes its address
// from the list recorded here.
NTSTATUS MhiEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST resourcesRaw, WDFCMRESLIST resourcesTranslated) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(device);
    NTSTATUS status = MhiParseResources(device, context, resourcesRaw, resourcesTranslated);
    if (!NT_SUCCESS(status)) return status;
    status = MhiInitializeHardware(device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_HARDWARE, "prepare-hardware %!STATUS!", status);
    return status;
}

// Maps the registers, gathers the configuration and creates the helper objects before it builds
// the instance from them. On failure nothing is undone here; release-hardware frees what exists.
NTSTATUS MhiInitializeHardware(WDFDEVICE device) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(device);
    NTSTATUS status = MhiMapRegisterSpace(context);
    if (!NT_SUCCESS(status)) return status;
    MhiLogOsVersion();

    MHI_INSTANCE_CONFIG config = {};
    ULONG osInfo = 0;
    MhiReadRegistryConfig(device, &config, &osInfo);

    MhiCreateChildListLock(device, context);
    if (context->ChildListLock != nullptr) MhiSetChildBusInformation(device, context);
    const NTSTATUS parseStatus = MhiSetChildBusInformation(device, context);

    // Comes before the instance so that its announcements have an object to go to. A null result
    // is tolerated: MhiNotifyCallbackObject then warns and returns.
    MhiCreateExecEnvCallbackObject(&context->ExecEnvCallback);

    // The identifiers come from the device context and are filled in after the registry read, so
    // they are the values the instance gets.
    config.DeviceId = context->DeviceId;
    config.VendorId = context->VendorId;
    config.InstanceIndex = context->InstanceIndex;
    if (MhiInitializeInstance(device, &config, context->RegisterBase) != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_HARDWARE, "instance initialisation failed");
        return STATUS_UNSUCCESSFUL;
    }
    // A BusPdoGuid that does not parse fails the start only here, after the instance has been
    // built; release-hardware then tears that instance down.
    return parseStatus;
}

// Undoes the start from the users down to what they use: the instance and its worker threads, the
// clients' interface references, the DMA buffers, and last the register mapping. Each step relies
// on the one before it being finished.
NTSTATUS MhiEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST resourcesTranslated) {
    UNREFERENCED_PARAMETER(resourcesTranslated);
    PDEVICE_CONTEXT context = MhiGetDeviceContext(device);
    context->BhiInitialized = FALSE;
    if (context->ExecEnvCallback != nullptr) {
        // Gives back the reference that ExCreateCallback returned. The object is permanent, so it
        // outlives this and other drivers' registrations stay valid.
        ObDereferenceObject(context->ExecEnvCallback);
        context->ExecEnvCallback = nullptr;
    }
    // Accepts a null instance, which is the case when the start failed before one was built.
    MhiTeardownInstance(context->Core);
    // The clients' copies reach the code, the instance record and the DMA
    // enabler their buffers come from: none of it goes before they are given back.
    MhiWaitForInterfaceReferences(context);
    MhiDeleteCommonBuffer(&context->ControlBuffer);
    MhiDeleteCommonBuffer(&context->LineStatePoolA);
    MhiDeleteCommonBuffer(&context->LineStatePoolB);
    // Comes after the teardown because the engine reads registers through this mapping, and
    // touching an unmapped address would bring the system down.
    MhiUnmapRegisterSpace(context);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_HARDWARE, "hardware released");
    return STATUS_SUCCESS;
}
