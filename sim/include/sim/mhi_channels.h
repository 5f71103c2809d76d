// The modem's consumer of the host's command ring and transfer rings. Host
// doorbells (seen through MhiDevice's host-write listeners) queue work for
// the engine's thread, which reads contexts and elements from host memory
// through the DMA translation only and answers through the event producer:
//  - commands in ring order, one completion event each: START sets the
//    channel running in the host's context first; RESET drops the channel's
//    outstanding elements without events; STOP suspends it;
//  - outbound elements: chained elements are joined into one message and
//    answered once (on the element with IEOT/IEOB), BEI is honoured, the
//    message goes to the channel's function;
//  - inbound elements are filled with data delivered for the channel, one
//    event per element (EOT when the message ends there, OVERFLOW when it
//    continues in the next); channel 104 uses its coalescing elements and
//    answers with coalescing events carrying the tag;
//  - burst mode (BRSTMODE 3 in the context): after a doorbell the modem
//    follows the context's write pointer by itself until it runs dry, then
//    posts DB_MODE (outbound) or, with data and no buffer, OUT_OF_BUFFER
//    (inbound), and waits for the next doorbell.
#pragma once

#include <sim/mhi_functions.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

class MhiDevice;

class MhiChannelEngine {
public:
    struct Counters {
        std::uint64_t commands = 0;
        std::uint64_t elementsConsumed = 0;
        std::uint64_t messagesOut = 0;     // outbound messages handed to functions
        std::uint64_t messagesDropped = 0;  // outbound with no function, inbound lost at a reset
        std::uint64_t bytesIn = 0;          // written into host buffers
        std::uint64_t dmaFaults = 0;
        std::uint64_t doorbellModeEvents = 0;
        std::uint64_t outOfBufferEvents = 0;
    };

    explicit MhiChannelEngine(MhiDevice& device);
    ~MhiChannelEngine();  // Stop
    MhiChannelEngine(const MhiChannelEngine&) = delete;
    MhiChannelEngine& operator=(const MhiChannelEngine&) = delete;

    void SetFunction(unsigned channel, std::shared_ptr<MhiFunction> function);
    // Data from the modem for inbound `channel`; written once the host gives buffers.
    void Deliver(unsigned channel, std::vector<std::uint8_t> data, std::uint8_t rscTag = 0);

    bool Running(unsigned channel) const;
    Counters GetCounters() const;
    // Waits until no work is queued and the events are written: true, or false after `realTimeout`.
    bool WaitIdle(std::chrono::milliseconds realTimeout = std::chrono::seconds(5));
    void Stop();  // idempotent

private:
    struct Inbox;
    struct Channel;
    struct RingContext;

    void Run();
    void OnDoorbell(unsigned kind, unsigned index, std::uint64_t value);
    void ProcessCommands(std::uint64_t writePointer);
    void ExecuteCommand(std::uint8_t type, unsigned channel, std::uint64_t element);
    void ProcessChannel(unsigned channel);
    void ProcessOutbound(unsigned channel, Channel& state);
    void ProcessInbound(unsigned channel, Channel& state);
    bool NextElement(Channel& state, std::uint64_t& element);
    bool ReadContext(unsigned channel, RingContext& context);
    void WriteChannelState(unsigned channel, std::uint32_t chstate);
    void WriteReadPointer(unsigned channel, const Channel& state);
    void PostEvent(const Channel& state, std::uint64_t pointer, std::uint16_t length, std::uint8_t code,
                   unsigned channel, bool blockInterrupt);
    void ResetAll();

    MhiDevice& device_;
    std::shared_ptr<Inbox> inbox_;
    int listener_ = 0;

    // The engine thread's own state; stateMutex_ lets other threads look.
    mutable std::mutex stateMutex_;
    std::vector<Channel> channels_;
    std::vector<std::shared_ptr<MhiFunction>> functions_;
    bool commandPositionKnown_ = false;
    std::uint64_t commandReadPointer_ = 0;
    Counters counters_;

    std::thread thread_;
};

}  // namespace sim
