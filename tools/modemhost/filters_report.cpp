#include "filters_report.h"

#include <ctlpipe/ctlpipe.h>
#include <plat/devices.h>
#include <plat/pnp.h>
#include <plat/registry.h>
#include <plat/text.h>
#include <qmuxfunction.h>
#include <sim/qmux_protocol.h>
#include <wpp/trace.h>

#include <cstring>

namespace modemhost {
namespace {

constexpr const char* kFunctionInstallation = "HKEY_LOCAL_MACHINE\\SIMULATION\\Drivers\\qmuxfunction";

plat::pnp::Node* FilteredChild(sim::PciFunction& modem) {
    if (modem.Node() == nullptr) return nullptr;
    for (plat::pnp::Node* child : plat::pnp::Children(modem.Node())) {
        if (plat::pnp::IsRemoved(child)) continue;
        for (const auto& member : plat::pnp::Stack(child))
            if (member.service == "ctlpipe") return child;
    }
    return nullptr;
}

// A program may read and write the pipe, never register kernel events with it.
NTSTATUS UserRegistration() {
    const auto interfaces = plat::pnp::DeviceInterfaces(GUID_DEVINTERFACE_CTLPIPE);
    if (interfaces.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::shared_ptr<plat::devices::File> file;
    NTSTATUS status = plat::devices::Open(plat::text::ToUtf8(interfaces[0]), 0, 0, &file);
    if (!NT_SUCCESS(status)) return status;
    std::vector<std::uint8_t> events(sizeof(CTLPIPE_EVENTS), 0x11);
    auto request = std::make_shared<plat::devices::Request>(plat::devices::Major::DeviceControl,
                                                            IOCTL_CTLPIPE_REGISTER_EVENTS, events, 0);
    file->Dispatch(request);
    request->Wait();
    return request->Status();
}

std::string Count(ULONG n, const char* what) { return std::to_string(n) + " " + what; }

}  // namespace

bool FiltersInstalled() { return plat::registry::KeyExists(kFunctionInstallation); }

const char* ModemQmiServicesPath() {
    return FiltersInstalled() ? sim::QmiFunction::kModemServicesPath : qmux::kDevicePath;
}

void ReportFilters(sim::PciFunction& modem, const sim::QmiFunction& qmi, Timeline& timeline, Summary& summary) {
    plat::pnp::Node* child = FilteredChild(modem);
    const std::string& name = modem.Description().name;
    if (child == nullptr) {
        if (FiltersInstalled()) summary.Fail(name + ": no child carries the channel filters");
        return;
    }
    const std::string where = plat::pnp::InstancePath(child);
    timeline.Say(name + ": " + where + ": " + plat::pnp::StackText(plat::pnp::Stack(child)));
    const NTSTATUS refused = UserRegistration();
    timeline.Say(name + ": a program's pipe registration: " + PlatStatusName(refused));
    if (refused != STATUS_ACCESS_DENIED) summary.Fail(name + ": the pipe took a registration from user mode");

    QMUXFN_REPORT r = {};
    size_t information = 0;
    const NTSTATUS status =
        plat::pnp::SendIoControl(child, IOCTL_QMUXFN_REPORT, nullptr, 0, &r, sizeof(r), &information);
    if (!NT_SUCCESS(status) || information != sizeof(r)) {
        summary.Fail(name + ": the function driver above the filters gave no report (" + PlatStatusName(status) + ")");
        return;
    }
    const auto counters = qmi.GetCounters();
    std::vector<std::string> lines = {
        std::string("interfaces: pipe hold ") + (r.HoldInterface ? "yes" : "no") + ", MBIM " +
            (r.MbimInterface ? "yes" : "no") + ", QMAP " + (r.QmapInterface ? "yes" : "no"),
        "pipe: " + Count(r.Registrations, "registration(s)") + ", DeviceReady " + std::to_string(r.DeviceReady) +
            ", DeviceNotReady " + std::to_string(r.DeviceNotReady),
        "pipe: QMI version request answered " + std::to_string(r.VersionAnswers) + " time(s), " +
            Count(r.ServicesListed, "service(s) listed"),
        "pipe: " + Count(r.ClientIdsAllocated, "client id(s) taken") + ", " + Count(r.ClientIdsReleased, "given back"),
        "pipe: " + Count(r.MessagesWritten, "message(s) written") + ", " + Count(r.MessagesRead, "read"),
        "QMUX control device for programs, over the pipe: " + Count(r.ProgramClientIds, "client id(s)") + ", " +
            Count(r.ProgramRequests, "request(s) sent") + ", " + Count(r.ProgramDeliveries, "answer(s) and indication(s)"),
        "modem QMI function: " + std::to_string(counters.framesIn) + " frame(s) in, " +
            std::to_string(counters.framesOut) + " out, " + Count(static_cast<ULONG>(counters.violations), "violation(s)") +
            ", " + Count(static_cast<ULONG>(counters.clientsDropped), "client(s) dropped by a restart"),
        "MBIM: " + Count(r.MbimSent, "sent") + ", " + Count(r.MbimReceived, "received") + ", OPEN_DONE status " +
            (r.MbimOpenDoneStatus == 0xFFFFFFFF ? std::string("none") : std::to_string(r.MbimOpenDoneStatus)) + ", " +
            Count(r.MbimNotifications, "notification(s)"),
        "QMAP: state 1 " + std::to_string(r.QmapMissionModeStates) + " time(s), state 255 " +
            std::to_string(r.QmapOtherStates) + " time(s); completions on 100 " + std::to_string(r.QmapCompletions[0]) +
            ", 101 " + std::to_string(r.QmapCompletions[1]) + ", 105 " + std::to_string(r.QmapCompletions[2]) +
            ", 106 " + std::to_string(r.QmapCompletions[3]) + ", 104 " + std::to_string(r.QmapCompletions[4]) +
            " (tag " + std::to_string(r.QmapRscExtra) + ")",
    };
    timeline.Block(name + " channel filters (" + where + ")", lines);
    summary.Add(name + ": pipe " + Count(r.MessagesWritten, "message(s) written") + ", " +
                Count(r.MessagesRead, "read") + "; MBIM " + Count(r.MbimSent, "sent") + ", " +
                Count(r.MbimReceived, "received") + "; QMAP " +
                Count(r.QmapCompletions[0] + r.QmapCompletions[1] + r.QmapCompletions[2] + r.QmapCompletions[3] +
                          r.QmapCompletions[4],
                      "transfer(s)"));
    if (r.DeviceReady == 0 || r.VersionAnswers == 0) summary.Fail(name + ": no QMI exchange through the pipe");
    if (counters.violations != 0) summary.Fail(name + ": the modem's QMI function saw protocol violations");
    if (r.MbimOpenDoneStatus != 0) summary.Fail(name + ": no MBIM session through the MBIM interface");
    if (r.QmapCompletions[0] == 0 || r.QmapCompletions[1] == 0) summary.Fail(name + ": no QMAP transfer each way");
}

}  // namespace modemhost
