// The mobile broadband extension running its own MBIM session against a
// small driver linked into the test, which plays the modem's MBIM function
// too: OPEN after the first D0 entry and again at intervals until it
// succeeds; the primary adapter once it does; an adapter per further session
// while it is activated; host messages split above the fragment size and
// the modem's put together; a function that is not opened is opened again;
// the knob that leaves responses unfetched.
#include "../../pnp/tests/fake_bus.h"

#include <plat/clock.h>
#include <plat/fault.h>
#include <plat/mbbcx.h>
#include <plat/netadapter.h>
#include <plat/pool.h>
#include <plat/registry.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>

namespace {

// Platform clock times count units of 100 ns, so ten million make a second.
constexpr std::int64_t kSecond = 10'000'000;
constexpr std::int64_t kWait = 120 * kSecond;  // hang guard only
// Start gives this interval to the session, and the first test advances the clock by the same
// amount to trigger the retry.
constexpr std::int64_t kRetry = 5 * kSecond;
// MBIM message types with the high bit set come from the function: the answer to COMMAND, type 3,
// is 0x80000003.
constexpr std::uint32_t kOpenDone = 0x80000001;
constexpr std::uint32_t kCommandDone = 0x80000003;
constexpr std::uint32_t kFunctionError = 0x80000004;
constexpr std::uint8_t kBasicConnect[16] = {0xa2, 0x89, 0xcc, 0x33, 0xbc, 0xbb, 0x8b, 0x4f,
                                            0xb6, 0xb0, 0x13, 0x3e, 0xc2, 0xaa, 0xe6, 0xdf};

using Bytes = std::vector<std::uint8_t>;

// Reads past the end give 0 instead of failing, so a message too short to hold a field matches
// none of the types awaited here. The memcpy avoids any alignment requirement.
std::uint32_t Get32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint32_t value = 0;
    if (offset + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}
// Packs the words in host byte order, four bytes each, which Get32 reads back.
Bytes Words(std::initializer_list<std::uint32_t> words) {
    Bytes bytes;
    for (std::uint32_t word : words) {
        bytes.resize(bytes.size() + 4);
        std::memcpy(bytes.data() + bytes.size() - 4, &word, 4);
    }
    return bytes;
}
// A CONNECT message (COMMAND or COMMAND_DONE with status 0) about `sessionId`.
Bytes Connect(std::uint32_t type, std::uint32_t transactionId, std::uint32_t sessionId, std::uint32_t state,
              std::size_t extra = 0) {
    // Five header words: type, length (filled in at the end), transaction id, fragment count 1 and
    // fragment index 0. With the 16 bytes of service id and the 12 of the tail, the session id
    // lands at offset 48 and the state at 52, where the tests read them.
    Bytes message = Words({type, 0, transactionId, 1, 0});
    message.insert(message.end(), std::begin(kBasicConnect), std::end(kBasicConnect));
    // The middle word depends on the direction: 1 in a COMMAND, the status 0 in a COMMAND_DONE.
    // The last word is the length of the information that follows, so extra = 92 gives 100.
    const Bytes tail = type == 3 ? Words({12, 1, static_cast<std::uint32_t>(8 + extra)})
                                 : Words({12, 0, static_cast<std::uint32_t>(8 + extra)});
    message.insert(message.end(), tail.begin(), tail.end());
    const Bytes info = Words({sessionId, state});
    message.insert(message.end(), info.begin(), info.end());
    // Counting bytes rather than a constant, so fragments put together in the wrong order change
    // the content.
    for (std::size_t i = 0; i < extra; ++i) message.push_back(static_cast<std::uint8_t>(i));
    // The length is known only now: 20 + 16 + 12 + 8 + extra, so 56 bytes without extra and 148
    // with 92.
    const auto length = static_cast<std::uint32_t>(message.size());
    std::memcpy(message.data() + 4, &length, 4);
    return message;
}

// The test driver and the modem function behind it.
struct Modem {
    ULONG fragmentSize = 4096;
    // Each send takes one entry from the front; once the queue is empty, sends succeed.
    std::deque<NTSTATUS> sendStatuses;       // the driver's completion of each send (default success)
    std::deque<std::uint32_t> openStatuses;  // OPEN_DONE statuses (default 0)
    std::function<std::vector<Bytes>(const Bytes& fragment)> answerCommand;
    // Guards the queues and vectors that the driver callbacks share with the test body.
    std::mutex lock;
    WDFDEVICE device = nullptr;
    std::deque<Bytes> ready;
    std::vector<Bytes> sent;
    std::vector<ULONG> adapters;  // session ids asked for
};
// The driver callbacks are plain functions without access to the fixture, so they reach its Modem
// through this pointer, which is valid from SetUp to the end of TearDown.
Modem* modem = nullptr;

// Makes each message available and announces it separately, so there is one notification per
// message.
void Queue(const std::vector<Bytes>& messages) {
    for (const Bytes& message : messages) {
        {
            // Released before the notification: EvtReceive takes the same non-recursive mutex and
            // would deadlock if the fetch came on this thread.
            std::lock_guard guard(modem->lock);
            modem->ready.push_back(message);
        }
        MbbDeviceResponseAvailable(modem->device);
    }
}

void EvtSend(WDFDEVICE, MBBREQUEST request) {
    size_t size = 0;
    const auto* buffer = static_cast<const std::uint8_t*>(MbbRequestGetBuffer(request, &size));
    // Copied before the request is completed, because its buffer must not be used afterwards.
    const Bytes fragment(buffer, buffer + size);
    NTSTATUS status = STATUS_SUCCESS;
    std::uint32_t openStatus = 0;
    {
        std::lock_guard guard(modem->lock);
        modem->sent.push_back(fragment);
        if (!modem->sendStatuses.empty()) {
            status = modem->sendStatuses.front();
            modem->sendStatuses.pop_front();
        }
        // An OPEN status is used up only by a send that succeeds. With sendStatuses
        // {STATUS_IO_TIMEOUT} and openStatuses {0}, the first OPEN fails in sending and the 0 is
        // left for the second.
        if (NT_SUCCESS(status) && Get32(fragment, 0) == 1 && !modem->openStatuses.empty()) {
            openStatus = modem->openStatuses.front();
            modem->openStatuses.pop_front();
        }
    }
    // Completed before the modem answers, so the response follows the end of the send. After a
    // failed send there is no answer, as if the modem had not received the fragment.
    MbbRequestComplete(request, status);
    if (!NT_SUCCESS(status)) return;
    // OPEN_DONE is four words, 16 bytes, and echoes the transaction id at offset 8 so that the
    // session can match it to its OPEN.
    if (Get32(fragment, 0) == 1) Queue({Words({kOpenDone, 16, Get32(fragment, 8), openStatus})});
    else if (modem->answerCommand) Queue(modem->answerCommand(fragment));
}

void EvtReceive(WDFDEVICE, MBBREQUEST request) {
    Bytes message;
    {
        std::lock_guard guard(modem->lock);
        if (!modem->ready.empty()) {
            message = std::move(modem->ready.front());
            modem->ready.pop_front();
        }
    }
    // With nothing ready, the request still has to be completed; it fails with zero bytes.
    if (message.empty()) return MbbRequestCompleteWithInformation(request, static_cast<NTSTATUS>(0xC0000703), 0);
    size_t size = 0;
    auto* buffer = static_cast<std::uint8_t*>(MbbRequestGetBuffer(request, &size));
    // Bounded by the request's buffer, and the completion reports how many bytes were written.
    const size_t copied = std::min(size, message.size());
    std::memcpy(buffer, message.data(), copied);
    MbbRequestCompleteWithInformation(request, STATUS_SUCCESS, copied);
}

// These tests cover control messages, so session data is ignored and queue creation is refused.
void EvtSessionData(WDFDEVICE, DSS_SESSION_ID, WDFMEMORY) {}
NTSTATUS EvtCreateTxQueue(NETADAPTER, NETTXQUEUE_INIT*) { return STATUS_NOT_SUPPORTED; }
NTSTATUS EvtCreateRxQueue(NETADAPTER, NETRXQUEUE_INIT*) { return STATUS_NOT_SUPPORTED; }
void EvtReturnRxBuffer(NETADAPTER, NET_FRAGMENT_RETURN_CONTEXT_HANDLE) {}

// Makes the adapter for a session. The data path callbacks go on the init before creation, and the
// capabilities and the MBB initialisation come before NetAdapterStart.
NTSTATUS EvtCreateAdapter(WDFDEVICE, NETADAPTER_INIT* init) {
    NET_ADAPTER_DATAPATH_CALLBACKS datapath;
    NET_ADAPTER_DATAPATH_CALLBACKS_INIT(&datapath, EvtCreateTxQueue, EvtCreateRxQueue);
    NetAdapterInitSetDatapathCallbacks(init, &datapath);
    NETADAPTER adapter = nullptr;
    NTSTATUS status = NetAdapterCreate(init, WDF_NO_OBJECT_ATTRIBUTES, &adapter);
    if (!NT_SUCCESS(status)) return status;
    NET_ADAPTER_LINK_LAYER_CAPABILITIES link;
    NET_ADAPTER_LINK_LAYER_CAPABILITIES_INIT(&link, 1000, 1000);
    NetAdapterSetLinkLayerCapabilities(adapter, &link);
    NET_ADAPTER_TX_CAPABILITIES tx;
    NET_ADAPTER_TX_CAPABILITIES_INIT(&tx, 1);
    NET_ADAPTER_RX_CAPABILITIES rx;
    NET_ADAPTER_RX_CAPABILITIES_INIT_DRIVER_MANAGED(&rx, EvtReturnRxBuffer, 1536, 1);
    NetAdapterSetDataPathCapabilities(adapter, &tx, &rx);
    status = MbbAdapterInitialize(adapter);
    // The session id is read after MbbAdapterInitialize has succeeded. Recording it here keeps the
    // order of creation, which the tests compare.
    if (NT_SUCCESS(status)) {
        std::lock_guard guard(modem->lock);
        modem->adapters.push_back(MbbAdapterGetSessionId(adapter));
    }
    return NT_SUCCESS(status) ? NetAdapterStart(adapter) : status;
}

// Both extensions configure the init first, because WdfDeviceCreate consumes it.
NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    EXPECT_EQ(NetDeviceInitConfig(init), STATUS_SUCCESS);
    EXPECT_EQ(MbbDeviceInitConfig(init), STATUS_SUCCESS);
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) return status;
    // Stored before the session is set up, since Queue needs the device to announce the modem's
    // answers.
    modem->device = device;
    MBB_DEVICE_CONFIG config;
    MBB_DEVICE_CONFIG_INIT(&config, EvtSend, EvtReceive, EvtSessionData, EvtCreateAdapter);
    status = MbbDeviceInitialize(device, &config);
    if (!NT_SUCCESS(status)) return status;
    MBB_DEVICE_MBIM_PARAMETERS parameters;
    // The fragment size is read when the device is added, so a test must set it before Start.
    MBB_DEVICE_MBIM_PARAMETERS_INIT(&parameters, MbbMbimVersion1_0, modem->fragmentSize, MbbMbimExtendedVersion1_0);
    MbbDeviceSetMbimParameters(device, &parameters);
    return STATUS_SUCCESS;
}

