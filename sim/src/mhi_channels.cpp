#include <sim/mhi_channels.h>

#include <sim/mhi_device.h>

#include <plat/clock.h>
#include <plat/dma.h>
#include <plat/spin.h>

#include "sim_trace.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>

namespace sim {
namespace {

using namespace mhi;

constexpr const char* kWho = "MHI channel engine";
constexpr std::uint64_t kDoorbellStride = 8;
constexpr std::uint64_t kMask48 = 0xFFFFFFFFFFFFull;
constexpr unsigned kRscChannel = 104;
constexpr std::size_t kInboundKept = 1024;  // messages waiting for host buffers, per channel
constexpr std::size_t kSpareBuffers = 256;  // message buffers kept for reuse
constexpr std::int64_t kHundredNsPerMs = 10000;
constexpr auto kLongestWait = std::chrono::hours(1);  // real time; clock changes wake the thread earlier

// Element control bits and types.
constexpr std::uint32_t kChain = 1u << 0;
constexpr std::uint32_t kIeob = 1u << 8;
constexpr std::uint32_t kIeot = 1u << 9;
constexpr std::uint32_t kBei = 1u << 10;
constexpr std::uint8_t kTypeRsc = 0x08;
constexpr std::uint8_t kCommandReset = 0x10;
constexpr std::uint8_t kCommandStop = 0x11;
constexpr std::uint8_t kCommandStart = 0x12;
// Channel context states and the direction of a channel.
constexpr std::uint32_t kChRunning = 2;
constexpr std::uint32_t kChSuspended = 3;
constexpr std::uint32_t kBurstEnabled = 3;
constexpr std::uint32_t kInbound = 2;

enum class WorkKind { CommandDoorbell, ChannelDoorbell, Deliver, Resume };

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

unsigned long long Ull(std::uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

struct MhiChannelEngine::Work {
    WorkKind kind;
    unsigned index = 0;
    std::uint64_t value = 0;
    std::vector<std::uint8_t> data;
    std::uint64_t epoch = 0;  // the device's when the work came
};

namespace {

// The inbox's lock: held for one push or one swap, while the host's threads
// ring doorbells and the engine takes work at full rate. A thread that finds
// it taken spins a little before it blocks, so that a hand-over rarely costs
// a sleep on one side and a wake-up on the other.
class AdaptiveMutex {
public:
    AdaptiveMutex() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
    void lock() { pthread_mutex_lock(&mutex_); }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

}  // namespace

// Work queued in order; the engine swaps the whole queue out at once, and
// the two vectors keep their room.
struct MhiChannelEngine::Inbox {
    AdaptiveMutex mutex;
    std::condition_variable_any changed;
    std::vector<Work> work;
    std::uint64_t requested = 0;
    std::uint64_t processed = 0;
    bool stop = false;
    bool asleep = false;  // the engine blocks on `changed`: only then does new work wake it
    std::atomic<bool> waiting{false};  // work queued, read without the lock while the engine polls

    // FALSE once the engine stopped: the item is not taken.
    bool Push(Work item) {
        bool wake;
        {
            std::lock_guard lock(mutex);
            if (stop) return false;
            work.push_back(std::move(item));
            ++requested;
            waiting.store(true, std::memory_order_release);
            wake = asleep;
        }
        if (wake) changed.notify_all();
        return true;
    }
    // The engine's sleep, lock held: until notified, or the real-time `limit`.
    template <class Limit>
    void Sleep(std::unique_lock<AdaptiveMutex>& lock, Limit limit) {
        asleep = true;
        changed.wait_for(lock, limit);
        asleep = false;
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
    bool suspended = false;  // STOP: doorbells are kept for the next START
    bool reset = false;      // RESET: doorbells until the next START are late, not wrong
    bool burst = false;
    bool polling = false;  // burst mode: following the context's write pointer
    bool broken = false;   // an outbound chain with an unreachable element
    std::uint32_t direction = 0;
    unsigned eventRing = 0;
    std::uint64_t base = 0;
    std::uint64_t length = 0;
    std::uint64_t readPointer = 0;
    std::uint64_t writePointer = 0;
    std::vector<std::uint8_t> message;  // outbound chain being joined
    plat::RingQueue<Pending> inbound;
    std::size_t inboundOffset = 0;

    bool Holds(std::uint64_t pointer) const {
        return pointer >= base && pointer - base < length && (pointer - base) % kElementSize == 0;
    }
    std::uint64_t Next(std::uint64_t pointer) const {
        return pointer + kElementSize - base >= length ? base : pointer + kElementSize;
    }
    // Elements from the read pointer up to `pointer`.
    std::uint64_t Ahead(std::uint64_t pointer) const { return (pointer + length - readPointer) % length; }
};

MhiChannelEngine::MhiChannelEngine(MhiDevice& device)
    : device_(device), inbox_(std::make_shared<Inbox>()), channels_(kChannels), functions_(kChannels), withheld_(kChannels) {
    epoch_ = device_.Epoch();
    std::weak_ptr<Inbox> inbox = inbox_;
    // Runs after the device took the doorbell (the modem woke from M1 first):
    // M0 hands work to the engine, and M1 the modem dropped to since. The
    // work belongs to the epoch the state was seen in: a reset meanwhile
    // (the host may be programming the rings again) loses it.
    // The listener sees every host write and may run once more after Stop:
    // it reaches only the device (which outlives the engine) until it found a
    // doorbell of the engine's, and the inbox only while the engine lives.
    MhiDevice& host = device_;
    listener_ = host.AddHostWriteListener([&host, inbox](std::uint64_t offset, unsigned width, std::uint64_t value) {
        if (width != 8) return;
        const std::uint64_t aligned = offset & ~(kDoorbellStride - 1);
        const std::uint64_t doorbells = host.Register(kChDbOff);
        const bool command = aligned == kCrDb;
        const bool channel = aligned >= doorbells && aligned < doorbells + kChannels * kDoorbellStride;
        if (!command && !channel) return;
        const auto index = command ? 0u : static_cast<unsigned>((aligned - doorbells) / kDoorbellStride);
        if (!command && (index == kEdlTriggerDoorbell || index == kDeviceWakeDoorbell)) return;  // not channels
        auto alive = inbox.lock();
        if (!alive) return;
        const std::uint64_t epoch = host.Epoch();
        const std::uint8_t state = host.MhiState();
        if ((state != kStateM0 && state != kStateM1) || host.Epoch() != epoch) return;  // lost
        host.BeginWork();  // before the host can ask for M3
        if (!alive->Push({command ? WorkKind::CommandDoorbell : WorkKind::ChannelDoorbell, index, value, {}, epoch}))
            host.EndWork();
    });
    clockToken_ = plat::clock::Subscribe([inbox] {
        if (auto alive = inbox.lock()) {
            { std::lock_guard lock(alive->mutex); }
            alive->changed.notify_all();
        }
    });
    thread_ = std::thread([this] { Run(); });
}

MhiChannelEngine::~MhiChannelEngine() { Stop(); }

void MhiChannelEngine::Stop() {
    if (listener_ != 0) {
        device_.RemoveHostWriteListener(listener_);
        plat::clock::Unsubscribe(clockToken_);
        listener_ = 0;
    }
    std::size_t unserved = 0;  // doorbells the engine will not serve any more
    {
        std::lock_guard lock(inbox_->mutex);
        if (!inbox_->stop)
            for (const Work& item : inbox_->work) unserved += item.kind != WorkKind::Deliver ? 1 : 0;
        inbox_->stop = true;
    }
    inbox_->changed.notify_all();
    if (thread_.joinable()) thread_.join();
    for (; unserved != 0; --unserved) device_.EndWork();
}

void MhiChannelEngine::SetFunction(unsigned channel, std::shared_ptr<MhiFunction> function) {
    if (channel >= kChannels) return;
    std::lock_guard lock(stateMutex_);
    functions_[channel] = std::move(function);
}

namespace {
thread_local const MhiChannelEngine* processing = nullptr;  // the engine whose work this thread is doing
}  // namespace

// A function answering from the engine's own work (a loopback) has its data
// taken in the same round, after the work taken with it, as the inbox would
// have it: its inbound events then go out with the outbound ones.
void MhiChannelEngine::Deliver(unsigned channel, std::vector<std::uint8_t> data, std::uint8_t rscTag) {
    if (channel >= kChannels) return;
    Work item{WorkKind::Deliver, channel, rscTag, std::move(data), device_.Epoch()};
    if (processing == this) {
        answers_.push_back(std::move(item));
        return;
    }
    inbox_->Push(std::move(item));
}

void MhiChannelEngine::SetCommandFault(const CommandFault& fault) {
    std::lock_guard lock(stateMutex_);
    commandFault_ = fault;
    commandFaultHits_ = 0;
}

void MhiChannelEngine::CorruptNextTransferEvent(const TransferEventFault& fault) {
    std::lock_guard lock(stateMutex_);
    eventFault_ = fault;
}

void MhiChannelEngine::WithholdOutbound(unsigned channel, bool withhold) {
    if (channel >= kChannels) return;
    {
        std::lock_guard lock(stateMutex_);
        withheld_[channel] = withhold;
    }
    if (!withhold) inbox_->Push({WorkKind::Resume, channel, 0, {}, device_.Epoch()});
}

bool MhiChannelEngine::Running(unsigned channel) const {
    std::lock_guard lock(stateMutex_);
    return channel < kChannels && channels_[channel].running;
}

MhiChannelEngine::Counters MhiChannelEngine::GetCounters() const {
    std::lock_guard lock(stateMutex_);
    return counters_;
}

bool MhiChannelEngine::WaitIdle() {
    {
        std::unique_lock lock(inbox_->mutex);
        inbox_->changed.wait(lock, [&] { return inbox_->processed == inbox_->requested || inbox_->stop; });
    }
    return device_.Events().WaitQuiet();
}

void MhiChannelEngine::Run() {
    pthread_setname_np(pthread_self(), "mhi-channels");
    std::unique_lock lock(inbox_->mutex);
    for (;;) {
        if (inbox_->stop) return;
        if (inbox_->work.empty()) {
            // The state lock is never taken under the inbox's: work handed on
            // to a function comes back into the inbox with the state lock held.
            lock.unlock();
            std::int64_t next = 0;  // the earliest stalled completion due, 0 none
            {
                std::lock_guard state(stateMutex_);
                for (const Stalled& stall : stalled_)
                    if (stall.releaseAt != 0 && (next == 0 || stall.releaseAt < next)) next = stall.releaseAt;
            }
            lock.lock();
            if (inbox_->stop || !inbox_->work.empty()) continue;
            if (next == 0) {
                // A modem's engine does not sleep: doorbells rung back to back are
                // taken without a wake-up.
                lock.unlock();
                const bool polled = plat::SpinUntil([&] { return inbox_->waiting.load(std::memory_order_acquire); });
                lock.lock();
                if (!polled && inbox_->work.empty() && !inbox_->stop) inbox_->Sleep(lock, kLongestWait);
            } else {
                const std::int64_t remaining = next - plat::clock::Uptime();
                if (remaining > 0)
                    inbox_->Sleep(lock, std::min<std::chrono::nanoseconds>(
                                            kLongestWait,
                                            std::chrono::nanoseconds(plat::clock::ToRealNanoseconds(remaining))));
                lock.unlock();
                {
                    std::lock_guard state(stateMutex_);
                    ReleaseStalledCommands();
                    device_.Events().PostAll(events_, false);
                    events_.clear();
                }
                device_.Events().WriteHere();
                lock.lock();
            }
            continue;
        }
        taken_.swap(inbox_->work);
        inbox_->waiting.store(false, std::memory_order_relaxed);
        lock.unlock();
        {
            std::lock_guard state(stateMutex_);
            processing = this;
            for (Work& item : taken_) Process(item);
            for (std::size_t i = 0; i < answers_.size(); ++i) {
                Work answer = std::move(answers_[i]);  // its processing may add to answers_
                Process(answer);
            }
            answers_.clear();
            processing = nullptr;
            device_.Events().PostAll(events_, false);
            events_.clear();
        }
        // The events go out from this thread: no hand-over to the producer's.
        device_.Events().WriteHere();
        for (const Work& item : taken_)
            if (item.kind != WorkKind::Deliver) device_.EndWork();
        const std::size_t done = taken_.size();
        taken_.clear();
        lock.lock();
        inbox_->processed += done;
        inbox_->changed.notify_all();
    }
}

void MhiChannelEngine::Process(Work& item) {
    const std::uint64_t epoch = device_.Epoch();
    FollowDevice(epoch);
    if (item.epoch != epoch) {  // queued before the modem's reset: its past
        ++counters_.staleWork;
        return;
    }
    if (device_.LinkDown()) {  // no way to host memory: the data is lost
        if (item.kind == WorkKind::Deliver) ++counters_.messagesDropped;
        return;
    }
    workEpoch_ = item.epoch;
    switch (item.kind) {
    case WorkKind::CommandDoorbell: ProcessCommands(item.value); break;
    case WorkKind::ChannelDoorbell: OnDoorbell(item.index, item.value); break;
    case WorkKind::Resume: ProcessChannel(item.index); break;
    case WorkKind::Deliver: {
        auto& inbound = channels_[item.index].inbound;
        if (inbound.size() >= kInboundKept) {
            ++counters_.messagesDropped;
            break;
        }
        inbound.push_back({std::move(item.data), static_cast<std::uint8_t>(item.value)});
        ProcessChannel(item.index);
        break;
    }
    }
}

// A new epoch (the modem reset) or contexts the host programmed anew: the
// channels' state is gone.
void MhiChannelEngine::FollowDevice(std::uint64_t epoch) {
    const std::uint64_t channelArray = device_.Register(kCcaBap, 8);
    const std::uint64_t commandContext = device_.Register(kCrcBap, 8);
    if (epoch == epoch_ && channelArray == channelArray_ && commandContext == commandContext_) return;
    epoch_ = epoch;
    channelArray_ = channelArray;
    commandContext_ = commandContext;
    ResetAll();
}

void MhiChannelEngine::ResetAll() {
    for (Channel& channel : channels_) {
        counters_.messagesDropped += channel.inbound.size();
        channel = Channel{};
    }
    commandPositionKnown_ = false;
    stalled_.clear();
}

bool MhiChannelEngine::ReadContext(std::uint64_t address, RingContext& context) {
    std::uint8_t raw[kContextSize];
    if (address == 0 || !plat::dma::Read(address, raw, sizeof raw, kWho)) return false;
    std::memcpy(&context.config, raw, 4);
    std::memcpy(&context.type, raw + 4, 4);
    std::memcpy(&context.eventRing, raw + 8, 4);
    std::memcpy(&context.base, raw + kContextRingBase, 8);
    std::memcpy(&context.length, raw + kContextRingLength, 8);
    std::memcpy(&context.readPointer, raw + kContextReadPointer, 8);
    std::memcpy(&context.writePointer, raw + kContextWritePointer, 8);
    return true;
}

// A ring the modem can follow: element-aligned, at least two elements, in the
// control window the host programmed, its pointers on its elements.
bool MhiChannelEngine::RingUsable(const char* what, unsigned index, const RingContext& context) {
    const std::uint64_t windowBase = device_.Register(kMhiCtrlBase, 8);
    const std::uint64_t windowLimit = device_.Register(kMhiCtrlLimit, 8);
    if (context.base % kElementSize != 0 || context.length % kElementSize != 0 || context.length < 2 * kElementSize) {
        device_.ReportViolation(HostViolation::Unaligned, "%s %u ring 0x%llx + 0x%llx off its alignment", what, index,
                                Ull(context.base), Ull(context.length));
        return false;
    }
    if (windowLimit <= windowBase || context.base < windowBase || context.base + context.length > windowLimit) {
        if (device_.Epoch() != workEpoch_) return false;  // the modem reset under this work: the window is gone
        device_.ReportViolation(HostViolation::WrongWindow,
                                "%s %u ring 0x%llx + 0x%llx outside the control window 0x%llx-0x%llx", what, index,
                                Ull(context.base), Ull(context.length), Ull(windowBase), Ull(windowLimit));
        return false;
    }
    if (!context.Holds(context.readPointer) || !context.Holds(context.writePointer)) {
        device_.ReportViolation(HostViolation::DoorbellPastRing, "%s %u pointers 0x%llx/0x%llx outside its ring", what,
                                index, Ull(context.readPointer), Ull(context.writePointer));
        return false;
    }
    return true;
}

// A transfer buffer the modem may touch: inside the host's data window and
// mapped for the device. Anything else is the host's fault, answered with the
// bad-element code.
bool MhiChannelEngine::BufferReachable(unsigned channel, std::uint64_t element, std::uint64_t address,
                                       std::size_t size) {
    const std::uint64_t windowBase = device_.Register(kMhiDataBase, 8);
    const std::uint64_t windowLimit = device_.Register(kMhiDataLimit, 8);
    if (windowLimit <= windowBase || address < windowBase || address + size > windowLimit || address + size < address) {
        if (device_.Epoch() != workEpoch_) return false;  // as for the rings
        device_.ReportViolation(HostViolation::WrongWindow,
                                "channel %u element 0x%llx: buffer 0x%llx + %zu outside the data window 0x%llx-0x%llx",
                                channel, Ull(element), Ull(address), size, Ull(windowBase), Ull(windowLimit));
        return false;
    }
    if (size != 0 && plat::dma::Translate(address, size, kWho) == nullptr) {
        device_.ReportViolation(HostViolation::WrongWindow, "channel %u element 0x%llx: buffer 0x%llx + %zu not mapped",
                                channel, Ull(element), Ull(address), size);
        return false;
    }
    return true;
}

void MhiChannelEngine::WriteChannelState(unsigned channel, std::uint32_t chstate) {
    if (device_.Epoch() != workEpoch_) return;
    const std::uint64_t address = device_.Register(kCcaBap, 8) + channel * kContextSize;
    std::uint32_t config = 0;
    if (!plat::dma::Read(address, &config, sizeof config, kWho)) return;
    config = (config & ~0xFFu) | chstate;
    plat::dma::Write(address, &config, sizeof config, kWho);
}

void MhiChannelEngine::WriteReadPointer(unsigned channel, const Channel& state) {
    if (device_.Epoch() != workEpoch_) return;
    const std::uint64_t address = device_.Register(kCcaBap, 8) + channel * kContextSize + kContextReadPointer;
    plat::dma::Write(address, &state.readPointer, sizeof state.readPointer, kWho);
}

void MhiChannelEngine::PostEvent(const Channel& state, std::uint64_t pointer, std::uint16_t length, std::uint8_t code,
                                 unsigned channel, bool blockInterrupt) {
    if (eventFault_ && (eventFault_->channel < 0 || static_cast<unsigned>(eventFault_->channel) == channel)) {
        if (eventFault_->code) code = *eventFault_->code;
        if (eventFault_->pointerOffset) pointer += static_cast<std::uint64_t>(*eventFault_->pointerOffset);
        detail::Trace(TRACE_LEVEL_INFORMATION, "MHI %s: channel %u transfer event corrupted: code 0x%x, pointer 0x%llx",
                      device_.Name().c_str(), channel, code, Ull(pointer));
        eventFault_.reset();
    }
    MhiEvent event = TransferEvent(pointer, length, code, static_cast<std::uint8_t>(channel));
    event.blockInterrupt = blockInterrupt;
    Post(state.eventRing, event);
}

void MhiChannelEngine::Post(unsigned ring, MhiEvent event) {
    event.epoch = workEpoch_;
    events_.emplace_back(ring, event);
}

// A buffer with room from earlier messages, when there is one.
std::vector<std::uint8_t> MhiChannelEngine::SpareBuffer() {
    if (spare_.empty()) return {};
    std::vector<std::uint8_t> buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
}

void MhiChannelEngine::Recycle(std::vector<std::uint8_t> buffer) {
    if (buffer.capacity() == 0 || spare_.size() >= kSpareBuffers) return;
    buffer.clear();
    spare_.push_back(std::move(buffer));
}

void MhiChannelEngine::ProcessCommands(std::uint64_t writePointer) {
    RingContext ring;
    if (!ReadContext(commandContext_, ring)) {
        device_.ReportViolation(HostViolation::WrongWindow, "command ring context at 0x%llx unreadable",
                                Ull(commandContext_));
        return;
    }
    if (!RingUsable("command", 0, ring)) return;
    if (!ring.Holds(writePointer)) {
        device_.ReportViolation(HostViolation::DoorbellPastRing, "command doorbell 0x%llx outside the command ring",
                                Ull(writePointer));
        return;
    }
    if (!commandPositionKnown_ || !ring.Holds(commandReadPointer_)) {
        commandReadPointer_ = ring.readPointer;
        commandPositionKnown_ = true;
    }
    while (commandReadPointer_ != writePointer) {
        Element command;
        const std::uint64_t at = commandReadPointer_;
        commandReadPointer_ = at + kElementSize - ring.base >= ring.length ? ring.base : at + kElementSize;
        ++counters_.commands;
        plat::dma::Write(commandContext_ + kContextReadPointer, &commandReadPointer_, sizeof commandReadPointer_, kWho);
        if (!ReadElement(at, command)) {
            CompleteCommand(at, kCodeUndefined);
            continue;
        }
        ExecuteCommand(static_cast<std::uint8_t>(command.control >> kTypeShift),
                       static_cast<unsigned>(command.control >> kChannelShift), at);
    }
}

void MhiChannelEngine::ExecuteCommand(std::uint8_t type, unsigned channel, std::uint64_t element) {
    const CommandFault::Kind fault = TakeCommandFault(type, channel);
    if (fault == CommandFault::Kind::Fail) {
        detail::Trace(TRACE_LEVEL_INFORMATION, "MHI %s: command 0x%x for channel %u failed (knob)",
                      device_.Name().c_str(), type, channel);
        CompleteCommand(element, commandFault_.failCode);
        return;
    }
    const auto ee = static_cast<std::uint8_t>(device_.ExecEnv());
    std::uint8_t code = kCodeSuccess;
    if (channel >= kChannels || (type != kCommandStart && type != kCommandReset && type != kCommandStop)) {
        device_.ReportViolation(HostViolation::BadCommand, "command 0x%x for channel %u", type, channel);
        code = kCodeUndefined;
    } else if (type == kCommandStart && !ChannelServedIn(channel, ee)) {
        // Refused, but not the host's fault for sure: the modem may have left
        // the environment the host sent it in.
        detail::Trace(TRACE_LEVEL_WARNING, "MHI %s: START of channel %u refused in %s", device_.Name().c_str(), channel,
                      ExecEnvName(ee));
        code = kCodeUndefined;
    } else if (type == kCommandStart) {
        code = StartChannel(channel);
    } else if (type == kCommandReset) {
        Channel& state = channels_[channel];
        counters_.messagesDropped += state.inbound.size();
        state = Channel{};
        state.reset = true;
    } else {
        channels_[channel].running = false;
        channels_[channel].suspended = true;
        WriteChannelState(channel, kChSuspended);
    }
    if (fault == CommandFault::Kind::Drop) {
        detail::Trace(TRACE_LEVEL_INFORMATION, "MHI %s: command 0x%x for channel %u never completes (knob)",
                      device_.Name().c_str(), type, channel);
    } else if (fault == CommandFault::Kind::Stall) {
        const std::int64_t release =
            commandFault_.stallMs == 0 ? 0 : plat::clock::Uptime() + commandFault_.stallMs * kHundredNsPerMs;
        stalled_.push_back({element, code, release});
        detail::Trace(TRACE_LEVEL_INFORMATION, "MHI %s: completion of command 0x%x for channel %u stalled (knob)",
                      device_.Name().c_str(), type, channel);
    } else {
        CompleteCommand(element, code);
    }
    if (code == kCodeSuccess && type == kCommandStart) ProcessChannel(channel);
}

std::uint8_t MhiChannelEngine::StartChannel(unsigned channel) {
    RingContext context;
    if (!ReadContext(channelArray_ + channel * kContextSize, context)) {
        device_.ReportViolation(HostViolation::WrongWindow, "START of channel %u: context unreadable", channel);
        return kCodeUndefined;
    }
    if (!RingUsable("channel", channel, context)) return kCodeUndefined;
    Channel& state = channels_[channel];
    state.base = context.base;
    state.length = context.length;
    state.readPointer = context.readPointer;
    state.writePointer = context.writePointer;
    state.eventRing = context.eventRing;
    state.direction = context.type;
    state.burst = ((context.config >> 8) & 3) == kBurstEnabled;
    state.polling = state.burst;
    state.suspended = state.reset = false;
    WriteChannelState(channel, kChRunning);
    state.running = true;
    return kCodeSuccess;
}

// What the command fault knob does to this command (None when it does not
// match or has hit its count).
CommandFault::Kind MhiChannelEngine::TakeCommandFault(std::uint8_t type, unsigned channel) {
    const CommandFault& fault = commandFault_;
    if (fault.kind == CommandFault::Kind::None || (fault.type >= 0 && fault.type != type) ||
        (fault.channel >= 0 && static_cast<unsigned>(fault.channel) != channel) ||
        (fault.count != 0 && commandFaultHits_ >= fault.count))
        return CommandFault::Kind::None;
    ++commandFaultHits_;
    return fault.kind;
}

void MhiChannelEngine::CompleteCommand(std::uint64_t element, std::uint8_t code) {
    if (code != kCodeSuccess) ++counters_.commandsRefused;
    Post(0, CommandCompletionEvent(element, code));
}

// Stalled completions are of the current epoch: a reset clears them.
void MhiChannelEngine::ReleaseStalledCommands() {
    const std::int64_t now = plat::clock::Uptime();
    for (auto it = stalled_.begin(); it != stalled_.end();) {
        if (it->releaseAt == 0 || it->releaseAt > now) {
            ++it;
            continue;
        }
        workEpoch_ = epoch_;
        CompleteCommand(it->element, it->code);
        it = stalled_.erase(it);
    }
}

void MhiChannelEngine::OnDoorbell(unsigned channel, std::uint64_t value) {
    Channel& state = channels_[channel];
    if (!state.running) {
        ++counters_.doorbellsLost;
        if (!state.suspended && !state.reset)
            device_.ReportViolation(HostViolation::ChannelNotRunning, "doorbell 0x%llx for channel %u, never started",
                                    Ull(value), channel);
        return;
    }
    if (!state.Holds(value)) {
        ++counters_.doorbellsLost;
        device_.ReportViolation(HostViolation::DoorbellPastRing, "channel %u doorbell 0x%llx outside its ring", channel,
                                Ull(value));
        return;
    }
    // In burst mode the modem may have polled past a doorbell still on its
    // way: the host published more since. Such a doorbell only wakes it.
    RingContext context;
    if (state.burst && ReadContext(channelArray_ + channel * kContextSize, context) &&
        state.Holds(context.writePointer) && state.Ahead(value) > state.Ahead(context.writePointer)) {
        ++counters_.doorbellsLate;
        value = context.writePointer;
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
    if (device_.Epoch() != workEpoch_) return false;  // the modem reset under this work: it stops here
    if (state.readPointer == state.writePointer && state.polling) {
        RingContext context;
        const unsigned channel = static_cast<unsigned>(&state - channels_.data());
        if (ReadContext(channelArray_ + channel * kContextSize, context) && state.Holds(context.writePointer))
            state.writePointer = context.writePointer;
    }
    if (state.readPointer == state.writePointer) return false;
    element = state.readPointer;
    return true;
}

void MhiChannelEngine::ProcessOutbound(unsigned channel, Channel& state) {
    if (withheld_[channel]) return;
    std::uint64_t at = 0;
    bool consumed = false;
    while (NextElement(state, at)) {
        Element element;
        state.readPointer = state.Next(at);
        consumed = true;
        ++counters_.elementsConsumed;
        const std::size_t size = ReadElement(at, element) ? element.status & 0xFFFF : 0;
        if (!state.broken && BufferReachable(channel, at, element.pointer, size)) {
            const std::size_t offset = state.message.size();
            state.message.resize(offset + size);
            if (size != 0) plat::dma::Read(element.pointer, state.message.data() + offset, size, kWho);
        } else {
            state.broken = true;
        }
        if (element.control & kChain) continue;
        std::vector<std::uint8_t> message = std::exchange(state.message, SpareBuffer());
        const bool broken = std::exchange(state.broken, false);
        if (broken) {
            ++counters_.dmaFaults;
            Recycle(std::move(message));
            PostEvent(state, at, 0, kCodeBadElement, channel, false);
            continue;
        }
        const std::shared_ptr<MhiFunction>& function = functions_[channel];
        if (function) {
            ++counters_.messagesOut;
            function->OnMessage(*this, channel, std::move(message));
        } else {
            ++counters_.messagesDropped;
            Recycle(std::move(message));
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
        const bool read = ReadElement(at, element);
        const bool rsc = static_cast<std::uint8_t>(element.control >> kTypeShift) == kTypeRsc && channel == kRscChannel;
        const std::uint64_t address = rsc ? element.pointer & kMask48 : element.pointer;
        const std::size_t capacity = rsc ? element.pointer >> 48 : element.status & 0xFFFF;
        Channel::Pending& pending = state.inbound.front();
        const std::size_t size = std::min(capacity, pending.data.size() - state.inboundOffset);
        if (!read || !BufferReachable(channel, at, address, size)) {
            ++counters_.dmaFaults;  // the data waits for the next buffer
            if (rsc) {
                Post(state.eventRing, RscEvent(static_cast<std::uint16_t>(element.status), 0, kCodeBadElement,
                                               static_cast<std::uint8_t>(channel), 0));
            } else {
                PostEvent(state, at, 0, kCodeBadElement, channel, false);
            }
            continue;
        }
        if (size != 0) plat::dma::Write(address, pending.data.data() + state.inboundOffset, size, kWho);
        state.inboundOffset += size;
        counters_.bytesIn += size;
        const bool ended = state.inboundOffset == pending.data.size();
        const std::uint8_t code = ended ? kCodeEot : kCodeOverflow;
        if (rsc) {
            Post(state.eventRing, RscEvent(static_cast<std::uint16_t>(element.status), static_cast<std::uint16_t>(size),
                                           code, static_cast<std::uint8_t>(channel), pending.tag));
        } else if (element.control & (kIeot | kIeob)) {
            PostEvent(state, at, static_cast<std::uint16_t>(size), code, channel, (element.control & kBei) != 0);
        }
        if (ended) {
            Recycle(state.inbound.take_front().data);
            state.inboundOffset = 0;
        }
    }
    if (consumed) WriteReadPointer(channel, state);
}

}  // namespace sim
