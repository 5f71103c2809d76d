/*
 * Drives file reads, writes and device controls against a scripted device and checks results, last
 * errors, OVERLAPPED contents and events. A test either gives the device an answer, which
 * completes requests inside the call, or lets it keep them and finishes them later through Kept().
 * The fixture's file is an overlapped handle that shares ov and event across the calls of a test,
 * so one I/O on ov must end before the next starts. Tests of blocking calls finish the request
 * from a second thread, or advance the platform clock once the wait has begun.
 */
#include "win32_test.h"

using namespace win32_test;
using plat::devices::Major;
using plat::devices::RequestPtr;

namespace {

class FileIoTest : public DeviceTest {};

constexpr ULONG kIoctl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Passes fixed sizes, which set the expected counts: a write sends the 7 bytes of "request", while
// reads and controls offer 8 bytes of output. The control uses one buffer for both input and
// output.
BOOL Issue(Major op, HANDLE h, char* buffer, DWORD* n, OVERLAPPED* ov) {
    switch (op) {
    case Major::Read: return ReadFile(h, buffer, 8, n, ov);
    case Major::Write: return WriteFile(h, "request", 7, n, ov);
    case Major::DeviceControl: return DeviceIoControl(h, kIoctl, buffer, 2, buffer, 8, n, ov);
    }
    return FALSE;
}

// A zero timeout polls without blocking. On an auto-reset event a successful check would also
// consume the signal.
bool IsSet(HANDLE e) { return WaitForSingleObject(e, 0) == WAIT_OBJECT_0; }

// One row of the table: how the request ends and what the caller must then see. The error is
// compared just where a call or result fails, so successful rows leave it at 0.
struct OverlappedCase {
    const char* name;
    Major op;
    bool pend;             // the device keeps the request; the test then finishes it
    bool cancel;           // ... by CancelIoEx instead of completing it
    NTSTATUS status;       // the completion status
    DWORD error;           // GetLastError after a failed call / result
    DWORD bytes;
};

TEST_F(FileIoTest, OverlappedSemantics) {
    const OverlappedCase cases[] = {
        {"read done at once", Major::Read, false, false, STATUS_SUCCESS, 0, 5},
        {"control failed at once", Major::DeviceControl, false, false, STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, 0},
        {"write pending, then done", Major::Write, true, false, STATUS_SUCCESS, 0, 7},
        {"control pending, then fails", Major::DeviceControl, true, false, STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT, 0},
        {"read pending, then cancelled", Major::Read, true, true, STATUS_CANCELLED, ERROR_OPERATION_ABORTED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = NT_SUCCESS(c.status) ? "hello" : "";
        // An empty Answer makes the device keep the request, which is what puts it in Kept() for
        // the pending cases.
        device->SetAnswer(c.pend ? ScriptedDevice::Answer{} : CompleteWith(c.status, data));
        char buffer[8] = {};
        // No row expects 99, so a match in the immediate branch shows that the call itself wrote
        // the count.
        DWORD n = 99;
        SetEvent(event);  // the call resets it
        const BOOL ok = Issue(c.op, file, buffer, &n, &ov);
        if (c.pend) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
            EXPECT_FALSE(IsSet(event));
            EXPECT_FALSE(HasOverlappedIoCompleted(&ov));
            EXPECT_FALSE(GetOverlappedResult(file, &ov, &n, FALSE));
            EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
            if (c.cancel) {
                // The checks after this branch do not wait, so the cancel must have completed the
                // request by the time CancelIoEx returns.
                EXPECT_TRUE(CancelIoEx(file, &ov));
            } else {
                ASSERT_EQ(device->Kept().size(), 1u);
                CompleteWith(c.status, data)(device->Kept()[0]);
            }
        } else {
            EXPECT_EQ(ok, NT_SUCCESS(c.status));
            if (!ok) {
                EXPECT_EQ(GetLastError(), c.error);
            }
            EXPECT_EQ(n, c.bytes);
        }
        // Either way the OVERLAPPED holds the outcome and its event is set.
        EXPECT_TRUE(IsSet(event));
        // Internal keeps the raw NTSTATUS and InternalHigh the byte count. GetOverlappedResult
        // turns the status into a Win32 error, such as STATUS_IO_TIMEOUT into ERROR_SEM_TIMEOUT.
        EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), c.status);
        EXPECT_EQ(ov.InternalHigh, c.bytes);
        EXPECT_EQ(GetOverlappedResult(file, &ov, &n, FALSE), NT_SUCCESS(c.status));
        if (!NT_SUCCESS(c.status)) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        EXPECT_EQ(n, c.bytes);
        // Writes are left out because Issue sends a literal and never touches the buffer. Their
        // count of 7 is also longer than "hello".
        if (c.op != Major::Write) {
            EXPECT_EQ(std::string(buffer, c.bytes), data.substr(0, c.bytes));
        }
        // Nothing may stay behind, or Kept()[0] in the next row would be the wrong request.
        EXPECT_TRUE(device->Kept().empty());
    }
}