NTSTATUS EntryForTests(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

class MbbSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The result is discarded so that faults recorded before this test do not count in its own
        // check.
        plat::fault::Take();
        poolBefore_ = plat::pool::Total().allocations;
        modem = &modem_;
        plat::pnp::RegisterBuiltinDriver("mbbsession", EntryForTests, u"MBBSESSION");
    }
    void TearDown() override {
        // Devices go first, so that their pool allocations are returned before the count is
        // compared and no callback needs the modem once the pointer is cleared.
        plat::pnp::Shutdown();
        plat::pnp::ClearDrivers();
        plat::mbbcx::Automate(nullptr);
        EXPECT_EQ(plat::pool::Total().allocations, poolBefore_) << plat::pool::Report();
        plat::registry::Clear();
        modem = nullptr;
    }
    // Automate comes before the node is created, so the options are in place when the device
    // starts. Waiting for idle does not mean the session is open; tests wait for that themselves.
    // The caller's retryInterval is always replaced.
    WDFDEVICE Start(plat::mbbcx::SessionOptions options = {}) {
        options.retryInterval = kRetry;
        plat::mbbcx::Automate(&options);
        node_ = plat::pnp::CreateNode(nullptr, "ROOT\\MBBSESSION\\0", std::make_shared<FakeBus>(u"ROOT\\MBBSESSION"));
        plat::pnp::WaitIdle();
        return plat::mbbcx::DeviceOn(node_);
    }
    std::optional<Bytes> WaitType(WDFDEVICE device, std::uint32_t type) {
        return plat::mbbcx::WaitMessage(
            device, [&](std::span<const std::uint8_t> message) { return Get32(message, 0) == type; }, kWait);
    }
    template <class Ready>
    static bool Eventually(Ready ready) {  // polls on the platform clock
        // Both the limit and the pause use the platform clock: 10'000 units are 1 ms per poll.
        const std::int64_t deadline = plat::clock::Now() + kWait;
        while (!ready()) {
            if (plat::clock::Now() > deadline) return false;
            plat::clock::SleepFor(10'000);
        }
        return true;
    }
    std::vector<ULONG> Adapters() {
        // Returns a copy taken under the lock, as EvtCreateAdapter may add to the vector
        // meanwhile.
        std::lock_guard guard(modem_.lock);
        return modem_.adapters;
    }

    Modem modem_;
    plat::pnp::Node* node_ = nullptr;
    std::uint64_t poolBefore_ = 0;
};

