// Packet queues, played from the host side against a small driver linked
// into the test: queues come at the end of each power-up and go (stopped,
// cancelled, drained, deleted) after the arming and before D0 exit; one
// queue's callbacks never overlap while the host posts and the driver
// notifies from other threads; receive buffers come back at once or when
// the host lets go; what breaks the ring contract is a caught fault and is
// not passed on.
#include "../../pnp/tests/fake_bus.h"

#include <plat/clock.h>
#include <plat/fault.h>
#include <plat/mbbcx.h>
#include <plat/netadapter.h>
#include <plat/pool.h>
#include <plat/registry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr std::int64_t kSecond = 10'000'000;
constexpr std::int64_t kWait = 120 * kSecond;  // hang guard only
// Used both as the device's idle timeout and as the step by which tests advance the clock, so one
// step is enough to let an unused device idle out.
constexpr ULONG kIdleMs = 1000;

using Bytes = std::vector<std::uint8_t>;

// BeginPastEnd is acted out in TxAdvance, the offset and missing context cases in RxAdvance. No
// callback looks at ContextIndicatedTwice; the test brings it about itself by queueing one frame
// twice.
enum class Misstep { None, BeginPastEnd, OffsetPastCapacity, NoReturnContext, ContextIndicatedTwice };

// Kept as the context of each queue object and filled in by CreateQueue. The extension handles
// belong to the one queue they were queried from, so callbacks take them from here.
struct TEST_QUEUE {
    bool rx;
    ULONG id;
    NET_EXTENSION address;
    NET_EXTENSION returnContext;
    NET_EXTENSION checksum;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TEST_QUEUE, TestQueueGet)

// What the test driver does and saw.
struct QueueDriver {
    bool checksum = false;
    ULONG scalingQueues = 0;  // 0: no receive scaling
    // Atomic because the test thread sets it while queue callbacks read it on other threads.
    std::atomic<Misstep> misstep{Misstep::None};
    std::atomic<bool> holdTx{false};

    // The callbacks take this lock before they touch the containers below, because queues run on
    // other threads than the test.
    std::mutex lock;
    std::vector<std::string> calls;
    // `pending`, `returned` and the return contexts all point at these elements. A list keeps them
    // in place as it grows, and no element is erased while the test runs.
    std::list<Bytes> frames;          // receive buffers the driver owns (stable addresses)
    std::deque<Bytes*> pending;       // frames waiting for RX queue 0
    std::vector<Bytes*> returned;     // buffers the host gave back
    std::vector<Bytes> sent;          // transmit packets as the driver read them
    std::vector<UCHAR> sentL4Checksum;
    std::vector<ULONG> indirection;   // RX queue ids per entry, as last set
    std::vector<ULONG> previewed;     // wake pattern ids offered to the preview
    // Set when the host arms the receive queue and cleared by whoever sends the notification, so
    // one arming leads to at most one notification from Receive.
    std::atomic<bool> rxArmed{false};
    NETPACKETQUEUE rxQueue = nullptr;
    // Indexed by direction, 0 for transmit and 1 for receive, not by queue id. Receive queues
    // share a counter, so `overlaps` says something about a single queue only when there is one
    // receive queue, as in the test that checks it.
    std::atomic<int> inside[2]{};
    std::atomic<int> overlaps{0};
    KEVENT recorded;  // synchronisation: a call was recorded
};
QueueDriver* driver = nullptr;

// The order of `calls` is what the tests compare, so callbacks on different threads append under
// one lock. The event is set afterwards to wake WaitFor.
void Record(std::string call) {
    {
        std::lock_guard guard(driver->lock);
        driver->calls.push_back(std::move(call));
    }
    KeSetEvent(&driver->recorded, 0, FALSE);
}
// Reads the queue's context, so it gives the right name only after CreateQueue has set `rx` and
// `id`.
std::string Name(NETPACKETQUEUE queue) {
    const TEST_QUEUE* q = TestQueueGet(queue);
    return (q->rx ? "rx" : "tx") + std::to_string(q->id);
}

// Marks a queue callback's run; a second one at the same time is an overlap.
class Inside {
public:
    explicit Inside(NETPACKETQUEUE queue) : count_(driver->inside[TestQueueGet(queue)->rx]) {
        // fetch_add returns the count before this entry, so anything but 0 means another callback
        // is still running. The yield that follows gives a second one a better chance to show
        // itself.
        if (count_.fetch_add(1) != 0) ++driver->overlaps;
        std::this_thread::yield();
    }
    ~Inside() { count_.fetch_sub(1); }

private:
    std::atomic<int>& count_;
};

