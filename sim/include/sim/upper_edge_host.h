// The operating system above a mobile broadband net adapter: the side of
// both class extensions a real system plays. It lets MbbCx run its own MBIM
// session (which opens and makes the adapters), activates and deactivates
// data sessions with CONNECT and an access string, switches the radio,
// hints that the network is idle,
// sets checksum offload, receive scaling and wake patterns on a session's
// adapter, posts transmit packets (checksums complete, or left to the
// offload with the pseudo-header sum in place) and makes uplink test traffic
// of many flows, takes received packets and
// checks them, giving the buffers back at once, later or never, and counts
// packets and bytes per session. Every wait is on the platform clock.
#pragma once

#include <plat/mbbcx.h>
#include <plat/netadapter.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace sim {

class UpperEdgeHost {
public:
    // From now on MbbCx runs its own session on each mobile broadband device
    // that appears (call before the device starts); Stop ends that.
    static void TakeOver(const plat::mbbcx::SessionOptions& options = {});
    static void Stop();

    UpperEdgeHost(WDFDEVICE device, std::int64_t timeout) : device_(device), timeout_(timeout) {}

    bool WaitOpened() const { return plat::mbbcx::WaitOpened(device_, timeout_); }
    // CONNECT set for `sessionId`: the activation state the modem answered (~0u: no answer).
    std::uint32_t Activate(ULONG sessionId, const std::u16string& accessString);
    std::uint32_t Deactivate(ULONG sessionId);
    // RADIO_STATE set: the answer's status (~0u: no answer).
    std::uint32_t SetRadio(bool on);
    // NETWORK_IDLE_HINT set: the answer's status (~0u: no answer).
    std::uint32_t NetworkIdleHint(bool idle);
    // The session's adapter while MbbCx (or the host in its place) holds one, else NULL.
    NETADAPTER Adapter(ULONG sessionId) const;

    // What the host sets on a session's adapter (false / STATUS_NO_SUCH_DEVICE without one).
    bool SetChecksumOffload(ULONG sessionId, bool ipv4, bool tcp, bool udp);
    NTSTATUS SetReceiveScaling(ULONG sessionId, std::span<const std::uint8_t> key, std::span<const ULONG> table);
    NTSTATUS AddWakePattern(ULONG sessionId, ULONG id, std::span<const std::uint8_t> pattern,
                            std::span<const std::uint8_t> mask);
    // Received buffers go back at once, or when ReturnHeld gives them back.
    void SetRxReturn(ULONG sessionId, plat::netadapter::RxReturn mode);
    std::size_t ReturnHeld(ULONG sessionId, const std::vector<plat::netadapter::RxPacket>& packets);

    // Transmit on the session's first queue: the packets taken.
    std::size_t Send(ULONG sessionId, std::span<const plat::netadapter::TxPacket> packets);
    // Uplink test traffic (qmap::MakePacket) of many flows, taken in turn:
    // UDP and TCP, every fourth flow over IPv6, source ports 1000, 1001, ...;
    // IP sizes spread from `minSize` to `maxSize` (both reached once there
    // are two packets), each packet in 1 to `fragments` fragments, the
    // transport checksum complete or left to the offload. Each flow's
    // packets carry its next sequence numbers, across calls.
    struct UplinkTraffic {
        unsigned packets = 100;
        unsigned flows = 4;
        std::size_t minSize = 40;
        std::size_t maxSize = 1500;
        unsigned fragments = 1;
        bool offload = false;
    };
    std::vector<plat::netadapter::TxPacket> MakeUplink(ULONG sessionId, const UplinkTraffic& traffic);
    // Takes what the session's adapter received so far (their buffers go
    // back as the adapter's return mode says) and checks each packet the
    // simulated modem built: its bytes as built, its sequence number above
    // the last of its flow, and a "valid" checksum verdict only on a good
    // checksum. Packets whose checksum the driver marked invalid are counted apart.
    std::vector<plat::netadapter::RxPacket> Receive(ULONG sessionId);

    struct Counts {
        std::uint64_t txPackets = 0;
        std::uint64_t txBytes = 0;
        std::uint64_t rxPackets = 0;
        std::uint64_t rxBytes = 0;
        std::uint64_t rxChecksumInvalid = 0;
        std::uint64_t rxChecksumValid = 0;  // layer 4 marked valid
        std::uint64_t rxValidOnBadChecksum = 0;
        std::uint64_t rxPayloadErrors = 0;  // not the bytes the modem built
        std::uint64_t rxOutOfOrder = 0;     // a sequence number not above its flow's last
        std::map<ULONG, std::uint64_t> rxPerQueue;  // packets per RX queue id
    };
    Counts CountsOf(ULONG sessionId) const;

    // An IPv4 UDP packet of `payload` bytes, checksums complete, or with the
    // UDP checksum left to the offload (the pseudo-header sum in its place).
    static plat::netadapter::TxPacket UdpPacket(std::size_t payload, bool offload);

private:
    // Sends one command through MbbCx and waits for its COMMAND_DONE.
    std::vector<std::uint8_t> Command(std::uint32_t cid, std::uint32_t type, const std::vector<std::uint8_t>& information);

    WDFDEVICE device_;
    std::int64_t timeout_;
    mutable std::mutex lock_;
    std::map<ULONG, Counts> counts_;
    std::map<std::pair<ULONG, unsigned>, std::uint32_t> nextSequence_;  // per session and flow
    std::map<std::pair<ULONG, std::string>, std::uint32_t> lastSequence_;  // per session and flow
};

}  // namespace sim