TEST_F(MbbSessionTest, OpensAfterTheFirstD0EntryRetryingAtIntervalsAndThenMakesThePrimaryAdapter) {
    struct Case {
        std::deque<NTSTATUS> sendStatuses;
        std::deque<std::uint32_t> openStatuses;
        std::uint32_t attempts;
    };
    const Case cases[] = {
        {{}, {0}, 1},
        {{}, {2, 0}, 2},               // the function refuses the first OPEN
        {{STATUS_IO_TIMEOUT}, {0}, 2},  // the first send fails
    };
    // Each case runs a whole device life, from a new node to Shutdown, with the modem's statuses
    // set before Start.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attempts);
        modem_.sendStatuses = c.sendStatuses;
        modem_.openStatuses = c.openStatuses;
        const WDFDEVICE device = Start();
        ASSERT_NE(device, nullptr);
        if (c.attempts > 1) {  // the retry waits for its interval
            // A refused OPEN produces an OPEN_DONE to wait for; a failed send produces no message,
            // so the attempt count is polled instead. Either way the first attempt has happened
            // before the clock moves.
            if (!c.openStatuses.empty() && c.openStatuses.front() != 0) ASSERT_TRUE(WaitType(device, kOpenDone));
            else ASSERT_TRUE(Eventually([&] { return plat::mbbcx::Session(device).openAttempts == 1; }));
            EXPECT_FALSE(plat::mbbcx::Session(device).opened);
            // Moves the clock by one full interval, which makes the second attempt due without
            // waiting in real time.
            plat::clock::Advance(kRetry);
        }
        ASSERT_TRUE(plat::mbbcx::WaitOpened(device, kWait));
        const auto session = plat::mbbcx::Session(device);
        EXPECT_EQ(session.openAttempts, c.attempts);
        ASSERT_EQ(session.adapters.count(0), 1u);
        EXPECT_TRUE(plat::netadapter::View(session.adapters.at(0))->started);
        EXPECT_EQ(Adapters(), std::vector<ULONG>{0});
        // Removes the device so that the next case can create the same node, and the recorded
        // adapters are cleared so that it again expects exactly {0}.
        plat::pnp::Shutdown();
        modem_.adapters.clear();
    }
    EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
}

