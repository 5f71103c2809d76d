// The main program's loopback client on the driver module loaded from disk:
// it holds the bus interface while the modem leaves the bus under it.
#include "loopback_client.h"

#include <plat/clock.h>
#include <plat/fault.h>
#include <plat/pnp.h>
#include <plat/pool.h>
#include <sim/machine.h>
#include <sim/mhi_boot.h>
#include <sim/mhi_channels.h>
#include <sim/mhi_modem.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Polls on the platform clock; false after a minute of platform time.
bool WaitFor(const std::function<bool()>& done) {
    for (int polls = 0; polls < 60000; ++polls) {
        if (done()) return true;
        plat::clock::SleepFor(10'000);
    }
    return done();
}

// A modem that boots to mission mode on its own; channel 0 leads nowhere, so
// the client's messages never come back and it waits for them.
struct ModemSide {
    std::shared_ptr<sim::MhiModem> modem;
    std::unique_ptr<sim::MhiChannelEngine> channels;
    std::unique_ptr<sim::MhiBoot> boot;

    explicit ModemSide(sim::PciFunction& function)
        : modem(std::make_shared<sim::MhiModem>(function)),
          channels(std::make_unique<sim::MhiChannelEngine>(*modem)),
          boot(std::make_unique<sim::MhiBoot>(*modem, sim::MhiBootBehaviour{})) {}
    void Stop() {
        boot->Stop();
        channels->Stop();
        modem->Stop();
    }
};

class LoopbackClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::fault::Take();
        baseline_ = plat::pool::Total();
        machine_.SetRegisterModelFactory([this](sim::PciFunction& function) {
            sides_.push_back(std::make_unique<ModemSide>(function));
            return sides_.back()->modem;
        });
        ASSERT_EQ(machine_.LoadConfig(MH_CONFIG_DIR "/machine.reg"), "");
        ASSERT_GE(machine_.RegisterDriverModules(MH_DRIVER_DIR), 1u);
    }

    plat::clock::ScopedRate rate_{10.0};
    sim::Machine machine_;
    std::vector<std::unique_ptr<ModemSide>> sides_;
    plat::pool::TagUsage baseline_;
};

// The client is told its requests are back, closes its channels and lets go
// of the interface; only then does the driver module go.
TEST_F(LoopbackClientTest, SurpriseRemovalWhileTheClientWaitsLeavesNothingBehind) {
    ASSERT_EQ(machine_.PlugPresentModems(), 1u);
    plat::pnp::WaitIdle();
    sim::PciFunction* modem = machine_.Modems().at(0);
    ASSERT_TRUE(plat::pnp::IsStarted(modem->Node()));
    // The net adapter's receive buffers are in before the client's patience starts.
    ASSERT_TRUE(sides_.at(0)->channels->WaitIdle());
    constexpr unsigned kMessages = 8;
    // The client's patience is platform time: at real rate it outlasts the
    // removal below however late a loaded machine runs it.
    plat::clock::ScopedRate realTime{1.0};
    modemhost::LoopbackResult result;
    std::thread client([&] { result = modemhost::RunLoopbackClient(modem->Node(), kMessages, 1500); });
    EXPECT_TRUE(WaitFor([&] { return sides_.at(0)->channels->GetCounters().messagesDropped >= kMessages; }));
    machine_.UnplugModem(*modem);
    client.join();
    EXPECT_EQ(result.sent, kMessages);
    EXPECT_EQ(result.error, "the device went away");
    plat::pnp::WaitIdle();
    EXPECT_EQ(plat::pnp::LoadedDriverCount(), 0u);
    for (auto& side : sides_) side->Stop();
    machine_.Shutdown();
    EXPECT_EQ(plat::pool::Total().allocations, baseline_.allocations) << plat::pool::Report();
    EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
}

}  // namespace
