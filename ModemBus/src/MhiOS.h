// The MHI core's thin layer over the kernel and the framework: pool memory,
// waits, sleeps, events, timers, idle references, the OS version, wake-status
// fan-out to the children, I/O-control buffers and decimal arguments.
#pragma once

#include <mhi/mhibus.h>
#include <wdf/wdf.h>

struct MHI_INSTANCE;
using PMHI_INSTANCE = MHI_INSTANCE*;

// Pool tag of every allocation the bus driver makes.
constexpr ULONG MHI_POOL_TAG = MakePoolTag("VMHI");
// Wait without a time limit.
constexpr ULONG MHI_OS_WAIT_FOREVER = 0xFFFFFFFF;

// Non-paged block of `size` bytes with tag VMHI, or NULL.
PVOID MhiOsAllocatePool(SIZE_T size);
void MhiOsZeroMemory(PVOID block, SIZE_T size);
// NULL is logged and ignored.
void MhiOsFreePool(PVOID block);

// STATUS_INVALID_PARAMETER for NULL; else the status of RtlGetVersion (the record is untouched on failure).
NTSTATUS MhiOsGetVersion(PMHI_OS_VERSION version);

LARGE_INTEGER MhiOsQueryPerformanceCounter(PLARGE_INTEGER frequency);

// Waits on a mutex or an event for `milliseconds` (MHI_OS_WAIT_FOREVER: no limit):
// MHI_STATUS_SUCCESS, MHI_STATUS_OBJ_BUSY on time-out, MHI_STATUS_ERROR otherwise.
// MhiOsWaitForObject logs every outcome other than success; MhiOsWaitForEvent is silent.
MHI_STATUS MhiOsWaitForObject(PVOID object, ULONG milliseconds);
MHI_STATUS MhiOsWaitForEvent(PKEVENT event, ULONG milliseconds);
void MhiOsReleaseMutex(PKMUTEX mutex);
void MhiOsDelay(ULONG milliseconds);
// Synchronisation (auto-reset) event, not signalled.
void MhiOsInitializeEvent(PKEVENT event);
void MhiOsClearEvent(PKEVENT event);

// One-shot framework timer parented to the bus device, its function run at
// PASSIVE_LEVEL: 0 created, 1 failed.
MHI_STATUS MhiOsCreateTimer(WDFDEVICE device, PFN_WDF_TIMER timerFunction, WDFTIMER* timer);
// Does not wait for a running callback.
void MhiOsStopTimer(WDFTIMER timer);

// Reports wake status STATUS_SUCCESS to every present or pending child of the
// instance's bus device, under the child-list lock: 1 when the report for the
// last child failed, else 0 (also with no child).
MHI_STATUS MhiOsIndicateChildWakeStatus(PMHI_INSTANCE instance);

// Releases / takes one power reference of the bus device; counted in the instance.
void MhiOsResumeIdle(WDFDEVICE device, PMHI_INSTANCE instance);
// 0 on STATUS_SUCCESS or STATUS_PENDING (the device is coming to D0), else 1.
MHI_STATUS MhiOsStopIdle(WDFDEVICE device, BOOLEAN waitForD0, PMHI_INSTANCE instance);

// Retrieves the output and input buffers whose expected sizes are not zero,
// each of exactly the expected size: STATUS_SUCCESS, the retrieval's failure,
// or STATUS_INVALID_PARAMETER for a length that differs.
NTSTATUS MhiOsGetRequestBuffers(WDFREQUEST request, size_t outputLength, size_t inputLength, size_t expectedOutput,
                                size_t expectedInput, PVOID* outputBuffer, PVOID* inputBuffer);

// Leading decimal digits of `text` as a number (0 for NULL or no digits; wraps modulo 2^32).
ULONG MhiParseDecimal(PCSTR text);
