// Shutdown and resume of the GNSS device across D3, the removal and the
// release with a module thread that does not end.
#include "gnss_rig.h"

namespace gnss_test {
namespace {

class GnssPowerTest : public GnssRig {
protected:
    void StartReady() {
        ServiceUp();
        Start();
        ASSERT_TRUE(WaitDevState(GpsDevReady));
    }
    std::vector<uint64_t> Masks() {
        std::vector<uint64_t> masks;
        for (uint8_t client : service->Clients()) masks.push_back(service->RegistrationOf(client)->mask);
        return masks;
    }
};

// D3 without wake armed: the queues are purged, the interface disabled, the
// three clients deregistered and closed. Back in D0 the resume work item
// opens them again; a second cycle does the same, once.
TEST_F(GnssPowerTest, SleepShutsTheClientsDownAndWakeReopensThem) {
    StartReady();
    // The clock flows (fast) here: the shutdown's pauses and the answers
    // of the LOC service keep their real order.
    plat::clock::ScopedRate fast{20.0};
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_GNSS_LISTEN_NMEA, nullptr, 0, nullptr, 0, nullptr, &ov));
    for (int cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE(cycle);
        const unsigned registrations = service->Requests(QMI_LOC_REG_EVENTS);
        const int64_t start = plat::clock::Now();
        plat::pnp::SleepSystem(PowerSystemSleeping3);
        plat::pnp::WaitIdle();
        EXPECT_GE((plat::clock::Now() - start) / 10000, 600);  // 100 + 100 + 100 + 300 ms
        EXPECT_EQ(Fdo()->PowerState, GpsPowerShutDown);
        EXPECT_EQ(service->Requests(QMI_LOC_REG_EVENTS), registrations + 3);  // the empty ones
        EXPECT_TRUE(service->Clients().empty());
        EXPECT_TRUE(plat::pnp::DeviceInterfaces(GUID_DEVINTERFACE_GNSS).empty());
        if (cycle == 1) {
            EXPECT_EQ(WaitForSingleObject(ov.hEvent, INFINITE), WAIT_OBJECT_0);
            EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), STATUS_CANCELLED);  // the purge
        }
        plat::pnp::WakeSystem();
        plat::pnp::WaitIdle();
        ASSERT_TRUE(Eventually([&] { return Fdo()->PowerState != GpsPowerResumeQueued; }));
        ASSERT_EQ(Fdo()->PowerState, GpsPowerResumed);
        EXPECT_EQ(Masks(), (std::vector<uint64_t>{0x80082133, 0x8, 0x408000}));
        EXPECT_EQ(plat::pnp::DeviceInterfaces(GUID_DEVINTERFACE_GNSS).size(), 1u);
    }
    CloseHandle(ov.hEvent);
    CloseHandle(h);
}

