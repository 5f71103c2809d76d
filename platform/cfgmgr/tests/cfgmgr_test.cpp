/*
 * Exercises the device-interface calls of the configuration manager against interfaces that the
 * tests add and remove through plat::cfgmgr. Register subscribes a callback and its context to one
 * interface class, Record and Block are the callbacks, and List runs the size-then-copy query.
 * Events arrive on other threads, so a test waits for delivery or unregisters before it reads what
 * a callback left. The contexts live on the tests' stacks, so a registration has to end before its
 * test does. The tests share two classes and compare lists exactly, so each removes its interfaces
 * at its end.
 */
#include <cfgmgr/cfgmgr32.h>
#include <plat/cfgmgr.h>
#include <plat/clock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The two classes differ only in their last eight bytes, so a match on the leading fields alone
// would mix up their events.
const GUID kClassA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kClassB = {0x11111111, 0x2222, 0x3333, {8, 7, 6, 5, 4, 3, 2, 1}};

// Filled by Record on a delivery thread, hence the lock; entry i of both vectors comes from the
// same call. The test reads them unlocked, but only after unregistering.
struct Heard {
    std::mutex lock;
    std::vector<std::pair<CM_NOTIFY_ACTION, std::u16string>> events;
    std::vector<std::thread::id> threads;
};

DWORD CALLBACK Record(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA data, DWORD) {
    auto* heard = static_cast<Heard*>(context);
    std::lock_guard g(heard->lock);
    heard->events.emplace_back(action, data->u.DeviceInterface.SymbolicLink);
    heard->threads.push_back(std::this_thread::get_id());
    return ERROR_SUCCESS;
}

HCMNOTIFICATION Register(const GUID& interfaceClass, PCM_NOTIFY_CALLBACK callback, void* context) {
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid = interfaceClass;
    HCMNOTIFICATION handle = nullptr;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has one
    // to return; after a failure the caller gets whatever is in handle, null at first.
    EXPECT_EQ(CM_Register_Notification(&filter, context, callback, &handle), CR_SUCCESS);
    return handle;
}

// Returns the present links of a class, asking for the size again for as long as the list outgrows
// the buffer. `result`, if given, receives the outcome of the first copy, not of the retries.
std::vector<std::u16string> List(const GUID& interfaceClass, CONFIGRET* result = nullptr) {
    GUID g = interfaceClass;
    for (;;) {
        ULONG length = 0;
        EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &g, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
                  CR_SUCCESS);
        std::vector<WCHAR> buffer(length);
        const CONFIGRET cr =
            CM_Get_Device_Interface_ListW(&g, nullptr, buffer.data(), length, CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
        if (result != nullptr) *result = cr;
        if (cr == CR_BUFFER_SMALL) {
            result = nullptr;  // report the first outcome only
            continue;
        }
        std::vector<std::u16string> links;
        // The buffer holds null-terminated links, one after the other, and an empty string ends
        // it. For "ab", "c" the offsets visited are 0 and 3, and the null at 5 stops the loop; an
        // empty list stops at once.
        for (const WCHAR* p = buffer.data(); *p != 0; p += links.back().size() + 1) links.emplace_back(p);
        return links;
    }
}

