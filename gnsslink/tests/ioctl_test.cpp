// The I/O-control front end: the gates, the answers it gives itself, the
// listeners it pends and the search the modules take them back with.
#include "gnss_rig.h"

#include <cstring>

namespace gnss_test {
namespace {

// One overlapped device control on a handle; the output buffer is filled
// with 0xAB so that what the driver leaves shows.
struct Call {
    HANDLE handle = nullptr;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    OVERLAPPED ov{};
    bool pending = false;

    Call(HANDLE h, ULONG code, std::vector<uint8_t> input, size_t outLen) : handle(h), in(std::move(input)), out(outLen, 0xAB) {
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        if (!DeviceIoControl(h, code, in.data(), static_cast<DWORD>(in.size()), out.data(), static_cast<DWORD>(out.size()),
                             &bytes, &ov)) {
            pending = GetLastError() == ERROR_IO_PENDING;
        }
    }
    ~Call() { CloseHandle(ov.hEvent); }
    bool Done() const { return WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0; }
    NTSTATUS Status() {
        WaitForSingleObject(ov.hEvent, INFINITE);
        return static_cast<NTSTATUS>(ov.Internal);
    }
};

std::vector<uint8_t> Input(size_t size, std::initializer_list<std::pair<size_t, ULONG>> fields = {}) {
    std::vector<uint8_t> in(size, 0);
    for (const auto& [offset, value] : fields) std::memcpy(in.data() + offset, &value, sizeof value);
    return in;
}
ULONG At(const std::vector<uint8_t>& out, size_t offset) {
    ULONG value;
    std::memcpy(&value, out.data() + offset, sizeof value);
    return value;
}

class GnssIoctlTest : public GnssRig {
protected:
    void StartReady() {
        ServiceUp();
        Start();
        ASSERT_TRUE(WaitDevState(GpsDevReady));
        h = Open();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        GpsRecovering = FALSE;
        GnssRig::TearDown();
    }
    // The status, with the clock run through the driver's pauses (the
    // dispatch may run on the sending thread).
    NTSTATUS Run(ULONG code, std::vector<uint8_t> in, size_t outLen, std::vector<uint8_t>* out = nullptr) {
        std::unique_ptr<Call> call;
        std::atomic<bool> sent{false};
        std::thread sender([&] {
            call = std::make_unique<Call>(h, code, std::move(in), outLen);
            sent = true;
        });
        RunClockUntil([&] { return sent.load() && call->Done(); });
        sender.join();
        if (out != nullptr) *out = call->out;
        return call->Status();
    }
    ULONG Pended() {
        ULONG waiting = 0;
        WdfIoQueueGetState(Fdo()->PendingRequestQueue, &waiting, nullptr);
        return waiting;
    }
    HANDLE h = nullptr;
};

TEST_F(GnssIoctlTest, CodesAndBufferSizesOnAReadyDevice) {
    StartReady();
    const struct {
        ULONG code;
        size_t in;
        size_t out;
        NTSTATUS status;
    } cases[] = {
        {0x220003, 0, 0, STATUS_INVALID_DEVICE_REQUEST},  // METHOD_NEITHER
        {0, 0, 0, STATUS_INVALID_DEVICE_REQUEST},
        {IOCTL_GPS_HALB_GNSS_GTP_WWAN_SET_PROPERTY, 0, 0, STATUS_INVALID_DEVICE_REQUEST},
        {IOCTL_GPS_HALB_GNSS_GTP_WWAN_GET_PROPERTY, 0, 0, STATUS_INVALID_DEVICE_REQUEST},
        {0x220600, 0, 0, STATUS_INVALID_DEVICE_REQUEST},
        {IOCTL_GNSS_GET_DEVICE_CAPABILITY, 0, 604, STATUS_SUCCESS},
        {IOCTL_GNSS_GET_DEVICE_CAPABILITY, 0, 605, STATUS_INVALID_BUFFER_SIZE},
        {IOCTL_GNSS_GET_DEVICE_CAPABILITY, 0, 603, STATUS_BUFFER_TOO_SMALL},
        {IOCTL_GNSS_GET_CHIPSETINFO, 0, 660, STATUS_SUCCESS},
        {IOCTL_GNSS_GET_CHIPSETINFO, 0, 661, STATUS_INVALID_BUFFER_SIZE},
        {IOCTL_GNSS_SEND_PLATFORM_CAPABILITY, 531, 0, STATUS_BUFFER_TOO_SMALL},
        {IOCTL_GNSS_START_FIXSESSION, 587, 0, STATUS_INVALID_BUFFER_SIZE},
        {IOCTL_GNSS_MODIFY_FIXSESSION, 588, 0, STATUS_NOT_IMPLEMENTED},  // no fix engine yet
        {IOCTL_GNSS_STOP_FIXSESSION, 523, 0, STATUS_INVALID_BUFFER_SIZE},
        {IOCTL_GNSS_EXECUTE_CWTEST, 0, 0, STATUS_NOT_SUPPORTED},
        {IOCTL_GNSS_CREATE_GEOFENCE, 0, 0, STATUS_NOT_IMPLEMENTED},  // completed by the module
        {IOCTL_GNSS_POP_BREADCRUMBS, 0, 0, STATUS_NOT_IMPLEMENTED},
        {IOCTL_GNSS_INJECT_GSM_CELLINFO, 40, 0, STATUS_NOT_IMPLEMENTED},
        {IOCTL_GNSS_GET_FIXDATA, 0, 0, STATUS_UNSUCCESSFUL},  // no session id
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " in " << std::dec << c.in << " out " << c.out);
        EXPECT_EQ(Run(c.code, Input(c.in), c.out), c.status);
    }
}

// The capability and chipset replies are whole records: what the driver
// does not set is zero, not what the caller left in the buffer.
TEST_F(GnssIoctlTest, CapabilityAndChipsetRepliesAreWholeRecords) {
    StartReady();
    SetTuning("MaxGeofenceSupported", u"100");
    std::vector<uint8_t> out;
    ASSERT_EQ(Run(IOCTL_GNSS_GET_DEVICE_CAPABILITY, {}, 604, &out), STATUS_SUCCESS);
    std::vector<uint8_t> expected(604, 0);
    const std::pair<size_t, ULONG> fields[] = {{0, 604}, {4, 6},  {16, 1}, {20, 0x7B}, {24, 0x20}, {28, 1}, {32, 1},
                                               {56, 3},  {68, 1}, {72, 1}, {76, 1},    {80, 1},    {84, 1}, {92, 100},
                                               {96, 1}};
    for (const auto& [offset, value] : fields) std::memcpy(expected.data() + offset, &value, sizeof value);
    EXPECT_EQ(out, expected);

    ASSERT_EQ(Run(IOCTL_GNSS_GET_CHIPSETINFO, {}, 660, &out), STATUS_SUCCESS);
    EXPECT_EQ(At(out, 0), 660u);
    EXPECT_EQ(At(out, 4), 6u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data() + 8)), u"HALBROOK");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data() + 58)), u"");  // no chipset id known
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data() + 108)), u"1.0.0.0");
    EXPECT_EQ(out[659], 0);

    ASSERT_EQ(Run(IOCTL_GNSS_SEND_PLATFORM_CAPABILITY, Input(532, {{0, 532}, {4, 5}, {8, 0}, {12, 0x21}}), 0),
              STATUS_SUCCESS);
    EXPECT_EQ(GpsNegotiatedVersion, 5u);
    EXPECT_EQ(GpsPlatformCapability.AgnssFormatSupported, 0x21u);
}

