// The net adapter's power policy on the simulated machine: it idles armed
// for wake from S0, holds the modem's messages and records what woke it,
// is woken through the bus driver (its own wake from S0 completes the
// child's wait-wake) and then releases what it held and reports the reason;
// MbbCx's unfetched responses hold the arming up; the idle time-out follows
// the user's presence and data activity; the MBIM client after a SYS_ERR.
#include "ZNetAdapter.h"
#include "ZNetPower.h"
#include "ZNetWake.h"
#include "znet_test_support.h"

#include <plat/netadapter.h>
#include <plat/power_setting.h>
#include <sim/bus_wake.h>
#include <sim/platform_wait.h>
#include <sim/upper_edge_host.h>

#include <functional>

namespace znettest {
namespace {

using sim::MbimFunction;

bool IsIndication(std::span<const std::uint8_t> message) {
    std::uint32_t type = 0;
    if (message.size() >= 4) std::memcpy(&type, message.data(), 4);
    return type == MBIM_INDICATE_STATUS_MSG;
}

class PowerTest : public NetAdapterTest {
protected:
    void TearDown() override {
        NetAdapterTest::TearDown();
        sim::UpperEdgeHost::Stop();
        EXPECT_EQ(plat::power::Registrations(), 0u);
        plat::power::Reset();
    }
    void FindNode() {
        for (plat::pnp::Node* node : plat::pnp::Children(machine_.Modems().at(0)->Node()))
            if (plat::mbbcx::DeviceOn(node) == device_) node_ = node;
        ASSERT_NE(node_, nullptr);
    }
    // MbbCx runs its own session: opened, the primary adapter made.
    void StartOpened(const plat::mbbcx::SessionOptions& options = {}) {
        sim::UpperEdgeHost::TakeOver(options);
        Start();
        host_ = std::make_unique<sim::UpperEdgeHost>(device_, kWait);
        ASSERT_TRUE(host_->WaitOpened());
        primary_ = host_->Adapter(0);
        ASSERT_NE(primary_, nullptr);
        FindNode();
    }
    // The idle time-out passes: armed for wake and out of D0.
    void IdleOut() {
        DriverLines lines;
        plat::clock::AdvanceMs(context_->IdleTimeout);
        ASSERT_TRUE(lines.WaitFor("ZNET: D3"));
        plat::pnp::WaitIdle();
        ASSERT_TRUE(plat::pnp::WakeArmed(node_));
        ASSERT_EQ(plat::pnp::PowerState(node_), PowerDeviceD3);
    }
    // The bus idles in turn and the modem signals wake: the bus driver
    // reports it to its children and the net adapter returns to D0, disarmed.
    void WakeThroughTheBus() {
        DriverLines lines;
        ASSERT_TRUE(sim::IdleBusAndSignalWake(machine_.Modems().at(0)->Node()));
        ASSERT_TRUE(lines.WaitFor("disarmed:"));
        plat::pnp::WaitIdle();
        ASSERT_EQ(plat::pnp::PowerState(node_), PowerDeviceD0);
    }
    std::vector<std::uint8_t> NextIndication() {
        return plat::mbbcx::WaitMessage(device_, IsIndication, kWait).value_or(std::vector<std::uint8_t>{});
    }

    DriverLines lines_;
    std::unique_ptr<sim::UpperEdgeHost> host_;
    NETADAPTER primary_ = nullptr;
    plat::pnp::Node* node_ = nullptr;
};

// Idle only with a complete flow-control configuration and a connected session:
// the modem hears of the powersave both ways.
TEST_F(PowerTest, ThePowerScript) {
    SetParameter("QmapDfc_disable", 0);
    StartOpened();
    ASSERT_EQ(host_->Activate(1, u"internet"), 1u);
    ASSERT_NE(host_->Adapter(1), nullptr);
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return static_cast<ULONG>(context_->DfcConfig) == DFC_CONFIG_COMPLETE; }));
    Bytes ipv4(15);
    ipv4[14] = 0x45;  // after the 14 bytes put before the packet
    ASSERT_EQ(host_->AddWakePattern(1, 4, ipv4, Bytes{0x00, 0x40}), STATUS_SUCCESS);
    IdleOut();
    ASSERT_TRUE(lines_.WaitFor("powersave 1 acknowledged"));
    EXPECT_EQ(flow_->GetCounters().powersaveEnter, 1u);
    const std::uint64_t announced = Announced();
    mbim_->Indicate(MbimFunction::Indication::Sms);
    mbim_->Indicate(MbimFunction::Indication::RegisterState);
    ASSERT_TRUE(lines_.WaitFor("wake notification", 2));
    ASSERT_TRUE(qmap_->Send({.session = 1, .packets = 1, .size = 200}));  // matches pattern 4
    ASSERT_TRUE(lines_.WaitFor("wake notification", 3));
    EXPECT_EQ(lines_.Count("wake packet of 200 bytes, pattern 4"), 1u);
    EXPECT_EQ(context_->WakeReason, ZNET_WAKE_REASON_SMS);  // the first message's, kept
    EXPECT_EQ(Announced(), announced);

    WakeThroughTheBus();
    EXPECT_EQ(lines_.Count("ZNET: D0, WakeReason=0x2001, WakePatternId=0"), 1u);  // armed: nothing restarted
    EXPECT_EQ(lines_.Count("MBIM client started"), 1u);
    EXPECT_TRUE(context_->MbimStarted);
    ASSERT_TRUE(WaitAnnounced(announced + 2));
    EXPECT_EQ(Announced(), announced + 2);
    const auto first = NextIndication();
    const auto second = NextIndication();
    ASSERT_GE(first.size(), 40u);
    ASSERT_GE(second.size(), 40u);
    EXPECT_EQ(MbimServiceIndex(first.data() + MBIM_OFFSET_SERVICE), MBIM_SERVICE_SMS);
    EXPECT_EQ(MbimServiceIndex(second.data() + MBIM_OFFSET_SERVICE), MBIM_SERVICE_BASIC_CONNECT);
    EXPECT_EQ(MbimRead32(second.data(), MBIM_OFFSET_CID), MBIM_CID_REGISTER_STATE);
    EXPECT_EQ(context_->WakeReason, ZNET_WAKE_REASON_NONE);
    EXPECT_EQ(lines_.Count("wake notification"), 3u);
    EXPECT_TRUE(sim::PollOnPlatformClock([&] {
        host_->Receive(1);
        return host_->CountsOf(1).rxPackets == 1;
    }));  // the wake packet, delivered
    EXPECT_TRUE(lines_.WaitFor("powersave 0 acknowledged"));
    EXPECT_EQ(flow_->GetCounters().powersaveLeave, 1u);
    EXPECT_TRUE(plat::netadapter::WakeReasons(primary_).empty());  // nothing to report for these
}