// Joins the fragments of each posted packet into one byte string, stores it, and then gives the
// whole range back to the host by moving the begin indices up to the end.
void TxAdvance(NETPACKETQUEUE queue) {
    Inside inside(queue);
    if (driver->holdTx) return;
    const TEST_QUEUE* q = TestQueueGet(queue);
    const NET_RING_COLLECTION* rings = NetTxQueueGetRingCollection(queue);
    NET_RING* packets = NetRingCollectionGetPacketRing(rings);
    NET_RING* fragments = NetRingCollectionGetFragmentRing(rings);
    // Indices wrap, so the loop compares with != and not <. In a ring of 16 with BeginIndex 14 and
    // EndIndex 2 it visits 14, 15, 0 and 1.
    for (ULONG i = packets->BeginIndex; i != packets->EndIndex; i = NetRingIncrementIndex(packets, i)) {
        const NET_PACKET* packet = NetRingGetPacketAtIndex(packets, i);
        Bytes bytes;
        for (ULONG k = 0; k < packet->FragmentCount; ++k) {
            // A packet's fragments may wrap as well: in a ring of 16, a packet starting at 15 has
            // its second fragment at index 0.
            const ULONG f = NetRingAdvanceIndex(fragments, packet->FragmentIndex, k);
            const NET_FRAGMENT* fragment = NetRingGetFragmentAtIndex(fragments, f);
            const auto* base = static_cast<const std::uint8_t*>(NetExtensionGetFragmentVirtualAddress(&q->address, f)->VirtualAddress);
            bytes.insert(bytes.end(), base + fragment->Offset, base + fragment->Offset + fragment->ValidLength);
        }
        std::lock_guard guard(driver->lock);
        driver->sent.push_back(std::move(bytes));
        // The extension may be read only when the queue has it, which depends on whether the
        // adapter declared checksum offload.
        if (q->checksum.Enabled) driver->sentL4Checksum.push_back(NetExtensionGetPacketChecksum(&q->checksum, i)->Layer4);
    }
    // Needs at least one posted packet, so that there is something to return wrongly. With
    // EndIndex 1, BeginIndex becomes 3, outside the range the host handed over.
    if (driver->misstep == Misstep::BeginPastEnd && packets->BeginIndex != packets->EndIndex) {
        packets->BeginIndex = NetRingAdvanceIndex(packets, packets->EndIndex, 2);
        // Cleared so that the next call returns the packet properly; the breach test waits for
        // that.
        driver->misstep = Misstep::None;  // once
        return;
    }
    // Moving BeginIndex to EndIndex is what hands elements back. Both rings have to move, since
    // the fragments go back along with their packets.
    packets->BeginIndex = packets->NextIndex = packets->EndIndex;
    fragments->BeginIndex = fragments->NextIndex = fragments->EndIndex;
}

// Gives every element back without reading it, so cancelled packets do not show up in `sent`.
void TxCancel(NETPACKETQUEUE queue) {
    Inside inside(queue);
    Record("Cancel " + Name(queue));
    const NET_RING_COLLECTION* rings = NetTxQueueGetRingCollection(queue);
    for (NET_RING* ring : rings->Rings) ring->BeginIndex = ring->NextIndex = ring->EndIndex;
}

// Lends the waiting frames to the host, one fragment each.
void RxAdvance(NETPACKETQUEUE queue) {
    Inside inside(queue);
    const TEST_QUEUE* q = TestQueueGet(queue);
    const NET_RING_COLLECTION* rings = NetRxQueueGetRingCollection(queue);
    NET_RING* packets = NetRingCollectionGetPacketRing(rings);
    NET_RING* fragments = NetRingCollectionGetFragmentRing(rings);
    // Runs until either the host's empty fragments or the waiting frames are used up. Frames left
    // over stay in `pending` for a later call.
    while (fragments->BeginIndex != fragments->EndIndex) {
        Bytes* frame;
        {
            // Held only while a frame is taken, so that test threads can go on adding frames while
            // the ring is filled.
            std::lock_guard guard(driver->lock);
            if (driver->pending.empty()) break;
            frame = driver->pending.front();
            driver->pending.pop_front();
        }
        const ULONG f = fragments->BeginIndex;
        NET_FRAGMENT* fragment = NetRingGetFragmentAtIndex(fragments, f);
        NetExtensionGetFragmentVirtualAddress(&q->address, f)->VirtualAddress = frame->data();
        // The frame's own address serves as the return context. The host passes it back to
        // ReturnRxBuffer, which can then tell which buffer came home.
        NetExtensionGetFragmentReturnContext(&q->returnContext, f)->Handle =
            driver->misstep == Misstep::NoReturnContext ? nullptr : frame;
        // The breach test sends 3 bytes. With offset 8 the data would end at 11, above the
        // capacity of 3.
        fragment->Offset = driver->misstep == Misstep::OffsetPastCapacity ? 8 : 0;
        fragment->ValidLength = frame->size();
        fragment->Capacity = frame->size();
        NET_PACKET* packet = NetRingGetPacketAtIndex(packets, packets->BeginIndex);
        packet->FragmentIndex = f;
        packet->FragmentCount = 1;
        packet->Ignore = 0;
        if (q->checksum.Enabled) {
            NET_PACKET_CHECKSUM* checksum = NetExtensionGetPacketChecksum(&q->checksum, packets->BeginIndex);
            checksum->Layer3 = checksum->Layer4 = NetPacketRxChecksumEvaluationValid;
        }
        // The begin indices move only after fragment and packet are filled in, because moving them
        // passes the elements to the host.
        fragments->BeginIndex = NetRingIncrementIndex(fragments, f);
        packets->BeginIndex = NetRingIncrementIndex(packets, packets->BeginIndex);
    }
}

void RxCancel(NETPACKETQUEUE queue) {
    Inside inside(queue);
    Record("Cancel " + Name(queue));
    const NET_RING_COLLECTION* rings = NetRxQueueGetRingCollection(queue);
    NET_RING* packets = NetRingCollectionGetPacketRing(rings);
    // The remaining packets carry no data. They are marked to be ignored before the indices move,
    // so the host does not take them for received frames.
    for (ULONG i = packets->BeginIndex; i != packets->EndIndex; i = NetRingIncrementIndex(packets, i))
        NetRingGetPacketAtIndex(packets, i)->Ignore = 1;
    for (NET_RING* ring : rings->Rings) ring->BeginIndex = ring->EndIndex;
}

void SetNotification(NETPACKETQUEUE queue, BOOLEAN enabled) {
    Inside inside(queue);
    // The flag is set before the arming is recorded, so a test that has seen "Arm rx0" can count
    // on it having been set. Switching notifications off clears the flag but leaves no record.
    if (TestQueueGet(queue)->rx) driver->rxArmed = enabled != FALSE;
    if (enabled) Record("Arm " + Name(queue));
}
void Start(NETPACKETQUEUE queue) {
    Inside inside(queue);
    Record("Start " + Name(queue));
}
void Stop(NETPACKETQUEUE queue) {
    Inside inside(queue);
    Record("Stop " + Name(queue));
}
// The context is still readable during cleanup, which is why the queue can be named here.
void QueueCleanup(WDFOBJECT queue) { Record("Cleanup " + Name(static_cast<NETPACKETQUEUE>(queue))); }

