#include <sim/mhi_event_producer.h>

#include <sim/mhi_device.h>

#include <plat/clock.h>
#include <plat/dma.h>

#include "sim_trace.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace sim {
namespace {

using namespace mhi;

constexpr std::int64_t kHundredNsPerMs = 10000;
constexpr const char* kWho = "MHI event producer";
constexpr std::int64_t kCreditPoll = kHundredNsPerMs;  // platform time
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(1);  // clock changes wake earlier

std::uint32_t Control(std::uint8_t type, std::uint8_t channel = 0) {
    return (static_cast<std::uint32_t>(type) << kTypeShift) | (static_cast<std::uint32_t>(channel) << kChannelShift);
}

std::uint32_t Status(std::uint8_t code, std::uint16_t length = 0) {
    return (static_cast<std::uint32_t>(code) << kCodeShift) | length;
}

}  // namespace

MhiEvent StateChangeEvent(std::uint8_t mhiState) { return {0, Status(mhiState), Control(0x20)}; }
MhiEvent ExecEnvEvent(std::uint8_t executionEnvironment) { return {0, Status(executionEnvironment), Control(0x40)}; }
MhiEvent CommandCompletionEvent(std::uint64_t commandElement, std::uint8_t code) {
    return {commandElement, Status(code), Control(0x21)};
}
MhiEvent TransferEvent(std::uint64_t element, std::uint16_t length, std::uint8_t code, std::uint8_t channel) {
    return {element, Status(code, length), Control(0x22, channel)};
}
MhiEvent RscEvent(std::uint16_t bufferIndex, std::uint16_t length, std::uint8_t code, std::uint8_t channel,
                  std::uint8_t tag) {
    // The coalescing tag rides in the status word's free bits 16-23 (the control word's are the type).
    return {bufferIndex, Status(code, length) | (static_cast<std::uint32_t>(tag) << 16), Control(0x28, channel)};
}
MhiEvent RawEvent(std::uint8_t type, std::uint64_t pointer, std::uint32_t status, std::uint8_t channel) {
    return {pointer, status, Control(type, channel)};
}

// The host's event-ring context as the device reads it.
struct MhiEventProducer::Context {
    std::uint32_t moderation = 0;  // INTMODT, platform milliseconds
    std::uint32_t vector = 0;
    std::uint64_t base = 0;
    std::uint64_t length = 0;
    std::uint64_t readPointer = 0;
    std::uint64_t writePointer = 0;

    bool Holds(std::uint64_t pointer) const {
        return pointer >= base && pointer - base < length && (pointer - base) % kElementSize == 0;
    }
    std::uint64_t Next(std::uint64_t pointer) const {
        return pointer + kElementSize - base >= length ? base : pointer + kElementSize;
    }
};

MhiEventProducer::MhiEventProducer(MhiDevice& device) : device_(device), rings_(kMaxEventRings) {
    clockToken_ = plat::clock::Subscribe([this] { Kick(); });
    subscribed_ = true;
    thread_ = std::thread([this] { Run(); });
}

MhiEventProducer::~MhiEventProducer() { Stop(); }

void MhiEventProducer::Stop() {
    if (subscribed_) {  // first, so that no clock callback runs into a stopping producer
        plat::clock::Unsubscribe(clockToken_);
        subscribed_ = false;
    }
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    quiet_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void MhiEventProducer::Post(unsigned ring, const MhiEvent& event) { PostThen(ring, event, nullptr); }

void MhiEventProducer::PostAll(const std::vector<std::pair<unsigned, MhiEvent>>& events, bool wake) {
    if (events.empty()) return;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [ring, event] : events) {
            if (ring >= kMaxEventRings) {
                detail::Trace(TRACE_LEVEL_ERROR, "MHI: no event ring %u", ring);
                continue;
            }
            incoming_.emplace_back(ring, event);
        }
        ++requested_;
    }
    if (wake) changed_.notify_all();
}

void MhiEventProducer::WriteHere() {
    std::unique_lock lock(mutex_);
    // The producer's thread in a pass takes what came meanwhile in its next.
    if (stop_ || passing_ || processed_ == requested_) return;
    PassLocked(lock);
    // Work that came during this pass, or a deadline, is the thread's to take.
    if (processed_ != requested_ || deadline_ != 0) changed_.notify_all();
}