TEST_F(FileIoTest, CompletionLeavesTheCallersMemoryAloneAfterwards) {
    // The OVERLAPPED and the buffer live on the heap so that they can be freed while the request
    // object still exists. A late write would then hit freed memory.
    auto* late = new OVERLAPPED{};
    late->hEvent = event;
    auto* buffer = new char[8];
    ASSERT_FALSE(ReadFile(file, buffer, 8, nullptr, late));
    // This reference keeps the request alive past its completion, which makes the second Complete
    // possible.
    const RequestPtr r = device->Kept().at(0);
    EXPECT_TRUE(r->Complete(STATUS_SUCCESS, 3));
    EXPECT_TRUE(HasOverlappedIoCompleted(late));
    delete late;
    delete[] buffer;
    // A second completion and a cancel after the fact go nowhere (AddressSanitizer would see them).
    EXPECT_FALSE(r->Complete(STATUS_SUCCESS, 1));
    // A null OVERLAPPED asks for all I/O on the handle. With none pending, the cancel reports
    // ERROR_NOT_FOUND.
    EXPECT_FALSE(CancelIoEx(file, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
}

TEST_F(FileIoTest, GetOverlappedResultWaitsWhenAsked) {
    char buffer[8];
    ASSERT_FALSE(ReadFile(file, buffer, 8, nullptr, &ov));
    // Sampled before the thread starts, so a higher count means that the main thread has entered
    // its wait.
    const std::size_t blocked = plat::clock::UntimedWaiters();
    std::thread completer([&] {
        // Once the caller waits for the I/O.
        EXPECT_TRUE(Eventually([&] { return plat::clock::UntimedWaiters() > blocked; }));
        CompleteWith(STATUS_SUCCESS, "late")(device->Kept().at(0));
    });
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(file, &ov, &n, TRUE));
    // The four bytes of "late", known only after the completer ran, so the call did wait.
    EXPECT_EQ(n, 4u);
    completer.join();

    // A bounded wait ends on the platform clock.
    ASSERT_FALSE(ReadFile(file, buffer, 8, nullptr, &ov));
    const std::size_t before = plat::clock::TimedWaiters();
    std::thread waiter([&] {
        DWORD m = 0;
        EXPECT_FALSE(GetOverlappedResultEx(file, &ov, &m, 2000, FALSE));
        EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    });
    // The clock may move only once the wait is registered. If it moved earlier, the 2000 ms would
    // be counted from the advanced time and the waiter might not wake.
    ASSERT_TRUE(TimedWaitersReach(before, 1));
    plat::clock::AdvanceMs(2000);
    waiter.join();
    // The timeout ended the wait, not the read. The request is still pending, so the cancel finds
    // it and the next result is ERROR_OPERATION_ABORTED.
    EXPECT_TRUE(CancelIoEx(file, &ov));
    EXPECT_FALSE(GetOverlappedResult(file, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
}

TEST_F(FileIoTest, CancelIoCancelsOnlyTheCallingThreadsIo) {
    char mine[8], theirs[8];
    OVERLAPPED other{};
    other.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const HANDLE mainCancelled = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_FALSE(ReadFile(file, mine, 8, nullptr, &ov));
    // The issuer stays alive until the main thread has cancelled, so its read is still pending at
    // that point. It then cancels that read itself, from the thread that issued it.
    std::thread issuer([&] {
        EXPECT_FALSE(ReadFile(file, theirs, 8, nullptr, &other));
        WaitForSingleObject(mainCancelled, INFINITE);
        EXPECT_TRUE(CancelIo(file));
    });
    // Both reads must have reached the device first. Otherwise the main thread's CancelIo could
    // run before the other read exists and prove nothing.
    ASSERT_TRUE(Eventually([&] { return device->Kept().size() == 2; }));

    EXPECT_TRUE(CancelIo(file));
    EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), STATUS_CANCELLED);
    EXPECT_FALSE(HasOverlappedIoCompleted(&other));
    EXPECT_EQ(device->cancels, 1);

    SetEvent(mainCancelled);
    issuer.join();
    EXPECT_EQ(static_cast<NTSTATUS>(other.Internal), STATUS_CANCELLED);
    EXPECT_TRUE(IsSet(other.hEvent));
    CloseHandle(other.hEvent);
    CloseHandle(mainCancelled);
}

// Open(0) leaves out FILE_FLAG_OVERLAPPED, so ReadFile blocks until the request completes. The
// completion therefore has to come from another thread.
TEST_F(FileIoTest, SynchronousHandleWaitsForTheDevice) {
    const HANDLE sync = Open(0);
    ASSERT_NE(sync, INVALID_HANDLE_VALUE);
    std::thread completer([&] {
        ASSERT_TRUE(Eventually([&] { return device->Kept().size() == 1; }));
        CompleteWith(STATUS_SUCCESS, "sync")(device->Kept()[0]);
    });
    char buffer[8];
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(sync, buffer, 8, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "sync");
    completer.join();
    CloseHandle(sync);
}

// A handle reuses a request once nobody else holds it: one that a device
// still holds keeps its answer while the handle goes on with new I/O.
TEST_F(FileIoTest, ARequestStillHeldIsNotReusedByLaterIo) {
    const HANDLE sync = Open(0);
    ASSERT_NE(sync, INVALID_HANDLE_VALUE);
    std::vector<RequestPtr> held;
    // Keeps a reference to each request before completing it inside the call. The first read is
    // answered "first", the other two "later".
    device->SetAnswer([&](const RequestPtr& r) {
        held.push_back(r);
        CompleteWith(STATUS_SUCCESS, held.size() == 1 ? "first" : "later")(r);
    });
    char buffer[8];
    DWORD n = 0;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ReadFile(sync, buffer, 8, &n, nullptr));
    ASSERT_EQ(held.size(), 3u);
    // Compares request pointers: the first was still referenced, so the second read had to use a
    // different one.
    EXPECT_NE(held[0], held[1]);
    EXPECT_TRUE(held[0]->Completed());
    // Read after two more I/Os on the same handle. A reused request would show "later" here.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(held[0]->Output().data()), held[0]->Information()), "first");
    CloseHandle(sync);
}