// One lambda serves both directions and picks the matching query function. The return context is
// asked for on receive queues only; the checksum extension is always asked for, and users check
// `Enabled` before they read it.
void QueryExtensions(TEST_QUEUE* q, NETPACKETQUEUE queue) {
    const auto get = [&](const WCHAR* name, NET_EXTENSION_TYPE type, NET_EXTENSION* extension) {
        NET_EXTENSION_QUERY query;
        NET_EXTENSION_QUERY_INIT(&query, name, 1, type);
        if (q->rx) NetRxQueueGetExtension(queue, &query, extension);
        else NetTxQueueGetExtension(queue, &query, extension);
    };
    get(NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_NAME, NetExtensionTypeFragment, &q->address);
    if (q->rx) get(NET_FRAGMENT_EXTENSION_RETURN_CONTEXT_NAME, NetExtensionTypeFragment, &q->returnContext);
    get(NET_PACKET_EXTENSION_CHECKSUM_NAME, NetExtensionTypePacket, &q->checksum);
}

template <class Init>
NTSTATUS CreateQueue(Init* init, bool rx) {
    NET_PACKET_QUEUE_CONFIG config;
    // Both kinds of queue share the notification, start and stop callbacks. Only advance and
    // cancel differ, since they work on the ring contents.
    NET_PACKET_QUEUE_CONFIG_INIT(&config, rx ? RxAdvance : TxAdvance, SetNotification, rx ? RxCancel : TxCancel);
    config.EvtStart = Start;
    config.EvtStop = Stop;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TEST_QUEUE);
    attributes.EvtCleanupCallback = QueueCleanup;
    NETPACKETQUEUE queue = nullptr;
    ULONG id;
    NTSTATUS status;
    // Decided at compile time, because the two init types go to different functions and the branch
    // not taken would not compile.
    if constexpr (std::is_same_v<Init, NETRXQUEUE_INIT>) {
        // The id is read from `init` before the create call takes it.
        id = NetRxQueueInitGetQueueId(init);
        status = NetRxQueueCreate(init, &attributes, &config, &queue);
    } else {
        id = NetTxQueueInitGetQueueId(init);
        status = NetTxQueueCreate(init, &attributes, &config, &queue);
    }
    if (!NT_SUCCESS(status)) return status;
    // The context has to be filled before Record, because Name reads `rx` and `id` from it.
    TEST_QUEUE* q = TestQueueGet(queue);
    q->rx = rx;
    q->id = id;
    QueryExtensions(q, queue);
    // Receive announces frames on queue 0 only. Queues are created anew at each power-up, so this
    // also replaces the handle of a queue that is gone.
    if (rx && id == 0) driver->rxQueue = queue;
    Record("Create " + Name(queue));
    return STATUS_SUCCESS;
}
NTSTATUS CreateTxQueue(NETADAPTER, NETTXQUEUE_INIT* init) { return CreateQueue(init, false); }
NTSTATUS CreateRxQueue(NETADAPTER, NETRXQUEUE_INIT* init) { return CreateQueue(init, true); }

// The context is the address RxAdvance lent out. The frame itself stays in `frames`, so tests can
// still read its content after the return.
void ReturnRxBuffer(NETADAPTER, NET_FRAGMENT_RETURN_CONTEXT_HANDLE context) {
    std::lock_guard guard(driver->lock);
    driver->returned.push_back(static_cast<Bytes*>(context));
}

