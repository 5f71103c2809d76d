// The device: registry values, the MBIM client at the first D0 entry on
// either child of the bus driver, what MbbCx is told, a stack without the
// bus interface, and the pool type by kernel version.
#include "../../platform/pnp/tests/fake_bus.h"
#include "ZNetPool.h"
#include "ZNetRegistry.h"
#include "znet_test_support.h"

#include <plat/os_version.h>

namespace znettest {
namespace {

using DeviceTest = NetAdapterTest;

// A failed read still delivers the default, so callers get a usable value along with the error.
// The exception is a default that itself lies outside the range, where nothing is written.
TEST_F(DeviceTest, RegistryValuesAreReadWithTheirRangesAndDefaults) {
    struct Case {
        const char* name;
        std::optional<plat::registry::Value> stored;
        ULONG minimum, maximum, defaultValue;
        bool succeeds;
        ULONG expected;
    };
    const Case cases[] = {
        {"Absent", std::nullopt, 0, 120, 5, false, 5},
        {"Zero", plat::registry::Value::Dword(0), 0, 120, 5, true, 0},
        {"AboveRange", plat::registry::Value::Dword(121), 0, 120, 5, false, 5},
        {"WrongType", plat::registry::Value::String(u"7"), 0, 120, 5, false, 5},
        {"DefaultOutside", plat::registry::Value::Dword(3), 0, 10, 11, false, 77},  // value left as it was
    };
    Start();
    const std::string key = plat::registry::ParametersKeyPath("wwanadapter");
    for (const Case& c : cases) {
        if (c.stored) plat::registry::SetValue(key, c.name, *c.stored);
        std::u16string name(c.name, c.name + std::strlen(c.name));
        // No case stores 77 or has it as its default, so finding it afterwards proves that the
        // variable was not written.
        ULONG value = 77;
        const NTSTATUS status = ZNetReadRegistryULong(name.c_str(), &value, c.minimum, c.maximum, c.defaultValue);
        EXPECT_EQ(NT_SUCCESS(status), c.succeeds) << c.name;
        EXPECT_EQ(value, c.expected) << c.name;
    }
    ULONG value = 1;
    EXPECT_EQ(ZNetReadRegistryULong(nullptr, &value, 0, 1, 0), STATUS_UNSUCCESSFUL);

    // Both ends of the range are accepted: 0 and 120 come through as they are, while 121 turns
    // into 5. Unlike the plain read above, this one reports success even when it falls back.
    for (auto [stored, expected] : {std::pair{0u, 0}, std::pair{121u, 5}, std::pair{120u, 120}}) {
        SetParameter("CancelTimeout", stored);
        EXPECT_EQ(ZNetReadCancelTimeout(device_), STATUS_SUCCESS);
        EXPECT_EQ(context_->CancelTimeout, expected) << stored;
    }
}

TEST_F(DeviceTest, TheMbimClientStartsAtTheFirstD0EntryInMissionMode) {
    // The capture has to exist before the start, because the line it looks for is written during
    // the first D0 entry.
    DriverLines lines;
    Start();
    EXPECT_TRUE(context_->MbimStarted);
    EXPECT_EQ(lines.Count("ZNET: D0, WakeReason=0xffff, PreviousState WdfPowerDeviceD3Final(0x5), Cached PCIEIO "
                          "Device State PCIEIO_DEVICE_STATE_AMSS(0x3), Current PCIEIO Device State "
                          "PCIEIO_DEVICE_STATE_AMSS(0x3)."),
              1u);
    const auto settings = plat::mbbcx::DeviceSettings(device_);
    ASSERT_TRUE(settings.mbimParameters && settings.wakeCapabilities);
    EXPECT_EQ(settings.mbimParameters->Version, MbbMbimVersion1_0);
    EXPECT_EQ(settings.mbimParameters->ExtendedVersion, MbbMbimExtendedVersion1_0);
    EXPECT_EQ(settings.mbimParameters->MaximumFragmentSize, 4096u);
    const MBB_DEVICE_WAKE_CAPABILITIES& wake = *settings.wakeCapabilities;
    EXPECT_TRUE(wake.RegisterState && wake.PacketState && wake.SmsReceive && wake.UiccChange && wake.UssdReceive);
    EXPECT_EQ(plat::pnp::DeviceInterfaces(GUID_DEVINTERFACE_ZNET).size(), 1u);
}

TEST_F(DeviceTest, OnTheUsbEmulationChildTheFirstD0EntryFindsNoMissionMode) {
    // One hour is far beyond the 120-second bound of the waits, so the modem cannot reach AMSS by
    // itself during the test.
    bootBehaviour_.amssAfterMs = 3'600'000;  // the modem stays in SBL until the test moves it
    DriverLines lines;
    Start(u"\\NV_UDE");
    EXPECT_FALSE(context_->MbimStarted);
    EXPECT_EQ(context_->CachedDeviceState, PCIEIO_DEVICE_STATE_SBL);
    boot_->Enter(MHI_EE_AMSS);
    // The driver must have handled the state change before the next check; without this wait a
    // client that is still stopped would prove nothing.
    ASSERT_TRUE(lines.WaitFor("ZNet StateChangeCb"));
    EXPECT_FALSE(context_->MbimStarted);  // only a D0 entry from D2 or deeper starts it
    // With the client not started an OPEN is refused at once, and the empty list after it shows
    // that nothing was passed on to the modem.
    EXPECT_EQ(Send(OpenMessage(1)), STATUS_REQUEST_NOT_ACCEPTED);
    EXPECT_TRUE(HostMessages().empty());
}

// This fixture leaves out the simulated modem and puts the driver on a bare root node, which suits
// tests that end at or before the device start.
class OnFakeBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::fault::Take();
        poolBefore_ = plat::pool::Total().allocations;
        plat::pnp::RegisterBuiltinDriver("wwanadapter", DriverEntry, u"ZNETTEST");
    }
    // Nodes and drivers go first, since what they still hold would show up in the pool count. The
    // count is compared with the one taken in SetUp, so each test answers for its own allocations
    // only.
    void TearDown() override {
        plat::pnp::Shutdown();
        plat::pnp::ClearDrivers();
        plat::os::ResetVersion();
        EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
        EXPECT_EQ(plat::pool::Total().allocations, poolBefore_) << plat::pool::Report();
        plat::registry::Clear();
    }
    // The hardware id matches the one the driver was registered for, so creating the node loads
    // it. The node is returned once things are idle, whether or not the start succeeded, and its
    // status can then be read.
    plat::pnp::Node* Plug() {
        plat::pnp::Node* node =
            plat::pnp::CreateNode(nullptr, "ROOT\\ZNETTEST\\0", std::make_shared<FakeBus>(u"ROOT\\ZNETTEST"));
        plat::pnp::WaitIdle();
        return node;
    }
    std::uint64_t poolBefore_ = 0;
};

