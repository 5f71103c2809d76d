// The modem's side of the event rings: events are queued per ring and
// written into the host's ring only while the ring has credit (the device's
// read pointer differs from the write pointer the host published in the
// ring's context), each followed by one 64-bit store of the new read pointer
// into the context; then the ring's MSI is raised, unless every event written
// asked for none (BEI), and no sooner than the ring's interrupt moderation
// time (INTMODT, platform milliseconds) after the previous one. Host memory
// is reached only through the DMA translation. Any event can be posted,
// malformed ones included; the device writes what it is told, except an
// event of an older epoch than the device's (work of a modem that has reset
// since), which is dropped. A ring the host set up outside its control window
// or off its alignment, and an event-ring doorbell outside its ring, are host
// protocol violations (the ring is not written while its context is unusable).
// Rings without credit are looked at again every platform millisecond (the
// host hands back elements of burst-mode rings without a doorbell).
// The producer's thread sleeps until something is posted, rung or due; each
// time it wakes it takes everything requested at once, and in steady use it
// allocates nothing. The modem's channel engine writes its own events on its
// own thread (WriteHere) whenever the producer's thread is not in a pass.
#pragma once

#include <plat/ring_queue.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace sim {

class MhiDevice;

struct MhiEvent {
    std::uint64_t pointer = 0;
    std::uint32_t status = 0;
    std::uint32_t control = 0;
    bool blockInterrupt = false;  // the completed element had BEI: no interrupt for this event
    std::uint64_t epoch = 0;      // the device epoch of the work it reports; 0: always written
};

MhiEvent StateChangeEvent(std::uint8_t mhiState);
MhiEvent ExecEnvEvent(std::uint8_t executionEnvironment);
MhiEvent CommandCompletionEvent(std::uint64_t commandElement, std::uint8_t code);
MhiEvent TransferEvent(std::uint64_t element, std::uint16_t length, std::uint8_t code, std::uint8_t channel);
MhiEvent RscEvent(std::uint16_t bufferIndex, std::uint16_t length, std::uint8_t code, std::uint8_t channel,
                  std::uint8_t tag);
// Any type, pointer and status: for malformed events.
MhiEvent RawEvent(std::uint8_t type, std::uint64_t pointer, std::uint32_t status = 0, std::uint8_t channel = 0);

class MhiEventProducer {
public:
    struct Counters {
        std::uint64_t eventsWritten = 0;
        std::uint64_t interruptsRaised = 0;
        std::uint64_t interruptsDeferred = 0;  // held back by interrupt moderation
        std::uint64_t contextErrors = 0;       // host context unusable: nothing written
        std::uint64_t staleDropped = 0;        // events of an older epoch
    };

    explicit MhiEventProducer(MhiDevice& device);
    ~MhiEventProducer();
    MhiEventProducer(const MhiEventProducer&) = delete;
    MhiEventProducer& operator=(const MhiEventProducer&) = delete;

    // Queues an event for event ring `ring`; it is written once the ring has credit.
    void Post(unsigned ring, const MhiEvent& event);
    // Posts each {ring, event} in order, at once. Without `wake` the caller
    // calls WriteHere next.
    void PostAll(const std::vector<std::pair<unsigned, MhiEvent>>& events, bool wake = true);
    // Writes what was posted and raises its interrupts on the calling thread,
    // unless the producer's thread is in a pass (it takes them in its next).
    // Call with none of the modem's locks held: posted actions run here.
    void WriteHere();
    // Posts `event`, then runs `then` in the producer's pass once the event
    // is written (or could not be: no credit, held, dropped), before that
    // pass raises its interrupts: the modem acts after the host can see it.
    void PostThen(unsigned ring, const MhiEvent& event, std::function<void()> then);
    // A faulty modem: writes `readPointer` as the ring's context read pointer
    // (one 64-bit store) and raises the ring's MSI; the device's own position is kept.
    void CorruptReadPointer(unsigned ring, std::uint64_t readPointer);
    // Something the producer waits on may have changed (doorbell, context base, NER).
    void Kick();
    // The host rang event ring `ring`'s doorbell with `value`: checked against
    // the ring at once (on the host's thread); a ring waiting for credit is
    // looked at again.
    void DoorbellRung(unsigned ring, std::uint64_t value);
    // The modem reset: events not written yet are dropped and every ring's
    // position is read again from the host's context when next needed.
    void Reset();
    // A held producer (a modem in M3) touches no host memory and raises no
    // interrupt; what was posted meanwhile goes out once it is let go.
    void Hold(bool held);

