// The kernel surface drivers are written against: run-time library, pool,
// dispatcher objects, DPCs, timers, system threads, callback objects, the
// object manager's references, register access and a few executive services.
// Everything waits and reads time through the one platform clock.
#pragma once

#include <nt/lists.h>
#include <nt/types.h>

// ---------------------------------------------------------------- memory ops
#include <cstring>
#define RtlZeroMemory(d, n) std::memset((d), 0, (n))
#define RtlFillMemory(d, n, v) std::memset((d), (v), (n))
#define RtlCopyMemory(d, s, n) std::memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) std::memmove((d), (s), (n))
#define RtlEqualMemory(a, b, n) (std::memcmp((a), (b), (n)) == 0)
#define RtlCompareMemory(a, b, n) PlatCompareMemory((a), (b), (n))
SIZE_T PlatCompareMemory(const void* a, const void* b, SIZE_T n);

// ------------------------------------------------------------ interlocked ops
inline LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedOr(volatile LONG* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(volatile LONG* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline SHORT InterlockedIncrement16(volatile SHORT* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline SHORT InterlockedDecrement16(volatile SHORT* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedIncrement64(volatile LONG64* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedDecrement64(volatile LONG64* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchange64(volatile LONG64* p, LONG64 v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchangeAdd64(volatile LONG64* p, LONG64 v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedCompareExchange64(volatile LONG64* p, LONG64 exchange, LONG64 comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline void KeMemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#define MemoryBarrier() KeMemoryBarrier()
// Full data synchronisation barrier before 64-bit pointer stores shared with the device.
#define _DataSynchronizationBarrier() KeMemoryBarrier()

// ------------------------------------------------------------------- strings
void RtlInitUnicodeString(PUNICODE_STRING dst, PCWSTR src);
void RtlInitAnsiString(PANSI_STRING dst, PCSTR src);
void RtlCopyUnicodeString(PUNICODE_STRING dst, PCUNICODE_STRING src);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING dst, PCWSTR src);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING dst, PCUNICODE_STRING src);
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
WCHAR RtlUpcaseUnicodeChar(WCHAR c);
// Allocating conversions (pool tag 'Strg'); free with RtlFreeUnicodeString / RtlFreeAnsiString.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING dst, const ANSI_STRING* src, BOOLEAN allocate);
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING dst, PCUNICODE_STRING src, BOOLEAN allocate);
void RtlFreeUnicodeString(PUNICODE_STRING s);
void RtlFreeAnsiString(PANSI_STRING s);
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING s, ULONG base, PULONG value);
NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING s);
// GUIDs in the braced registry form "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
NTSTATUS RtlGUIDFromString(PCUNICODE_STRING s, GUID* guid);
NTSTATUS RtlStringFromGUID(REFGUID guid, PUNICODE_STRING s);  // allocates; RtlFreeUnicodeString

// Safe string formatting (printf conversions; %ws/%S take WCHAR*, %wZ a PUNICODE_STRING).
NTSTATUS RtlStringCbPrintfA(PCHAR dst, SIZE_T cbDst, PCSTR fmt, ...);
NTSTATUS RtlStringCbPrintfW(PWCHAR dst, SIZE_T cbDst, PCSTR fmt, ...);
NTSTATUS RtlStringCchLengthA(PCSTR s, SIZE_T cchMax, SIZE_T* len);
NTSTATUS RtlStringCchLengthW(PCWSTR s, SIZE_T cchMax, SIZE_T* len);
NTSTATUS RtlStringCbCopyA(PCHAR dst, SIZE_T cbDst, PCSTR src);
NTSTATUS RtlStringCbCopyW(PWCHAR dst, SIZE_T cbDst, PCWSTR src);

// The C library's wide routines for our 16-bit WCHAR.
SIZE_T wcslen(PCWSTR s);
PCWSTR wcsstr(PCWSTR haystack, PCWSTR needle);
int wcscmp(PCWSTR a, PCWSTR b);
int _wcsicmp(PCWSTR a, PCWSTR b);

struct RTL_OSVERSIONINFOW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
};
using PRTL_OSVERSIONINFOW = RTL_OSVERSIONINFOW*;
// Fails with STATUS_INVALID_PARAMETER unless dwOSVersionInfoSize is sizeof(RTL_OSVERSIONINFOW) (276).
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW info);

// ---------------------------------------------------------------------- pool
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };
using POOL_FLAGS = ULONG64;
constexpr POOL_FLAGS POOL_FLAG_NON_PAGED = 0x40;
constexpr POOL_FLAGS POOL_FLAG_PAGED = 0x100;
constexpr POOL_FLAGS POOL_FLAG_UNINITIALIZED = 0x2;
// ExAllocatePool2 zeroes unless POOL_FLAG_UNINITIALIZED; ExAllocatePoolWithTag does not.
PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T bytes, ULONG tag);
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
// Freeing with the wrong tag, or a block the pool never gave, is a caught fault.
void ExFreePoolWithTag(PVOID p, ULONG tag);
void ExFreePool(PVOID p);

