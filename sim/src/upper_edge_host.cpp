#include <sim/upper_edge_host.h>

#include <sim/mbim_function.h>

#include <cstring>

namespace sim {
namespace {

constexpr std::uint32_t kCommandMsg = 3;
constexpr std::uint32_t kCommandDone = 0x80000003;
constexpr std::uint32_t kSet = 1;
constexpr std::uint32_t kCidRadioState = 3;
constexpr std::uint32_t kCidNetworkIdleHint = 21;
constexpr std::size_t kConnectFixed = 60;  // the CONNECT set's fields before its strings

void Put32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
    if (bytes.size() < offset + 4) bytes.resize(offset + 4);
    std::memcpy(bytes.data() + offset, &value, 4);
}
std::uint32_t Get32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint32_t value = 0;
    if (offset + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}
void Put16Be(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value) {
    bytes[offset] = static_cast<std::uint8_t>(value >> 8);
    bytes[offset + 1] = static_cast<std::uint8_t>(value);
}

// The ones' complement sum of `bytes` (big-endian 16-bit words) added to `sum`, folded.
std::uint16_t OnesSum(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i < bytes.size(); i += 2)
        sum += (bytes[i] << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

}  // namespace

void UpperEdgeHost::TakeOver(const plat::mbbcx::SessionOptions& options) { plat::mbbcx::Automate(&options); }
void UpperEdgeHost::Stop() { plat::mbbcx::Automate(nullptr); }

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

std::uint32_t UpperEdgeHost::Deactivate(ULONG sessionId) {
    std::vector<std::uint8_t> information(kConnectFixed);
    Put32(information, 0, sessionId);
    Put32(information, 4, 0);  // deactivate
    Put32(information, 40, 1);
    const auto answer = Command(mbim::kCidConnect, kSet, information);
    return answer.size() >= 56 && Get32(answer, 40) == 0 ? Get32(answer, 52) : ~0u;
}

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

NETADAPTER UpperEdgeHost::Adapter(ULONG sessionId) const {
    const auto session = plat::mbbcx::Session(device_);
    auto it = session.adapters.find(sessionId);
    return it == session.adapters.end() ? nullptr : it->second;
}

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
        if (packet.checksumLayer3 == NetPacketRxChecksumEvaluationInvalid ||
            packet.checksumLayer4 == NetPacketRxChecksumEvaluationInvalid)
            ++counts.rxChecksumInvalid;
    }
    return packets;
}

UpperEdgeHost::Counts UpperEdgeHost::CountsOf(ULONG sessionId) const {
    std::lock_guard guard(lock_);
    auto it = counts_.find(sessionId);
    return it == counts_.end() ? Counts{} : it->second;
}

plat::netadapter::TxPacket UpperEdgeHost::UdpPacket(std::size_t payload, bool offload) {
    constexpr std::uint8_t kSource[4] = {10, 0, 0, 1};
    constexpr std::uint8_t kDestination[4] = {10, 0, 0, 2};
    const auto udpLength = static_cast<std::uint16_t>(8 + payload);
    std::vector<std::uint8_t> packet(20 + udpLength);
    packet[0] = 0x45;
    Put16Be(packet, 2, static_cast<std::uint16_t>(packet.size()));
    packet[8] = 64;  // TTL
    packet[9] = 17;  // UDP
    std::memcpy(&packet[12], kSource, 4);
    std::memcpy(&packet[16], kDestination, 4);
    Put16Be(packet, 10, static_cast<std::uint16_t>(~OnesSum({packet.data(), 20})));
    Put16Be(packet, 20, 5000);
    Put16Be(packet, 22, 6000);
    Put16Be(packet, 24, udpLength);
    for (std::size_t i = 0; i < payload; ++i) packet[28 + i] = static_cast<std::uint8_t>(i);
    // The pseudo-header: addresses, protocol, UDP length.
    const std::uint16_t pseudo = OnesSum({packet.data() + 12, 8}, 17u + udpLength);
    const std::uint16_t sum = offload ? pseudo : static_cast<std::uint16_t>(~OnesSum({packet.data() + 20, udpLength}, pseudo));
    Put16Be(packet, 26, sum == 0 && !offload ? 0xFFFF : sum);
    return {{packet}, false, offload};
}

}  // namespace sim