void MhiEventProducer::PostThen(unsigned ring, const MhiEvent& event, std::function<void()> then) {
    if (ring >= kMaxEventRings) {
        detail::Trace(TRACE_LEVEL_ERROR, "MHI: no event ring %u", ring);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        incoming_.emplace_back(ring, event);
        if (then) actions_.push_back(std::move(then));
        ++requested_;
    }
    changed_.notify_all();
}

void MhiEventProducer::CorruptReadPointer(unsigned ring, std::uint64_t readPointer) {
    if (ring >= kMaxEventRings) return;
    {
        std::lock_guard lock(mutex_);
        corruptions_.emplace_back(ring, readPointer);
        ++requested_;
    }
    changed_.notify_all();
}

void MhiEventProducer::Kick() {
    {
        std::lock_guard lock(mutex_);
        ++requested_;
    }
    changed_.notify_all();
}

// Only a ring without credit needs the producer: the doorbell may have given it some.
void MhiEventProducer::DoorbellRung(unsigned ring, std::uint64_t value) {
    // A modem that reset has forgotten its rings: a late doorbell goes nowhere.
    const std::uint64_t contextArray = device_.Register(kEcaBap, 8);
    Context context;
    if (contextArray != 0 && ring < device_.EventRingCount() && ReadContextAt(contextArray, ring, context) &&
        !context.Holds(value))
        device_.ReportViolation(HostViolation::DoorbellPastRing,
                                "event ring %u doorbell 0x%llx outside its ring 0x%llx + 0x%llx", ring,
                                static_cast<unsigned long long>(value), static_cast<unsigned long long>(context.base),
                                static_cast<unsigned long long>(context.length));
    // Credit matters only to a ring left waiting for it: the common doorbell
    // takes no lock.
    rungSincePass_.store(true);
    if (!starved_.load()) return;
    {
        std::lock_guard lock(mutex_);
        ++requested_;
    }
    changed_.notify_all();
}

void MhiEventProducer::Reset() {
    {
        std::lock_guard lock(mutex_);
        incoming_.clear();
        corruptions_.clear();
        reset_ = true;
        ++requested_;
    }
    changed_.notify_all();
}

void MhiEventProducer::Hold(bool held) {
    {
        std::lock_guard lock(mutex_);
        held_ = held;
        ++requested_;
    }
    changed_.notify_all();
}

std::size_t MhiEventProducer::Pending(unsigned ring) const {
    std::size_t queued = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [index, event] : incoming_) queued += index == ring ? 1 : 0;
    }
    std::lock_guard lock(ringsMutex_);
    return queued + (ring < rings_.size() ? rings_[ring].pending.size() : 0);
}

bool MhiEventProducer::WaitQuiet() {
    std::unique_lock lock(mutex_);
    quiet_.wait(lock, [&] { return processed_ == requested_ || stop_; });
    return true;
}

MhiEventProducer::Counters MhiEventProducer::GetCounters() const {
    std::lock_guard lock(ringsMutex_);
    return counters_;
}

void MhiEventProducer::Run() {
    pthread_setname_np(pthread_self(), "mhi-events");
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop_) return;
        if (passing_) {  // on the thread that posted: its end wakes this one if needed
            changed_.wait(lock);
            continue;
        }
        if (processed_ == requested_) {
            // Woken by a post, a doorbell, a clock change (which also ends a
            // wait that a frozen clock made endless) or the platform deadline.
            if (deadline_ == 0) {
                changed_.wait(lock);
                continue;
            }
            const std::int64_t remaining = deadline_ - plat::clock::Uptime();
            if (remaining <= 0 ||
                changed_.wait_for(lock, std::min(kLongestWait, std::chrono::nanoseconds(plat::clock::ToRealNanoseconds(
                                                                   remaining)))) == std::cv_status::timeout)
                ++requested_;  // due: look again
            continue;
        }
        PassLocked(lock);
    }
}

