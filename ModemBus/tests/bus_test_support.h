// A simulated machine with the bus driver linked in, and the checks every
// machine-level test ends with: nothing of the driver left behind, and no
// host protocol violation the modem saw.
#pragma once

#include "MhiDevice.h"
#include "MhiDriver.h"
#include "src/MhiOS.h"

#include <plat/clock.h>
#include <plat/dma.h>
#include <plat/fault.h>
#include <plat/mmio.h>
#include <plat/pnp.h>
#include <plat/pool.h>
#include <plat/registry.h>
#include <plat/trace.h>
#include <sim/machine.h>
#include <sim/mhi_modem.h>
#include <sim/platform_wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mhitest {

// Polls `condition` on the platform clock.
inline bool WaitUntil(const std::function<bool()>& condition) { return sim::PollOnPlatformClock(condition); }

constexpr std::int64_t kForeverMs = 24LL * 3600 * 1000;  // a poll's platform limit, never reached

// Jumps the platform clock to the earliest deadline a thread is blocked on,
// again and again, until `done` holds. Only for waits nothing else is working
// against (polls of the modem): a jump ends any timed wait at once. False
// once the hang guard runs out (real time: the jumps make platform time).
inline bool AdvanceUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + plat::clock::kHangGuard;
    const auto jumpable = [] { return plat::clock::EarliestWaiterDeadline() > plat::clock::Now(); };
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Until a thread waits for a later deadline (the poll ends as it
        // starts waiting) or `done` holds.
        if (!plat::clock::PollUntil([&] { return jumpable() || done(); }, kForeverMs)) return false;
        const std::int64_t due = plat::clock::EarliestWaiterDeadline();
        const std::int64_t now = plat::clock::Now();
        if (due > now) plat::clock::Advance(due - now);
    }
    return true;
}

// Platform uptime `ms` from now, for AdvanceUntil.
inline std::function<bool()> UptimeReaches(std::int64_t ms) {
    const std::int64_t until = plat::clock::Uptime() + ms * 10000;
    return [until] { return plat::clock::Uptime() >= until; };
}

// Runs `operation` (a PnP call that waits for the driver) on its own thread,
// jumping the clock until `done` holds; then lets it finish in real time.
inline bool AdvanceWhile(const std::function<void()>& operation, const std::function<bool()>& done) {
    std::atomic<bool> finished{false};
    std::thread runner([&] {
        operation();
        finished = true;
    });
    const bool reached = AdvanceUntil([&] { return finished.load() || done(); });
    runner.join();
    return reached;
}

// Captures the bus driver's trace lines, every level.
class TraceCapture {
public:
    TraceCapture()
        : token_(plat::trace::Subscribe([this](const plat::trace::Line& line) {
              if (line.provider != "ModemBus") return;
              std::lock_guard lock(mutex_);
              lines_.push_back(line.text);
          })) {}
    ~TraceCapture() { plat::trace::Unsubscribe(token_); }
    bool Contains(const std::string& part) { return Find(part, 0) != kNone; }
    // Whether each part appears, in this order (each after the line of the one before).
    bool InOrder(std::initializer_list<std::string> parts) {
        size_t from = 0;
        for (const std::string& part : parts) {
            from = Find(part, from);
            if (from == kNone) return false;
            ++from;
        }
        return true;
    }

    std::string Text() {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const std::string& line : lines_) text += line + "\n";
        return text;
    }

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);
    size_t Find(const std::string& part, size_t from) {
        std::lock_guard lock(mutex_);
        for (size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].find(part) != std::string::npos) return i;
        return kNone;
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
    int token_;
};

inline ULONG InstanceCount() {
    ULONG count = 0;
    MhiGetInstanceCount(&count);
    return count;
}

inline sim::ModemDescription Modem(USHORT deviceId) {
    sim::ModemDescription description;
    description.deviceId = deviceId;
    return description;
}

class BusMachineTest : public ::testing::Test {
protected:
    // Platform time runs three times faster: the driver's 2 s and 3 s waits
    // take about a second, and a loaded machine's scheduling delays stay far
    // below the half second between the silence cases.
    static constexpr double kClockRate = 3.0;

    void SetUp() override {
        plat::fault::Take();
        sim::TakeHostViolations();
        plat::registry::Clear();  // hardware keys of earlier tests' modems
        baseline_ = plat::pool::Total();
        plat::pnp::RegisterBuiltinDriver("ModemBus", DriverEntry, u"PCI\\VEN_1FA5&DEV_");
        machine_.SetRegisterModelFactory([this](sim::PciFunction& function) {
            auto modem = std::make_shared<sim::MhiModem>(function, behaviour_);
            if (configure_) configure_(*modem);
            modem_ = modem;
            return modem;
        });
    }

    void TearDown() override {
        // The modem answers until its driver is gone (M3 at D0 exit), then stops
        // before its PCI function goes: no interrupt after that.
        for (sim::PciFunction* modem : machine_.Modems())
            if (Started(modem)) RemoveAndWait(modem);
        for (sim::PciFunction* modem : machine_.Modems())
            if (auto model = std::dynamic_pointer_cast<sim::MhiDevice>(modem->Registers())) model->Stop();
        machine_.Shutdown();
        EXPECT_EQ(plat::pool::Usage(MHI_POOL_TAG).allocations, 0u) << plat::pool::Report();
        EXPECT_EQ(plat::pool::Total().allocations, baseline_.allocations) << plat::pool::Report();
        EXPECT_EQ(plat::pool::Total().bytes, baseline_.bytes);
        EXPECT_EQ(plat::mmio::LiveMappings(), 0u);
        EXPECT_EQ(plat::dma::LiveMappings(), 0u);
        const auto faults = plat::fault::Take();
        EXPECT_TRUE(faults.empty()) << faults.front();
        EXPECT_EQ(sim::TakeHostViolationReport(), "");  // a test that breaks the protocol takes its own
    }

    sim::PciFunction* PlugAndWait(const sim::ModemDescription& description) {
        sim::PciFunction* modem = machine_.PlugModem(description);
        plat::pnp::WaitIdle();
        return modem;
    }

    void RemoveAndWait(sim::PciFunction* modem) {
        machine_.RemoveModem(*modem);
        plat::pnp::WaitIdle();
    }

    static bool Started(sim::PciFunction* modem) { return plat::pnp::IsStarted(modem->Node()); }

    // The instance registered under `index` and its device's context.
    static PMHI_INSTANCE Instance(ULONG index) { return MhiGlobals.Instances[index]; }
    static PDEVICE_CONTEXT Context(ULONG index) {
        PMHI_INSTANCE instance = Instance(index);
        return instance == nullptr ? nullptr : MhiGetDeviceContext(instance->Device);
    }

    // The modem of the next plug (READY at power-on, resets acknowledged at once) and the last one plugged.
    sim::MhiModemBehaviour behaviour_{.readyAfterMs = 0, .resetAckAfterMs = 0};
    std::shared_ptr<sim::MhiModem> Model() { return modem_.lock(); }
    std::function<void(sim::MhiModem&)> configure_;  // applied to each new modem

    plat::clock::ScopedRate rate_{kClockRate};
    std::weak_ptr<sim::MhiModem> modem_;
    sim::Machine machine_;
    plat::pool::TagUsage baseline_;
};

}  // namespace mhitest
