// The GNSS driver on a device node of the test program, with the simulated
// QMUX device and its location service; the platform clock stands still
// unless a test moves it.
#pragma once

#include "../../platform/pnp/tests/fake_bus.h"

#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/fault.h>
#include <plat/pnp.h>
#include <plat/registry.h>
#include <plat/trace.h>
#include <sim/loc_service.h>
#include <sim/qmux_device.h>
#include <win32/windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_table.h"
#include "gnss_device.h"
#include "gnss_power.h"
#include "ioctl.h"
#include "services.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace gnss_test {

constexpr const char* kInstance = "ROOT\\GNSS\\0";

// The driver's trace lines, for what only they tell (attempts, order).
class TraceLog {
public:
    TraceLog() {
        token_ = plat::trace::Subscribe([this](const plat::trace::Line& line) {
            if (line.provider != "gnsslink") return;
            {
                std::lock_guard l(m_);
                lines_.push_back(line.text);
            }
            cv_.notify_all();
        });
    }
    ~TraceLog() { plat::trace::Unsubscribe(token_); }
    size_t Count(const std::string& part) {
        std::lock_guard l(m_);
        size_t n = 0;
        for (const auto& line : lines_) n += line.find(part) != std::string::npos;
        return n;
    }
    // The lines holding any of `parts`, in order.
    std::vector<std::string> Matching(const std::vector<std::string>& parts) {
        std::lock_guard l(m_);
        std::vector<std::string> out;
        for (const auto& line : lines_)
            for (const auto& part : parts)
                if (line.find(part) != std::string::npos) {
                    out.push_back(part);
                    break;
                }
        return out;
    }

private:
    int token_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

class GnssRig : public testing::Test {
protected:
    void SetUp() override {
        plat::fault::Take();
        ASSERT_EQ(qmux.RegistrationStatus(), STATUS_SUCCESS);
        plat::pnp::RegisterBuiltinDriver("gnsslink", DriverEntry, u"ROOT\\GNSS");
    }

    void TearDown() override {
        Shutdown();
        plat::pnp::ClearDrivers();
        EXPECT_EQ(service->ViolationTexts(), std::vector<std::string>{});
        EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
        plat::registry::Clear();
    }

    // The LOC service is there from the start.
    void ServiceUp() { qmux.AddService(service); }

    // A REG_SZ tuning value in the driver's part of the hardware key.
    static void SetTuning(const std::string& name, const std::u16string& text, const std::string& subKey = "") {
        std::string key = plat::registry::HardwareKeyPath(kInstance) + "\\gnsslink";
        if (!subKey.empty()) key += "\\" + subKey;
        plat::registry::SetValue(key, name, plat::registry::Value::String(text));
    }
    static void SetDriverDword(const std::string& name, ULONG value) {
        plat::registry::SetValue(plat::registry::SoftwareKeyPath(kInstance), name, plat::registry::Value::Dword(value));
    }

    void Start() {
        node = plat::pnp::CreateNode(nullptr, kInstance, std::make_shared<FakeBus>(u"ROOT\\GNSS"));
        plat::pnp::WaitIdle();
    }
    // Runs `operation` (a PnP or power operation waited for) on a thread of
    // its own while the clock is run through the driver's pauses.
    void WithClock(const std::function<void()>& operation) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            operation();
            done = true;
        });
        RunClockUntil([&] { return done.load(); });
        t.join();
    }
    // The machine's removal of every node.
    void Shutdown() { WithClock(plat::pnp::Shutdown); }
    static FDO_DATA* Fdo() { return GpsDevice != nullptr ? GnssGetFdoData(GpsDevice) : nullptr; }

    // Polls what the framework's threads bring about; the clock stands
    // still, so the real-time limit is only a hang guard.
    static bool Eventually(const std::function<bool()>& done) {
        const auto guard = std::chrono::steady_clock::now() + plat::clock::kHangGuard;
        while (!done()) {
            if (std::chrono::steady_clock::now() > guard) return false;
            std::this_thread::yield();
        }
        return true;
    }
    bool WaitDevState(ULONG state) {
        return Eventually([&] { return Fdo() != nullptr && Fdo()->DevState == state; });
    }
    // Each time a thread waits on a platform deadline, the clock jumps to
    // it, until `done`; returns the platform milliseconds that passed.
    int64_t RunClockUntil(const std::function<bool()>& done) {
        const int64_t start = plat::clock::Now();
        const auto guard = std::chrono::steady_clock::now() + plat::clock::kHangGuard;
        // A jump waits until the waiters stayed the same for a while, so
        // that answers already on their way are not overtaken by it.
        int64_t seen = 0;
        int steady = 0;
        while (!done() && std::chrono::steady_clock::now() < guard) {
            const int64_t deadline = plat::clock::EarliestWaiterDeadline();
            steady = deadline == seen ? steady + 1 : 0;
            seen = deadline;
            if (deadline > plat::clock::Now() && steady >= kSteadyRounds) {
                plat::clock::Advance(deadline - plat::clock::Now());
                steady = 0;
            } else {
                std::this_thread::yield();
            }
        }
        return (plat::clock::Now() - start) / 10000;
    }

    HANDLE Open() {
        return CreateFileW(u"\\\\.\\GnssDriver", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    }

    static constexpr int kSteadyRounds = 200;
    plat::clock::ScopedRate frozen_{0.0};
    sim::QmuxDevice qmux{qmux::kDevicePath, 8};
    std::shared_ptr<sim::LocService> service = std::make_shared<sim::LocService>(qmux);
    plat::pnp::Node* node = nullptr;
    TraceLog trace;
};

}  // namespace gnss_test
