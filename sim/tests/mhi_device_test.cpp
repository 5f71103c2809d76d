#include <sim/mbim_function.h>
#include <sim/mhi_bhi.h>
#include <sim/mhi_channels.h>
#include <sim/mhi_device.h>
#include <sim/pci_function.h>

#include <plat/fault.h>

#include <gtest/gtest.h>

namespace sim {
namespace {

using namespace mhi;

constexpr std::uint64_t kBar = 0x0000007100000000ull;

class MhiDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { plat::fault::Take(); }
    void TearDown() override {
        device_->Stop();
        EXPECT_TRUE(plat::fault::Take().empty());
        EXPECT_EQ(TakeHostViolationReport(), "");
    }

    PciFunction function_{ModemDescription{}, kBar};
    std::shared_ptr<MhiDevice> device_ = std::make_shared<MhiDevice>(function_);
};

TEST_F(MhiDeviceTest, RegisterFileAsTheHostFindsIt) {
    const struct {
        std::uint64_t offset;
        std::uint32_t value;
    } cases[] = {
        {kMhiRegLen, 0x100}, {kMhiVer, 0x01000000}, {kMhiCfg, 128 | (7 << 8)}, {kBhiOff, 0x100},
        {kMhiStatus, 0},     {kExecEnv, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(device_->Read(c.offset, 4), c.value) << std::hex << c.offset;

    // Both doorbell arrays fit in the default BAR, past the registers and the boot interface block.
    const std::uint64_t channels = device_->Read(kChDbOff, 4);
    const std::uint64_t events = device_->Read(kErDbOff, 4);
    EXPECT_GE(channels, kBhiOffset + 0x100);
    EXPECT_LE(channels + kChannels * 8, events);
    EXPECT_LE(events + kMaxEventRings * 8, function_.BarSize());
    EXPECT_EQ(channels % 8, 0u);
    EXPECT_EQ(events % 8, 0u);
}

TEST_F(MhiDeviceTest, HostWritesFollowTheRegisterOwnership) {
    for (std::uint64_t readOnly : {kMhiRegLen, kMhiVer, kChDbOff, kErDbOff, kBhiOff, kMhiStatus, kExecEnv}) {
        const std::uint64_t before = device_->Read(readOnly, 4);
        device_->Write(readOnly, 4, 0x12345678);
        EXPECT_EQ(device_->Read(readOnly, 4), before) << std::hex << readOnly;
    }
    EXPECT_EQ(CountHostViolations(TakeHostViolations(), HostViolation::ReadOnlyRegister), 7u);
    // MHICFG: NER and NHWER are the host's, NCH and NHWCH stay the device's.
    device_->Write(kMhiCfg, 4, 0x06070000 | 0xFFFF);
    EXPECT_EQ(device_->Read(kMhiCfg, 4), 0x06070000u | 128 | (7 << 8));
    EXPECT_EQ(device_->EventRingCount(), 7u);

    device_->Write(kMhiCtrl, 4, 2u << 8);
    EXPECT_EQ(device_->Register(kMhiCtrl), 2u << 8);

    // Device-side knobs reach what the host reads.
    device_->SetMhiState(2);
    device_->SetReady(true);
    device_->SetSysErr(true);
    device_->SetExecEnv(2);
    EXPECT_EQ(device_->Read(kMhiStatus, 4), (2u << 8) | kStatusReady | kStatusSysErr);
    EXPECT_EQ(device_->Read(kExecEnv, 4), 2u);
    device_->SetRegister(kMhiRegLen, 0x200);
    EXPECT_EQ(device_->Read(kMhiRegLen, 4), 0x200u);
    device_->SetAllOnesReads(kMhiCfg, 2);
    EXPECT_EQ(device_->Read(kMhiCfg, 4), 0xFFFFFFFFu);
    EXPECT_EQ(device_->Read(kMhiCfg, 4), 0xFFFFFFFFu);
    EXPECT_EQ(device_->Read(kMhiCfg, 4) & 0xFF, 128u);
}

TEST_F(MhiDeviceTest, DoorbellsAndSixtyFourBitRegistersWantOneStore) {
    device_->SetMhiState(kStateM0);
    device_->Write(kChannelDoorbells + 8 * 100, 8, 0x1000);
    device_->Write(kChannelDoorbells + 8 * 127, 8, 0x2000);
    device_->Write(kEventDoorbells + 8 * 2, 8, 0x3000);
    device_->Write(kCrDb, 8, 0x4000);
    device_->Write(kCcaBap, 8, 0x5000);
    EXPECT_EQ(device_->ChannelDoorbell(100), 0x1000u);
    EXPECT_EQ(device_->ChannelDoorbellWrites(100), 1u);
    EXPECT_EQ(device_->ChannelDoorbell(127), 0x2000u);
    EXPECT_EQ(device_->EventDoorbell(2), 0x3000u);
    EXPECT_EQ(device_->EventDoorbellWrites(2), 1u);
    EXPECT_EQ(device_->CommandDoorbellWrites(), 1u);
    EXPECT_EQ(device_->Read(kCcaBap, 8), 0x5000u);
    EXPECT_EQ(device_->SplitWrites(), 0u);

    device_->Write(kEcaBap, 4, 0x6000);
    device_->Write(kEcaBap + 4, 4, 0x1);
    device_->Write(kChannelDoorbells + 8 * 5 + 4, 4, 0x1);
    EXPECT_EQ(device_->Read(kEcaBap, 8), 0x100006000u);
    EXPECT_EQ(device_->ChannelDoorbell(5), 0x100000000u);
    EXPECT_EQ(device_->SplitWrites(), 3u);
    EXPECT_EQ(CountHostViolations(TakeHostViolations(), HostViolation::SplitWrite), 3u);
}

// Channel and command doorbells reach the modem in M0 and M1 only; the host
// was told not to ring in READY, M2 and M3, while a modem that reset or
// failed on its own loses them through no fault of the host's. The
// device-wake and event-ring doorbells are taken in every state.
TEST_F(MhiDeviceTest, TheModemsStateDecidesWhichDoorbellsItTakes) {
    const struct {
        std::uint8_t state;
        bool taken;
        bool violation;
    } cases[] = {
        {kStateReset, false, false}, {kStateReady, false, true}, {kStateM0, true, false}, {kStateM1, true, false},
        {kStateM2, false, true},     {kStateM3, false, true},    {kStateSysErr, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(StateName(c.state));
        device_->SetMhiState(c.state);
        const std::uint64_t channel = device_->ChannelDoorbellWrites(14);
        const std::uint64_t command = device_->CommandDoorbellWrites();
        const std::uint64_t wake = device_->ChannelDoorbellWrites(kDeviceWakeDoorbell);
        device_->Write(kChannelDoorbells + 8 * 14, 8, 0x1000);
        device_->Write(kCrDb, 8, 0x2000);
        device_->Write(kChannelDoorbells + 8 * kDeviceWakeDoorbell, 8, 1);
        device_->Write(kEventDoorbells, 8, 0x3000);
        EXPECT_EQ(device_->ChannelDoorbellWrites(14) - channel, c.taken ? 1u : 0u);
        EXPECT_EQ(device_->CommandDoorbellWrites() - command, c.taken ? 1u : 0u);
        EXPECT_EQ(device_->ChannelDoorbellWrites(kDeviceWakeDoorbell) - wake, 1u);
        const auto violations = TakeHostViolations();
        EXPECT_EQ(CountHostViolations(violations, HostViolation::WrongState), c.violation ? 2u : 0u);
        EXPECT_EQ(violations.size(), c.violation ? 2u : 0u) << DescribeHostViolations(violations);
    }
}

TEST_F(MhiDeviceTest, MsiSinkReplacesThePciFunction) {
    std::vector<unsigned> raised;
    EXPECT_FALSE(device_->RaiseMsi(3));  // no PnP node: the function drops it
    EXPECT_EQ(function_.GetCounters().msisDropped, 1u);
    device_->SetMsiSink([&](unsigned vector) { raised.push_back(vector); });
    EXPECT_TRUE(device_->RaiseMsi(3));
    EXPECT_EQ(raised, std::vector<unsigned>{3});
    EXPECT_EQ(function_.GetCounters().msisDropped, 1u);
}

// A listener removed may still be called once by a notification already
// under way: a model that goes meanwhile must not be reached through it.
TEST_F(MhiDeviceTest, AModelGoneDuringANotificationIsNotCalled) {
    MhiChannelEngine engine(*device_);
    const struct {
        const char* what;
        std::function<std::shared_ptr<void>()> make;
        std::function<void(std::function<void()>)> listenFirst;  // runs its argument from an earlier listener
        std::function<void()> notify;
    } cases[] = {
        {"boot host interface, host write", [&] { return std::make_shared<MhiBhi>(*device_); },
         [&](std::function<void()> f) { device_->AddHostWriteListener([f](std::uint64_t, unsigned, std::uint64_t) { f(); }); },
         [&] { device_->Write(device_->BhiBase() + bhi::kImgSize, 4, 0x1000); }},
        {"MBIM function, reboot", [&] { return std::make_shared<MbimFunction>(*device_, engine); },
         [&](std::function<void()> f) { device_->AddChangeListener([f](const DeviceChange&) { f(); }); },
         [&] { device_->Reboot(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto earlier = std::make_shared<std::shared_ptr<void>>();
        c.listenFirst([earlier] { earlier->reset(); });
        *earlier = c.make();
        c.notify();  // the earlier listener lets the model go, then the model's own is called
        EXPECT_EQ(*earlier, nullptr);
    }
    engine.Stop();
}

}  // namespace
}  // namespace sim
