// The modem's MBIM function on channels 12 (host to modem) and 13 (modem to
// host), reached only through the channel engine (the host's buffers, read
// and written by DMA). One message per transfer, at most 4096 bytes. It
// answers as an MBIM function does: OPEN and CLOSE, FUNCTION_ERROR (not
// opened) to a command before OPEN, the vendor extension's data-format,
// flow-control and powersave commands, CONNECT with the access string, and
// Status 0 to any other command; it sends indications on demand. A SYS_ERR,
// an MHI reset or a reboot of the modem makes it forget its session and
// what it had still to send. Knobs change what it answers and when; every message of
// both directions is recorded and may be tapped; protocol violations by the
// host are counted and reported (sim::ReportHostViolation).
#pragma once

#include <sim/clock_schedule.h>
#include <sim/mhi_functions.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class MhiDevice;

namespace mbim {
using Uuid = std::array<std::uint8_t, 16>;  // bytes in the order written on the wire
constexpr Uuid kBasicConnect = {0xa2, 0x89, 0xcc, 0x33, 0xbc, 0xbb, 0x8b, 0x4f,
                                0xb6, 0xb0, 0x13, 0x3e, 0xc2, 0xaa, 0xe6, 0xdf};
constexpr Uuid kSms = {0x53, 0x3f, 0xbe, 0xeb, 0x14, 0xfe, 0x44, 0x67, 0x9f, 0x90, 0x33, 0xa2, 0x23, 0xe5, 0x6c, 0x3f};
constexpr Uuid kUssd = {0xe5, 0x50, 0xa0, 0xc8, 0x5e, 0x82, 0x47, 0x9e, 0x82, 0xf7, 0x10, 0xab, 0xf4, 0xc3, 0x35, 0x1f};
// The vendor's extension service: data format, flow control, powersave.
constexpr Uuid kVendor = {0xcf, 0xd4, 0x97, 0xea, 0xf0, 0xae, 0x4f, 0x71,
                          0x9a, 0xca, 0x14, 0x26, 0x6e, 0xae, 0xf1, 0x98};

constexpr std::uint32_t kOpen = 1, kClose = 2, kCommand = 3, kHostError = 4;
constexpr std::uint32_t kOpenDone = 0x80000001, kCloseDone = 0x80000002, kCommandDone = 0x80000003,
                        kFunctionError = 0x80000004, kIndicateStatus = 0x80000007;
constexpr std::uint32_t kErrorNotOpened = 5;
constexpr std::uint32_t kQuery = 0, kSet = 1;
// Basic connect CIDs.
constexpr std::uint32_t kCidRegisterState = 9, kCidSignalState = 11, kCidConnect = 12;
constexpr std::uint32_t kCidSmsRead = 2, kCidUssd = 1;
// Vendor extension CIDs.
constexpr std::uint32_t kCidDataFormat = 1, kCidDfcFlag = 4, kCidDfcValue1 = 5, kCidDfcValue2 = 6,
                        kCidPowersaveParameters = 7;
constexpr std::size_t kMaxMessage = 4096;
constexpr std::size_t kCommandHeader = 48;  // COMMAND and COMMAND_DONE: the information buffer's offset
constexpr std::size_t kIndicateHeader = 44;

// One line naming the message (type, service and CID, transaction id), for timelines.
std::string Describe(const std::vector<std::uint8_t>& message);
}  // namespace mbim

// How the function answers one command (service, CID), in place of its good answer.
struct MbimReply {
    std::uint32_t status = 0;
    std::optional<std::vector<std::uint8_t>> information;  // other words than the good ones
    std::size_t extraBytes = 0;                            // appended to the information buffer
    std::optional<std::size_t> cutTo;  // only this many bytes of the message are sent (its fields unchanged)
    bool missing = false;              // no answer at all
    std::uint32_t delayMs = 0;         // platform time before the answer
};

class MbimFunction : public MhiFunction {
public:
    static constexpr unsigned kOutChannel = 12;
    static constexpr unsigned kInChannel = 13;

    enum class Direction { HostToModem, ModemToHost };
    struct Record {
        Direction direction;
        std::int64_t time;  // platform clock, 100 ns since 1601
        std::vector<std::uint8_t> bytes;
    };
    enum class Indication { RegisterState, Connect, Sms, Ussd };

