#include "host_assist.h"

#include <plat/registry.h>
#include <plat/winhttp.h>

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

std::unique_ptr<sim::HttpServer> ScheduleHttpRequests(sim::QmuxServices& qmux, Timeline& timeline) {
    const auto plainAt = Dword("HttpPlainAtMs");
    const auto tlsAt = Dword("HttpTlsAtMs");
    if (!plainAt && !tlsAt) return nullptr;
    auto server = std::make_unique<sim::HttpServer>();
    if (!server->Error().empty()) {
        timeline.Say("HTTP server not started: " + server->Error());
        return nullptr;
    }
    plat::winhttp::SetTrustedRoots({server->CertificatePem()});
    sim::HttpServer::Reply reply;
    reply.body = "{\"assist\":\"ok\"}";
    server->SetReply("/relay", reply);
    timeline.Say("HTTP server on 127.0.0.1: plain port " + std::to_string(server->PlainPort()) + ", TLS port " +
                 std::to_string(server->TlsPort()));
    const struct {
        std::optional<std::uint32_t> at;
        bool tls;
        std::uint16_t id;
    } requests[] = {{plainAt, false, 1}, {tlsAt, true, 2}};
    for (const auto& r : requests) {
        if (!r.at) continue;
        const std::string host = std::string(r.tls ? "https" : "http") + "://127.0.0.1:" +
                                 std::to_string(r.tls ? server->TlsPort() : server->PlainPort());
        sim::DsdService::HttpSegment segment;
        segment.requestId = r.id;
        segment.method = 1;
        segment.version = 2;
        segment.security = r.tls ? 6 : 0;
        segment.body = std::vector<std::uint8_t>{'p', 'i', 'n', 'g'};
        segment.headers = {{"Host", host}, {"Path", "/relay"}};
        sim::DsdService& dsd = qmux.Dsd();
        qmux.Device().After(*r.at, [&dsd, &timeline, segment, host] {
            const unsigned sent = dsd.SendHttpInfo(segment);
            timeline.Say("modem asks the host for POST " + host + "/relay (request " +
                         std::to_string(segment.requestId) + ", " + std::to_string(sent) + " client(s))");
        });
    }
    return server;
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
    for (const auto& r : dsd.HttpResults())
        summary.Add("DSD service: HTTP result for request " + std::to_string(r.requestId) + ": " +
                    (r.result == 0 ? "success, status " + std::to_string(r.status.value_or(0)) + ", " +
                                         std::to_string(r.body ? r.body->size() : 0) + " body bytes"
                                   : std::string("failure")));
    const unsigned bindings = dsd.Requests(sim::DsdService::kBindSubscription);
    if (bindings > 0)
        summary.Add("DSD service: " + std::to_string(bindings) + " client(s) bound and " +
                    std::to_string(dsd.Requests(sim::DsdService::kIndicationRegister)) + " registered");
}

}  // namespace modemhost
