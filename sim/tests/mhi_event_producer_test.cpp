/*
 * Drives the simulated device's event producer from the host's side and checks which events reach
 * the rings, where the read pointer ends up and which interrupts are raised. The fixture plays the
 * host: it maps a buffer of rings and contexts, writes the context array's address and the ring
 * count to registers, then gives credit through a context's write pointer followed by the
 * doorbell. Posting and giving credit both wait until the producer is quiet, so a test can then
 * read host memory and the recorded interrupts. Violations a test provokes must be taken before
 * teardown, which expects none.
 */
#include <sim/mhi_device.h>
#include <sim/pci_function.h>

#include <plat/clock.h>
#include <plat/dma.h>
#include <plat/fault.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace sim {
namespace {

using namespace mhi;

constexpr std::uint64_t kBar = 0x0000007200000000ull;
constexpr unsigned kRings = 3;
// Equal read and write pointers mean no credit, so a ring of four offers at most three elements at
// a time; the tests fill it by moving the write index from 0 to 3.
constexpr std::uint64_t kElements = 4;  // per event ring

// Host memory as the driver would lay it out: event rings of four elements,
// then the event-ring context array; mapped for DMA like a common buffer.
class HostRings {
public:
    HostRings() {
        // Mapping comes first because every ring, element and context address below is computed
        // from bus_.
        bus_ = plat::dma::Map(memory_.data(), memory_.size());
        for (unsigned ring = 0; ring < kRings; ++ring) {
            SetContext(ring, kContextRingBase, RingBase(ring));
            SetContext(ring, kContextRingLength, kElements * kElementSize);
            SetContext(ring, kContextReadPointer, RingBase(ring));
            SetContext(ring, kContextWritePointer, RingBase(ring));
            // Each ring gets its own index as vector, so a recorded interrupt tells which ring
            // raised it.
            SetWord(ring, 8, ring);  // MSI vector
        }
    }
    ~HostRings() { plat::dma::Unmap(bus_); }

    std::uint64_t RingBase(unsigned ring) const { return bus_ + ring * kElements * kElementSize; }
    std::uint64_t Element(unsigned ring, std::uint64_t index) const { return RingBase(ring) + index * kElementSize; }
    std::uint64_t Contexts() const { return bus_ + kRings * kElements * kElementSize; }

    // Changes host memory only, at any field alignment; the device hears nothing until a doorbell
    // or register write.
    void SetContext(unsigned ring, std::uint64_t field, std::uint64_t value) {
        std::memcpy(At(Contexts() + ring * kContextSize + field), &value, 8);
    }
    std::uint64_t ContextField(unsigned ring, std::uint64_t field) {
        std::uint64_t value;
        std::memcpy(&value, At(Contexts() + ring * kContextSize + field), 8);
        return value;
    }
    void SetWord(unsigned ring, std::uint64_t field, std::uint32_t value) {
        std::memcpy(At(Contexts() + ring * kContextSize + field), &value, 4);
    }
    MhiEvent ElementAt(std::uint64_t bus) {
        MhiEvent e;
        std::memcpy(&e.pointer, At(bus), 8);
        std::memcpy(&e.status, At(bus) + 8, 4);
        std::memcpy(&e.control, At(bus) + 12, 4);
        return e;
    }

private:
    // Turns a bus address back into a pointer by its offset in the mapping, so the address must
    // come from this buffer.
    std::uint8_t* At(std::uint64_t bus) { return memory_.data() + (bus - bus_); }

    // Starts zeroed, which lets a test take a zero control word as proof that an element was never
    // written.
    std::vector<std::uint8_t> memory_ = std::vector<std::uint8_t>(4096);
    std::uint64_t bus_ = 0;
};

class MhiEventProducerTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::fault::Take();
        device_->SetMsiSink([this](unsigned vector) {
            std::lock_guard lock(msiMutex_);
            msis_.push_back(vector);
        });
        // What the host's ready-time programming does.
        device_->Write(kEcaBap, 8, host_.Contexts());
        device_->Write(kMhiCfg, 4, kRings << kCfgNerShift);
    }
    void TearDown() override {
        // The interrupt sink uses msis_ and msiMutex_, which are destroyed before device_, so the
        // device has to be stopped while they still exist.
        device_->Stop();
        EXPECT_TRUE(plat::fault::Take().empty());
        EXPECT_EQ(TakeHostViolationReport(), "");
    }

    // The host hands elements back: new write pointer, then the doorbell.
    void GiveCredit(unsigned ring, std::uint64_t writeIndex) {
        // The write index is exclusive: with the read pointer at element 0, index 3 frees elements
        // 0, 1 and 2. The context is updated before the doorbell so that the producer finds the
        // new value when it looks.
        host_.SetContext(ring, kContextWritePointer, host_.Element(ring, writeIndex));
        device_->Write(kEventDoorbells + 8 * ring, 8, host_.Element(ring, writeIndex));
        ASSERT_TRUE(Events().WaitQuiet());
    }
    void Post(unsigned ring, const MhiEvent& event) {
        Events().Post(ring, event);
        ASSERT_TRUE(Events().WaitQuiet());
    }
    std::vector<unsigned> Msis() {
        std::lock_guard lock(msiMutex_);
        return msis_;
    }
    MhiEventProducer& Events() { return device_->Events(); }

    // Declared before device_ and so destroyed after it: the rings stay mapped for as long as the
    // fixture's device exists.
    HostRings host_;
    PciFunction function_{ModemDescription{}, kBar};
    std::shared_ptr<MhiDevice> device_ = std::make_shared<MhiDevice>(function_);
    std::mutex msiMutex_;
    std::vector<unsigned> msis_;
};

