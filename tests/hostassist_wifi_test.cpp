// The host-assist driver reports the host's Wi-Fi to the modem: the
// simulated Wi-Fi adapter connects and disconnects, IP Helper and the WLAN
// service tell the driver, and the simulated DSD service reads each
// WLAN_AVAILABLE field by field.
#include <plat/network.h>
#include <sim/wifi_network.h>
#include <win32/wlanapi.h>

#include <memory>

#include "hostassist_rig.h"

namespace {

using e2e::WaitUntil;
using hostassist_rig::HostAssistTest;
using hostassist_rig::MachineSetup;
using plat::network::V4;
using plat::network::V6;
using sim::DsdService;
using Report = DsdService::WlanReport;

constexpr std::uint32_t kIfIndex = 12;

sim::WifiNetwork::Adapter AdapterAt(std::uint32_t index) {
    sim::WifiNetwork::Adapter a;
    a.index = index;
    a.ipv6Index = index;
    a.mac[5] = static_cast<std::uint8_t>(index);
    return a;
}

sim::WifiNetwork::Connection Home() {
    sim::WifiNetwork::Connection c;
    c.ssid = "HomeNet";
    c.unicast = {V4(192, 168, 1, 20)};
    c.dns = {V4(192, 168, 1, 1), V4(8, 8, 8, 8)};
    c.gateways = {V4(192, 168, 1, 1)};
    c.neighbors = {{V4(192, 168, 1, 1), {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}}};
    return c;
}

Report Full(std::uint32_t ipv4, std::uint32_t dns1, std::optional<std::uint32_t> dns2, const std::string& ssid) {
    Report r;
    r.bssid = Home().bssid;
    r.tlvs = {0x01, 0x10, 0x13};
    if (dns2) r.tlvs.push_back(0x14);
    r.tlvs.insert(r.tlvs.end(), {0x1B, 0x1F, 0x21, 0x24});
    r.ipv4 = ipv4;
    r.ipv4Dns1 = dns1;
    r.ipv4Dns2 = dns2;
    r.ssid = ssid;
    r.connectionStatus = 2;
    r.networkMode = 2;
    r.apAssisted = 1;
    return r;
}

// Connected, but nothing usable at the IP layer: SSID and BSSID only.
Report Partial() {
    Report r;
    r.bssid = Home().bssid;
    r.tlvs = {0x01, 0x1B, 0x1F, 0x21, 0x24};
    r.ssid = "HomeNet";
    r.connectionStatus = 2;
    r.networkMode = 2;
    r.apAssisted = 1;
    return r;
}

Report Cleared() {
    Report r;
    r.tlvs = {0x01, 0x12, 0x1F, 0x21};
    r.defaultRoute = 0;
    r.connectionStatus = 2;
    r.networkMode = 0;
    return r;
}

constexpr std::uint32_t Ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

class HostAssistWifiTest : public HostAssistTest {
protected:
    void SetUp() override {
        HostAssistTest::SetUp();
        plat::network::SetFaults({});
    }
    void TearDown() override {
        plat::network::HoldWlanQueries(false);
        HostAssistTest::TearDown();
        wifi_.reset();
        other_.reset();
        plat::network::SetFaults({});
        EXPECT_EQ(plat::network::Registrations(), 0u);
    }

    // The machine with the Wi-Fi adapter (disconnected) and the device started.
    void StartWithWifi(const plat::network::Faults& faults = {}, bool waitStarted = true) {
        MachineSetup setup;
        setup.interfaces = {};
        Start(setup, true, true, [&] {
            wifi_ = std::make_unique<sim::WifiNetwork>(AdapterAt(kIfIndex));
            plat::network::SetFaults(faults);
        });
        if (waitStarted) {
            ASSERT_TRUE(Started());
        }
    }

    // Waits for `count` reports after the first `before`; returns those.
    std::vector<Report> Next(std::size_t before, std::size_t count) {
        EXPECT_TRUE(WaitUntil([&] { return Dsd().WlanReportCount() >= before + count; }));
        const auto all = Dsd().WlanReports();
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }

