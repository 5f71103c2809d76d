// The mobile broadband extension at the device level, played from the host
// side against a small driver linked into the test: requests pend until the
// driver completes them, once; completions are checked against their
// buffers; the device-init configuration is required; what the driver tells
// the extension is recorded.
#include "../../pnp/tests/fake_bus.h"

#include <plat/clock.h>
#include <plat/fault.h>
#include <plat/mbbcx.h>
#include <plat/netadapter.h>
#include <plat/pool.h>
#include <plat/registry.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

namespace {

// Times count units of 100 nanoseconds, so 10,000,000 make one second. A negative value given to a
// kernel wait is relative to now.
constexpr std::int64_t kSecond = 10'000'000;

// What the test driver does; set before the node starts.
struct DriverScript {
    bool configureNet = true;
    bool configureMbb = true;
    // Driver callbacks add to `held` on their own threads while the test thread takes requests
    // out, so both sides lock around it.
    std::mutex lock;
    std::vector<MBBREQUEST> held;  // requests the driver keeps until the test completes them
    KEVENT heldEvent;
    // Stays STATUS_PENDING until DeviceAdd has called MbbDeviceInitialize, so a test can tell a
    // refused initialization from one that was never tried.
    NTSTATUS initializeStatus = STATUS_PENDING;
    std::function<NTSTATUS(WDFDEVICE, NETADAPTER_INIT*)> createAdapter;
    int adapterCleanups = 0;
};
// The driver callbacks are plain functions with no parameter for test state, so they reach the
// running test through this pointer.
DriverScript* script = nullptr;

// Keeping the handle and returning without completing it is what leaves a request pending. The
// event is set after the lock is released, so the test thread it wakes does not run straight into
// a held lock.
void Hold(MBBREQUEST request) {
    {
        std::lock_guard guard(script->lock);
        script->held.push_back(request);
    }
    KeSetEvent(&script->heldEvent, 0, FALSE);
}
void EvtSend(WDFDEVICE, MBBREQUEST request) { Hold(request); }
void EvtReceive(WDFDEVICE, MBBREQUEST request) { Hold(request); }
void EvtSessionData(WDFDEVICE, DSS_SESSION_ID, WDFMEMORY) {}
NTSTATUS EvtCreateAdapter(WDFDEVICE device, NETADAPTER_INIT* init) {
    return script->createAdapter ? script->createAdapter(device, init) : STATUS_NOT_SUPPORTED;
}

// Both init configurations have to come before WdfDeviceCreate, which takes over `init`, and
// MbbDeviceInitialize needs the created device. Its failure is returned to the framework, so the
// device does not start; clearing one of the script's switches provokes exactly that.
NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    if (script->configureNet) {
        EXPECT_EQ(NetDeviceInitConfig(init), STATUS_SUCCESS);
    }
    if (script->configureMbb) {
        EXPECT_EQ(MbbDeviceInitConfig(init), STATUS_SUCCESS);
    }
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) return status;
    MBB_DEVICE_CONFIG config;
    MBB_DEVICE_CONFIG_INIT(&config, EvtSend, EvtReceive, EvtSessionData, EvtCreateAdapter);
    script->initializeStatus = MbbDeviceInitialize(device, &config);
    if (!NT_SUCCESS(script->initializeStatus)) return script->initializeStatus;
    MBB_DEVICE_MBIM_PARAMETERS parameters;
    MBB_DEVICE_MBIM_PARAMETERS_INIT(&parameters, MbbMbimVersion1_0, 4096, MbbMbimExtendedVersion1_0);
    MbbDeviceSetMbimParameters(device, &parameters);
    return STATUS_SUCCESS;
}

