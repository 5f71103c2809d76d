// A simulated machine with the bus driver linked in, and the checks every
// machine-level test ends with: nothing of the driver left behind.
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
#include <sim/machine.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace mhitest {

// Polls `condition` for up to `realTimeout` of real time.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds realTimeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + realTimeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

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
        plat::registry::Clear();  // hardware keys of earlier tests' modems
        baseline_ = plat::pool::Total();
        plat::pnp::RegisterBuiltinDriver("ModemBus", DriverEntry, u"PCI\\VEN_1FA5&DEV_");
    }

    void TearDown() override {
        machine_.Shutdown();
        EXPECT_EQ(plat::pool::Usage(MHI_POOL_TAG).allocations, 0u) << plat::pool::Report();
        EXPECT_EQ(plat::pool::Total().allocations, baseline_.allocations) << plat::pool::Report();
        EXPECT_EQ(plat::pool::Total().bytes, baseline_.bytes);
        EXPECT_EQ(plat::mmio::LiveMappings(), 0u);
        EXPECT_EQ(plat::dma::LiveMappings(), 0u);
        const auto faults = plat::fault::Take();
        EXPECT_TRUE(faults.empty()) << faults.front();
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

    plat::clock::ScopedRate rate_{kClockRate};
    sim::Machine machine_;
    plat::pool::TagUsage baseline_;
};

}  // namespace mhitest
