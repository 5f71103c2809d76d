// The modem's consumer of the host's command ring and transfer rings. Host
// doorbells (seen through MhiDevice's host-write listeners) queue work for
// the engine's thread, which reads contexts and elements from host memory
// through the DMA translation only and answers through the event producer:
//  - commands in ring order, one completion event each: START sets the
//    channel running in the host's context first; RESET drops the channel's
//    outstanding elements without events; STOP suspends it. A command the
//    modem cannot take (an unknown type or channel, START of a channel its
//    current environment does not serve, a context it cannot use) completes
//    with an error code and changes nothing;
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
// An element whose buffer lies outside the host's data window, or is not
// mapped for the device, is answered with the bad-element code (0x11) and no
// data moves: a DMA failure never completes as a transfer. Work of an older
// device epoch (queued before the modem's reset, reboot or SYS_ERR) is
// dropped with the channels' state, and so are its events. The host's
// mistakes (rings outside the control window, doorbells past their ring or
// for channels never started, commands of no known type or channel) are
// reported as host protocol violations; a START the environment refuses is
// not (the modem may have left the environment the host sent it in).
//
// Fault knobs make the modem's own answers wrong: a command completion
// stalled, dropped or failed; a wrong code or pointer in the next transfer
// event; an outbound channel's messages withheld (no completions).
//
// The engine's thread sleeps until work comes; each time it wakes it takes
// all the work queued, in order, with the data its functions answer that
// work with, and posts the events of that work to the producer at once.
// Message buffers go round (host to function to host), so that a loopback in
// steady use allocates nothing.
#pragma once

#include <sim/mhi_event_producer.h>
#include <sim/mhi_functions.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace sim {

class MhiDevice;

namespace mhi {
// Completion codes the engine answers with.
constexpr std::uint8_t kCodeSuccess = 1;
constexpr std::uint8_t kCodeEot = 2;
constexpr std::uint8_t kCodeOverflow = 3;
constexpr std::uint8_t kCodeEob = 4;
constexpr std::uint8_t kCodeOutOfBuffer = 5;
constexpr std::uint8_t kCodeDoorbellMode = 6;
constexpr std::uint8_t kCodeUndefined = 0x10;   // a command the modem cannot take
constexpr std::uint8_t kCodeBadElement = 0x11;  // an element whose buffer the modem cannot reach
}  // namespace mhi

// What goes wrong with the modem's command completions.
struct CommandFault {
    enum class Kind { None, Stall, Drop, Fail };
    Kind kind = Kind::None;
    int type = -1;                 // command type (0x10 RESET, 0x11 STOP, 0x12 START); -1 any
    int channel = -1;              // -1 any
    unsigned count = 1;            // commands it hits; 0 every one
    std::uint32_t stallMs = 0;     // Stall: completion this many platform ms late (0: never, until a reset)
    std::uint8_t failCode = mhi::kCodeUndefined;  // Fail: the command is not executed, completed with this
};

// The engine's next transfer event (of `channel`, -1 any) carries this instead.
struct TransferEventFault {
    int channel = -1;
    std::optional<std::uint8_t> code;
    std::optional<std::int64_t> pointerOffset;  // added to the element pointer (bytes)
};

class MhiChannelEngine {
public:
    struct Counters {
        std::uint64_t commands = 0;
        std::uint64_t commandsRefused = 0;  // completed with an error code
        std::uint64_t elementsConsumed = 0;
        std::uint64_t messagesOut = 0;     // outbound messages handed to functions
        std::uint64_t messagesDropped = 0;  // outbound with no function, inbound lost at a reset or overflowing
        std::uint64_t bytesIn = 0;          // written into host buffers
        std::uint64_t dmaFaults = 0;        // elements answered with the bad-element code
        std::uint64_t doorbellModeEvents = 0;
        std::uint64_t outOfBufferEvents = 0;
        std::uint64_t staleWork = 0;        // work items of an older epoch dropped
        std::uint64_t doorbellsLost = 0;    // doorbells the modem's state or the channel's refused
        std::uint64_t doorbellsLate = 0;    // burst mode: doorbells the modem had polled past
    };