// Idle with wake armed from S0, D3 keeps the three clients and their
// registrations; the request that brings the device back finds them as they
// were (after the 500 ms a disarm asks for).
TEST_F(GnssPowerTest, AnArmedD3KeepsTheClients) {
    StartReady();
    const std::vector<uint8_t> clients = service->Clients();
    const unsigned registrations = service->Requests(QMI_LOC_REG_EVENTS);
    plat::clock::AdvanceMs(5000);  // the idle time-out
    ASSERT_TRUE(Eventually([&] { return plat::pnp::WakeArmed(node) && plat::pnp::PowerState(node) != PowerDeviceD0; }));
    ASSERT_TRUE(Eventually([&] { return GpsCurrentPowerState == WdfPowerDeviceD3; }));
    EXPECT_EQ(service->Clients(), clients);
    EXPECT_EQ(service->Requests(QMI_LOC_REG_EVENTS), registrations);
    EXPECT_EQ(Fdo()->InD0, 1);

    std::vector<uint8_t> out(GNSS_DEVICE_CAPABILITY_SIZE);
    NTSTATUS status = STATUS_PENDING;
    const int64_t start = plat::clock::Now();
    WithClock([&] {
        size_t information = 0;
        status = plat::pnp::SendIoControl(node, IOCTL_GNSS_GET_DEVICE_CAPABILITY, nullptr, 0, out.data(), out.size(),
                                          &information);
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ((plat::clock::Now() - start) / 10000, 500);
    EXPECT_EQ(plat::pnp::PowerState(node), PowerDeviceD0);
    EXPECT_EQ(service->Clients(), clients);
    EXPECT_EQ(service->Requests(QMI_LOC_REG_EVENTS), registrations);
    EXPECT_NE(Fdo()->PowerState, GpsPowerShutDown);
    EXPECT_EQ(trace.Count("GNSS shutdown"), 0u);
}

// A removal while the init waits for the modem's configuration answer: the
// init ends first (the removal waits for it), the module inits after it are
// skipped, the interface is still created and the shutdown disables it.
// The orderly removal's query-remove must not keep the D0 exit from
// waiting for the init.
TEST_F(GnssPowerTest, ARemovalDuringTheInitSkipsTheRemainingInits) {
    const struct {
        const char* name;
        void (*remove)(plat::pnp::Node*);
    } removals[] = {{"surprise", plat::pnp::SurpriseRemoveNode}, {"orderly", plat::pnp::RemoveNode}};
    ServiceUp();
    service->DelayResponseIndication(QMI_LOC_SET_PREMIUM_SERVICES_CONFIG, -1);
    for (const auto& removal : removals) {
        SCOPED_TRACE(removal.name);
        TraceLog log;
        const unsigned sent = service->Requests(QMI_LOC_SET_PREMIUM_SERVICES_CONFIG);
        Start();
        ASSERT_TRUE(Eventually([&] { return service->Requests(QMI_LOC_SET_PREMIUM_SERVICES_CONFIG) > sent; }));
        // The clock moves only once the removal has reached the D0 exit.
        removal.remove(node);
        ASSERT_TRUE(Eventually([&] { return GpsCurrentPowerState == WdfPowerDeviceD3Final; }));
        WithClock(plat::pnp::WaitIdle);
        EXPECT_TRUE(plat::pnp::IsRemoved(node));
        EXPECT_EQ(log.Count("skipped: the device is leaving"), 12u);
        EXPECT_EQ(log.Matching({"GNSS interface enabled", "GNSS interface disabled", "LOC clients shut down"}),
                  (std::vector<std::string>{"GNSS interface enabled", "GNSS interface disabled",
                                            "LOC clients shut down"}));
        EXPECT_TRUE(service->Clients().empty());
        Shutdown();
    }
}

// Query-remove with a handle kept open waits about 1500 ms for it and
// removes the device anyway; a query-remove that no removal follows leaves
// the device as it was at the next request.
TEST_F(GnssPowerTest, QueryRemoveWaitsForHandlesAndACancelledOneLeavesAWorkingDevice) {
    StartReady();
    GnssEvtDeviceQueryRemove(GpsDevice);  // as when a lower driver then vetoes
    EXPECT_EQ(Fdo()->DevState, GpsDevQueryRemove);
    std::vector<uint8_t> out(604);
    size_t information = 0;
    EXPECT_EQ(plat::pnp::SendIoControl(node, IOCTL_GNSS_GET_DEVICE_CAPABILITY, nullptr, 0, out.data(), out.size(),
                                       &information),
              STATUS_SUCCESS);
    EXPECT_EQ(Fdo()->DevState, GpsDevReady);
    EXPECT_EQ(service->Clients().size(), 3u);

    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::atomic<bool> done{false};
    NTSTATUS removal = STATUS_PENDING;
    const int64_t start = plat::clock::Now();
    std::thread t([&] {
        removal = plat::pnp::QueryRemoveNode(node);
        done = true;
    });
    RunClockUntil([&] { return trace.Count("handles still open") == 1; });
    EXPECT_GE((plat::clock::Now() - start) / 10000, 1500);
    RunClockUntil([&] { return done.load(); });
    t.join();
    EXPECT_EQ(removal, STATUS_SUCCESS);
    EXPECT_TRUE(plat::pnp::IsRemoved(node));
    EXPECT_TRUE(service->Clients().empty());
    CloseHandle(h);
}

// A module thread that ignores ExitEvent is waited for 3000 ms and then left
// alone, with everything it may still use.
HANDLE g_release = nullptr;
DWORD WINAPI Stubborn(LPVOID) {
    WaitForSingleObject(g_release, INFINITE);
    return 0;
}

TEST_F(GnssPowerTest, ReleaseWaits3000MsForAThreadThatIgnoresExitEvent) {
    StartReady();
    g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, Stubborn, nullptr, 0, nullptr);
    GpsRegisterModuleThread(Fdo(), GpsThreadNi, thread);
    HANDLE exitEvent = GpsEvent(Fdo(), GpsExitEventIndex);
    const int64_t start = plat::clock::Now();
    Shutdown();
    EXPECT_GE((plat::clock::Now() - start) / 10000, 3000);
    EXPECT_GE(GpsThreadsLeftRunning, 1u);
    EXPECT_EQ(WaitForSingleObject(exitEvent, 0), WAIT_OBJECT_0);  // still there for the thread
    SetEvent(g_release);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(g_release);
}

}  // namespace
}  // namespace gnss_test
