/*
 * Plays the modem's end of the QMAP data path. Uplink transfers are split into frames, checked
 * against the connected sessions and the data format in effect, given the checksums the host asked
 * for, verified and counted; packets of a session whose access string begins with LOOPBACK come
 * back as downlink. Generated and looped packets share one path, where SendFrames chooses what
 * fits an aggregate and Aggregate writes the bytes, with a one-shot fault if one is armed. mutex_
 * guards the counters, flows, fault and observers, and is released before the engine, the
 * violation report or an observer is called.
 */
#include <sim/clock_schedule.h>
#include <sim/host_violations.h>
#include <sim/mbim_function.h>
#include <sim/mhi_channels.h>
#include <sim/qmap_function.h>

#include <plat/clock.h>

#include <algorithm>

namespace sim {

using qmap::Bytes;
using qmap::Get16;
using qmap::Put16;

namespace {

constexpr std::uint8_t kCommandBit = 0x80;
constexpr std::uint8_t kNextHeader = 0x40;
constexpr std::uint8_t kPadMask = 0x3F;
// Send refuses sessions above this, so the MuxId8 fault writes the first value past it straight
// into the header.
constexpr std::uint8_t kMaxDownlinkMux = 7;
constexpr std::uint8_t kUnconnectedMux = 3;  // the tests connect no session 3
// Counts the QMAP header too, which is why the in-band check adds kHeader to the length field
// before comparing.
constexpr std::size_t kCommandHeader = 12;
constexpr std::uint8_t kV5HeaderType = 0x04;
constexpr std::uint8_t kV5Flag = 0x80;
constexpr std::uint16_t kV4Enabled = 0x8000;
constexpr std::uint16_t kV4Udp = 0x4000;

// The outer modulo turns a full 4 into 0: 61 bytes give 4 - 1 = 3, while 64 give 4 - 0 = 4 and
// then 0.
std::size_t Pad(std::size_t payload) { return (4 - payload % 4) % 4; }

// Compares the first eight characters with ASCII letters folded to upper case, so "loopback.test"
// matches and a shorter text does not.
bool StartsWithLoopback(const std::u16string& text) {
    static constexpr char16_t kLoopback[] = u"LOOPBACK";
    if (text.size() < 8) return false;
    for (std::size_t i = 0; i < 8; ++i) {
        char16_t c = text[i];
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        if (c != kLoopback[i]) return false;
    }
    return true;
}

// The checksum a format-4 trailer carries: the Internet checksum of the
// transport segment, with (IPv6) the checksum of the IP header added in.
std::uint16_t TrailerSum(const Bytes& packet, const qmap::IpView& ip) {
    const std::uint16_t segment = qmap::Checksum(&packet[ip.headerLength], ip.transportLength);
    if (!ip.ipv6) return segment;
    // Ones' complement addition needs the carry, hence 32 bits: 0xF000 + 0x2000 = 0x11000 folds to
    // 0x1001. One fold is enough, since the largest sum, 0x1FFFE, folds to 0xFFFF.
    std::uint32_t sum = segment + std::uint32_t{qmap::Checksum(packet.data(), ip.headerLength)};
    return static_cast<std::uint16_t>((sum >> 16) + (sum & 0xFFFF));
}

}  // namespace

QmapFunction::QmapFunction(MhiChannelEngine& engine, const MbimFunction& mbim) : engine_(engine), mbim_(mbim) {}

// Asked anew for each transfer and each SendFrames call, so a changed format applies from the next
// one, not in the middle of one.
std::uint32_t QmapFunction::Format() const { return mbim_.DataFormatInEffect(); }

void QmapFunction::OnMessage(MhiChannelEngine&, unsigned channel, std::vector<std::uint8_t> message) {
    if (channel == kUplinkChannel) return Uplink(message);
    if (channel == kCommandOutChannel) {
        // The size test must come first, because an empty message has no byte 0 to look at.
        if (message.size() < kCommandHeader || (message[0] & kCommandBit) == 0)
            return Malformed("a command on 105 that is no QMAP command");
        return Command(channel, message);
    }
    Malformed("a message on channel " + std::to_string(channel));
}

// Reads the format once, so the frames of a transfer share one layout. Looped packets are
// collected until the walk ends and then sent together, which lets them share aggregates. A
// malformed frame ends the walk, but packets accepted before it are still looped back.
void QmapFunction::Uplink(const Bytes& message) {
    const std::uint32_t format = Format();
    const qmap::Layout layout = *qmap::LayoutOf(format);
    std::vector<Frame> loopback;
    {
        // Counted before the size check, so an oversized transfer appears in both uplinkTransfers
        // and malformedFrames.
        std::lock_guard lock(mutex_);
        ++counters_.uplinkTransfers;
    }
    if (message.size() > qmap::kUplinkMaxBytes) return Malformed("a transfer above 15360 bytes");
    std::size_t at = 0;
    for (std::size_t frames = 0; at < message.size(); ++frames) {
        // Reached only with bytes left over, so a transfer of exactly the maximum passes. In-band
        // commands count as frames here. This return also leaves without sending the collected
        // loopback packets.
        if (frames == qmap::kUplinkMaxFrames) return Malformed("an eleventh frame in one transfer");
        std::size_t next = 0;
        if (!UplinkFrame(message, at, layout, format, next, loopback)) break;
        at = next;
    }
    if (!loopback.empty()) SendFrames(loopback);
}

// One frame at `at`; false when it was malformed (the rest of the transfer is not read).
bool QmapFunction::UplinkFrame(const Bytes& message, std::size_t at, const qmap::Layout& layout, std::uint32_t format,
                               std::size_t& next, std::vector<Frame>& loopback) {
    // Malformed returns nothing, so the comma expression supplies the false. A command's length is
    // not rounded up, so one of odd size is noticed here, when another frame follows it.
    if (at % 4 != 0) return Malformed("a frame off its 4-byte alignment"), false;
    if (message.size() - at < qmap::kHeader) return Malformed("bytes after the last frame"), false;
    const std::uint8_t flags = message[at];
    const std::uint8_t mux = message[at + 1];
    const std::size_t length = Get16(&message[at + 2]);
    if (flags & kCommandBit) {
        // The length field leaves out the header, so it is added for both bounds: the command must
        // end inside the transfer and be no shorter than a command header.
        if (qmap::kHeader + length > message.size() - at || length + qmap::kHeader < kCommandHeader)
            return Malformed("an in-band command cut short"), false;
        Command(kUplinkChannel, Bytes(message.begin() + at, message.begin() + at + qmap::kHeader + length));
        next = at + qmap::kHeader + length;
        return true;
    }
    const std::size_t pad = flags & kPadMask;
    // The mask lets through values up to 63, but rounding to 4 bytes needs at most 3.
    if (pad > 3) return Malformed("pad above 3"), false;
    // The length includes the pad, so equality would mean an empty packet and a smaller length
    // would put the packet's end before its start below.
    if (length <= pad) return Malformed("a length not above its pad"), false;
    // The length does not cover the layout's header, including a checksum header if the layout has
    // one, so that is added before comparing.
    if (layout.uplinkHeader + length > message.size() - at) return Malformed("a length past the transfer"), false;
    const auto accessString = mbim_.ConnectedAccessString(mux);
    if (!accessString) return Malformed("mux id " + std::to_string(mux) + " of no connected session"), false;
    Bytes packet(message.begin() + at + layout.uplinkHeader, message.begin() + at + layout.uplinkHeader + length - pad);
    // With length 64 and pad 3 the packet is 61 bytes and Pad(61) is 3, which fits; length 64 with
    // pad 2 leaves 62, which needs 2 and fits as well, but length 63 with pad 2 leaves 61 and is
    // refused.
    if (Pad(packet.size()) != pad) return Malformed("a pad that does not round the packet to 4 bytes"), false;
    // Filled in before Offload rewrites the packet, so observers see the bytes as the host sent
    // them, while the checks and the loopback use the completed packet.
    Record record{Direction::HostToModem, kUplinkChannel, plat::clock::Now(), false, mux, static_cast<std::uint8_t>(pad),
                  Bytes(message.begin() + at, message.begin() + at + layout.uplinkHeader), {}, packet};
    // Without a checksum header in the layout, or with the next-header bit clear, no offload is
    // done and the packet must already carry correct checksums.
    if (layout.uplinkHeader > qmap::kHeader && (flags & kNextHeader)) {
        const std::uint8_t* header = &message[at + qmap::kHeader];
        if (format == 5 && header[0] != kV5HeaderType) return Malformed("a checksum header of another type"), false;
        if (!Offload(packet, header, format)) return false;
    }
    // Runs after Offload so that completed and host-computed checksums meet the same test. A
    // failure here is reported but, unlike a malformed frame, the packet is still counted, looped
    // back and emitted, and the walk goes on.
    const std::string bad = qmap::VerifyChecksums(packet);
    std::string traffic;
    {
        // Held across CheckTraffic, which changes counters_ and flows_ without locking. The
        // violations wait until the lock is released.
        std::lock_guard lock(mutex_);
        if (!bad.empty()) {
            ++counters_.checksumErrors;
            malformed_.push_back("session " + std::to_string(mux) + ": " + bad);
        }
        traffic = CheckTraffic(mux, packet);
        if (!traffic.empty()) malformed_.push_back("session " + std::to_string(mux) + ": " + traffic);
        SessionCounters& session = sessions_[mux];
        ++session.uplinkPackets;
        session.uplinkBytes += packet.size();
        if (StartsWithLoopback(*accessString)) {
            ++session.loopedBack;
            loopback.push_back({mux, packet});
        }
    }
    if (!bad.empty()) ReportHostViolation(HostViolation::BadMessage, "QMAP function: uplink " + bad);
    if (!traffic.empty()) ReportHostViolation(HostViolation::BadMessage, "QMAP function: uplink " + traffic);
    // Comes after the counting, so an observer that reads the counters finds this frame included.
    Emit(record);
    next = at + layout.uplinkHeader + length;
    return true;
}

// The caller must hold mutex_. An empty result means nothing is wrong; packets without a sequence
// number get just the payload check.
std::string QmapFunction::CheckTraffic(std::uint8_t mux, const Bytes& packet) {
    const auto payload = qmap::ReadPayload(packet);
    if (!payload) {
        ++counters_.payloadErrors;
        return "a payload byte of a " + std::to_string(packet.size()) + "-byte packet is wrong";
    }
    if (!payload->sequence) return "";
    const auto ip = qmap::ViewIp(packet);
    // Session, IP version, protocol and both ports make up a flow, so the same port in two
    // sessions is followed separately.
    const auto key = std::make_tuple(mux, ip->ipv6, ip->protocol, payload->sourcePort, payload->destinationPort);
    const std::uint32_t sequence = *payload->sequence;
    const auto last = flows_.find(key);
    // Sequence 0 passes as a restart, and gaps pass too: after 5, a 9 is in order, while another 5
    // or a 4 is an error.
    const bool inOrder = sequence == 0 || last == flows_.end() || sequence > last->second;
    // Must be read before the next line, which overwrites the value that `last` points to.
    const std::uint32_t before = last == flows_.end() ? 0 : last->second;
    // Stored even when out of order, so one step back gives one report: after 9 and 7, an 8 is
    // accepted again.
    flows_[key] = sequence;
    if (inOrder) return "";
    ++counters_.orderErrors;
    return "flow from port " + std::to_string(payload->sourcePort) + ": sequence " + std::to_string(sequence) +
           " after " + std::to_string(before);
}

// The checksum the host asked for, written as the format defines: format 5
// the full checksum into the zeroed field; format 4 the sum from the
// checksum start, the field holding the host's complemented pseudo-header sum.
bool QmapFunction::Offload(Bytes& packet, const std::uint8_t* header, std::uint32_t format) {
    const auto ip = qmap::ViewIp(packet);
    // The size test makes sure the two checksum bytes lie inside the packet before either branch
    // touches them.
    const bool transport = ip && (ip->protocol == qmap::kTcp || ip->protocol == qmap::kUdp) &&
                           packet.size() >= qmap::ChecksumField(*ip) + 2;
    if (format == 5) {
        // No checksum was asked for, so the packet stays as it is and offloadsDone does not move.
        if (!(header[1] & kV5Flag)) return true;
        if (!transport) return Malformed("checksum offload for a packet that is no TCP or UDP"), false;
        std::uint8_t* field = &packet[qmap::ChecksumField(*ip)];
        // The sum below runs over the segment with this field in it, so a leftover value would end
        // up in the result.
        if (Get16(field) != 0) return Malformed("format 5 offload with a checksum field not zeroed"), false;
        std::uint16_t sum = static_cast<std::uint16_t>(
            ~qmap::Sum(&packet[ip->headerLength], ip->transportLength, qmap::PseudoSum(packet, *ip)));
        // A UDP checksum of zero means none was computed, so a computed zero is sent as 0xFFFF,
        // its equal in ones' complement.
        if (ip->protocol == qmap::kUdp && sum == 0) sum = 0xFFFF;
        Put16(field, sum);
    } else {
        const std::uint16_t start = Get16(header);
        const std::uint16_t info = Get16(header + 2);
        if (!(info & kV4Enabled)) return true;
        // The low 14 bits are the offset from the checksum start. For info 0xC006 both flags are
        // set and the offset is 6; with start 20, the field is at byte 26, where UDP after a
        // 20-byte IPv4 header has its checksum.
        const std::size_t offset = info & 0x3FFF;
        if (!transport || start != ip->headerLength || start + offset != qmap::ChecksumField(*ip))
            return Malformed("a format 4 checksum header that does not fit its packet"), false;
        std::uint8_t* field = &packet[start + offset];
        // Such a packet gets a zero field, which UDP over IPv4 reads as no checksum. IPv6 is left
        // out because UDP needs a checksum there.
        const bool udpNoChecksum = ip->protocol == qmap::kUdp && !ip->ipv6 && !(info & kV4Udp);
        // Undoes the host's complement to get the starting sum: a field of 0xEDCB gives 0x1234.
        const std::uint32_t pseudo = static_cast<std::uint16_t>(~Get16(field));
        // The host's value already went into the starting sum, so it would count twice if it
        // stayed in the field.
        Put16(field, 0);
        std::uint16_t sum = static_cast<std::uint16_t>(~qmap::Sum(&packet[start], packet.size() - start, pseudo));
        if (ip->protocol == qmap::kUdp && sum == 0) sum = 0xFFFF;
        Put16(field, udpNoChecksum ? 0 : sum);
    }
    // Taken this late because Malformed, called on the failing paths above, locks mutex_ itself.
    std::lock_guard lock(mutex_);
    ++counters_.offloadsDone;
    return true;
}

// Serves both the command channel and in-band commands. It counts and records but sends no answer.
// The whole command goes in the record where a data frame has its header, with trailer and packet
// empty.
void QmapFunction::Command(unsigned channel, const Bytes& bytes) {
    {
        std::lock_guard lock(mutex_);
        ++counters_.commands;
    }
    Emit({Direction::HostToModem, channel, plat::clock::Now(), true, bytes.size() > 1 ? bytes[1] : std::uint8_t{0}, 0,
          bytes, {}, {}});
}

// Must be called without mutex_ held. The text is stored before the violation is reported, so
// whoever handles the report can already find it in MalformedReports.
void QmapFunction::Malformed(const std::string& what) {
    {
        std::lock_guard lock(mutex_);
        ++counters_.malformedFrames;
        malformed_.push_back(what);
    }
    ReportHostViolation(HostViolation::BadMessage, "QMAP function: " + what);
}

// False means the session is out of range or not connected. True means the packets went to
// SendFrames, which may still leave out one too large for an aggregate.
bool QmapFunction::Send(const QmapTraffic& traffic) {
    if (traffic.session > kMaxDownlinkMux || !mbim_.ConnectedAccessString(traffic.session)) return false;
    std::vector<Frame> frames;
    std::uint32_t sequence = 0;
    {
        // The whole block of numbers is reserved before building, so overlapping calls for one
        // session get separate ranges: from 10, five packets take 10 to 14 and the next call
        // starts at 15.
        std::lock_guard lock(mutex_);
        sequence = sequence_[traffic.session];
        sequence_[traffic.session] += traffic.packets;
    }
    for (unsigned i = 0; i < traffic.packets; ++i) {
        qmap::PacketShape shape;
        shape.ipv6 = traffic.ipv6;
        shape.protocol = traffic.protocol;
        shape.size = traffic.size;
        // max keeps zero flows from dividing by zero. The sequence runs per session, so with three
        // flows starting at 0, port 1000 carries 0, 3, 6: rising, with gaps.
        shape.sourcePort = static_cast<std::uint16_t>(1000 + i % std::max(1u, traffic.flows));
        shape.sequence = sequence + i;
        shape.fragment = traffic.fragment;
        shape.noUdpChecksum = traffic.noUdpChecksum;
        frames.push_back({traffic.session, qmap::MakePacket(shape)});
    }
    SendFrames(frames);
    return true;
}

// Arms one fault for the next aggregate, looped-back traffic included, and replaces one still
// waiting. `at` is the frame's index inside that aggregate; an index past its end spends the fault
// without effect for the kinds that use it.
void QmapFunction::SetDownlinkFault(QmapDownlinkFault fault, unsigned at) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
    faultAt_ = at;
}

