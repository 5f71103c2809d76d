// The GNSS device on the simulated machine: its start with the three LOC
// clients, the retries while the LOC service is not there, the client
// table's size, shutdown and resume across D3, and query-remove.
#include "gnss_rig.h"

namespace gnss_test {
namespace {

using Lines = std::vector<std::string>;

std::vector<uint64_t> Masks(sim::LocService& service) {
    std::vector<uint64_t> masks;
    for (uint8_t client : service.Clients()) {
        const auto registration = service.RegistrationOf(client);
        masks.push_back(registration ? registration->mask : ~0ull);
    }
    return masks;
}

TEST_F(GnssRig, FirstD0OpensTheThreeClientsConfiguresAndPublishesTheInterface) {
    ServiceUp();
    Start();
    ASSERT_TRUE(WaitDevState(GpsDevReady));
    EXPECT_EQ(Masks(*service), (std::vector<uint64_t>{0x80082133, 0x8, 0x408000}));
    EXPECT_EQ(trace.Matching({"premium service SAP = 0: STATUS_SUCCESS", "premium service GC = 1: STATUS_SUCCESS"}),
              (Lines{"premium service SAP = 0: STATUS_SUCCESS", "premium service GC = 1: STATUS_SUCCESS"}));
    EXPECT_EQ(service->Requests(QMI_LOC_SET_PREMIUM_SERVICES_CONFIG), 2u);
    EXPECT_TRUE(GpsInitCompleted);
    EXPECT_EQ(plat::pnp::DeviceInterfaces(GUID_DEVINTERFACE_GNSS).size(), 1u);
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GpsOpenCount, 1);
    CloseHandle(h);
    EXPECT_EQ(GpsOpenCount, 0);
}

TEST_F(GnssRig, WithWlanEnableTheMasksCarryTheWifiEvents) {
    const struct {
        ULONG value;
        std::vector<uint64_t> masks;
    } cases[] = {
        {1, {0x80082333, 0x8, 0x608000}},
        {256, {0x80082133, 0x8, 0x408000}},  // the low byte only
    };
    ServiceUp();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        SetDriverDword("WlanEnable", c.value);
        Start();
        ASSERT_TRUE(WaitDevState(GpsDevReady));
        EXPECT_EQ(Masks(*service), c.masks);
        Shutdown();
    }
}

// Without the LOC service the main client is tried MaxLocClientOpenRetryCount
// times, MaxLocClientOpenRetryDelay apart, each open waiting 3000 ms for the
// service; the init fails, no interface appears, and the next D0 entry from
// D3 tries again with the open handles kept.
TEST_F(GnssRig, WithoutTheServiceTheOpenIsRetriedAndTheInitFails) {
    const struct {
        const char16_t* count;  // nullptr: the default
        size_t attempts;
    } cases[] = {{nullptr, 15}, {u"0x20", 32}, {u"0x0F", 15}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attempts);
        if (c.count != nullptr) SetTuning("MaxLocClientOpenRetryCount", c.count);
        TraceLog attempts;
        Start();
        const int64_t ms = RunClockUntil([&] { return Fdo() != nullptr && Fdo()->DevState == GpsDevInitFailed; });
        EXPECT_EQ(attempts.Count("main LOC client open attempt"), c.attempts);
        EXPECT_EQ(ms, static_cast<int64_t>(c.attempts * 3000 + (c.attempts - 1) * 2000));
        EXPECT_TRUE(plat::pnp::DeviceInterfaces(GUID_DEVINTERFACE_GNSS).empty());
        Shutdown();
    }
}

// A failed first init is tried again at the next D0 entry from D3, with the
// client table the device was created with: handles open afterwards.
TEST_F(GnssRig, AFailedInitIsRetriedAtTheNextD0) {
    SetTuning("MaxLocClientOpenRetryCount", u"2");
    Start();
    RunClockUntil([&] { return Fdo() != nullptr && Fdo()->DevState == GpsDevInitFailed; });
    ASSERT_EQ(Fdo()->DevState, GpsDevInitFailed);
    EXPECT_FALSE(plat::pnp::SymbolicLinkExists(u"\\DosDevices\\Global\\GnssDriver"));
    const GPS_CLIENT_ENTRY* table = GpsClientTable;

    ServiceUp();
    {
        plat::clock::ScopedRate fast{10.0};  // through the shutdown's pauses
        plat::pnp::SleepSystem(PowerSystemSleeping3);
        plat::pnp::WaitIdle();
    }
    // The init opens the clients with the clock standing: no time-out can
    // overtake the service's answers.
    plat::pnp::WakeSystem();
    plat::pnp::WaitIdle();
    ASSERT_TRUE(WaitDevState(GpsDevReady));
    EXPECT_EQ(Masks(*service), (std::vector<uint64_t>{0x80082133, 0x8, 0x408000}));
    EXPECT_EQ(GpsClientTable, table);
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GpsOpenCount, 1);
    CloseHandle(h);
}

// A PnP restart (stop for a rebalance, start again) runs the shutdown and the
// init once more; a handle open across it stays in the table and keeps
// working.
TEST_F(GnssRig, APnpRestartKeepsTheOpenHandles) {
    ServiceUp();
    Start();
    ASSERT_TRUE(WaitDevState(GpsDevReady));
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const unsigned opens = service->Requests(QMI_LOC_SET_PREMIUM_SERVICES_CONFIG);
    {
        // The clock flows (fast): the shutdown's pauses and the answers of
        // the LOC service keep their real order.
        plat::clock::ScopedRate fast{10.0};
        plat::pnp::RequestRebalance(node);
        plat::pnp::WaitIdle();
        ASSERT_TRUE(WaitDevState(GpsDevReady));
    }
    EXPECT_EQ(service->Requests(QMI_LOC_SET_PREMIUM_SERVICES_CONFIG), opens + 2);  // the init ran again
    EXPECT_EQ(Masks(*service), (std::vector<uint64_t>{0x80082133, 0x8, 0x408000}));
    EXPECT_EQ(GpsOpenCount, 1);
    std::vector<uint8_t> out(GNSS_CHIPSETINFO_SIZE);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    if (!DeviceIoControl(h, IOCTL_GNSS_GET_CHIPSETINFO, nullptr, 0, out.data(), static_cast<DWORD>(out.size()), &bytes,
                         &ov)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), STATUS_SUCCESS);
    CloseHandle(ov.hEvent);
    HANDLE second = Open();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GpsOpenCount, 2);
    CloseHandle(second);
    CloseHandle(h);
    EXPECT_EQ(GpsOpenCount, 0);
}

}  // namespace
}  // namespace gnss_test