TEST_F(FileIoTest, RefusedCalls) {
    char buffer[8];
    EXPECT_FALSE(ReadFile(file, buffer, 8, nullptr, nullptr));  // overlapped handle needs an OVERLAPPED
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buffer, 8, nullptr, &ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // An event is a live handle of the wrong kind, and it gets the same error as a handle that
    // names nothing.
    EXPECT_FALSE(ReadFile(event, buffer, 8, nullptr, &ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    const HANDLE readOnly = CreateFileA(kPath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_FALSE(WriteFile(readOnly, "x", 1, nullptr, &ov));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(readOnly);

    ASSERT_FALSE(ReadFile(file, buffer, 8, nullptr, &ov));
    EXPECT_FALSE(ReadFile(file, buffer, 8, nullptr, &ov));  // the OVERLAPPED is still in use
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Reusing a busy OVERLAPPED is recorded as a fault as well as refused. The count of one means
    // that the plain refusals above recorded none.
    EXPECT_EQ(plat::fault::Take().size(), 1u);
    // Ends the first read, which still points at this function's buffer.
    EXPECT_TRUE(CancelIoEx(file, &ov));
}

TEST_F(FileIoTest, CloseCancelsPendingIoAndClosesAfterTheLastCompletion) {
    char buffer[8];
    ASSERT_FALSE(ReadFile(file, buffer, 8, nullptr, &ov));
    EXPECT_TRUE(CloseHandle(file));
    file = INVALID_HANDLE_VALUE;
    EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), STATUS_CANCELLED);
    EXPECT_TRUE(IsSet(event));
    // With the read cancelled inside CloseHandle nothing is outstanding, so the device has seen
    // both its cleanup and its close already.
    EXPECT_EQ(device->cleanups, 1);
    EXPECT_EQ(device->closes, 1);

    // A device that lets a request outlive the handle: its Close follows the completion.
    device->ignoreCancel = true;
    const HANDLE h = Open(FILE_FLAG_OVERLAPPED);
    ASSERT_FALSE(ReadFile(h, buffer, 8, nullptr, &ov));
    CloseHandle(h);
    EXPECT_FALSE(HasOverlappedIoCompleted(&ov));
    // Cleanup follows the closing of the handle and close follows the last completion, so here
    // cleanups reaches 2 while closes stays at 1.
    EXPECT_EQ(device->cleanups, 2);
    EXPECT_EQ(device->closes, 1);
    CompleteWith(STATUS_SUCCESS, "done")(device->Kept().at(0));
    EXPECT_TRUE(IsSet(event));
    // Polled, because the close may still be on its way when the event is set.
    EXPECT_TRUE(Eventually([&] { return device->closes == 2; }));
}

// A path to open and the part after the device's registered name, which the device receives as
// lastRest.
struct PathCase {
    const char* path;
    const char* rest;
};

TEST_F(FileIoTest, PathsResolveThroughTheNamespace) {
    const PathCase cases[] = {
        {"\\\\.\\WIN32TEST\\scripted", ""},
        {"\\??\\Win32Test\\Scripted", ""},
        {"\\DosDevices\\Global\\win32test\\scripted", ""},
        {"\\\\.\\Win32Test\\Scripted\\Sub\\Leaf", "\\Sub\\Leaf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const HANDLE h = CreateFileA(c.path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(device->lastRest, c.rest);
        CloseHandle(h);
    }
    // Names must match whole components: neither the parent "Win32Test" nor the longer "ScriptedX"
    // may reach the device registered as "Scripted".
    for (const char* unknown : {"\\\\.\\Win32Test", "\\\\.\\Win32Test\\ScriptedX", "\\\\.\\", ""}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(CreateFileA(unknown, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    }
    // Another prefix and another letter case still name the same device, so registering it again
    // collides.
    EXPECT_EQ(plat::devices::Register("\\??\\win32test\\SCRIPTED", device), STATUS_OBJECT_NAME_COLLISION);

    // Unregistered: new opens fail, the open handle keeps working.
    registration = plat::devices::Registration();
    EXPECT_EQ(Open(0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    device->SetAnswer(CompleteWith(STATUS_SUCCESS, "ok"));
    char buffer[8];
    // This handle was opened before the registration went away, and its reads still reach the
    // device.
    EXPECT_TRUE(ReadFile(file, buffer, 8, nullptr, &ov));
}

}  // namespace
