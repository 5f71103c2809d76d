// The coexistence driver on the simulated machine: a NAS system-information
// indication written by the service, to the serving network at both Wi-Fi
// interfaces (0x81802C00 to type 1, then to type 2, each opening and
// closing its target on the QMI client stack's thread). Reports the median
// and 99th percentile and the process's heap allocations per indication.
#include <benchmark/benchmark.h>
#include <plat/pnp.h>
#include <plat/registry.h>
#include <sim/machine.h>
#include <sim/platform_wait.h>
#include <sim/qmux_services.h>
#include <sim/wifi_coex_controls.h>
#include <sim/wifi_driver.h>

#include "heap_count.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Brings the driver up until both interfaces have received their first serving network, and counts
// those records in plmns, which the benchmark then watches. Members are destroyed in reverse, so
// qmux outlives the machine.
struct CoexRig {
    sim::QmuxServices qmux;
    sim::Machine machine;
    std::shared_ptr<sim::WifiCoexControls> controls = std::make_shared<sim::WifiCoexControls>();
    std::unique_ptr<sim::WifiDriver> wifi;
    std::atomic<std::uint64_t> plmns{0};
    bool ready = false;

    CoexRig() {
        // The registry is shared by the whole process, so it is emptied before this configuration
        // is loaded.
        plat::registry::Clear();
        if (!machine
                 .LoadConfigText("Windows Registry Editor Version 5.00\n\n"
                                 "[HKEY_LOCAL_MACHINE\\SIMULATION\\UserDevice0]\n"
                                 "\"HardwareId\"=\"ROOT\\\\RADIOCOORD\"\n")
                 .empty())
            return;
        machine.RegisterDriverModules(MH_DRIVER_DIR);
        qmux.Device().ServiceUp(sim::NasService::kServiceId);
        qmux.Device().ServiceUp(sim::CoexService::kServiceId);
        // Installed before the Wi-Fi driver starts, so the records sent during start-up are
        // counted too. The release increment pairs with the benchmark's acquire loads.
        controls->OnRecord([this](const sim::WifiCoexControls::Record& r) {
            if (r.code == sim::kWifiIoctlServingPlmn) plmns.fetch_add(1, std::memory_order_release);
        });
        wifi = std::make_unique<sim::WifiDriver>(sim::WifiDriverDescription{.present = true});
        wifi->Attach(controls);
        wifi->Start();
        machine.PlugPresentUserDevices();
        plat::pnp::WaitIdle();
        // Waiting for the first pair keeps it from being mistaken for the answer to the first
        // measured indication.
        ready = sim::PollOnPlatformClock(
            [&] { return qmux.Nas().Requests(sim::NasService::kReportMask) == 1 && plmns.load() == 2; });
    }
    ~CoexRig() {
        // The callback captures this, so it is removed last, once the machine and the Wi-Fi driver
        // are gone.
        machine.Shutdown();
        wifi.reset();
        controls->OnRecord(nullptr);
    }
};

void BM_NasIndicationToBothWifiInterfaces(benchmark::State& state) {
    CoexRig rig;
    if (!rig.ready) {
        state.SkipWithError("the driver did not start");
        return;
    }
    // The two systems differ in their last code and are sent in turn, so consecutive indications
    // never carry the same one.
    const sim::NasServingSystem serving[2] = {{{{sim::NasServingSystem::Kind::Lte, {1, "262", "01"}}}},
                                              {{{sim::NasServingSystem::Kind::Lte, {1, "262", "02"}}}}};
    std::vector<double> us;
    // Reserved before the allocation count is taken, so the first 65536 samples add no allocations
    // of their own.
    us.reserve(1 << 16);
    const std::uint64_t allocations = bench::HeapAllocations();
    std::size_t n = 0;
    for (auto _ : state) {
        // Read before sending, because the records may arrive before SendSysInfo returns. From a
        // count of 2, the loop below ends at 4.
        const std::uint64_t before = rig.plmns.load(std::memory_order_acquire);
        const auto start = Clock::now();
        if (rig.qmux.Nas().SendSysInfo(serving[n++ & 1]) != 1) {
            state.SkipWithError("no NAS client");
            break;
        }
        while (rig.plmns.load(std::memory_order_acquire) < before + 2) {
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (us.empty()) return;
    state.counters["allocs/op"] =
        static_cast<double>(bench::HeapAllocations() - allocations) / static_cast<double>(us.size());
    std::sort(us.begin(), us.end());
    // With 200 samples these are the sorted elements 100 and 198.
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_NasIndicationToBothWifiInterfaces)->UseRealTime();

}  // namespace
