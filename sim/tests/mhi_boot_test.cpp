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

#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
#include <thread>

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
            if (vector == kBhiVector) ++bhiMsis_;
        });
    }
    void TearDown() override {
        bhi_.reset();
        boot_.reset();
        device_->Stop();
        EXPECT_TRUE(plat::fault::Take().empty());
    }

    void Start(BootHold hold) {
        boot_ = std::make_unique<MhiBoot>(*device_, MhiBootBehaviour{.hold = hold});
        bhi_ = std::make_unique<MhiBhi>(
            *device_, MhiBhiBehaviour{.imageTaken = [this](std::uint8_t ee) { boot_->ImageTaken(ee); }});
        device_->SetMhiState(kStateM0);
    }
    // Moves the platform clock 1 ms at a time, giving the modem's threads a
    // moment at each step, until `done` holds or `ms` have passed.
    static bool RunUntil(const std::function<bool()>& done, int ms = 2000) {
        for (int i = 0; i < ms && !done(); ++i) {
            plat::clock::AdvanceMs(1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return done();
    }
    // The host's side of a transfer: the image mapped for DMA, its address,
    // size and the doorbell; returns once the block interrupted.
    bool Download(std::vector<std::uint8_t>& image) {
        const std::uint64_t bus = plat::dma::Map(image.data(), image.size());
        const int msis = bhiMsis_;
        device_->Write(kBhiIntVec, 4, kBhiVector);
        device_->Write(kBhiImgAddrHigh, 4, bus >> 32);
        device_->Write(kBhiImgAddrLow, 4, bus & 0xFFFFFFFF);
        device_->Write(kBhiImgSize, 4, image.size());
        device_->Write(kBhiImgTxDb, 4, 1);
        const bool interrupted = RunUntil([&] { return bhiMsis_ > msis; }, 200);
        plat::dma::Unmap(bus);
        return interrupted;
    }

    plat::clock::ScopedRate frozen_{0.0};
    PciFunction function_{ModemDescription{}, kBar};
    std::shared_ptr<MhiDevice> device_ = std::make_shared<MhiDevice>(function_);
    std::unique_ptr<MhiBoot> boot_;
    std::unique_ptr<MhiBhi> bhi_;
    std::atomic<int> bhiMsis_{0};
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
        if (c.waiting.empty())
            RunUntil([] { return false; }, 300);  // long past where an unheld modem would have booted
        else
            EXPECT_TRUE(RunUntil([&] { return boot_->History() == c.waiting; }));
        EXPECT_EQ(boot_->History(), c.waiting);

        std::vector<std::uint8_t> image(300 * 1024);
        std::iota(image.begin(), image.end(), std::uint8_t{3});
        EXPECT_EQ(Download(image), c.imageTaken);
        EXPECT_TRUE(RunUntil([&] { return boot_->History() == c.afterImage; }));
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
    RunUntil([] { return false; }, 200);
    EXPECT_TRUE(boot_->History().empty());

    bhi_->SetFailureStatus(std::nullopt);  // the host tries again
    ASSERT_TRUE(Download(image));
    EXPECT_TRUE(RunUntil([&] { return boot_->History() == History{kEeSbl, kEeAmss}; }));
}

}  // namespace
}  // namespace sim
