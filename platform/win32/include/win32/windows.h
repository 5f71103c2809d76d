// The Win32 surface user-mode drivers are written against: handles, events,
// threads, critical sections, overlapped file I/O on devices (resolved through
// plat::devices), DeviceIoControl, the thread pool's waits and work items,
// time and OutputDebugString. Every wait, sleep and tick count runs on the
// platform clock. Base types and the Interlocked* family come from the kernel
// surface where the two coincide.
#pragma once

#include <nt/devioctl.h>
#include <nt/ntddk.h>

// ================================================================ base types
#ifndef WINAPI
#define WINAPI
#endif
#ifndef CALLBACK
#define CALLBACK
#endif
#ifndef _In_opt_
#define _In_opt_
#endif
#ifndef _Out_opt_
#define _Out_opt_
#endif

using BOOL = int;
using PBOOL = BOOL*;
using BYTE = std::uint8_t;
using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using PDWORD = DWORD*;
using LPDWORD = DWORD*;
using DWORD64 = std::uint64_t;
using INT = int;
using UINT = unsigned int;
using LONG_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using DWORD_PTR = ULONG_PTR;
using PLONG = LONG*;
using PUSHORT = USHORT*;
using PLONGLONG = LONGLONG*;
using PULONGLONG = ULONGLONG*;
using LPVOID = void*;
using LPCVOID = const void*;
using PCVOID = const void*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPHANDLE = HANDLE*;
using HRESULT = LONG;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))
#ifndef MAX_PATH
#define MAX_PATH 260
#endif
#define ZeroMemory(d, n) RtlZeroMemory((d), (n))
#define CopyMemory(d, s, n) RtlCopyMemory((d), (s), (n))
#define MoveMemory(d, s, n) RtlMoveMemory((d), (s), (n))
#define FillMemory(d, n, v) RtlFillMemory((d), (n), (v))

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// 100 ns units since 1601-01-01, split in two halves.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;
using LPFILETIME = FILETIME*;

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
using PSYSTEMTIME = SYSTEMTIME*;
using LPSYSTEMTIME = SYSTEMTIME*;

// ================================================================ error codes
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD NO_ERROR = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_BAD_COMMAND = 22;
constexpr DWORD ERROR_BAD_LENGTH = 24;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_ABANDONED_WAIT_0 = 735;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_INCOMPLETE = 996;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_DEVICE_REMOVED = 1617;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

// The Win32 error an NTSTATUS becomes at the API boundary (ERROR_GEN_FAILURE
// for anything without a closer match).
DWORD WINAPI RtlNtStatusToDosError(NTSTATUS status);

// ================================================================ HRESULT
#ifndef FACILITY_WIN32
#define FACILITY_NULL 0
#define FACILITY_WIN32 7
#define FACILITY_NT_BIT 0x10000000
#endif
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT MAKE_HRESULT(unsigned sev, unsigned fac, unsigned code) {
    return static_cast<HRESULT>((sev << 31) | (fac << 16) | code);
}
constexpr HRESULT HRESULT_FROM_WIN32(DWORD e) {
    return static_cast<HRESULT>(e) <= 0 ? static_cast<HRESULT>(e)
                                        : static_cast<HRESULT>((e & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000);
}
constexpr HRESULT HRESULT_FROM_NT(NTSTATUS s) { return static_cast<HRESULT>(s | FACILITY_NT_BIT); }
constexpr DWORD HRESULT_CODE(HRESULT hr) { return static_cast<DWORD>(hr) & 0xFFFF; }
constexpr DWORD HRESULT_FACILITY(HRESULT hr) { return (static_cast<DWORD>(hr) >> 16) & 0x1FFF; }
constexpr DWORD HRESULT_SEVERITY(HRESULT hr) { return (static_cast<DWORD>(hr) >> 31) & 1; }

DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD error);

// ================================================================ handles, waits
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
constexpr DWORD WAIT_ABANDONED = WAIT_ABANDONED_0;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
// MAXIMUM_WAIT_OBJECTS (64) comes from the kernel surface.

// Closes any handle of this surface: event, thread or device file. Closing a
// device file cancels its pending I/O (which still completes, aborted).
BOOL WINAPI CloseHandle(HANDLE h);
// Events and threads are waitable; timeouts in platform milliseconds.
DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD milliseconds);
DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Named events are shared: a second create of the same name opens the first
// (GetLastError() == ERROR_ALREADY_EXISTS).
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
#define CreateEvent CreateEventA
BOOL WINAPI SetEvent(HANDLE h);
BOOL WINAPI ResetEvent(HANDLE h);

