// The modem's boot with its boot host interface, on a platform clock the test
// moves: a held modem waits in PBL or EDL until an image comes, then boots on.
#include <sim/mhi_bhi.h>
#include <sim/mhi_boot.h>
#include <sim/mhi_modem.h>
#include <sim/pci_function.h>

#include <plat/clock.h>
#include <plat/dma.h>
#include <plat/fault.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <numeric>
#include <optional>

namespace sim {
namespace {

using namespace mhi;

constexpr std::uint64_t kBar = 0x0000007300000000ull;
constexpr unsigned kBhiVector = 5;
using History = std::vector<std::uint8_t>;

class MhiBootTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::fault::Take();
        device_->SetMsiSink([this](unsigned vector) {
            if (vector != kBhiVector) return;
            std::lock_guard lock(msiMutex_);
            ++bhiMsis_;
            msiRaised_.notify_all();
        });
    }
    void TearDown() override {
        bhi_.reset();
        boot_.reset();
        device_->Stop();
        EXPECT_TRUE(plat::fault::Take().empty());
        EXPECT_EQ(TakeHostViolationReport(), "");
    }

    void Start(BootHold hold) {
        boot_ = std::make_unique<MhiBoot>(*device_, MhiBootBehaviour{.hold = hold});
        bhi_ = std::make_unique<MhiBhi>(
            *device_, MhiBhiBehaviour{.imageTaken = [this](std::uint8_t ee) { boot_->ImageTaken(ee); }});
        device_->SetMhiState(kStateM0);
    }
    // Moves the platform clock on and lets the boot announce what became due.
    void Advance(int ms) {
        plat::clock::AdvanceMs(ms);
        boot_->WaitSettled();
    }
    // The host's side of a transfer: the image mapped for DMA, its address,
    // size and the doorbell; returns once the block interrupted.
    bool Download(std::vector<std::uint8_t>& image) {
        const std::uint64_t bus = plat::dma::Map(image.data(), image.size());
        int msis;
        {
            std::lock_guard lock(msiMutex_);
            msis = bhiMsis_;
        }
        const std::uint64_t ignored = bhi_->IgnoredDoorbells();
        device_->Write(kBhiIntVec, 4, kBhiVector);
        device_->Write(kBhiImgAddrHigh, 4, bus >> 32);
        device_->Write(kBhiImgAddrLow, 4, bus & 0xFFFFFFFF);
        device_->Write(kBhiImgSize, 4, image.size());
        device_->Write(kBhiImgTxDb, 4, 1);
        const bool taken = WaitMsi(msis, ignored);
        plat::dma::Unmap(bus);
        return taken;
    }
    // Waits for the block's interrupt after `seen` of them; a doorbell that
    // started nothing (one more than `ignored`) raises none.
    bool WaitMsi(int seen, std::uint64_t ignored) {
        std::unique_lock lock(msiMutex_);
        msiRaised_.wait(lock, [&] { return bhiMsis_ > seen || bhi_->IgnoredDoorbells() > ignored; });
        return bhiMsis_ > seen;
    }

    plat::clock::ScopedRate frozen_{0.0};
    PciFunction function_{ModemDescription{}, kBar};
    std::shared_ptr<MhiDevice> device_ = std::make_shared<MhiDevice>(function_);
    std::unique_ptr<MhiBoot> boot_;
    std::unique_ptr<MhiBhi> bhi_;
    std::mutex msiMutex_;
    std::condition_variable msiRaised_;
    int bhiMsis_ = 0;
};

TEST_F(MhiBootTest, HeldModemWaitsForAnImageThenBootsOn) {
    struct Case {
        const char* name;
        BootHold hold;
        History waiting;   // after the first M0, before any image
        History afterImage;
        bool imageTaken;
    } const cases[] = {
        {"no hold", BootHold::None, {kEeSbl, kEeAmss}, {kEeSbl, kEeAmss}, false},
        {"PBL", BootHold::Pbl, {}, {kEeSbl, kEeAmss}, true},
        {"EDL", BootHold::Edl, {kEeEdl}, {kEeEdl, kEeFp}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.hold);
        Advance(300);  // long past where an unheld modem would have booted
        EXPECT_EQ(boot_->History(), c.waiting);

        std::vector<std::uint8_t> image(300 * 1024);
        std::iota(image.begin(), image.end(), std::uint8_t{3});
        EXPECT_EQ(Download(image), c.imageTaken);
        Advance(300);
        EXPECT_EQ(boot_->History(), c.afterImage);
        EXPECT_EQ(device_->Register(kExecEnv), c.afterImage.back());
        if (c.imageTaken) {
            ASSERT_EQ(bhi_->Images().size(), 1u);
            EXPECT_EQ(bhi_->Images()[0], image);
            EXPECT_EQ(device_->Register(kBhiStatus), kBhiStatusDone | 1);
        } else {
            EXPECT_TRUE(bhi_->Images().empty());
            EXPECT_EQ(bhi_->IgnoredDoorbells(), 1u);
        }
        bhi_.reset();
        boot_.reset();
        device_->SetMhiState(kStateReset);
        device_->SetExecEnv(kEePbl);
    }
}

