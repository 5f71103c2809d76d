/*
 * Exercises named and unnamed callback objects: opening and creating them, registering functions,
 * notifying and unregistering. The tests build objects through one helper and mostly register one
 * recording routine, whose context counts the calls and keeps the latest arguments. Registrations
 * are dropped before the references to their object. The last test uses real threads and atomic
 * flags to hold one call open while another thread unregisters it, then lets a routine remove
 * itself.
 */
#include "kernel_test.h"

#include <atomic>

using namespace nt_test;
using namespace std::chrono_literals;

namespace {

using CallbackTest = KernelTest;

// A null name leaves the object attributes without a name, which gives an unnamed object. The
// string and the attributes live in this frame, so the callee can use them only during the call.
NTSTATUS Create(PCALLBACK_OBJECT* object, PCWSTR name, ULONG attributes, BOOLEAN create, BOOLEAN multiple) {
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, name ? &n : nullptr, attributes, nullptr, nullptr);
    return ExCreateCallback(object, &oa, create, multiple);
}

struct Calls {
    std::atomic<int> count{0};
    PVOID arg1 = nullptr;
    PVOID arg2 = nullptr;
};

// The tests read the context straight after ExNotifyCallback returns, so they rely on the routines
// having run by then.
void Count(PVOID context, PVOID a1, PVOID a2) {
    auto* c = static_cast<Calls*>(context);
    c->arg1 = a1;
    c->arg2 = a2;
    ++c->count;
}

TEST_F(CallbackTest, NamesOpenCreateAndCaseRules) {
    PCALLBACK_OBJECT created, opened, other;
    EXPECT_EQ(Create(&opened, u"\\Callback\\NtTestNames", OBJ_CASE_INSENSITIVE, FALSE, TRUE),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(Create(&created, u"\\Callback\\NtTestNames", OBJ_CASE_INSENSITIVE, TRUE, TRUE), STATUS_SUCCESS);
    // Opening succeeds although the case differs and multiple is FALSE here. It yields the same
    // pointer and a reference of its own, hence the two dereferences below.
    EXPECT_EQ(Create(&opened, u"\\callback\\NTTESTNAMES", OBJ_CASE_INSENSITIVE, FALSE, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(opened, created);
    // Without OBJ_CASE_INSENSITIVE the upper-case spelling does not match the stored name.
    EXPECT_EQ(Create(&other, u"\\Callback\\NTTESTNAMES", 0, FALSE, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);

    // In turn: no directory, nothing after the directory, another directory, and a nested path.
    for (PCWSTR bad : {u"NtTestNames", u"\\Callback\\", u"\\Other\\NtTestNames", u"\\Callback\\a\\b"})
        EXPECT_EQ(Create(&other, bad, OBJ_CASE_INSENSITIVE, TRUE, TRUE), STATUS_OBJECT_NAME_INVALID);

    // Temporary: gone with its last reference. Permanent: stays in the namespace.
    ObDereferenceObject(opened);
    ObDereferenceObject(created);
    EXPECT_EQ(Create(&opened, u"\\Callback\\NtTestNames", OBJ_CASE_INSENSITIVE, FALSE, TRUE),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(Create(&created, u"\\Callback\\NtTestKept", OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, TRUE, TRUE),
              STATUS_SUCCESS);
    ObDereferenceObject(created);
    EXPECT_EQ(Create(&opened, u"\\Callback\\NtTestKept", OBJ_CASE_INSENSITIVE, FALSE, TRUE), STATUS_SUCCESS);
    ObDereferenceObject(opened);
}

TEST_F(CallbackTest, NotifyCallsEveryRegisteredFunctionUntilUnregistered) {
    PCALLBACK_OBJECT single, multiple;
    ASSERT_EQ(Create(&single, u"\\Callback\\NtTestSingle", OBJ_CASE_INSENSITIVE, TRUE, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(Create(&multiple, u"\\Callback\\NtTestMultiple", OBJ_CASE_INSENSITIVE, TRUE, TRUE), STATUS_SUCCESS);
    // Both contexts are registered with the second object, but only a with the first. The first
    // object is never notified, so a.count staying at 1 also shows that the objects do not share
    // registrations.
    Calls a, b;
    PVOID first = ExRegisterCallback(single, Count, &a);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ExRegisterCallback(single, Count, &b), nullptr);  // one function only
    PVOID ra = ExRegisterCallback(multiple, Count, &a);
    PVOID rb = ExRegisterCallback(multiple, Count, &b);
    ASSERT_TRUE(ra && rb);

    int x, y;
    ExNotifyCallback(multiple, &x, &y);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(b.count, 1);
    EXPECT_EQ(b.arg1, &x);
    EXPECT_EQ(b.arg2, &y);
    ExUnregisterCallback(ra);
    ExNotifyCallback(multiple, nullptr, nullptr);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(b.count, 2);

    ExUnregisterCallback(rb);
    // Unregistering rb again is deliberate: the stale registration must give one fault and do no
    // more.
    ExUnregisterCallback(rb);
    ExpectFaults(1, "not a registration");
    ExUnregisterCallback(first);
    ObDereferenceObject(single);
    ObDereferenceObject(multiple);
}

struct Blocking {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    PVOID self = nullptr;
};

TEST_F(CallbackTest, UnregisterWaitsForACallInProgressButNotForItself) {
    PCALLBACK_OBJECT object;
    ASSERT_EQ(Create(&object, nullptr, 0, TRUE, TRUE), STATUS_SUCCESS);  // unnamed
    Blocking blocking;
    PVOID registration = ExRegisterCallback(
        object,
        [](PVOID c, PVOID, PVOID) {
            auto* b = static_cast<Blocking*>(c);
            b->inside = true;
            while (!b->release) std::this_thread::yield();
        },
        &blocking);
    std::thread notifier([&] { ExNotifyCallback(object, nullptr, nullptr); });
    EXPECT_TRUE(Eventually([&] { return blocking.inside.load(); }));
    std::atomic<bool> unregistered{false};
    std::thread remover([&] {
        ExUnregisterCallback(registration);
        unregistered = true;
    });
    // The routine is still spinning on release, so the unregister must not have returned. Were it
    // to return early, a caller could free the context while the routine still uses it.
    EXPECT_FALSE(plat::clock::PollUntil([&] { return unregistered.load(); }, 20));  // the clock runs
    blocking.release = true;
    remover.join();
    notifier.join();

    Blocking self;
    self.release = true;
    // The routine reads self only when notified, which happens after this assignment. Waiting for
    // calls in progress would deadlock here, because the call in progress is the caller's own.
    self.self = ExRegisterCallback(
        object, [](PVOID c, PVOID, PVOID) { ExUnregisterCallback(static_cast<Blocking*>(c)->self); }, &self);
    ExNotifyCallback(object, nullptr, nullptr);
    ExNotifyCallback(object, nullptr, nullptr);  // nothing left to call
    ObDereferenceObject(object);
}

}  // namespace
