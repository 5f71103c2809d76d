// Creation and cleanup of the bus device.
#include "MhiDevice.h"

#include "MhiBusInterface.h"
#include "MhiDma.h"
#include "MhiHardware.h"
#include "MhiPciConfig.h"
#include "MhiPoFx.h"
#include "MhiPower.h"
#include "MhiTrace.h"
#include "src/MhiOS.h"

namespace {

// Builds the framework device object for one modem and undoes it at cleanup. Creation goes from
// cheap checks to costly resources: it registers the callbacks, queries the bus interfaces, reads
// the PCI identity, refuses a second modem or a mismatched hardware id, and only then sets up the
// queue, buffers, instance index and symbolic link. The device context carries the state between
// these steps, so each step relies on fields the earlier ones filled. A failed step ends creation
// with its status, and the cleanup callback, attached when the device is created, gives back what
// the context holds.
constexpr ULONG MHI_VENDOR_POLL_MS = 10;
constexpr ULONG MHI_VENDOR_POLLS = 200;
// A PCI configuration read that no function answers returns all ones, and no real vendor has this
// id.
constexpr USHORT MHI_VENDOR_NOT_ANSWERING = 0xFFFF;
constexpr ULONG MHI_SECOND_DEVICE_PAUSE_MS = 3000;

// Everything here must be set before WdfDeviceCreate, which consumes the init structure.
void MhiSetDeviceInit(PWDFDEVICE_INIT deviceInit) {
    WdfDeviceInitSetDeviceType(deviceInit, FILE_DEVICE_BUS_EXTENDER);
    WdfDeviceInitSetExclusive(deviceInit, FALSE);
    // The power policy callbacks registered below take effect only for the driver that owns the
    // device's power policy.
    WdfDeviceInitSetPowerPolicyOwnership(deviceInit, TRUE);
    WdfDeviceInitSetIoType(deviceInit, WdfDeviceIoDirect);

    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceD0Entry = MhiEvtDeviceD0Entry;
    pnp.EvtDeviceD0EntryPostInterruptsEnabled = MhiEvtDeviceD0EntryPostInterruptsEnabled;
    pnp.EvtDeviceD0Exit = MhiEvtDeviceD0Exit;
    pnp.EvtDeviceD0ExitPreInterruptsDisabled = MhiEvtDeviceD0ExitPreInterruptsDisabled;
    pnp.EvtDevicePrepareHardware = MhiEvtDevicePrepareHardware;
    pnp.EvtDeviceReleaseHardware = MhiEvtDeviceReleaseHardware;
    pnp.EvtDeviceSelfManagedIoCleanup = MhiEvtDeviceSelfManagedIoCleanup;
    // Init runs once, after the first D0 entry; later returns to D0 use the restart callback
    // instead, so one-time work belongs in Init and repeated work in Restart.
    pnp.EvtDeviceSelfManagedIoFlush = MhiEvtDeviceSelfManagedIoFlush;
    pnp.EvtDeviceSelfManagedIoInit = MhiEvtDeviceSelfManagedIoInit;
    pnp.EvtDeviceSelfManagedIoSuspend = MhiEvtDeviceSelfManagedIoSuspend;
    pnp.EvtDeviceSelfManagedIoRestart = MhiEvtDeviceSelfManagedIoRestart;
    pnp.EvtDeviceSurpriseRemoval = MhiEvtDeviceSurpriseRemoval;
    pnp.EvtDeviceQueryStop = MhiEvtDeviceQueryStop;
    WdfDeviceInitSetPnpPowerEventCallbacks(deviceInit, &pnp);

    WDF_POWER_POLICY_EVENT_CALLBACKS policy;
    WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&policy);
    policy.EvtDeviceArmWakeFromS0 = MhiEvtDeviceArmWakeFromS0;
    policy.EvtDeviceDisarmWakeFromS0 = MhiEvtDeviceDisarmWakeFromS0;
    policy.EvtDeviceWakeFromS0Triggered = MhiEvtDeviceWakeFromS0Triggered;
    policy.EvtDeviceArmWakeFromSx = MhiEvtDeviceArmWakeFromSx;
    policy.EvtDeviceDisarmWakeFromSx = MhiEvtDeviceDisarmWakeFromSx;
    policy.EvtDeviceWakeFromSxTriggered = MhiEvtDeviceWakeFromSxTriggered;
    WdfDeviceInitSetPowerPolicyEventCallbacks(deviceInit, &policy);
}

