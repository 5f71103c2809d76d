// Fixture of the fake-bus tests: a channel client on channels 12/13 over
// FakeBus, the announcement callback object the bus driver would create,
// and what the client's callbacks saw.
#pragma once

#include "fake_bus.h"

namespace pcieiotest {

// Points the library's bus query at FakeBus and prepares a small configuration that a test may
// change before Open or OpenAndStart. Data then comes back through the static callbacks, which
// append to vectors under one mutex, and the test reads snapshots of them. TearDown closes a
// client still open, checks that no library pool block is left, and puts the query hook back.
constexpr ULONG kTx = 12;
constexpr ULONG kRx = 13;

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        PcieIoQueryBusInterface = FakeBus::Query;
        UNICODE_STRING name = RTL_CONSTANT_STRING(MHI_EXEC_ENV_CALLBACK_NAME);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        ASSERT_TRUE(NT_SUCCESS(ExCreateCallback(&object_, &attributes, TRUE, TRUE)));
        // Zeroing leaves InstanceIndex at 0, the one instance FakeBus reports by default.
        config = {};
        // FakeBus::Query ignores the device and finds the bus through Current(), so this is just a
        // handle value.
        config.Device = reinterpret_cast<WDFDEVICE>(&bus);
        config.TxTimeout = 5;
        config.RxChannel = kRx;
        config.TxChannel = kTx;
        config.RxBufferCount = 4;
        config.TxBufferCount = 4;
        config.RxBufferSize = 512;
        config.TxBufferSize = 512;
        config.RxCallback = OnReceive;
        config.RxContext = this;
        config.StateCallback = OnState;
        config.StateContext = this;
        config.TxFlushTimeout = 5;
        config.RxFlushTimeout = 5;
        RtlStringCbCopyA(config.Name, sizeof(config.Name), "test_tx12_rx13");
    }
    void TearDown() override {
        if (client != nullptr) {
            EXPECT_EQ(PcieIoClose(&client), STATUS_SUCCESS);
        }
        // Counted after the close, since blocks of a client still open would show up as leaks.
        EXPECT_EQ(LiveLibraryBlocks(), 0u) << plat::pool::Report();
        ObDereferenceObject(object_);
        PcieIoQueryBusInterface = saved_;
    }

    void Open() { ASSERT_EQ(PcieIoOpen(&config, &client), STATUS_SUCCESS); }
    void OpenAndStart() {
        Open();
        ASSERT_EQ(PcieIoStart(client), STATUS_SUCCESS);
    }
    void Announce(ULONG ee) { ExNotifyCallback(object_, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(ee)), nullptr); }

    // These four need an open client; each count is taken under the queue's spin lock and may be
    // stale once returned.
    size_t TxFree() { return ListLength(&client->Tx.Lock, &client->Tx.FreeList); }
    size_t TxPending() { return ListLength(&client->Tx.Lock, &client->Tx.PendingList); }
    size_t RxFree() { return ListLength(&client->Rx.Lock, &client->Rx.FreeList); }
    size_t RxPending() { return ListLength(&client->Rx.Lock, &client->Rx.PendingList); }

    std::vector<std::string> Received() {
        std::lock_guard lock(seen_);
        return received_;
    }
    std::vector<PCIEIO_DEVICE_STATE> States() {
        std::lock_guard lock(seen_);
        return states_;
    }
    // Outcomes of asynchronous sends, by the context given.
    std::vector<std::pair<ULONG_PTR, NTSTATUS>> Sent() {
        std::lock_guard lock(seen_);
        return sent_;
    }
    // Forgets send outcomes only; received messages and states keep accumulating.
    void ClearSent() {
        std::lock_guard lock(seen_);
        sent_.clear();
    }
    // The context is the test's own value, not the fixture, so the fixture comes from Self(): a
    // send given context 7 is recorded as {7, status}.
    static void OnSent(PPCIEIO_CLIENT, PVOID context, NTSTATUS status) {
        ClientTest* self = Self();
        std::lock_guard lock(self->seen_);
        self->sent_.emplace_back(reinterpret_cast<ULONG_PTR>(context), status);
    }

    FakeBus bus;
    PCIEIO_CONFIG config;
    PPCIEIO_CLIENT client = nullptr;

private:
    static ClientTest*& SelfSlot() {
        static ClientTest* self = nullptr;
        return self;
    }
    static ClientTest* Self() { return SelfSlot(); }
    static void OnReceive(PPCIEIO_CLIENT, PVOID buffer, USHORT length, PVOID context) {
        auto* self = static_cast<ClientTest*>(context);
        std::lock_guard lock(self->seen_);
        // Built from pointer and length, so zero bytes survive and the text outlives the buffer.
        self->received_.emplace_back(static_cast<const char*>(buffer), length);
    }
    static void OnState(PPCIEIO_CLIENT, PCIEIO_DEVICE_STATE state, PVOID context) {
        auto* self = static_cast<ClientTest*>(context);
        std::lock_guard lock(self->seen_);
        self->states_.push_back(state);
    }

    // Initialized at construction, before SetUp replaces the hook, so it holds the pointer
    // TearDown must restore.
    PCIEIO_QUERY_BUS_INTERFACE saved_ = PcieIoQueryBusInterface;
    PCALLBACK_OBJECT object_ = nullptr;
    std::mutex seen_;
    std::vector<std::string> received_;
    std::vector<PCIEIO_DEVICE_STATE> states_;
    std::vector<std::pair<ULONG_PTR, NTSTATUS>> sent_;

public:
    ClientTest() { SelfSlot() = this; }
};

}  // namespace pcieiotest