// Each registration hears its class's changes, in order, in the user-mode
// form, on a thread of its own.
TEST(CfgMgrTest, RegistrationsHearTheirClassInOrderOnTheirOwnThreads) {
    Heard a, b;
    HCMNOTIFICATION ha = Register(kClassA, Record, &a);
    HCMNOTIFICATION hb = Register(kClassB, Record, &b);
    plat::cfgmgr::AddInterface(kClassA, u"\\??\\ROOT#A#0000#{a}");
    plat::cfgmgr::AddInterface(kClassB, u"\\\\?\\ROOT#B#0000#{b}");
    plat::cfgmgr::AddInterface(kClassA, u"\\??\\ROOT#A#0000#{a}");  // listed already: nothing
    // Differs from the added link in case, yet must match it; the removal is then expected in the
    // spelling used when adding.
    plat::cfgmgr::RemoveInterface(kClassA, u"\\??\\root#a#0000#{a}");
    // Delivery runs behind the calls above, so the queued events must be heard before the
    // registrations go.
    plat::cfgmgr::WaitDelivered();
    EXPECT_EQ(CM_Unregister_Notification(ha), CR_SUCCESS);
    EXPECT_EQ(CM_Unregister_Notification(hb), CR_SUCCESS);
    EXPECT_EQ(CM_Unregister_Notification(ha), CR_INVALID_POINTER);

    const std::vector<std::pair<CM_NOTIFY_ACTION, std::u16string>> expectA = {
        {CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, u"\\\\?\\ROOT#A#0000#{a}"},
        {CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL, u"\\\\?\\ROOT#A#0000#{a}"}};
    EXPECT_EQ(a.events, expectA);
    // ASSERT, since b.threads[0] is read below and needs an entry.
    ASSERT_EQ(b.events.size(), 1u);
    EXPECT_NE(a.threads[0], std::this_thread::get_id());
    EXPECT_EQ(a.threads[0], a.threads[1]);
    EXPECT_NE(a.threads[0], b.threads[0]);
    EXPECT_EQ(List(kClassB), std::vector<std::u16string>{u"\\\\?\\ROOT#B#0000#{b}"});
    plat::cfgmgr::RemoveInterface(kClassB, u"\\\\?\\ROOT#B#0000#{b}");
}

// Handshake between the test and Block: entered says the callback is running, release lets it go
// on, done is set as its last step.
struct Blocking {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> done{false};
};

DWORD CALLBACK Block(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION, PCM_NOTIFY_EVENT_DATA, DWORD) {
    auto* b = static_cast<Blocking*>(context);
    b->entered = true;
    plat::clock::PollUntil([&] { return b->release.load(); }, 60000);
    b->done = true;
    return ERROR_SUCCESS;
}

TEST(CfgMgrTest, UnregisterWaitsForARunningCallback) {
    Blocking b;
    HCMNOTIFICATION h = Register(kClassA, Block, &b);
    plat::cfgmgr::AddInterface(kClassA, u"\\\\?\\ROOT#A#0001#{a}");
    // Unregistering before the callback has begun would prove nothing about waiting, so the test
    // first sees it inside.
    ASSERT_TRUE(plat::clock::PollUntil([&] { return b.entered.load(); }));
    // Needs a thread of its own, because this one is held in the unregistration until the callback
    // returns.
    std::thread releaser([&] {
        plat::clock::SleepFor(200000);  // 20 platform ms after the unregistration began
        b.release = true;
    });
    EXPECT_EQ(CM_Unregister_Notification(h), CR_SUCCESS);
    // Had the unregistration returned early, done would still be false and the callback would go
    // on using b, a local of this test.
    EXPECT_TRUE(b.done);
    releaser.join();
    plat::cfgmgr::RemoveInterface(kClassA, u"\\\\?\\ROOT#A#0001#{a}");
    plat::cfgmgr::WaitDelivered();
}

TEST(CfgMgrTest, AListThatGrewBetweenTheTwoCallsIsTooSmall) {
    plat::cfgmgr::AddInterface(kClassB, u"\\\\?\\ROOT#B#0001#{b}");
    // The hook adds a second link after List has asked for the size. Room for one link then meets
    // a list of two, so the first copy fails and the next round returns both.
    plat::cfgmgr::BeforeNextListCopy([] { plat::cfgmgr::AddInterface(kClassB, u"\\\\?\\ROOT#B#0002#{b}"); });
    CONFIGRET first = CR_SUCCESS;
    const auto links = List(kClassB, &first);
    EXPECT_EQ(first, CR_BUFFER_SMALL);
    EXPECT_EQ(links, (std::vector<std::u16string>{u"\\\\?\\ROOT#B#0001#{b}", u"\\\\?\\ROOT#B#0002#{b}"}));
    plat::cfgmgr::RemoveInterface(kClassB, u"\\\\?\\ROOT#B#0001#{b}");
    plat::cfgmgr::RemoveInterface(kClassB, u"\\\\?\\ROOT#B#0002#{b}");
    EXPECT_TRUE(List(kClassB).empty());
}

}  // namespace
