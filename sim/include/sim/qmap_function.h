// The modem's QMAP data function on channels 100 (host to modem) and 101
// (modem to host), in the data format its MBIM function answered (the UL
// format of that answer, both ways), reaching host memory only through the
// channel engine. Uplink: each transfer is parsed by the modem's own parser
// into at most 10 frames (alignment, pad, length, mux id of a connected
// session, the format's checksum header); the checksum offload asked for is
// done as the format defines it, then every IP, TCP and UDP checksum is
// verified, and the payload of the host's test traffic (qmap::MakePacket)
// checked byte for byte and in order within its flow (a sequence number
// above the flow's last, or 0 to start it again); packets and bytes are
// counted per session; in-band commands are recognised. A malformed frame ends its transfer and is reported as a host
// protocol violation. Downlink: aggregates of at most 20 frames and 30720
// bytes for connected sessions 0-7, headers, trailer and valid bits per
// format, traffic of chosen sizes and flows; a session connected with a
// "LOOPBACK" access string gets its uplink packets back. Knobs make the next
// aggregate wrong on purpose. Commands on 105 are recorded; a tap sees every
// frame and command of both directions.
#pragma once

#include <sim/mhi_functions.h>
#include <sim/qmap_frames.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace sim {

class MbimFunction;

// What goes wrong, on purpose, in the next downlink aggregate.
enum class QmapDownlinkFault {
    None,
    CommandBit,             // frame `at` has the command bit set
    PadAbove3,              // frame `at` says pad 4
    MuxId8,                 // frame `at` carries mux id 8
    MuxOfNoSession,         // frame `at` carries mux id 3, of a session not connected
    LengthPastData,         // the last frame's length runs past the transfer
    TwentyFirstFrame,       // 21 frames in one aggregate
    BadChecksumMarkedValid, // frame `at`'s transport checksum is wrong, marked valid
    ValidBitClear,          // frame `at`'s checksum is good, not marked valid
    NoBytes,                // the aggregate arrives as a transfer of 0 bytes
    LengthBelowPad,         // frame `at` says pad 3 and length 2
    EmptyPacket,            // frame `at` says pad 0 and length 0
};

struct QmapTraffic {
    std::uint32_t session = 0;
    unsigned packets = 1;
    std::size_t size = 100;  // each IP packet
    unsigned flows = 1;      // source ports 1000, 1001, ...
    bool ipv6 = false;
    std::uint8_t protocol = qmap::kUdp;
    bool fragment = false;       // IPv4 more-fragments set
    bool noUdpChecksum = false;  // IPv4 UDP with a 0 checksum
};

class QmapFunction : public MhiFunction {
public:
    static constexpr unsigned kUplinkChannel = 100;
    static constexpr unsigned kDownlinkChannel = 101;
    static constexpr unsigned kCommandOutChannel = 105;
    static constexpr unsigned kCommandInChannel = 106;

    enum class Direction { HostToModem, ModemToHost };
    // One data frame (its IP packet and what framed it) or one QMAP command.
    struct Record {
        Direction direction;
        unsigned channel;
        std::int64_t time;  // platform clock, 100 ns since 1601
        bool command = false;
        std::uint8_t muxId = 0;
        std::uint8_t pad = 0;
        qmap::Bytes header;   // the QMAP header and any checksum header (a command: its whole bytes)
        qmap::Bytes trailer;  // format 4 downlink
        qmap::Bytes packet;   // the IP packet as it travelled
    };
    struct SessionCounters {
        std::uint64_t uplinkPackets = 0;
        std::uint64_t uplinkBytes = 0;
        std::uint64_t downlinkPackets = 0;
        std::uint64_t downlinkBytes = 0;
        std::uint64_t loopedBack = 0;
    };
    struct Counters {
        std::uint64_t uplinkTransfers = 0;
        std::uint64_t malformedFrames = 0;  // each ends its transfer
        std::uint64_t checksumErrors = 0;   // after the offload asked for
        std::uint64_t payloadErrors = 0;    // uplink test traffic with a wrong byte
        std::uint64_t orderErrors = 0;      // uplink test traffic out of order within its flow
        std::uint64_t offloadsDone = 0;
        std::uint64_t commands = 0;         // in band on 100 and on 105
        std::uint64_t downlinkAggregates = 0;
    };

    // The data format and the connected sessions come from `mbim`; register
    // the function on channels 100 (and 105).
    QmapFunction(MhiChannelEngine& engine, const MbimFunction& mbim);

    void OnMessage(MhiChannelEngine& engine, unsigned channel, std::vector<std::uint8_t> message) override;

    // Downlink traffic: packets of `traffic`, aggregated and sent on 101;
    // false (nothing sent) for a session above 7 or not connected. Each
    // session's packets carry a running sequence number (from 0), which
    // rises within every flow.
    bool Send(const QmapTraffic& traffic);
    // The next aggregate carries `fault` (at frame `at`).
    void SetDownlinkFault(QmapDownlinkFault fault, unsigned at = 0);
    // The data format both ways, as the modem last answered it (1 before).
    std::uint32_t Format() const;

    Counters GetCounters() const;
    std::map<std::uint32_t, SessionCounters> Sessions() const;
    std::vector<std::string> MalformedReports() const;  // each malformed frame, bad checksum, payload or order
    void SetTap(std::function<void(const Record&)> tap);
    // The flow-control function sees the same records as the tap.
    void SetFlowObserver(std::function<void(const Record&)> observer);

private:
    struct Frame {
        std::uint32_t session;
        qmap::Bytes packet;
    };
    void Uplink(const qmap::Bytes& message);
    bool UplinkFrame(const qmap::Bytes& message, std::size_t at, const qmap::Layout& layout, std::uint32_t format,
                     std::size_t& next, std::vector<Frame>& loopback);
    bool Offload(qmap::Bytes& packet, const std::uint8_t* header, std::uint32_t format);  // false: malformed
    // What is wrong with the payload or the order of an uplink packet of session `mux`; empty: nothing.
    std::string CheckTraffic(std::uint8_t mux, const qmap::Bytes& packet);  // mutex_ held
    void Command(unsigned channel, const qmap::Bytes& bytes);
    void Malformed(const std::string& what);
    void SendFrames(const std::vector<Frame>& frames);
    qmap::Bytes Aggregate(const std::vector<Frame>& frames, std::size_t first, std::size_t count,
                          const qmap::Layout& layout, QmapDownlinkFault fault, unsigned at);
    void Emit(const Record& record);

    MhiChannelEngine& engine_;
    const MbimFunction& mbim_;
    mutable std::mutex mutex_;
    Counters counters_;
    std::map<std::uint32_t, SessionCounters> sessions_;
    std::vector<std::string> malformed_;
    // The last sequence number of each uplink flow: session, IP version, protocol, ports.
    std::map<std::tuple<std::uint8_t, bool, std::uint8_t, std::uint16_t, std::uint16_t>, std::uint32_t> flows_;
    std::map<std::uint32_t, std::uint32_t> sequence_;  // the next per session
    QmapDownlinkFault fault_ = QmapDownlinkFault::None;
    unsigned faultAt_ = 0;
    std::function<void(const Record&)> tap_;
    std::function<void(const Record&)> flow_;
};

}  // namespace sim