TEST_F(MhiEventProducerTest, WritesOnlyWhileTheRingHasCredit) {
    for (std::uint16_t length = 1; length <= 3; ++length) Post(1, TransferEvent(0xA000 + length, length, 1, 100));
    EXPECT_EQ(Events().Pending(1), 3u);  // read = write pointer: no credit yet
    EXPECT_TRUE(Msis().empty());

    GiveCredit(1, 3);  // three elements
    EXPECT_EQ(Events().Pending(1), 0u);
    EXPECT_EQ(host_.ContextField(1, kContextReadPointer), host_.Element(1, 3));
    for (std::uint64_t i = 0; i < 3; ++i) {
        const MhiEvent e = host_.ElementAt(host_.Element(1, i));
        EXPECT_EQ(e.pointer, 0xA001 + i);
        // The completion code sits in the top byte and the length in the low bits: the second
        // event, code 1 and length 2, gives 0x01000002.
        EXPECT_EQ(e.status, (1u << 24) | (i + 1));
        EXPECT_EQ(e.control, (0x22u << 16) | (100u << 24));
    }
    EXPECT_EQ(Msis(), std::vector<unsigned>{1});  // one interrupt, the ring's own vector

    Post(1, StateChangeEvent(2));
    EXPECT_EQ(Events().Pending(1), 1u);  // read caught up with write
    GiveCredit(1, 2);                    // wraps: elements 3 and 0 are free
    // The event took element 3, the last one, so the read pointer returns to the ring's base
    // instead of pointing one past its end.
    EXPECT_EQ(host_.ContextField(1, kContextReadPointer), host_.Element(1, 0));
    EXPECT_EQ(host_.ElementAt(host_.Element(1, 3)).control, 0x20u << 16);
    EXPECT_EQ(Msis().size(), 2u);
    EXPECT_EQ(Events().GetCounters().eventsWritten, 4u);
}

TEST_F(MhiEventProducerTest, BlockEventInterruptAndModeration) {
    // The clock is not frozen in this fixture, so the interval must far outlast the test's real
    // running time; only the jump below may end it.
    const std::int64_t moderationMs = 20000;
    host_.SetWord(2, 0, static_cast<std::uint32_t>(moderationMs << kModerationShift));
    GiveCredit(2, 3);

    MhiEvent quiet = TransferEvent(0x10, 8, 1, 101);
    quiet.blockInterrupt = true;
    Post(2, quiet);
    EXPECT_TRUE(Msis().empty());
    Post(2, TransferEvent(0x20, 8, 1, 101));
    EXPECT_EQ(Msis(), std::vector<unsigned>{2});

    Post(2, TransferEvent(0x30, 8, 1, 101));  // written at once, its interrupt held back
    EXPECT_EQ(host_.ContextField(2, kContextReadPointer), host_.Element(2, 3));
    EXPECT_EQ(Msis().size(), 1u);
    EXPECT_EQ(Events().GetCounters().interruptsDeferred, 1u);

    plat::clock::AdvanceMs(moderationMs);
    ASSERT_TRUE(Events().WaitQuiet());
    EXPECT_EQ(Msis(), (std::vector<unsigned>{2, 2}));
}

TEST_F(MhiEventProducerTest, WaitsForTheHostToSetTheRingUp) {
    device_->Write(kMhiCfg, 4, 0);  // NER not written yet
    GiveCredit(0, 3);
    Post(0, ExecEnvEvent(2));
    EXPECT_EQ(Events().Pending(0), 1u);
    // No doorbell follows: this register write alone must make the producer look again, and the
    // credit given earlier is still in the context.
    device_->Write(kMhiCfg, 4, kRings << kCfgNerShift);
    ASSERT_TRUE(Events().WaitQuiet());
    EXPECT_EQ(Events().Pending(0), 0u);
    EXPECT_EQ(host_.ElementAt(host_.Element(0, 0)).status, 2u << 24);
}

TEST_F(MhiEventProducerTest, AnUnusableContextIsNeverWrittenThrough) {
    host_.SetContext(1, kContextWritePointer, host_.Element(0, 1));  // another ring's element
    // Rings ring 1's doorbell by hand, since GiveCredit can only name an element counted from the
    // ring's own base.
    device_->Write(kEventDoorbells + 8, 8, host_.Element(0, 1));
    Post(1, StateChangeEvent(1));
    EXPECT_EQ(Events().Pending(1), 1u);
    EXPECT_GE(Events().GetCounters().contextErrors, 1u);
    EXPECT_EQ(host_.ElementAt(host_.Element(0, 0)).control, 0u);
    EXPECT_TRUE(Msis().empty());
    // The doorbell and the context both point past the ring: the host's mistake, reported.
    const auto violations = TakeHostViolations();
    EXPECT_EQ(CountHostViolations(violations, HostViolation::DoorbellPastRing), 2u) << DescribeHostViolations(violations);
}

