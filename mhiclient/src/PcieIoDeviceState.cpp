// The modem's execution environment as a device state: asked of the bus
// driver, and announced through the bus driver's callback object.
#include "PcieIoInternal.h"

namespace {

// Runs on the worker: the state passed on is the one the bus driver holds
// now, which may already be later than the announced environment.
void PcieIoEeWorkItem(PVOID context, ULONG_PTR environment, ULONG_PTR) {
    auto* client = static_cast<PPCIEIO_CLIENT>(context);
    PCIEIO_DEVICE_STATE state = PcieIoEeToDeviceState(static_cast<ULONG>(environment));
    // An announcement that maps to the error state is reported as it is; any other is replaced by
    // the bus driver's current answer, which can also be link down.
    if (state != PCIEIO_DEVICE_STATE_ERROR) state = PcieIoGetDeviceState(client);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PCIEIO, "%s: %s announced, reporting %s", client->Name,
                PcieIoEeToString(static_cast<ULONG>(environment)), PcieIoGetDeviceStateName(state));
    // Needs no null check: PcieIoEeNotify queues this item only when a callback is set.
    client->StateCallback(client, state, client->StateContext);
}

}  // namespace

// Device states are the bus environments shifted up by one, which keeps 0 for
// PCIEIO_DEVICE_STATE_INVALID: environment 0 becomes 1, PCIEIO_DEVICE_STATE_PBL. The two
// enumerations must keep the same order up to UEFI.
PCIEIO_DEVICE_STATE PcieIoEeToDeviceState(ULONG executionEnvironment) {
    if (executionEnvironment <= MHI_EE_UEFI) return static_cast<PCIEIO_DEVICE_STATE>(executionEnvironment + 1);
    return PCIEIO_DEVICE_STATE_ERROR;
}

PCIEIO_DEVICE_STATE PcieIoGetDeviceState(PPCIEIO_CLIENT client) {
    // The function pointer is null until the bus interface has been queried, as the client starts
    // out zeroed.
    if (client == nullptr || client->BusInterface.MhiRegisterExecEnvCallback == nullptr)
        return PCIEIO_DEVICE_STATE_ERROR;
    // Preset so that an answer which leaves the value unwritten does not pass for a real
    // environment.
    ULONG environment = MHI_EE_ERROR;
    const MHI_STATUS status =
        client->BusInterface.MhiRegisterExecEnvCallback(client->BusHandle, MHI_CHILD_QMUX, nullptr, &environment, nullptr);
    switch (status) {
    case MHI_STATUS_SUCCESS:
        return PcieIoEeToDeviceState(environment);
    case MHI_STATUS_ERROR:
        return PCIEIO_DEVICE_STATE_ERROR;
    case MHI_STATUS_LINK_DOWN:
        return PCIEIO_DEVICE_STATE_LINK_DOWN;
    default:
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PCIEIO, "%s: environment query answered %s", client->Name,
                    PcieIoMhiStatusToString(status));
        return PCIEIO_DEVICE_STATE_INVALID;
    }
}

NTSTATUS PcieIoRegisterEeCallback(PPCIEIO_CLIENT client) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(MHI_EXEC_ENV_CALLBACK_NAME);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    // FALSE means open only: the call fails if nobody has created the callback object yet. On
    // success it returns a reference that must be dropped later.
    NTSTATUS status = ExCreateCallback(&client->CallbackObject, &attributes, FALSE, TRUE);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PCIEIO, "%s: no environment callback object: %!STATUS!", client->Name,
                    status);
        client->CallbackObject = nullptr;
        return status;
    }
    // The client is registered as a bare pointer, so it must be unregistered before its memory is
    // freed.
    client->CallbackRegistration = ExRegisterCallback(client->CallbackObject, PcieIoEeNotify, client);
    if (client->CallbackRegistration == nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PCIEIO, "%s: environment callback not registered", client->Name);
        ObDereferenceObject(client->CallbackObject);
        // Cleared so that PcieIoUnregisterEeCallback does not drop the reference a second time.
        client->CallbackObject = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Can be called after a failed or missing registration, and more than once. ExUnregisterCallback
// waits for a notification in progress, so PcieIoEeNotify no longer runs once it returns.
void PcieIoUnregisterEeCallback(PPCIEIO_CLIENT client) {
    if (client->CallbackRegistration != nullptr) {
        ExUnregisterCallback(client->CallbackRegistration);
        client->CallbackRegistration = nullptr;
    }
    if (client->CallbackObject != nullptr) {
        ObDereferenceObject(client->CallbackObject);
        client->CallbackObject = nullptr;
    }
}

// Runs in the context of whoever announces, possibly at raised IRQL, so it only queues; the bus
// query and the client's callback are left to the worker.
void PcieIoEeNotify(PVOID context, PVOID argument1, PVOID argument2) {
    UNREFERENCED_PARAMETER(argument2);
    auto* client = static_cast<PPCIEIO_CLIENT>(context);
    if (client == nullptr) return;
    if (client->StateCallback == nullptr) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_PCIEIO, "%s: no state callback; announcement not passed on",
                    client->Name);
        return;
    }
    // argument1 carries the environment number itself in a pointer-sized value, not an address;
    // the cast keeps its low 32 bits.
    PcieIoWorkerQueue(client->Worker, PcieIoEeWorkItem, client,
                      static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(argument1)), 0);
}