// ================================================================ time
void WINAPI Sleep(DWORD milliseconds);
DWORD WINAPI GetTickCount();
ULONGLONG WINAPI GetTickCount64();
// 10 MHz on the platform clock.
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency);
void WINAPI GetSystemTimeAsFileTime(LPFILETIME t);
void WINAPI GetSystemTime(LPSYSTEMTIME t);
BOOL WINAPI FileTimeToSystemTime(const FILETIME* in, LPSYSTEMTIME out);
BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* in, LPFILETIME out);

// ================================================================ threads
using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(LPVOID parameter);
using PTHREAD_START_ROUTINE = LPTHREAD_START_ROUTINE;
constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD STILL_ACTIVE = 0x00000103;

// The handle is signalled when the thread returns. CREATE_SUSPENDED starts
// the thread at its first ResumeThread.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD creationFlags, LPDWORD threadId);
DWORD WINAPI ResumeThread(HANDLE thread);
BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// The stand-in cannot stop a running thread: the handle becomes signalled with
// the exit code at once and the thread is abandoned (it runs on until it
// returns). Traced, since a real driver relying on it has a bug to fix.
BOOL WINAPI TerminateThread(HANDLE thread, DWORD exitCode);
DWORD WINAPI GetCurrentThreadId();
DWORD WINAPI GetCurrentProcessId();

// ================================================================ critical sections
// Recursive lock owned by one thread at a time.
struct CRITICAL_SECTION {
    PVOID Impl;  // the stand-in's lock
    LONG RecursionCount;  // touched by the owner only
    volatile DWORD OwningThread;
    ULONG_PTR SpinCount;
};
using PCRITICAL_SECTION = CRITICAL_SECTION*;
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs);
BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs);
// Leaving a section the caller does not own is a caught fault.
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs);

// ================================================================ file and device I/O

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;

// Internal holds the NTSTATUS (STATUS_PENDING while pending), InternalHigh
// the byte count; both are written, and hEvent set, when the I/O completes,
// whether at once or later. The stand-in does not touch the structure again
// after that.
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;
#define HasOverlappedIoCompleted(ov) (static_cast<NTSTATUS>((ov)->Internal) != STATUS_PENDING)

// Opens a registered device: "\\.\Name[\rest]" (also "\\?\", "\??\",
// "\DosDevices\" and "\DosDevices\Global\" forms), case-insensitive. Only
// OPEN_EXISTING makes sense for a device. Unknown names: ERROR_FILE_NOT_FOUND.
HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                          DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);
HANDLE WINAPI CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                          DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);
#define CreateFile CreateFileA

// On a handle opened with FILE_FLAG_OVERLAPPED the OVERLAPPED is required:
// TRUE when the I/O completed at once (event set, *transferred filled when
// given), FALSE with ERROR_IO_PENDING when it will complete later, FALSE with
// the error otherwise. Without the flag the call waits for completion.
BOOL WINAPI ReadFile(HANDLE h, LPVOID buffer, DWORD length, LPDWORD transferred, LPOVERLAPPED overlapped);
BOOL WINAPI WriteFile(HANDLE h, LPCVOID buffer, DWORD length, LPDWORD transferred, LPOVERLAPPED overlapped);
BOOL WINAPI DeviceIoControl(HANDLE h, DWORD ioControlCode, LPVOID inBuffer, DWORD inLength, LPVOID outBuffer,
                            DWORD outLength, LPDWORD returned, LPOVERLAPPED overlapped);
// With wait FALSE and the I/O still pending: FALSE, ERROR_IO_INCOMPLETE.
// Otherwise the I/O's byte count and result (ERROR_OPERATION_ABORTED when cancelled).
BOOL WINAPI GetOverlappedResult(HANDLE h, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);
// As GetOverlappedResult, waiting at most `milliseconds` (WAIT_TIMEOUT as the error).
BOOL WINAPI GetOverlappedResultEx(HANDLE h, LPOVERLAPPED overlapped, LPDWORD transferred, DWORD milliseconds,
                                  BOOL alertable);
// Cancels the pending I/O the calling thread issued on the handle.
BOOL WINAPI CancelIo(HANDLE h);
// Cancels the I/O of one OVERLAPPED, or all pending I/O on the handle (NULL);
// FALSE with ERROR_NOT_FOUND when nothing matched.
BOOL WINAPI CancelIoEx(HANDLE h, LPOVERLAPPED overlapped);

