// The host-assist driver on the simulated machine: device and lifecycle,
// the host version report, the DSD client's life.
#include "hostassist_rig.h"

namespace {

using e2e::WaitUntil;
using hostassist_rig::HostAssistTest;
using hostassist_rig::MachineSetup;
using sim::DmsService;
using sim::DsdService;

constexpr const char* kWifiMac = "02-1A-2B-3C-4D-5E";

// WlanEnable's low byte decides: only a nonzero one starts the machinery.
TEST_F(HostAssistTest, WlanEnableDecidesWhetherTheMachineryStarts) {
    const struct {
        std::optional<std::uint32_t> value;
        bool starts;
    } cases[] = {{std::nullopt, false}, {0, false}, {256, false}, {1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? std::to_string(*c.value) : "absent");
        MachineSetup setup;
        setup.wlanEnable = c.value;
        Start(setup);
        if (c.starts) {
            ASSERT_TRUE(Started());
            EXPECT_EQ(Dms().Requests(DmsService::kSetApVersion), 1u);
            EXPECT_EQ(Dsd().Requests(DsdService::kBindSubscription), 1u);
            EXPECT_EQ(Dsd().Requests(DsdService::kIndicationRegister), 1u);
            EXPECT_EQ(Dsd().Clients().size(), 1u);
            EXPECT_TRUE(Dms().Clients().empty());  // the DMS client lives only for the report
            const auto bind = Dsd().LastRequest(DsdService::kBindSubscription);
            ASSERT_TRUE(bind && bind->Find(0x01));
            EXPECT_EQ(sim::qmi_wire::ReadLe(*bind->Find(0x01), 0, 4), 1u);
            const auto reg = Dsd().LastRequest(DsdService::kIndicationRegister);
            ASSERT_TRUE(reg);
            ASSERT_EQ(reg->tlvs.size(), 1u);
            EXPECT_EQ(reg->tlvs[0], sim::qmi_wire::U8(0x21, 1));
        } else {
            plat::pnp::WaitIdle();
            EXPECT_EQ(Traced("machinery started"), 0u);
            EXPECT_EQ(Dms().Requests(DmsService::kSetApVersion), 0u);
            EXPECT_TRUE(Dsd().Clients().empty());
        }
        machine_.Shutdown();
        EXPECT_TRUE(Dsd().Clients().empty());
        std::lock_guard l(linesLock_);
        lines_.clear();
    }
}

// What the modem reads in SET_AP_VERSION, and when nothing is sent.
TEST_F(HostAssistTest, HostVersionReport) {
    const std::string native = "\"IfType\"=dword:00000047\n\"PhysicalMedium\"=dword:00000009\n";
    const std::string otherMedium = "\"IfType\"=dword:00000047\n\"PhysicalMedium\"=dword:00000001\n";
    const std::string ethernet = "\"IfType\"=dword:00000006\n\"PhysicalMedium\"=dword:0000000e\n";
    const std::string version59(59, '7');
    const struct {
        const char* name;
        std::vector<std::string> interfaces;
        bool ubr;
        std::string driverVersion;
        std::uint16_t modemError;  // nonzero: the modem answers result 1
        std::optional<DmsService::ApVersion> expected;
    } cases[] = {
        {"wifi", {native + "\"MacAddress\"=\"02-1a-2b-3c-4d-5e\"\n"}, true, "10.0.1.7", 0,
         DmsService::ApVersion{"Windows22631.2861", "10.0.1.7", kWifiMac}},
        {"no adapter", {}, true, "10.0.1.7", 0, DmsService::ApVersion{"Windows22631.2861", "10.0.1.7", "0-0-0-0-0-0"}},
        {"second is native",
         {ethernet + "\"MacAddress\"=\"00-11-22-33-44-55\"\n", otherMedium + "\"MacAddress\"=\"0A-0B-0C-0D-0E-0F\"\n",
          native + "\"MacAddress\"=\"02-1A-2B-3C-4D-5E\"\n"},
         true, "10.0.1.7", 0, DmsService::ApVersion{"Windows22631.2861", "10.0.1.7", kWifiMac}},
        {"59-character version", {}, true, version59, 0,
         DmsService::ApVersion{"Windows22631.2861", version59, "0-0-0-0-0-0"}},
        {"60-character version", {}, true, std::string(60, '7'), 0, std::nullopt},
        {"no UBR", {}, false, "10.0.1.7", 0, std::nullopt},
        {"modem refuses", {}, true, "10.0.1.7", 0x30,
         DmsService::ApVersion{"Windows22631.2861", "10.0.1.7", "0-0-0-0-0-0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MachineSetup setup;
        setup.interfaces = c.interfaces;
        setup.ubr = c.ubr;
        setup.driverVersion = c.driverVersion;
        if (c.modemError != 0) Dms().FailRequests(DmsService::kSetApVersion, c.modemError);
        const unsigned before = Dms().Requests(DmsService::kSetApVersion);
        const unsigned bindsBefore = Dsd().Requests(DsdService::kBindSubscription);
        Start(setup);
        ASSERT_TRUE(Started());  // the start goes on whatever the report did
        EXPECT_EQ(Dsd().Requests(DsdService::kBindSubscription), bindsBefore + 1);
        EXPECT_EQ(Dms().Requests(DmsService::kSetApVersion), before + (c.expected ? 1u : 0u));
        if (c.expected) {
            const auto sent = Dms().LastApVersion();
            ASSERT_TRUE(sent);
            EXPECT_EQ(sent->os, c.expected->os);
            EXPECT_EQ(sent->driver, c.expected->driver);
            EXPECT_EQ(sent->mac, c.expected->mac);
        }
        Dms().FailRequests(DmsService::kSetApVersion, 0);
        machine_.Shutdown();
        std::lock_guard l(linesLock_);
        lines_.clear();
    }
}

// The DMS service stays away: a new attempt every cycle (5 s waiting for
// the service, 5 s pause), and leaving D0 ends the wait at once, the clock
// standing still; no attempt follows.
TEST_F(HostAssistTest, AbsentDmsIsRetriedUntilTheDeviceLeavesD0) {
    Start(MachineSetup{}, /*dmsUp=*/false);
    const std::int64_t t0 = plat::clock::Now();
    while (plat::clock::Now() - t0 < 60 * 10000000LL) JumpToNextWait();
    EXPECT_EQ(Traced("DMS client attempt failed"), 6u);
    EXPECT_EQ(Traced("start job done"), 0u);
    EXPECT_EQ(Dsd().Requests(DsdService::kBindSubscription), 0u);

    ASSERT_TRUE(WaitUntil([] { return plat::clock::EarliestWaiterDeadline() > plat::clock::Now(); }));
    plat::pnp::SleepSystem(PowerSystemSleeping3);
    plat::pnp::WaitIdle();
    EXPECT_EQ(Traced("machinery stopped"), 1u);
    const unsigned attempts = Traced("DMS client attempt failed");
    EXPECT_LE(attempts, 7u);  // the seventh, when the stop ended its wait for the service
    plat::clock::AdvanceMs(60000);
    EXPECT_EQ(Traced("DMS client attempt failed"), attempts);
    EXPECT_EQ(Traced("start job done"), 0u);

    // Back in D0 from D3 with the service there: a fresh start reports.
    qmux_.Device().ServiceUp(DmsService::kServiceId);
    plat::pnp::WakeSystem();
    plat::pnp::WaitIdle();
    EXPECT_TRUE(Started());
    EXPECT_EQ(Dms().Requests(DmsService::kSetApVersion), 1u);
}

// DSD missing at the start is tried once; the driver runs on without it.
TEST_F(HostAssistTest, AbsentDsdAtStartIsTriedOnce) {
    Start(MachineSetup{}, /*dmsUp=*/true, /*dsdUp=*/false);
    ASSERT_TRUE(WaitUntil([&] { return Traced("QMI_DMS_SET_AP_VERSION: modem result") == 1; }));
    JumpToNextWait();  // the one attempt waits 5 s for the service
    ASSERT_TRUE(Started());
    EXPECT_EQ(Traced("no DSD client"), 1u);
    EXPECT_EQ(Dms().Requests(DmsService::kSetApVersion), 1u);
    qmux_.Device().ServiceUp(DsdService::kServiceId);
    plat::clock::AdvanceMs(60000);
    plat::pnp::WaitIdle();
    EXPECT_EQ(Dsd().Requests(DsdService::kBindSubscription), 0u);
    EXPECT_TRUE(Dsd().Clients().empty());
}

// A lost DSD service is re-created: back within the 5 s wait it is taken at
// once; back later, the attempt fails with 258 and the next one, 5 s after
// it, finds it.
TEST_F(HostAssistTest, LostDsdIsRecreatedWhenItReturns) {
    const struct {
        std::int64_t backAfterMs;
        unsigned failedAttempts;
        std::int64_t createdAtMs;
    } cases[] = {{4000, 0, 4000}, {6000, 1, 10000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backAfterMs);
        Start(MachineSetup{});
        ASSERT_TRUE(Started());
        const unsigned binds = Dsd().Requests(DsdService::kBindSubscription);
        const unsigned registrations = Dsd().Requests(DsdService::kIndicationRegister);
        const std::int64_t t0 = plat::clock::Now();
        qmux_.Device().ServiceBounce(DsdService::kServiceId, c.backAfterMs);
        JumpToNextWait(2);  // the service's return and the driver's wait for it
        if (c.failedAttempts != 0) {
            ASSERT_TRUE(WaitUntil([&] { return Traced("DSD client attempt failed") == 1; }));
            JumpToNextWait(2);  // the service's return and the pause before the next attempt
            JumpToNextWait(1);  // the pause
        }
        ASSERT_TRUE(WaitUntil([&] { return Traced("re-init done") == 1; }));
        EXPECT_EQ(Dsd().Requests(DsdService::kBindSubscription), binds + 1);
        EXPECT_EQ((plat::clock::Now() - t0) / 10000, c.createdAtMs);
        EXPECT_EQ(Traced("DSD client attempt failed (0x102)"), c.failedAttempts);
        EXPECT_EQ(Dsd().Clients().size(), 1u);
        EXPECT_EQ(Dsd().Requests(DsdService::kIndicationRegister), registrations + 1);
        machine_.Shutdown();
        std::lock_guard l(linesLock_);
        lines_.clear();
    }
}

// Idling armed for wake keeps the machinery; a system sleep (D3, not armed
// from S0) stops it and the resume starts it again.
TEST_F(HostAssistTest, ArmedIdleKeepsTheMachineryAndSleepStopsIt) {
    StartAndIdle();
    EXPECT_EQ(Traced("machinery stopped"), 0u);
    EXPECT_EQ(Dsd().Clients().size(), 1u);
    // The worker is still there: a lost DSD is re-created.
    qmux_.Device().ServiceBounce(DsdService::kServiceId, 1000);
    JumpToNextWait(2);
    ASSERT_TRUE(WaitUntil([&] { return Traced("re-init done") == 1; }));

    plat::pnp::SleepSystem(PowerSystemSleeping3);
    plat::pnp::WaitIdle();
    EXPECT_EQ(Traced("machinery stopped"), 1u);
    EXPECT_TRUE(Dsd().Clients().empty());
    plat::pnp::WakeSystem();
    plat::pnp::WaitIdle();
    ASSERT_TRUE(WaitUntil([&] { return Traced("start job done") == 2; }));
    EXPECT_EQ(Dms().Requests(DmsService::kSetApVersion), 2u);
    EXPECT_EQ(Dsd().Clients().size(), 1u);
}

// Removed while it idles armed, the device has had no D0 exit that stopped
// the machinery: release-hardware stops it before the transport goes.
TEST_F(HostAssistTest, RemovalWhileIdleArmedStopsTheMachineryFirst) {
    StartAndIdle();
    plat::pnp::RemoveNode(node_);
    plat::pnp::WaitIdle();
    EXPECT_TRUE(plat::pnp::IsRemoved(node_));
    EXPECT_EQ(Traced("machinery still running at release"), 1u);
    EXPECT_EQ(Traced("machinery stopped"), 1u);
    EXPECT_TRUE(Dsd().Clients().empty());
}

// DSD indications are decoded (the system status then dropped, an HTTP
// segment handed to its job); a DMS indication is dropped undecoded; a DMS
// response held past the send's 5 s lets the start go on.
TEST_F(HostAssistTest, IndicationsAndAHeldResponse) {
    qmux_.Device().SetResponseDelay(DmsService::kServiceId, 6000);
    Start(MachineSetup{});
    // The held response and the send's wait: the DMS client is open.
    ASSERT_TRUE(WaitUntil([] { return plat::clock::TimedWaiters() >= 2; }));
    EXPECT_EQ(Dms().IndicateAll(0x01, {sim::qmi_wire::U8(0x10, 1)}), 1u);
    ASSERT_TRUE(WaitUntil([&] { return Traced("DMS indication 0x1 dropped") == 1; }));
    JumpToNextWait(2);  // to 5 s: the send times out
    ASSERT_TRUE(Started());
    EXPECT_EQ(Traced("QMI_DMS_SET_AP_VERSION not exchanged: -3"), 1u);
    plat::clock::AdvanceMs(1000);  // the late response finds no transaction

    EXPECT_EQ(Dsd().SendSystemStatus({{1, 2, 0x3}, {2, 8, 0}}), 1u);
    ASSERT_TRUE(WaitUntil([&] { return Traced("QMI_DSD_SYSTEM_STATUS_IND decoded and dropped") == 1; }));
    DsdService::HttpSegment segment;
    segment.body = std::vector<std::uint8_t>{'h', 'i'};
    segment.headers = {{"Host", "example.test"}};  // no method: not performed
    EXPECT_EQ(Dsd().SendHttpInfo(segment), 1u);
    ASSERT_TRUE(WaitUntil([&] { return Traced("HTTP request 1: not a POST, not performed") == 1; }));
    EXPECT_EQ(Traced("dropped: decode failed"), 0u);
}

// A device that cannot wake from S0 idles unarmed: the first idle period
// (10 ms without I/O) stops the machinery, and as no I/O reaches the device
// nothing brings it back to D0 until the system sleeps and resumes.
TEST_F(HostAssistTest, WithoutWakeFromS0TheFirstIdleStopsTheMachinery) {
    MachineSetup setup;
    setup.wakeFromS0 = false;
    Start(setup);
    ASSERT_TRUE(Started());
    plat::clock::AdvanceMs(10);
    ASSERT_TRUE(WaitUntil([&] { return Traced("machinery stopped") == 1; }));
    EXPECT_TRUE(Dsd().Clients().empty());
    plat::clock::AdvanceMs(60000);
    plat::pnp::WaitIdle();
    EXPECT_NE(plat::pnp::PowerState(node_), PowerDeviceD0);
    EXPECT_EQ(Traced("machinery started"), 1u);
}

}  // namespace
