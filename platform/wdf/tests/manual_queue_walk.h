// Requests waiting for an id in a manual queue, and the driver's walk that
// picks one out by its id: shared by the kernel- and user-mode queue tests.
#pragma once

#include <wdf/wdf.h>
#include <win32/windows.h>

#include <gtest/gtest.h>

// Input: the ULONG id the request waits for; output: that id once answered.
constexpr ULONG IOCTL_MQ_WAIT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x841, METHOD_BUFFERED, FILE_ANY_ACCESS);

inline ULONG IdOf(WDFREQUEST request) {
    PVOID in = nullptr;
    return NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, sizeof(ULONG), &in, nullptr)) ? *static_cast<ULONG*>(in)
                                                                                           : ~0u;
}

inline void Answer(WDFREQUEST request) {
    PVOID out = nullptr;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, sizeof(ULONG), &out, nullptr);
    if (NT_SUCCESS(status)) *static_cast<ULONG*>(out) = IdOf(request);
    WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? sizeof(ULONG) : 0);
}

// The waiting request for `id`, taken from the queue. The walk looks one
// step ahead before it takes a request, since one it puts back goes to the
// head; a request that left under it restarts it. STATUS_NO_MORE_ENTRIES:
// none waits for `id` yet.
inline NTSTATUS TakeById(WDFQUEUE queue, ULONG id, WDFREQUEST* out) {
    WDFREQUEST current = nullptr;
    NTSTATUS status = WdfIoQueueFindRequest(queue, nullptr, nullptr, nullptr, &current);
    for (;;) {
        if (status == STATUS_NOT_FOUND) status = WdfIoQueueFindRequest(queue, nullptr, nullptr, nullptr, &current);
        if (!NT_SUCCESS(status)) return status;
        WDFREQUEST next = nullptr;
        const NTSTATUS ahead = WdfIoQueueFindRequest(queue, current, nullptr, nullptr, &next);
        WDFREQUEST taken = nullptr;
        status = WdfIoQueueRetrieveFoundRequest(queue, current, &taken);
        WdfObjectDereference(current);
        const bool wanted = NT_SUCCESS(status) && IdOf(taken) == id;
        if (!NT_SUCCESS(status) || wanted) {
            if (NT_SUCCESS(ahead)) WdfObjectDereference(next);
            if (wanted) *out = taken;
            if (wanted || status != STATUS_NOT_FOUND) return status;
            continue;
        }
        EXPECT_EQ(WdfRequestRequeue(taken), STATUS_SUCCESS);
        current = next;
        status = ahead;
    }
}

// One overlapped request waiting for its id.
struct Waiter {
    HANDLE handle = nullptr;
    ULONG id = 0;
    ULONG answer = ~0u;
    OVERLAPPED ov{};

    void Send(HANDLE h, ULONG waitFor) {
        handle = h;
        id = waitFor;
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        EXPECT_FALSE(DeviceIoControl(h, IOCTL_MQ_WAIT, &id, sizeof(id), &answer, sizeof(answer), nullptr, &ov));
    }
    // The final status; the event goes.
    NTSTATUS Wait() {
        DWORD bytes = 0;
        GetOverlappedResult(handle, &ov, &bytes, TRUE);
        CloseHandle(ov.hEvent);
        return static_cast<NTSTATUS>(ov.Internal);
    }
};