NTSTATUS EntryForTests(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

class MbbCxTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Taking the faults also empties the record, so the counts a test checks start from zero
        // whatever ran before it.
        plat::fault::Take();
        poolBefore_ = plat::pool::Total().allocations;
        script = &script_;
        KeInitializeEvent(&script_.heldEvent, SynchronizationEvent, FALSE);
        plat::pnp::RegisterBuiltinDriver("mbbtest", EntryForTests, u"MBBTEST");
    }
    // Shutdown comes first because removing devices still runs callbacks such as
    // EvtAdapterCleanup, which use `script`; the pointer is therefore cleared last. The pool is
    // compared once nodes and drivers are gone, so an allocation that outlives them fails the
    // test.
    void TearDown() override {
        plat::pnp::Shutdown();
        plat::pnp::ClearDrivers();
        EXPECT_EQ(plat::pool::Total().allocations, poolBefore_) << plat::pool::Report();
        plat::registry::Clear();
        script = nullptr;
    }
    WDFDEVICE Start() {
        node_ = plat::pnp::CreateNode(nullptr, "ROOT\\MBBTEST\\0", std::make_shared<FakeBus>(u"ROOT\\MBBTEST"));
        plat::pnp::WaitIdle();
        return plat::mbbcx::DeviceOn(node_);
    }
    // The next request the driver was given, once it was (NULL after a minute of platform time).
    MBBREQUEST NextHeld() {
        // The list is checked before each wait because the event holds only one signal. Two
        // requests that arrive together set it once, and the second is found here without waiting.
        // A request found that way can leave the event set; the next call then wakes at once,
        // finds nothing and waits again.
        for (;;) {
            {
                std::lock_guard guard(script_.lock);
                if (!script_.held.empty()) {
                    MBBREQUEST request = script_.held.front();
                    script_.held.erase(script_.held.begin());
                    return request;
                }
            }
            LARGE_INTEGER wait;
            wait.QuadPart = -60 * kSecond;
            if (KeWaitForSingleObject(&script_.heldEvent, Executive, KernelMode, FALSE, &wait) == STATUS_TIMEOUT)
                return nullptr;
        }
    }

    DriverScript script_;
    plat::pnp::Node* node_ = nullptr;
    std::uint64_t poolBefore_ = 0;
};

TEST_F(MbbCxTest, ASendPendsUntilTheDriverCompletesItOnce) {
    WDFDEVICE device = Start();
    ASSERT_NE(device, nullptr);
    const std::vector<std::uint8_t> fragment = {1, 0, 0, 0, 16, 0, 0, 0, 7, 0, 0, 0, 0, 16, 0, 0};
    NTSTATUS sent = STATUS_PENDING;
    // SendFragment blocks until the request is completed, so it gets a thread of its own while the
    // test thread plays the driver.
    std::thread host([&] { sent = plat::mbbcx::SendFragment(device, fragment, 60 * kSecond); });
    MBBREQUEST request = NextHeld();
    ASSERT_NE(request, nullptr);
    size_t size = 0;
    auto* bytes = static_cast<std::uint8_t*>(MbbRequestGetBuffer(request, &size));
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + size), fragment);
    EXPECT_EQ(sent, STATUS_PENDING);
    // A completion status unlike STATUS_TIMEOUT, which SendFragment returns when its own wait runs
    // out, so the value seen after the join can only have come from the driver.
    MbbRequestComplete(request, STATUS_IO_TIMEOUT);
    host.join();
    EXPECT_EQ(sent, STATUS_IO_TIMEOUT);
    EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});

    MbbRequestComplete(request, STATUS_SUCCESS);  // twice: the extension refuses it
    EXPECT_EQ(plat::fault::Take().size(), 1u);
}

TEST_F(MbbCxTest, AReceiveReturnsWhatTheDriverReportsWithinItsBuffer) {
    WDFDEVICE device = Start();
    ASSERT_NE(device, nullptr);
    struct Case {
        size_t reported;
        size_t expected;
        size_t faults;
    };
    // The buffer has 8 bytes. A report of 3 gives the host 3 bytes; a report of 9 is cut to 8 and
    // recorded as one fault, while the request still succeeds.
    for (const Case c : {Case{3, 3, 0}, Case{9, 8, 1}}) {
        plat::mbbcx::Received received;
        std::thread host([&] { received = plat::mbbcx::ReceiveFragment(device, 8, 60 * kSecond); });
        MBBREQUEST request = NextHeld();
        ASSERT_NE(request, nullptr);
        size_t room = 0;
        auto* buffer = static_cast<std::uint8_t*>(MbbRequestGetBuffer(request, &room));
        ASSERT_EQ(room, 8u);
        for (size_t i = 0; i < room; ++i) buffer[i] = static_cast<std::uint8_t>(0xA0 + i);
        MbbRequestCompleteWithInformation(request, STATUS_SUCCESS, c.reported);
        host.join();
        EXPECT_EQ(received.status, STATUS_SUCCESS);
        EXPECT_EQ(received.bytes.size(), c.expected);
        EXPECT_EQ(received.bytes.front(), 0xA0);
        EXPECT_EQ(plat::fault::Take().size(), c.faults) << c.reported;
    }
}

