// Two user-mode driver modules, each with its own copy of the QMI client
// stack, on one QMUX device: one of them goes (its clients released and its
// transport unregistered) while the other's client keeps working.
#include <plat/clock.h>
#include <plat/fault.h>
#include <plat/pnp.h>
#include <plat/registry.h>
#include <plat/trace.h>
#include <sim/qmux_services.h>
#include <sim/user_device.h>
#include <wpp/trace.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "modem_rig.h"

namespace {

using e2e::WaitUntil;

plat::pnp::Node* PlugProbe(const char* name, const char16_t* hardwareId) {
    sim::UserDeviceDescription d;
    d.name = name;
    d.hardwareId = hardwareId;
    return plat::pnp::CreateNode(nullptr, sim::UserDeviceInstancePath(d, 0), std::make_shared<sim::UserDeviceBus>(d));
}

TEST(QmiModulesTest, EachModuleKeepsItsOwnTransport) {
    plat::clock::ScopedRate frozen{0.0};  // the probes' sessions report only when the clock is moved
    plat::fault::Take();
    plat::registry::Clear();
    const std::filesystem::path copy =
        std::filesystem::temp_directory_path() / ("locprobe_b_" + std::to_string(getpid()) + ".sys.so");
    std::filesystem::copy_file(MH_DRIVER_DIR "/locprobe.sys.so", copy,
                               std::filesystem::copy_options::overwrite_existing);
    plat::pnp::RegisterDriver({"locprobe", MH_DRIVER_DIR "/locprobe.sys.so", u"ROOT\\LOCPROBE"});
    plat::pnp::RegisterDriver({"locprobeb", copy.string(), u"ROOT\\LOCPROBEB"});

    std::mutex m;
    std::vector<std::string> errors;
    const int token = plat::trace::Subscribe(
        [&](const plat::trace::Line& line) {
            std::lock_guard l(m);
            errors.push_back(line.provider + ": " + line.text);
        },
        TRACE_LEVEL_ERROR);

    {
        sim::QmuxServices qmux;
        qmux.Device().ServiceUp(sim::LocService::kServiceId);
        sim::LocService& location = qmux.Location();
        plat::pnp::Node* a = PlugProbe("ProbeA", u"ROOT\\LOCPROBE");
        plat::pnp::Node* b = PlugProbe("ProbeB", u"ROOT\\LOCPROBEB");
        ASSERT_TRUE(WaitUntil([&] { return location.Sessions() == 2; }));

        plat::pnp::RemoveNode(a);  // releases its client, then unregisters its transport
        plat::pnp::WaitIdle();
        EXPECT_TRUE(plat::pnp::IsRemoved(a));
        EXPECT_EQ(location.Clients().size(), 1u);

        plat::clock::AdvanceMs(1000);  // B's session reports
        ASSERT_TRUE(WaitUntil([&] { return location.EventsSent(0x24) == 1 && location.Clients().empty(); }));
        EXPECT_EQ(location.Requests(0x23), 2u);  // both sessions stopped by their clients
        plat::pnp::RemoveNode(b);
        plat::pnp::WaitIdle();
        EXPECT_EQ(location.ViolationTexts(), std::vector<std::string>{});
    }
    plat::pnp::Shutdown();
    plat::pnp::ClearDrivers();
    plat::trace::Unsubscribe(token);
    std::filesystem::remove(copy);
    EXPECT_EQ(errors, std::vector<std::string>{});
    EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
}

}  // namespace
