// A bare QMUX client for the device tests: overlapped Win32 calls on one
// handle, each call waited for unless the test keeps it as an Op.
#pragma once

#include <sim/qmux_protocol.h>
#include <sim/qmux_service.h>

#include <plat/clock.h>
#include <sim/platform_wait.h>
#include <win32/windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <functional>
#include <vector>

namespace qmux_test {

// Polls until the condition holds and returns whether it did, so callers assert on the result.
inline bool Eventually(const std::function<bool()>& condition) { return sim::PollOnPlatformClock(condition); }

// One overlapped I/O in flight.
class Op {
public:
    // The event is manual-reset and starts unsignalled: Done() can look at it repeatedly without
    // consuming the signal that Result() waits for. The buffer gets its full size here and is not
    // resized, as a pending I/O keeps a pointer into it.
    Op() : buffer(qmux::kMaxReadLength) { ov_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Op() { CloseHandle(ov_.hEvent); }
    // Not copyable, because an I/O in flight refers to this object's OVERLAPPED and buffer by
    // address.
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;

    OVERLAPPED* ov() { return &ov_; }
    bool Done() { return WaitForSingleObject(ov_.hEvent, 0) == WAIT_OBJECT_0; }
    // 0 on success, else the Win32 error; waits for the I/O.
    DWORD Result(HANDLE h) {
        // The byte count is kept on failure too, since a cut read fails with ERROR_MORE_DATA and
        // still has data.
        DWORD n = 0;
        const BOOL ok = GetOverlappedResult(h, &ov_, &n, TRUE);
        bytes = n;
        return ok ? 0 : GetLastError();
    }
    // Meaningful once the I/O has finished, either at once or through Result(), because bytes is
    // set then.
    std::vector<std::uint8_t> Data() const { return {buffer.begin(), buffer.begin() + bytes}; }

    std::vector<std::uint8_t> buffer;
    DWORD bytes = 0;

private:
    OVERLAPPED ov_{};
};

class Client {
public:
    // A failed open leaves INVALID_HANDLE_VALUE in h for the test to check. Sharing read and write
    // lets several clients hold the same device path.
    explicit Client(const char* path = qmux::kDevicePath)
        : h(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr)) {}
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Close() {
        // Resetting h makes a second call harmless, so the destructor may follow a Close() made by
        // the test.
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }

    // Starts an I/O; ERROR_IO_PENDING or the immediate result (0 on success).
    DWORD StartControl(Op& op, DWORD code, const void* in, DWORD inLength, DWORD outLength) {
        // outLength is passed on separately from the buffer's real size, so a test can offer too
        // little room. It must not exceed kMaxReadLength.
        return Started(op, DeviceIoControl(h, code, const_cast<void*>(in), inLength, op.buffer.data(), outLength,
                                           &op.bytes, op.ov()));
    }
    DWORD StartRead(Op& op, DWORD length = qmux::kMaxReadLength) {
        return Started(op, ReadFile(h, op.buffer.data(), length, &op.bytes, op.ov()));
    }
    DWORD StartWrite(Op& op, const std::vector<std::uint8_t>& sdu) {
        return Started(op, WriteFile(h, sdu.data(), static_cast<DWORD>(sdu.size()), &op.bytes, op.ov()));
    }
    // Eight is the size of a ServiceEvent, which Event() checks against the bytes received.
    DWORD StartWaitEvent(Op& op) { return StartControl(op, qmux::IOCTL_QMUX_WAIT_SERVICE_EVENT, nullptr, 0, 8); }

    // Whole calls: 0 or the Win32 error.
    DWORD Control(Op& op, DWORD code, std::uint32_t serviceId, DWORD outLength, std::uint32_t instance = 0) {
        // The request lives on this stack frame, which is enough because the call waits for a
        // pending control before it returns.
        const qmux::ServiceRequest in{serviceId, instance};
        const DWORD e = StartControl(op, code, &in, sizeof in, outLength);
        return e == ERROR_IO_PENDING ? op.Result(h) : e;
    }
    DWORD Allocate(std::uint32_t serviceId, std::uint8_t* id = nullptr) {
        Op op;
        const DWORD e = Control(op, qmux::IOCTL_QMUX_ALLOCATE_CLIENT_ID, serviceId, 1);
        // The caller's id is left untouched on failure.
        if (e == 0 && id) *id = op.buffer[0];
        return e;
    }
    DWORD Version(std::uint32_t serviceId, std::uint32_t* version) {
        Op op;
        const DWORD e = Control(op, qmux::IOCTL_QMUX_QUERY_SERVICE_VERSION, serviceId, 4);
        if (e == 0) std::memcpy(version, op.buffer.data(), 4);
        return e;
    }
    DWORD Write(const std::vector<std::uint8_t>& sdu) {
        Op op;
        const DWORD e = StartWrite(op, sdu);
        return e == ERROR_IO_PENDING ? op.Result(h) : e;
    }
    qmux::ServiceEvent Event(Op& op) {
        qmux::ServiceEvent e{};
        // Works for a wait that finished at once as well as for a pending one: a completed I/O
        // returns its result without blocking.
        EXPECT_EQ(op.Result(h), 0u);
        EXPECT_EQ(op.bytes, sizeof e);
        std::memcpy(&e, op.buffer.data(), sizeof e);
        return e;
    }
    std::optional<sim::qmi_wire::Sdu> Sdu(Op& op) {
        // Empty both when the read failed and when its bytes are not a whole SDU.
        if (op.Result(h) != 0) return std::nullopt;
        return sim::qmi_wire::Sdu::Decode(op.Data());
    }

    HANDLE h;

private:
    // Must run directly after the I/O call, before another call can replace the thread's last
    // error.
    static DWORD Started(Op&, BOOL ok) { return ok ? 0 : GetLastError(); }
};

inline std::vector<std::uint8_t> Request(std::uint16_t txn, std::uint16_t msgId, std::vector<sim::qmi_wire::Tlv> tlvs = {}) {
    return sim::qmi_wire::Sdu{qmux::QMI_SDU_REQUEST, txn, msgId, std::move(tlvs)}.Encode();
}

}  // namespace qmux_test