    // Events of `ring` not written yet.
    std::size_t Pending(unsigned ring) const;
    // Waits until everything possible has been written and raised (or the
    // producer stopped); always true, for use in test assertions.
    bool WaitQuiet();
    Counters GetCounters() const;
    // Ends the producer thread; events still queued are dropped. Idempotent.
    void Stop();

private:
    struct Ring {
        plat::RingQueue<MhiEvent> pending;
        std::size_t unchecked = 0;     // events at the back of `pending` not yet checked for their epoch
        std::uint64_t checkedEpoch = 0;  // the device epoch the others were checked against
        bool positionKnown = false;
        std::uint64_t base = 0;
        std::uint64_t length = 0;
        std::uint64_t readPointer = 0;
        bool interruptPending = false;
        std::int64_t nextInterruptAt = 0;  // platform uptime
        bool contextReported = false;      // its unusable context was reported once
    };
    struct Context;

    void Run();
    void PassLocked(std::unique_lock<std::mutex>& lock);
    void TakeIncoming();
    void DropStale(Ring& ring);
    void ProcessRing(unsigned index, std::int64_t& nextDeadline);
    bool WriteEvent(Ring& ring, const Context& context, const MhiEvent& event);
    bool ReadContext(unsigned index, Context& context);
    static bool ReadContextAt(std::uint64_t contextArray, unsigned index, Context& context);
    bool ContextUsable(unsigned index, const Context& context);
    void ApplyCorruptions();
    void SetActive(unsigned ring, bool active);

    MhiDevice& device_;

    // Requests from other threads.
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // wakes the producer's thread
    std::condition_variable quiet_;    // a pass ended
    std::vector<std::pair<unsigned, MhiEvent>> incoming_;
    std::vector<std::function<void()>> actions_;
    std::vector<std::pair<unsigned, std::uint64_t>> corruptions_;
    std::uint64_t requested_ = 0;
    std::uint64_t processed_ = 0;
    bool reset_ = false;
    bool held_ = false;
    bool stop_ = false;
    // Written under mutex_ by a pass, read and set by doorbells without it:
    // each side stores its own flag, then reads the other's (sequentially
    // consistent), so a doorbell after a starved pass is never missed.
    std::atomic<bool> starved_{false};        // the last pass left a ring waiting for credit
    std::atomic<bool> rungSincePass_{false};  // an event-ring doorbell since the pass began
    bool passing_ = false;        // a pass runs, on the producer's thread or a poster's
    std::int64_t deadline_ = 0;   // platform uptime of the next moderated interrupt or credit look, 0 none

    // Owned by the producer thread; ringsMutex_ lets tests look. The
    // requests taken in a pass are swapped into these, whose room is kept.
    mutable std::mutex ringsMutex_;
    std::vector<Ring> rings_;
    std::array<std::uint64_t, 4> active_{};  // rings with events or an interrupt pending
    std::uint64_t contextArray_ = 0;
    Counters counters_;
    std::vector<std::pair<unsigned, MhiEvent>> taken_;
    std::vector<std::function<void()>> actionsTaken_;
    std::vector<std::pair<unsigned, std::uint64_t>> corruptionsTaken_;
    std::vector<unsigned> vectors_;  // MSIs of the pass

    int clockToken_ = 0;
    bool subscribed_ = false;

    std::thread thread_;
};

}  // namespace sim
