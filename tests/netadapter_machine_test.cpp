// The net adapter as the main program runs it: both driver modules loaded
// from disk, the net adapter installed by the machine configuration on one
// of the bus driver's children, MbbCx's OPEN played through the class
// extension's host side, the MBIM capture, and the machine left clean.
#include "mbim_capture.h"
#include "mbim_session.h"
#include "mbim_machine.h"

#include <mhi/mhibus.h>
#include <plat/mbbcx.h>
#include <plat/pnp.h>
#include <sim/mbim_function.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace {

constexpr std::int64_t kWait = 120 * 10'000'000LL;  // platform time; only a hang reaches it
constexpr NTSTATUS kRequestNotAccepted = static_cast<NTSTATUS>(0xC00000D0);  // a write on a stopped client

class NetAdapterMachineTest : public MbimMachineTest {
protected:
    // Loads the configuration and the modules, plugs the modem and returns
    // the net adapter's device once it runs, with the node it runs on.
    WDFDEVICE Boot(const char* config, std::string& child) {
        EXPECT_EQ(machine_.LoadConfig(std::string(MH_CONFIG_DIR) + "/" + config), "");
        EXPECT_GE(machine_.RegisterDriverModules(MH_DRIVER_DIR), 2u);  // the bus driver and the net adapter among them
        EXPECT_EQ(machine_.PlugPresentModems(), 1u);
        WDFDEVICE device = plat::mbbcx::WaitForDevice(nullptr, kWait);
        plat::pnp::WaitIdle();
        for (plat::pnp::Node* node : plat::pnp::Children(machine_.Modems().at(0)->Node()))
            if (plat::mbbcx::DeviceOn(node) == device) child = plat::pnp::InstancePath(node);
        return device;
    }
    static std::vector<std::uint8_t> Open(std::uint32_t transactionId) {
        const std::uint32_t words[] = {1, 16, transactionId, 4096};
        std::vector<std::uint8_t> open(sizeof words);
        std::memcpy(open.data(), words, sizeof words);
        return open;
    }
};

TEST_F(NetAdapterMachineTest, OnTheQmuxChildTheOpenSucceedsAndEveryMessageIsCaptured) {
    std::string child;
    WDFDEVICE device = Boot("machine.reg", child);
    ASSERT_NE(device, nullptr);
    EXPECT_NE(child.find("\\QMUX\\"), std::string::npos) << child;

    const std::string path = ::testing::TempDir() + "mbim_capture_test.pcap";
    std::string error;
    auto capture = modemhost::MbimCapture::Open(path, error);
    ASSERT_TRUE(capture) << error;
    mbim_->SetTap([&](const sim::MbimFunction::Record& record) { capture->Write(record); });

    ASSERT_EQ(plat::mbbcx::SendFragment(device, Open(1), kWait), STATUS_SUCCESS);
    ASSERT_TRUE(plat::mbbcx::WaitResponsesAvailable(device, 1, kWait));
    const auto answer = plat::mbbcx::ReceiveFragment(device, 4096, kWait);
    ASSERT_EQ(answer.bytes.size(), 16u);
    EXPECT_EQ(answer.bytes[12], 0u);  // Status 0
    // With flow control on (the configuration's), OPEN and five commands each way.
    ASSERT_TRUE(mbim_->WaitForMessages(12, kWait));
    mbim_->SetTap(nullptr);

    const auto records = mbim_->Messages();
    std::vector<std::uint8_t> expected = modemhost::MbimCapture::FileHeader();
    for (const auto& record : records) {
        const auto frame = modemhost::MbimCapture::Frame(record);
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    capture.reset();
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> written{std::istreambuf_iterator<char>(file), {}};
    EXPECT_EQ(written, expected);
    EXPECT_EQ(records.size(), 12u);
}

TEST_F(NetAdapterMachineTest, TheMainProgramsSessionShowsEachAdapterAndTheRadioStateEvents) {
    std::string child;
    ASSERT_NE(Boot("machine.reg", child), nullptr);
    const auto result = modemhost::PlayMbimOpen(*machine_.Modems().at(0), *mbim_);
    EXPECT_EQ(result.openStatus, 0);
    EXPECT_EQ(result.adapters, (std::vector<std::string>{"session 0: adapter started, activation state 0 (primary)",
                                                         "session 1: adapter started, activation state 1"}));
    EXPECT_EQ(result.radioEvents, (std::vector<std::string>{"radio-state event: state 0, radio off 1",
                                                            "radio-state event: state 1, radio off 0",
                                                            "capture-state event (48 bytes)"}));
}

TEST(MbimCaptureFormat, IsAnExportedPduRecordTaggedForTheMbimControlDissector) {
    const std::vector<std::uint8_t> header = modemhost::MbimCapture::FileHeader();
    const std::vector<std::uint8_t> expectedHeader = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0,
                                                      0,    0,    0,    0,    0, 0, 4, 0, 252, 0, 0, 0};
    EXPECT_EQ(header, expectedHeader);
    const sim::MbimFunction::Record record{sim::MbimFunction::Direction::ModemToHost,
                                           116444736000000000LL + 15'000'005, {1, 2, 3, 4}};
    const std::vector<std::uint8_t> frame = modemhost::MbimCapture::Frame(record);
    const std::vector<std::uint8_t> expectedFrame = {
        1, 0, 0, 0, 0x20, 0xA1, 0x07, 0, 32, 0, 0, 0, 32, 0, 0, 0,  // 1.5 s, 32 bytes
        0, 12, 0, 12, 'm', 'b', 'i', 'm', '.', 'c', 'o', 'n', 't', 'r', 'o', 'l',
        0, 35, 0, 4, 0, 0, 0, 1,  // received by the host
        0, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_EQ(frame, expectedFrame);
}

TEST_F(NetAdapterMachineTest, OnTheUsbEmulationChildItsFirstD0EntryStartsNothing) {
    bootBehaviour_.amssAfterMs = 3'600'000;  // the modem stays in the secondary boot loader
    std::string child;
    WDFDEVICE device = Boot("machine-ude.reg", child);
    ASSERT_NE(device, nullptr);
    EXPECT_NE(child.find("\\NV_UDE\\"), std::string::npos) << child;
    EXPECT_EQ(plat::mbbcx::SendFragment(device, Open(1), kWait), kRequestNotAccepted);
    EXPECT_TRUE(mbim_->Messages().empty());
}

}  // namespace