NTSTATUS ScalingEnable(NETADAPTER, NET_ADAPTER_RECEIVE_SCALING_HASH_TYPE, NET_ADAPTER_RECEIVE_SCALING_PROTOCOL_TYPE) {
    return STATUS_SUCCESS;
}
void ScalingDisable(NETADAPTER) {}
NTSTATUS ScalingKey(NETADAPTER, const NET_ADAPTER_RECEIVE_SCALING_HASH_SECRET_KEY* key) {
    // Tests pass a key of exactly 40 bytes; any other length is refused.
    return key->Length == 40 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
NTSTATUS ScalingEntries(NETADAPTER, NET_ADAPTER_RECEIVE_SCALING_INDIRECTION_ENTRIES* entries) {
    std::lock_guard guard(driver->lock);
    // Filled with ~0, which no queue here has as its id, so an entry the host left out shows up as
    // a mismatch.
    driver->indirection.assign(entries->Length, ~0u);
    // Each entry says which slot it belongs to, so ids are stored by `Index` and not by position.
    // A table of {1, 0, 1, 0} should come back unchanged.
    for (SIZE_T i = 0; i < entries->Length; ++i)
        driver->indirection[entries->Entries[i].Index] = TestQueueGet(entries->Entries[i].PacketQueue)->id;
    return STATUS_SUCCESS;
}

void OffloadSetChecksum(NETADAPTER, NETOFFLOAD) {}

// Patterns with ids from 100 are refused.
NTSTATUS PreviewWakeSource(WDFDEVICE, NETWAKESOURCE source) {
    NET_WAKE_SOURCE_BITMAP_PARAMETERS parameters;
    NET_WAKE_SOURCE_BITMAP_PARAMETERS_INIT(&parameters);
    NetWakeSourceGetBitmapParameters(source, &parameters);
    std::lock_guard guard(driver->lock);
    // Recorded before the decision, so a refused pattern such as id 200 still counts as offered.
    driver->previewed.push_back(parameters.Id);
    return parameters.Id < 100 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

// All capabilities, including the optional checksum and scaling ones, are declared before
// NetAdapterStart, and MbbAdapterInitialize comes right before it. The test sets `checksum` and
// `scalingQueues` beforehand, because they are read when the host asks for the adapter.
NTSTATUS CreateAdapter(WDFDEVICE, NETADAPTER_INIT* init) {
    NET_ADAPTER_DATAPATH_CALLBACKS datapath;
    NET_ADAPTER_DATAPATH_CALLBACKS_INIT(&datapath, CreateTxQueue, CreateRxQueue);
    NetAdapterInitSetDatapathCallbacks(init, &datapath);
    NETADAPTER adapter = nullptr;
    NTSTATUS status = NetAdapterCreate(init, WDF_NO_OBJECT_ATTRIBUTES, &adapter);
    if (!NT_SUCCESS(status)) return status;
    NET_ADAPTER_LINK_LAYER_CAPABILITIES link;
    NET_ADAPTER_LINK_LAYER_CAPABILITIES_INIT(&link, 1000, 1000);
    NetAdapterSetLinkLayerCapabilities(adapter, &link);
    NET_ADAPTER_TX_CAPABILITIES tx;
    NET_ADAPTER_TX_CAPABILITIES_INIT(&tx, 1);
    // With this hint on both directions, the tests expect rings of 16 elements.
    tx.FragmentRingNumberOfElementsHint = 16;
    NET_ADAPTER_RX_CAPABILITIES rx;
    // The final 4 limits the receive queues: a scaling declaration of 8 still leads to only 4.
    NET_ADAPTER_RX_CAPABILITIES_INIT_DRIVER_MANAGED(&rx, ReturnRxBuffer, 1536, 4);
    rx.FragmentRingNumberOfElementsHint = 16;
    NetAdapterSetDataPathCapabilities(adapter, &tx, &rx);
    if (driver->checksum) {
        NET_ADAPTER_OFFLOAD_CHECKSUM_CAPABILITIES checksum;
        NET_ADAPTER_OFFLOAD_CHECKSUM_CAPABILITIES_INIT(&checksum, OffloadSetChecksum);
        checksum.Tcp = checksum.Udp = TRUE;
        NetAdapterOffloadSetChecksumCapabilities(adapter, &checksum);
    }
    NET_ADAPTER_WAKE_BITMAP_CAPABILITIES bitmap;
    NET_ADAPTER_WAKE_BITMAP_CAPABILITIES_INIT(&bitmap);
    bitmap.BitmapPattern = TRUE;
    // The wake pattern test probes both limits: a pattern of 17 bytes is refused, and so is a
    // third accepted pattern.
    bitmap.MaximumPatternCount = 2;
    bitmap.MaximumPatternSize = 16;
    NetAdapterWakeSetBitmapCapabilities(adapter, &bitmap);
    if (driver->scalingQueues != 0) {
        NET_ADAPTER_RECEIVE_SCALING_CAPABILITIES scaling;
        NET_ADAPTER_RECEIVE_SCALING_CAPABILITIES_INIT(&scaling, driver->scalingQueues, ScalingEnable, ScalingDisable,
                                                      ScalingKey, ScalingEntries);
        NetAdapterSetReceiveScalingCapabilities(adapter, &scaling);
    }
    status = MbbAdapterInitialize(adapter);
    return NT_SUCCESS(status) ? NetAdapterStart(adapter) : status;
}

// Completes at once, so a request holds the device in use only for as long as the call lasts, and
// it can idle again afterwards.
void EvtSend(WDFDEVICE, MBBREQUEST request) { MbbRequestComplete(request, STATUS_SUCCESS); }
void EvtReceive(WDFDEVICE, MBBREQUEST) {}
void EvtSessionData(WDFDEVICE, DSS_SESSION_ID, WDFMEMORY) {}
std::string With(const char* name, int state) { return std::string(name) + "(" + std::to_string(state) + ")"; }
// The comma runs Record, which returns nothing, and then yields STATUS_SUCCESS. The state is
// recorded as its number, which is why tests look for "D0Entry(5)" at the first start and
// "D0Entry(4)" after idling.
NTSTATUS D0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE previous) { return Record(With("D0Entry", previous)), STATUS_SUCCESS; }
NTSTATUS D0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE target) { return Record(With("D0Exit", target)), STATUS_SUCCESS; }
NTSTATUS ArmS0(WDFDEVICE) { return Record("ArmS0"), STATUS_SUCCESS; }
void DisarmS0(WDFDEVICE) { Record("DisarmS0"); }

// Power callbacks go into `init` and so have to be set before WdfDeviceCreate, whereas the idle
// settings need the finished device. Being able to wake from S0 is what makes the framework call
// ArmS0 and DisarmS0 around an idle period.
NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    EXPECT_EQ(NetDeviceInitConfig(init), STATUS_SUCCESS);
    EXPECT_EQ(MbbDeviceInitConfig(init), STATUS_SUCCESS);
    NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS netPolicy;
    NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS_INIT(&netPolicy);
    netPolicy.EvtDevicePreviewWakeSource = PreviewWakeSource;
    NetDeviceInitSetPowerPolicyEventCallbacks(init, &netPolicy);
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceD0Entry = D0Entry;
    pnp.EvtDeviceD0Exit = D0Exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    WDF_POWER_POLICY_EVENT_CALLBACKS policy;
    WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&policy);
    policy.EvtDeviceArmWakeFromS0 = ArmS0;
    policy.EvtDeviceDisarmWakeFromS0 = DisarmS0;
    WdfDeviceInitSetPowerPolicyEventCallbacks(init, &policy);
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) return status;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCanWakeFromS0);
    idle.IdleTimeout = kIdleMs;
    status = WdfDeviceAssignS0IdleSettings(device, &idle);
    if (!NT_SUCCESS(status)) return status;
    MBB_DEVICE_CONFIG config;
    MBB_DEVICE_CONFIG_INIT(&config, EvtSend, EvtReceive, EvtSessionData, CreateAdapter);
    return MbbDeviceInitialize(device, &config);
}