    std::unique_ptr<sim::WifiNetwork> wifi_, other_;
};

// The first report at the start is the cleared one; a connection is three
// changes (the interface's two families and its address), each reported in
// full; a disconnect three cleared reports.
TEST_F(HostAssistWifiTest, FullReportOnConnectClearedOnDisconnect) {
    StartWithWifi();
    EXPECT_EQ(Next(0, 1), std::vector<Report>{Cleared()});
    wifi_->Connect(Home());
    const Report full = Full(Ip(192, 168, 1, 20), Ip(192, 168, 1, 1), Ip(8, 8, 8, 8), "HomeNet");
    EXPECT_EQ(Next(1, 3), std::vector<Report>(3, full));
    wifi_->Disconnect();
    EXPECT_EQ(Next(4, 3), std::vector<Report>(3, Cleared()));
    EXPECT_EQ(Dsd().WlanReportCount(), 7u);
}

// What the gathering takes and leaves: an IPv4 link-local address does not
// make the adapter usable, any other 169.x address does; a DNS server listed
// twice is sent once.
TEST_F(HostAssistWifiTest, AddressesTakenAndLeft) {
    StartWithWifi();
    auto c = Home();
    c.unicast = {V4(169, 254, 3, 4, 16)};
    c.dns = {V4(1, 1, 1, 1), V4(1, 1, 1, 1), V4(9, 9, 9, 9)};
    wifi_->Connect(c);
    EXPECT_EQ(Next(1, 3).back(), Partial());
    wifi_->SetUnicast({V4(169, 1, 2, 3)});  // the old address deleted, the new one added
    EXPECT_EQ(Next(4, 2).back(), Full(Ip(169, 1, 2, 3), Ip(1, 1, 1, 1), Ip(9, 9, 9, 9), "HomeNet"));
}

// Only an IPv6 link-local address: incomplete, so a partial report for each
// change and one re-check timer; 60 s later the report job finds it still
// incomplete and clears.
TEST_F(HostAssistWifiTest, IncompleteIsClearedSixtySecondsLater) {
    StartWithWifi();
    auto c = Home();
    c.unicast = {V6({0xfe80, 0, 0, 0, 0, 0, 0, 0x20})};
    c.dns = {V6({0xfe80, 0, 0, 0, 0, 0, 0, 1})};
    c.gateways = {};
    wifi_->Connect(c);
    EXPECT_EQ(Next(1, 3), std::vector<Report>(3, Partial()));
    wifi_->Storm(2);  // more changes within the 60 s: still one timer
    EXPECT_EQ(Next(4, 4), std::vector<Report>(4, Partial()));
    EXPECT_EQ(Traced("re-check in 60000 ms"), 1u);
    // Every report answered: the timer is the one thing waiting on the clock.
    ASSERT_TRUE(WaitUntil([&] { return Traced("QMI_DSD_WLAN_AVAILABLE: modem result") == 8; }));
    plat::clock::AdvanceMs(60000);
    EXPECT_EQ(Next(8, 1), std::vector<Report>{Cleared()});
    EXPECT_EQ(Traced("Wi-Fi re-check due"), 1u);
}

// Another Wi-Fi interface's disconnect leaves the connected one's state alone.
TEST_F(HostAssistWifiTest, AnotherInterfacesDisconnectIsIgnored) {
    StartWithWifi();
    wifi_->Connect(Home());
    Next(1, 3);
    other_ = std::make_unique<sim::WifiNetwork>(AdapterAt(20));  // arrives disconnected
    other_->Storm(1);
    wifi_->Storm(1);  // after the other's notifications: two full reports
    const Report full = Full(Ip(192, 168, 1, 20), Ip(192, 168, 1, 1), Ip(8, 8, 8, 8), "HomeNet");
    EXPECT_EQ(Next(4, 2), std::vector<Report>(2, full));
    EXPECT_EQ(Traced("disconnect of interface 20 ignored"), 4u);
}

// IP Helper and the WLAN service misbehaving: overflow replies are retried
// up to three calls in all; a WLAN failure leaves SSID and BSSID out.
TEST_F(HostAssistWifiTest, MisbehavingSources) {
    const Report full = Full(Ip(192, 168, 1, 20), Ip(192, 168, 1, 1), Ip(8, 8, 8, 8), "HomeNet");
    Report noIpv4 = Partial();
    Report noWlan;
    noWlan.tlvs = {0x01, 0x10, 0x13, 0x14, 0x1F, 0x21, 0x24};
    noWlan.ipv4 = full.ipv4;
    noWlan.ipv4Dns1 = full.ipv4Dns1;
    noWlan.ipv4Dns2 = full.ipv4Dns2;
    noWlan.connectionStatus = 2;
    noWlan.networkMode = 2;
    noWlan.apAssisted = 1;
    const struct {
        const char* name;
        plat::network::Faults faults;
        Report first;
    } cases[] = {
        {"two overflow replies", {.overflowReplies = 2}, full},
        {"three overflow replies", {.overflowReplies = 3}, noIpv4},
        {"WLAN query fails", {.wlanQueryError = ERROR_INVALID_STATE}, noWlan},
        {"WLAN open fails", {.wlanOpenError = ERROR_SERVICE_NOT_ACTIVE}, noWlan},
    };
    StartWithWifi();
    wifi_->Connect(Home());
    Next(1, 3);
    std::size_t before = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plat::network::SetFaults(c.faults);
        wifi_->Storm(1);
        EXPECT_EQ(Next(before, 2).front(), c.first);
        plat::network::SetFaults({});
        before += 2;
    }
}