TEST_F(MbbSessionTest, EachFurtherSessionHasAnAdapterWhileItIsActivated) {
    // Answers with the command's own transaction id and session id. A requested state of 1 is
    // answered with 1, and 0, the deactivation, with 3.
    modem_.answerCommand = [](const Bytes& command) {
        return std::vector<Bytes>{Connect(kCommandDone, Get32(command, 8), Get32(command, 48),
                                          Get32(command, 52) == 1 ? 1 : 3)};
    };
    const WDFDEVICE device = Start();
    ASSERT_TRUE(plat::mbbcx::WaitOpened(device, kWait));
    // The ids are not consecutive, so adapters numbered by count instead of by session id would
    // not give {0, 2, 16}.
    for (std::uint32_t sessionId : {2u, 16u}) {
        // Starts as pending, so the check also fails if SendMessage does not write a status.
        NTSTATUS status = STATUS_PENDING;
        plat::mbbcx::SendMessage(device, Connect(3, 0, sessionId, 1), &status, kWait);
        EXPECT_EQ(status, STATUS_SUCCESS);
        // The adapter follows from the modem's answer, so each round waits for it before going on.
        ASSERT_TRUE(WaitType(device, kCommandDone));
    }
    auto session = plat::mbbcx::Session(device);
    EXPECT_EQ(session.adapters.size(), 3u);
    EXPECT_EQ(Adapters(), (std::vector<ULONG>{0, 2, 16}));
    // Taken before the deactivation, because the session map no longer holds the handle
    // afterwards.
    const NETADAPTER sixteen = session.adapters.at(16);
    plat::mbbcx::SendMessage(device, Connect(3, 0, 16, 0), nullptr, kWait);  // deactivate
    ASSERT_TRUE(WaitType(device, kCommandDone));
    // Shows that the adapter itself is gone, while the next check shows that the session has
    // dropped its entry.
    EXPECT_FALSE(plat::netadapter::View(sixteen).has_value());
    EXPECT_EQ(plat::mbbcx::Session(device).adapters.count(16), 0u);
    plat::mbbcx::SendMessage(device, Connect(3, 0, 0, 0), nullptr, kWait);  // the primary adapter stays
    ASSERT_TRUE(WaitType(device, kCommandDone));
    // The adapters of sessions 0 and 2 are left: deactivating 16 removed its adapter, deactivating
    // 0 did not.
    EXPECT_EQ(plat::netadapter::AdaptersOf(device).size(), 2u);
}

