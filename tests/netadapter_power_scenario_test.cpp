// The net adapter's life on the default machine, both driver modules loaded
// from disk: boot to mission mode, MbbCx's OPEN and a CONNECT, data both
// ways (the modem checks the uplink, the host the downlink), idle in D3
// armed for wake with the modem sending on, the wake
// through the bus driver, a SYS_ERR and the recovery, OPEN and CONNECT again
// and data flowing again. Nothing is lost on the way and nothing is left
// after the removal.
#include "mbim_machine.h"

#include <plat/mbbcx.h>
#include <plat/netadapter.h>
#include <plat/pnp.h>
#include <plat/power_setting.h>
#include <sim/bus_wake.h>
#include <sim/mhi_modem.h>
#include <sim/platform_wait.h>
#include <sim/qmap_flow_control.h>
#include <sim/upper_edge_host.h>

#include <gtest/gtest.h>

namespace {

constexpr std::int64_t kWait = 120 * 10'000'000LL;  // platform time; only a hang reaches it
constexpr std::int64_t kProbe = 2 * 10'000'000LL;   // a command the modem refuses gets no COMMAND_DONE
constexpr ULONG kSession = 1;
constexpr std::uint8_t kBearer = 5;
constexpr std::uint32_t kGrant = 1 << 20;  // well above what one call sends

bool IsSms(std::span<const std::uint8_t> m) {
    return m.size() >= 36 && m[0] == 0x07 && m[3] == 0x80 &&
           std::equal(sim::mbim::kSms.begin(), sim::mbim::kSms.end(), m.begin() + 20);
}

class NetAdapterPowerScenario : public MbimMachineTest {
protected:
    void TearDown() override {
        MbimMachineTest::TearDown();
        sim::UpperEdgeHost::Stop();
        EXPECT_EQ(plat::power::Registrations(), 0u);
        plat::power::Reset();
    }
    void Boot() {
        sim::UpperEdgeHost::TakeOver();
        ASSERT_EQ(machine_.LoadConfig(std::string(MH_CONFIG_DIR) + "/machine.reg"), "");
        ASSERT_GE(machine_.RegisterDriverModules(MH_DRIVER_DIR), 2u);
        ASSERT_EQ(machine_.PlugPresentModems(), 1u);
        device_ = plat::mbbcx::WaitForDevice(nullptr, kWait);
        ASSERT_NE(device_, nullptr);
        bus_ = machine_.Modems().at(0)->Node();
        for (plat::pnp::Node* node : plat::pnp::Children(bus_))
            if (plat::mbbcx::DeviceOn(node) == device_) node_ = node;
        ASSERT_NE(node_, nullptr);
        host_ = std::make_unique<sim::UpperEdgeHost>(device_, kWait);
    }
    // Uplink test traffic on the data session, granted by the modem's flow
    // control; true once the modem took all of it and the host got every packet back.
    bool Uplink(unsigned packets) {
        const NETADAPTER adapter = host_->Adapter(kSession);
        if (adapter == nullptr || !plat::netadapter::WaitDatapath(adapter, kWait)) return false;
        flow_->Grant(kSession, kBearer, kGrant);
        const auto traffic = host_->MakeUplink(kSession, {.packets = packets, .flows = 4, .fragments = 2,
                                                          .offload = qmap_->Format() != 1});
        const std::uint64_t before = qmap_->Sessions()[kSession].uplinkPackets;
        const std::uint64_t returned = plat::netadapter::TxReturned(adapter);
        if (host_->Send(kSession, traffic) != traffic.size()) return false;
        return sim::PollOnPlatformClock([&] { return qmap_->Sessions()[kSession].uplinkPackets >= before + packets; }) &&
               plat::netadapter::WaitTxReturned(adapter, returned + packets, kWait);
    }
    // Downlink test traffic for the data session; true once the host's stack received all of it.
    bool Downlink(unsigned packets) {
        const std::uint64_t before = host_->CountsOf(kSession).rxPackets;
        if (!qmap_->Send({.session = kSession, .packets = packets, .size = 700, .flows = 4})) return false;
        return Received(before + packets);
    }
    bool Received(std::uint64_t packets) {
        return sim::PollOnPlatformClock([&] {
            host_->Receive(kSession);
            return host_->CountsOf(kSession).rxPackets >= packets;
        });
    }
    bool InD3Armed() { return plat::pnp::PowerState(node_) == PowerDeviceD3 && plat::pnp::WakeArmed(node_); }

