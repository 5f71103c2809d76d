// The MBIM interface over the fake bus driver: sends on 12 and receptions
// from 13, the 24 send descriptors, the control codes, the device status and
// the one notification when mission mode ends.
#include "filter_fixture.h"

#include <algorithm>
#include <cstring>
#include <future>

namespace znetfltrtest {
namespace {

// Starts the whole stack before each test and gathers what the filter calls back with. The
// callbacks are plain function pointers that run on other threads, so they write to one static
// record under a mutex, and the tests poll its counts before they look at the contents. Each
// asynchronous send carries a number as its context, by which a test recognises its completion.
class Mbim : public FilterTest {
protected:
    void SetUp() override {
        FilterTest::SetUp();
        ASSERT_TRUE(Start());
        ASSERT_TRUE(Started());
    }
    // Each byte is one more than the last and wraps at 256: with first 4, byte 251 is 255 and byte
    // 252 is 0. Different first values make messages distinguishable.
    static std::vector<std::uint8_t> Message(size_t length, std::uint8_t first = 0) {
        std::vector<std::uint8_t> bytes(length);
        for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
        return bytes;
    }
    // The vector is a parameter and is gone when the helper returns, even with the transfer still
    // in flight, so the tests count on the filter not needing the caller's buffer after the call.
    NTSTATUS SendAsync(std::vector<std::uint8_t> bytes, ULONG_PTR tag) {
        return mbim.SendAsync(device_, bytes.data(), static_cast<USHORT>(bytes.size()), OnSent,
                              reinterpret_cast<PVOID>(tag));
    }
    static void OnSent(PVOID context, NTSTATUS status) {
        std::lock_guard lock(Seen().mutex);
        Seen().sent.emplace_back(reinterpret_cast<ULONG_PTR>(context), status);
    }
    // Copies the bytes, since the buffer is the filter's and is posted again after the callback.
    static void OnReceive(PVOID, PVOID buffer, USHORT length) {
        std::lock_guard lock(Seen().mutex);
        auto* bytes = static_cast<std::uint8_t*>(buffer);
        Seen().received.emplace_back(bytes, bytes + length);
    }
    static void OnNotify(PVOID, ULONG type, PVOID payload, ULONG size) {
        std::lock_guard lock(Seen().mutex);
        ZNET_FLTR_DEVICE_STATUS status = {};
        // A payload of another size leaves the status all zero, so a test that expects Version 1
        // would fail on it.
        if (payload != nullptr && size == sizeof(status)) std::memcpy(&status, payload, sizeof(status));
        Seen().notified.push_back({type, status});
    }
    struct Notified {
        ULONG type;
        ZNET_FLTR_DEVICE_STATUS status;
    };
    struct Record {
        std::mutex mutex;
        std::vector<std::pair<ULONG_PTR, NTSTATUS>> sent;
        std::vector<std::vector<std::uint8_t>> received;
        std::vector<Notified> notified;
    };
    // Static so that the callbacks can reach it without an object; it therefore outlives each test
    // and TearDown has to empty it.
    static Record& Seen() {
        static Record record;
        return record;
    }
    void TearDown() override {
        // The stack is shut down first, so that no late callback adds to the record after it has
        // been cleared.
        FilterTest::TearDown();
        std::lock_guard lock(Seen().mutex);
        Seen().sent.clear();
        Seen().received.clear();
        Seen().notified.clear();
    }
    size_t SentCount() {
        std::lock_guard lock(Seen().mutex);
        return Seen().sent.size();
    }
    size_t NotifiedCount() {
        std::lock_guard lock(Seen().mutex);
        return Seen().notified.size();
    }
};

TEST_F(Mbim, MessagesGoOutOnTwelveInOrderAndAnswersComeInFromThirteen) {
    // SendSync blocks until its transfer completes, and this test completes it by hand, so it
    // needs a thread of its own.
    auto sync = std::async(std::launch::async, [&] {
        auto bytes = Message(100, 1);
        return mbim.SendSync(device_, bytes.data(), 100, 5);
    });
    // Waits until the first message is queued; otherwise the second could overtake it and the
    // lengths 100 and 50 would be completed in the wrong order.
    ASSERT_TRUE(pcieiotest::WaitUntil([&] { return bus.InFlight(kTx) == 1; }));
    ASSERT_EQ(SendAsync(Message(50, 2), 7), STATUS_SUCCESS);
    ASSERT_EQ(bus.InFlight(kTx), 2u);
    bus.Complete(kTx, 100);
    bus.Complete(kTx, 50);
    EXPECT_EQ(sync.get(), STATUS_SUCCESS);
    ASSERT_TRUE(pcieiotest::WaitUntil([&] { return SentCount() == 1; }));
    EXPECT_EQ(Seen().sent[0], (std::pair<ULONG_PTR, NTSTATUS>{7, STATUS_SUCCESS}));

    Arrive(Message(10));  // nobody receives yet: dropped, its buffer posted again
    // All 24 receive buffers being posted again shows that the early message has been dealt with;
    // registering sooner could let it reach OnReceive and upset the count of 2.
    ASSERT_TRUE(pcieiotest::WaitUntil([&] { return bus.InFlight(kRx) == ZNET_FLTR_SEND_DESCRIPTORS; }));
    ASSERT_EQ(mbim.RegisterReceive(device_, OnReceive, nullptr), STATUS_SUCCESS);
    // The refused null must leave OnReceive registered, which the two messages that follow
    // confirm.
    EXPECT_EQ(mbim.RegisterReceive(device_, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    Arrive(Message(16, 3));
    Arrive(Message(ZNET_FLTR_MAX_MESSAGE, 4));
    ASSERT_TRUE(pcieiotest::WaitUntil([&] {
        std::lock_guard lock(Seen().mutex);
        return Seen().received.size() == 2;
    }));
    EXPECT_EQ(Seen().received[0], Message(16, 3));
    EXPECT_EQ(Seen().received[1], Message(ZNET_FLTR_MAX_MESSAGE, 4));
}

TEST_F(Mbim, TwentyFourSendsAtMostAndAStopCancelsEachOnce) {
    // Takes every descriptor, with tags 1 to 24; tag 25 then has to be refused, and tag 26 gets
    // the descriptor freed by the one completion.
    for (ULONG_PTR i = 1; i <= ZNET_FLTR_SEND_DESCRIPTORS; ++i) ASSERT_EQ(SendAsync(Message(8), i), STATUS_SUCCESS);
    EXPECT_EQ(SendAsync(Message(8), 25), STATUS_REQUEST_NOT_ACCEPTED);
    EXPECT_EQ(FreeDescriptors(), 0u);
    bus.Complete(kTx, 8);
    ASSERT_TRUE(pcieiotest::WaitUntil([&] { return SentCount() == 1; }));
    EXPECT_EQ(SendAsync(Message(8), 26), STATUS_SUCCESS);

    EXPECT_EQ(mbim.Control(device_, ZNET_FLTR_CONTROL_STOP), STATUS_SUCCESS);
    EXPECT_FALSE(Started());
    // One completed and 24 cancelled make 25 entries: 24 first sends and tag 26.
    ASSERT_TRUE(pcieiotest::WaitUntil([&] { return SentCount() == 25; }));
    std::vector<ULONG_PTR> cancelled;
    for (const auto& [tag, status] : Seen().sent)
        if (status == STATUS_CANCELLED) cancelled.push_back(tag);
    EXPECT_EQ(cancelled.size(), 24u);
    // A refused send must not call its routine, so tag 25 appears nowhere.
    EXPECT_EQ(std::count(cancelled.begin(), cancelled.end(), 25), 0);
    EXPECT_EQ(FreeDescriptors(), ZNET_FLTR_SEND_DESCRIPTORS);
    // Stopped: refused, and the descriptor stays free.
    EXPECT_EQ(SendAsync(Message(8), 27), STATUS_REQUEST_NOT_ACCEPTED);
    EXPECT_EQ(FreeDescriptors(), ZNET_FLTR_SEND_DESCRIPTORS);
    EXPECT_EQ(mbim.Control(device_, ZNET_FLTR_CONTROL_STOP), STATUS_SUCCESS);  // not started: nothing to do
}

// 5000 bytes exceed the 4096 limit. Both kinds of send must give back the descriptor they took,
// and nothing may reach the bus driver.
TEST_F(Mbim, ASendTooLongForOneBufferIsRefusedAndItsDescriptorReturns) {
    auto bytes = Message(5000);
    EXPECT_EQ(mbim.SendSync(device_, bytes.data(), 5000, 5), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(SendAsync(bytes, 1), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(FreeDescriptors(), ZNET_FLTR_SEND_DESCRIPTORS);
    EXPECT_EQ(bus.QueuedTotal(kTx), 0u);
}

TEST_F(Mbim, ASynchronousSendWithoutTimeReturnsAtOnceAndItsBufferComesBackLater) {
    auto bytes = Message(20);
    const size_t free = TxFree();
    // STATUS_TIMEOUT counts as success for NT_SUCCESS, so the exact value is compared.
    EXPECT_EQ(mbim.SendSync(device_, bytes.data(), 20, 0), STATUS_TIMEOUT);
    // The transfer outlives the call that sent it: its buffer belongs to the bus driver until the
    // completion and only then returns to the free list.
    EXPECT_EQ(TxFree(), free - 1);
    bus.Complete(kTx, 20);
    EXPECT_TRUE(pcieiotest::WaitUntil([&] { return TxFree() == free; }));
}

TEST_F(Mbim, ControlCodesAndDeviceStatus) {
    ASSERT_EQ(mbim.RegisterNotification(device_, OnNotify, nullptr), STATUS_SUCCESS);
    // Numbers from the gaps between the valid codes, and one beyond the last.
    for (ULONG code : {1u, 3u, 4u, 7u, 9u}) EXPECT_EQ(mbim.Control(device_, code), STATUS_UNSUCCESSFUL) << code;
    EXPECT_EQ(mbim.Control(nullptr, ZNET_FLTR_CONTROL_ENABLE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(mbim.Control(device_, ZNET_FLTR_CONTROL_ENABLE), STATUS_SUCCESS);
    EXPECT_EQ(mbim.Control(device_, ZNET_FLTR_CONTROL_DISABLE), STATUS_SUCCESS);
    ASSERT_TRUE(pcieiotest::WaitUntil([&] { return NotifiedCount() == 2; }));
    std::vector<ULONG> types;
    for (const auto& n : Seen().notified) types.push_back(n.type);
    std::sort(types.begin(), types.end());  // work items are not ordered
    EXPECT_EQ(types, (std::vector<ULONG>{ZNET_FLTR_NOTIFY_ENABLED, ZNET_FLTR_NOTIFY_DISABLED}));
    EXPECT_EQ(mbim.Control(device_, ZNET_FLTR_CONTROL_HOLD), STATUS_SUCCESS);
    EXPECT_EQ(ZNetFltrReadFlag(&Context()->Hold), 1);
    EXPECT_EQ(mbim.Control(device_, ZNET_FLTR_CONTROL_RELEASE), STATUS_SUCCESS);
    EXPECT_EQ(ZNetFltrReadFlag(&Context()->Hold), 0);

    ZNET_FLTR_DEVICE_STATUS status = {};
    EXPECT_EQ(mbim.GetDeviceStatus(device_, nullptr), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(mbim.GetDeviceStatus(device_, &status), STATUS_SUCCESS);
    EXPECT_EQ(status.Version, 1u);
    EXPECT_EQ(status.Size, 16u);
    EXPECT_EQ(status.State, ZNET_FLTR_STATE_MISSION_MODE);
    // Changes the environment without announcing it: GetDeviceStatus has to ask for the current
    // one and not rely on the last announcement.
    bus.SetEnvironment(MHI_EE_SBL);
    ASSERT_EQ(mbim.GetDeviceStatus(device_, &status), STATUS_SUCCESS);
    EXPECT_EQ(status.State, ZNET_FLTR_STATE_NOT_READY);
}

TEST_F(Mbim, MissionModeEndingStopsOnceAndNotifiesOnce) {
    ASSERT_EQ(mbim.RegisterNotification(device_, OnNotify, nullptr), STATUS_SUCCESS);
    // The count taken before the announcement, as starting the stack may already have caused
    // resets.
    const ULONG resets = bus.Resets(kRx);
    Announce(MHI_EE_ERROR);
    EXPECT_FALSE(Started());
    ASSERT_TRUE(pcieiotest::WaitUntil([&] { return NotifiedCount() == 1; }));
    // Mission mode alone does not restart the channels, and since they are still stopped, the
    // later announcements have nothing left to stop or to report.
    Announce(MHI_EE_AMSS);  // back without a power transition: still stopped
    EXPECT_FALSE(Started());
    Announce(MHI_EE_EDL);
    Announce(MHI_EE_ERROR);
    // Gives a wrong second notification time to arrive before the count is checked.
    plat::pnp::WaitIdle();
    EXPECT_EQ(NotifiedCount(), 1u);
    EXPECT_EQ(bus.Resets(kRx), resets);  // outside mission mode the stop is local
    const Notified n = Seen().notified[0];
    EXPECT_EQ(n.type, ZNET_FLTR_NOTIFY_DEVICE_STATUS);
    EXPECT_EQ(n.status.Version, 1u);
    EXPECT_EQ(n.status.Size, 16u);
    EXPECT_EQ(n.status.Reserved, 0u);
    EXPECT_EQ(n.status.State, ZNET_FLTR_STATE_NOT_READY);
}

// Each case sends the system to S3 and back. Unheld channels stop on the way down, with one reset
// of the receive channel, and start again only if the modem is in mission mode; held ones stay
// started and are not reset.
TEST_F(Mbim, HoldKeepsTheChannelsAcrossAD3CycleAndARestartNeedsMissionMode) {
    struct Case {
        const char* name;
        bool held;
        ULONG ee;  // where the modem is at the return to D0
        bool startedAfter;
    };
    const Case cases[] = {{"not held", false, MHI_EE_AMSS, true},
                          {"held", true, MHI_EE_AMSS, true},
                          {"not held, modem elsewhere", false, MHI_EE_SBL, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case uses the stack that SetUp started; later ones start their own, since each
        // pass ends with a stop.
        if (device_ == nullptr) {
            ASSERT_TRUE(Start());
        }
        if (c.held) {
            EXPECT_EQ(mbim.Control(device_, ZNET_FLTR_CONTROL_HOLD), STATUS_SUCCESS);
        }
        // Taken anew in each pass, because the fake bus lives through all three cases and its
        // count goes on growing.
        const ULONG resets = bus.Resets(kRx);
        plat::pnp::SleepSystem(PowerSystemSleeping3);
        plat::pnp::WaitIdle();
        EXPECT_EQ(Started(), c.held);
        // Set while the system sleeps, so the stop has already run in mission mode and only the
        // return to D0 sees the new environment.
        bus.SetEnvironment(c.ee);
        plat::pnp::WakeSystem();
        plat::pnp::WaitIdle();
        EXPECT_EQ(Started(), c.startedAfter);
        EXPECT_EQ(bus.Resets(kRx), c.held ? resets : resets + 1);
        // Back to mission mode, which the next pass needs for its start.
        bus.SetEnvironment(MHI_EE_AMSS);
        Stop();
        device_ = nullptr;
    }
}

// The power policy owner above the filter idles the stack to D1 after 20 ms
// and keeps it in D0 while a caller holds it there.
WDFDEVICE g_idleOwner = nullptr;
NTSTATUS IdleToD1DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, [](WDFDRIVER, PWDFDEVICE_INIT init) {
        WDFDEVICE device;
        NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
        if (!NT_SUCCESS(status)) return status;
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
        // IdleCannotWakeFromS0: the device does not wake itself, so it returns to D0 when the
        // driver asks for it, as the test does with WdfDeviceStopIdle.
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
        idle.DxState = PowerDeviceD1;
        idle.IdleTimeout = 20;
        // Kept for the test, which has to hold and release D0 on the device that owns the power
        // policy.
        g_idleOwner = device;
        return WdfDeviceAssignS0IdleSettings(device, &idle);
    });
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

// D1 is light: the channels stay as they are on the way down and back.
TEST_F(Mbim, D1NeitherStopsNorStartsTheChannels) {
    // SetUp has started the stack under the ordinary upper driver, which must go before the idling
    // one can take its place.
    Stop();
    ASSERT_TRUE(Start(IdleToD1DriverEntry));
    ASSERT_TRUE(pcieiotest::WaitUntil([&] { return plat::pnp::PowerState(node_) == PowerDeviceD1; }));
    const ULONG resets = bus.Resets(kRx);
    const ULONG queued = bus.QueuedTotal(kRx);
    EXPECT_TRUE(Started());
    // TRUE makes the call wait until the device is in D0, so the state can be checked straight
    // after it.
    ASSERT_EQ(WdfDeviceStopIdle(g_idleOwner, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(plat::pnp::PowerState(node_), PowerDeviceD0);
    EXPECT_TRUE(Started());
    EXPECT_EQ(bus.Resets(kRx), resets);
    EXPECT_EQ(bus.QueuedTotal(kRx), queued);  // no start: no receive buffers posted anew
    // Pairs with WdfDeviceStopIdle; without it the reference would keep the device in D0.
    WdfDeviceResumeIdle(g_idleOwner);
}

TEST_F(Mbim, EveryDeviceControlReachingTheFilterSucceedsWithoutData) {
    for (ULONG code : {0x22000u, 0x12410u, 0xdeadbeefu}) {
        std::uint8_t out[16] = {};
        // Starts at 99 so that the 0 expected below can only come from the completed request.
        size_t information = 99;
        EXPECT_EQ(plat::pnp::SendIoControl(node_, code, out, sizeof out, out, sizeof out, &information), STATUS_SUCCESS);
        EXPECT_EQ(information, 0u);
    }
}

using Release = FilterTest;

// Prepare-hardware fails in the open; release-hardware then finds no client.
TEST_F(Release, WithoutAClientSucceeds) {
    // Refusing channel 12 makes the start fail; the fixture's TearDown then still has to shut the
    // stack down cleanly.
    bus.refuseOpenOf = kTx;
    EXPECT_FALSE(Start());
}

}  // namespace
}  // namespace znetfltrtest