// ================================================================ thread pool
struct TP_WAIT;
struct TP_WORK;
struct TP_CALLBACK_INSTANCE;
using PTP_WAIT = TP_WAIT*;
using PTP_WORK = TP_WORK*;
using PTP_CALLBACK_INSTANCE = TP_CALLBACK_INSTANCE*;
using TP_WAIT_RESULT = DWORD;
using PTP_WAIT_CALLBACK = void(CALLBACK*)(PTP_CALLBACK_INSTANCE instance, PVOID context, PTP_WAIT wait,
                                          TP_WAIT_RESULT waitResult);
using PTP_WORK_CALLBACK = void(CALLBACK*)(PTP_CALLBACK_INSTANCE instance, PVOID context, PTP_WORK work);
using PTP_SIMPLE_CALLBACK = void(CALLBACK*)(PTP_CALLBACK_INSTANCE instance, PVOID context);

// Callback environment: accepted and ignored (every callback runs in the one
// process-wide pool).
struct TP_CALLBACK_ENVIRON {
    DWORD Version;
    PVOID Pool;
    PVOID CleanupGroup;
    PVOID CleanupGroupCancelCallback;
    PVOID RaceDll;
    PVOID ActivationContext;
    PVOID FinalizationCallback;
    DWORD Flags;
};
using PTP_CALLBACK_ENVIRON = TP_CALLBACK_ENVIRON*;
inline void InitializeThreadpoolEnvironment(PTP_CALLBACK_ENVIRON env) {
    RtlZeroMemory(env, sizeof(*env));
    env->Version = 1;
}
inline void DestroyThreadpoolEnvironment(PTP_CALLBACK_ENVIRON) {}

PTP_WAIT WINAPI CreateThreadpoolWait(PTP_WAIT_CALLBACK callback, PVOID context, PTP_CALLBACK_ENVIRON env);
// Arms the wait once: the callback runs on a pool thread when the object is
// signalled (WAIT_OBJECT_0; an auto-reset event is consumed) or the time-out
// passes (WAIT_TIMEOUT; negative relative, positive absolute FILETIME on the
// platform clock; NULL waits forever). Setting again replaces the previous
// arming; h NULL disarms.
void WINAPI SetThreadpoolWait(PTP_WAIT wait, HANDLE h, PFILETIME timeout);
// Waits for running callbacks of the wait; with cancelPending, callbacks
// queued but not yet started are dropped.
void WINAPI WaitForThreadpoolWaitCallbacks(PTP_WAIT wait, BOOL cancelPending);
// Disarms and frees the wait once its running callback (if any) returned.
void WINAPI CloseThreadpoolWait(PTP_WAIT wait);

PTP_WORK WINAPI CreateThreadpoolWork(PTP_WORK_CALLBACK callback, PVOID context, PTP_CALLBACK_ENVIRON env);
// Each submission runs the callback once on a pool thread.
void WINAPI SubmitThreadpoolWork(PTP_WORK work);
void WINAPI WaitForThreadpoolWorkCallbacks(PTP_WORK work, BOOL cancelPending);
void WINAPI CloseThreadpoolWork(PTP_WORK work);
BOOL WINAPI TrySubmitThreadpoolCallback(PTP_SIMPLE_CALLBACK callback, PVOID context, PTP_CALLBACK_ENVIRON env);

// ================================================================ timer queues
// Timers of the default queue (queue NULL) on the platform clock; callbacks
// run on pool threads.
using WAITORTIMERCALLBACK = void(CALLBACK*)(PVOID parameter, BOOLEAN timerOrWaitFired);
constexpr ULONG WT_EXECUTEDEFAULT = 0x00000000;
constexpr ULONG WT_EXECUTEONLYONCE = 0x00000008;
// Fires `dueTime` ms from now, then every `period` ms (0: once).
BOOL WINAPI CreateTimerQueueTimer(PHANDLE timer, HANDLE queue, WAITORTIMERCALLBACK callback, PVOID parameter,
                                  DWORD dueTime, DWORD period, ULONG flags);
// Cancels the timer. completionEvent NULL: returns at once (FALSE with
// ERROR_IO_PENDING while a callback still runs); INVALID_HANDLE_VALUE: waits
// for a running callback (a fault from the timer's own callback); an event:
// set once the callbacks are over.
BOOL WINAPI DeleteTimerQueueTimer(HANDLE queue, HANDLE timer, HANDLE completionEvent);

// ================================================================ debug output
// Lines go to the trace sink as provider "OutputDebugString" (level 4, one
// line per call, trailing newline dropped).
void WINAPI OutputDebugStringA(LPCSTR text);
void WINAPI OutputDebugStringW(LPCWSTR text);
#define OutputDebugString OutputDebugStringA