void QmapFunction::SendFrames(const std::vector<Frame>& frames) {
    const qmap::Layout layout = *qmap::LayoutOf(Format());
    std::size_t first = 0;
    while (first < frames.size()) {
        QmapDownlinkFault fault;
        unsigned at;
        {
            // Read and cleared under one lock, so a fault reaches a single aggregate even when two
            // threads send.
            std::lock_guard lock(mutex_);
            fault = fault_;
            at = faultAt_;
            fault_ = QmapDownlinkFault::None;
        }
        const std::size_t limit = fault == QmapDownlinkFault::TwentyFirstFrame ? qmap::kDownlinkMaxFrames + 1
                                                                               : qmap::kDownlinkMaxFrames;
        std::size_t count = 0, bytes = 0;
        while (first + count < frames.size() && count < limit) {
            const std::size_t size = layout.downlinkHeader + frames[first + count].packet.size() +
                                     Pad(frames[first + count].packet.size()) + layout.downlinkTrailer;
            // The byte limit holds even when the fault above allows an extra frame.
            if (bytes + size > qmap::kDownlinkMaxBytes) break;
            bytes += size;
            ++count;
        }
        // Packets after it stay unsent too; going on would repeat this round without end, as
        // `first` would not move.
        if (count == 0) break;  // a packet no aggregate can carry
        Bytes aggregate = Aggregate(frames, first, count, layout, fault, at);
        {
            std::lock_guard lock(mutex_);
            ++counters_.downlinkAggregates;
        }
        // Emptied after building, so the frames are counted and recorded although the host
        // receives no bytes.
        if (fault == QmapDownlinkFault::NoBytes) aggregate.clear();
        engine_.Deliver(kDownlinkChannel, std::move(aggregate));
        first += count;
    }
}

