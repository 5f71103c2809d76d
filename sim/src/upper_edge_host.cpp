/*
 * Plays the host above the driver: it sends MBIM commands and moves packets through the network
 * adapters of sessions. Control calls build an information buffer, which Command wraps, sends and
 * follows up by waiting for the matching answer. Data calls find the session's adapter, post or
 * take packets and add to the session's Counts. Rebuild lets Receive compare a packet with what
 * qmap::MakePacket would have built. lock_ guards the counters and sequence maps and is not held
 * during calls into the platform.
 */
#include <sim/upper_edge_host.h>

#include <sim/mbim_function.h>
#include <sim/qmap_frames.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace sim {
namespace {

using qmap::Bytes;

constexpr std::uint32_t kCommandMsg = 3;
constexpr std::uint32_t kCommandDone = 0x80000003;
constexpr std::uint32_t kSet = 1;
constexpr std::uint32_t kCidRadioState = 3;
constexpr std::uint32_t kCidNetworkIdleHint = 21;
constexpr std::size_t kConnectFixed = 60;  // the CONNECT set's fields before its strings

// Grows the buffer with zeros when the field lies past its end. The offset need not be aligned,
// hence memcpy.
void Put32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
    if (bytes.size() < offset + 4) bytes.resize(offset + 4);
    std::memcpy(bytes.data() + offset, &value, 4);
}
// A field that does not fit reads as 0, so callers check the size first where 0 has a meaning.
std::uint32_t Get32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint32_t value = 0;
    if (offset + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// A received packet as the simulated modem built it (qmap::MakePacket):
// its flow, its sequence number, and whether its bytes are exactly those.
struct BuiltPacket {
    bool intact = false;
    std::string flow;
    std::optional<std::uint32_t> sequence;
};
// Reads a packet's shape back from its headers, builds the packet again and compares the bytes. A
// packet that is not IP, is neither TCP nor UDP or is too short comes back with intact false and
// no sequence, so Receive counts it as a payload error.
BuiltPacket Rebuild(const qmap::Bytes& bytes) {
    BuiltPacket built;
    const auto ip = qmap::ViewIp(bytes);
    if (!ip || (ip->protocol != qmap::kTcp && ip->protocol != qmap::kUdp)) return built;
    const std::size_t transport = ip->headerLength;
    const std::size_t payload = transport + (ip->protocol == qmap::kTcp ? 20 : 8);
    if (bytes.size() < transport + 8) return built;
    qmap::PacketShape shape;
    shape.ipv6 = ip->ipv6;
    shape.protocol = ip->protocol;
    shape.size = bytes.size();
    shape.sourcePort = qmap::Get16(&bytes[transport]);
    shape.destinationPort = qmap::Get16(&bytes[transport + 2]);
    shape.fragment = ip->fragment;
    // A zero checksum field in UDP over IPv4 means the sender computed none, so the rebuilt packet
    // must leave it out too.
    shape.noUdpChecksum = !ip->ipv6 && ip->protocol == qmap::kUdp && qmap::Get16(&bytes[transport + 6]) == 0;
    // The sequence number is the first four payload bytes. With a shorter payload built.sequence
    // stays empty and Receive does not check the order; the rebuild then uses the IPv4
    // identification field, or 0 for IPv6.
    if (payload + 4 <= bytes.size())
        built.sequence = qmap::Get32Be(&bytes[payload]);
    shape.sequence = built.sequence.value_or(ip->ipv6 ? 0 : qmap::Get16(&bytes[4]));
    built.intact = qmap::MakePacket(shape) == bytes;
    // The flow key is the raw addresses, both ports and the protocol. Addresses start at byte 12
    // in IPv4 and byte 8 in IPv6, so a 20-byte IPv4 header gives a key of 8 + 4 + 1 = 13 bytes.
    const std::size_t addresses = ip->ipv6 ? 8 : 12;
    built.flow.assign(bytes.begin() + static_cast<std::ptrdiff_t>(addresses),
                      bytes.begin() + static_cast<std::ptrdiff_t>(transport));
    built.flow.append(reinterpret_cast<const char*>(&bytes[transport]), 4);
    built.flow.push_back(static_cast<char>(ip->protocol));
    return built;
}

}  // namespace

