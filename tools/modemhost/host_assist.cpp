/*
 * Reads registry values that describe host-side events and turns each into a callback on the QMUX
 * device's timer, so nothing happens at the call itself beyond setup and a timeline line. The
 * callbacks hold references and raw pointers to the services, the timeline and the returned
 * objects, so the caller has to keep all of these alive until the device can no longer fire. A
 * missing time value switches its event off. Once the run is over, a separate inspection step
 * reads what the DMS and DSD services recorded and puts it in the summary.
 */
#include "host_assist.h"

#include <plat/network.h>
#include <plat/registry.h>
#include <plat/winhttp.h>

#include <algorithm>
#include <optional>
#include <string>

namespace modemhost {
namespace {

constexpr const char* kDsdKey = "HKEY_LOCAL_MACHINE\\SIMULATION\\Services\\DSD";

constexpr const char* kWifiKey = "HKEY_LOCAL_MACHINE\\SIMULATION\\Network\\Wifi";

// A missing value and one that does not convert to a DWORD both give nullopt, so either leaves the
// event unscheduled. Zero is a real value and still schedules.
std::optional<std::uint32_t> Dword(const char* name, const char* key = kDsdKey) {
    const auto value = plat::registry::GetValue(key, name);
    return value ? value->AsDword() : std::nullopt;
}

// Keeps an absent string apart from an empty one: the first prints (none), the second a pair of
// quotes.
std::string Quoted(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "(none)"; }

}  // namespace

void ScheduleDsdBounce(sim::QmuxServices& qmux, Timeline& timeline) {
    const auto exitAt = Dword("ExitAtMs");
    if (!exitAt) return;
    // With ExitAtMs 5000 and no ReturnAfterMs, the service leaves at 5000 and is due back 1000 ms
    // later, at 6000.
    const std::int64_t away = Dword("ReturnAfterMs").value_or(1000);
    sim::QmuxDevice& device = qmux.Device();
    device.After(*exitAt, [&device, &timeline, away] {
        // Tested when the timer fires, since the service's state at scheduling time says nothing
        // about that moment.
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
    // A server that failed to start is reported on the timeline only, and no request is scheduled
    // because nothing could answer it.
    if (!server->Error().empty()) {
        timeline.Say("HTTP server not started: " + server->Error());
        return nullptr;
    }
    // Has to precede the TLS request, or WinHTTP would have no root to check this server's
    // certificate against.
    plat::winhttp::SetTrustedRoots({server->CertificatePem()});
    sim::HttpServer::Reply reply;
    reply.body = "{\"assist\":\"ok\"}";
    server->SetReply("/relay", reply);
    timeline.Say("HTTP server on 127.0.0.1: plain port " + std::to_string(server->PlainPort()) + ", TLS port " +
                 std::to_string(server->TlsPort()));
    // The ids are fixed, 1 for plain and 2 for TLS, so a result line in the summary can be matched
    // to its request even when only one is scheduled.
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
        // Host carries the scheme and port as well as the address; Path must equal the path given
        // to SetReply above.
        segment.headers = {{"Host", host}, {"Path", "/relay"}};
        sim::DsdService& dsd = qmux.Dsd();
        // The segment and host are captured by value because these loop locals are gone when the
        // callback runs.
        qmux.Device().After(*r.at, [&dsd, &timeline, segment, host] {
            const unsigned sent = dsd.SendHttpInfo(segment);
            timeline.Say("modem asks the host for POST " + host + "/relay (request " +
                         std::to_string(segment.requestId) + ", " + std::to_string(sent) + " client(s))");
        });
    }
    return server;
}

std::unique_ptr<sim::WifiNetwork> ScheduleWifi(sim::QmuxServices& qmux, Timeline& timeline) {
    const auto connectAt = Dword("ConnectAtMs", kWifiKey);
    if (!connectAt) return nullptr;
    const auto interfaces = plat::network::Interfaces();
    // Interface type 71 is IEEE 802.11; the first match is used. The size test below protects the
    // six-byte copy into the adapter's MAC.
    const auto wifi = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.ifType == 71; });
    if (wifi == interfaces.end() || wifi->physicalAddress.size() != 6) {
        timeline.Say("no 802.11 interface for the Wi-Fi schedule");
        return nullptr;
    }
    sim::WifiNetwork::Adapter adapter;
    adapter.index = wifi->index;
    adapter.ipv6Index = wifi->index;
    std::copy_n(wifi->physicalAddress.begin(), 6, adapter.mac.begin());
    adapter.description = wifi->description;
    auto network = std::make_unique<sim::WifiNetwork>(adapter);
    sim::WifiNetwork::Connection connection;
    const auto ssid = plat::registry::GetValue(kWifiKey, "Ssid");
    if (const auto text = ssid ? ssid->AsString() : std::nullopt) connection.ssid.assign(text->begin(), text->end());
    // The connect message below spells these addresses out as text, so change both together.
    connection.unicast = {plat::network::V4(192, 168, 1, 20)};
    connection.dns = {plat::network::V4(192, 168, 1, 1), plat::network::V4(9, 9, 9, 9)};
    connection.gateways = {plat::network::V4(192, 168, 1, 1)};
    connection.neighbors = {{plat::network::V4(192, 168, 1, 1), {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01}}};
    // The callbacks take the raw pointer because ownership moves to the caller on return; the
    // object itself stays at the same address.
    sim::WifiNetwork* w = network.get();
    qmux.Device().After(*connectAt, [w, &timeline, connection] {
        timeline.Say("Wi-Fi connects to \"" + connection.ssid + "\": 192.168.1.20/24, DNS 192.168.1.1 and 9.9.9.9");
        w->Connect(connection);
    });
    // Counted from the same start as ConnectAtMs, not from the connection, and read only when a
    // connection is scheduled.
    if (const auto disconnectAt = Dword("DisconnectAtMs", kWifiKey))
        qmux.Device().After(*disconnectAt, [w, &timeline] {
            timeline.Say("Wi-Fi disconnects");
            w->Disconnect();
        });
    return network;
}

// Protocol violations fail the run; everything else here is only added as information.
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
    const auto reports = dsd.WlanReports();
    if (!reports.empty()) {
        // Reports with any other mode count as cleared: three reports of which two have mode 2
        // print as 2 full and 1 cleared.
        const auto full = std::count_if(reports.begin(), reports.end(), [](const auto& r) { return r.networkMode == 2u; });
        summary.Add("DSD service: " + std::to_string(reports.size()) + " Wi-Fi report(s), " + std::to_string(full) +
                    " full and " + std::to_string(reports.size() - static_cast<std::size_t>(full)) + " cleared");
    }
    const unsigned bindings = dsd.Requests(sim::DsdService::kBindSubscription);
    if (bindings > 0)
        summary.Add("DSD service: " + std::to_string(bindings) + " client(s) bound and " +
                    std::to_string(dsd.Requests(sim::DsdService::kIndicationRegister)) + " registered");
}

}  // namespace modemhost
