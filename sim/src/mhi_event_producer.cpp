#include <sim/mhi_event_producer.h>

#include <sim/mhi_device.h>

#include <plat/clock.h>
#include <plat/dma.h>

#include "sim_trace.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

using namespace mhi;

constexpr std::int64_t kHundredNsPerMs = 10000;
constexpr const char* kWho = "MHI event producer";
constexpr std::chrono::milliseconds kCreditPoll{1};  // real time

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
    if (thread_.joinable()) thread_.join();
}

void MhiEventProducer::Post(unsigned ring, const MhiEvent& event) {
    if (ring >= kMaxEventRings) {
        detail::Trace(TRACE_LEVEL_ERROR, "MHI: no event ring %u", ring);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        incoming_.emplace_back(ring, event);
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

bool MhiEventProducer::WaitQuiet(std::chrono::milliseconds realTimeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, realTimeout, [&] { return processed_ == requested_ || stop_; });
}

MhiEventProducer::Counters MhiEventProducer::GetCounters() const {
    std::lock_guard lock(ringsMutex_);
    return counters_;
}

void MhiEventProducer::Run() {
    std::int64_t nextDeadline = 0;  // platform uptime of the earliest moderated interrupt, 0 none
    bool starved = false;           // events wait for credit
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop_) return;
        if (processed_ == requested_) {
            // A ring without credit is looked at again now and then: in burst
            // mode the host hands elements back without a doorbell.
            auto wait = starved ? kCreditPoll : std::chrono::nanoseconds::max();
            if (nextDeadline != 0) {
                const std::int64_t remaining = std::max<std::int64_t>(nextDeadline - plat::clock::Uptime(), 0);
                wait = std::min(wait, std::chrono::nanoseconds(plat::clock::ToRealNanoseconds(remaining)));
            }
            const bool woken = wait == std::chrono::nanoseconds::max()
                                   ? (changed_.wait(lock), true)
                                   : changed_.wait_for(lock, wait) == std::cv_status::no_timeout;
            if (!woken) ++requested_;  // a deadline passed or a poll is due: look again
            continue;
        }
        const std::uint64_t generation = requested_;
        const bool held = held_;
        lock.unlock();

        std::vector<unsigned> vectors;
        nextDeadline = 0;
        starved = false;
        {
            std::lock_guard rings(ringsMutex_);
            TakeIncoming();
            for (unsigned index = 0; index < rings_.size() && !held; ++index) {
                ProcessRing(index, vectors, nextDeadline);
                starved |= !rings_[index].pending.empty();
            }
            if (!held) ApplyCorruptions(vectors);
        }
        for (unsigned vector : vectors) device_.RaiseMsi(vector);

        lock.lock();
        processed_ = generation;
        changed_.notify_all();
    }
}

// ringsMutex_ held.
void MhiEventProducer::TakeIncoming() {
    std::vector<std::pair<unsigned, MhiEvent>> incoming;
    bool reset = false;
    {
        std::lock_guard lock(mutex_);
        incoming.swap(incoming_);
        std::swap(reset, reset_);
    }
    if (reset) std::fill(rings_.begin(), rings_.end(), Ring{});
    for (const auto& [ring, event] : incoming) rings_[ring].pending.push_back(event);

    const std::uint64_t contextArray = device_.Register(kEcaBap, 8);
    if (contextArray != contextArray_) {  // the host programmed its contexts anew
        contextArray_ = contextArray;
        for (Ring& ring : rings_) ring.positionKnown = false;
    }
}

bool MhiEventProducer::ReadContext(unsigned index, Context& context) {
    std::uint8_t raw[kContextSize];
    if (!plat::dma::Read(contextArray_ + index * kContextSize, raw, sizeof raw, kWho)) return false;
    std::uint32_t word0, word2;
    std::memcpy(&word0, raw, 4);
    std::memcpy(&word2, raw + 8, 4);
    context.moderation = word0 >> kModerationShift;
    context.vector = word2;
    std::memcpy(&context.base, raw + kContextRingBase, 8);
    std::memcpy(&context.length, raw + kContextRingLength, 8);
    std::memcpy(&context.readPointer, raw + kContextReadPointer, 8);
    std::memcpy(&context.writePointer, raw + kContextWritePointer, 8);
    return context.base % kElementSize == 0 && context.length % kElementSize == 0 &&
           context.length >= 2 * kElementSize &&
           plat::dma::Translate(context.base, context.length, kWho) != nullptr && context.Holds(context.writePointer);
}

void MhiEventProducer::WriteReadPointer(unsigned index, std::uint64_t readPointer) {
    plat::dma::Write(contextArray_ + index * kContextSize + kContextReadPointer, &readPointer, sizeof readPointer,
                     kWho);
}

// Writes what the ring's credit allows and decides on its interrupt. ringsMutex_ held.
void MhiEventProducer::ProcessRing(unsigned index, std::vector<unsigned>& vectors, std::int64_t& nextDeadline) {
    Ring& ring = rings_[index];
    if (ring.pending.empty() && !ring.interruptPending) return;
    if (contextArray_ == 0 || index >= device_.EventRingCount()) return;  // the host has not set the ring up yet
    Context context;
    if (!ReadContext(index, context)) {
        ++counters_.contextErrors;
        detail::Trace(TRACE_LEVEL_ERROR, "MHI: event ring %u context unusable (base 0x%llx length 0x%llx wp 0x%llx)",
                      index, static_cast<unsigned long long>(context.base),
                      static_cast<unsigned long long>(context.length),
                      static_cast<unsigned long long>(context.writePointer));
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
        const MhiEvent& event = ring.pending.front();
        std::uint8_t element[kElementSize];
        std::memcpy(element, &event.pointer, 8);
        std::memcpy(element + 8, &event.status, 4);
        std::memcpy(element + 12, &event.control, 4);
        if (!plat::dma::Write(ring.readPointer, element, sizeof element, kWho)) break;
        ring.readPointer = context.Next(ring.readPointer);
        WriteReadPointer(index, ring.readPointer);
        ring.interruptPending |= !event.blockInterrupt;
        ring.pending.pop_front();
        ++counters_.eventsWritten;
        wrote = true;
    }
    if (!ring.interruptPending) return;
    const std::int64_t now = plat::clock::Uptime();
    if (now < ring.nextInterruptAt) {
        if (wrote) ++counters_.interruptsDeferred;
        if (nextDeadline == 0 || ring.nextInterruptAt < nextDeadline) nextDeadline = ring.nextInterruptAt;
        return;
    }
    ring.interruptPending = false;
    ring.nextInterruptAt = now + static_cast<std::int64_t>(context.moderation) * kHundredNsPerMs;
    ++counters_.interruptsRaised;
    vectors.push_back(context.vector);
}

void MhiEventProducer::ApplyCorruptions(std::vector<unsigned>& vectors) {
    std::vector<std::pair<unsigned, std::uint64_t>> corruptions;
    {
        std::lock_guard lock(mutex_);
        corruptions.swap(corruptions_);
    }
    for (const auto& [index, readPointer] : corruptions) {
        Context context;
        if (contextArray_ == 0 || !ReadContext(index, context)) continue;
        WriteReadPointer(index, readPointer);
        ++counters_.interruptsRaised;
        vectors.push_back(context.vector);
    }
}

}  // namespace sim
