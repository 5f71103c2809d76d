// The modem's boot host interface at BHIOFF: in the primary boot loader or
// emergency download it takes one image per transfer. The host writes the
// image's bus address and size, then the sequence number to IMGTXDB; the
// block reads the image through the DMA table on a thread of its own,
// answers in STATUS (bit 31 and the sequence number, or an error) and raises
// the MSI vector the host wrote to INTVEC. An IMGTXDB write that follows no
// IMGSIZE write (the host's M0 request writes a random tag there) or comes in
// another environment starts nothing. A successful transfer is reported to
// the behaviour's imageTaken (the modem's boot moves on from there). The
// block sits where the device's BHIOFF says when the block is built.
#pragma once

#include <sim/clock_schedule.h>
#include <sim/mhi_device.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace sim {

namespace mhi {
// BHI registers, offsets inside the block at BHIOFF.
namespace bhi {
constexpr std::uint64_t kVersionMinor = 0x00;
constexpr std::uint64_t kVersionMajor = 0x04;
constexpr std::uint64_t kImgAddrLow = 0x08;
constexpr std::uint64_t kImgAddrHigh = 0x0C;
constexpr std::uint64_t kImgSize = 0x10;
constexpr std::uint64_t kImgTxDb = 0x18;
constexpr std::uint64_t kIntVec = 0x20;
constexpr std::uint64_t kStatus = 0x2C;
constexpr std::uint64_t kSerialNumber = 0x40;
}  // namespace bhi
// The same registers in the BAR at the default BHIOFF.
constexpr std::uint64_t kBhiVersionMinor = kBhiOffset + bhi::kVersionMinor;
constexpr std::uint64_t kBhiVersionMajor = kBhiOffset + bhi::kVersionMajor;
constexpr std::uint64_t kBhiImgAddrLow = kBhiOffset + bhi::kImgAddrLow;
constexpr std::uint64_t kBhiImgAddrHigh = kBhiOffset + bhi::kImgAddrHigh;
constexpr std::uint64_t kBhiImgSize = kBhiOffset + bhi::kImgSize;
constexpr std::uint64_t kBhiImgTxDb = kBhiOffset + bhi::kImgTxDb;
constexpr std::uint64_t kBhiIntVec = kBhiOffset + bhi::kIntVec;
constexpr std::uint64_t kBhiStatus = kBhiOffset + bhi::kStatus;
constexpr std::uint64_t kBhiSerialNumber = kBhiOffset + bhi::kSerialNumber;
constexpr std::uint32_t kBhiStatusDone = 0x80000000;
constexpr std::uint32_t kBhiStatusError = 0xC0000000;
}  // namespace mhi

struct MhiBhiBehaviour {
    std::uint32_t serialNumber = 0x51A10001;
    std::uint32_t versionMajor = 1;
    std::uint32_t versionMinor = 0;
    // Called on the block's thread for a successful transfer, before the answer,
    // with the environment the image was sent in (PBL or EDL).
    std::function<void(std::uint8_t executionEnvironment)> imageTaken;
};

class MhiBhi {
public:
    MhiBhi(MhiDevice& device, const MhiBhiBehaviour& behaviour = {});
    ~MhiBhi();  // Stop
    MhiBhi(const MhiBhi&) = delete;
    MhiBhi& operator=(const MhiBhi&) = delete;

    // Knobs, at any time: a silent block neither reads, answers nor interrupts; a
    // failure status is written instead of success (the MSI still comes).
    void SetSilent(bool silent);
    void SetFailureStatus(std::optional<std::uint32_t> status);

    // Images taken so far (their bytes as read from host memory).
    std::vector<std::vector<std::uint8_t>> Images() const;
    std::uint64_t IgnoredDoorbells() const;  // IMGTXDB writes that started nothing
    std::uint64_t HostWrites() const;        // host writes into the BHI block
    void Stop();  // idempotent

private:
    struct Transfer {
        std::uint64_t address;
        std::uint32_t size;
        std::uint32_t sequence;
        std::uint8_t executionEnvironment;  // when the doorbell came
    };
    void OnHostWrite(std::uint64_t offset, std::uint64_t value);
    void Run();
    void Complete(const Transfer& transfer);

    MhiDevice& device_;
    const std::uint64_t base_;  // BHIOFF
    const std::function<void(std::uint8_t)> imageTaken_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Transfer> pending_;
    std::vector<std::vector<std::uint8_t>> images_;
    bool armed_ = false;  // IMGSIZE written since the last transfer
    bool silent_ = false;
    std::optional<std::uint32_t> failureStatus_;
    std::uint64_t ignored_ = 0;
    std::uint64_t hostWrites_ = 0;
    bool stop_ = false;
    int listener_ = 0;
    std::shared_ptr<Lifeline> lifeline_ = std::make_shared<Lifeline>();  // a write under way may outlive Stop
    std::thread thread_;
};

}  // namespace sim