TEST_F(MbbCxTest, ARequestNeverCompletedTimesOutAndIsReleasedWithTheDevice) {
    WDFDEVICE device = Start();
    ASSERT_NE(device, nullptr);
    // 10,000 units are one millisecond. The driver only holds the request, so the wait is certain
    // to run out.
    EXPECT_EQ(plat::mbbcx::SendFragment(device, std::vector<std::uint8_t>(16), 10'000), STATUS_TIMEOUT);
    // The driver still has the request after the host gave up, and the test never completes it.
    // Removing the node has to release it, or the pool comparison in TearDown fails.
    ASSERT_NE(NextHeld(), nullptr);
    plat::pnp::RemoveNode(node_);
    plat::pnp::WaitIdle();
    EXPECT_EQ(plat::mbbcx::DeviceOn(node_), nullptr);
    EXPECT_EQ(plat::mbbcx::SendFragment(device, std::vector<std::uint8_t>(16), kSecond), STATUS_NO_SUCH_DEVICE);
}

TEST_F(MbbCxTest, ResponsesAndSettingsAreRecorded) {
    WDFDEVICE device = Start();
    ASSERT_NE(device, nullptr);
    const auto settings = plat::mbbcx::DeviceSettings(device);
    ASSERT_TRUE(settings.mbimParameters.has_value());
    EXPECT_EQ(settings.mbimParameters->MaximumFragmentSize, 4096u);
    EXPECT_FALSE(settings.wakeCapabilities.has_value());

    std::thread driver([&] {
        for (int i = 0; i < 3; ++i) MbbDeviceResponseAvailable(device);
    });
    EXPECT_TRUE(plat::mbbcx::WaitResponsesAvailable(device, 3, 60 * kSecond));
    driver.join();
    // Waiting for three responses does not use them up: the count is still 3 afterwards.
    EXPECT_EQ(plat::mbbcx::ResponsesAvailable(device), 3u);
}

TEST_F(MbbCxTest, InitializingNeedsTheDeviceInitConfiguration) {
    for (bool net : {false, true}) {
        // Each pass leaves out exactly one of the two configurations: first the net one, then the
        // mobile broadband one.
        script_.configureNet = net;
        script_.configureMbb = !net;
        // Reset for each pass, or the failure kept from the first could pass for the result of the
        // second.
        script_.initializeStatus = STATUS_PENDING;
        Start();
        EXPECT_EQ(script_.initializeStatus, STATUS_INVALID_DEVICE_STATE);
        EXPECT_FALSE(plat::pnp::IsStarted(node_));
        EXPECT_EQ(plat::fault::Take().size(), 1u);
        // The next pass creates a node with the same instance path, so this one has to be gone
        // first.
        plat::pnp::Shutdown();
    }
}

// A small adapter: its queues are never asked for here.
NTSTATUS EvtCreateTxQueue(NETADAPTER, NETTXQUEUE_INIT*) { return STATUS_NOT_SUPPORTED; }
NTSTATUS EvtCreateRxQueue(NETADAPTER, NETRXQUEUE_INIT*) { return STATUS_NOT_SUPPORTED; }
void EvtAdapterCleanup(WDFOBJECT) { ++script->adapterCleanups; }
void EvtReturnRxBuffer(NETADAPTER, NET_FRAGMENT_RETURN_CONTEXT_HANDLE) {}

// Datapath callbacks and attributes go in before the adapter is created; capabilities follow, and
// MbbAdapterInitialize comes before the start. With `declare` false it stops after the creation
// and leaves the caller an adapter without capabilities. A failing step's status is returned and
// the adapter is not deleted here.
NTSTATUS CreateSmallAdapter(NETADAPTER_INIT* init, NETADAPTER* adapter, bool declare) {
    NET_ADAPTER_DATAPATH_CALLBACKS datapath;
    NET_ADAPTER_DATAPATH_CALLBACKS_INIT(&datapath, EvtCreateTxQueue, EvtCreateRxQueue);
    NetAdapterInitSetDatapathCallbacks(init, &datapath);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = EvtAdapterCleanup;
    NTSTATUS status = NetAdapterCreate(init, &attributes, adapter);
    if (!NT_SUCCESS(status) || !declare) return status;
    NET_ADAPTER_LINK_LAYER_CAPABILITIES link;
    NET_ADAPTER_LINK_LAYER_CAPABILITIES_INIT(&link, 1000, 1000);
    NetAdapterSetLinkLayerCapabilities(*adapter, &link);
    NET_ADAPTER_TX_CAPABILITIES tx;
    NET_ADAPTER_TX_CAPABILITIES_INIT(&tx, 1);
    NET_ADAPTER_RX_CAPABILITIES rx;
    NET_ADAPTER_RX_CAPABILITIES_INIT_DRIVER_MANAGED(&rx, EvtReturnRxBuffer, 1536, 1);
    NetAdapterSetDataPathCapabilities(*adapter, &tx, &rx);
    status = MbbAdapterInitialize(*adapter);
    return NT_SUCCESS(status) ? NetAdapterStart(*adapter) : status;
}

TEST_F(MbbCxTest, AdaptersAreObjectsOfTheirDeviceAndFailedOnesAreDeleted) {
    struct Case {
        bool declare;
        NTSTATUS driverStatus;  // what the driver returns after its own steps succeeded
        NTSTATUS expected;
        bool alive;
    };
    const Case cases[] = {
        {true, STATUS_SUCCESS, STATUS_SUCCESS, true},
        {true, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, false},   // deleted by the extension
        {false, STATUS_SUCCESS, STATUS_INVALID_DEVICE_STATE, false},  // started without capabilities
    };
    WDFDEVICE device = Start();
    ASSERT_NE(device, nullptr);
    int alive = 0;
    for (const Case& c : cases) {
        script_.createAdapter = [&](WDFDEVICE, NETADAPTER_INIT* init) {
            NETADAPTER adapter = nullptr;
            NTSTATUS status = CreateSmallAdapter(init, &adapter, c.declare);
            if (!c.declare && NT_SUCCESS(status)) status = NetAdapterStart(adapter);
            // An error from the driver's own steps is passed on first. Otherwise the case's status
            // is returned, which in the second case reports failure for an adapter that has
            // already started.
            return NT_SUCCESS(status) ? c.driverStatus : status;
        };
        const int cleanupsBefore = script_.adapterCleanups;
        const auto outcome = plat::mbbcx::CreateAdapter(device, 5);
        EXPECT_EQ(outcome.status, c.expected);
        alive += c.alive;
        EXPECT_EQ(plat::netadapter::AdaptersOf(device).size(), static_cast<size_t>(alive));
        // A failed creation must clean up its adapter before CreateAdapter returns. Over the three
        // cases the count grows by 0, 1 and 1 while one adapter stays alive.
        EXPECT_EQ(script_.adapterCleanups - cleanupsBefore, c.alive ? 0 : 1);
        if (c.alive) {
            EXPECT_EQ(MbbAdapterGetSessionId(outcome.adapter), 5u);
            EXPECT_TRUE(plat::netadapter::View(outcome.adapter)->started);
        }
    }
    EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
    plat::pnp::RemoveNode(node_);  // the adapter goes with its device
    plat::pnp::WaitIdle();
    // Two failed adapters were cleaned up in the loop, and the surviving one is the third.
    EXPECT_EQ(script_.adapterCleanups, 3);
}

TEST_F(MbbCxTest, DeclarationsAfterTheStartAndAReusedInitAreCaughtFaults) {
    WDFDEVICE device = Start();
    ASSERT_NE(device, nullptr);
    NETADAPTER started = nullptr;
    script_.createAdapter = [&](WDFDEVICE, NETADAPTER_INIT* init) {
        NTSTATUS status = CreateSmallAdapter(init, &started, true);
        NETADAPTER second = nullptr;
        // The first creation used up `init`, so a second one with it is refused and leaves the
        // first of the two faults counted below.
        EXPECT_EQ(NetAdapterCreate(init, WDF_NO_OBJECT_ATTRIBUTES, &second), STATUS_INVALID_DEVICE_STATE);
        return status;
    };
    ASSERT_EQ(plat::mbbcx::CreateAdapter(device, 0).status, STATUS_SUCCESS);
    NET_ADAPTER_LINK_LAYER_CAPABILITIES link;
    NET_ADAPTER_LINK_LAYER_CAPABILITIES_INIT(&link, 1, 1);
    NetAdapterSetLinkLayerCapabilities(started, &link);
    // The late declaration of speed 1 was the second fault and changed nothing: the 1000 from
    // CreateSmallAdapter still stands.
    EXPECT_EQ(plat::netadapter::View(started)->linkLayer->MaxTxLinkSpeed, 1000u);
    EXPECT_EQ(plat::fault::Take().size(), 2u);
    plat::mbbcx::DeleteAdapter(started);
    EXPECT_FALSE(plat::netadapter::View(started).has_value());
    EXPECT_EQ(MbbAdapterGetSessionId(started), 0u);  // gone: a caught fault
    EXPECT_EQ(plat::fault::Take().size(), 1u);
}

}  // namespace