Bytes QmapFunction::Aggregate(const std::vector<Frame>& frames, std::size_t first, std::size_t count,
                              const qmap::Layout& layout, QmapDownlinkFault fault, unsigned at) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
        const Frame& frame = frames[first + i];
        Bytes packet = frame.packet;
        const auto ip = qmap::ViewIp(packet);
        const bool faulty = i == at;
        // Settled before the fault below damages the packet, so the valid bit still claims a good
        // checksum. A packet looped back with a bad checksum gets the bit clear.
        bool good = ip && qmap::VerifyChecksums(packet).empty();
        if (faulty && fault == QmapDownlinkFault::BadChecksumMarkedValid && ip && ip->transportLength >= 8) {
            packet[qmap::ChecksumField(*ip)] ^= 0x5A;  // valid bit set below all the same
        }
        const std::size_t pad = Pad(packet.size());
        Bytes header(layout.downlinkHeader, 0);
        header[0] = static_cast<std::uint8_t>(pad);
        header[1] = static_cast<std::uint8_t>(frame.session);
        // Covers packet and pad but neither header nor trailer: 61 bytes with pad 3 give 64. The
        // faults below change the header alone, while the data is laid out as usual.
        Put16(&header[2], static_cast<std::uint16_t>(packet.size() + pad));
        if (faulty && fault == QmapDownlinkFault::CommandBit) header[0] |= kCommandBit;
        if (faulty && fault == QmapDownlinkFault::PadAbove3) header[0] = (header[0] & ~kPadMask) | 4;
        if (faulty && fault == QmapDownlinkFault::MuxId8) header[1] = 8;
        if (faulty && fault == QmapDownlinkFault::MuxOfNoSession) header[1] = kUnconnectedMux;
        // Goes on the last frame, whatever `at` says. 0xFFFC is a multiple of 4, so the length
        // keeps its alignment.
        if (i + 1 == count && fault == QmapDownlinkFault::LengthPastData) Put16(&header[2], 0xFFFC);
        if (faulty && fault == QmapDownlinkFault::LengthBelowPad) {
            header[0] = (header[0] & ~kPadMask) | 3;
            Put16(&header[2], 2);
        }
        if (faulty && fault == QmapDownlinkFault::EmptyPacket) {
            header[0] &= ~kPadMask;
            Put16(&header[2], 0);
        }
        const bool validBit = good && !(faulty && fault == QmapDownlinkFault::ValidBitClear);
        if (layout.downlinkHeader > qmap::kHeader) {
            header[4] = kV5HeaderType;
            header[5] = validBit ? kV5Flag : 0;
        }
        Bytes trailer;
        if (layout.downlinkTrailer != 0) {
            trailer.assign(layout.downlinkTrailer, 0);
            trailer[1] = validBit ? 1 : 0;
            // Computed from the packet as sent, so a checksum damaged above shows in this sum
            // while the valid bit stays set.
            if (ip && (ip->protocol == qmap::kTcp || ip->protocol == qmap::kUdp)) Put16(&trailer[6], TrailerSum(packet, *ip));
        }
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), packet.begin(), packet.end());
        out.resize(out.size() + pad, 0);
        out.insert(out.end(), trailer.begin(), trailer.end());
        {
            std::lock_guard lock(mutex_);
            SessionCounters& session = sessions_[frame.session];
            ++session.downlinkPackets;
            session.downlinkBytes += packet.size();
        }
        // Takes the mux from the header, so a faulted id is recorded as sent; the pad is the real
        // one, even where the header states another.
        Emit({Direction::ModemToHost, kDownlinkChannel, plat::clock::Now(), false, header[1],
              static_cast<std::uint8_t>(pad), header, trailer, packet});
    }
    return out;
}

// Copies both observers under the lock and calls them outside it, so an observer may read the
// counters or replace itself. One replaced meanwhile can still get this record.
void QmapFunction::Emit(const Record& record) {
    std::function<void(const Record&)> tap, flow;
    {
        std::lock_guard lock(mutex_);
        tap = tap_;
        flow = flow_;
    }
    if (flow) flow(record);
    if (tap) tap(record);
}

QmapFunction::Counters QmapFunction::GetCounters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

// A copy under its own lock, so it may be from a later moment than a GetCounters result taken just
// before.
std::map<std::uint32_t, QmapFunction::SessionCounters> QmapFunction::Sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

std::vector<std::string> QmapFunction::MalformedReports() const {
    std::lock_guard lock(mutex_);
    return malformed_;
}

// An empty function turns the tap off, as Emit skips it.
void QmapFunction::SetTap(std::function<void(const Record&)> tap) {
    std::lock_guard lock(mutex_);
    tap_ = std::move(tap);
}

void QmapFunction::SetFlowObserver(std::function<void(const Record&)> observer) {
    std::lock_guard lock(mutex_);
    flow_ = std::move(observer);
}

}  // namespace sim
