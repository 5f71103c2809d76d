// The message pipe: reads from the ring, writes to the modem, the three I/O
// controls, and what happens when the ring or the transmit buffers run out.
#include "pipe_fixture.h"

#include <thread>

namespace ctlpipetest {
namespace {

using plat::devices::Major;

// Starts the filter for each test, after the base class has initialized the events. The ASSERT
// keeps a test body from running on channels that never started.
class PipeIo : public PipeTest {
protected:
    void SetUp() override {
        PipeTest::SetUp();
        Start();
        ASSERT_TRUE(Started());
    }
};

TEST_F(PipeIo, ReadsTakeMessagesInArrivalOrderCutToTheirBuffer) {
    ASSERT_EQ(Register().status, STATUS_SUCCESS);
    Arrive(Message(300, 1));
    Arrive(Message(20, 7));
    Arrive(Message(CTLPIPE_MAX_MESSAGE, 3));
    // A read consumes its message even when the buffer is shorter: 100 of the 300 bytes come back,
    // and the next read starts at the 20-byte message.
    const Completion cut = Read(100);
    EXPECT_EQ(cut.status, STATUS_SUCCESS);
    EXPECT_EQ(cut.output, Message(100, 1));  // the rest of the 300 bytes is gone
    EXPECT_EQ(Read(100).output, Message(20, 7));
    const Completion whole = Read(65536);
    EXPECT_EQ(whole.status, STATUS_SUCCESS);
    EXPECT_EQ(whole.output, Message(CTLPIPE_MAX_MESSAGE, 3));
    // With the ring empty a read fails at once instead of staying pending until a message arrives.
    const Completion empty = Read(100);
    EXPECT_EQ(empty.status, STATUS_DEVICE_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(empty.information, 0u);
}

TEST_F(PipeIo, QueryTellsWhetherAMessageWaitsRegisteredOrNot) {
    EXPECT_EQ(Control(IOCTL_CTLPIPE_QUERY_MESSAGE).information, 0u);
    ASSERT_EQ(Register().status, STATUS_SUCCESS);
    Arrive(Message(20));
    // The answer is a fixed 8192 and not the length of the waiting message, which is 20 bytes
    // here.
    EXPECT_EQ(Control(IOCTL_CTLPIPE_QUERY_MESSAGE).information, CTLPIPE_MAX_MESSAGE);
    ASSERT_EQ(Control(IOCTL_CTLPIPE_UNREGISTER_EVENTS).status, STATUS_SUCCESS);
    const Completion query = Control(IOCTL_CTLPIPE_QUERY_MESSAGE);
    EXPECT_EQ(query.status, STATUS_SUCCESS);
    // Unregistering leaves the waiting message in the ring, so it still counts here although it
    // cannot be read until someone registers again.
    EXPECT_EQ(query.information, CTLPIPE_MAX_MESSAGE);
    EXPECT_EQ(Read(100).status, STATUS_UNSUCCESSFUL);  // reading needs the registration
}

TEST_F(PipeIo, ASeventeenthUnreadMessageIsDroppedWithoutAnEvent) {
    ASSERT_EQ(Register().status, STATUS_SUCCESS);
    for (std::uint8_t i = 0; i < CTLPIPE_MESSAGE_COUNT; ++i) Arrive(Message(10, i));
    // The arrivals that filled the ring have set the event; it is cleared so that the next check
    // speaks for the extra message alone.
    KeClearEvent(DataAvailable());
    Arrive(Message(10, 99));
    EXPECT_FALSE(IsSet(DataAvailable()));
    // A full ring refuses the newest message and keeps the older ones: the reads return those
    // starting at 0, 1 and so on, and the one starting at 99 never shows up.
    for (std::uint8_t i = 0; i < CTLPIPE_MESSAGE_COUNT; ++i) EXPECT_EQ(Read(10).output, Message(10, i));
    EXPECT_EQ(Read(10).status, STATUS_DEVICE_INSUFFICIENT_RESOURCES);
}

TEST_F(PipeIo, MessagesBeforeTheRegistrationAreDropped) {
    // Arrive returns only after the filter's receive callback has run, so the 0 below means
    // dropped, not still on its way.
    Arrive(Message(10));
    EXPECT_EQ(Control(IOCTL_CTLPIPE_QUERY_MESSAGE).information, 0u);
}

TEST_F(PipeIo, RegistrationChecksItsCallerAndItsEvents) {
    // Given only to the user-mode attempt, so a set spare would show that the filter had used
    // events from a refused caller.
    KEVENT spare;
    KeInitializeEvent(&spare, NotificationEvent, FALSE);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> input;
        bool kernel;
        NTSTATUS status;
    };
    // The first case is one byte short of the 24-byte record. Each refusal must also leave the
    // filter unregistered, or the next case would start from a different state.
    const Case cases[] = {
        {"23 bytes", std::vector<std::uint8_t>(23, 1), true, STATUS_INVALID_PARAMETER},
        {"NULL DeviceNotReady", Events(DataAvailable(), Ready(), nullptr), true, STATUS_INVALID_PARAMETER},
        {"NULL DataAvailable", Events(nullptr, Ready(), NotReady()), true, STATUS_INVALID_PARAMETER},
        {"from user mode", Events(&spare, &spare, &spare), false, STATUS_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Completion done = Control(IOCTL_CTLPIPE_REGISTER_EVENTS, c.input, c.kernel);
        EXPECT_EQ(done.status, c.status);
        EXPECT_EQ(done.information, 0u);
        EXPECT_FALSE(Registered());
    }
    EXPECT_FALSE(IsSet(&spare));
    // Input longer than the record is accepted: 32 bytes go in, and the completion reports the 24
    // that were used.
    const Completion done = Control(IOCTL_CTLPIPE_REGISTER_EVENTS, Events(DataAvailable(), Ready(), NotReady(), 8));
    EXPECT_EQ(done.status, STATUS_SUCCESS);
    EXPECT_EQ(done.information, sizeof(CTLPIPE_EVENTS));
    EXPECT_TRUE(IsSet(Ready()));  // already when the registration completes
    EXPECT_EQ(Context()->Events.DeviceNotReady, NotReady());
    // 0x22008 lies between the unregister and query codes and belongs to no control of the pipe.
    EXPECT_EQ(Control(0x22008).status, STATUS_UNSUCCESSFUL);
}

TEST_F(PipeIo, WritesNeedTheRegistrationAndFitOneTransmitBuffer) {
    EXPECT_EQ(Write(Message(10)).get().status, STATUS_DEVICE_NOT_READY);
    ASSERT_EQ(Register().status, STATUS_SUCCESS);
    EXPECT_EQ(Write(Message(9000)).get().status, STATUS_INVALID_BUFFER_SIZE);
    const Completion sent = WriteTaken(Message(CTLPIPE_MAX_MESSAGE));
    EXPECT_EQ(sent.status, STATUS_SUCCESS);
    EXPECT_EQ(sent.information, CTLPIPE_MAX_MESSAGE);
    // Only the accepted write reached the channel; the unregistered one and the 9000-byte one,
    // above the limit of 8192, were refused before being queued.
    EXPECT_EQ(bus.QueuedTotal(kTx), 1u);
    // A program's write goes through as the driver above's does.
    auto user = Send(Major::Write, 0, Message(5), 0, false);
    // The write runs on its own thread, so the modem may complete it only once it is in flight.
    ASSERT_TRUE(pcieiotest::WaitUntil([&] { return bus.InFlight(kTx) == 1; }));
    bus.Complete(kTx, 5);
    EXPECT_EQ(user.get().information, 5u);
}

TEST_F(PipeIo, AWriteFindingEveryTransmitBufferPendingRestartsTheChannels) {
    ASSERT_EQ(Register().status, STATUS_SUCCESS);
    std::vector<std::future<Completion>> stuck;
    // The futures are kept because one from std::async blocks in its destructor until its task
    // ends, and nobody completes these writes.
    for (ULONG i = 0; i < CTLPIPE_MESSAGE_COUNT; ++i) stuck.push_back(Write(Message(10)));
    // All buffers must be in flight first; otherwise the extra write could still find a free one
    // and wait instead of being refused.
    ASSERT_TRUE(pcieiotest::WaitUntil([&] { return bus.InFlight(kTx) == CTLPIPE_MESSAGE_COUNT; }));
    const ULONG resets = bus.Resets(kTx);
    const Completion refused = Write(Message(10)).get();
    EXPECT_EQ(refused.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(bus.Resets(kTx), resets + 1);
    // The restart aborts the pending writes, which gives their buffers back, so the last write
    // below succeeds.
    for (auto& write : stuck) EXPECT_EQ(write.get().status, STATUS_REQUEST_ABORTED);
    EXPECT_TRUE(Started());
    EXPECT_EQ(WriteTaken(Message(10)).status, STATUS_SUCCESS);
}

// Once the unregistration completed, the driver above may free its events:
// receptions racing it must not touch them (the sanitizers watch).
TEST_F(PipeIo, NoEventIsSetOnceTheUnregistrationCompleted) {
    // Repeated because each round can interleave the receptions and the unregistration
    // differently.
    for (int round = 0; round < 20; ++round) {
        // Allocated on the heap so that they can be freed mid-test, which makes a late access
        // visible to the sanitizers.
        auto events = std::make_unique<KEVENT[]>(3);
        for (int i = 0; i < 3; ++i) KeInitializeEvent(&events[i], NotificationEvent, FALSE);
        ASSERT_EQ(Control(IOCTL_CTLPIPE_REGISTER_EVENTS, Events(&events[0], &events[1], &events[2])).status,
                  STATUS_SUCCESS);
        std::atomic<bool> stop = false;
        std::thread modem([&] {
            while (!stop) {
                // Each message is read back while registered, because a full ring drops arrivals
                // without touching the event and the race would no longer be exercised.
                Arrive(Message(8));
                while (Control(IOCTL_CTLPIPE_QUERY_MESSAGE).information != 0 && Registered()) Read(8);
            }
        });
        ASSERT_EQ(Control(IOCTL_CTLPIPE_UNREGISTER_EVENTS).status, STATUS_SUCCESS);
        events.reset();
        Arrive(Message(8));
        stop = true;
        modem.join();
        // Messages left in the ring can be read only while registered, so each is fetched under a
        // short registration with the fixture's own events. The next round then starts with an
        // empty ring.
        while (Control(IOCTL_CTLPIPE_QUERY_MESSAGE).information != 0) {
            ASSERT_EQ(Register().status, STATUS_SUCCESS);
            Read(8);
            ASSERT_EQ(Control(IOCTL_CTLPIPE_UNREGISTER_EVENTS).status, STATUS_SUCCESS);
        }
    }
}

}  // namespace
}  // namespace ctlpipetest
