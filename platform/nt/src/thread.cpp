// Kernel thread objects. System threads run on std::thread; any other thread
// that asks for its KTHREAD gets a lightweight one on first use. A thread
// object is waitable and becomes signalled when its thread ends.
#include "diag.h"
#include "dispatcher.h"
#include "irql.h"
#include "object.h"

#include <plat/threads.h>

#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>

using namespace plat::nt;

struct _KTHREAD {
    DISPATCHER_HEADER Header;  // first: the object is waitable
    HANDLE Id;
    std::atomic<KPRIORITY> Priority;
    bool System;
};

namespace {

constexpr KPRIORITY kDefaultPriority = 8;
constexpr ULONG_PTR kSystemProcessId = 4;

// Thrown by PsTerminateSystemThread and caught only by the thread trampoline;
// deliberately no std::exception so ordinary handlers let it pass.
struct SystemThreadExit {
    NTSTATUS status;
};

std::atomic<ULONG_PTR> nextThreadId{0x100};

// The thread's own reference; a foreign thread's object is released when the thread ends.
struct CurrentThread {
    PKTHREAD thread = nullptr;
    ~CurrentThread();
};
thread_local CurrentThread current;

PKTHREAD NewThread(bool system) {
    auto* t = new _KTHREAD{};
    InitHeader(&t->Header, kThread, 0);
    t->Id = reinterpret_cast<HANDLE>(nextThreadId.fetch_add(4));
    t->Priority = kDefaultPriority;
    t->System = system;
    ob::Insert(t, &ob::ThreadType, [](void* p) { delete static_cast<_KTHREAD*>(p); });
    return t;
}

void Exit(PKTHREAD t) {
    {
        std::lock_guard lock(DispatcherLock());
        WriteState(&t->Header, 1);
        Signal(&t->Header);
    }
    ObDereferenceObject(t);
}

CurrentThread::~CurrentThread() {
    if (thread) Exit(thread);
}

void Run(PKTHREAD t, PKSTART_ROUTINE start, PVOID context) {
    pthread_setname_np(pthread_self(), "nt-system");
    current.thread = t;
    try {
        start(context);
    } catch (const SystemThreadExit&) {
    }
    CheckReturnState(PASSIVE_LEVEL, "system thread");
    current.thread = nullptr;
}

bool IsThread(PKTHREAD t, const char* who) {
    if (t && t->Header.Type == kThread) return true;
    Fault("%s(%p): not a thread", who, static_cast<void*>(t));
    return false;
}

}  // namespace

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ACCESS_MASK, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID clientId,
                              PKSTART_ROUTINE start, PVOID context) {
    if (!IrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread")) return STATUS_INVALID_DEVICE_STATE;
    if (!threadHandle || !start) {
        Note("PsCreateSystemThread: NULL %s", threadHandle ? "start routine" : "handle pointer");
        return STATUS_INVALID_PARAMETER;
    }
    PKTHREAD t = NewThread(true);  // its one reference belongs to the running thread
    const HANDLE handle = ob::OpenHandle(t);
    try {
        // Signalled once the thread has ended, as a waiter on the real platform sees it.
        plat::threads::Start([t, start, context] { Run(t, start, context); }, [t] { Exit(t); });
    } catch (const std::system_error& e) {
        Note("PsCreateSystemThread: %s", e.what());
        ZwClose(handle);
        ObDereferenceObject(t);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *threadHandle = handle;
    if (clientId) {
        clientId->UniqueProcess = reinterpret_cast<HANDLE>(kSystemProcessId);
        clientId->UniqueThread = t->Id;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus) {
    IrqlAtMost(PASSIVE_LEVEL, "PsTerminateSystemThread");  // ends the thread anyway: it cannot return
    if (!current.thread || !current.thread->System)
        Fault("PsTerminateSystemThread on a thread PsCreateSystemThread did not create");
    throw SystemThreadExit{exitStatus};
}

PKTHREAD KeGetCurrentThread() {
    if (!current.thread) current.thread = NewThread(false);
    return current.thread;
}

HANDLE PsGetCurrentThreadId() { return KeGetCurrentThread()->Id; }

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
    if (!IrqlAtMost(DISPATCH_LEVEL, "KeSetPriorityThread") || !IsThread(thread, "KeSetPriorityThread")) return 0;
    if (priority < LOW_PRIORITY || priority > HIGH_PRIORITY) {
        Fault("KeSetPriorityThread: priority %ld outside %ld..%ld", static_cast<long>(priority),
              static_cast<long>(LOW_PRIORITY), static_cast<long>(HIGH_PRIORITY));
        return thread->Priority.load();
    }
    return thread->Priority.exchange(priority);
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) {
    return IsThread(thread, "KeQueryPriorityThread") ? thread->Priority.load() : 0;
}
