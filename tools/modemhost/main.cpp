// The whole product on the simulated machine: loads the configuration and
// the driver modules, plugs the modems (with the faults their configuration
// schedules), opens each bus driver's control device as a user-mode tool
// does and sends a boot image to the modems held in their boot loader, runs
// the loopback traffic asked for, follows the modems until --run-ms of
// platform time have passed whatever they do, with a timeline on screen
// (faults, announcements and recoveries included), prints each modem's
// diagnostic state, judges what each modem reached against what its
// configuration calls for, then shuts everything down and prints a summary.
// Exits non-zero when anything failed.
#include "announcements.h"
#include "control_device.h"
#include "diagnostics.h"
#include "filters_report.h"
#include "coexistence.h"
#include "host_assist.h"
#include "gnss_application.h"
#include "image_download.h"
#include "loopback_client.h"
#include "capture.h"
#include "mbim_session.h"
#include "qmap_report.h"
#include "options.h"
#include "pnp_idle.h"
#include "power_scenario.h"
#include "summary.h"
#include "timeline.h"
#include "traffic.h"
#include "verdict.h"

#include <mhi/mhibus.h>
#include <plat/clock.h>
#include <plat/pnp.h>
#include <plat/trace.h>
#include <sim/machine.h>
#include <sim/mbim_function.h>
#include <sim/qmap_flow_control.h>
#include <sim/qmap_function.h>
#include <sim/mhi_bhi.h>
#include <sim/mhi_boot.h>
#include <sim/mhi_channels.h>
#include <sim/mhi_modem.h>
#include <sim/modem_faults.h>
#include <sim/platform_wait.h>
#include <sim/qmi_function.h>
#include <sim/qmux_protocol.h>
#include <sim/qmux_services.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

namespace {

constexpr unsigned kLoopbackMessages = 64;
constexpr unsigned kLoopbackBytes = 1500;
constexpr std::uint32_t kM1IdleMs = 500;  // the modem drops to M1 after this long without doorbells
constexpr std::uint32_t kReadyMs = 50;    // READY this long after power-on and after each reset
constexpr std::int64_t kSettleMs = 1000;  // after the run, for the stacks to settle before the inspection
constexpr std::int64_t kLateFixMs = 10000;  // after the run, for the LOC probe's first position report

std::int64_t Ms(std::int64_t ms) { return ms * 10000; }

// The modem's behaviour from power-on, as its fault plan shapes it.
sim::MhiModemBehaviour ModemBehaviour(const sim::ModemDescription& description) {
    sim::MhiModemBehaviour behaviour{.readyAfterMs = kReadyMs, .m1AfterMs = kM1IdleMs};
    sim::ModemFaults::ShapeBehaviour(description.faults, behaviour);
    return behaviour;
}

// The boot its description asks for: held, and how long in SBL.
sim::MhiBootBehaviour BootBehaviour(const sim::ModemDescription& description) {
    sim::MhiBootBehaviour behaviour{.hold = description.bootHold};
    if (description.sblMs) behaviour.amssAfterMs = *description.sblMs;
    return behaviour;
}

// One modem's MHI side: its state machine, its channel engine with the
// loopback function on channels 0/1, the MBIM function on 12/13, the QMAP
// data function on 100/101 (both tapped by the capture, when there is one)
// with its flow control on 105/106,
// its boot (held as its description says), its boot host interface, whose
// images move the boot on, and the faults its configuration schedules.
struct ModemSide {
    sim::PciFunction* function;
    std::shared_ptr<sim::MhiModem> modem;
    std::unique_ptr<sim::MhiChannelEngine> channels;
    std::shared_ptr<sim::MbimFunction> mbim;
    std::shared_ptr<sim::QmapFunction> qmap;
    std::shared_ptr<sim::QmapFlowControl> flow;  // sees the QMAP function's commands
    std::shared_ptr<sim::QmiFunction> qmi;
    std::unique_ptr<sim::MhiBoot> boot;
    std::unique_ptr<sim::MhiBhi> bhi;
    std::unique_ptr<sim::ModemFaults> faults;

