// Image download through the boot host interface against the simulated
// modem's BHI block: success in both boot environments and whatever the MSI
// messages, the 5 s time-out, refusals and a bad STATUS.
#include "bus_test_support.h"

#include "MhiBhi.h"

#include <sim/mhi_bhi.h>
#include <sim/mhi_boot.h>

#include <future>
#include <numeric>

namespace {

using namespace mhitest;
namespace mhi = sim::mhi;

constexpr std::uint32_t kSerial = 0x0BADC0DE;

// Each test plugs simulated modems into the base fixture's machine, and bhi_ plays their boot host
// interface. Expectations are read from bhi_ and from the model's registers.
class MhiBhiTest : public BusMachineTest {
protected:
    void SetUp() override {
        BusMachineTest::SetUp();
        // Only stored here; the hook runs while a modem is plugged in and replaces bhi_, so each
        // modem gets a block with records of its own.
        configure_ = [this](sim::MhiModem& modem) { bhi_ = std::make_unique<sim::MhiBhi>(modem, bhiBehaviour_); };
    }
    void TearDown() override {
        // The driver has to let go of a started modem while the modem's BHI block still exists.
        for (sim::PciFunction* modem : machine_.Modems())
            if (Started(modem)) RemoveAndWait(modem);
        bhi_.reset();  // before the modem it listens to goes
        BusMachineTest::TearDown();
    }
    // Returns null both when the device did not start and when M0 was not reached, so one
    // ASSERT_NE covers both. Each poll checks Instance(0) first because it may not exist yet.
    sim::PciFunction* PlugInM0(sim::ModemDescription description) {
        sim::PciFunction* modem = PlugAndWait(description);
        const bool m0 = Started(modem) && WaitUntil([&] {
            return Instance(0) && MhiLoad(&Instance(0)->Core.MhiState) == MHI_STATE_M0;
        });
        return m0 ? modem : nullptr;
    }
    NTSTATUS Download(const std::vector<UCHAR>& image) {
        return MhiBhiDownloadImage(Instance(0)->Device, image.data(), static_cast<ULONG>(image.size()));
    }
    // Bytes count up from 7 and wrap: index 248 holds 255, index 249 holds 0. An image shifted by
    // a few bytes or cut short therefore differs from the source.
    static std::vector<UCHAR> Image(size_t bytes) {
        std::vector<UCHAR> image(bytes);
        std::iota(image.begin(), image.end(), UCHAR{7});
        return image;
    }
    // The host's own memory while no download runs.
    static std::pair<std::uint64_t, size_t> Footprint() {
        return {plat::pool::Total().allocations, plat::dma::LiveMappings()};
    }

    sim::MhiBhiBehaviour bhiBehaviour_{.serialNumber = kSerial};
    std::unique_ptr<sim::MhiBhi> bhi_;
};

// Family A leaves the vector after its event rings inside 8 messages; family
// B's lies beyond them, and a single message carries everything.
TEST_F(MhiBhiTest, ImageReachesTheModemWhateverTheMsiMessages) {
    struct Case {
        USHORT deviceId;
        unsigned msiMessages;
        std::uint32_t environment;
    } const cases[] = {{0x0304, 8, mhi::kEePbl}, {0x0308, 8, mhi::kEePbl}, {0x0308, 8, mhi::kEeEdl},
                       {0x0304, 1, mhi::kEePbl}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.deviceId << std::dec << " msi " << c.msiMessages
                                          << " ee " << c.environment);
        sim::ModemDescription description = Modem(c.deviceId);
        description.msiMessages = c.msiMessages;
        behaviour_.executionEnvironment = c.environment;
        sim::PciFunction* modem = PlugInM0(description);
        ASSERT_NE(modem, nullptr);
        EXPECT_EQ(Context(0)->SerialNumber, kSerial);
        EXPECT_GT(bhi_->IgnoredDoorbells(), 0u);  // the M0 request's tag started nothing

        // Taken after M0, so that the memory the running driver keeps is not counted as left over
        // from the download.
        const auto before = Footprint();
        const std::vector<UCHAR> image = Image(70000);
        EXPECT_EQ(Download(image), STATUS_SUCCESS);
        ASSERT_EQ(bhi_->Images().size(), 1u);
        EXPECT_EQ(bhi_->Images()[0], image);
        EXPECT_EQ(Model()->Register(mhi::kBhiImgSize), image.size());
        EXPECT_EQ(Footprint(), before);
        RemoveAndWait(modem);
        bhi_.reset();
    }
}

TEST_F(MhiBhiTest, SilentModemTimesOutAfterFiveSecondsAndTheBufferIsFreed) {
    ASSERT_NE(PlugInM0(Modem(0x0308)), nullptr);
    bhi_->SetSilent(true);
    const auto before = Footprint();
    // Other threads may already be in timed waits, so the download's own wait is recognised by the
    // count rising above this value.
    const size_t waiters = plat::clock::TimedWaiters();
    auto download = std::async(std::launch::async, [&] { return Download(Image(512)); });
    // Both conditions are needed: the doorbell shows that the image was offered, the extra waiter
    // that the time-out is running. Were the clock moved earlier, the wait would start after the
    // jump and not expire.
    ASSERT_TRUE(WaitUntil([&] {
        return Model()->Register(mhi::kBhiImgTxDb) == 1 && plat::clock::TimedWaiters() > waiters;
    }));
    plat::clock::AdvanceMs(MHI_BHI_TIMEOUT_MS + 1);
    EXPECT_EQ(download.get(), STATUS_IO_TIMEOUT);
    EXPECT_EQ(Footprint(), before);
}

TEST_F(MhiBhiTest, DownloadRefusedBeforeTouchingTheBlock) {
    ASSERT_NE(PlugInM0(Modem(0x0308)), nullptr);
    const std::vector<UCHAR> image = Image(64);
    // The two argument cases run in PBL, so that the environment cannot be the reason for their
    // refusal.
    struct Case {
        const char* name;
        std::uint32_t environment;
        const UCHAR* image;
        ULONG size;
        NTSTATUS expected;
    } const cases[] = {
        {"mission mode", mhi::kEeAmss, image.data(), 64, STATUS_INVALID_DEVICE_STATE},
        {"flash programmer", mhi::kEeFp, image.data(), 64, STATUS_INVALID_DEVICE_STATE},
        {"no image", mhi::kEePbl, nullptr, 64, STATUS_INVALID_PARAMETER},
        {"empty image", mhi::kEePbl, image.data(), 0, STATUS_INVALID_PARAMETER},
    };
    const auto before = Footprint();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model()->SetExecEnv(c.environment);
        // The count is taken after the environment is set, so that it covers only what the call
        // itself writes.
        const std::uint64_t writes = bhi_->HostWrites();
        EXPECT_EQ(MhiBhiDownloadImage(Instance(0)->Device, c.image, c.size), c.expected);
        EXPECT_EQ(bhi_->HostWrites(), writes);
        EXPECT_EQ(Footprint(), before);
    }
}

TEST_F(MhiBhiTest, UnexpectedStatusFailsTheDownload) {
    ASSERT_NE(PlugInM0(Modem(0x0308)), nullptr);
    // The modem stays plugged in between statuses, so a failed download must also leave the driver
    // ready to start the next one.
    for (std::uint32_t status : {0xC0000001u, 0x80000002u, 0x00000001u}) {
        SCOPED_TRACE(status);
        bhi_->SetFailureStatus(status);
        EXPECT_EQ(Download(Image(256)), STATUS_UNSUCCESSFUL);
    }
}

}  // namespace