// Reads the first 64 bytes of configuration space into `header`.
NTSTATUS MhiReadPciHeader(PDEVICE_CONTEXT context, UCHAR (&header)[MHI_PCI_HEADER_BYTES]) {
    const ULONG read = MhiReadPciConfig(&context->BusInterface, header, 0, MHI_PCI_HEADER_BYTES);
    // A short read counts as a failure, so callers may use the header only on success; after an
    // error some of its bytes may be unset.
    if (read != MHI_PCI_HEADER_BYTES) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "configuration read returned %u bytes", read);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}


// The vendor id reads 0xFFFF while the function is not answering yet: poll it
// for up to 2 s, then go on with what was read.
NTSTATUS MhiReadPciIdentity(WDFDEVICE device, PDEVICE_CONTEXT context) {
    UCHAR header[MHI_PCI_HEADER_BYTES];
    NTSTATUS status = MhiReadPciHeader(context, header);
    for (ULONG polls = 0; NT_SUCCESS(status) && MhiConfigWord(header, 0) == MHI_VENDOR_NOT_ANSWERING &&
                          polls < MHI_VENDOR_POLLS;
         ++polls) {
        MhiOsDelay(MHI_VENDOR_POLL_MS);
        // The whole header is read again, not just the vendor id, because the device id taken from
        // it below is equally meaningless while the function does not answer. A failed read ends
        // the polling at once.
        status = MhiReadPciHeader(context, header);
    }
    if (!NT_SUCCESS(status)) return status;

    context->Device = device;
    // If all 200 waits pass without an answer, 0xFFFF is stored here and the function still
    // succeeds. MhiCheckHardwareId then looks for VEN_FFFF, does not find it in a real device's
    // id, and turns the device away.
    context->VendorId = MhiConfigWord(header, 0);
    context->DeviceId = MhiConfigWord(header, 2);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "PCI vendor 0x%04X device 0x%04X", context->VendorId,
                context->DeviceId);
    return STATUS_SUCCESS;
}

// Asks the bus to treat the device as surprise-removed and to enumerate it afresh. The caller must
// still return a failure, since this instance is not going to be used.
void MhiReenumerateSelf(PDEVICE_CONTEXT context) {
    const REENUMERATE_SELF_INTERFACE_STANDARD& reenumerate = context->ReenumerateInterface;
    if (reenumerate.SurpriseRemoveAndReenumerateSelf == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "no re-enumeration operation");
        return;
    }
    reenumerate.SurpriseRemoveAndReenumerateSelf(reenumerate.Context);
}

// The driver serves one modem: a further one is refused after a pause and
// asked to come back later.
NTSTATUS MhiApplyOneDeviceRule(PDEVICE_CONTEXT context) {
    ULONG count = 0;
    MhiGetInstanceCount(&count);
    if (count == 0) return STATUS_SUCCESS;
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "%u modem instance(s) already served; refusing this one", count);
    // The device comes back through MhiCreateDevice after re-enumeration and is refused again
    // while the first modem is still served. The pause keeps that cycle to about one round in
    // three seconds instead of a tight loop.
    MhiOsDelay(MHI_SECOND_DEVICE_PAUSE_MS);
    MhiReenumerateSelf(context);
    return STATUS_UNSUCCESSFUL;
}

// Writes exactly four uppercase digits, highest first, and no terminator. For 0x1A2B the shifts
// 12, 8, 4 and 0 give '1', 'A', '2', 'B'. Bits above the low 16 are ignored.
void MhiPutHex4(PWCHAR digits, ULONG value) {
    constexpr char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < 4; ++i) digits[i] = static_cast<WCHAR>(hex[(value >> (12 - 4 * i)) & 0xF]);
}

