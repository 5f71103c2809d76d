// The driver's one work thread: a FIFO of routines run one at a time, in
// the order they were queued, on a system thread (the MBIM sends).
#pragma once

#include <wdf/wdf.h>

using ZNET_WORK_ROUTINE = void (*)(PVOID context, PVOID argument1, PVOID argument2);

struct ZNET_WORK_ITEM {
    LIST_ENTRY Link;
    ZNET_WORK_ROUTINE Routine;
    PVOID Context;
    PVOID Argument1;
    PVOID Argument2;
};
static_assert(sizeof(ZNET_WORK_ITEM) == 48);

struct ZNET_WORK_THREAD {
    LIST_ENTRY Items;
    KSPIN_LOCK Lock;
    KEVENT Wake;  // synchronization event: an item arrived in an empty list, or stopping began
    volatile LONG Stopping;
    PVOID Thread;  // referenced thread object
    volatile LONG Running;
};
using PZNET_WORK_THREAD = ZNET_WORK_THREAD*;

PZNET_WORK_THREAD ZNetCreateWorkThread();
// STATUS_INVALID_PARAMETER for no thread or a stopping one, STATUS_NO_MEMORY without an item.
NTSTATUS ZNetQueueWork(PZNET_WORK_THREAD thread, ZNET_WORK_ROUTINE routine, PVOID context, PVOID argument1,
                       PVOID argument2);
// Stops the thread (the item running finishes, the others are freed unrun),
// frees the record and clears the caller's pointer.
NTSTATUS ZNetDestroyWorkThread(PZNET_WORK_THREAD* thread);
