#include "host_assist.h"

#include <plat/registry.h>

#include <optional>
#include <string>

namespace modemhost {
namespace {

constexpr const char* kDsdKey = "HKEY_LOCAL_MACHINE\\SIMULATION\\Services\\DSD";

std::optional<std::uint32_t> Dword(const char* name) {
    const auto value = plat::registry::GetValue(kDsdKey, name);
    return value ? value->AsDword() : std::nullopt;
}

std::string Quoted(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "(none)"; }

}  // namespace

void ScheduleDsdBounce(sim::QmuxServices& qmux, Timeline& timeline) {
    const auto exitAt = Dword("ExitAtMs");
    if (!exitAt) return;
    const std::int64_t away = Dword("ReturnAfterMs").value_or(1000);
    sim::QmuxDevice& device = qmux.Device();
    device.After(*exitAt, [&device, &timeline, away] {
        if (!device.IsUp(sim::DsdService::kServiceId)) {
            timeline.Say("DSD service not up: it does not exit");
            return;
        }
        timeline.Say("DSD service exits, back in " + std::to_string(away) + " ms");
        device.ServiceBounce(sim::DsdService::kServiceId, away);
    });
}

void InspectHostAssist(sim::QmuxServices& qmux, Summary& summary) {
    sim::DmsService& dms = qmux.Dms();
    sim::DsdService& dsd = qmux.Dsd();
    for (const std::string& violation : dms.ViolationTexts()) summary.Fail("DMS service: " + violation);
    for (const std::string& violation : dsd.ViolationTexts()) summary.Fail("DSD service: " + violation);
    if (const auto versions = dms.LastApVersion())
        summary.Add("DMS service: host versions " + Quoted(versions->os) + ", " + Quoted(versions->driver) + ", " +
                    Quoted(versions->mac) + " (" + std::to_string(dms.Requests(sim::DmsService::kSetApVersion)) +
                    " report(s))");
    const unsigned bindings = dsd.Requests(sim::DsdService::kBindSubscription);
    if (bindings > 0)
        summary.Add("DSD service: " + std::to_string(bindings) + " client(s) bound and " +
                    std::to_string(dsd.Requests(sim::DsdService::kIndicationRegister)) + " registered");
}

}  // namespace modemhost
