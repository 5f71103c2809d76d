// The modem's QMI function on channels 14 (host to modem) and 15 (modem to
// host): every message is QMUX-framed (marker 0x01, u16 length, control
// flags, service, client id) before its SDU. The control service (0, with
// its own header: flags, u8 transaction, u16 message id, u16 length)
// allocates and releases client ids and answers the version request; every
// other service's SDU goes, as a client of its own, to the QMUX control
// device that hosts the simulated services, and what they answer comes back
// framed on 15. An MHI reset, a reboot or SYS_ERR drops every client (the
// modem's QMI framework restarts). Protocol violations by the host are
// counted.
#pragma once

#include <sim/clock_schedule.h>
#include <sim/mhi_functions.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sim {

namespace qmuxframe {
constexpr std::uint8_t kMarker = 0x01;
constexpr std::size_t kHeader = 6;  // marker, length, flags, service, client id
constexpr std::uint8_t kFromModem = 0x80;
constexpr std::uint8_t kControlService = 0;
// Control service messages.
constexpr std::uint16_t kGetVersionInfo = 0x0021;
constexpr std::uint16_t kGetClientId = 0x0022;
constexpr std::uint16_t kReleaseClientId = 0x0023;
constexpr std::size_t kControlHeader = 6;  // flags, transaction, message id, length
constexpr std::uint8_t kControlRequest = 0, kControlResponse = 1, kControlIndication = 2;
constexpr std::size_t kMaxMessage = 8192;

// One framed message: header fields and the SDU after them.
struct Frame {
    std::uint8_t flags = 0;
    std::uint8_t service = 0;
    std::uint8_t clientId = 0;
    std::vector<std::uint8_t> sdu;
};
std::vector<std::uint8_t> Encode(const Frame& frame);
// false when the marker, the length or the size does not add up.
bool Decode(const std::vector<std::uint8_t>& bytes, Frame& frame);
}  // namespace qmuxframe

class MhiDevice;

class QmiFunction : public MhiFunction {
public:
    static constexpr unsigned kOutChannel = 14;
    static constexpr unsigned kInChannel = 15;
    // Where the modem's own services are, when the QMUX control device that
    // programs open is the function driver's, served over the pipe.
    static constexpr const char* kModemServicesPath = "\\\\.\\SimModemQmiServices";

    // `qmuxPath`: the control device whose services answer; `device`: the
    // modem whose resets drop the clients.
    QmiFunction(MhiDevice& device, std::string qmuxPath);
    ~QmiFunction() override;
    QmiFunction(const QmiFunction&) = delete;
    QmiFunction& operator=(const QmiFunction&) = delete;

    void OnMessage(MhiChannelEngine& engine, unsigned channel, std::vector<std::uint8_t> message) override;

    // Knobs: `count` unsolicited control indications at once; one message of
    // `length` bytes (a control indication padded with a filler TLV).
    void Burst(MhiChannelEngine& engine, unsigned count);
    void SendLong(MhiChannelEngine& engine, std::size_t length);

    struct Counters {
        std::uint64_t framesIn = 0;
        std::uint64_t framesOut = 0;
        std::uint64_t versionRequests = 0;
        std::uint64_t clientsAllocated = 0;
        std::uint64_t clientsReleased = 0;
        std::uint64_t violations = 0;
        std::uint64_t clientsDropped = 0;  // by a reset, a reboot or SYS_ERR
        std::uint64_t staleFrames = 0;     // for a client dropped so, before the host knew
    };
    Counters GetCounters() const;
    // Every service the version answer lists, with its major version.
    std::vector<std::pair<std::uint8_t, std::uint16_t>> Services() const;
    // Releases every client of the services (the modem restarted).
    void Forget();

    class Client;

private:
    void Control(MhiChannelEngine& engine, const qmuxframe::Frame& frame);
    void Service(MhiChannelEngine& engine, const qmuxframe::Frame& frame);
    void Violation(const char* what);
    template <typename Change>
    void Count(Change change) {
        std::lock_guard lock(mutex_);
        change(counters_);
    }
    void SendControl(MhiChannelEngine& engine, std::uint8_t type, std::uint8_t txn, std::uint16_t msgId,
                     const std::vector<std::uint8_t>& tlvs);

    void Drop(const char* why);

    MhiDevice& device_;
    const std::string path_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::shared_ptr<Client>> clients_;
    std::set<std::pair<std::uint8_t, std::uint8_t>> dropped_;  // until given again
    Counters counters_;
    int changeToken_ = 0;
    std::shared_ptr<Lifeline> lifeline_ = std::make_shared<Lifeline>();
};

}  // namespace sim
