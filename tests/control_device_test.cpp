// A user-mode tool on the machine: the modem held in its primary boot loader,
// the bus driver loaded from disk, its control device opened through the
// device interface with CreateFileW, and the boot image downloaded, the
// environment and the status read with DeviceIoControl.
#include <mhi/mhibus.h>
#include <mhi/mhiioctl.h>
#include <plat/clock.h>
#include <plat/fault.h>
#include <plat/pnp.h>
#include <plat/pool.h>
#include <win32/windows.h>

#include "image_download.h"
#include "modem_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>

namespace {

constexpr std::uint32_t kSerial = 0x51A10001;  // the simulated block's default

using e2e::WaitUntil;

class ControlDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::fault::Take();
        sim::TakeHostViolations();
        baseline_ = plat::pool::Total();
        rig_.Attach(machine_);
        ASSERT_EQ(machine_.LoadConfig(MH_CONFIG_DIR "/machine-pbl.reg"), "");
        ASSERT_GE(machine_.RegisterDriverModules(MH_DRIVER_DIR), 1u);
        ASSERT_EQ(machine_.PlugPresentModems(), 1u);
        plat::pnp::WaitIdle();
        ASSERT_TRUE(plat::pnp::IsStarted(machine_.Modems().at(0)->Node()));
    }
    void TearDown() override {
        if (handle_ != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(handle_));
        }
        for (sim::PciFunction* modem : machine_.Modems()) machine_.RemoveModem(*modem);  // the modem still answers
        plat::pnp::WaitIdle();
        rig_.Stop();
        machine_.Shutdown();
        EXPECT_EQ(plat::pnp::LoadedDriverCount(), 0u);
        EXPECT_EQ(plat::pool::Total().allocations, baseline_.allocations) << plat::pool::Report();
        EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
        EXPECT_EQ(sim::TakeHostViolationReport(), "");
    }

    // As a tool finds the device: the one enabled control interface.
    void OpenByInterface() {
        const auto interfaces = plat::pnp::DeviceInterfaces(GUID_DEVINTERFACE_MHI_CONTROL);
        ASSERT_EQ(interfaces.size(), 1u);
        handle_ = CreateFileW(interfaces[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE) << GetLastError();
    }
    // One request; the Win32 error, or ERROR_SUCCESS, and the bytes returned.
    DWORD Control(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength,
                  DWORD* returned = nullptr) {
        DWORD bytes = 0;
        const BOOL ok = DeviceIoControl(handle_, code, const_cast<void*>(input), inputLength, output, outputLength,
                                        &bytes, nullptr);
        if (returned != nullptr) *returned = bytes;
        return ok ? ERROR_SUCCESS : GetLastError();
    }
    template <typename Record>
    DWORD Read(DWORD code, Record& record) {
        DWORD returned = 0;
        const DWORD error = Control(code, nullptr, 0, &record, sizeof record, &returned);
        EXPECT_TRUE(error != ERROR_SUCCESS || returned == sizeof record) << returned;
        return error;
    }
    std::uint32_t ExecEnv() {
        ULONG ee = 0xFFFFFFFF;
        EXPECT_EQ(Read(IOCTL_MHI_GET_EXEC_ENV, ee), ERROR_SUCCESS);
        return ee;
    }
    unsigned ChildrenStarted() {
        plat::pnp::WaitIdle();
        unsigned started = 0;
        for (plat::pnp::Node* child : plat::pnp::Children(machine_.Modems().at(0)->Node()))
            started += !plat::pnp::IsRemoved(child) && plat::pnp::IsStarted(child);
        return started;
    }
    bool HostInM0() {
        MHI_DIAG_STATUS status{};
        return Read(IOCTL_MHI_GET_STATUS, status) == ERROR_SUCCESS && status.MhiState == 2;
    }

    plat::clock::ScopedRate rate_{10.0};
    sim::Machine machine_;
    plat::pool::TagUsage baseline_;
    e2e::ModemRig rig_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(ControlDeviceTest, HeldModemTakesTheImageAndBootsToMissionMode) {
    ASSERT_NO_FATAL_FAILURE(OpenByInterface());
    ASSERT_TRUE(WaitUntil([&] { return HostInM0(); }));

    MHI_BHI_REGISTERS bhi{};
    ASSERT_EQ(Read(IOCTL_MHI_GET_BHI_REGISTERS, bhi), ERROR_SUCCESS);
    EXPECT_EQ(bhi.Words[MHI_BHI_WORD_EXECENV], MHI_EE_PBL);
    EXPECT_EQ(bhi.Words[MHI_BHI_WORD_SERIALNU], kSerial);
    EXPECT_EQ(bhi.Words[MHI_BHI_WORD_INTVEC], rig_.modem->Register(sim::mhi::kBhiIntVec));  // the driver wrote its vector
    EXPECT_EQ(ExecEnv(), MHI_EE_PBL);

    // A request without an image is refused and the modem keeps waiting.
    EXPECT_NE(Control(IOCTL_MHI_DOWNLOAD_IMAGE, nullptr, 0, nullptr, 0), ERROR_SUCCESS);
    EXPECT_TRUE(rig_.bhi->Images().empty());

    std::vector<std::uint8_t> image(300 * 1024);
    std::iota(image.begin(), image.end(), std::uint8_t{11});
    ASSERT_EQ(Control(IOCTL_MHI_DOWNLOAD_IMAGE, image.data(), static_cast<DWORD>(image.size()), nullptr, 0),
              ERROR_SUCCESS);
    ASSERT_EQ(rig_.bhi->Images().size(), 1u);
    EXPECT_TRUE(rig_.bhi->Images()[0] == image);

    ASSERT_TRUE(WaitUntil([&] { return ExecEnv() == MHI_EE_AMSS; }));
    ASSERT_TRUE(WaitUntil([&] { return ChildrenStarted() == 2; }));  // mission mode's children
    EXPECT_EQ(rig_.boot->History(), (std::vector<std::uint8_t>{sim::mhi::kEeSbl, sim::mhi::kEeAmss}));
    MHI_DIAG_STATUS status{};
    ASSERT_EQ(Read(IOCTL_MHI_GET_STATUS, status), ERROR_SUCCESS);
    EXPECT_EQ(status.DeviceId, 0x0308u);
    EXPECT_EQ(status.ExecEnv, MHI_EE_AMSS);
    EXPECT_EQ(status.ChannelSlots, 128u);
    EXPECT_EQ(status.EventRings, rig_.modem->EventRingCount());

    // In mission mode the boot loader is gone: no registers, no second image.
    EXPECT_EQ(Read(IOCTL_MHI_GET_BHI_REGISTERS, bhi), RtlNtStatusToDosError(STATUS_INVALID_DEVICE_STATE));
    EXPECT_EQ(Control(IOCTL_MHI_DOWNLOAD_IMAGE, image.data(), 4096, nullptr, 0),
              RtlNtStatusToDosError(STATUS_INVALID_DEVICE_STATE));
    EXPECT_EQ(rig_.bhi->Images().size(), 1u);
}

// The tool may also name the device by its link; a wrong buffer size gets
// the framework's answer and leaves the modem where it was.
TEST_F(ControlDeviceTest, LinkOpensTheSameDeviceAndBadBuffersMoveNothing) {
    handle_ = CreateFileW(u"\\\\.\\NvMhiDrv_0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(WaitUntil([&] { return HostInM0(); }));

    std::uint8_t shortBuffer[sizeof(MHI_BHI_REGISTERS) - 4];
    EXPECT_NE(Control(IOCTL_MHI_GET_BHI_REGISTERS, nullptr, 0, shortBuffer, sizeof shortBuffer), ERROR_SUCCESS);
    ULONG64 wide = 0;
    DWORD returned = 1;
    EXPECT_EQ(Control(IOCTL_MHI_GET_EXEC_ENV, nullptr, 0, &wide, sizeof wide, &returned), ERROR_SUCCESS);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(ExecEnv(), MHI_EE_PBL);
    EXPECT_TRUE(rig_.boot->History().empty());
}

// The modem fails in its boot loader right after taking the image (a SYS_ERR
// there): the bus driver recovers it to the boot loader, and the tool, which
// sees it come back there, sends the image again.
TEST_F(ControlDeviceTest, AModemBackInItsBootLoaderAfterTheImageGetsItAgain) {
    std::atomic<int> taken{0};
    rig_.bhi.reset();
    rig_.bhi = std::make_unique<sim::MhiBhi>(*rig_.modem, sim::MhiBhiBehaviour{.imageTaken = [&](std::uint8_t ee) {
        if (++taken == 1) rig_.modem->RaiseSysErr(sim::SysErrReport::StateEvent);
        else rig_.boot->ImageTaken(ee);
    }});
    std::string error;
    auto device = modemhost::ControlDevice::Open(machine_.Modems().at(0)->Node(), error);
    ASSERT_NE(device, nullptr) << error;
    const modemhost::BootImage image{std::vector<std::uint8_t>(64 * 1024, 0x5A), "test"};

    const auto result = modemhost::DownloadBootImage(*device, image, MHI_EE_PBL, [](const std::string&) {});
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(result.path.back(), MHI_EE_AMSS);
}

}  // namespace
