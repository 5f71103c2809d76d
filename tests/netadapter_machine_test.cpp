// The net adapter as the main program runs it: both driver modules loaded
// from disk, the net adapter installed by the machine configuration on one
// of the bus driver's children, MbbCx's OPEN played through the class
// extension's host side, the MBIM capture, and the machine left clean.
#include "capture.h"
#include "mbim_session.h"
#include "qmap_report.h"
#include "mbim_machine.h"

#include <mhi/mhibus.h>
#include <plat/mbbcx.h>
#include <plat/pnp.h>
#include <sim/mbim_function.h>
#include <sim/platform_wait.h>
#include <sim/qmap_function.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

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

TEST_F(NetAdapterMachineTest, OnTheQmuxChildTheOpenSucceedsAndEveryMessageAndFrameIsCaptured) {
    std::string child;
    WDFDEVICE device = Boot("machine.reg", child);
    ASSERT_NE(device, nullptr);
    EXPECT_NE(child.find("\\QMUX\\"), std::string::npos) << child;

    const std::string path = ::testing::TempDir() + "capture_test.pcapng";
    std::string error;
    auto capture = modemhost::Capture::Open(path, error);
    ASSERT_TRUE(capture) << error;
    std::mutex written;
    std::vector<std::uint8_t> expected = modemhost::Capture::FileHeader();
    mbim_->SetTap([&](const sim::MbimFunction::Record& record) {
        std::lock_guard lock(written);
        capture->Write(record);
        const auto block = modemhost::Capture::Block(record);
        expected.insert(expected.end(), block.begin(), block.end());
    });
    qmap_->SetTap([&](const sim::QmapFunction::Record& record) {
        std::lock_guard lock(written);
        capture->Write(record);
        const auto block = modemhost::Capture::Block(record);
        expected.insert(expected.end(), block.begin(), block.end());
    });

    ASSERT_EQ(plat::mbbcx::SendFragment(device, Open(1), kWait), STATUS_SUCCESS);
    ASSERT_TRUE(plat::mbbcx::WaitResponsesAvailable(device, 1, kWait));
    const auto answer = plat::mbbcx::ReceiveFragment(device, 4096, kWait);
    ASSERT_EQ(answer.bytes.size(), 16u);
    EXPECT_EQ(answer.bytes[12], 0u);  // Status 0
    // With flow control on (the configuration's), OPEN and five commands each way.
    ASSERT_TRUE(mbim_->WaitForMessages(12, kWait));
    EXPECT_EQ(mbim_->Messages().size(), 12u);
    // Then downlink frames of a session the network activated.
    mbim_->Indicate(sim::MbimFunction::Indication::Connect, 1, 1);
    ASSERT_TRUE(mbim_->WaitForMessages(13, kWait));
    ASSERT_TRUE(qmap_->Send({.session = 1, .packets = 3, .size = 90}));
    mbim_->SetTap(nullptr);
    qmap_->SetTap(nullptr);
    EXPECT_EQ(capture->MbimCount(), 13u);
    EXPECT_EQ(capture->QmapCount(), 3u);
    capture.reset();
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
    std::lock_guard lock(written);
    EXPECT_EQ(bytes, expected);
}

TEST_F(NetAdapterMachineTest, TheMainProgramsSessionShowsEachAdapterTheRadioStateEventsAndTheDataPath) {
    std::string child;
    ASSERT_NE(Boot("machine.reg", child), nullptr);
    const auto result = modemhost::PlayMbimOpen(*machine_.Modems().at(0), *mbim_);
    EXPECT_EQ(result.openStatus, 0);
    EXPECT_EQ(result.adapters, (std::vector<std::string>{"session 0: adapter started, activation state 0 (primary)",
                                                         "session 1: adapter started, activation state 1"}));
    EXPECT_EQ(result.radioEvents, (std::vector<std::string>{"radio-state event: state 0, radio off 1",
                                                            "radio-state event: state 1, radio off 0",
                                                            "capture-state event (48 bytes)"}));
    const auto report = modemhost::PlayQmapTraffic(*machine_.Modems().at(0), *qmap_, *flow_);
    const std::vector<std::string> data = {
        "data format 5 both ways: UL header 8, DL header 8, DL trailer 0",
        "channels 100, 101, 105 and 106 opened", "downlink buffers posted: 250",
        "session 1 uplink from the host: 200 packet(s) (155207 bytes) posted, 200 given back",
        "session 1 downlink to the host: 45 packet(s) (63000 bytes) on RX queue(s) 0 (45); checksum verdicts 45 valid, "
        "0 invalid, 0 not checked",
        "session 1: uplink 200 frame(s) (155207 bytes), downlink 45 frame(s) (63000 bytes)"};
    ASSERT_EQ(report.lines.size(), data.size() + 3);
    EXPECT_EQ(std::vector<std::string>(report.lines.begin(), report.lines.begin() + 6), data);
    // Flow control: one grant, the queries its spending brought (as many as the timing made), the end marker.
    EXPECT_EQ(report.lines[6].rfind("session 1 flow control: 1 grant(s), 1 acknowledged; ", 0), 0u) << report.lines[6];
    EXPECT_NE(report.lines[6].find("; 1 end marker(s), 1 acknowledged; "), std::string::npos) << report.lines[6];
    EXPECT_EQ(report.lines[7].rfind("powersave: ", 0), 0u) << report.lines[7];
    EXPECT_EQ(report.lines[8], "uplink cache: never used");
    EXPECT_EQ(report.failures, std::vector<std::string>{});
}

