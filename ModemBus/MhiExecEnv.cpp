// The execution-environment callback object.
#include "MhiExecEnv.h"

#include "MhiTrace.h"

// Opens the named callback object, or creates it if it does not exist yet, and lets several
// drivers register on it. A failure is logged and nulls the pointer, which the users of
// ExecEnvCallback test first.
void MhiCreateExecEnvCallbackObject(PCALLBACK_OBJECT* callbackObject) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(MHI_EXEC_ENV_CALLBACK_NAME);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, nullptr, nullptr);
    NTSTATUS status = ExCreateCallback(callbackObject, &attributes, TRUE, TRUE);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_HARDWARE, "callback object %wZ failed %!STATUS!", &name, status);
        *callbackObject = nullptr;
    }
}