// One pass over everything requested so far, on whichever thread runs it
// (mutex_ held on entry and return, not during the pass).
void MhiEventProducer::PassLocked(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t generation = requested_;
    const bool held = held_ || device_.LinkDown();  // no link: no way to host memory
    rungSincePass_.exchange(false);  // reads the last doorbell's store: the pass sees the credit it gave
    passing_ = true;
    lock.unlock();

    vectors_.clear();
    std::int64_t nextDeadline = 0;  // platform uptime of the next moderated interrupt or credit look, 0 none
    bool starved = false;
    {
        std::lock_guard rings(ringsMutex_);
        TakeIncoming();
        if (!held) {
            for (unsigned word = 0; word < active_.size(); ++word) {
                for (std::uint64_t bits = active_[word]; bits != 0; bits &= bits - 1) {
                    const unsigned index = word * 64 + static_cast<unsigned>(__builtin_ctzll(bits));
                    ProcessRing(index, nextDeadline);
                    starved |= !rings_[index].pending.empty();
                }
            }
            ApplyCorruptions();
        }
        if (starved) {
            const std::int64_t poll = plat::clock::Uptime() + kCreditPoll;
            if (nextDeadline == 0 || poll < nextDeadline) nextDeadline = poll;
        }
    }
    for (auto& action : actionsTaken_) action();
    actionsTaken_.clear();
    for (unsigned vector : vectors_) device_.RaiseMsi(vector);

    lock.lock();
    passing_ = false;
    processed_ = generation;
    starved_.store(starved);
    deadline_ = nextDeadline;
    if (starved && rungSincePass_.load()) ++requested_;  // credit may have come while the pass looked
    quiet_.notify_all();
}

void MhiEventProducer::SetActive(unsigned ring, bool active) {
    const std::uint64_t bit = std::uint64_t{1} << (ring % 64);
    active_[ring / 64] = active ? active_[ring / 64] | bit : active_[ring / 64] & ~bit;
}

// ringsMutex_ held. The actions of the events taken wait in actionsTaken_.
void MhiEventProducer::TakeIncoming() {
    bool reset = false;
    {
        std::lock_guard lock(mutex_);
        taken_.swap(incoming_);
        actionsTaken_.swap(actions_);
        std::swap(reset, reset_);
    }
    if (reset) {
        std::fill(rings_.begin(), rings_.end(), Ring{});
        active_ = {};
    }
    for (const auto& [ring, event] : taken_) {
        rings_[ring].pending.push_back(event);
        ++rings_[ring].unchecked;
        SetActive(ring, true);
    }
    taken_.clear();

    const std::uint64_t contextArray = device_.Register(kEcaBap, 8);
    if (contextArray != contextArray_) {  // the host programmed its contexts anew
        contextArray_ = contextArray;
        for (Ring& ring : rings_) {
            ring.positionKnown = false;
            ring.contextReported = false;
        }
    }
}

bool MhiEventProducer::ReadContext(unsigned index, Context& context) {
    return ReadContextAt(contextArray_, index, context);
}

bool MhiEventProducer::ReadContextAt(std::uint64_t contextArray, unsigned index, Context& context) {
    std::uint8_t raw[kContextSize];
    if (!plat::dma::Read(contextArray + index * kContextSize, raw, sizeof raw, kWho)) return false;
    std::uint32_t word0, word2;
    std::memcpy(&word0, raw, 4);
    std::memcpy(&word2, raw + 8, 4);
    context.moderation = word0 >> kModerationShift;
    context.vector = word2;
    std::memcpy(&context.base, raw + kContextRingBase, 8);
    std::memcpy(&context.length, raw + kContextRingLength, 8);
    std::memcpy(&context.readPointer, raw + kContextReadPointer, 8);
    std::memcpy(&context.writePointer, raw + kContextWritePointer, 8);
    return true;
}

// A ring the device can write: aligned, inside the host's control window
// (when the host has programmed one), mapped, its write pointer in the ring.
// What the host got wrong is reported once per programming of the ring.
bool MhiEventProducer::ContextUsable(unsigned index, const Context& context) {
    const std::uint64_t windowBase = device_.Register(kMhiCtrlBase, 8);
    const std::uint64_t windowLimit = device_.Register(kMhiCtrlLimit, 8);
    const char* problem = nullptr;
    HostViolation kind = HostViolation::Unaligned;
    if (context.base % kElementSize != 0 || context.length % kElementSize != 0 || context.length < 2 * kElementSize) {
        problem = "off its alignment";
    } else if (windowLimit > windowBase &&
               (context.base < windowBase || context.base + context.length > windowLimit)) {
        kind = HostViolation::WrongWindow;
        problem = "outside the control window";
    } else if (!context.Holds(context.writePointer)) {
        kind = HostViolation::DoorbellPastRing;
        problem = "with its write pointer outside it";
    }
    Ring& ring = rings_[index];
    if (problem != nullptr) {
        if (!ring.contextReported)
            device_.ReportViolation(kind, "event ring %u at 0x%llx + 0x%llx %s (write pointer 0x%llx)", index,
                                    static_cast<unsigned long long>(context.base),
                                    static_cast<unsigned long long>(context.length), problem,
                                    static_cast<unsigned long long>(context.writePointer));
        ring.contextReported = true;
        return false;
    }
    return plat::dma::Translate(context.base, context.length, kWho) != nullptr;
}

