// The QMAP interface over the fake bus driver: the announcements it passes
// on, the channel table, transfers in the driver above's slots, resets, and
// the registration ending with the device.
#include "filter_fixture.h"

#include <plat/callbacks.h>

namespace znetfltrtest {
namespace {

// Fixture and tests that play the driver above, calling the qmap function table while the fake bus
// stands below and finishes transfers or resets on demand. Each test opens a registration, opens
// channels through a table, submits transfers in numbered slots and checks what comes back through
// the static callbacks. Those callbacks get no context pointer, so they record into one static
// Record shared by the tests, which SetUp clears. The expected order is Open, OpenChannels,
// submissions, CloseChannels, Close; some tests break it on purpose.
class Qmap : public FilterTest {
protected:
    void SetUp() override {
        FilterTest::SetUp();
        ASSERT_TRUE(Start());
        std::lock_guard lock(Seen().mutex);
        Seen().states.clear();
        Seen().completions.clear();
        Seen().resets = 0;
    }
    struct Record {
        std::mutex mutex;
        std::vector<ULONG> states;
        std::vector<ZNET_FLTR_QMAP_COMPLETION> completions;
        int resets = 0;
    };
    static Record& Seen() {
        static Record record;
        return record;
    }
    static void OnState(ULONG state, PVOID) {
        std::lock_guard lock(Seen().mutex);
        Seen().states.push_back(state);
    }
    static void OnCompletion(ZNET_FLTR_QMAP_COMPLETION* completion) {
        std::lock_guard lock(Seen().mutex);
        // Stored by value, so the assertions read the test's own copy after the callback has
        // returned.
        Seen().completions.push_back(*completion);
    }
    static void OnReset(PVOID) {
        std::lock_guard lock(Seen().mutex);
        ++Seen().resets;
    }
    ZNET_FLTR_QMAP_HANDLE Open() {
        ZNET_FLTR_QMAP_HANDLE handle = nullptr;
        EXPECT_EQ(qmap.Open(OnState, nullptr, &handle), STATUS_SUCCESS);
        return handle;
    }
    static ZNET_FLTR_QMAP_CHANNELS Channels(ZNET_FLTR_QMAP_HANDLE handle, std::initializer_list<ULONG> indexes,
                                            USHORT count = ZNET_FLTR_QMAP_SLOTS) {
        ZNET_FLTR_QMAP_CHANNELS channels = {};
        channels.Handle = handle;
        channels.Count = count;
        // Index 0 is a real channel, so the zeroed entries must be marked empty; otherwise the
        // unused tail of the table would ask for that channel again and again.
        for (auto& desc : channels.Channels) desc.Index = ZNET_FLTR_QMAP_INDEX_EMPTY;
        size_t i = 0;
        // The indexes must fit the table; nothing here checks their number. Every entry shares one
        // completion routine, so tests tell transfers apart by cookie.
        for (ULONG index : indexes) channels.Channels[i++] = {index, OnCompletion, nullptr};
        return channels;
    }
    // The address follows from the slot, so a completion can be matched to its submission: slot 3
    // gives 0x1000 * 4 = 0x4000. Adding one keeps slot 0 from getting address zero.
    static ZNET_FLTR_QMAP_TRANSFER Transfer(ULONG index, USHORT slot, ULONG64 cookie) {
        return {index, 0x1000ull * (slot + 1), 512, cookie, slot};
    }
    // Takes the bus channel number (100 and up), not the table index that the qmap calls use.
    bool Opened(ULONG channel) {
        std::lock_guard lock(bus.mutex);
        return bus.channels[channel].Completion != nullptr && !bus.channels[channel].Closed;
    }
};

TEST_F(Qmap, AnnouncementsReachTheOpenerUntilItCloses) {
    ZNET_FLTR_QMAP_HANDLE unused;
    // A null place for the handle is refused without taking the single registration, as the next
    // Open succeeds.
    EXPECT_EQ(qmap.Open(OnState, nullptr, nullptr), STATUS_INVALID_ADDRESS);
    ZNET_FLTR_QMAP_HANDLE handle = Open();
    EXPECT_EQ(qmap.Open(OnState, nullptr, &unused), STATUS_INVALID_DEVICE_STATE);  // one opener
    // Mission mode is reported as 1 and the other three environments as 255. Repeats are passed on
    // too: the second AMSS gives a second 1.
    for (ULONG ee : {MHI_EE_AMSS, MHI_EE_AMSS, MHI_EE_ERROR, MHI_EE_EDL, MHI_EE_SBL}) Notify(ee);
    EXPECT_EQ(Seen().states, (std::vector<ULONG>{1, 1, 255, 255, 255}));
    EXPECT_EQ(qmap.Close(handle), STATUS_SUCCESS);
    Notify(MHI_EE_AMSS);
    EXPECT_EQ(Seen().states.size(), 5u);
    EXPECT_EQ(qmap.Reserved(&unused), &unused);
    EXPECT_EQ(qmap.Reserved2(nullptr), nullptr);
}

// An announcement the moment the registration is in place, before Open
// returns, reaches the opener's routine.
TEST_F(Qmap, AnAnnouncementDuringOpenIsNotLost) {
    // The hook announces from inside Open, so the opener's routine must already be reachable when
    // the callback is registered.
    plat::callbacks::SetRegistrationHook([this](PCALLBACK_OBJECT) { Notify(MHI_EE_AMSS); });
    ZNET_FLTR_QMAP_HANDLE handle = Open();
    // The hook captures this fixture, so it is removed before the test ends.
    plat::callbacks::SetRegistrationHook(nullptr);
    EXPECT_EQ(Seen().states, std::vector<ULONG>{1});
    EXPECT_EQ(qmap.Close(handle), STATUS_SUCCESS);
}

TEST_F(Qmap, OpenChannelsTakesTheTableInOrder) {
    ZNET_FLTR_QMAP_HANDLE handle = Open();
    // The indexes are valid and only the count is one too high. Channel 100 staying shut shows
    // that the count is checked before any channel is opened.
    auto tooMany = Channels(handle, {0, 1}, ZNET_FLTR_QMAP_SLOTS + 1);
    EXPECT_EQ(qmap.OpenChannels(&tooMany), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(Opened(100));
    auto none = Channels(handle, {});
    EXPECT_EQ(qmap.OpenChannels(&none), STATUS_SUCCESS);
    // Entries are taken in turn until one fails: 0 and 1 open channels 100 and 101, 7 is refused,
    // and 2 is never reached. What was opened before the failure stays open.
    auto bad = Channels(handle, {0, 1, 7, 2});
    EXPECT_EQ(qmap.OpenChannels(&bad), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Opened(100));
    EXPECT_TRUE(Opened(101));
    EXPECT_FALSE(Opened(105));
    auto rest = Channels(handle, {2, 3, 4});
    EXPECT_EQ(qmap.OpenChannels(&rest), STATUS_SUCCESS);
    for (ULONG channel : {105u, 106u, 104u}) EXPECT_TRUE(Opened(channel)) << channel;
    // This table lists only 2, 3 and 4, yet channels 100 and 101 from the failed call are closed
    // as well: closing covers the open channels, not just those listed.
    EXPECT_EQ(qmap.CloseChannels(&rest), STATUS_SUCCESS);
    for (ULONG channel : {100u, 101u, 105u, 106u, 104u}) EXPECT_FALSE(Opened(channel)) << channel;
    EXPECT_EQ(qmap.Close(handle), STATUS_SUCCESS);
}

TEST_F(Qmap, TransfersCompleteWithTheirCookieAndOnTheCoalescedChannelWithExtra) {
    ZNET_FLTR_QMAP_HANDLE handle = Open();
    auto all = Channels(handle, {0, 1, 2, 3, 4});
    ASSERT_EQ(qmap.OpenChannels(&all), STATUS_SUCCESS);
    auto tx = Transfer(0, 3, 0xAAAA);
    // Slot 249 is the highest one accepted.
    auto rx = Transfer(1, 249, 0xBBBB);
    auto rsc = Transfer(4, 0, 0xCCCC);
    ASSERT_EQ(qmap.SubmitTransfer(handle, &tx), STATUS_SUCCESS);
    ASSERT_EQ(qmap.SubmitTransfer(handle, &rx), STATUS_SUCCESS);
    ASSERT_EQ(qmap.SubmitTransfer(handle, &rsc), STATUS_SUCCESS);
    bus.Complete(100, 512);
    // Fewer bytes than the 512 submitted, so the reported length must come from the bus and not
    // from the request.
    bus.Complete(101, 300);
    bus.Complete(104, 200, MHI_STATUS_SUCCESS, 0x2A);
    ASSERT_EQ(Seen().completions.size(), 3u);
    const auto& c = Seen().completions;
    EXPECT_EQ(c[0].Cookie, 0xAAAAu);
    EXPECT_EQ(c[0].BufferAddress, 0x4000u);
    EXPECT_EQ(c[0].Length, 512u);
    EXPECT_EQ(c[1].Cookie, 0xBBBBu);
    EXPECT_EQ(c[1].Length, 300u);
    EXPECT_EQ(c[1].Extra, 0u);
    EXPECT_EQ(c[2].Cookie, 0xCCCCu);
    EXPECT_EQ(c[2].Extra, 0x2Au);
    EXPECT_EQ(bus.QueuedTotal(104), 1u);  // through the coalescing operation
    // The slots are free again.
    EXPECT_EQ(qmap.SubmitTransfer(handle, &tx), STATUS_SUCCESS);
    bus.Complete(100, 512);
    EXPECT_EQ(qmap.CloseChannels(&all), STATUS_SUCCESS);
    EXPECT_EQ(qmap.Close(handle), STATUS_SUCCESS);
}

TEST_F(Qmap, IndexesSlotsAndBusySlotsAreChecked) {
    ZNET_FLTR_QMAP_HANDLE handle = Open();
    auto data = Channels(handle, {0, 1});
    ASSERT_EQ(qmap.OpenChannels(&data), STATUS_SUCCESS);
    struct Case {
        ULONG index;
        USHORT slot;
        NTSTATUS status;
    };
    // The first values past each range, index 5 and slot 250, and then far larger ones.
    for (const Case& c : {Case{5, 0, STATUS_INVALID_PARAMETER}, Case{255, 0, STATUS_INVALID_PARAMETER},
                          Case{0, 250, STATUS_INVALID_PARAMETER}, Case{0, 0xFFFF, STATUS_INVALID_PARAMETER}}) {
        auto transfer = Transfer(c.index, c.slot, 1);
        EXPECT_EQ(qmap.SubmitTransfer(handle, &transfer), c.status) << c.index << "/" << c.slot;
    }
    auto first = Transfer(0, 7, 1);
    ASSERT_EQ(qmap.SubmitTransfer(handle, &first), STATUS_SUCCESS);
    // A new cookie does not help, as the slot alone decides. One transfer in flight shows that the
    // second never reached the bus.
    auto again = Transfer(0, 7, 2);
    EXPECT_EQ(qmap.SubmitTransfer(handle, &again), STATUS_DEVICE_BUSY);
    EXPECT_EQ(bus.InFlight(100), 1u);
    // The index is signed here, so the lower bound needs its own case.
    for (LONG index : {-1, 5}) EXPECT_EQ(qmap.ResetChannel(handle, index, OnReset, nullptr), STATUS_INVALID_PARAMETER);
    // A refused submission frees its slot and calls nothing back.
    bus.refuseQueue = true;
    auto refused = Transfer(1, 0, 3);
    EXPECT_EQ(qmap.SubmitTransfer(handle, &refused), STATUS_UNSUCCESSFUL);
    bus.refuseQueue = false;
    // The same slot would report busy had the refusal left it taken.
    EXPECT_EQ(qmap.SubmitTransfer(handle, &refused), STATUS_SUCCESS);
    EXPECT_TRUE(Seen().completions.empty());
    bus.Complete(100, 1);
    bus.Complete(101, 1);
    EXPECT_EQ(qmap.CloseChannels(&data), STATUS_SUCCESS);
    EXPECT_EQ(qmap.Close(handle), STATUS_SUCCESS);
}

TEST_F(Qmap, AResetOutsideMissionModeCallsBackBeforeReturningAndFreesEverySlot) {
    ZNET_FLTR_QMAP_HANDLE handle = Open();
    auto data = Channels(handle, {0});
    ASSERT_EQ(qmap.OpenChannels(&data), STATUS_SUCCESS);
    for (USHORT slot : {0, 1, 249}) {
        auto transfer = Transfer(0, slot, slot);
        ASSERT_EQ(qmap.SubmitTransfer(handle, &transfer), STATUS_SUCCESS);
    }
    bus.resetMode = pcieiotest::ResetMode::AtOnce;  // what the bus driver does outside mission mode
    EXPECT_EQ(qmap.ResetChannel(handle, 0, OnReset, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Seen().resets, 1);
    // Resubmitting the same three slots succeeds only if the reset released each one. The dropped
    // transfers are not reported as completions.
    for (USHORT slot : {0, 1, 249}) {
        auto transfer = Transfer(0, slot, slot);
        EXPECT_EQ(qmap.SubmitTransfer(handle, &transfer), STATUS_SUCCESS) << slot;
    }
    EXPECT_TRUE(Seen().completions.empty());
    // A close frees the slots too: nothing of the channel is called back after it.
    bus.resetMode = pcieiotest::ResetMode::LinkDown;
    // A failed reset still calls the reset routine, so the count reaches 2 although the call
    // returns an error.
    EXPECT_EQ(qmap.ResetChannel(handle, 0, OnReset, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Seen().resets, 2);
    EXPECT_EQ(qmap.CloseChannels(&data), STATUS_SUCCESS);
    ASSERT_EQ(qmap.OpenChannels(&data), STATUS_SUCCESS);
    // Slot 0 was filled again before the failed reset, so this success shows that nothing held it
    // across the close and reopen.
    auto reused = Transfer(0, 0, 9);
    EXPECT_EQ(qmap.SubmitTransfer(handle, &reused), STATUS_SUCCESS);
    bus.Complete(100, 1);
    EXPECT_EQ(qmap.CloseChannels(&data), STATUS_SUCCESS);
    EXPECT_EQ(qmap.Close(handle), STATUS_SUCCESS);
}

// The driver above never closed: its registration goes with the device
// (the sanitizers watch the announcement after the removal), and so do the
// channels it left open with transfers outstanding, reset and then closed
// at the bus driver, which calls nothing of theirs afterwards.
TEST_F(Qmap, ADeviceRemovedWithoutCloseTakesNoAnnouncementAfterwards) {
    ZNET_FLTR_QMAP_HANDLE handle = Open();
    Notify(MHI_EE_AMSS);
    // One plain channel and the coalesced one, so both kinds are left with a transfer outstanding.
    auto data = Channels(handle, {0, 4});
    ASSERT_EQ(qmap.OpenChannels(&data), STATUS_SUCCESS);
    for (ULONG index : {0u, 4u}) {
        auto transfer = Transfer(index, 3, 3);
        ASSERT_EQ(qmap.SubmitTransfer(handle, &transfer), STATUS_SUCCESS);
    }
    Stop();
    // The state list must still hold only the 1 from before the removal.
    Notify(MHI_EE_ERROR);
    EXPECT_EQ(Seen().states, (std::vector<ULONG>{1}));
    for (ULONG channel : {100u, 104u}) {
        std::lock_guard lock(bus.mutex);
        EXPECT_EQ(bus.channels[channel].Resets, 1u) << channel;
        EXPECT_TRUE(bus.channels[channel].Closed) << channel;
    }
}

TEST_F(Qmap, CommonBuffersWithoutAnAdapterAreNull) {
    ZNET_FLTR_QMAP_HANDLE handle = Open();
    PHYSICAL_ADDRESS logical = {};
    // Starts out non-null, so the null seen afterwards must have been written by the call. Success
    // alone does not mean that there is a buffer.
    PVOID virt = &logical;
    EXPECT_EQ(qmap.AllocateCommonBuffer(handle, nullptr, 4096, &logical, &virt), STATUS_SUCCESS);
    EXPECT_EQ(virt, nullptr);
    EXPECT_EQ(qmap.FreeCommonBuffer(handle, nullptr, 4096, logical, virt), STATUS_SUCCESS);
    EXPECT_EQ(qmap.Close(handle), STATUS_SUCCESS);
}

}  // namespace
}  // namespace znetfltrtest
