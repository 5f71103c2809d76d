// The LOC client on the simulated location service: a request to its generic
// response, and a satellite report from the service's write to the client's
// event callback with the decoded 10328-byte structure. Each reports the
// median and 99th percentile of single operations and the heap allocations
// of the whole process per operation (the service's and the client's).
#include <benchmark/benchmark.h>
#include <loc_api_v02_client.h>
#include <sim/loc_service.h>
#include <sim/qmux_device.h>

#include "heap_count.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct LocRig {
    sim::QmuxDevice device;
    std::shared_ptr<sim::LocService> service = std::make_shared<sim::LocService>(device);
    int owner = 0;
    locClientHandleType handle = nullptr;
    std::atomic<uint64_t> events{0};
    std::atomic<uint32_t> satellites{0};

    static void OnEvent(locClientHandleType, uint32_t, const void* payload, void* cookie) {
        auto* rig = static_cast<LocRig*>(cookie);
        rig->satellites.store(static_cast<const QMI_LOC_EVENT_GNSS_SV_INFO_IND_MSG*>(payload)->sv_list_len,
                              std::memory_order_relaxed);
        rig->events.fetch_add(1, std::memory_order_release);
    }
    static void OnResponse(locClientHandleType, uint32_t, const void*, void*) {}

    explicit LocRig(uint64_t mask) {
        device.AddService(service);
        qmux_xport_register(&owner);
        static const locClientCallbacksType callbacks = {sizeof callbacks, OnEvent, OnResponse, nullptr};
        if (locClientOpen(mask, &callbacks, &handle, this) != LOC_CLIENT_SUCCESS) handle = nullptr;
    }
    ~LocRig() {
        locClientClose(&handle);
        qmux_xport_unregister();
    }
};

void Report(benchmark::State& state, std::vector<double>& us, uint64_t allocations) {
    if (us.empty()) return;
    state.counters["allocs/op"] =
        static_cast<double>(bench::HeapAllocations() - allocations) / static_cast<double>(us.size());
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}

double Micros(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

// REG_EVENTS is answered by the generic response alone.
void BM_LocClientSendReq(benchmark::State& state) {
    LocRig rig(QMI_LOC_EVENT_MASK_POSITION_REPORT);
    if (rig.handle == nullptr) {
        state.SkipWithError("open failed");
        return;
    }
    QMI_LOC_REG_EVENTS_REQ_MSG req{};
    req.event_reg_mask = QMI_LOC_EVENT_MASK_POSITION_REPORT;
    std::vector<double> us;
    us.reserve(1 << 20);
    const uint64_t allocations = bench::HeapAllocations();
    for (auto _ : state) {
        const auto start = Clock::now();
        if (locClientSendReq(rig.handle, QMI_LOC_REG_EVENTS, &req) != LOC_CLIENT_SUCCESS) {
            state.SkipWithError("request failed");
            break;
        }
        us.push_back(Micros(start, Clock::now()));
    }
    Report(state, us, allocations);
}
BENCHMARK(BM_LocClientSendReq)->UseRealTime();

// A satellite report of 32 satellites, from the service's write to the event callback.
void BM_LocSatelliteReportToCallback(benchmark::State& state) {
    LocRig rig(QMI_LOC_EVENT_MASK_GNSS_SV_INFO);
    if (rig.handle == nullptr) {
        state.SkipWithError("open failed");
        return;
    }
    sim::LocFix fix;
    fix.satellites = 32;
    rig.service->SetFix(fix);
    std::vector<double> us;
    us.reserve(1 << 20);
    const uint64_t allocations = bench::HeapAllocations();
    for (auto _ : state) {
        const uint64_t before = rig.events.load(std::memory_order_acquire);
        const auto start = Clock::now();
        if (rig.service->SendSatelliteReport() != 1) {
            state.SkipWithError("no client for the report");
            break;
        }
        while (rig.events.load(std::memory_order_acquire) == before) {
        }
        us.push_back(Micros(start, Clock::now()));
    }
    if (rig.satellites.load() != fix.satellites) state.SkipWithError("the report decoded wrong");
    Report(state, us, allocations);
}
BENCHMARK(BM_LocSatelliteReportToCallback)->UseRealTime();

}  // namespace