// The first hardware id must name the vendor and device read from configuration space.
NTSTATUS MhiCheckHardwareId(WDFDEVICE device, PDEVICE_CONTEXT context) {
    WCHAR expected[] = u"PCI\\VEN_nnnn&DEV_nnnn";
    // Index 8 is the first n after "PCI\VEN_" and index 17 the first after "&DEV_". Both offsets
    // must change along with the template string.
    MhiPutHex4(&expected[8], context->VendorId);
    MhiPutHex4(&expected[17], context->DeviceId);

    WDFMEMORY memory = nullptr;
    NTSTATUS status = WdfDeviceAllocAndQueryProperty(device, DevicePropertyHardwareID, NonPagedPoolNx,
                                                     WDF_NO_OBJECT_ATTRIBUTES, &memory);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "hardware id unreadable %!STATUS!", status);
        return STATUS_UNSUCCESSFUL;
    }
    size_t bytes = 0;
    auto* ids = static_cast<PCWSTR>(WdfMemoryGetBuffer(memory, &bytes));
    const size_t chars = bytes / sizeof(WCHAR);
    // The property is a list of zero-terminated strings. Finding the first terminator within the
    // returned size proves that wcsstr and the trace, which both stop at a zero, stay inside the
    // buffer.
    size_t firstLength = 0;
    while (firstLength < chars && ids[firstLength] != 0) ++firstLength;
    const bool terminated = firstLength < chars;
    // The search stops at the end of the first id, so later ids in the list do not count. It is
    // case-sensitive, hence the uppercase digits, and a substring match lets the id go on with
    // subsystem and revision fields. An empty first id does not match.
    const bool matches = terminated && wcsstr(ids, expected) != nullptr;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "hardware id %ws, expected %ws", terminated ? ids : u"",
                expected);
    // The ids pointer refers into this memory object, so the comparison and the trace have to come
    // before the deletion.
    WdfObjectDelete(memory);
    if (!terminated) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "hardware id property is not a string list");
        return STATUS_UNSUCCESSFUL;
    }
    if (!matches) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "configuration space does not match the hardware id");
        MhiReenumerateSelf(context);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void MhiSetCapabilities(WDFDEVICE device) {
    WDF_DEVICE_PNP_CAPABILITIES pnp;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&pnp);
    pnp.EjectSupported = WdfFalse;
    pnp.Removable = WdfFalse;
    // Surprise removal is an expected event for this device: MhiReenumerateSelf brings it about on
    // purpose.
    pnp.SurpriseRemovalOK = WdfTrue;
    pnp.Address = 0xFFFFFFFF;
    pnp.UINumber = 0xFFFFFFFF;
    WdfDeviceSetPnpCapabilities(device, &pnp);

    WDF_DEVICE_POWER_CAPABILITIES power;
    WDF_DEVICE_POWER_CAPABILITIES_INIT(&power);
    power.WakeFromD0 = WdfTrue;
    power.WakeFromD3 = WdfTrue;
    power.DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
    for (int s = PowerSystemWorking; s <= PowerSystemShutdown; ++s) power.DeviceState[s] = PowerDeviceD3;
    power.DeviceWake = PowerDeviceD3;
    power.SystemWake = PowerSystemWorking;
    power.D1Latency = power.D2Latency = power.D3Latency = 0xFFFFFFFF;
    WdfDeviceSetPowerCapabilities(device, &power);
}

// Only records the numbers. The DMA enabler and the memory are created from the record later, so
// it must be filled first.
void MhiSetBufferParams(PMHI_COMMON_BUFFER record, ULONG alignment, ULONG maximumLength, ULONG length) {
    record->AlignmentRequirement = alignment;
    record->MaximumLength = maximumLength;
    record->Length = length;
}

