// A simulated machine whose modem boots on its own, answers MBIM on
// channels 12/13, QMAP on 100/101 and flow control on 105/106, and the checks every such test ends with: nothing caught,
// no protocol violation seen by the modem, no pool left, the registry cleared.
#pragma once

#include <plat/fault.h>
#include <plat/pnp.h>
#include <plat/pool.h>
#include <plat/registry.h>
#include <sim/host_violations.h>
#include <sim/machine.h>
#include <sim/mbim_function.h>
#include <sim/mhi_boot.h>
#include <sim/mhi_channels.h>
#include <sim/mhi_modem.h>
#include <sim/qmap_flow_control.h>
#include <sim/qmap_function.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class MbimMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::fault::Take();
        sim::TakeHostViolations();
        poolBefore_ = plat::pool::Total().allocations;
        machine_.SetRegisterModelFactory([this](sim::PciFunction& function) {
            modem_ = std::make_shared<sim::MhiModem>(function);
            channels_ = std::make_unique<sim::MhiChannelEngine>(*modem_);
            boot_ = std::make_unique<sim::MhiBoot>(*modem_, bootBehaviour_);
            mbim_ = std::make_shared<sim::MbimFunction>(*modem_, *channels_);
            mbim_->SetDataFormat(dataFormat_, dataFormat_);
            channels_->SetFunction(sim::MbimFunction::kOutChannel, mbim_);
            qmap_ = std::make_shared<sim::QmapFunction>(*channels_, *mbim_);
            channels_->SetFunction(sim::QmapFunction::kUplinkChannel, qmap_);
            channels_->SetFunction(sim::QmapFunction::kCommandOutChannel, qmap_);
            flow_ = std::make_shared<sim::QmapFlowControl>(*channels_, *qmap_);
            return modem_;
        });
    }
    void TearDown() override {
        for (sim::PciFunction* modem : machine_.Modems()) machine_.RemoveModem(*modem);  // the modem still answers
        plat::pnp::WaitIdle();
        if (mbim_) mbim_->Stop();
        if (boot_) boot_->Stop();
        if (channels_) channels_->Stop();
        if (modem_) modem_->Stop();
        machine_.Shutdown();
        plat::pnp::ClearDrivers();
        EXPECT_EQ(plat::pnp::LoadedDriverCount(), 0u);
        EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
        EXPECT_EQ(sim::TakeHostViolationReport(), "");
        EXPECT_EQ(plat::pool::Total().allocations, poolBefore_) << plat::pool::Report();
        plat::registry::Clear();
    }

    sim::MhiBootBehaviour bootBehaviour_;  // set before the modem is plugged
    std::uint32_t dataFormat_ = 5;         // the modem's answer to the data-format proposal, both ways
    sim::Machine machine_;
    std::shared_ptr<sim::MhiModem> modem_;
    std::unique_ptr<sim::MhiChannelEngine> channels_;
    std::unique_ptr<sim::MhiBoot> boot_;
    std::shared_ptr<sim::MbimFunction> mbim_;
    std::shared_ptr<sim::QmapFunction> qmap_;
    std::shared_ptr<sim::QmapFlowControl> flow_;
    std::uint64_t poolBefore_ = 0;
};
