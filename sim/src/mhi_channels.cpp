#include <sim/mhi_channels.h>

#include <sim/mhi_device.h>

#include <plat/dma.h>

#include "sim_trace.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

using namespace mhi;

constexpr const char* kWho = "MHI channel engine";
constexpr std::uint64_t kDoorbellStride = 8;
constexpr std::uint64_t kMask48 = 0xFFFFFFFFFFFFull;
constexpr unsigned kRscChannel = 104;

// Element control bits and types.
constexpr std::uint32_t kChain = 1u << 0;
constexpr std::uint32_t kIeob = 1u << 8;
constexpr std::uint32_t kIeot = 1u << 9;
constexpr std::uint32_t kBei = 1u << 10;
constexpr std::uint8_t kTypeRsc = 0x08;
constexpr std::uint8_t kCommandReset = 0x10;
constexpr std::uint8_t kCommandStop = 0x11;
constexpr std::uint8_t kCommandStart = 0x12;
// Completion codes.
constexpr std::uint8_t kCodeSuccess = 1;
constexpr std::uint8_t kCodeEot = 2;
constexpr std::uint8_t kCodeOverflow = 3;
constexpr std::uint8_t kCodeEob = 4;
constexpr std::uint8_t kCodeOutOfBuffer = 5;
constexpr std::uint8_t kCodeDoorbellMode = 6;
constexpr std::uint8_t kCodeUndefinedChannel = 0x10;
// Channel context states and the direction of a channel.
constexpr std::uint32_t kChRunning = 2;
constexpr std::uint32_t kChSuspended = 3;
constexpr std::uint32_t kBurstEnabled = 3;
constexpr std::uint32_t kInbound = 2;

enum class WorkKind { CommandDoorbell, ChannelDoorbell, Deliver, Reset };

struct Element {
    std::uint64_t pointer = 0;
    std::uint32_t status = 0;
    std::uint32_t control = 0;
};

bool ReadElement(std::uint64_t bus, Element& element) {
    std::uint8_t raw[kElementSize];
    if (!plat::dma::Read(bus, raw, sizeof raw, kWho)) return false;
    std::memcpy(&element.pointer, raw, 8);
    std::memcpy(&element.status, raw + 8, 4);
    std::memcpy(&element.control, raw + 12, 4);
    return true;
}

}  // namespace

struct MhiChannelEngine::Inbox {
    struct Work {
        WorkKind kind;
        unsigned index = 0;
        std::uint64_t value = 0;
        std::vector<std::uint8_t> data;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Work> work;
    std::uint64_t requested = 0;
    std::uint64_t processed = 0;
    bool stop = false;

    void Push(Work item) {
        {
            std::lock_guard lock(mutex);
            work.push_back(std::move(item));
            ++requested;
        }
        changed.notify_all();
    }
};

struct MhiChannelEngine::RingContext {
    std::uint32_t config = 0;
    std::uint32_t type = 0;
    std::uint32_t eventRing = 0;
    std::uint64_t base = 0;
    std::uint64_t length = 0;
    std::uint64_t readPointer = 0;
    std::uint64_t writePointer = 0;

    bool Holds(std::uint64_t pointer) const {
        return pointer >= base && pointer - base < length && (pointer - base) % kElementSize == 0;
    }
};

struct MhiChannelEngine::Channel {
    struct Pending {
        std::vector<std::uint8_t> data;
        std::uint8_t tag = 0;
    };
    bool running = false;
    bool burst = false;
    bool polling = false;  // burst mode: following the context's write pointer
    std::uint32_t direction = 0;
    unsigned eventRing = 0;
    std::uint64_t base = 0;
    std::uint64_t length = 0;
    std::uint64_t readPointer = 0;
    std::uint64_t writePointer = 0;
    std::vector<std::uint8_t> message;  // outbound chain being joined
    std::deque<Pending> inbound;
    std::size_t inboundOffset = 0;