NTSTATUS EntryForTests(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

class NetQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::fault::Take();
        poolBefore_ = plat::pool::Total().allocations;
        driver = &driver_;
        KeInitializeEvent(&driver_.recorded, SynchronizationEvent, FALSE);
        plat::pnp::RegisterBuiltinDriver("queuetest", EntryForTests, u"QUEUETEST");
    }
    // Shutdown still stops and cleans up queues, and their callbacks record through `driver`, so
    // the pointer is cleared last. The pool is compared after nodes and drivers are gone and no
    // longer hold allocations.
    void TearDown() override {
        plat::pnp::Shutdown();
        plat::pnp::ClearDrivers();
        EXPECT_EQ(plat::pool::Total().allocations, poolBefore_) << plat::pool::Report();
        plat::registry::Clear();
        driver = nullptr;
    }
    // The device in D0 with one adapter whose data path is up.
    NETADAPTER StartAdapter() {
        node_ = plat::pnp::CreateNode(nullptr, "ROOT\\QUEUETEST\\0", std::make_shared<FakeBus>(u"ROOT\\QUEUETEST"));
        plat::pnp::WaitIdle();
        device_ = plat::mbbcx::DeviceOn(node_);
        EXPECT_NE(device_, nullptr);
        EXPECT_EQ(WdfDeviceStopIdle(device_, TRUE), STATUS_SUCCESS);  // stays in D0 until the test lets go
        const auto created = plat::mbbcx::CreateAdapter(device_, 0);
        EXPECT_EQ(created.status, STATUS_SUCCESS);
        // The adapter can exist before its queues do, so the tests wait for the data path before
        // they use it.
        EXPECT_TRUE(plat::netadapter::WaitDatapath(created.adapter, kWait));
        return created.adapter;
    }
    // Frames for RX queue 0, announced as the driver's receive path would.
    void Receive(std::initializer_list<Bytes> frames) {
        {
            std::lock_guard guard(driver_.lock);
            // emplace_back returns a reference to the new list element, and its address is what
            // gets queued.
            for (const Bytes& frame : frames) driver_.pending.push_back(&driver_.frames.emplace_back(frame));
        }
        // The frames are queued first, so the callback that the notification sets off finds them.
        // The exchange uses up the arming; when the queue is not armed, no notification is sent.
        if (driver_.rxArmed.exchange(false)) NetRxQueueNotifyMoreReceivedPacketsAvailable(driver_.rxQueue);
    }
    // Waits until `call` was recorded (and not yet taken).
    bool WaitFor(const std::string& call) {
        // One signal can stand for several recorded calls, so the whole list is searched after
        // each wake. The call is left in the list; only Calls takes it out.
        for (;;) {
            {
                std::lock_guard guard(driver_.lock);
                if (std::find(driver_.calls.begin(), driver_.calls.end(), call) != driver_.calls.end()) return true;
            }
            LARGE_INTEGER wait;
            wait.QuadPart = -kWait;
            if (KeWaitForSingleObject(&driver_.recorded, Executive, KernelMode, FALSE, &wait) == STATUS_TIMEOUT)
                return false;
        }
    }
    // Waits (polling on the platform clock) until `ready` holds.
    template <class Ready>
    static bool Eventually(Ready ready) {
        const std::int64_t deadline = plat::clock::Now() + kWait;
        while (!ready()) {
            if (plat::clock::Now() > deadline) return false;
            // 10,000 units are one millisecond between looks.
            plat::clock::SleepFor(10'000);
        }
        return true;
    }
    static bool WaitForFault() {
        // Count leaves the faults in place, so the test can still take them and look at their
        // text.
        return Eventually([] { return plat::fault::Count() != 0; });
    }
    std::vector<std::string> Calls() {
        std::lock_guard guard(driver_.lock);
        // Empties the record as it is read, so the next phase of a test sees only its own calls.
        return std::exchange(driver_.calls, {});
    }
    std::vector<Bytes*> Returned() {
        std::lock_guard guard(driver_.lock);
        return driver_.returned;
    }

    QueueDriver driver_;
    plat::pnp::Node* node_ = nullptr;
    WDFDEVICE device_ = nullptr;
    std::uint64_t poolBefore_ = 0;
};

// Position of `call` in `calls` (calls.size() when absent).
size_t At(const std::vector<std::string>& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
}