// --------------------------------------------------------------------- IRQL
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
void KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();

// --------------------------------------------------------- dispatcher objects
enum KPROCESSOR_MODE : UCHAR { KernelMode = 0, UserMode = 1 };
enum KWAIT_REASON { Executive = 0, UserRequest = 6 };
enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };
enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };

// Every waitable object starts with this header; zeroed storage is valid
// only after its Ke*Initialize* call.
struct DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Reserved[3];
    volatile LONG SignalState;
    PVOID WaitListHead;  // the dispatcher's list of blocked waiters
};

struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;

struct _KTHREAD;
using KTHREAD = _KTHREAD;
using PKTHREAD = _KTHREAD*;

struct KMUTEX {
    DISPATCHER_HEADER Header;  // SignalState 1 = free, <= 0 = owned (recursion)
    PKTHREAD OwnerThread;
    ULONG Level;
};
using PKMUTEX = KMUTEX*;
using KMUTANT = KMUTEX;

struct KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
};
using PKSEMAPHORE = KSEMAPHORE*;

void KeInitializeEvent(PKEVENT e, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PKEVENT e, KPRIORITY increment, BOOLEAN wait);
void KeClearEvent(PKEVENT e);
LONG KeResetEvent(PKEVENT e);
LONG KeReadStateEvent(PKEVENT e);
void KeInitializeMutex(PKMUTEX m, ULONG level);
// Releasing a mutex the caller does not own is a caught fault.
LONG KeReleaseMutex(PKMUTEX m, BOOLEAN wait);
void KeInitializeSemaphore(PKSEMAPHORE s, LONG count, LONG limit);
LONG KeReleaseSemaphore(PKSEMAPHORE s, KPRIORITY increment, LONG adjustment, BOOLEAN wait);

// Timeout: NULL waits forever; negative is relative (100 ns units), positive
// absolute system time; both on the platform clock. Returns STATUS_SUCCESS
// (STATUS_WAIT_0 + index for WaitAny) or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
struct KWAIT_BLOCK {
    PVOID Reserved[4];
};
using PKWAIT_BLOCK = KWAIT_BLOCK*;
constexpr ULONG THREAD_WAIT_OBJECTS = 3;
constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE type, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PKWAIT_BLOCK waitBlocks);

// ------------------------------------------------------------- spin locks
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;
void KeInitializeSpinLock(PKSPIN_LOCK l);
void KeAcquireSpinLock(PKSPIN_LOCK l, PKIRQL oldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK l, KIRQL oldIrql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK l);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK l);
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK l);

// ------------------------------------------------------------- DPCs, timers
struct KDPC;
using PKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2);
struct KDPC {
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    volatile LONG Inserted;
    PVOID Link;
    ULONG Number;  // the processor it runs on
};
void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
// Runs the routine at DISPATCH_LEVEL on the DPC's processor; FALSE when
// already queued. DPCs of different processors run at the same time.
BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID arg1, PVOID arg2);
// Binds the DPC to processor `number` (0 to the processor count - 1).
void KeSetTargetProcessorDpc(PKDPC dpc, CCHAR number);
ULONG KeQueryActiveProcessorCount(PKAFFINITY activeProcessors);
BOOLEAN KeRemoveQueueDpc(PKDPC dpc);
// Returns once every DPC queued before the call has run.
void KeFlushQueuedDpcs();

struct KTIMER {
    DISPATCHER_HEADER Header;
    LONGLONG DueTime;
    LONG Period;
    PKDPC Dpc;
    PVOID Link;
};
using PKTIMER = KTIMER*;
void KeInitializeTimer(PKTIMER t);
void KeInitializeTimerEx(PKTIMER t, TIMER_TYPE type);
BOOLEAN KeSetTimer(PKTIMER t, LARGE_INTEGER dueTime, PKDPC dpc);
BOOLEAN KeSetTimerEx(PKTIMER t, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc);
BOOLEAN KeCancelTimer(PKTIMER t);