// Before the modules are up (the link exists only after the first init, so
// these come through the stack) the capability is answered and listeners
// are pended; anything else waits 2000 ms for the engine and is refused.
TEST_F(GnssIoctlTest, BeforeTheEngineIsUpOnlyTheGateCodesPass) {
    Start();  // no LOC service: the init keeps retrying
    ASSERT_TRUE(Eventually([&] { return Fdo() != nullptr && Fdo()->DevState == GpsDevInitQueued; }));
    std::vector<uint8_t> out(604);
    size_t information = 0;
    EXPECT_EQ(plat::pnp::SendIoControl(node, IOCTL_GNSS_GET_DEVICE_CAPABILITY, nullptr, 0, out.data(), out.size(),
                                       &information),
              STATUS_SUCCESS);
    const ULONG session = 7;
    std::atomic<NTSTATUS> fix{STATUS_PENDING};
    std::thread listener([&] {
        size_t bytes = 0;
        fix = plat::pnp::SendIoControl(node, IOCTL_GNSS_GET_FIXDATA, &session, sizeof session, nullptr, 0, &bytes);
    });
    ASSERT_TRUE(Eventually([&] { return Pended() == 1; }));
    std::atomic<bool> done{false};
    NTSTATUS start = STATUS_PENDING;
    const std::vector<uint8_t> in(588);
    const int64_t begin = plat::clock::Now();
    std::thread starter([&] {
        size_t bytes = 0;
        start = plat::pnp::SendIoControl(node, IOCTL_GNSS_START_FIXSESSION, in.data(), in.size(), nullptr, 0, &bytes);
        done = true;
    });
    RunClockUntil([&] { return done.load(); });
    starter.join();
    EXPECT_EQ(start, STATUS_DEVICE_NOT_READY);
    EXPECT_GE((plat::clock::Now() - begin) / 10000, 2000);
    EXPECT_EQ(fix, STATUS_PENDING);
    Shutdown();  // the shutdown's purge cancels the pended listener
    listener.join();
    EXPECT_EQ(fix, STATUS_CANCELLED);
}