// Image-download enabler, the MHI control buffer and both line-state pools.
NTSTATUS MhiCreateDeviceBuffers(WDFDEVICE device, PDEVICE_CONTEXT context) {
    // Length 0 because only the enabler is made here; the image buffer is left out of the
    // allocation loop below.
    MhiSetBufferParams(&context->ImageBuffer, 7, 65535, 0);
    if (!NT_SUCCESS(MhiCreateDmaEnabler(device, &context->ImageBuffer))) return STATUS_UNSUCCESSFUL;

    ULONG alignment = 0;
    ULONG maximumLength = 0;
    ULONG size = 0;
    // The size depends on the modem family, so the device id must already be in the context. An id
    // outside both families ends device creation here.
    if (MhiGetControlBufferParams(context->DeviceId, &alignment, &maximumLength, &size) != MHI_STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    MhiSetBufferParams(&context->ControlBuffer, alignment, maximumLength, size);

    PMHI_COMMON_BUFFER pools[] = {&context->LineStatePoolA, &context->LineStatePoolB};
    for (PMHI_COMMON_BUFFER pool : pools) {
        if (MhiGetLineStatePoolParams(&alignment, &maximumLength, &size) != MHI_STATUS_SUCCESS)
            return STATUS_UNSUCCESSFUL;
        MhiSetBufferParams(pool, alignment, maximumLength, size);
    }

    PMHI_COMMON_BUFFER records[] = {&context->ControlBuffer, &context->LineStatePoolA, &context->LineStatePoolB};
    for (PMHI_COMMON_BUFFER record : records)
        if (!NT_SUCCESS(MhiCreateDmaEnabler(device, record))) return STATUS_UNSUCCESSFUL;
    // Memory is allocated only after all three enablers exist, so a failing enabler is found
    // before any of these buffers takes up memory.
    for (PMHI_COMMON_BUFFER record : records) {
        NTSTATUS status = MhiAllocateCommonBuffer(record, record->Length);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

void MhiLookUpDirectedPower(PDEVICE_CONTEXT context) {
    // The routine is looked up at run time because a static import would keep the driver from
    // loading on a kernel that does not export it. Without it the pointer stays null and
    // DirectedPowerAvailable is false.
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"PoFxCompleteDirectedPowerDown");
    context->PoFxCompleteDirectedPowerDown = MmGetSystemRoutineAddress(&name);
    context->DirectedPowerAvailable = context->PoFxCompleteDirectedPowerDown != nullptr;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "directed power management %s",
                context->DirectedPowerAvailable ? "available" : "not available");
}

// A successful query takes a reference on the interface, which MhiDereferenceInterface gives back
// at cleanup. The name serves the trace only.
NTSTATUS MhiQueryBusInterface(WDFDEVICE device, const GUID& guid, INTERFACE* iface, USHORT size, PCSTR name) {
    NTSTATUS status = WdfFdoQueryForInterface(device, &guid, iface, size, 1, nullptr);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s interface query failed %!STATUS!", name, status);
    return status;
}

// Everything after the identity checks: interface, capabilities, queue, buffers, index, link.
NTSTATUS MhiFinishDevice(WDFDEVICE device, PDEVICE_CONTEXT context) {
    NTSTATUS status = WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_MHI_CONTROL, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "device interface failed %!STATUS!", status);
        return status;
    }
    MhiSetCapabilities(device);
    // A failure here is only traced: the device works on without these settings.
    status = MhiAssignPowerPolicySettings(device, context);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "power policy settings %!STATUS!", status);

    status = MhiCreateDefaultQueue(device);
    if (!NT_SUCCESS(status)) return status;
    status = MhiAddBusInterfaces(device, device);
    if (!NT_SUCCESS(status)) return status;

    status = MhiCreateDeviceBuffers(device, context);
    if (!NT_SUCCESS(status)) return status;
    status = MhiCreateClientDmaEnabler(device, context);
    if (!NT_SUCCESS(status)) return status;

    MhiLookUpDirectedPower(context);

    ULONG index = MHI_NO_INSTANCE_INDEX;
    ULONG mask = 0;
    // The index is taken after every step that can fail, so an earlier failure uses none up.
    // Exhaustion is reported through the mask, not through the index.
    MhiAllocateInstanceIndex(&index, &mask);
    if (mask == MHI_INSTANCE_MASK_EXHAUSTED) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "no instance index left");
        return STATUS_UNSUCCESSFUL;
    }
    context->InstanceIndex = index;
    // The link is a convenience: without it the device is still reachable through the device
    // interface registered above, so creation goes on.
    if (MhiCreateSymbolicLink(device, context, index) != 0)
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "no symbolic link for instance %u", index);
    return STATUS_SUCCESS;
}

// Gives back the reference the query of a bus-driver interface took.
void MhiDereferenceInterface(INTERFACE* iface) {
    // An interface that was never obtained is still all zero and is skipped. Zeroing it after the
    // release makes a second call harmless.
    if (iface->InterfaceDereference != nullptr) iface->InterfaceDereference(iface->Context);
    RtlZeroMemory(iface, sizeof(*iface));
}

}  // namespace

