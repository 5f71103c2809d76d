// A driver linked into the test program and a fixture that starts one device
// of it: each test puts its callbacks and device setup in `Driver()` before
// Start(), then works on Device().
#pragma once

#include "../../pnp/tests/fake_bus.h"

#include <plat/clock.h>
#include <plat/fault.h>
#include <plat/pnp.h>
#include <plat/pool.h>
#include <plat/registry.h>
#include <wdf/wdf.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

struct TestDriverSetup {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_POWER_POLICY_EVENT_CALLBACKS policy;
    std::function<void(PWDFDEVICE_INIT)> onInit;  // before WdfDeviceCreate
    std::function<NTSTATUS(WDFDEVICE)> onAdd;     // after WdfDeviceCreate
};

class FrameworkTest : public ::testing::Test {
protected:
    static TestDriverSetup& Driver() {
        static TestDriverSetup setup;
        return setup;
    }
    static WDFDEVICE& Device() {
        static WDFDEVICE device;
        return device;
    }

    void SetUp() override {
        plat::fault::Take();
        poolBefore_ = plat::pool::Total().allocations;
        Driver() = {};
        WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&Driver().pnp);
        WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&Driver().policy);
        Device() = nullptr;
        plat::pnp::RegisterBuiltinDriver("fxtest", DriverEntryForTests, u"FXTEST");
    }

    void TearDown() override {
        plat::pnp::Shutdown();
        plat::pnp::ClearDrivers();
        EXPECT_EQ(plat::pool::Total().allocations, poolBefore_) << plat::pool::Report();
        EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
        plat::registry::Clear();
    }

    // `messages`: MSI messages among the node's resources.
    void Start(unsigned messages = 0) {
        bus_ = std::make_shared<FakeBus>(u"ROOT\\FXTEST", messages);
        node_ = plat::pnp::CreateNode(nullptr, "ROOT\\FXTEST\\0", bus_);
        plat::pnp::WaitIdle();
        ASSERT_TRUE(plat::pnp::IsStarted(node_));
    }

    // Polls for something another thread (a DPC, a worker, the PnP thread) does soon.
    static bool Eventually(const std::function<bool()>& done) { return plat::clock::PollUntil(done); }

    std::shared_ptr<FakeBus> bus_;
    plat::pnp::Node* node_ = nullptr;

private:
    static NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
        WdfDeviceInitSetPnpPowerEventCallbacks(init, &Driver().pnp);
        WdfDeviceInitSetPowerPolicyEventCallbacks(init, &Driver().policy);
        if (Driver().onInit) Driver().onInit(init);
        WDFDEVICE device;
        NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
        if (!NT_SUCCESS(status)) return status;
        Device() = device;
        return Driver().onAdd ? Driver().onAdd(device) : STATUS_SUCCESS;
    }

    static NTSTATUS DriverEntryForTests(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
        return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
    }

    std::uint64_t poolBefore_ = 0;
};