    bool Holds(std::uint64_t pointer) const {
        return pointer >= base && pointer - base < length && (pointer - base) % kElementSize == 0;
    }
    std::uint64_t Next(std::uint64_t pointer) const {
        return pointer + kElementSize - base >= length ? base : pointer + kElementSize;
    }
};

MhiChannelEngine::MhiChannelEngine(MhiDevice& device)
    : device_(device), inbox_(std::make_shared<Inbox>()), channels_(kChannels), functions_(kChannels) {
    std::weak_ptr<Inbox> inbox = inbox_;
    listener_ = device_.AddHostWriteListener([this, inbox](std::uint64_t offset, unsigned, std::uint64_t value) {
        auto alive = inbox.lock();
        if (!alive) return;
        const std::uint64_t aligned = offset & ~(kDoorbellStride - 1);
        const std::uint64_t doorbells = device_.Register(kChDbOff);
        if (aligned == kCrDb) {
            alive->Push({WorkKind::CommandDoorbell, 0, value, {}});
        } else if (aligned >= doorbells && aligned < doorbells + kChannels * kDoorbellStride) {
            alive->Push({WorkKind::ChannelDoorbell, static_cast<unsigned>((aligned - doorbells) / kDoorbellStride),
                         device_.Register(aligned, 8), {}});
        } else if ((offset == kMhiCtrl && (value & kCtrlReset)) || aligned == kCcaBap || aligned == kCrcBap) {
            alive->Push({WorkKind::Reset, 0, 0, {}});
        }
    });
    thread_ = std::thread([this] { Run(); });
}

MhiChannelEngine::~MhiChannelEngine() { Stop(); }

void MhiChannelEngine::Stop() {
    if (listener_ != 0) {
        device_.RemoveHostWriteListener(listener_);
        listener_ = 0;
    }
    {
        std::lock_guard lock(inbox_->mutex);
        inbox_->stop = true;
    }
    inbox_->changed.notify_all();
    if (thread_.joinable()) thread_.join();
}

void MhiChannelEngine::SetFunction(unsigned channel, std::shared_ptr<MhiFunction> function) {
    if (channel >= kChannels) return;
    std::lock_guard lock(stateMutex_);
    functions_[channel] = std::move(function);
}

void MhiChannelEngine::Deliver(unsigned channel, std::vector<std::uint8_t> data, std::uint8_t rscTag) {
    if (channel >= kChannels || data.empty()) return;
    inbox_->Push({WorkKind::Deliver, channel, rscTag, std::move(data)});
}

bool MhiChannelEngine::Running(unsigned channel) const {
    std::lock_guard lock(stateMutex_);
    return channel < kChannels && channels_[channel].running;
}

MhiChannelEngine::Counters MhiChannelEngine::GetCounters() const {
    std::lock_guard lock(stateMutex_);
    return counters_;
}

bool MhiChannelEngine::WaitIdle(std::chrono::milliseconds realTimeout) {
    {
        std::unique_lock lock(inbox_->mutex);
        if (!inbox_->changed.wait_for(lock, realTimeout,
                                      [&] { return inbox_->processed == inbox_->requested || inbox_->stop; }))
            return false;
    }
    return device_.Events().WaitQuiet(realTimeout);
}

void MhiChannelEngine::Run() {
    std::unique_lock lock(inbox_->mutex);
    for (;;) {
        inbox_->changed.wait(lock, [&] { return inbox_->stop || !inbox_->work.empty(); });
        if (inbox_->stop) return;
        Inbox::Work item = std::move(inbox_->work.front());
        inbox_->work.pop_front();
        lock.unlock();
        {
            std::lock_guard state(stateMutex_);
            switch (item.kind) {
            case WorkKind::CommandDoorbell: ProcessCommands(item.value); break;
            case WorkKind::ChannelDoorbell: OnDoorbell(0, item.index, item.value); break;
            case WorkKind::Deliver:
                channels_[item.index].inbound.push_back({std::move(item.data), static_cast<std::uint8_t>(item.value)});
                ProcessChannel(item.index);
                break;
            case WorkKind::Reset: ResetAll(); break;
            }
        }
        lock.lock();
        ++inbox_->processed;
        inbox_->changed.notify_all();
    }
}

void MhiChannelEngine::ResetAll() {
    for (Channel& channel : channels_) {
        counters_.messagesDropped += channel.inbound.size();
        channel = Channel{};
    }
    commandPositionKnown_ = false;
}

bool MhiChannelEngine::ReadContext(unsigned channel, RingContext& context) {
    const std::uint64_t array = device_.Register(kCcaBap, 8);
    std::uint8_t raw[kContextSize];
    if (array == 0 || !plat::dma::Read(array + channel * kContextSize, raw, sizeof raw, kWho)) return false;
    std::memcpy(&context.config, raw, 4);
    std::memcpy(&context.type, raw + 4, 4);
    std::memcpy(&context.eventRing, raw + 8, 4);
    std::memcpy(&context.base, raw + kContextRingBase, 8);
    std::memcpy(&context.length, raw + kContextRingLength, 8);
    std::memcpy(&context.readPointer, raw + kContextReadPointer, 8);
    std::memcpy(&context.writePointer, raw + kContextWritePointer, 8);
    return context.length >= 2 * kElementSize && context.length % kElementSize == 0 &&
           context.Holds(context.readPointer) && context.Holds(context.writePointer);
}

void MhiChannelEngine::WriteChannelState(unsigned channel, std::uint32_t chstate) {
    const std::uint64_t address = device_.Register(kCcaBap, 8) + channel * kContextSize;
    std::uint32_t config = 0;
    if (!plat::dma::Read(address, &config, sizeof config, kWho)) return;
    config = (config & ~0xFFu) | chstate;
    plat::dma::Write(address, &config, sizeof config, kWho);
}

void MhiChannelEngine::WriteReadPointer(unsigned channel, const Channel& state) {
    const std::uint64_t address = device_.Register(kCcaBap, 8) + channel * kContextSize + kContextReadPointer;
    plat::dma::Write(address, &state.readPointer, sizeof state.readPointer, kWho);
}

void MhiChannelEngine::PostEvent(const Channel& state, std::uint64_t pointer, std::uint16_t length, std::uint8_t code,
                                 unsigned channel, bool blockInterrupt) {
    MhiEvent event = TransferEvent(pointer, length, code, static_cast<std::uint8_t>(channel));
    event.blockInterrupt = blockInterrupt;
    device_.Events().Post(state.eventRing, event);
}

void MhiChannelEngine::ProcessCommands(std::uint64_t writePointer) {
    const std::uint64_t contextAddress = device_.Register(kCrcBap, 8);
    std::uint8_t raw[kContextSize];
    if (contextAddress == 0 || !plat::dma::Read(contextAddress, raw, sizeof raw, kWho)) {
        ++counters_.dmaFaults;
        return;
    }
    RingContext ring;
    std::memcpy(&ring.base, raw + kContextRingBase, 8);
    std::memcpy(&ring.length, raw + kContextRingLength, 8);
    std::memcpy(&ring.readPointer, raw + kContextReadPointer, 8);
    if (!ring.Holds(writePointer)) {
        detail::Trace(TRACE_LEVEL_ERROR, "MHI: command doorbell 0x%llx outside the command ring",
                      static_cast<unsigned long long>(writePointer));
        return;
    }
    if (!commandPositionKnown_ || !ring.Holds(commandReadPointer_)) {
        commandReadPointer_ = ring.Holds(ring.readPointer) ? ring.readPointer : ring.base;
        commandPositionKnown_ = true;
    }
    while (commandReadPointer_ != writePointer) {
        Element command;
        const std::uint64_t at = commandReadPointer_;
        commandReadPointer_ = at + kElementSize - ring.base >= ring.length ? ring.base : at + kElementSize;
        if (!ReadElement(at, command)) {
            ++counters_.dmaFaults;
            continue;
        }
        ++counters_.commands;
        plat::dma::Write(contextAddress + kContextReadPointer, &commandReadPointer_, sizeof commandReadPointer_, kWho);
        ExecuteCommand(static_cast<std::uint8_t>(command.control >> kTypeShift),
                       static_cast<unsigned>(command.control >> kChannelShift), at);
    }
}

void MhiChannelEngine::ExecuteCommand(std::uint8_t type, unsigned channel, std::uint64_t element) {
    if (channel >= kChannels) {
        device_.Events().Post(0, CommandCompletionEvent(element, kCodeUndefinedChannel));
        return;
    }
    Channel& state = channels_[channel];
    RingContext context;
    std::uint8_t code = kCodeSuccess;
    if (type == kCommandStart && ReadContext(channel, context)) {
        state.base = context.base;
        state.length = context.length;
        state.readPointer = context.readPointer;
        state.writePointer = context.writePointer;
        state.eventRing = context.eventRing;
        state.direction = context.type;
        state.burst = ((context.config >> 8) & 3) == kBurstEnabled;
        state.polling = state.burst;
        WriteChannelState(channel, kChRunning);
        state.running = true;
    } else if (type == kCommandReset) {
        counters_.messagesDropped += state.inbound.size();
        state = Channel{};
    } else if (type == kCommandStop) {
        state.running = false;
        WriteChannelState(channel, kChSuspended);
    } else {
        code = kCodeUndefinedChannel;
    }
    device_.Events().Post(0, CommandCompletionEvent(element, code));
    if (state.running) ProcessChannel(channel);
}

void MhiChannelEngine::OnDoorbell(unsigned, unsigned channel, std::uint64_t value) {
    if (channel >= kChannels) return;
    Channel& state = channels_[channel];
    if (!state.running) return;
    if (!state.Holds(value)) {
        detail::Trace(TRACE_LEVEL_ERROR, "MHI: channel %u doorbell 0x%llx outside its ring", channel,
                      static_cast<unsigned long long>(value));
        return;
    }
    state.writePointer = value;
    state.polling = state.burst;
    ProcessChannel(channel);
}

void MhiChannelEngine::ProcessChannel(unsigned channel) {
    Channel& state = channels_[channel];
    if (!state.running) return;
    if (state.direction == kInbound)
        ProcessInbound(channel, state);
    else
        ProcessOutbound(channel, state);
}

// The next element to consume; in burst mode the context's write pointer is
// followed without a doorbell.
bool MhiChannelEngine::NextElement(Channel& state, std::uint64_t& element) {
    if (state.readPointer == state.writePointer && state.polling) {
        RingContext context;
        const unsigned channel = static_cast<unsigned>(&state - channels_.data());
        if (ReadContext(channel, context) && state.Holds(context.writePointer)) state.writePointer = context.writePointer;
    }
    if (state.readPointer == state.writePointer) return false;
    element = state.readPointer;
    return true;
}

void MhiChannelEngine::ProcessOutbound(unsigned channel, Channel& state) {
    std::uint64_t at = 0;
    bool consumed = false;
    while (NextElement(state, at)) {
        Element element;
        state.readPointer = state.Next(at);
        consumed = true;
        ++counters_.elementsConsumed;
        if (!ReadElement(at, element)) {
            ++counters_.dmaFaults;
            continue;
        }
        const std::size_t size = element.status & 0xFFFF;
        const std::size_t offset = state.message.size();
        state.message.resize(offset + size);
        if (size != 0 && !plat::dma::Read(element.pointer, state.message.data() + offset, size, kWho)) {
            ++counters_.dmaFaults;
            state.message.resize(offset);
        }
        if (!(element.control & kChain)) {
            const std::shared_ptr<MhiFunction> function = functions_[channel];
            std::vector<std::uint8_t> message;
            message.swap(state.message);
            if (function) {
                ++counters_.messagesOut;
                function->OnMessage(*this, channel, std::move(message));
            } else {
                ++counters_.messagesDropped;
            }
        }
        if (element.control & (kIeot | kIeob))
            PostEvent(state, at, static_cast<std::uint16_t>(size), (element.control & kIeot) ? kCodeEot : kCodeEob,
                      channel, (element.control & kBei) != 0);
    }
    if (consumed) WriteReadPointer(channel, state);
    if (state.polling) {
        state.polling = false;
        ++counters_.doorbellModeEvents;
        PostEvent(state, state.readPointer, 0, kCodeDoorbellMode, channel, false);
    }
}

void MhiChannelEngine::ProcessInbound(unsigned channel, Channel& state) {
    std::uint64_t at = 0;
    bool consumed = false;
    while (!state.inbound.empty()) {
        if (!NextElement(state, at)) {
            if (state.polling) {
                state.polling = false;
                ++counters_.outOfBufferEvents;
                PostEvent(state, state.readPointer, 0, kCodeOutOfBuffer, channel, false);
            }
            break;
        }
        Element element;
        state.readPointer = state.Next(at);
        consumed = true;
        ++counters_.elementsConsumed;
        if (!ReadElement(at, element)) {
            ++counters_.dmaFaults;
            continue;
        }
        const bool rsc = static_cast<std::uint8_t>(element.control >> kTypeShift) == kTypeRsc;
        const std::uint64_t address = rsc ? element.pointer & kMask48 : element.pointer;
        const std::size_t capacity = rsc ? element.pointer >> 48 : element.status & 0xFFFF;
        Channel::Pending& pending = state.inbound.front();
        const std::size_t size = std::min(capacity, pending.data.size() - state.inboundOffset);
        if (size != 0 && !plat::dma::Write(address, pending.data.data() + state.inboundOffset, size, kWho)) {
            ++counters_.dmaFaults;
            continue;
        }
        state.inboundOffset += size;
        counters_.bytesIn += size;
        const bool ended = state.inboundOffset == pending.data.size();
        const std::uint8_t code = ended ? kCodeEot : kCodeOverflow;
        if (rsc && channel == kRscChannel)
            device_.Events().Post(state.eventRing, RscEvent(static_cast<std::uint16_t>(element.status),
                                                            static_cast<std::uint16_t>(size), code,
                                                            static_cast<std::uint8_t>(channel), pending.tag));
        else if (element.control & (kIeot | kIeob))
            PostEvent(state, at, static_cast<std::uint16_t>(size), code, channel, (element.control & kBei) != 0);
        if (ended) {
            state.inbound.pop_front();
            state.inboundOffset = 0;
        }
    }
    if (consumed) WriteReadPointer(channel, state);
}

}  // namespace sim