TEST_F(NetQueueTest, QueuesComeAtTheEndOfEachPowerUpAndGoBeforeEachD0Exit) {
    const NETADAPTER adapter = StartAdapter();
    ASSERT_TRUE(WaitFor("Start tx0") && WaitFor("Start rx0"));
    std::vector<std::string> calls = Calls();
    for (const char* queue : {"tx0", "rx0"}) {
        SCOPED_TRACE(queue);
        EXPECT_LT(At(calls, "D0Entry(5)"), At(calls, std::string("Create ") + queue));
        // At gives calls.size() for an absent call, so the comparison above would hold even if the
        // queue had never been created. This one rules that out.
        EXPECT_LT(At(calls, std::string("Create ") + queue), calls.size());
    }
    for (int cycle = 0; cycle < 2; ++cycle) {
        // Gives up the hold that StartAdapter took with WdfDeviceStopIdle; until then the idle
        // timer cannot bring the device down.
        WdfDeviceResumeIdle(device_);
        plat::clock::AdvanceMs(kIdleMs);  // idles out: armed, queues gone, D0 exit
        ASSERT_TRUE(WaitFor("D0Exit(4)"));
        plat::pnp::WaitIdle();
        EXPECT_EQ(plat::pnp::PowerState(node_), PowerDeviceD3);
        EXPECT_TRUE(plat::netadapter::Queues(adapter).empty());
        calls = Calls();
        for (const char* queue : {"tx0", "rx0"}) {
            SCOPED_TRACE(queue);
            const std::string q = queue;
            // The chain ends in "D0Exit(4)", which was waited for and is therefore present. Each
            // strict comparison then also proves that the earlier call took place.
            EXPECT_LT(At(calls, "ArmS0"), At(calls, "Stop " + q));
            EXPECT_LT(At(calls, "Stop " + q), At(calls, "Cancel " + q));
            EXPECT_LT(At(calls, "Cancel " + q), At(calls, "Cleanup " + q));
            EXPECT_LT(At(calls, "Cleanup " + q), At(calls, "D0Exit(4)"));
        }
        EXPECT_EQ(WdfDeviceStopIdle(device_, TRUE), STATUS_SUCCESS);  // back: D0 entry, disarm, queues, start
        ASSERT_TRUE(plat::netadapter::WaitDatapath(adapter, kWait));
        ASSERT_TRUE(WaitFor("Start tx0") && WaitFor("Start rx0"));
        calls = Calls();
        for (const char* queue : {"tx0", "rx0"}) {
            SCOPED_TRACE(queue);
            const std::string q = queue;
            EXPECT_LT(At(calls, "D0Entry(4)"), At(calls, "DisarmS0"));
            EXPECT_LT(At(calls, "DisarmS0"), At(calls, "Create " + q));
            EXPECT_LT(At(calls, "Create " + q), At(calls, "Start " + q));
        }
        const plat::netadapter::TxPacket packet{{{1, 2, 3}}};
        EXPECT_EQ(plat::netadapter::PostTx(adapter, 0, {&packet, 1}), 1u);  // the new queues carry data
        // The count of returned packets goes on across queue generations: 1 after the first cycle
        // and 2 after the second.
        EXPECT_TRUE(plat::netadapter::WaitTxReturned(adapter, cycle + 1, kWait));
    }
    // One start from StartAdapter and one for each of the two cycles.
    EXPECT_EQ(plat::netadapter::View(adapter)->datapathStarts, 3u);
    EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
}

TEST_F(NetQueueTest, TransmitPacketsAndMbbCxRequestsBringAnIdleDeviceBackAndLetItIdleAgain) {
    const NETADAPTER adapter = StartAdapter();
    WdfDeviceResumeIdle(device_);
    for (const bool packet : {true, false}) {
        SCOPED_TRACE(packet ? "a transmit packet" : "an MbbCx request");
        plat::clock::AdvanceMs(kIdleMs);
        ASSERT_TRUE(WaitFor("D0Exit(4)"));
        plat::pnp::WaitIdle();
        // Drops what was recorded so far, so the "D0Entry(4)" found below belongs to this wake-up
        // and the next wait cannot match an old "D0Exit(4)".
        Calls();
        if (packet) {
            const plat::netadapter::TxPacket tx{{{0x60, 0, 0, 0}}};
            EXPECT_EQ(plat::netadapter::PostTx(adapter, 0, {&tx, 1}), 1u);  // waits for the data path
            ASSERT_TRUE(plat::netadapter::WaitTxReturned(adapter, 1, kWait));
        } else {
            const std::uint8_t fragment[] = {1, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0, 16, 0, 0};
            EXPECT_EQ(plat::mbbcx::SendFragment(device_, fragment, kWait), STATUS_SUCCESS);
        }
        plat::pnp::WaitIdle();
        EXPECT_EQ(plat::pnp::PowerState(node_), PowerDeviceD0);
        const auto calls = Calls();
        EXPECT_LT(At(calls, "D0Entry(4)"), calls.size());
    }
    plat::clock::AdvanceMs(kIdleMs);  // nothing outstanding: it idles again
    ASSERT_TRUE(WaitFor("D0Exit(4)"));
    EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
}

