// Operating-system layer of the MHI core.
#include "MhiOS.h"

#include "MhiChildren.h"
#include "MhiInstance.h"
#include "MhiTrace.h"

namespace {

constexpr LONGLONG MHI_100NS_PER_MS = 10000;

// Shared by both public waits. A negative timeout is relative to now, in 100 ns units, so 5000 ms
// becomes -50000000. The raw wait status goes back through waitStatus, so that a caller can log
// what the three-valued result hides.
MHI_STATUS MhiOsWait(PVOID object, ULONG milliseconds, NTSTATUS* waitStatus) {
    LARGE_INTEGER timeout;
    // The cast comes before the minus sign: negating the unsigned value would wrap to a large
    // positive one, which the kernel reads as an absolute time. For MHI_OS_WAIT_FOREVER the
    // product goes unused.
    timeout.QuadPart = -static_cast<LONGLONG>(milliseconds) * MHI_100NS_PER_MS;
    *waitStatus = KeWaitForSingleObject(object, Executive, KernelMode, FALSE,
                                        milliseconds == MHI_OS_WAIT_FOREVER ? nullptr : &timeout);
    // NT_SUCCESS would not do here: STATUS_TIMEOUT, STATUS_ALERTED and STATUS_USER_APC all pass
    // it, though the object was not obtained.
    switch (*waitStatus) {
    case STATUS_SUCCESS:
        return MHI_STATUS_SUCCESS;
    case STATUS_TIMEOUT:
        return MHI_STATUS_OBJ_BUSY;
    default:
        return MHI_STATUS_ERROR;
    }
}

}  // namespace

// The kernel returns the block zeroed, since POOL_FLAG_UNINITIALIZED is not given. The caller owns
// it and gives it back through MhiOsFreePool, which uses the same tag.
PVOID MhiOsAllocatePool(SIZE_T size) {
    return ExAllocatePool2(POOL_FLAG_NON_PAGED, size, MHI_POOL_TAG);
}

void MhiOsZeroMemory(PVOID block, SIZE_T size) {
    RtlZeroMemory(block, size);
}

void MhiOsFreePool(PVOID block) {
    if (block == nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_OS, "free of a NULL block ignored");
        return;
    }
    ExFreePoolWithTag(block, MHI_POOL_TAG);
}

NTSTATUS MhiOsGetVersion(PMHI_OS_VERSION version) {
    if (version == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_OS, "no version record");
        return STATUS_INVALID_PARAMETER;
    }
    RTL_OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    NTSTATUS status = RtlGetVersion(&info);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_OS, "RtlGetVersion failed %!STATUS!", status);
        return status;
    }
    version->MajorVersion = info.dwMajorVersion;
    version->MinorVersion = info.dwMinorVersion;
    version->BuildNumber = info.dwBuildNumber;
    version->PlatformId = info.dwPlatformId;
    return status;
}

LARGE_INTEGER MhiOsQueryPerformanceCounter(PLARGE_INTEGER frequency) {
    return KeQueryPerformanceCounter(frequency);
}

// Success carries the side effects of the wait: a mutex is then owned by the calling thread and
// has to go back through MhiOsReleaseMutex, and an auto-reset event is cleared again. A wait that
// can block needs an IRQL below DISPATCH_LEVEL.
MHI_STATUS MhiOsWaitForObject(PVOID object, ULONG milliseconds) {
    if (object == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_OS, "wait on a NULL object");
        return MHI_STATUS_ERROR;
    }
    NTSTATUS waitStatus = STATUS_SUCCESS;
    const MHI_STATUS result = MhiOsWait(object, milliseconds, &waitStatus);
    if (result == MHI_STATUS_OBJ_BUSY)
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_OS, "wait on %p timed out after %u ms", object, milliseconds);
    else if (waitStatus == STATUS_ALERTED)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_OS, "wait on %p alerted", object);
    else if (waitStatus == STATUS_USER_APC)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_OS, "wait on %p ended by a user APC", object);
    else if (result != MHI_STATUS_SUCCESS)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_OS, "wait on %p failed %!STATUS!", object, waitStatus);
    return result;
}

MHI_STATUS MhiOsWaitForEvent(PKEVENT event, ULONG milliseconds) {
    if (event == nullptr) return MHI_STATUS_ERROR;
    NTSTATUS waitStatus = STATUS_SUCCESS;
    return MhiOsWait(event, milliseconds, &waitStatus);
}

void MhiOsReleaseMutex(PKMUTEX mutex) {
    KeReleaseMutex(mutex, FALSE);
}

void MhiOsDelay(ULONG milliseconds) {
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(milliseconds) * MHI_100NS_PER_MS;
    KeDelayExecutionThread(UserMode, TRUE, &interval);
}

void MhiOsInitializeEvent(PKEVENT event) {
    KeInitializeEvent(event, SynchronizationEvent, FALSE);
}

void MhiOsClearEvent(PKEVENT event) {
    KeClearEvent(event);
}

MHI_STATUS MhiOsCreateTimer(WDFDEVICE device, PFN_WDF_TIMER timerFunction, WDFTIMER* timer) {
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, timerFunction);
    config.Period = 0;
    config.AutomaticSerialization = TRUE;
    config.TolerableDelay = 0;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    attributes.ExecutionLevel = WdfExecutionLevelPassive;  // the timer functions change S0-idle settings
    NTSTATUS status = WdfTimerCreate(&config, &attributes, timer);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_OS, "timer creation failed %!STATUS!", status);
        *timer = nullptr;
        return MHI_STATUS_ERROR;
    }
    return MHI_STATUS_SUCCESS;
}

