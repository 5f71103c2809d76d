// The GNSS driver's search of its pended requests: GpsFindPendingRequest
// finding the GET_FIXDATA of the last of 256 sessions pended in the device's
// PendingRequestQueue, so that each search takes the 255 others out and puts
// them back on its way. The driver runs on the simulated machine with its
// LOC service; the found request is completed and its session pends a new
// one at the tail between searches (not timed). Reports the median and 99th
// percentile of single searches and the heap allocations per search.
#include "../platform/pnp/tests/fake_bus.h"

#include <benchmark/benchmark.h>
#include <plat/clock.h>
#include <plat/pnp.h>
#include <sim/loc_service.h>
#include <sim/qmux_device.h>
#include <win32/windows.h>

#include "gnss_device.h"
#include "heap_count.h"
#include "ioctl.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace {

using Clock = std::chrono::steady_clock;
constexpr ULONG kSessions = 256;

// One pended GET_FIXDATA of a session, on the rig's handle.
struct Listener {
    ULONG session = 0;
    OVERLAPPED ov{};

    bool Pend(HANDLE device) {
        ResetEvent(ov.hEvent);
        DWORD bytes = 0;
        return !DeviceIoControl(device, IOCTL_GNSS_GET_FIXDATA, &session, sizeof session, nullptr, 0, &bytes, &ov) &&
               GetLastError() == ERROR_IO_PENDING;
    }
};

struct GnssRig {
    sim::QmuxDevice qmux{qmux::kDevicePath, 8};
    std::shared_ptr<sim::LocService> service = std::make_shared<sim::LocService>(qmux);
    HANDLE device = INVALID_HANDLE_VALUE;
    std::vector<Listener> listeners = std::vector<Listener>(kSessions);

    GnssRig() {
        qmux.AddService(service);
        plat::pnp::RegisterBuiltinDriver("gnsslink", DriverEntry, u"ROOT\\GNSS");
        plat::pnp::CreateNode(nullptr, "ROOT\\GNSS\\0", std::make_shared<FakeBus>(u"ROOT\\GNSS"));
        plat::pnp::WaitIdle();
        if (!plat::clock::PollUntil([] { return GpsDevice != nullptr && Fdo()->DevState == GpsDevReady; })) return;
        device = CreateFileW(u"\\\\.\\GnssDriver", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        for (ULONG i = 0; i < kSessions; ++i) {
            listeners[i].session = i;
            listeners[i].ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (device != INVALID_HANDLE_VALUE) listeners[i].Pend(device);
        }
    }
    ~GnssRig() {
        if (device != INVALID_HANDLE_VALUE) CloseHandle(device);  // cancels the listeners
        for (Listener& listener : listeners) {
            WaitForSingleObject(listener.ov.hEvent, INFINITE);
            CloseHandle(listener.ov.hEvent);
        }
        plat::clock::ScopedRate fast{100.0};  // through the shutdown's pauses
        plat::pnp::Shutdown();
        plat::pnp::ClearDrivers();
    }
    static FDO_DATA* Fdo() { return GnssGetFdoData(GpsDevice); }
    static ULONG Pended() {
        ULONG waiting = 0;
        WdfIoQueueGetState(Fdo()->PendingRequestQueue, &waiting, nullptr);
        return waiting;
    }
    bool AllPended() const {
        return plat::clock::PollUntil([] { return Pended() == kSessions; });
    }
};

void BM_GpsFindPendingRequestLastOf256(benchmark::State& state) {
    GnssRig rig;
    if (rig.device == INVALID_HANDLE_VALUE || !rig.AllPended()) {
        state.SkipWithError("the GNSS device did not come up with 256 pended GET_FIXDATA");
        return;
    }
    const WDFQUEUE queue = GnssRig::Fdo()->PendingRequestQueue;
    Listener& last = rig.listeners.back();
    std::vector<double> us;
    us.reserve(1 << 16);
    uint64_t allocations = 0;
    for (auto _ : state) {
        WDFREQUEST found = nullptr;
        const uint64_t heap = bench::HeapAllocations();
        const auto start = Clock::now();
        const NTSTATUS status = GpsFindPendingRequest(queue, IOCTL_GNSS_GET_FIXDATA, &found, &last.session);
        const auto end = Clock::now();
        allocations += bench::HeapAllocations() - heap;
        if (!NT_SUCCESS(status)) {
            state.SkipWithError("the last session's GET_FIXDATA was not found");
            break;
        }
        const double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        us.push_back(seconds * 1e6);
        WdfRequestComplete(found, STATUS_SUCCESS);
        WaitForSingleObject(last.ov.hEvent, INFINITE);
        if (!last.Pend(rig.device) || !rig.AllPended()) {
            state.SkipWithError("the session's next GET_FIXDATA did not pend");
            break;
        }
    }
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["allocs/op"] = static_cast<double>(allocations) / static_cast<double>(us.size());
}
BENCHMARK(BM_GpsFindPendingRequestLastOf256)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