TEST_F(NetQueueTest, WakePatternsWithinTheDeclaredLimitsAreOfferedToThePreviewAndWakeReasonsAreKept) {
    const NETADAPTER adapter = StartAdapter();
    struct Case {
        ULONG id;
        size_t patternBytes;
        size_t maskBytes;
        NTSTATUS expected;
        bool previewed;
    };
    const Case cases[] = {
        {1, 16, 2, STATUS_SUCCESS, true},
        {2, 17, 3, STATUS_INVALID_PARAMETER, false},  // above the declared size
        {3, 8, 3, STATUS_INVALID_PARAMETER, false},   // a mask beyond the largest pattern
        {1, 8, 1, STATUS_INVALID_PARAMETER, false},   // an id the adapter has
        {200, 8, 0, STATUS_NOT_SUPPORTED, true},      // refused by the preview
        {4, 8, 0, STATUS_SUCCESS, true},
        {5, 8, 1, STATUS_INSUFFICIENT_RESOURCES, false},  // beyond the declared count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The driver is asked only about patterns that pass the declared limits, so the number of
        // previews shows which side refused a pattern.
        const size_t previewsBefore = driver_.previewed.size();
        EXPECT_EQ(plat::netadapter::AddWakePattern(adapter, c.id, Bytes(c.patternBytes, 0xAB), Bytes(c.maskBytes, 0xFF)),
                  c.expected);
        EXPECT_EQ(driver_.previewed.size() - previewsBefore, c.previewed ? 1u : 0u);
    }
    NET_WAKE_SOURCE_LIST list;
    NET_WAKE_SOURCE_LIST_INIT(&list);
    NetDeviceGetWakeSourceList(device_, &list);
    // Ids 1 and 4 were accepted. Id 200 was refused by the preview and took up no place, which is
    // why 4 still fitted under the limit of 2.
    ASSERT_EQ(NetWakeSourceListGetCount(&list), 2u);
    NET_WAKE_SOURCE_BITMAP_PARAMETERS first;
    NET_WAKE_SOURCE_BITMAP_PARAMETERS_INIT(&first);
    NetWakeSourceGetBitmapParameters(NetWakeSourceListGetElement(&list, 0), &first);
    EXPECT_EQ(NetWakeSourceGetType(NetWakeSourceListGetElement(&list, 0)), NetWakeSourceTypeBitmapPattern);
    EXPECT_EQ(NetWakeSourceGetAdapter(NetWakeSourceListGetElement(&list, 0)), adapter);
    EXPECT_EQ(first.Id, 1u);
    EXPECT_EQ(Bytes(first.Pattern, first.Pattern + first.PatternSize), Bytes(16, 0xAB));
    EXPECT_EQ(first.MaskSize, 2u);
    EXPECT_TRUE(plat::netadapter::RemoveWakePattern(adapter, 4));
    NetDeviceGetWakeSourceList(device_, &list);
    EXPECT_EQ(NetWakeSourceListGetCount(&list), 1u);

    Bytes packet(40, 0x45);
    WDFMEMORY memory = nullptr;
    ASSERT_EQ(WdfMemoryCreatePreallocated(WDF_NO_OBJECT_ATTRIBUTES, packet.data(), packet.size(), &memory),
              STATUS_SUCCESS);
    NET_ADAPTER_WAKE_REASON_PACKET reason;
    NET_ADAPTER_WAKE_REASON_PACKET_INIT(&reason, 1, memory, 2000);
    NetAdapterReportWakeReasonPacket(adapter, &reason);
    // Deleted before the reasons are read, so the saved bytes compared below must be the adapter's
    // own copy. `packet` itself owns its storage and remains valid.
    WdfObjectDelete(memory);
    NetAdapterReportWakeReasonMediaChange(adapter, MediaConnectStateConnected);
    const auto reasons = plat::netadapter::WakeReasons(adapter);
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_TRUE(reasons[0].packet);
    EXPECT_EQ(reasons[0].patternId, 1u);
    EXPECT_EQ(reasons[0].saved, packet);
    EXPECT_EQ(reasons[0].originalSize, 2000u);
    EXPECT_EQ(reasons[1].mediaState, MediaConnectStateConnected);
    EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
}

TEST_F(NetQueueTest, AQueuesCallbacksNeverOverlapWhileTheHostPostsAndTheDriverNotifies) {
    const NETADAPTER adapter = StartAdapter();
    constexpr int kPackets = 300;
    std::thread host([&] {
        for (int i = 0; i < kPackets; i += 3) {
            std::vector<plat::netadapter::TxPacket> batch;
            // Each packet has two fragments, one byte and then two, so TxAdvance has to join them.
            // Values wrap at 256, so packet 256 starts with 0 again; the check below uses the same
            // cast.
            for (int k = 0; k < 3; ++k) batch.push_back({{{static_cast<std::uint8_t>(i + k)}, {0xEE, 0xFF}}});
            plat::netadapter::PostTx(adapter, 0, batch);
        }
    });
    std::thread modem([&] {
        // Frame lengths run from 1 to 7, so a frame that was cut or mixed up with its neighbour
        // would be noticed.
        for (int i = 0; i < kPackets; ++i) Receive({Bytes(1 + i % 7, static_cast<std::uint8_t>(i))});
    });
    host.join();
    modem.join();
    ASSERT_TRUE(plat::netadapter::WaitTxReturned(adapter, kPackets, kWait));
    ASSERT_TRUE(plat::netadapter::WaitRx(adapter, kPackets, kWait));
    EXPECT_EQ(driver_.overlaps, 0);
    EXPECT_TRUE(WaitFor("Arm rx0"));  // the receive queue waited for notifications
    std::lock_guard guard(driver_.lock);
    ASSERT_EQ(driver_.sent.size(), static_cast<size_t>(kPackets));  // every packet once, in order, whole
    for (int i = 0; i < kPackets; ++i) EXPECT_EQ(driver_.sent[i], (Bytes{static_cast<std::uint8_t>(i), 0xEE, 0xFF}));
    const auto received = plat::netadapter::TakeRx(adapter);
    for (int i = 0; i < kPackets; ++i) EXPECT_EQ(received[i].bytes, Bytes(1 + i % 7, static_cast<std::uint8_t>(i)));
    EXPECT_EQ(driver_.returned.size(), static_cast<size_t>(kPackets));  // given back at once
    EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
}

TEST_F(NetQueueTest, BuffersHeldByTheHostComeBackWhenItLetsGoOrTheAdapterGoes) {
    const NETADAPTER adapter = StartAdapter();
    // Set before any frame arrives; by default the host gives buffers back at once.
    plat::netadapter::SetRxReturn(adapter, plat::netadapter::RxReturn::Hold);
    Receive({{1}, {2}, {3}});
    ASSERT_TRUE(plat::netadapter::WaitRx(adapter, 3, kWait));
    EXPECT_EQ(plat::netadapter::HeldRxBuffers(adapter), 3u);
    EXPECT_TRUE(Returned().empty());
    const auto received = plat::netadapter::TakeRx(adapter);
    // Returned from another thread, since the host may let go of a buffer outside the queue's
    // callbacks.
    std::thread late([&] { EXPECT_TRUE(plat::netadapter::ReturnRxBuffer(adapter, received[1].returnContext)); });
    late.join();
    EXPECT_FALSE(plat::netadapter::ReturnRxBuffer(adapter, received[1].returnContext));  // not held any more
    ASSERT_EQ(Returned().size(), 1u);
    EXPECT_EQ(*Returned()[0], Bytes{2});
    plat::mbbcx::DeleteAdapter(adapter);  // the rest comes back before the adapter goes
    // The one returned early plus the two still held, all back by the time DeleteAdapter returns.
    EXPECT_EQ(Returned().size(), 3u);
    EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
}