TEST_F(MhiBootTest, FailedTransferLeavesTheModemWaiting) {
    Start(BootHold::Pbl);
    bhi_->SetFailureStatus(kBhiStatusError | 1);
    std::vector<std::uint8_t> image(4096, 0x5A);
    ASSERT_TRUE(Download(image));
    Advance(200);
    EXPECT_TRUE(boot_->History().empty());

    bhi_->SetFailureStatus(std::nullopt);  // the host tries again
    ASSERT_TRUE(Download(image));
    Advance(200);
    EXPECT_EQ(boot_->History(), (History{kEeSbl, kEeAmss}));
}

// After an MHI reset the modem announces, at its next M0, the environment it
// returns to: the one it was in (SBL goes on booting), or the one the knob
// names; the boot loaders announce nothing. A reboot starts the boot over.
TEST_F(MhiBootTest, AfterAResetTheModemAnnouncesWhereItReturnsTo) {
    const struct {
        std::uint8_t in;
        std::optional<std::uint8_t> returnsTo;
        History announced;
    } cases[] = {
        {kEeAmss, std::nullopt, {kEeAmss}},
        {kEeSbl, std::nullopt, {kEeSbl, kEeAmss}},
        {kEeFp, std::nullopt, {kEeFp}},
        {kEeFp, kEeEdl, {kEeEdl}},
        {kEeEdl, std::nullopt, {}},
        {kEePbl, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(ExecEnvName(c.in)) + " returning to " +
                     (c.returnsTo ? ExecEnvName(*c.returnsTo) : "itself"));
        Start(BootHold::Pbl);
        boot_->SetEnvironmentAfterReset(c.returnsTo);
        device_->SetExecEnv(c.in);
        const std::size_t before = boot_->History().size();
        device_->Write(kMhiCtrl, 4, kCtrlReset);
        device_->SetMhiState(kStateReady);
        device_->SetMhiState(kStateM0);
        Advance(300);
        const History history = boot_->History();
        EXPECT_EQ(History(history.begin() + static_cast<std::ptrdiff_t>(before), history.end()), c.announced);
        bhi_.reset();
        boot_.reset();
        device_->SetMhiState(kStateReset);
    }
    Start(BootHold::None);  // a reboot: the next M0 boots from PBL again
    Advance(300);
    device_->SetMhiState(kStateReset);
    device_->Reboot();
    device_->SetMhiState(kStateReady);
    device_->SetMhiState(kStateM0);
    Advance(300);
    EXPECT_EQ(boot_->History(), (History{kEeSbl, kEeAmss, kEeSbl, kEeAmss}));
}

// A SYS_ERR after the image was taken stops the boot where it is: nothing
// more is announced until the host has reset the modem and sent the image
// again.
TEST_F(MhiBootTest, ASysErrStopsTheBootUnderWay) {
    Start(BootHold::Edl);
    Advance(300);
    std::vector<std::uint8_t> image(4096, 0x5A);
    ASSERT_TRUE(Download(image));
    device_->SetSysErr(true);
    device_->SetMhiState(kStateSysErr);
    Advance(300);
    EXPECT_EQ(boot_->History(), (History{kEeEdl}));

    device_->Write(kMhiCtrl, 4, kCtrlReset);
    device_->SetSysErr(false);
    device_->SetMhiState(kStateReady);
    device_->SetMhiState(kStateM0);
    Advance(300);
    EXPECT_EQ(boot_->History(), (History{kEeEdl}));
    ASSERT_TRUE(Download(image));
    Advance(300);
    EXPECT_EQ(boot_->History(), (History{kEeEdl, kEeFp}));
}

}  // namespace
}  // namespace sim