    explicit MhiChannelEngine(MhiDevice& device);
    ~MhiChannelEngine();  // Stop
    MhiChannelEngine(const MhiChannelEngine&) = delete;
    MhiChannelEngine& operator=(const MhiChannelEngine&) = delete;

    void SetFunction(unsigned channel, std::shared_ptr<MhiFunction> function);
    // Data from the modem for inbound `channel`; written once the host gives buffers
    // (an empty message completes one buffer with 0 bytes).
    void Deliver(unsigned channel, std::vector<std::uint8_t> data, std::uint8_t rscTag = 0);

    // Fault knobs, at any time.
    void SetCommandFault(const CommandFault& fault);
    void CorruptNextTransferEvent(const TransferEventFault& fault);
    // The modem takes nothing the host queues on outbound `channel` (its
    // transfers stay pending, without completion) until released; then it
    // takes what waits.
    void WithholdOutbound(unsigned channel, bool withhold);

    bool Running(unsigned channel) const;
    Counters GetCounters() const;
    // Waits until no work is queued and the events are written (an event, no
    // time limit); always true, for use in test assertions.
    bool WaitIdle();
    void Stop();  // idempotent

private:
    struct Inbox;
    struct Channel;
    struct RingContext;
    struct Work;

    void Run();
    void Process(Work& item);
    void FollowDevice(std::uint64_t epoch);
    void OnDoorbell(unsigned channel, std::uint64_t value);
    void ProcessCommands(std::uint64_t writePointer);
    void ExecuteCommand(std::uint8_t type, unsigned channel, std::uint64_t element);
    std::uint8_t StartChannel(unsigned channel);
    CommandFault::Kind TakeCommandFault(std::uint8_t type, unsigned channel);
    void CompleteCommand(std::uint64_t element, std::uint8_t code);
    void ReleaseStalledCommands();
    void ProcessChannel(unsigned channel);
    void ProcessOutbound(unsigned channel, Channel& state);
    void ProcessInbound(unsigned channel, Channel& state);
    bool NextElement(Channel& state, std::uint64_t& element);
    bool ReadContext(std::uint64_t address, RingContext& context);
    bool RingUsable(const char* what, unsigned index, const RingContext& context);
    bool BufferReachable(unsigned channel, std::uint64_t element, std::uint64_t address, std::size_t size);
    void WriteChannelState(unsigned channel, std::uint32_t chstate);
    void WriteReadPointer(unsigned channel, const Channel& state);
    void PostEvent(const Channel& state, std::uint64_t pointer, std::uint16_t length, std::uint8_t code,
                   unsigned channel, bool blockInterrupt);
    void Post(unsigned ring, MhiEvent event);  // with the work's epoch, at the end of the work taken
    void ResetAll();
    std::vector<std::uint8_t> SpareBuffer();
    void Recycle(std::vector<std::uint8_t> buffer);

    MhiDevice& device_;
    std::shared_ptr<Inbox> inbox_;
    int listener_ = 0;

    // The engine thread's own state; stateMutex_ lets other threads look.
    mutable std::mutex stateMutex_;
    std::vector<Channel> channels_;
    std::vector<std::shared_ptr<MhiFunction>> functions_;
    std::vector<bool> withheld_;
    std::uint64_t epoch_ = 0;           // the device epoch the channels' state belongs to
    std::uint64_t workEpoch_ = 0;       // of the item being processed
    std::uint64_t channelArray_ = 0;    // CCABAP and CRCBAP the state was read from
    std::uint64_t commandContext_ = 0;
    bool commandPositionKnown_ = false;
    std::uint64_t commandReadPointer_ = 0;
    CommandFault commandFault_;
    unsigned commandFaultHits_ = 0;
    struct Stalled {
        std::uint64_t element;
        std::uint8_t code;
        std::int64_t releaseAt;  // platform uptime; 0 never
    };
    std::vector<Stalled> stalled_;
    std::optional<TransferEventFault> eventFault_;
    Counters counters_;
    std::vector<Work> taken_;  // the work being done, swapped out of the inbox
    std::vector<Work> answers_;  // data functions delivered while it was done
    std::vector<std::pair<unsigned, MhiEvent>> events_;  // posted once the work taken is done
    std::vector<std::vector<std::uint8_t>> spare_;      // message buffers for reuse

    int clockToken_ = 0;
    std::thread thread_;
};

}  // namespace sim