// Writes one event and the context's read pointer after it. ringsMutex_ held.
bool MhiEventProducer::WriteEvent(Ring& ring, const Context& context, const MhiEvent& event) {
    std::uint8_t element[kElementSize];
    std::memcpy(element, &event.pointer, 8);
    std::memcpy(element + 8, &event.status, 4);
    std::memcpy(element + 12, &event.control, 4);
    if (!plat::dma::Write(ring.readPointer, element, sizeof element, kWho)) return false;
    ring.readPointer = context.Next(ring.readPointer);
    plat::dma::Write(contextArray_ + static_cast<std::uint64_t>(&ring - rings_.data()) * kContextSize +
                         kContextReadPointer,
                     &ring.readPointer, sizeof ring.readPointer, kWho);
    ring.interruptPending |= !event.blockInterrupt;
    ++counters_.eventsWritten;
    return true;
}

// Events of an older epoch than the device's go: all of them after the
// device's epoch changed, else those posted since the last look. ringsMutex_ held.
void MhiEventProducer::DropStale(Ring& ring) {
    const std::uint64_t epoch = device_.Epoch();
    const std::size_t from = epoch == ring.checkedEpoch ? ring.pending.size() - ring.unchecked : 0;
    counters_.staleDropped += ring.pending.remove_if(
        [epoch](const MhiEvent& event) { return event.epoch != 0 && event.epoch != epoch; }, from);
    ring.unchecked = 0;
    ring.checkedEpoch = epoch;
}

// Writes what the ring's credit allows and decides on its interrupt. ringsMutex_ held.
void MhiEventProducer::ProcessRing(unsigned index, std::int64_t& nextDeadline) {
    Ring& ring = rings_[index];
    DropStale(ring);
    if (ring.pending.empty() && !ring.interruptPending) {
        SetActive(index, false);
        return;
    }
    if (contextArray_ == 0 || index >= device_.EventRingCount()) return;  // the host has not set the ring up yet
    Context context;
    if (!ReadContext(index, context) || !ContextUsable(index, context)) {
        ++counters_.contextErrors;
        return;
    }
    if (!ring.positionKnown || ring.base != context.base || ring.length != context.length) {
        ring.base = context.base;
        ring.length = context.length;
        ring.readPointer = context.Holds(context.readPointer) ? context.readPointer : context.base;
        ring.positionKnown = true;
    }
    bool wrote = false;
    while (!ring.pending.empty() && ring.readPointer != context.writePointer) {
        if (!WriteEvent(ring, context, ring.pending.front())) break;
        ring.pending.pop_front();
        wrote = true;
    }
    if (!ring.interruptPending) {
        SetActive(index, !ring.pending.empty());
        return;
    }
    const std::int64_t now = plat::clock::Uptime();
    if (now < ring.nextInterruptAt) {
        if (wrote) ++counters_.interruptsDeferred;
        if (nextDeadline == 0 || ring.nextInterruptAt < nextDeadline) nextDeadline = ring.nextInterruptAt;
        return;
    }
    ring.interruptPending = false;
    ring.nextInterruptAt = now + static_cast<std::int64_t>(context.moderation) * kHundredNsPerMs;
    ++counters_.interruptsRaised;
    vectors_.push_back(context.vector);
    SetActive(index, !ring.pending.empty());
}

void MhiEventProducer::ApplyCorruptions() {
    {
        std::lock_guard lock(mutex_);
        corruptionsTaken_.swap(corruptions_);
    }
    for (const auto& [index, readPointer] : corruptionsTaken_) {
        Context context;
        if (contextArray_ == 0 || !ReadContext(index, context)) continue;
        plat::dma::Write(contextArray_ + index * kContextSize + kContextReadPointer, &readPointer, sizeof readPointer,
                         kWho);
        ++counters_.interruptsRaised;
        vectors_.push_back(context.vector);
    }
    corruptionsTaken_.clear();
}

}  // namespace sim
