// The whole product on the simulated machine: loads the configuration and
// the driver modules, plugs the modems, follows them for a while on the
// platform clock with a timeline on screen, then shuts everything down and
// prints a summary. Exits non-zero when anything failed.
#include "loopback_client.h"
#include "options.h"
#include "summary.h"
#include "timeline.h"

#include <plat/clock.h>
#include <plat/trace.h>
#include <sim/machine.h>
#include <sim/mhi_bhi.h>
#include <sim/mhi_boot.h>
#include <sim/mhi_channels.h>
#include <sim/mhi_modem.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr unsigned kLoopbackMessages = 64;
constexpr unsigned kLoopbackBytes = 1500;
constexpr std::uint32_t kM1IdleMs = 500;  // the modem drops to M1 after this long without doorbells

// One modem's MHI side: its state machine, its channel engine with the
// loopback function on channels 0/1, its boot and its boot host interface.
struct ModemSide {
    std::shared_ptr<sim::MhiModem> modem;
    std::unique_ptr<sim::MhiChannelEngine> channels;
    std::unique_ptr<sim::MhiBoot> boot;
    std::unique_ptr<sim::MhiBhi> bhi;

    explicit ModemSide(sim::PciFunction& function)
        : modem(std::make_shared<sim::MhiModem>(function, sim::MhiModemBehaviour{.m1AfterMs = kM1IdleMs})),
          channels(std::make_unique<sim::MhiChannelEngine>(*modem)),
          boot(std::make_unique<sim::MhiBoot>(*modem)),
          bhi(std::make_unique<sim::MhiBhi>(*modem)) {
        channels->SetFunction(0, std::make_shared<sim::LoopbackFunction>());
    }
    void Stop() {
        bhi.reset();
        boot->Stop();
        channels->Stop();
        modem->Stop();
    }
};

}  // namespace

int main(int argc, char** argv) {
    auto options = modemhost::ParseOptions(argc, argv);
    if (!options) return 2;

    plat::clock::SetRate(options->clockRate);
    if (!options->traceFile.empty() && !plat::trace::SinkToFile(options->traceFile, 5)) {
        std::fprintf(stderr, "modemhost: cannot write %s\n", options->traceFile.c_str());
        return 2;
    }

    modemhost::Summary summary;
    {
        modemhost::Timeline timeline(options->timelineLevel);
        sim::Machine machine;
        std::vector<std::unique_ptr<ModemSide>> sides;
        machine.SetRegisterModelFactory([&sides](sim::PciFunction& function) {
            sides.push_back(std::make_unique<ModemSide>(function));
            return sides.back()->modem;
        });
        timeline.Say("configuration " + options->configPath);
        if (std::string error = machine.LoadConfig(options->configPath); !error.empty()) {
            summary.Fail("configuration: " + error);
            if (machine.Descriptions().empty()) return summary.Print();
        }
        const unsigned drivers = machine.RegisterDriverModules(options->driverDir);
        timeline.Say(std::to_string(drivers) + " driver module(s) found in " + options->driverDir);
        if (drivers == 0) summary.Fail("no driver module in " + options->driverDir);

        const unsigned plugged = machine.PlugPresentModems();
        timeline.Say(std::to_string(plugged) + " modem(s) plugged in");
        plat::pnp::WaitIdle();
        plat::clock::SleepFor(options->runMs * 10000);
        plat::pnp::WaitIdle();

        summary.InspectModems(machine);
        for (sim::PciFunction* modem : machine.Modems()) {
            if (modem->Node() == nullptr || !plat::pnp::IsStarted(modem->Node())) continue;
            timeline.Say("loopback client on " + modem->Description().name);
            summary.AddLoopback(modem->Description().name,
                                modemhost::RunLoopbackClient(modem->Node(), kLoopbackMessages, kLoopbackBytes));
        }
        timeline.Say("shutting down");
        for (sim::PciFunction* modem : machine.Modems()) machine.RemoveModem(*modem);  // the modems still answer
        plat::pnp::WaitIdle();
        for (auto& side : sides) side->Stop();
        machine.Shutdown();
        if (timeline.StartFailures() > 0)
            summary.Note(std::to_string(timeline.StartFailures()) + " start failure(s) on the timeline");
    }
    summary.InspectAfterShutdown();
    return summary.Print();
}