// During an engine recovery the listeners, the platform capability and a
// reset of geofence tracking pass; the rest gets the recovery's answer.
TEST_F(GnssIoctlTest, DuringARecoveryTheRecoveryAnswers) {
    StartReady();
    GpsRecovering = TRUE;
    const struct {
        ULONG code;
        std::vector<uint8_t> in;
        size_t out;
        NTSTATUS status;
    } cases[] = {
        {IOCTL_GNSS_GET_DEVICE_CAPABILITY, {}, 604, STATUS_INVALID_DEVICE_REQUEST},
        {IOCTL_GNSS_SEND_PLATFORM_CAPABILITY, Input(532), 0, STATUS_SUCCESS},
        {IOCTL_GNSS_START_FIXSESSION, Input(588), 0, STATUS_SUCCESS},
        {IOCTL_GNSS_INJECT_AGNSS, {}, 0, STATUS_DEVICE_OFF_LINE},
        {IOCTL_GNSS_SEND_DRIVERCOMMAND, Input(12, {{0, 12}, {8, 3}}), 0, STATUS_DEVICE_OFF_LINE},
        {IOCTL_GNSS_SEND_DRIVERCOMMAND, Input(12, {{0, 12}, {8, 16}}), 0, STATUS_NOT_IMPLEMENTED},  // passes
        {IOCTL_GNSS_SEND_DRIVERCOMMAND, Input(12, {{0, 13}, {8, 16}}), 0, STATUS_DEVICE_OFF_LINE},  // Size too big
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        EXPECT_EQ(Run(c.code, c.in, c.out), c.status);
    }
}

// After a wake disarm the next request waits 500 ms, the one after it not.
TEST_F(GnssIoctlTest, TheRequestAfterAWakeDisarmWaits500Ms) {
    StartReady();
    Fdo()->WakeDisarmed = 1;
    for (int64_t expected : {500, 0}) {
        const int64_t start = plat::clock::Now();
        EXPECT_EQ(Run(IOCTL_GNSS_GET_DEVICE_CAPABILITY, {}, 604), STATUS_SUCCESS);
        EXPECT_EQ((plat::clock::Now() - start) / 10000, expected);
    }
}

// GET_FIXDATA waits for its own session: a search for another session puts
// it back; one that cannot go back is failed, never handed over; a request
// cancelled while the search walks past it ends cancelled.
TEST_F(GnssIoctlTest, SearchesFindOnlyTheirSession) {
    StartReady();
    Call seven(h, IOCTL_GNSS_GET_FIXDATA, Input(4, {{0, 7}}), 0);
    Call nmea(h, IOCTL_GNSS_LISTEN_NMEA, {}, 0);
    ASSERT_TRUE(Eventually([&] { return Pended() == 2; }));
    const WDFQUEUE queue = Fdo()->PendingRequestQueue;
    WDFREQUEST found = nullptr;
    const ULONG eight = 8;
    const ULONG sevenId = 7;
    EXPECT_EQ(GpsFindPendingRequest(queue, IOCTL_GNSS_GET_FIXDATA, &found, &eight), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(GpsFindPendingRequest(queue, IOCTL_GNSS_LISTEN_ERROR, &found, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Pended(), 2u);
    ASSERT_EQ(GpsFindPendingRequest(queue, IOCTL_GNSS_GET_FIXDATA, &found, &sevenId), STATUS_SUCCESS);
    WdfRequestComplete(found, STATUS_SUCCESS);
    EXPECT_EQ(seven.Status(), STATUS_SUCCESS);
    ASSERT_EQ(GpsFindPendingRequest(queue, IOCTL_GNSS_LISTEN_NMEA, &found, nullptr), STATUS_SUCCESS);
    WdfRequestComplete(found, STATUS_SUCCESS);
    EXPECT_EQ(nmea.Status(), STATUS_SUCCESS);

    // The queue takes nothing back while it drains.
    Call again(h, IOCTL_GNSS_GET_FIXDATA, Input(4, {{0, 7}}), 0);
    ASSERT_TRUE(Eventually([&] { return Pended() == 1; }));
    WdfIoQueueDrain(queue, nullptr, nullptr);
    EXPECT_EQ(GpsFindPendingRequest(queue, IOCTL_GNSS_GET_FIXDATA, &found, &eight), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(again.Status(), STATUS_INVALID_DEVICE_STATE);
    WdfIoQueueStart(queue);

    // Cancels race the walks that take the other sessions out.
    std::vector<std::unique_ptr<Call>> calls;
    for (ULONG id = 0; id < 16; ++id) calls.push_back(std::make_unique<Call>(h, IOCTL_GNSS_GET_FIXDATA, Input(4, {{0, id}}), 0));
    ASSERT_TRUE(Eventually([&] { return Pended() == 16; }));
    std::thread canceller([&] {
        for (ULONG id = 1; id < 16; id += 2) CancelIoEx(h, &calls[id]->ov);
    });
    for (ULONG id = 0; id < 16; id += 2) {
        ASSERT_EQ(GpsFindPendingRequest(queue, IOCTL_GNSS_GET_FIXDATA, &found, &id), STATUS_SUCCESS);
        WdfRequestComplete(found, STATUS_SUCCESS);
    }
    canceller.join();
    for (ULONG id = 0; id < 16; ++id) EXPECT_EQ(calls[id]->Status(), id % 2 ? STATUS_CANCELLED : STATUS_SUCCESS) << id;
    EXPECT_EQ(Pended(), 0u);
}

}  // namespace
}  // namespace gnss_test