TEST_F(NetQueueTest, ExtensionsAndReceiveQueuesFollowWhatTheAdapterDeclared) {
    struct Case {
        bool checksum;
        ULONG scalingQueues;
        size_t rxQueues;
    };
    // Without scaling there is one receive queue. Two declared scaling queues give two, while
    // eight are cut to the four the receive capabilities allow.
    for (const Case c : {Case{false, 0, 1}, Case{true, 2, 2}, Case{true, 8, 4}}) {
        SCOPED_TRACE(c.scalingQueues);
        // Set before StartAdapter, because CreateAdapter reads both while the adapter is being
        // made.
        driver_.checksum = c.checksum;
        driver_.scalingQueues = c.scalingQueues;
        const NETADAPTER adapter = StartAdapter();
        const auto queues = plat::netadapter::Queues(adapter);
        ASSERT_EQ(queues.size(), 1 + c.rxQueues);
        for (const auto& queue : queues) {
            EXPECT_EQ(queue.packetElements, 16u);
            std::vector<std::u16string> expected{NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_NAME};
            if (queue.rx) expected.push_back(NET_FRAGMENT_EXTENSION_RETURN_CONTEXT_NAME);
            if (c.checksum) expected.push_back(NET_PACKET_EXTENSION_CHECKSUM_NAME);
            // The order is compared too: address, return context on receive queues, then checksum.
            EXPECT_EQ(queue.extensions, expected);
        }
        if (c.checksum) {
            const plat::netadapter::TxPacket packet{{{0x45}}, false, true};
            plat::netadapter::PostTx(adapter, 0, {&packet, 1});
            ASSERT_TRUE(plat::netadapter::WaitTxReturned(adapter, 1, kWait));
            std::lock_guard guard(driver_.lock);
            EXPECT_EQ(driver_.sentL4Checksum, std::vector<UCHAR>{NetPacketTxChecksumActionRequired});
            // Emptied because the next case also sends a checksum packet and expects to find
            // exactly one entry.
            driver_.sentL4Checksum.clear();
        }
        const std::vector<std::uint8_t> key(40, 0x6D);
        const std::vector<ULONG> table{1, 0, 1, 0};
        EXPECT_EQ(plat::netadapter::SetReceiveScaling(adapter, key, table),
                  c.scalingQueues != 0 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED);
        if (c.scalingQueues != 0) {
            std::lock_guard guard(driver_.lock);
            EXPECT_EQ(driver_.indirection, table);
        }
        EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
        // Each pass starts a node with the same path and other capabilities, so the old one has to
        // go first.
        plat::pnp::Shutdown();
    }
}

TEST_F(NetQueueTest, RingContractBreachesAreCaughtAndNotPassedOn) {
    struct Case {
        Misstep misstep;
        const char* fault;
        size_t returnedAtOnce;  // buffers of dropped packets given back to the driver
    };
    const Case cases[] = {
        {Misstep::BeginPastEnd, "BeginIndex", 0},
        {Misstep::OffsetPastCapacity, "above Capacity", 1},
        {Misstep::NoReturnContext, "without a return context", 0},
        {Misstep::ContextIndicatedTwice, "indicated again", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        driver_.misstep = c.misstep;
        {
            std::lock_guard guard(driver_.lock);
            // The offset case leaves one returned buffer behind, which would spoil the expected 0
            // of the case after it.
            driver_.returned.clear();
        }
        const NETADAPTER adapter = StartAdapter();
        if (c.misstep == Misstep::BeginPastEnd) {
            const plat::netadapter::TxPacket packet{{{1}}};
            plat::netadapter::PostTx(adapter, 0, {&packet, 1});
            ASSERT_TRUE(WaitForFault());
            // The ring was put back as it was: the packet comes back once the driver does it right.
            EXPECT_TRUE(plat::netadapter::WaitTxReturned(adapter, 1, kWait));
        } else if (c.misstep == Misstep::ContextIndicatedTwice) {
            // The host has to keep the first buffer; otherwise its context would be free again and
            // lending it a second time would be no breach.
            plat::netadapter::SetRxReturn(adapter, plat::netadapter::RxReturn::Hold);
            Receive({{7}});
            ASSERT_TRUE(plat::netadapter::WaitRx(adapter, 1, kWait));
            {
                std::lock_guard guard(driver_.lock);  // the driver lends the same buffer again
                driver_.pending.push_back(&driver_.frames.back());
            }
            // Notifies directly, because Receive would add a new frame and not lend the old one
            // again.
            NetRxQueueNotifyMoreReceivedPacketsAvailable(driver_.rxQueue);
            ASSERT_TRUE(WaitForFault());
            // The repeated buffer was not taken a second time, so only the first loan counts.
            EXPECT_EQ(plat::netadapter::HeldRxBuffers(adapter), 1u);
        } else {
            Receive({{9, 9, 9}});
            ASSERT_TRUE(WaitForFault());
            EXPECT_TRUE(plat::netadapter::TakeRx(adapter).empty());
            // A packet with a bad offset still has a return context, so its buffer can be given
            // back. Without a context there is nothing to return it by, and the count stays 0.
            EXPECT_TRUE(Eventually([&] { return Returned().size() == c.returnedAtOnce; }));
        }
        const auto faults = plat::fault::Take();
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_NE(faults[0].find(c.fault), std::string::npos) << faults[0];
        // Put back before the shutdown, so that stopping the queues runs as usual and must not add
        // a fault.
        driver_.misstep = Misstep::None;
        plat::pnp::Shutdown();
        EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
    }
}

}  // namespace