TEST_F(MbbSessionTest, HostMessagesAreSplitAtTheFragmentSizeAndTheModemsPutTogether) {
    modem_.fragmentSize = 64;
    std::vector<Bytes> commandFragments;
    modem_.answerCommand = [&](const Bytes& fragment) {
        commandFragments.push_back(fragment);
        // Offset 12 holds the fragment count and 16 the index. Of three fragments, only index 2
        // satisfies 2 + 1 == 3, so the modem stays silent until the command is complete.
        if (Get32(fragment, 16) + 1 != Get32(fragment, 12)) return std::vector<Bytes>{};
        // The answer, 148 bytes, in fragments of 64: 20 header bytes and 44 of the rest each.
        const Bytes whole = Connect(kCommandDone, Get32(fragment, 8), 7, 1, 92);
        std::vector<Bytes> pieces;
        for (std::uint32_t i = 0; i < 3; ++i) {
            Bytes piece(whole.begin(), whole.begin() + 20);
            // The pieces begin at 20, 64 and 108 and carry 44, 44 and 40 bytes, so with their
            // headers they are 64, 64 and 60 bytes long.
            const std::size_t begin = 20 + i * 44;
            piece.insert(piece.end(), whole.begin() + begin, whole.begin() + std::min<std::size_t>(begin + 44, whole.size()));
            // Overwrites the copied header from offset 4 on: this piece's length, the shared
            // transaction id, the count 3 and the index. The type at offset 0 stays.
            const std::uint32_t header[] = {static_cast<std::uint32_t>(piece.size()), Get32(whole, 8), 3, i};
            std::memcpy(piece.data() + 4, header, sizeof(header));
            pieces.push_back(piece);
        }
        return pieces;
    };
    const WDFDEVICE device = Start();
    ASSERT_TRUE(plat::mbbcx::WaitOpened(device, kWait));
    // The 128 bytes after the header need three fragments, as 44 fit into each.
    const Bytes command = Connect(3, 0, 7, 1, 92);  // 148 bytes
    // The command is built with transaction id 0; the id returned here is the one its answer
    // carries.
    const std::uint32_t transactionId = plat::mbbcx::SendMessage(device, command, nullptr, kWait);
    const auto answer = plat::mbbcx::WaitMessage(
        device, [&](std::span<const std::uint8_t> m) { return Get32(m, 8) == transactionId; }, kWait);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->size(), 148u);
    // The length field must describe the whole message, not the 64 bytes of the first fragment.
    EXPECT_EQ(Get32(*answer, 4), 148u);
    const Bytes expected = Connect(kCommandDone, transactionId, 7, 1, 92);
    // Compared from offset 20, after the header, whose length has its own check above.
    EXPECT_EQ(Bytes(answer->begin() + 20, answer->end()), Bytes(expected.begin() + 20, expected.end()));
    // Asserted rather than expected, because the loop indexes three fragments.
    ASSERT_EQ(commandFragments.size(), 3u);
    Bytes payload;
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_LE(commandFragments[i].size(), 64u);
        EXPECT_EQ(Get32(commandFragments[i], 12), 3u);
        EXPECT_EQ(Get32(commandFragments[i], 16), i);
        // Joins what follows each 20-byte header; the result must equal the command without its
        // own header, with no byte lost, repeated or reordered.
        payload.insert(payload.end(), commandFragments[i].begin() + 20, commandFragments[i].end());
    }
    EXPECT_EQ(payload, Bytes(command.begin() + 20, command.end()));
}