TEST_F(PowerTest, TheFirstEventAfterArmingIsReportedAtDisarm) {
    struct Case {
        const char* name;
        std::function<void()> trigger;
        std::size_t messages;  // each notifies the lower device, as the packet does
        plat::netadapter::WakeReason expected;
    };
    // An IPv4 packet of 2000 bytes matching pattern 7 on its first byte.
    Bytes packet(2000);
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 7);
    packet[0] = 0x45;
    const Case cases[] = {
        {"a packet matching a pattern, then an SMS",
         [&] {
             ZNetWakeOnSessionPacket(device_, primary_, packet.data(), static_cast<ULONG>(packet.size()));
             mbim_->Indicate(MbimFunction::Indication::Sms);
         },
         1,
         {.packet = true, .patternId = 7, .saved = Bytes(packet.begin(), packet.begin() + 1500), .originalSize = 2000}},
        {"a CONNECT indication activating session 0",
         [&] { mbim_->Indicate(MbimFunction::Indication::Connect, 0, 1); },
         1,
         {.mediaState = MediaConnectStateConnected}},
    };
    StartOpened();
    Bytes pattern(15);
    pattern[14] = 0x45;
    ASSERT_EQ(host_->AddWakePattern(0, 7, pattern, Bytes{0x00, 0x40}), STATUS_SUCCESS);
    for (const Case& c : cases) {
        const std::size_t notified = lines_.Count("wake notification");
        const std::size_t held = lines_.Count("held message");
        IdleOut();
        EXPECT_EQ(ZNetGetAdapterContext(primary_)->WakePatternCount, 1u) << c.name;
        c.trigger();
        const std::size_t notifications = notified + c.messages + (c.expected.packet ? 1 : 0);
        ASSERT_TRUE(lines_.WaitFor("wake notification", notifications)) << c.name;
        EXPECT_EQ(lines_.Count("held message"), held + c.messages) << c.name;
        WakeThroughTheBus();
        const auto reasons = plat::netadapter::WakeReasons(primary_);
        ASSERT_FALSE(reasons.empty()) << c.name;
        const auto& reason = reasons.back();
        EXPECT_EQ(reason.packet, c.expected.packet) << c.name;
        EXPECT_EQ(reason.patternId, c.expected.patternId) << c.name;
        EXPECT_EQ(reason.saved, c.expected.saved) << c.name;
        EXPECT_EQ(reason.originalSize, c.expected.originalSize) << c.name;
        EXPECT_EQ(reason.mediaState, c.expected.mediaState) << c.name;
        EXPECT_EQ(ZNetGetAdapterContext(primary_)->WakePatternCount, 0u) << c.name;
        for (std::size_t i = 0; i < c.messages; ++i) NextIndication();  // released
    }
    EXPECT_EQ(plat::netadapter::WakeReasons(primary_).size(), std::size(cases));
}

class DrainTest : public PowerTest {
protected:
    // Three responses announced and not fetched when the device idles.
    void StartWithUnfetched() {
        Start();
        FindNode();
        ASSERT_EQ(Open(1), 0u);
        mbim_->Burst(3);
        ASSERT_TRUE(WaitAnnounced(4));
        plat::clock::AdvanceMs(context_->IdleTimeout);
        ASSERT_TRUE(lines_.WaitFor("waiting for MbbCx to fetch its responses"));
    }
};

