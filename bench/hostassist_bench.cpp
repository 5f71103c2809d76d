// The host-assist driver on the simulated machine: from the modem's last
// segment of an HTTP request to the 0x70 result for a 1000-byte answer, in
// the clear and over TLS (a new connection each, as the driver makes one per
// request), against the simulated HTTP server on loopback; and 100 change
// notifications of the connected Wi-Fi interface drained, each a 0x20 (the
// driver does not coalesce them). Reports the median and 99th percentile and
// the process's heap allocations per operation (curl's, the server's and the
// QMUX path's included).
#include <benchmark/benchmark.h>
#include <plat/clock.h>
#include <plat/pnp.h>
#include <plat/registry.h>
#include <plat/winhttp.h>
#include <sim/http_server.h>
#include <sim/machine.h>
#include <sim/platform_wait.h>
#include <sim/qmux_services.h>
#include <sim/wifi_network.h>

#include "heap_count.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kConfig =
    "Windows Registry Editor Version 5.00\n\n"
    "[HKEY_LOCAL_MACHINE\\SIMULATION\\UserDevice0]\n\"HardwareId\"=\"ROOT\\\\HOSTASSIST\"\n\n"
    "[HKEY_LOCAL_MACHINE\\SIMULATION\\UserDevice0\\Driver Parameters]\n\"WlanEnable\"=dword:00000001\n\n"
    "[HKEY_LOCAL_MACHINE\\SIMULATION\\Drivers\\hostassist]\n\"DriverVersion\"=\"1.0.0.0\"\n\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n\"CurrentBuildNumber\"=\"22631\"\n"
    "\"UBR\"=dword:00000b2d\n";

// The machine with the host-assist device started and its DSD client open.
struct HostAssistRig {
    sim::QmuxServices qmux;
    sim::Machine machine;
    sim::HttpServer server;
    std::unique_ptr<sim::WifiNetwork> wifi;
    bool ready = false;

    HostAssistRig() {
        plat::registry::Clear();
        if (!server.Error().empty() || !machine.LoadConfigText(kConfig).empty()) return;
        wifi = std::make_unique<sim::WifiNetwork>(sim::WifiNetwork::Adapter{});
        plat::winhttp::SetTrustedRoots({server.CertificatePem()});
        machine.RegisterDriverModules(MH_DRIVER_DIR);
        qmux.Device().ServiceUp(sim::DmsService::kServiceId);
        qmux.Device().ServiceUp(sim::DsdService::kServiceId);
        if (machine.PlugPresentUserDevices() != 1) return;
        plat::pnp::WaitIdle();
        ready = sim::PollOnPlatformClock(
            [&] { return qmux.Dsd().Requests(sim::DsdService::kIndicationRegister) == 1; });
    }
    ~HostAssistRig() {
        machine.Shutdown();
        wifi.reset();
        plat::winhttp::SetTrustedRoots({});
    }
};

// Milliseconds, as the goals are set; allocations per operation.
void ReportMs(benchmark::State& state, std::vector<double> ms, uint64_t allocationsBefore) {
    if (ms.empty()) return;
    const double operations = static_cast<double>(ms.size());
    std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    std::nth_element(ms.begin(), ms.begin() + ms.size() * 99 / 100, ms.end());
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["allocs/op"] = static_cast<double>(bench::HeapAllocations() - allocationsBefore) / operations;
}

void BM_HttpLastSegmentToResult(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    HostAssistRig rig;
    if (!rig.ready) {
        state.SkipWithError("the host-assist machinery did not start");
        return;
    }
    sim::HttpServer::Reply reply;
    reply.body = std::string(1000, 'r');
    rig.server.SetReply("/bench", reply);
    sim::DsdService::HttpSegment segment;
    segment.method = 1;
    segment.version = 2;
    segment.security = tls ? 6 : 0;
    segment.body = std::vector<std::uint8_t>(1000, 'q');
    segment.headers = {{"Host", std::string(tls ? "https" : "http") + "://127.0.0.1:" +
                                    std::to_string(tls ? rig.server.TlsPort() : rig.server.PlainPort())},
                       {"Path", "/bench"}};
    sim::DsdService& dsd = rig.qmux.Dsd();
    std::vector<double> ms;
    const uint64_t allocations = bench::HeapAllocations();
    std::uint16_t id = 0;
    for (auto _ : state) {
        segment.requestId = ++id;
        const std::size_t before = dsd.HttpResultCount();
        const auto start = Clock::now();
        dsd.SendHttpInfo(segment);
        while (dsd.HttpResultCount() == before) {
            if (Clock::now() - start > plat::clock::kHangGuard) {
                state.SkipWithError("no result");
                return;
            }
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const auto results = dsd.HttpResults();
    if (results.empty() || results.back().result != 0 || !results.back().body || results.back().body->size() != 1000)
        state.SkipWithError("the result is not a 1000-byte success");
    ReportMs(state, std::move(ms), allocations);
}
BENCHMARK(BM_HttpLastSegmentToResult)->ArgName("tls")->Arg(0)->Arg(1)->UseRealTime()->Iterations(200);

// 50 parameter changes of both families' interface rows: 100 notifications,
// 100 change jobs on the worker, 100 gatherings and 100 0x20 requests.
void BM_WifiChangeNotificationsDrained(benchmark::State& state) {
    HostAssistRig rig;
    if (!rig.ready) {
        state.SkipWithError("the host-assist machinery did not start");
        return;
    }
    sim::WifiNetwork::Connection home;
    home.unicast = {plat::network::V4(192, 168, 1, 20)};
    home.dns = {plat::network::V4(192, 168, 1, 1)};
    sim::DsdService& dsd = rig.qmux.Dsd();
    const std::size_t start = dsd.WlanReportCount();
    rig.wifi->Connect(home);
    if (!sim::PollOnPlatformClock([&] { return dsd.WlanReportCount() == start + 3; })) {
        state.SkipWithError("the connection was not reported");
        return;
    }
    std::vector<double> ms;
    std::size_t sends = 0;
    const uint64_t allocations = bench::HeapAllocations();
    for (auto _ : state) {
        const std::size_t before = dsd.WlanReportCount();
        const auto t0 = Clock::now();
        rig.wifi->Storm(50);
        while (dsd.WlanReportCount() < before + 100) {
            if (Clock::now() - t0 > plat::clock::kHangGuard) {
                state.SkipWithError("the notifications were not drained");
                return;
            }
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        sends += dsd.WlanReportCount() - before;
    }
    state.counters["0x20_sends/op"] = static_cast<double>(sends) / static_cast<double>(ms.size());
    ReportMs(state, std::move(ms), allocations);
}
BENCHMARK(BM_WifiChangeNotificationsDrained)->UseRealTime()->Iterations(20);

}  // namespace
