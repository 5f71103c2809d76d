/*
 * Runs system threads through creation, waiting, termination and misuse, and checks the handles
 * and object references around them. The usual path is to create a thread, turn its handle into a
 * referenced object with Open, close the handle, wait on the object until the thread ends, then
 * drop the reference. Results the thread wrote are read after that wait, which is what orders them
 * between the two threads.
 */
#include "kernel_test.h"

#include <atomic>
#include <stdexcept>

using namespace nt_test;

namespace {

using ThreadTest = KernelTest;

// Shared by a test and the thread it starts. It lives on the test's stack, so the test must see
// the thread end before returning.
struct Start {
    KEVENT go;
    PKTHREAD self = nullptr;
    HANDLE id = nullptr;
    bool unwound = false;
    bool pastTerminate = false;
};

// Bounded, so a thread that never ends fails the test with a status other than STATUS_SUCCESS
// instead of hanging it.
NTSTATUS WaitFor(PVOID object) {
    LARGE_INTEGER fiveSeconds = Relative(5 * kSecond);
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &fiveSeconds);
}

// The caller owns the reference taken here and must give it back with ObDereferenceObject; closing
// the handle does not do that. On failure the expectation is recorded and the test carries on.
PVOID Open(HANDLE h) {
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr), STATUS_SUCCESS);
    return object;
}

TEST_F(ThreadTest, SystemThreadObjectIsSignalledWhenTheThreadEnds) {
    Start start;
    KeInitializeEvent(&start.go, NotificationEvent, FALSE);
    HANDLE handle;
    CLIENT_ID client;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, &client,
                                   [](PVOID c) {
                                       auto* s = static_cast<Start*>(c);
                                       s->self = KeGetCurrentThread();
                                       s->id = PsGetCurrentThreadId();
                                       // Parks the thread until the test sets the event, so the
                                       // poll below finds it still running; without this it could
                                       // already have ended.
                                       KeWaitForSingleObject(&s->go, Executive, KernelMode, FALSE, nullptr);
                                   },
                                   &start),
              STATUS_SUCCESS);
    PVOID thread = Open(handle);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // The second close shows the handle is gone, while the reference from Open keeps the object
    // usable for the waits that follow.
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Poll(thread), STATUS_TIMEOUT);

    KeSetEvent(&start.go, 0, FALSE);
    EXPECT_EQ(WaitFor(thread), STATUS_SUCCESS);
    EXPECT_EQ(start.self, thread);
    EXPECT_EQ(start.id, client.UniqueThread);
    EXPECT_NE(thread, KeGetCurrentThread());
    ObDereferenceObject(thread);
}

TEST_F(ThreadTest, TerminateUnwindsTheThreadPastOrdinaryHandlers) {
    Start start;
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   [](PVOID c) {
                                       auto* s = static_cast<Start*>(c);
                                       // Its destructor sets the flag when the stack unwinds,
                                       // which shows that termination runs local cleanup.
                                       struct Unwound {
                                           bool* flag;
                                           ~Unwound() { *flag = true; }
                                       } guard{&s->unwound};
                                       // Termination must pass this handler: were it caught here,
                                       // execution would reach the line below and set
                                       // pastTerminate.
                                       try {
                                           PsTerminateSystemThread(STATUS_SUCCESS);
                                       } catch (const std::exception&) {
                                       }
                                       s->pastTerminate = true;
                                   },
                                   &start),
              STATUS_SUCCESS);
    PVOID thread = Open(handle);
    ZwClose(handle);
    EXPECT_EQ(WaitFor(thread), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    EXPECT_TRUE(start.unwound);
    EXPECT_FALSE(start.pastTerminate);
}

TEST_F(ThreadTest, ThreadEndingAtRaisedIrqlIsAFault) {
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   [](PVOID) { KeRaiseIrqlToDpcLevel(); }, nullptr),
              STATUS_SUCCESS);
    PVOID thread = Open(handle);
    ZwClose(handle);
    EXPECT_EQ(WaitFor(thread), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    ExpectFaults(1, "system thread returned at IRQL 2");
}

TEST_F(ThreadTest, HandlesAndReferencesAreChecked) {
    // Starts non-null so that the nullptr check below proves the failed call cleared it.
    PVOID object = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(0x7777), 0, nullptr, KernelMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(PsCreateSystemThread(nullptr, 0, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_INVALID_PARAMETER);

    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr), STATUS_SUCCESS);
    // A valid handle asked for as the wrong object type; the failure gives no reference, so none
    // is dropped for it.
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *ExCallbackObjectType, KernelMode, &object, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    PVOID thread = Open(handle);
    // A second reference on top of the one from Open, hence the two dereferences at the end.
    ObReferenceObject(thread);
    ZwClose(handle);
    EXPECT_EQ(WaitFor(thread), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    ObDereferenceObject(thread);
}

TEST_F(ThreadTest, EveryThreadHasItsOwnObjectAndPriority) {
    PKTHREAD self = KeGetCurrentThread();
    EXPECT_EQ(KeGetCurrentThread(), self);
    const KPRIORITY original = KeQueryPriorityThread(self);
    EXPECT_EQ(KeSetPriorityThread(self, LOW_REALTIME_PRIORITY), original);
    EXPECT_EQ(KeQueryPriorityThread(self), LOW_REALTIME_PRIORITY);
    // 32 is just past the highest priority, 31. The call reports a fault and returns the priority
    // set before it.
    EXPECT_EQ(KeSetPriorityThread(self, 32), LOW_REALTIME_PRIORITY);
    ExpectFaults(1, "priority 32");
    KeSetPriorityThread(self, original);

    PKTHREAD other = nullptr;
    HANDLE otherId = nullptr;
    std::thread([&] {
        other = KeGetCurrentThread();
        otherId = PsGetCurrentThreadId();
        // Taken while the thread still runs, so the object outlives it and can be polled after the
        // join.
        ObReferenceObject(other);
    }).join();
    EXPECT_NE(other, self);
    EXPECT_NE(otherId, PsGetCurrentThreadId());
    EXPECT_EQ(Poll(other), STATUS_SUCCESS);  // that thread has ended
    // Gives back the reference taken inside the thread, the last one left now that it has ended.
    ObDereferenceObject(other);
    ObDereferenceObject(other);  // one too many: the object is gone
    ExpectFaults(1, "not a live object");
}

}  // namespace