TEST_F(MbbSessionTest, AFunctionThatIsNotOpenedIsOpenedAgain) {
    const WDFDEVICE device = Start();
    ASSERT_TRUE(plat::mbbcx::WaitOpened(device, kWait));
    // Sent by the modem unasked, with transaction id 0 as it answers no request.
    Queue({Words({kFunctionError, 16, 0, 5})});  // NOT_OPENED
    ASSERT_TRUE(WaitType(device, kFunctionError));
    // The second attempt is awaited first; otherwise WaitOpened could be satisfied by the first
    // opening.
    ASSERT_TRUE(Eventually([&] { return plat::mbbcx::Session(device).openAttempts == 2; }));
    ASSERT_TRUE(plat::mbbcx::WaitOpened(device, kWait));
    // A single entry shows that opening again did not ask the driver for a second primary adapter.
    EXPECT_EQ(Adapters(), std::vector<ULONG>{0});  // the primary adapter is still there
}

TEST_F(MbbSessionTest, TheKnobLeavesResponsesUnfetched) {
    plat::mbbcx::SessionOptions options;
    options.fetchResponses = false;
    // Start changes just the retry interval, so fetchResponses stays off.
    const WDFDEVICE device = Start(options);
    // The modem has accepted the OPEN and announced its OPEN_DONE, which is counted but not
    // fetched. The session therefore does not learn of the success and is not opened.
    ASSERT_TRUE(Eventually([&] { return plat::mbbcx::Session(device).unfetched == 1; }));
    EXPECT_FALSE(plat::mbbcx::Session(device).opened);
    std::lock_guard guard(modem_.lock);
    // The OPEN_DONE is still in the modem's queue, so EvtReceive was not asked for it.
    EXPECT_EQ(modem_.ready.size(), 1u);
}

}  // namespace