TEST_F(OnFakeBusTest, WithoutTheBusInterfaceBelowTheDeviceDoesNotStart) {
    plat::pnp::Node* node = Plug();
    EXPECT_FALSE(plat::pnp::IsStarted(node));
    EXPECT_EQ(plat::pnp::LastStartStatus(node), STATUS_NOT_SUPPORTED);
}

// The boundary is 6.2: version 6.1 still gets NonPagedPool, while 6.2 and 10.0 get NonPagedPoolNx.
// The build number is the same in every round, so it cannot be what decides.
TEST_F(OnFakeBusTest, ThePoolTypeFollowsTheKernelVersion) {
    struct Case {
        std::uint32_t major, minor;
        POOL_TYPE expected;
    };
    for (const Case c : {Case{6, 1, NonPagedPool}, Case{6, 2, NonPagedPoolNx}, Case{10, 0, NonPagedPoolNx}}) {
        // The version has to be set before the node is plugged in, because the pool type is chosen
        // when the driver loads.
        plat::os::SetVersion(c.major, c.minor, 9200);
        Plug();
        EXPECT_EQ(ZNetPoolType, c.expected) << c.major << "." << c.minor;
        plat::pnp::Shutdown();  // the next node loads the driver again
    }
}

}  // namespace
}  // namespace znettest