// A pcapng section with three interfaces: MBIM as exported PDUs, QMAP data
// frames as raw IP with their framing in a comment, QMAP commands.
TEST(CaptureFormat, IsAPcapngSectionWithMbimPdusAndQmapPacketsCommented) {
    const std::vector<std::uint8_t> header = modemhost::Capture::FileHeader();
    std::vector<std::uint8_t> expectedHeader = {0x0A, 0x0D, 0x0D, 0x0A, 28, 0, 0, 0, 0x4D, 0x3C, 0x2B, 0x1A, 1, 0, 0, 0,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 28, 0, 0, 0};
    for (std::uint8_t linkType : {252, 101, 147})
        expectedHeader.insert(expectedHeader.end(), {1, 0, 0, 0, 20, 0, 0, 0, linkType, 0, 0, 0, 0, 0, 4, 0, 20, 0, 0, 0});
    EXPECT_EQ(header, expectedHeader);

    const sim::MbimFunction::Record mbim{sim::MbimFunction::Direction::ModemToHost,
                                         116444736000000000LL + 15'000'005, {1, 2, 3, 4}};
    const std::vector<std::uint8_t> expectedMbim = {
        6, 0, 0, 0, 76, 0, 0, 0, 0, 0, 0, 0,  // interface 0
        0, 0, 0, 0, 0x60, 0xE3, 0x16, 0, 32, 0, 0, 0, 32, 0, 0, 0,  // 1.5 s, 32 bytes
        0, 12, 0, 12, 'm', 'b', 'i', 'm', '.', 'c', 'o', 'n', 't', 'r', 'o', 'l',
        0, 35, 0, 4, 0, 0, 0, 1,  // received by the host
        0, 0, 0, 0, 1, 2, 3, 4,
        2, 0, 4, 0, 1, 0, 0, 0,  // inbound
        0, 0, 0, 0, 76, 0, 0, 0};
    EXPECT_EQ(modemhost::Capture::Block(mbim), expectedMbim);

    const sim::QmapFunction::Record frame{sim::QmapFunction::Direction::HostToModem, 100, 116444736000000000LL, false, 1, 3,
                                          {0x43, 1, 0, 8, 0, 20, 0x80, 16}, {}, {0x45, 0, 0, 5, 9}};
    const std::string comment = "QMAP channel 100, mux 1, pad 3, header 43 01 00 08 00 14 80 10";
    std::vector<std::uint8_t> expectedFrame = {6, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0, 0x45, 0, 0, 5, 9, 0, 0, 0,
                                               1, 0, static_cast<std::uint8_t>(comment.size()), 0};
    expectedFrame.insert(expectedFrame.end(), comment.begin(), comment.end());
    expectedFrame.resize((expectedFrame.size() + 3) / 4 * 4, 0);
    expectedFrame.insert(expectedFrame.end(), {2, 0, 4, 0, 2, 0, 0, 0, 0, 0, 0, 0});  // outbound
    const auto total = static_cast<std::uint8_t>(expectedFrame.size() + 4);
    expectedFrame[4] = total;
    expectedFrame.insert(expectedFrame.end(), {total, 0, 0, 0});
    EXPECT_EQ(modemhost::Capture::Block(frame), expectedFrame);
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
