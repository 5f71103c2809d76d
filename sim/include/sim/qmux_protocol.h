// The QMUX control device's protocol as its clients see it: the device path,
// the three I/O controls with their buffer layouts, the service events and
// the QMI service message (SDU) header. Multi-byte fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmux {

// Opened with CreateFile: read/write, shared read/write, existing, overlapped.
inline constexpr const char* kDevicePath = "\\\\.\\NorvellQMUX\\NorvellQmuxDevice";

// Buffered, any access, device type 1: CTL_CODE(1, function, 0, 0).
constexpr std::uint32_t ControlCode(std::uint32_t function) { return (1u << 16) | (function << 2); }

// In: ServiceRequest. Out: 1 byte, the client id (1..254).
inline constexpr std::uint32_t IOCTL_QMUX_ALLOCATE_CLIENT_ID = ControlCode(0x904);      // 0x12410
// In: ServiceRequest. Out: 4 bytes, the version; low 16 bits = IDL major version.
inline constexpr std::uint32_t IOCTL_QMUX_QUERY_SERVICE_VERSION = ControlCode(0x906);  // 0x12418
// In: none. Out: ServiceEvent.
inline constexpr std::uint32_t IOCTL_QMUX_WAIT_SERVICE_EVENT = ControlCode(0x90C);     // 0x12430

struct ServiceRequest {
    std::uint32_t serviceId;
    std::uint32_t instance;  // 0
};
static_assert(sizeof(ServiceRequest) == 8);

enum ServiceEventKind : std::uint32_t {
    QMUX_EVENT_SERVICE_UP = 0,
    QMUX_EVENT_SERVICE_EXIT = 1,
    QMUX_EVENT_SERVICE_REMOVED = 2,
};

struct ServiceEvent {
    std::uint32_t event;  // ServiceEventKind
    std::uint32_t serviceId;
};
static_assert(sizeof(ServiceEvent) == 8);

inline constexpr std::uint8_t kMinClientId = 1;
inline constexpr std::uint8_t kMaxClientId = 254;

// One SDU per read and per write; a client reads at most this much.
inline constexpr std::size_t kMaxReadLength = 8192;

// QMI service message header (7 bytes, packed): type, transaction id,
// message id, length of the TLVs that follow.
inline constexpr std::size_t kSduHeaderLength = 7;
enum SduType : std::uint8_t {
    QMI_SDU_REQUEST = 0,
    QMI_SDU_RESPONSE = 2,
    QMI_SDU_INDICATION = 4,
};

}  // namespace qmux
