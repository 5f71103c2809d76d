// The Wi-Fi driver's coexistence I/O controls, a face of sim::WifiDriver
// (buffered, any access):
//   0x81802C00, both types: 9 bytes in (COEX_PLMN), kept per type.
//   0x81802C04, type 1: 1 byte in, 1 byte out. 0 answers the 5 GHz state at
//     once; 1 pends until the state changes and answers the new state
//     (STATUS_DEVICE_REMOVED when the type-1 link leaves, STATUS_CANCELLED
//     when the issuer cancels).
//   0x81802C08, type 1: 1 byte in, kept.
// A wrong length, a type-1 control on type 2, an unknown code or a second
// 0x81802C04 {1} while one pends is refused (STATUS_INVALID_PARAMETER,
// STATUS_BUFFER_TOO_SMALL or STATUS_INVALID_DEVICE_REQUEST) and counted as a
// host violation.
#pragma once

#include <sim/wifi_driver.h>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace sim {

constexpr ULONG kWifiIoctlServingPlmn = 0x81802C00;
constexpr ULONG kWifiIoctl5GHzState = 0x81802C04;
constexpr ULONG kWifiIoctl5GHzSetting = 0x81802C08;

using CoexPlmnBytes = std::array<std::uint8_t, 9>;

class WifiCoexControls final : public WifiDriver::Face {
public:
    struct Record {
        WifiLinkType type;
        ULONG code;
        std::vector<std::uint8_t> input;
        NTSTATUS status;  // STATUS_PENDING for a request kept
    };

    // The 5 GHz state the driver answers; a change completes what pends.
    void SetState(std::uint8_t state);
    std::uint8_t State() const;
    // Last 0x81802C00 of the type, last 0x81802C08 byte.
    std::optional<CoexPlmnBytes> Plmn(WifiLinkType type) const;
    std::optional<std::uint8_t> Setting() const;
    // Every request seen, in order; pending 0x81802C04 {1} requests.
    std::vector<Record> Records() const;
    std::size_t Pending() const;
    // Waits on the platform clock until `count` requests were seen.
    bool WaitForRecords(std::size_t count, std::int64_t limitMs = 30000) const;
    // Called for each request as it is seen (and again when a kept one
    // completes, with its status), on the issuing or completing thread.
    void OnRecord(std::function<void(const Record&)> observer);

    // Knobs: 0x81802C04 {1} answered inside the dispatch with the current
    // state; the pending requests completed now with `status` (an unexpected
    // status, or STATUS_SUCCESS with the current state).
    void CompleteInDispatch(bool on);
    void CompletePending(NTSTATUS status);

    bool Dispatch(WifiLinkType type, const plat::devices::RequestPtr& request) override;
    void Cancel(WifiLinkType type, const plat::devices::RequestPtr& request) override;
    void LinkLeaving(WifiLinkType type) override;
    void Stopping() override;

private:
    NTSTATUS Refuse(WifiLinkType type, const plat::devices::RequestPtr& request, NTSTATUS status, const char* why);
    void Note(const Record& record);
    // Completes every pending request with `status` (the state byte with success).
    void CompleteAll(NTSTATUS status);

    mutable std::mutex lock_;
    std::uint8_t state_ = 0;
    std::optional<CoexPlmnBytes> plmn_[2];
    std::optional<std::uint8_t> setting_;
    std::vector<Record> records_;
    std::vector<plat::devices::RequestPtr> pending_;
    std::function<void(const Record&)> observer_;
    bool completeInDispatch_ = false;
};

}  // namespace sim
