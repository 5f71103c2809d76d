// The whole product on the simulated machine: loads the configuration and
// the driver modules, plugs the modems, follows them for a while on the
// platform clock with a timeline on screen, then shuts everything down and
// prints a summary. Exits non-zero when anything failed.
#include "options.h"
#include "summary.h"
#include "timeline.h"

#include <plat/clock.h>
#include <plat/trace.h>
#include <sim/machine.h>
#include <sim/mhi_device.h>

#include <cstdio>
#include <memory>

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
        machine.SetRegisterModelFactory(
            [](sim::PciFunction& function) { return std::make_shared<sim::MhiDevice>(function); });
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
        timeline.Say("shutting down");
        machine.Shutdown();
        if (timeline.StartFailures() > 0)
            summary.Note(std::to_string(timeline.StartFailures()) + " start failure(s) on the timeline");
    }
    summary.InspectAfterShutdown();
    return summary.Print();
}