// --------------------------------------------------------------- time
// Performance counter: 10 MHz on the platform clock.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
// 100 ns units since 1601-01-01, on the platform clock.
void KeQuerySystemTime(PLARGE_INTEGER t);
void KeQuerySystemTimePrecise(PLARGE_INTEGER t);
ULONGLONG KeQueryInterruptTime();
void KeQueryTickCount(PLARGE_INTEGER ticks);
ULONG KeQueryTimeIncrement();  // 100 ns units per tick (156250 = 15.625 ms)
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);
// Busy-waits the given microseconds of platform time.
void KeStallExecutionProcessor(ULONG microseconds);

// ------------------------------------------------------------- threads
struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;
constexpr ULONG OBJ_INHERIT = 0x2;
constexpr ULONG OBJ_PERMANENT = 0x10;
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x200;
#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = nullptr;  \
    } while (0)

struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;
using PKSTART_ROUTINE = void (*)(PVOID context);
constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x1FFFFF;
constexpr ACCESS_MASK SYNCHRONIZE = 0x100000;
constexpr LONG LOW_PRIORITY = 0;
constexpr LONG LOW_REALTIME_PRIORITY = 16;
constexpr LONG HIGH_PRIORITY = 31;

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                              HANDLE process, PCLIENT_ID clientId, PKSTART_ROUTINE start, PVOID context);
// Ends the calling system thread; only valid on a thread PsCreateSystemThread made.
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);
PKTHREAD KeGetCurrentThread();
#define PsGetCurrentThread() KeGetCurrentThread()
HANDLE PsGetCurrentThreadId();
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);

// ------------------------------------------------------ object references
struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* ExCallbackObjectType;
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                   PVOID* object, PVOID handleInformation);
void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);
#define ObfReferenceObject ObReferenceObject
#define ObfDereferenceObject ObDereferenceObject
NTSTATUS ZwClose(HANDLE handle);

// -------------------------------------------------------- callback objects
struct CALLBACK_OBJECT;
using PCALLBACK_OBJECT = CALLBACK_OBJECT*;
using PCALLBACK_FUNCTION = void (*)(PVOID context, PVOID argument1, PVOID argument2);
// Opens the named callback object ("\Callback\Name", case-insensitive when
// OBJ_CASE_INSENSITIVE), creating it when create is TRUE; returns a referenced object.
NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* object, POBJECT_ATTRIBUTES attributes, BOOLEAN create,
                          BOOLEAN allowMultipleCallbacks);
PVOID ExRegisterCallback(PCALLBACK_OBJECT object, PCALLBACK_FUNCTION fn, PVOID context);
void ExUnregisterCallback(PVOID registration);
// Calls every registered function synchronously on the caller's thread.
void ExNotifyCallback(PVOID object, PVOID argument1, PVOID argument2);

// ------------------------------------------------------ register space
enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
// Maps a range of a device's register space; accesses go to the device model.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physical, SIZE_T bytes, MEMORY_CACHING_TYPE cache);
PVOID MmMapIoSpaceEx(PHYSICAL_ADDRESS physical, SIZE_T bytes, ULONG protect);
void MmUnmapIoSpace(PVOID base, SIZE_T bytes);
constexpr ULONG PAGE_READWRITE = 0x04;
constexpr ULONG PAGE_NOCACHE = 0x200;

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg);
USHORT READ_REGISTER_USHORT(volatile USHORT* reg);
ULONG READ_REGISTER_ULONG(volatile ULONG* reg);
ULONG64 READ_REGISTER_ULONG64(volatile ULONG64* reg);
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value);
void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value);
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value);
void WRITE_REGISTER_ULONG64(volatile ULONG64* reg, ULONG64 value);
void READ_REGISTER_BUFFER_ULONG(volatile ULONG* reg, PULONG buffer, ULONG count);
void WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* reg, PULONG buffer, ULONG count);

// Address of an exported kernel routine by name, or NULL when this OS lacks it.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING name);

// ------------------------------------------------------------- debug output
constexpr ULONG DPFLTR_IHVDRIVER_ID = 77;
constexpr ULONG DPFLTR_IHVNETWORK_ID = 80;
constexpr ULONG DPFLTR_ERROR_LEVEL = 0;
constexpr ULONG DPFLTR_WARNING_LEVEL = 1;
constexpr ULONG DPFLTR_TRACE_LEVEL = 2;
constexpr ULONG DPFLTR_INFO_LEVEL = 3;
ULONG DbgPrintEx(ULONG componentId, ULONG level, PCSTR fmt, ...);
ULONG DbgPrint(PCSTR fmt, ...);