    WDFDEVICE device_ = nullptr;
    plat::pnp::Node* bus_ = nullptr;
    plat::pnp::Node* node_ = nullptr;
    std::unique_ptr<sim::UpperEdgeHost> host_;
};

TEST_F(NetAdapterPowerScenario, BootDataIdleWakeSysErrRecoveryAndDataAgain) {
    Boot();
    ASSERT_TRUE(host_->WaitOpened());
    ASSERT_EQ(host_->Activate(kSession, u"internet"), 1u);
    ASSERT_TRUE(Uplink(100));
    ASSERT_TRUE(Downlink(100));

    // Idle: armed (flow control in powersave) and in D3; the modem goes on sending.
    plat::clock::AdvanceMs(1000);
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return InD3Armed(); }));
    EXPECT_TRUE(sim::PollOnPlatformClock([&] { return flow_->GetCounters().powersaveEnter >= 1; }));
    mbim_->Indicate(sim::MbimFunction::Indication::Sms);
    ASSERT_TRUE(qmap_->Send({.session = kSession, .packets = 20, .size = 300, .flows = 2}));
    ASSERT_TRUE(sim::IdleBusAndSignalWake(bus_));
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return plat::pnp::PowerState(node_) == PowerDeviceD0 && !plat::pnp::WakeArmed(node_); }));
    EXPECT_TRUE(plat::mbbcx::WaitMessage(device_, IsSms, kWait).has_value());  // held, then released
    EXPECT_TRUE(sim::PollOnPlatformClock([&] { return flow_->GetCounters().powersaveLeave >= 1; }));
    EXPECT_TRUE(Received(120));  // the frames that came while it slept

    // SYS_ERR: the modem comes back to mission mode having forgotten the session.
    const std::uint32_t attempts = plat::mbbcx::Session(device_).openAttempts;
    modem_->RaiseSysErr(sim::SysErrReport::StateEvent);
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return !mbim_->Opened(); }));
    // MbbCx hears "not opened" at its next command and opens again.
    ASSERT_TRUE(sim::PollOnPlatformClock([&] {
        sim::UpperEdgeHost(device_, kProbe).SetRadio(true);
        return plat::mbbcx::Session(device_).openAttempts > attempts && mbim_->Opened();
    }, 60000));
    ASSERT_EQ(host_->Activate(kSession, u"internet"), 1u);
    ASSERT_TRUE(Uplink(100));
    ASSERT_TRUE(Downlink(100));

    const auto counts = host_->CountsOf(kSession);
    EXPECT_EQ(counts.txPackets, 200u);
    EXPECT_EQ(counts.rxPackets, 220u);
    EXPECT_EQ(counts.rxPayloadErrors + counts.rxOutOfOrder + counts.rxValidOnBadChecksum + counts.rxChecksumInvalid, 0u);
    EXPECT_EQ(plat::netadapter::HeldRxBuffers(host_->Adapter(kSession)), 0u);
    EXPECT_EQ(qmap_->Sessions()[kSession].uplinkPackets, 200u);
    EXPECT_EQ(qmap_->MalformedReports(), std::vector<std::string>{});
    EXPECT_EQ(flow_->Violations(), std::vector<std::string>{});
    EXPECT_EQ(mbim_->Violations(), 0u);
}

}  // namespace