TEST_F(DrainTest, ArmingWaitsUntilMbbCxFetchedItsResponses) {
    StartWithUnfetched();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Receive().status, STATUS_SUCCESS);
    // The arming succeeds: the device leaves D0, or, when MbbCx's fetches
    // (power references) outlasted the arming, is disarmed at once and
    // leaves D0 with its next idle period.
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return lines_.Count("ZNET: D3") + lines_.Count("disarmed:") > 0; }));
    EXPECT_EQ(lines_.Count("device failed"), 0u);
    plat::pnp::WaitIdle();
    if (lines_.Count("ZNET: D3") == 0) {
        plat::clock::AdvanceMs(context_->IdleTimeout);
        ASSERT_TRUE(lines_.WaitFor("ZNET: D3"));
        plat::pnp::WaitIdle();
    }
    EXPECT_TRUE(plat::pnp::WakeArmed(node_));
    EXPECT_EQ(lines_.Count("waiting for MbbCx"), 1u);
}

TEST_F(DrainTest, ResponsesLeftUnfetchedFor8SecondsFailTheDevice) {
    StartWithUnfetched();
    // Past the wait's 8 s (a wait that began after the jump ends 8 s later on the clock).
    plat::clock::AdvanceMs(8000);
    ASSERT_TRUE(lines_.WaitFor("hardware released"));
    EXPECT_EQ(lines_.Count("unfetched for 8 s: device failed"), 1u);
    EXPECT_EQ(lines_.Count("ZNET: D3"), 0u);
    plat::pnp::WaitIdle();
    EXPECT_EQ(plat::mbbcx::DeviceOn(node_), nullptr);  // not restarted
}

TEST_F(PowerTest, TheIdleTimeOutFollowsPresenceAndDataActivity) {
    SetParameter("IdleTimeoutLow", 5);      // out of range: 1000
    SetParameter("IdleTimeoutHigh", 1500);  // in range
    StartOpened();
    ASSERT_TRUE(lines_.WaitFor("power event 0"));  // the registration hears "present" at once
    ASSERT_EQ(WdfDeviceStopIdle(device_, TRUE), STATUS_SUCCESS);  // no idling between the steps
    struct Step {
        const char* name;
        std::function<void()> act;
        ULONG timeout;
    };
    const Step steps[] = {
        {"data", [&] { ZNetSessionEventCb(device_, primary_, 0, 0); }, 1500},
        {"user inactive", [] { plat::power::SetUserPresence(plat::power::kUserInactive); }, 1000},
        {"user present", [] { plat::power::SetUserPresence(plat::power::kUserPresent); }, 1500},
        {"user not present", [] { plat::power::SetUserPresence(plat::power::kUserNotPresent); }, 1000},
        {"user present again", [] { plat::power::SetUserPresence(plat::power::kUserPresent); }, 1500},
    };
    for (const Step& step : steps) {
        const std::size_t events = lines_.Count("power event ");
        step.act();
        ASSERT_TRUE(lines_.WaitFor("power event ", events + 1)) << step.name;
        EXPECT_EQ(context_->IdleTimeout, step.timeout) << step.name;
    }
    plat::power::SetUserPresence(7);
    EXPECT_EQ(lines_.Count("user presence 7 ignored"), 1u);
    EXPECT_EQ(lines_.Count("ZNET: userState=7"), 1u);

    // The High time-out is the one in force; leaving D0 armed ends the data activity.
    WdfDeviceResumeIdle(device_);
    const std::size_t events = lines_.Count("power event ");
    plat::clock::AdvanceMs(1500);
    ASSERT_TRUE(lines_.WaitFor("ZNET: D3"));
    ASSERT_TRUE(lines_.WaitFor("power event 4", 1));
    EXPECT_EQ(lines_.Count("power event "), events + 1);
    EXPECT_EQ(context_->IdleTimeout, 1000u);
}

TEST_F(PowerTest, AfterASysErrTheClientStartsAgainWhenMissionModeReturnsInD0) {
    Start();
    ASSERT_EQ(Open(1), 0u);
    modem_->RaiseSysErr(sim::SysErrReport::StateEvent);
    ASSERT_TRUE(lines_.WaitFor("mission mode back in D0: MBIM client started"));
    EXPECT_TRUE(context_->MbimStarted);
    EXPECT_EQ(context_->CachedDeviceState, PCIEIO_DEVICE_STATE_AMSS);
    // The modem forgot the session: a command before the next OPEN is refused.
    const std::uint64_t before = Announced();
    ASSERT_EQ(Send(CommandMessage(sim::mbim::kBasicConnect, MBIM_CID_REGISTER_STATE, MBIM_COMMAND_TYPE_QUERY, 5)),
              STATUS_SUCCESS);
    ASSERT_TRUE(WaitAnnounced(before + 1));
    const auto refused = Receive();
    ASSERT_EQ(refused.bytes.size(), 16u);
    EXPECT_EQ(Get32(refused.bytes, 0), MBIM_FUNCTION_ERROR_MSG);
    EXPECT_EQ(Get32(refused.bytes, 12), 5u);  // not opened
    EXPECT_EQ(Open(2), 0u);
}

}  // namespace
}  // namespace znettest