    ModemSide(sim::PciFunction& pci, modemhost::Capture* capture)
        : function(&pci),
          modem(std::make_shared<sim::MhiModem>(pci, ModemBehaviour(pci.Description()))),
          channels(std::make_unique<sim::MhiChannelEngine>(*modem)),
          mbim(std::make_shared<sim::MbimFunction>(*modem, *channels)),
          qmap(std::make_shared<sim::QmapFunction>(*channels, *mbim)),
          flow(std::make_shared<sim::QmapFlowControl>(*channels, *qmap)),
          qmi(std::make_shared<sim::QmiFunction>(*modem, modemhost::ModemQmiServicesPath())),
          boot(std::make_unique<sim::MhiBoot>(*modem, BootBehaviour(pci.Description()))),
          bhi(std::make_unique<sim::MhiBhi>(
              *modem, sim::MhiBhiBehaviour{.imageTaken = [this](std::uint8_t ee) { boot->ImageTaken(ee); }})),
          faults(std::make_unique<sim::ModemFaults>(pci.Description().faults, pci, *modem, *channels, *boot)) {
        channels->SetFunction(0, std::make_shared<sim::LoopbackFunction>());
        channels->SetFunction(sim::MbimFunction::kOutChannel, mbim);
        channels->SetFunction(sim::QmiFunction::kOutChannel, qmi);
        // The QMAP channels of the filters' driver above loop back (the net
        // adapter's, in other configurations, must not see its own frames).
        if (modemhost::FiltersInstalled()) {
            channels->SetFunction(100, std::make_shared<sim::LoopbackFunction>(101));
            channels->SetFunction(105, std::make_shared<sim::LoopbackFunction>(106));
        } else {
            channels->SetFunction(sim::QmapFunction::kUplinkChannel, qmap);
            channels->SetFunction(sim::QmapFunction::kCommandOutChannel, qmap);
        }
        if (capture != nullptr) {
            mbim->SetTap([capture](const sim::MbimFunction::Record& record) { capture->Write(record); });
            qmap->SetTap([capture](const sim::QmapFunction::Record& record) { capture->Write(record); });
        }
    }
    void Stop() {
        faults->Stop();
        bhi.reset();
        mbim->Stop();
        qmi->Forget();
        boot->Stop();
        channels->Stop();
        modem->Stop();
    }
};

// A started modem's control device, opened as a tool opens it.
struct ModemControl {
    sim::PciFunction* modem;
    std::unique_ptr<modemhost::ControlDevice> device;
};

std::vector<ModemControl> OpenControlDevices(sim::Machine& machine, modemhost::Timeline& timeline,
                                             modemhost::Summary& summary) {
    std::vector<ModemControl> controls;
    for (sim::PciFunction* modem : machine.Modems()) {
        if (modem->Node() == nullptr || !plat::pnp::IsStarted(modem->Node())) continue;
        const std::string& name = modem->Description().name;
        std::string error;
        auto device = modemhost::ControlDevice::Open(modem->Node(), error);
        if (!device) {
            summary.Fail(name + " control device: " + error);
            continue;
        }
        timeline.Say(name + ": control device " + device->Path() + " open");
        controls.push_back({modem, std::move(device)});
    }
    return controls;
}

// Sends the image to a modem held in its boot loader and follows it on.
void BootHeldModem(ModemControl& control, const modemhost::BootImage& image, modemhost::Timeline& timeline,
                   modemhost::Summary& summary) {
    const sim::BootHold hold = control.modem->Description().bootHold;
    if (hold == sim::BootHold::None) return;
    const std::string& name = control.modem->Description().name;
    const std::uint32_t bootLoader = hold == sim::BootHold::Pbl ? MHI_EE_PBL : MHI_EE_EDL;
    const auto result = modemhost::DownloadBootImage(*control.device, image, bootLoader,
                                                     [&](const std::string& text) { timeline.Say(name + ": " + text); });
    std::string path;
    for (std::uint32_t ee : result.path) path += (path.empty() ? "" : " -> ") + modemhost::ExecEnvName(ee);
    if (!result.error.empty()) {
        summary.Fail(name + " boot image: " + result.error);
        return;
    }
    summary.Add(name + ": boot image of " + std::to_string(image.bytes.size()) + " bytes (" + image.origin +
                ") taken, " + path);
}

unsigned PresentChildren(plat::pnp::Node* node) {
    unsigned present = 0;
    for (plat::pnp::Node* child : plat::pnp::Children(node)) present += plat::pnp::IsRemoved(child) ? 0 : 1;
    return present;
}

// What a modem reached at the end of the run, judged against what its
// configuration calls for: its diagnostic state (which also finds a lost
// link), its children, the MBIM session and the loopback where mission mode
// is expected.
void JudgeModem(ModemSide& side, const modemhost::Expectation& expected, bool power, modemhost::PnpIdle& pnp,
                modemhost::Timeline& timeline, modemhost::Summary& summary) {
    sim::PciFunction& modem = *side.function;
    const std::string& name = modem.Description().name;
    const bool linkLost = expected.outcome == modemhost::Outcome::LinkLost;
    modemhost::Observation seen;
    seen.reenumerations = modem.GetCounters().reenumerationRequests;
    seen.started = modem.Node() != nullptr && plat::pnp::IsStarted(modem.Node());
    if (seen.started) {
        std::string error;
        auto control = modemhost::ControlDevice::Open(modem.Node(), error);
        if (!control) {
            summary.Fail(name + " control device: " + error);
        } else {
            const auto diagnostics = modemhost::ReadDiagnostics(*control);
            timeline.Block(name + " diagnostic state (" + control->Path() + ")", diagnostics.lines);
            if (!linkLost)  // there every request that reaches the modem fails
                for (const std::string& failure : diagnostics.failures) summary.Fail(name + " diagnostics: " + failure);
            if (diagnostics.executionEnvironment != 0xFFFFFFFF) seen.executionEnvironment = diagnostics.executionEnvironment;
            else if (linkLost) seen.executionEnvironment = MHI_EE_ERROR;
        }
        pnp.WaitUntil(plat::clock::Uptime() + Ms(kSettleMs));  // children a lost link removed
        seen.children = PresentChildren(modem.Node());
    }
    if (seen.started && expected.outcome == modemhost::Outcome::MissionMode) {
        modemhost::ReportMbimSession(modem, *side.mbim, timeline, summary);
        if (!modemhost::FiltersInstalled() && side.mbim->Opened())
            modemhost::ReportQmap(modem, *side.qmap, *side.flow, timeline, summary);
        if (modemhost::FiltersInstalled()) {  // coalesced data for the driver above the filters, with a tag
            side.channels->Deliver(104, std::vector<std::uint8_t>(256, 0x3C), 0x2A);
            pnp.WaitUntil(plat::clock::Uptime() + Ms(kSettleMs));
        }
        modemhost::ReportFilters(modem, *side.qmi, timeline, summary);
        if (power && !modemhost::FiltersInstalled() && side.mbim->Opened())
            modemhost::PlayPowerScenario(modem, *side.modem, *side.mbim, *side.qmap, *side.flow, timeline, summary);
        timeline.Say("loopback client on " + name);
        seen.loopback = modemhost::RunLoopbackClient(modem.Node(), kLoopbackMessages, kLoopbackBytes);
        summary.AddLoopback(name, *seen.loopback);
    }
    summary.AddVerdict(name, expected, seen);
}

// The location service's side of the run: what it gave the LOC probe and
// whether anyone broke its protocol.
void InspectLocation(sim::QmuxServices& qmux, sim::Machine& machine, modemhost::Summary& summary) {
    sim::LocService& location = qmux.Location();
    for (const std::string& violation : location.ViolationTexts()) summary.Fail("location service: " + violation);
    if (qmux.Ups() == 0 || machine.UserDevices().empty()) return;
    // The probe starts with the user-mode devices; on a loaded machine its
    // first fix may still be on its way when the run ends.
    sim::PollOnPlatformClock([&] { return location.EventsSent(0x24) > 0; }, kLateFixMs);
    const unsigned reports = location.EventsSent(0x24);
    if (reports == 0) summary.Fail("location service: no position report reached the LOC probe");
    else summary.Add("location service: " + std::to_string(reports) + " position report(s) to the LOC probe");
}

// Follows the modems for the run's length; with --sleep-at the system sleeps
// (S3) and resumes within it, and the loopback after the run shows whether the
// modems came back to mission mode. Sleep and resume must be done by the end
// of the run (a device that keeps the PnP manager busy holds them up).
void FollowModems(const modemhost::Options& options, std::int64_t end, modemhost::PnpIdle& pnp,
                  modemhost::Timeline& timeline, modemhost::Summary& summary) {
    const auto until = [end] { return std::max<std::int64_t>(end - plat::clock::Uptime(), 0); };
    const std::int64_t left = until() / Ms(1);
    if (options.sleepAtMs >= 0 && options.sleepAtMs < left) {
        plat::clock::SleepFor(Ms(options.sleepAtMs));
        const std::int64_t asleep = std::min(options.sleepMs, left - options.sleepAtMs);
        timeline.Say("the system sleeps (S3) for " + std::to_string(asleep) + " ms");
        plat::pnp::SleepSystem(PowerSystemSleeping3);
        if (pnp.WaitUntil(end))
            plat::clock::SleepFor(std::min(Ms(asleep), until()));
        else
            summary.Fail("system sleep: the devices were not all asleep (S3) by the end of the run");
        plat::pnp::WakeSystem();
        if (pnp.WaitUntil(end)) timeline.Say("the system resumed (S0)");
        else summary.Fail("system resume: the devices were not all back (S0) by the end of the run");
    }
    plat::clock::SleepFor(until());
}

}  // namespace