TEST_F(MhiEventProducerTest, RingsOutsideTheControlWindowAreNeverWritten) {
    // The window runs from ring 1 to the start of the contexts, so rings 1 and 2 lie inside it.
    device_->Write(kMhiCtrlBase, 8, host_.RingBase(1));  // ring 0 lies below the window
    device_->Write(kMhiCtrlLimit, 8, host_.Contexts());
    GiveCredit(0, 3);
    GiveCredit(1, 3);
    Post(0, StateChangeEvent(1));
    Post(1, StateChangeEvent(2));
    EXPECT_EQ(Events().Pending(0), 1u);
    EXPECT_EQ(Events().Pending(1), 0u);
    EXPECT_EQ(Msis(), std::vector<unsigned>{1});
    const auto violations = TakeHostViolations();
    EXPECT_EQ(CountHostViolations(violations, HostViolation::WrongWindow), 1u) << DescribeHostViolations(violations);
}

// Events of the work a modem did before its reset are its past: dropped. An
// action after an event runs once the event is written, before its interrupt.
TEST_F(MhiEventProducerTest, StaleEventsAreDroppedAndActionsFollowTheirEvent) {
    GiveCredit(0, 3);
    // Credit is already there, so without the hold the event would be written before the reset
    // could make it stale.
    Events().Hold(true);
    MhiEvent stale = TransferEvent(0x10, 8, 2, 12);
    stale.epoch = device_->Epoch();
    Events().Post(0, stale);
    device_->Write(kMhiCtrl, 4, kCtrlReset);  // the bare device starts a new epoch
    Events().Hold(false);
    Post(0, StateChangeEvent(2));
    EXPECT_EQ(Events().GetCounters().staleDropped, 1u);
    // The state event lands in element 0, so the dropped event used up no element.
    EXPECT_EQ(host_.ElementAt(host_.Element(0, 0)).status, 2u << 24);

    bool written = false;
    std::size_t interruptsBefore = 0;
    // The action takes msiMutex_ through Msis() and writes to locals by reference, so the test
    // must wait for quiet before reading them or returning.
    Events().PostThen(0, ExecEnvEvent(0), [&] {
        written = host_.ElementAt(host_.Element(0, 1)).control == 0x40u << 16;
        interruptsBefore = Msis().size();
    });
    ASSERT_TRUE(Events().WaitQuiet());
    EXPECT_TRUE(written);
    EXPECT_EQ(interruptsBefore, 1u);  // the state event's only
    EXPECT_EQ(Msis().size(), 2u);
}

TEST_F(MhiEventProducerTest, MalformedEventsAndReadPointersAreWrittenAsTold) {
    GiveCredit(0, 3);
    Post(0, RawEvent(0x23, 0xDEAD0003, 0xFFFFFFFF, 200));
    const MhiEvent written = host_.ElementAt(host_.Element(0, 0));
    EXPECT_EQ(written.pointer, 0xDEAD0003u);
    EXPECT_EQ(written.control, (0x23u << 16) | (200u << 24));

    // Eight bytes past the base is the middle of a 16-byte element, a position no ring pointer
    // should have; it still raises an interrupt.
    Events().CorruptReadPointer(0, host_.RingBase(0) + 8);
    ASSERT_TRUE(Events().WaitQuiet());
    EXPECT_EQ(host_.ContextField(0, kContextReadPointer), host_.RingBase(0) + 8);
    EXPECT_EQ(Msis(), (std::vector<unsigned>{0, 0}));
    // The device's own position is unharmed.
    Post(0, StateChangeEvent(2));
    // The producer counts from its own position: one event before and one now give element 2,
    // whatever the corrupted context said.
    EXPECT_EQ(host_.ContextField(0, kContextReadPointer), host_.Element(0, 2));
}

TEST_F(MhiEventProducerTest, ResetForgetsQueuedEventsAndPositions) {
    // Credit for a single element: the first event fills it and the second is still queued when
    // the reset comes.
    GiveCredit(1, 1);
    Post(1, StateChangeEvent(1));
    Post(1, StateChangeEvent(2));  // waits for credit
    Events().Reset();
    ASSERT_TRUE(Events().WaitQuiet());
    EXPECT_EQ(Events().Pending(1), 0u);

    // The host rewinds the ring, as after a modem reset, and gives credit again.
    host_.SetContext(1, kContextReadPointer, host_.RingBase(1));
    GiveCredit(1, 3);
    Post(1, StateChangeEvent(3));
    // Value 3 in element 0 shows both effects of the reset: the queued event 2 is gone and writing
    // starts again at the base.
    EXPECT_EQ(host_.ElementAt(host_.Element(1, 0)).status, 3u << 24);
    EXPECT_EQ(host_.ContextField(1, kContextReadPointer), host_.Element(1, 1));
}

}  // namespace
}  // namespace sim