void UpperEdgeHost::TakeOver(const plat::mbbcx::SessionOptions& options) { plat::mbbcx::Automate(&options); }
void UpperEdgeHost::Stop() { plat::mbbcx::Automate(nullptr); }

// Puts a 48-byte command header before the information buffer and waits for the command-done
// message with the same transaction id. An empty result means the send failed or no answer came in
// time. In an answer the status is at offset 40 and the information buffer starts at 48.
std::vector<std::uint8_t> UpperEdgeHost::Command(std::uint32_t cid, std::uint32_t type,
                                                 const std::vector<std::uint8_t>& information) {
    std::vector<std::uint8_t> message(48);
    Put32(message, 0, kCommandMsg);
    Put32(message, 4, static_cast<std::uint32_t>(48 + information.size()));
    Put32(message, 12, 1);  // one fragment
    std::memcpy(message.data() + 20, mbim::kBasicConnect.data(), 16);
    Put32(message, 36, cid);
    Put32(message, 40, type);
    Put32(message, 44, static_cast<std::uint32_t>(information.size()));
    message.insert(message.end(), information.begin(), information.end());
    NTSTATUS status = STATUS_PENDING;
    const std::uint32_t transactionId = plat::mbbcx::SendMessage(device_, message, &status, timeout_);
    if (!NT_SUCCESS(status)) return {};
    auto answer = plat::mbbcx::WaitMessage(
        device_,
        [&](std::span<const std::uint8_t> m) { return Get32(m, 0) == kCommandDone && Get32(m, 8) == transactionId; },
        timeout_);
    return answer ? std::move(*answer) : std::vector<std::uint8_t>{};
}

