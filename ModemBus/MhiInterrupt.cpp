// MSI interrupt objects: one per message, each claiming only its own message.
#include "MhiInterrupt.h"

#include "MhiDriver.h"
#include "MhiTrace.h"

// Turns the device's MSI messages into framework interrupt objects and leads each message to the
// MHI handler. Creation makes one object per message and stores the message number in its context.
// The ISR compares that number with the message that fired and, on a match, queues the DPC. The
// DPC uses the same number to call the handler of the current dispatch record. The attributes must
// carry the INTERRUPT_CONTEXT type, since the number is kept there.
NTSTATUS MhiCreateMsiInterrupt(WDFDEVICE device, PWDF_INTERRUPT_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes,
                               WDFINTERRUPT* interrupt, ULONG messageIndex) {
    NTSTATUS status = WdfInterruptCreate(device, config, attributes, interrupt);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INTERRUPT, "interrupt for message %u failed %!STATUS!", messageIndex,
                    status);
        *interrupt = nullptr;
        return status;
    }
    MhiGetInterruptContext(*interrupt)->MessageIndex = messageIndex;
    return STATUS_SUCCESS;
}

NTSTATUS MhiCreateMsiInterrupts(WDFDEVICE device, PDEVICE_CONTEXT context, PCM_PARTIAL_RESOURCE_DESCRIPTOR raw,
                                PCM_PARTIAL_RESOURCE_DESCRIPTOR translated) {
    const ULONG count = raw->u.MessageInterrupt.Raw.MessageCount;
    // The loop below fills one Interrupts entry per message, so a larger count is refused before
    // anything is stored or created.
    if (count > MHI_MAX_INTERRUPTS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INTERRUPT, "%u MSI messages exceed the %u interrupt objects", count,
                    MHI_MAX_INTERRUPTS);
        return STATUS_UNSUCCESSFUL;
    }
    // MhiInitializeInstance later reads this count to choose the BHI vector and to prepare the
    // engine.
    context->MsiMessageCount = count;

    WDF_INTERRUPT_CONFIG config;
    WDF_INTERRUPT_CONFIG_INIT(&config, MhiEvtInterruptIsr, MhiEvtInterruptDpc);
    config.EvtInterruptEnable = MhiEvtInterruptEnable;
    config.EvtInterruptDisable = MhiEvtInterruptDisable;
    config.InterruptRaw = raw;
    config.InterruptTranslated = translated;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, INTERRUPT_CONTEXT);

    for (ULONG message = 0; message < count; ++message) {
        NTSTATUS status =
            MhiCreateMsiInterrupt(device, &config, &attributes, &context->Interrupts[message], message);
        // Objects created before the failure stay in the array; the device is their parent, so the
        // framework deletes them with it.
        if (!NT_SUCCESS(status)) return status;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_INTERRUPT, "%u MSI interrupt object(s)", count);
    return STATUS_SUCCESS;
}

BOOLEAN MhiEvtInterruptIsr(WDFINTERRUPT interrupt, ULONG messageId) {
    // The object for message 2, called with message 3, returns FALSE and queues nothing.
    if (messageId != MhiGetInterruptContext(interrupt)->MessageIndex) return FALSE;
    // A DPC that is already queued is not queued twice, so one handler call may stand for several
    // interrupts.
    WdfInterruptQueueDpcForIsr(interrupt);
    return TRUE;
}

void MhiEvtInterruptDpc(WDFINTERRUPT interrupt, WDFOBJECT associatedObject) {
    UNREFERENCED_PARAMETER(associatedObject);
    const ULONG messageIndex = MhiGetInterruptContext(interrupt)->MessageIndex;
    // The device's own instance once it exists; the driver-wide record otherwise.
    PMHI_INSTANCE instance = MhiGetDeviceContext(WdfInterruptGetDevice(interrupt))->Core;
    MHI_MSI_DISPATCH* dispatch = instance != nullptr ? &instance->Core.Dispatch : MhiGlobals.MsiDispatch;
    // The handler is loaded once, so the pointer tested for null is the one that gets called.
    const PFN_MHI_MSI_HANDLER handler = dispatch != nullptr ? MhiLoad(&dispatch->Handler) : nullptr;
    if (handler == nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_INTERRUPT, "MSI %u with no dispatch record", messageIndex);
        return;
    }
    handler(dispatch, messageIndex);
}

NTSTATUS MhiEvtInterruptEnable(WDFINTERRUPT interrupt, WDFDEVICE device) {
    UNREFERENCED_PARAMETER(device);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_INTERRUPT, "enable MSI %u", MhiGetInterruptContext(interrupt)->MessageIndex);
    return STATUS_SUCCESS;
}

NTSTATUS MhiEvtInterruptDisable(WDFINTERRUPT interrupt, WDFDEVICE device) {
    UNREFERENCED_PARAMETER(device);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_INTERRUPT, "disable MSI %u",
                MhiGetInterruptContext(interrupt)->MessageIndex);
    return STATUS_SUCCESS;
}