// Registrations that fail are tried five times, a second apart; after the
// fifth the start ends without notifications.
TEST_F(HostAssistWifiTest, FailingRegistrations) {
    const struct {
        unsigned failures;
        bool registered;
    } cases[] = {{2, true}, {5, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        StartWithWifi({.failedRegistrations = c.failures}, false);
        for (unsigned n = 1; n <= std::min(c.failures, 4u); ++n) {
            ASSERT_TRUE(WaitUntil([&] { return Traced("interface notification not registered") == n; }));
            JumpToNextWait();  // the second between attempts
        }
        if (c.registered) {
            ASSERT_TRUE(Started());
            EXPECT_EQ(plat::network::Registrations(), 2u);
            wifi_->Connect(Home());
            Next(1, 3);
        } else {
            ASSERT_TRUE(WaitUntil([&] { return Traced("interface notification not registered") == 5; }));
            plat::pnp::WaitIdle();
            EXPECT_EQ(plat::network::Registrations(), 0u);
            EXPECT_EQ(Traced("start job done"), 0u);
        }
        machine_.Shutdown();
        EXPECT_EQ(plat::network::Registrations(), 0u);
        wifi_.reset();
        std::lock_guard l(linesLock_);
        lines_.clear();
    }
}

// Leaving D0 with the re-check timer pending deletes it: 60 s later nothing
// runs.
TEST_F(HostAssistWifiTest, StopWithTheTimerPending) {
    StartWithWifi();
    auto c = Home();
    c.unicast = {};
    wifi_->Connect(c);
    Next(1, 2);
    ASSERT_EQ(Traced("re-check in 60000 ms"), 1u);
    machine_.Shutdown();
    plat::clock::AdvanceMs(60000);
    plat::pnp::WaitIdle();
    EXPECT_EQ(Traced("Wi-Fi re-check due"), 0u);
    EXPECT_EQ(Dsd().WlanReportCount(), 3u);
}

// A change that reaches the worker while a re-init is pending is ignored;
// the re-init's own report follows.
TEST_F(HostAssistWifiTest, AChangeDuringAReinitIsIgnored) {
    StartWithWifi();
    wifi_->Connect(Home());
    Next(1, 3);
    plat::network::HoldWlanQueries(true);
    wifi_->Storm(1);  // the first change's gathering waits, the second change waits behind it
    ASSERT_TRUE(WaitUntil([] { return plat::network::HeldWlanQueries() == 1; }));
    qmux_.Device().ServiceBounce(DsdService::kServiceId, 1000);
    ASSERT_TRUE(WaitUntil([&] { return Traced("re-init queued") == 1; }));
    plat::network::HoldWlanQueries(false);
    ASSERT_TRUE(WaitUntil([&] { return Traced("ignored: re-init pending") == 1; }));
    JumpToNextWait(2);  // the service's return and the driver's wait for it
    ASSERT_TRUE(WaitUntil([&] { return Traced("re-init done") == 1; }));
    const Report full = Full(Ip(192, 168, 1, 20), Ip(192, 168, 1, 1), Ip(8, 8, 8, 8), "HomeNet");
    EXPECT_EQ(Next(4, 1).back(), full);
}

}  // namespace