// The access string follows the fixed fields as UTF-16LE: for "abc" the offset field is 60, the
// size field 6 and the buffer 66 bytes long. Returns the activation state, the second field of the
// answer's information buffer (48 + 4 = 52), or ~0u when the answer is missing, short or has a
// non-zero status.
std::uint32_t UpperEdgeHost::Activate(ULONG sessionId, const std::u16string& accessString) {
    std::vector<std::uint8_t> information(kConnectFixed);
    Put32(information, 0, sessionId);
    Put32(information, 4, 1);  // activate
    Put32(information, 8, static_cast<std::uint32_t>(kConnectFixed));
    Put32(information, 12, static_cast<std::uint32_t>(accessString.size() * 2));
    Put32(information, 40, 1);  // IPv4
    for (char16_t c : accessString) {
        information.push_back(static_cast<std::uint8_t>(c & 0xFF));
        information.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    const auto answer = Command(mbim::kCidConnect, kSet, information);
    return answer.size() >= 56 && Get32(answer, 40) == 0 ? Get32(answer, 52) : ~0u;
}

// Same layout as Activate but without an access string, so its offset and size stay zero.
std::uint32_t UpperEdgeHost::Deactivate(ULONG sessionId) {
    std::vector<std::uint8_t> information(kConnectFixed);
    Put32(information, 0, sessionId);
    Put32(information, 4, 0);  // deactivate
    Put32(information, 40, 1);
    const auto answer = Command(mbim::kCidConnect, kSet, information);
    return answer.size() >= 56 && Get32(answer, 40) == 0 ? Get32(answer, 52) : ~0u;
}

// Returns the status of the command, not the radio state in its information buffer; ~0u means no
// usable answer.
std::uint32_t UpperEdgeHost::SetRadio(bool on) {
    std::vector<std::uint8_t> information(4);
    Put32(information, 0, on ? 1 : 0);
    const auto answer = Command(kCidRadioState, kSet, information);
    return answer.size() >= 48 ? Get32(answer, 40) : ~0u;
}

std::uint32_t UpperEdgeHost::NetworkIdleHint(bool idle) {
    std::vector<std::uint8_t> information(4);
    Put32(information, 0, idle ? 1 : 0);
    const auto answer = Command(kCidNetworkIdleHint, kSet, information);
    return answer.size() >= 48 ? Get32(answer, 40) : ~0u;
}

bool UpperEdgeHost::SetChecksumOffload(ULONG sessionId, bool ipv4, bool tcp, bool udp) {
    const NETADAPTER adapter = Adapter(sessionId);
    return adapter != nullptr && plat::netadapter::SetChecksumOffload(adapter, ipv4, tcp, udp);
}

NTSTATUS UpperEdgeHost::SetReceiveScaling(ULONG sessionId, std::span<const std::uint8_t> key,
                                          std::span<const ULONG> table) {
    const NETADAPTER adapter = Adapter(sessionId);
    return adapter != nullptr ? plat::netadapter::SetReceiveScaling(adapter, key, table) : STATUS_NO_SUCH_DEVICE;
}

NTSTATUS UpperEdgeHost::AddWakePattern(ULONG sessionId, ULONG id, std::span<const std::uint8_t> pattern,
                                       std::span<const std::uint8_t> mask) {
    const NETADAPTER adapter = Adapter(sessionId);
    return adapter != nullptr ? plat::netadapter::AddWakePattern(adapter, id, pattern, mask) : STATUS_NO_SUCH_DEVICE;
}

void UpperEdgeHost::SetRxReturn(ULONG sessionId, plat::netadapter::RxReturn mode) {
    if (const NETADAPTER adapter = Adapter(sessionId)) plat::netadapter::SetRxReturn(adapter, mode);
}

std::size_t UpperEdgeHost::ReturnHeld(ULONG sessionId, const std::vector<plat::netadapter::RxPacket>& packets) {
    const NETADAPTER adapter = Adapter(sessionId);
    std::size_t returned = 0;
    for (const auto& packet : packets)
        returned += adapter != nullptr && plat::netadapter::ReturnRxBuffer(adapter, packet.returnContext);
    return returned;
}

// Looks in the MbbCx session's map first, then among the device's adapters by session id. Callers
// must expect null and turn it into false, 0, an empty list or STATUS_NO_SUCH_DEVICE.
NETADAPTER UpperEdgeHost::Adapter(ULONG sessionId) const {
    const auto session = plat::mbbcx::Session(device_);
    auto it = session.adapters.find(sessionId);
    if (it != session.adapters.end()) return it->second;
    for (NETADAPTER adapter : plat::netadapter::AdaptersOf(device_)) {  // made by the host playing MbbCx
        const auto view = plat::netadapter::View(adapter);
        if (view && view->sessionId == sessionId) return adapter;
    }
    return nullptr;
}

// Only the packets that PostTx took, counted from the front, enter the counters; the rest stay the
// caller's concern.
std::size_t UpperEdgeHost::Send(ULONG sessionId, std::span<const plat::netadapter::TxPacket> packets) {
    const NETADAPTER adapter = Adapter(sessionId);
    if (adapter == nullptr) return 0;
    const std::size_t taken = plat::netadapter::PostTx(adapter, 0, packets);
    std::lock_guard guard(lock_);
    Counts& counts = counts_[sessionId];
    for (std::size_t i = 0; i < taken; ++i) {
        ++counts.txPackets;
        for (const auto& fragment : packets[i].fragments) counts.txBytes += fragment.size();
    }
    return taken;
}

std::vector<plat::netadapter::RxPacket> UpperEdgeHost::Receive(ULONG sessionId) {
    const NETADAPTER adapter = Adapter(sessionId);
    if (adapter == nullptr) return {};
    auto packets = plat::netadapter::TakeRx(adapter);
    std::lock_guard guard(lock_);
    Counts& counts = counts_[sessionId];
    for (const auto& packet : packets) {
        ++counts.rxPackets;
        counts.rxBytes += packet.bytes.size();
        ++counts.rxPerQueue[packet.queueId];
        if (packet.checksumLayer3 == NetPacketRxChecksumEvaluationInvalid ||
            packet.checksumLayer4 == NetPacketRxChecksumEvaluationInvalid)
            ++counts.rxChecksumInvalid;
        // A claim of a valid layer 4 checksum is tested by verifying the checksums again, so a
        // wrong claim shows up in rxValidOnBadChecksum.
        if (packet.checksumLayer4 == NetPacketRxChecksumEvaluationValid) {
            ++counts.rxChecksumValid;
            if (!qmap::VerifyChecksums(packet.bytes).empty()) ++counts.rxValidOnBadChecksum;
        }
        const BuiltPacket built = Rebuild(packet.bytes);
        if (!built.intact) ++counts.rxPayloadErrors;
        if (!built.sequence) continue;
        // first is true for a flow's first packet, which has nothing to compare with. Sequences 5,
        // 7, 6, 7 count one packet out of order, the 6, because the last value is overwritten each
        // time. A repeat such as 7, 7 counts too.
        auto [last, first] = lastSequence_.try_emplace({sessionId, built.flow}, *built.sequence);
        if (!first && *built.sequence <= last->second) ++counts.rxOutOfOrder;
        last->second = *built.sequence;
    }
    return packets;
}

UpperEdgeHost::Counts UpperEdgeHost::CountsOf(ULONG sessionId) const {
    std::lock_guard guard(lock_);
    auto it = counts_.find(sessionId);
    return it == counts_.end() ? Counts{} : it->second;
}

// 28 is the 20-byte IPv4 header plus the 8-byte UDP header, so a payload of 100 makes a 128-byte
// packet. With offload the packet carries only the pseudo-header sum, and the adapter is asked to
// complete the checksum.
plat::netadapter::TxPacket UpperEdgeHost::UdpPacket(std::size_t payload, bool offload) {
    Bytes packet = qmap::MakePacket({.size = 28 + payload});
    return {{offload ? qmap::WithPseudoHeaderSum(std::move(packet)) : std::move(packet)}, false, offload};
}

// Deals packets round-robin over the flows. Sequence numbers come from nextSequence_, so a later
// call goes on where the last one ended for the same session and flow.
std::vector<plat::netadapter::TxPacket> UpperEdgeHost::MakeUplink(ULONG sessionId, const UplinkTraffic& traffic) {
    const unsigned flows = std::max(1u, traffic.flows);
    const std::size_t span = traffic.maxSize > traffic.minSize ? traffic.maxSize - traffic.minSize : 0;
    std::vector<plat::netadapter::TxPacket> packets;
    std::lock_guard guard(lock_);
    for (unsigned i = 0; i < traffic.packets; ++i) {
        const unsigned flow = i % flows;
        qmap::PacketShape shape;
        // Flows repeat in fours: 0 and 2 are UDP over IPv4, 1 is TCP over IPv4 and 3 is TCP over
        // IPv6.
        shape.ipv6 = flow % 4 == 3;
        shape.protocol = flow % 2 == 0 ? qmap::kUdp : qmap::kTcp;
        // Packet 0 has the smallest size, packet 1 the largest, and the others are scattered
        // between. With sizes 100 to 200, packet 2 gets 100 + 15838 % 101 = 182. A maxSize at or
        // below minSize gives minSize throughout.
        shape.size = traffic.minSize + (i == 1 ? span : span == 0 ? 0 : i * 7919u % (span + 1));
        shape.sourcePort = static_cast<std::uint16_t>(1000 + flow);
        shape.sequence = nextSequence_[{sessionId, flow}]++;
        Bytes packet = qmap::MakePacket(shape);
        if (traffic.offload) packet = qmap::WithPseudoHeaderSum(std::move(packet));
        plat::netadapter::TxPacket out{{}, false, traffic.offload};
        // The piece count cycles from 1 up to traffic.fragments. A 100-byte packet in three pieces
        // is cut at 33 and 66, and the last piece ends at packet.size() so that rounding loses no
        // byte.
        const std::size_t pieces = 1 + i % std::max(1u, traffic.fragments);
        for (std::size_t k = 0, at = 0; k < pieces; ++k) {
            const std::size_t end = k + 1 == pieces ? packet.size() : packet.size() * (k + 1) / pieces;
            out.fragments.emplace_back(packet.begin() + static_cast<std::ptrdiff_t>(at),
                                       packet.begin() + static_cast<std::ptrdiff_t>(end));
            at = end;
        }
        packets.push_back(std::move(out));
    }
    return packets;
}

}  // namespace sim
