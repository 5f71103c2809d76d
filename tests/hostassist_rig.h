// The host-assist driver on the simulated machine: its device node, the
// machine's QMUX device with the DMS and DSD services, the Windows build in
// HKLM, the driver's INF version and the machine's network interfaces. The
// platform clock stands still and each test moves it to the driver's next
// timed wait, so retries of seconds run at once.
#pragma once

#include <plat/clock.h>
#include <plat/fault.h>
#include <plat/pnp.h>
#include <plat/pool.h>
#include <plat/registry.h>
#include <plat/trace.h>
#include <sim/qmux_services.h>
#include <wpp/trace.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modem_rig.h"

namespace hostassist_rig {

using e2e::WaitUntil;
using sim::DmsService;
using sim::DsdService;

struct MachineSetup {
    std::optional<std::uint32_t> wlanEnable = 1;
    bool wakeFromS0 = true;
    bool ubr = true;
    std::string driverVersion = "10.0.1.7";
    // Network\Interface<N> bodies, in order.
    std::vector<std::string> interfaces = {
        "\"IfType\"=dword:00000047\n\"PhysicalMedium\"=dword:00000009\n\"MacAddress\"=\"02-1A-2B-3C-4D-5E\"\n"};
};

inline std::string ConfigText(const MachineSetup& s) {
    std::string text = "Windows Registry Editor Version 5.00\n\n"
                       "[HKEY_LOCAL_MACHINE\\SIMULATION\\UserDevice0]\n\"HardwareId\"=\"ROOT\\\\HOSTASSIST\"\n";
    if (!s.wakeFromS0) text += "\"WakeFromS0\"=dword:00000000\n";
    text += "\n[HKEY_LOCAL_MACHINE\\SIMULATION\\UserDevice0\\Driver Parameters]\n";
    if (s.wlanEnable) {
        char line[48];
        std::snprintf(line, sizeof line, "\"WlanEnable\"=dword:%08x\n", *s.wlanEnable);
        text += line;
    }
    text += "\n[HKEY_LOCAL_MACHINE\\SIMULATION\\Drivers\\hostassist]\n\"DriverVersion\"=\"" + s.driverVersion + "\"\n\n";
    text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n\"CurrentBuildNumber\"=\"22631\"\n";
    if (s.ubr) text += "\"UBR\"=dword:00000b2d\n";
    for (std::size_t n = 0; n < s.interfaces.size(); ++n)
        text += "\n[HKEY_LOCAL_MACHINE\\SIMULATION\\Network\\Interface" + std::to_string(n) + "]\n" + s.interfaces[n];
    return text;
}

class HostAssistTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::fault::Take();
        plat::registry::Clear();
        baseline_ = plat::pool::Total();
        token_ = plat::trace::Subscribe([this](const plat::trace::Line& line) {
            if (line.provider != "hostassist") return;
            std::lock_guard l(linesLock_);
            lines_.push_back(line.text);
        });
    }

    void TearDown() override {
        machine_.Shutdown();
        plat::trace::Unsubscribe(token_);
        EXPECT_EQ(plat::pnp::LoadedDriverCount(), 0u);
        EXPECT_EQ(plat::pool::Total().allocations, baseline_.allocations) << plat::pool::Report();
        EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
        EXPECT_EQ(Dms().ViolationTexts(), std::vector<std::string>{});
        EXPECT_EQ(Dsd().ViolationTexts(), std::vector<std::string>{});
    }

    // The machine with the services that are up, and the device plugged.
    void Start(const MachineSetup& setup, bool dmsUp = true, bool dsdUp = true,
               const std::function<void()>& beforePlug = {}) {
        plat::registry::Clear();
        ASSERT_EQ(machine_.LoadConfigText(ConfigText(setup)), "");
        if (beforePlug) beforePlug();
        ASSERT_EQ(machine_.RegisterDriverModules(MH_DRIVER_DIR), sim::KnownDriverModules().size());
        for (const auto& [id, up] : {std::pair{DmsService::kServiceId, dmsUp}, std::pair{DsdService::kServiceId, dsdUp}})
            if (up && !qmux_.Device().IsUp(id)) qmux_.Device().ServiceUp(id);
        ASSERT_EQ(machine_.PlugPresentUserDevices(), 1u);
        plat::pnp::WaitIdle();
        node_ = machine_.UserDevices().at(0);
        ASSERT_TRUE(plat::pnp::IsStarted(node_)) << PlatStatusName(plat::pnp::LastStartStatus(node_));
    }

    // The start job has sent what it sends and opened its DSD client.
    bool Started() {
        return WaitUntil([&] { return Traced("start job done") == 1; });
    }

    // Started, then idle (10 ms without I/O): the device leaves D0 armed for wake.
    void StartAndIdle() {
        Start(MachineSetup{});
        ASSERT_TRUE(Started());
        plat::clock::AdvanceMs(10);
        ASSERT_TRUE(WaitUntil([&] { return plat::pnp::PowerState(node_) != PowerDeviceD0; }));
        plat::pnp::WaitIdle();
    }

    unsigned Traced(const std::string& text) {
        std::lock_guard l(linesLock_);
        return static_cast<unsigned>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }

    // Moves the clock to the earliest timed wait once `waiters` are in place
    // and none of them is one that is due already (on its way out).
    void JumpToNextWait(std::size_t waiters = 1) {
        ASSERT_TRUE(WaitUntil([=] {
            return plat::clock::TimedWaiters() >= waiters && plat::clock::EarliestWaiterDeadline() > plat::clock::Now();
        }));
        const std::int64_t due = plat::clock::EarliestWaiterDeadline();
        if (due > plat::clock::Now()) plat::clock::Advance(due - plat::clock::Now());
    }

    DmsService& Dms() { return qmux_.Dms(); }
    DsdService& Dsd() { return qmux_.Dsd(); }

    plat::clock::ScopedRate frozen_{0.0};
    sim::QmuxServices qmux_;
    sim::Machine machine_;
    plat::pnp::Node* node_ = nullptr;
    plat::pool::TagUsage baseline_;
    int token_ = 0;
    std::mutex linesLock_;
    std::vector<std::string> lines_;
};

}  // namespace hostassist_rig
