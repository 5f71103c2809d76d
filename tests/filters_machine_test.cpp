// The channel filters as the main program runs them with
// config/machine-filters.reg: the driver modules loaded from disk, the
// simulated function driver on the QMUX child above the message pipe filter
// and the MBIM/QMAP filter, the modem answering QMI on 14/15, MBIM on 12/13
// and looping QMAP on 100/105; then mission mode lost and regained.
#include "mbim_machine.h"

#include <ctlpipe/ctlpipe.h>
#include <plat/devices.h>
#include <plat/text.h>
#include <qmuxfunction.h>
#include <sim/mhi_functions.h>
#include <sim/platform_wait.h>
#include <sim/qmi_function.h>
#include <sim/qmux_protocol.h>
#include <sim/qmux_services.h>

namespace {

class FiltersMachineTest : public MbimMachineTest {
protected:
    void SetUp() override {
        MbimMachineTest::SetUp();
        machine_.SetRegisterModelFactory([this](sim::PciFunction& function) {
            modem_ = std::make_shared<sim::MhiModem>(function);
            channels_ = std::make_unique<sim::MhiChannelEngine>(*modem_);
            boot_ = std::make_unique<sim::MhiBoot>(*modem_, bootBehaviour_);
            mbim_ = std::make_shared<sim::MbimFunction>(*modem_, *channels_);
            channels_->SetFunction(sim::MbimFunction::kOutChannel, mbim_);
            channels_->SetFunction(sim::QmiFunction::kOutChannel, qmi_);
            channels_->SetFunction(100, std::make_shared<sim::LoopbackFunction>(101));
            channels_->SetFunction(105, std::make_shared<sim::LoopbackFunction>(106));
            return modem_;
        });
        ASSERT_EQ(machine_.LoadConfig(std::string(MH_CONFIG_DIR) + "/machine-filters.reg"), "");
        ASSERT_GE(machine_.RegisterDriverModules(MH_DRIVER_DIR), 4u);
        ASSERT_EQ(machine_.PlugPresentModems(), 1u);
        ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Child() != nullptr && Report().DeviceReady > 0; }));
    }
    void TearDown() override {
        MbimMachineTest::TearDown();
        qmi_->Forget();
    }

    plat::pnp::Node* Child() {
        for (plat::pnp::Node* child : plat::pnp::Children(machine_.Modems().at(0)->Node()))
            if (plat::pnp::IsStarted(child) && plat::pnp::InstancePath(child).find("\\QMUX\\") != std::string::npos)
                return child;
        return nullptr;
    }
    QMUXFN_REPORT Report() {
        QMUXFN_REPORT report = {};
        size_t information = 0;
        plat::pnp::SendIoControl(Child(), IOCTL_QMUXFN_REPORT, nullptr, 0, &report, sizeof(report), &information);
        return report;
    }

    plat::clock::ScopedRate rate_{10.0};
    sim::QmuxServices qmux_;
    std::shared_ptr<sim::QmiFunction> qmi_ = std::make_shared<sim::QmiFunction>(qmux::kDevicePath);
};

TEST_F(FiltersMachineTest, TheDriverAboveTalksQmiMbimAndQmapThroughTheFilters) {
    EXPECT_EQ(plat::pnp::StackText(plat::pnp::Stack(Child())),
              "ModemBus (PDO) > wwanfilter (lower filter) > ctlpipe (lower filter) > qmuxfunction");
    ASSERT_TRUE(sim::PollOnPlatformClock([&] {
        const QMUXFN_REPORT r = Report();
        return r.ClientIdsReleased == 1 && r.MbimOpenDoneStatus == 0 && r.QmapCompletions[1] == 1;
    }));
    const QMUXFN_REPORT r = Report();
    EXPECT_TRUE(r.HoldInterface && r.MbimInterface && r.QmapInterface);
    EXPECT_EQ(r.Registrations, 1u);
    EXPECT_EQ(r.VersionAnswers, 1u);
    EXPECT_EQ(r.ServicesListed, 6u);  // the control service and the location, DMS, DSD, NAS and COEX services
    EXPECT_EQ(r.ClientIdsAllocated, 1u);
    EXPECT_EQ(r.QmapCompletions[0], 1u);
    EXPECT_EQ(r.QmapCookieMismatches, 0u);
    // 105 comes back on 106; the modem coalesces data into 104 with a tag when asked.
    EXPECT_TRUE(sim::PollOnPlatformClock([&] { return Report().QmapCompletions[3] == 1; }));
    channels_->Deliver(104, std::vector<std::uint8_t>(256, 0x3C), 0x2A);
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Report().QmapCompletions[4] == 1; }));
    EXPECT_EQ(Report().QmapRscExtra, 0x2Au);
    EXPECT_EQ(qmi_->GetCounters().violations, 0u);

    // A program reaches the pipe through the driver above, but may not register.
    std::shared_ptr<plat::devices::File> file;
    const auto interfaces = plat::pnp::DeviceInterfaces(GUID_DEVINTERFACE_CTLPIPE);
    ASSERT_EQ(interfaces.size(), 1u);
    ASSERT_EQ(plat::devices::Open(plat::text::ToUtf8(interfaces[0]), 0, 0, &file), STATUS_SUCCESS);
    auto request = std::make_shared<plat::devices::Request>(plat::devices::Major::DeviceControl,
                                                            IOCTL_CTLPIPE_REGISTER_EVENTS,
                                                            std::vector<std::uint8_t>(sizeof(CTLPIPE_EVENTS), 1), 0);
    file->Dispatch(request);
    request->Wait();
    EXPECT_EQ(request->Status(), STATUS_ACCESS_DENIED);
    file->Cleanup();
    file->Close();
}

TEST_F(FiltersMachineTest, MissionModeLostAndRegainedDropsTheRegistrationAndTheDriverAboveRegistersAgain) {
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Report().ClientIdsReleased == 1; }));
    modem_->RaiseSysErr(sim::SysErrReport::StateEvent);
    ASSERT_TRUE(sim::PollOnPlatformClock([&] {
        const QMUXFN_REPORT r = Report();
        return r.DeviceNotReady == 1 && r.DeviceReady == 2 && r.VersionAnswers == 2;
    }));
    const QMUXFN_REPORT r = Report();
    EXPECT_EQ(r.Registrations, 2u);
    EXPECT_GE(r.QmapOtherStates, 1u);
    EXPECT_GE(r.QmapMissionModeStates, 1u);
    EXPECT_EQ(qmi_->GetCounters().violations, 0u);
}

}  // namespace