// FALSE also allows a call from the timer function itself, where waiting for that function to end
// would deadlock.
void MhiOsStopTimer(WDFTIMER timer) {
    WdfTimerStop(timer, FALSE);
}

// Gives back the reference of one successful MhiOsStopIdle. The file and line handed to the
// framework are the ones here, not the caller's.
void MhiOsResumeIdle(WDFDEVICE device, PMHI_INSTANCE instance) {
    WdfDeviceResumeIdleActual(device, nullptr, __LINE__, __FILE__);
    if (instance != nullptr) MhiCount(&instance->ResumeIdleCalls);
}

MHI_STATUS MhiOsIndicateChildWakeStatus(PMHI_INSTANCE instance) {
    if (instance == nullptr || instance->Device == nullptr) return MHI_STATUS_ERROR;
    MHI_STATUS result = MHI_STATUS_SUCCESS;
    // The lock holds back changes to the child list during the walk, so each path out of the loop
    // must reach the unlock below.
    WdfFdoLockStaticChildListForIteration(instance->Device);
    for (WDFDEVICE child = WdfFdoRetrieveNextStaticChild(instance->Device, nullptr, WdfRetrieveAddedChildren);
         child != nullptr; child = WdfFdoRetrieveNextStaticChild(instance->Device, child, WdfRetrieveAddedChildren)) {
        const NTSTATUS status = WdfDeviceIndicateWakeStatus(child, STATUS_SUCCESS);
        const ULONG serial = MhiGetChildContext(child)->Serial;
        switch (status) {
        case STATUS_SUCCESS:
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_OS, "child %u: wake reported", serial);
            break;
        case STATUS_INVALID_PARAMETER:
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_OS, "child %u: wake report: invalid parameter", serial);
            break;
        case STATUS_INVALID_DEVICE_REQUEST:
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_OS, "child %u: wake report: invalid device request", serial);
            break;
        case STATUS_INVALID_DEVICE_STATE:
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_OS, "child %u: wake report: invalid device state", serial);
            break;
        default:
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_OS, "child %u: wake report %!STATUS!", serial, status);
            break;
        }
        // Each pass overwrites the result: a failure on the first of two children followed by
        // success on the second returns MHI_STATUS_SUCCESS, and the first failure shows in the
        // trace alone.
        result = NT_SUCCESS(status) ? MHI_STATUS_SUCCESS : MHI_STATUS_ERROR;
    }
    WdfFdoUnlockStaticChildListFromIteration(instance->Device);
    return result;
}

MHI_STATUS MhiOsStopIdle(WDFDEVICE device, BOOLEAN waitForD0, PMHI_INSTANCE instance) {
    NTSTATUS status = WdfDeviceStopIdleActual(device, waitForD0, nullptr, __LINE__, __FILE__);
    // Counted before the status is looked at, so StopIdleCalls includes failed attempts, for which
    // no reference is held and MhiOsResumeIdle must not be called.
    if (instance != nullptr) MhiCount(&instance->StopIdleCalls);
    if (status == STATUS_SUCCESS) return MHI_STATUS_SUCCESS;
    // Pending can occur only with waitForD0 FALSE. The reference is already held, but the device
    // may not be in D0 yet, so success alone does not mean that its registers can be reached.
    if (status == STATUS_PENDING) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_OS, "power reference taken; device coming to D0");
        return MHI_STATUS_SUCCESS;
    }
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_OS, "stop-idle failed %!STATUS!", status);
    return MHI_STATUS_ERROR;
}

namespace {

// The framework enforces minimum, the comparison here expected. With both at 4, a 2-byte buffer
// fails in the retrieval and an 8-byte one gets STATUS_INVALID_PARAMETER. On that mismatch *buffer
// is already set, so callers go by the status.
NTSTATUS MhiOsGetExactBuffer(WDFREQUEST request, bool output, size_t minimum, size_t expected, PVOID* buffer) {
    size_t length = 0;
    NTSTATUS status = output ? WdfRequestRetrieveOutputBuffer(request, minimum, buffer, &length)
                             : WdfRequestRetrieveInputBuffer(request, minimum, buffer, &length);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_OS, "%s buffer unavailable %!STATUS!", output ? "output" : "input",
                    status);
        return status;
    }
    if (length != expected) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_OS, "%s buffer is %zu bytes, expected %zu", output ? "output" : "input",
                    length, expected);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// For a METHOD_BUFFERED request both pointers refer to the same system buffer, so input must be
// read before output is written. A pointer whose expected size is 0 is not touched. The buffers
// stay valid until the request is completed.
NTSTATUS MhiOsGetRequestBuffers(WDFREQUEST request, size_t outputLength, size_t inputLength, size_t expectedOutput,
                                size_t expectedInput, PVOID* outputBuffer, PVOID* inputBuffer) {
    if (expectedOutput != 0) {
        NTSTATUS status = MhiOsGetExactBuffer(request, true, outputLength, expectedOutput, outputBuffer);
        if (!NT_SUCCESS(status)) return status;
    }
    if (expectedInput != 0) {
        NTSTATUS status = MhiOsGetExactBuffer(request, false, inputLength, expectedInput, inputBuffer);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

ULONG MhiParseDecimal(PCSTR text) {
    ULONG value = 0;
    if (text == nullptr) return 0;
    // The text '1' '0' '0' NUL gives 1, 10, then 100. The loop knows no length and stops at the
    // first non-digit, so the caller has to make sure that one follows the digits within readable
    // memory.
    for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<ULONG>(*text - '0');
    return value;
}