    // Answers go to the engine's channel 13; register it on channel 12. It
    // follows the device's changes.
    MbimFunction(MhiDevice& device, MhiChannelEngine& engine);
    ~MbimFunction() override;  // Stop
    MbimFunction(const MbimFunction&) = delete;
    MbimFunction& operator=(const MbimFunction&) = delete;

    void OnMessage(MhiChannelEngine& engine, unsigned channel, std::vector<std::uint8_t> message) override;

    // Knobs, at any time.
    void SetOpenDoneStatus(std::uint32_t status);
    void SetDataFormat(std::uint32_t downlink, std::uint32_t uplink);  // default 5 and 5
    void SetPowersaveParameters(std::uint32_t first, std::uint32_t second);
    void SetReply(const mbim::Uuid& service, std::uint32_t cid, const MbimReply& reply);
    void ClearReplies();
    void SetDelay(std::uint32_t ms);  // before every answer and indication
    // Unsolicited messages: one indication (CONNECT about `sessionId` with
    // `activationState`), or `count` signal-state indications at once.
    void Indicate(Indication what, std::uint32_t sessionId = 0, std::uint32_t activationState = 1);
    void Burst(unsigned count);
    // Called with every message of both directions, on the thread that handles it.
    void SetTap(std::function<void(const Record&)> tap);

    std::vector<Record> Messages() const;
    // Waits until `count` messages were recorded (platform clock); false after `timeout` (100 ns).
    bool WaitForMessages(std::size_t count, std::int64_t timeout) const;
    bool Opened() const;
    std::uint64_t Violations() const;
    // The data format the last good data-format answer gave (its UL format,
    // which sets both directions); 1 before one was answered.
    std::uint32_t DataFormatInEffect() const;
    // The access string (UTF-16) of a session the function holds activated.
    std::optional<std::u16string> ConnectedAccessString(std::uint32_t sessionId) const;

    // Ends the answering thread (queued answers are dropped). Idempotent.
    void Stop();

private:
    struct Outgoing {
        std::int64_t due;
        std::vector<std::uint8_t> bytes;
    };
    struct Session {
        std::uint32_t activationState = 3;  // deactivated
        std::uint32_t ipType = 1;
        mbim::Uuid contextType{};
        std::vector<std::uint8_t> accessString;  // UTF-16LE bytes
    };

    // mutex_ held for these.
    void HandleHostMessage(const std::vector<std::uint8_t>& message);
    void HandleCommand(const std::vector<std::uint8_t>& message);
    std::vector<std::uint8_t> GoodInformation(const mbim::Uuid& service, std::uint32_t cid, std::uint32_t type,
                                              const std::vector<std::uint8_t>& message);
    std::vector<std::uint8_t> Connect(std::uint32_t type, const std::vector<std::uint8_t>& message);
    std::vector<std::uint8_t> ConnectInformation(std::uint32_t sessionId) const;
    void Answer(std::vector<std::uint8_t> bytes, std::uint32_t delayMs);
    void NoteDataFormatAnswer(const std::vector<std::uint8_t>& answer);
    void Violation(const char* what);
    void ForgetSession(const char* why);
    void Record_(Direction direction, const std::vector<std::uint8_t>& bytes);
    void Run();

    MhiDevice& device_;
    MhiChannelEngine& engine_;
    int changeToken_ = 0;
    std::shared_ptr<Lifeline> lifeline_ = std::make_shared<Lifeline>();  // a change under way may outlive Stop
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool opened_ = false;
    std::uint32_t openDoneStatus_ = 0;
    std::uint32_t downlinkFormat_ = 5;
    std::uint32_t uplinkFormat_ = 5;
    std::uint32_t formatInEffect_ = 1;
    std::uint32_t powersave_[2] = {100, 200};
    std::uint32_t delayMs_ = 0;
    std::map<std::pair<mbim::Uuid, std::uint32_t>, MbimReply> replies_;
    std::map<std::uint32_t, Session> sessions_;
    std::vector<Record> records_;
    std::function<void(const Record&)> tap_;
    std::uint64_t violations_ = 0;
    std::deque<Outgoing> outgoing_;
    bool stop_ = false;
    int clockToken_ = 0;
    std::thread thread_;
};

}  // namespace sim