NTSTATUS MhiCreateDevice(PWDFDEVICE_INIT deviceInit) {
    MhiSetDeviceInit(deviceInit);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CONTEXT);
    attributes.EvtCleanupCallback = MhiEvtDeviceContextCleanup;
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&deviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "WdfDeviceCreate failed %!STATUS!", status);
        return status;
    }
    PDEVICE_CONTEXT context = MhiGetDeviceContext(device);
    RtlZeroMemory(context, sizeof(*context));
    // Zeroing alone would leave index 0, which reads as a real instance, so the "none" value is
    // set before any step can fail.
    context->InstanceIndex = MHI_NO_INSTANCE_INDEX;
    // The event starts signalled, so a wait on it returns at once until something clears it.
    KeInitializeEvent(&context->InterfacesReleased, NotificationEvent, TRUE);

    status = MhiQueryBusInterface(device, GUID_BUS_INTERFACE_STANDARD,
                                  reinterpret_cast<INTERFACE*>(&context->BusInterface), sizeof(BUS_INTERFACE_STANDARD),
                                  "standard bus");
    if (!NT_SUCCESS(status)) return status;
    status = MhiReadPciIdentity(device, context);
    if (!NT_SUCCESS(status)) return status;
    // This query must precede the next two checks, as both may call MhiReenumerateSelf.
    status = MhiQueryBusInterface(device, GUID_REENUMERATE_SELF_INTERFACE_STANDARD,
                                  reinterpret_cast<INTERFACE*>(&context->ReenumerateInterface),
                                  sizeof(REENUMERATE_SELF_INTERFACE_STANDARD), "re-enumerate-self");
    if (!NT_SUCCESS(status)) return status;

    status = MhiApplyOneDeviceRule(context);
    if (!NT_SUCCESS(status)) return status;
    status = MhiCheckHardwareId(device, context);
    if (!NT_SUCCESS(status)) return status;

    status = MhiFinishDevice(device, context);
    if (NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "bus device created, instance index %u",
                    context->InstanceIndex);
    return status;
}

// Also runs for a device whose creation failed partway, so it has to cope with a context that is
// only partly filled.
void MhiEvtDeviceContextCleanup(WDFOBJECT object) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(object);
    MhiPoFxUnregister(context);  // the power framework's registration ends with the device
    MhiDereferenceInterface(reinterpret_cast<INTERFACE*>(&context->BusInterface));
    MhiDereferenceInterface(reinterpret_cast<INTERFACE*>(&context->D3ColdInterface));
    MhiDereferenceInterface(reinterpret_cast<INTERFACE*>(&context->ReenumerateInterface));
    // The child-identity strings are the device's children and go with it.
    context->BusPdoGuid = context->BusPdoQmuxGuid = context->UdePdo = context->QmuxPdo = nullptr;
    MhiReleaseInstance(context);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "bus device cleaned up");
}

// Returns 0 on success and 1 on failure, not an NTSTATUS. An index at or above the limit gets no
// link and no trace of its own.
ULONG MhiCreateSymbolicLink(WDFDEVICE device, PDEVICE_CONTEXT context, ULONG index) {
    if (index >= MHI_MAX_LINKED_INSTANCES) return 1;
    auto* name = static_cast<PCHAR>(MhiOsAllocatePool(MHI_SYMBOLIC_LINK_BYTES));
    if (name == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "symbolic link name allocation failed");
        return 1;
    }
    NTSTATUS status = RtlStringCbPrintfA(name, MHI_SYMBOLIC_LINK_BYTES, "\\??\\NvMhiDrv_%u", index);
    if (NT_SUCCESS(status)) {
        ANSI_STRING ansi;
        RtlInitAnsiString(&ansi, name);
        context->SymbolicLinkName.Buffer = context->SymbolicLinkBuffer;
        context->SymbolicLinkName.Length = 0;
        context->SymbolicLinkName.MaximumLength = MHI_SYMBOLIC_LINK_BYTES;
        // FALSE makes the conversion write into the context's buffer instead of allocating one, so
        // nothing needs freeing later. For index 0 the name has 14 characters, which take 28 bytes
        // plus 2 for the terminator; a name that does not fit fails here.
        status = RtlAnsiStringToUnicodeString(&context->SymbolicLinkName, &ansi, FALSE);
    }
    // The Unicode copy no longer needs the narrow name, so it is freed here once for both the
    // success and the failure path.
    MhiOsFreePool(name);
    if (NT_SUCCESS(status)) status = WdfDeviceCreateSymbolicLink(device, &context->SymbolicLinkName);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "symbolic link failed %!STATUS!", status);
        return 1;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "symbolic link %wZ", &context->SymbolicLinkName);
    return 0;
}