int main(int argc, char** argv) {
    auto options = modemhost::ParseOptions(argc, argv);
    if (!options) return 2;

    plat::clock::SetRate(options->clockRate);
    if (!options->traceFile.empty() && !plat::trace::SinkToFile(options->traceFile, 5)) {
        std::fprintf(stderr, "modemhost: cannot write %s\n", options->traceFile.c_str());
        return 2;
    }
    std::string imageError;
    const auto image = modemhost::LoadBootImage(options->imagePath, imageError);
    if (!image) {
        std::fprintf(stderr, "modemhost: %s\n", imageError.c_str());
        return 2;
    }

    modemhost::Summary summary;
    std::unique_ptr<modemhost::Capture> capture;
    if (!options->capturePath.empty()) {
        std::string captureError;
        capture = modemhost::Capture::Open(options->capturePath, captureError);
        if (!capture) {
            std::fprintf(stderr, "modemhost: %s\n", captureError.c_str());
            return 2;
        }
    }
    {
        modemhost::Timeline timeline(options->timelineLevel);
        modemhost::PnpIdle pnp;  // declared before the machine: its waiters end once the machine is shut down
        modemhost::Announcements announcements(
            [&timeline](std::uint32_t ee) { timeline.Say("announced " + modemhost::ExecEnvName(ee)); });
        std::unique_ptr<sim::HttpServer> httpPeer;  // these two outlive what the QMUX device schedules
        std::unique_ptr<sim::WifiNetwork> wifi;
        sim::Machine machine;
        std::vector<std::unique_ptr<ModemSide>> sides;
        machine.SetRegisterModelFactory([&sides, &capture](sim::PciFunction& function) {
            sides.push_back(std::make_unique<ModemSide>(function, capture.get()));
            return sides.back()->modem;
        });
        timeline.Say("configuration " + options->configPath);
        if (std::string error = machine.LoadConfig(options->configPath); !error.empty()) {
            summary.Fail("configuration: " + error);
            if (machine.Descriptions().empty()) return summary.Print();
        }
        // Follows the modems from their first announcement; where the channel
        // filters are installed, programs reach it through the modem's QMI
        // function and the function driver above the filters.
        sim::QmuxServices qmux(modemhost::ModemQmiServicesPath());
        const unsigned drivers = machine.RegisterDriverModules(options->driverDir);
        timeline.Say(std::to_string(drivers) + " driver module(s) found in " + options->driverDir);
        if (drivers == 0) summary.Fail("no driver module in " + options->driverDir);

        // The run ends --run-ms after the plug, whatever the devices do.
        const std::int64_t end = plat::clock::Uptime() + Ms(options->runMs);
        const unsigned plugged = machine.PlugPresentModems();
        timeline.Say(std::to_string(plugged) + " modem(s) plugged in");
        modemhost::ScheduleDsdBounce(qmux, timeline);
        modemhost::Coexistence coexistence(qmux, timeline, summary);
        coexistence.Start();
        httpPeer = modemhost::ScheduleHttpRequests(qmux, timeline);
        wifi = modemhost::ScheduleWifi(qmux, timeline);
        const unsigned userDevices = machine.PlugPresentUserDevices();
        if (userDevices > 0) timeline.Say(std::to_string(userDevices) + " user-mode device(s) plugged in");
        if (!pnp.WaitUntil(end)) timeline.Say("devices still starting at the end of the run");
        {
            auto controls = OpenControlDevices(machine, timeline, summary);
            for (ModemControl& control : controls) BootHeldModem(control, *image, timeline, summary);
        }  // the tool's handles close: a modem may go during the run
        std::vector<std::pair<std::string, std::unique_ptr<modemhost::Traffic>>> traffic;
        for (sim::PciFunction* modem : machine.Modems()) {
            const sim::ModemFaultPlan& plan = modem->Description().faults;
            if (plan.trafficPerSecond == 0 || modem->Node() == nullptr) continue;
            timeline.Say(modem->Description().name + ": loopback traffic, " + std::to_string(plan.trafficPerSecond) +
                         " message(s) a second");
            traffic.emplace_back(modem->Description().name,
                                 std::make_unique<modemhost::Traffic>(modem->Node(), plan.trafficPerSecond,
                                                                      plan.trafficBytes, end));
        }
        FollowModems(*options, end, pnp, timeline, summary);
        const bool gnss = modemhost::GnssNode(machine) != nullptr;
        if (gnss) modemhost::ReadGnssReplies(timeline, summary);
        for (auto& [name, run] : traffic) summary.AddTraffic(name, run->Join());
        timeline.Say("the run ends");
        pnp.WaitUntil(plat::clock::Uptime() + Ms(kSettleMs));

        summary.InspectModems(machine);
        InspectLocation(qmux, machine, summary);
        modemhost::InspectHostAssist(qmux, summary);
        coexistence.Inspect(summary);
        if (gnss) modemhost::InspectGnss(qmux.Location(), summary);
        for (auto& side : sides)
            for (const std::string& fault : side->faults->Fired())
                summary.Add(side->function->Description().name + ": fault: " + fault);
        for (auto& side : sides)
            JudgeModem(*side, modemhost::Expect(side->function->Description(), options->runMs), options->power, pnp,
                       timeline, summary);
        timeline.Say("shutting down");
        for (sim::PciFunction* modem : machine.Modems()) machine.RemoveModem(*modem);  // the modems still answer
        plat::pnp::WaitIdle();  // the removals end any re-enumeration
        for (auto& side : sides) side->Stop();
        machine.Shutdown();
        if (timeline.StartFailures() > 0)
            summary.Note(std::to_string(timeline.StartFailures()) + " start failure(s) on the timeline");
    }
    if (capture)
        summary.Add(std::to_string(capture->MbimCount()) + " MBIM message(s) and " + std::to_string(capture->QmapCount()) +
                    " QMAP frame(s) and command(s) captured in " + capture->Path());
    summary.InspectAfterShutdown();
    return summary.Print();
}
