// The control device's request routing and its actions: buffer-size rules of
// both groups, unknown codes, the image download through the boot host
// interface, the emergency-download trigger, the low-power pair, link loss,
// register pokes and requests passed down to the PCI bus driver.
#include "ioctl_rig.h"

#include "MhiBhi.h"
#include "MhiChannel.h"
#include "MhiCommand.h"
#include "MhiTransfer.h"
#include "transfer_rig.h"

#include <plat/pofx.h>

#include <numeric>

namespace {

using mhitest::IoctlResult;
using mhitest::WaitUntil;

class MhiIoctlTest : public mhitest::IoctlTest {};

constexpr ULONG kUnknownDiagnostic[] = {MHI_CTL_CODE(0xA02), MHI_CTL_CODE(0xA08)};
constexpr ULONG kUnknownBoot[] = {MHI_CTL_CODE(0x902), MHI_CTL_CODE(0x9FF)};

// A diagnostic request whose buffers are not the exact sizes carries nothing
// back and still succeeds; unknown codes of either group are refused.
TEST_F(MhiIoctlTest, SizeRulesAndUnknownCodes) {
    ASSERT_TRUE(Plug(0x0308));
    const std::uint64_t commands = device_->CommandDoorbellWrites();
    struct Case {
        const char* name;
        ULONG code;
        size_t inLen;
        size_t outLen;
        NTSTATUS expected;
        size_t information;
    } const cases[] = {
        {"exec env exact", IOCTL_MHI_GET_EXEC_ENV, 0, 4, STATUS_SUCCESS, 4},
        {"exec env of 8", IOCTL_MHI_GET_EXEC_ENV, 0, 8, STATUS_SUCCESS, 0},
        {"exec env without output", IOCTL_MHI_GET_EXEC_ENV, 0, 0, STATUS_SUCCESS, 0},
        {"instance mask of 3", IOCTL_MHI_GET_INSTANCE_MASK, 0, 3, STATUS_SUCCESS, 0},
        {"status short", IOCTL_MHI_GET_STATUS, 0, 79, STATUS_SUCCESS, 0},
        {"status long", IOCTL_MHI_GET_STATUS, 0, 81, STATUS_SUCCESS, 0},
        {"counters short", IOCTL_MHI_GET_COUNTERS, 0, 328, STATUS_SUCCESS, 0},
        {"channel info, 3-byte text", IOCTL_MHI_GET_CHANNEL_INFO, 3, 112, STATUS_SUCCESS, 0},
        {"channel info, short output", IOCTL_MHI_GET_CHANNEL_INFO, 4, 104, STATUS_SUCCESS, 0},
        {"event ring info, 4-byte text", IOCTL_MHI_GET_EVENT_RING_INFO, 4, 56, STATUS_SUCCESS, 0},
        {"reset channel, 5-byte text", IOCTL_MHI_RESET_CHANNEL, 5, 0, STATUS_SUCCESS, 0},
        {"reset channel, no text", IOCTL_MHI_RESET_CHANNEL, 0, 0, STATUS_SUCCESS, 0},
        {"bus interface V1 of V2's size", IOCTL_MHI_GET_BUS_INTERFACE_V1, 0, 128, STATUS_SUCCESS, 0},
        {"link status short", IOCTL_MHI_GET_PCIE_LINK_STATUS, 0, 40, STATUS_SUCCESS, 0},
        {"reserved, wrong size", IOCTL_MHI_RESERVED, 0, 16, STATUS_SUCCESS, 0},
        {"reserved, its size", IOCTL_MHI_RESERVED, 0, MHI_IOCTL_RESERVED_BYTES, STATUS_UNSUCCESSFUL, 0},
        {"nop with buffers", IOCTL_MHI_NOP, 4, 4, STATUS_SUCCESS, 0},
        {"unknown diagnostic 0xA02", kUnknownDiagnostic[0], 0, 0, STATUS_INVALID_PARAMETER, 0},
        {"unknown diagnostic 0xA08", kUnknownDiagnostic[1], 0, 4, STATUS_INVALID_PARAMETER, 0},
        {"unknown boot 0x902", kUnknownBoot[0], 0, 0, STATUS_INVALID_PARAMETER, 0},
        {"unknown boot 0x9FF", kUnknownBoot[1], 8, 8, STATUS_INVALID_PARAMETER, 0},
        {"BHI registers of 295", IOCTL_MHI_GET_BHI_REGISTERS, 0, 295, STATUS_INVALID_DEVICE_STATE, 0},
        {"BHI registers without output", IOCTL_MHI_GET_BHI_REGISTERS, 0, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"empty image", IOCTL_MHI_DOWNLOAD_IMAGE, 0, 0, STATUS_BUFFER_TOO_SMALL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> in(c.inLen, '1');
        std::vector<UCHAR> out(c.outLen, 0xA5);
        const IoctlResult result = Send(c.code, in.data(), in.size(), out.data(), out.size());
        EXPECT_EQ(result.status, c.expected);
        EXPECT_EQ(result.information, c.information);
    }
    EXPECT_EQ(device_->CommandDoorbellWrites(), commands);  // no RESET went out
}

TEST_F(MhiIoctlTest, BusInterfaceRecordComesWithoutContext) {
    ASSERT_TRUE(Plug(0x0308));
    // Bus interface records are handed out as the query interface fills them, Context aside.
    MHI_BUS_INTERFACE_V2 bus = {};
    const IoctlResult result = Get(IOCTL_MHI_GET_BUS_INTERFACE_V2, &bus);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, sizeof(bus));
    EXPECT_EQ(bus.Size, sizeof(bus));
    EXPECT_EQ(bus.Version, 2);
    EXPECT_EQ(bus.Context, nullptr);
    EXPECT_NE(bus.MhiGetInstance, nullptr);
}

TEST_F(MhiIoctlTest, BhiRegistersOnlyWhileTheBootLoaderWaits) {
    ASSERT_TRUE(Plug(0x0308));
    MHI_BHI_REGISTERS registers = {};
    IoctlResult result = Get(IOCTL_MHI_GET_BHI_REGISTERS, &registers);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, sizeof(registers));
    EXPECT_EQ(registers.Words[MHI_BHI_WORD_EXECENV], sim::mhi::kEePbl);
    EXPECT_EQ(registers.Words[MHI_BHI_SERIALNU / 4], kSerial);
    EXPECT_EQ(registers.Words[MHI_BHI_INTVEC / 4], Context(0)->BhiVector);
    EXPECT_EQ(registers.Words[73], device_->Register(sim::mhi::kBhiOffset + 0xC4));

    ASSERT_TRUE(ToMissionMode());
    registers = {};
    result = Get(IOCTL_MHI_GET_BHI_REGISTERS, &registers);
    EXPECT_EQ(result.status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(result.information, 0u);

    // The environment is EXECENV at 0x128, wherever BHIOFF puts the block
    // (whose own copy then says PBL): mission mode takes no image.
    device_->SetRegister(sim::mhi::kBhiOff, 0x200);
    device_->SetRegister(0x200 + 0x28, sim::mhi::kEePbl);
    Context(0)->BhiInitialized = FALSE;  // located again at the next request
    EXPECT_EQ(Get(IOCTL_MHI_GET_BHI_REGISTERS, &registers).status, STATUS_INVALID_DEVICE_STATE);
    std::vector<UCHAR> image(64, 1);
    EXPECT_EQ(Send(IOCTL_MHI_DOWNLOAD_IMAGE, image.data(), image.size(), nullptr, 0).status,
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(bhi_->Images().empty());
}

TEST_F(MhiIoctlTest, DownloadedImageReachesTheBootLoaderWhichBootsOn) {
    ASSERT_TRUE(Plug(0x0308));
    std::vector<UCHAR> image(5000);
    std::iota(image.begin(), image.end(), UCHAR{3});
    const IoctlResult result = Send(IOCTL_MHI_DOWNLOAD_IMAGE, image.data(), image.size(), nullptr, 0);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 0u);  // nothing comes back through the buffered request
    ASSERT_EQ(bhi_->Images().size(), 1u);
    EXPECT_EQ(bhi_->Images()[0], image);
    EXPECT_TRUE(WaitUntil([&] { return MhiLoad(&Core()->CurrentExecEnv) == MHI_EE_AMSS; }));
    EXPECT_TRUE(WaitChildren(modem_, 2));

    // Mission mode takes no image.
    EXPECT_EQ(Send(IOCTL_MHI_DOWNLOAD_IMAGE, image.data(), 64, nullptr, 0).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(bhi_->Images().size(), 1u);
}

TEST_F(MhiIoctlTest, EmergencyDownloadTriggerHoldsTheObjectUntilEightSecondsAfterTheFlashProgrammer) {
    plat::clock::ScopedRate realTime(1.0);
    ASSERT_TRUE(Plug(0x0308));
    ASSERT_TRUE(ToMissionMode());

    EXPECT_EQ(Send(IOCTL_MHI_TRIGGER_EDL).status, STATUS_SUCCESS);
    EXPECT_EQ(device_->ChannelDoorbell(sim::mhi::kEdlTriggerDoorbell), sim::mhi::kEdlTriggerValue);
    ASSERT_TRUE(WaitUntil([&] { return MhiLoad(&Core()->CurrentExecEnv) == MHI_EE_FP; }));
    ASSERT_TRUE(WaitUntil([&] { return channels_->WaitIdle(); }));
    EXPECT_EQ(announcements.Object(), (std::vector<ULONG>{MHI_EE_SBL, MHI_EE_AMSS}));

    ASSERT_TRUE(WaitUntil([] { return plat::clock::TimedWaiters() > 0; }));
    plat::clock::AdvanceMs(MHI_EDL_ANNOUNCE_DELAY_MS);
    ASSERT_TRUE(WaitUntil([&] { return announcements.Object().size() == 3; }));
    EXPECT_EQ(announcements.Object().back(), static_cast<ULONG>(MHI_EE_ERROR));
}

// The pair while the device stays in D0 (a test reference keeps it there):
// entered once, left once.
TEST_F(MhiIoctlTest, LowPowerIsEnteredOnceAndLeftOnce) {
    ASSERT_TRUE(Plug(0x0308));
    PMHI_INSTANCE instance = Mhi();
    ASSERT_FALSE(MhiLoad(&instance->LowPower));
    ASSERT_TRUE(NT_SUCCESS(WdfDeviceStopIdle(instance->Device, FALSE)));
    const struct {
        ULONG code;
        NTSTATUS expected;
        BOOLEAN lowPower;
    } steps[] = {
        {IOCTL_MHI_ENTER_LOW_POWER, STATUS_SUCCESS, TRUE},
        {IOCTL_MHI_ENTER_LOW_POWER, STATUS_UNSUCCESSFUL, TRUE},
        {IOCTL_MHI_ENTER_LOW_POWER_D3COLD, STATUS_UNSUCCESSFUL, TRUE},
        {IOCTL_MHI_EXIT_LOW_POWER, STATUS_SUCCESS, FALSE},
        {IOCTL_MHI_EXIT_LOW_POWER, STATUS_UNSUCCESSFUL, FALSE},
        {IOCTL_MHI_ENTER_LOW_POWER_D3COLD, STATUS_SUCCESS, TRUE},
        {IOCTL_MHI_EXIT_LOW_POWER, STATUS_SUCCESS, FALSE},
    };
    for (size_t i = 0; i < RTL_NUMBER_OF(steps); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Send(steps[i].code).status, steps[i].expected);
        EXPECT_EQ(MhiLoad(&instance->LowPower), steps[i].lowPower);
    }
    MHI_DIAG_COUNTERS counters = {};
    ASSERT_EQ(Get(IOCTL_MHI_GET_COUNTERS, &counters).status, STATUS_SUCCESS);
    EXPECT_EQ(counters.Counters[MHI_COUNTER_S0_IDLE_ENABLED_NO_D3COLD], 1u);
    EXPECT_EQ(counters.Counters[MHI_COUNTER_S0_IDLE_ENABLED], 1u);
    EXPECT_GE(counters.Counters[MHI_COUNTER_S0_IDLE_DISABLED], 2u);
    EXPECT_GE(counters.Counters[MHI_COUNTER_POWER_REFERENCES_RELEASED], 2u);
    EXPECT_GE(counters.Counters[MHI_COUNTER_POWER_REFERENCES_TAKEN], 3u);
    WdfDeviceResumeIdle(instance->Device);
}

// A directed power-down assigns its own S0-idle settings (D3cold allowed)
// even when an earlier request let the device idle with D3cold excluded.
TEST_F(MhiIoctlTest, DirectedPowerDownReplacesAnEarlierD3ColdExclusion) {
    ASSERT_TRUE(Plug(0x0308));
    PMHI_INSTANCE instance = Mhi();
    plat::pnp::Node* node = modem_->Node();
    ASSERT_TRUE(WaitUntil([&] { return plat::pofx::Query(node).started; }));
    ASSERT_TRUE(NT_SUCCESS(WdfDeviceStopIdle(instance->Device, FALSE)));  // the device stays in D0 meanwhile
    ASSERT_EQ(Send(IOCTL_MHI_ENTER_LOW_POWER).status, STATUS_SUCCESS);
    const LONG64 excluding = MhiReadCount(&instance->Core.StateStats.S0IdleEnablesExcludingD3);
    const LONG64 allowing = MhiReadCount(&instance->Core.StateStats.S0IdleEnables);
    ASSERT_TRUE(plat::pofx::RequestDirectedPowerDown(node));
    EXPECT_TRUE(WaitUntil([&] { return MhiReadCount(&instance->Core.StateStats.S0IdleEnables) == allowing + 1; }));
    EXPECT_EQ(MhiReadCount(&instance->Core.StateStats.S0IdleEnablesExcludingD3), excluding);
    WdfDeviceResumeIdle(instance->Device);
    EXPECT_TRUE(WaitUntil([&] {
        plat::clock::AdvanceMs(1);  // the idle time-out, then D0 exit completes the request
        return plat::pofx::Query(node).powerDownsCompleted == 1;
    }));
}

// A channel reset finds the modem in M3 while the driver still holds the
// device in D0 (no power reference to take back): it asks for M0 itself.
TEST_F(MhiIoctlTest, ChannelResetInM3AsksForM0) {
    ASSERT_TRUE(Plug(0x0308));
    ASSERT_TRUE(ToMissionMode());
    ASSERT_TRUE(WaitUntil([&] { return channels_->Running(15) && !MhiLoad(&Core()->PendingCommands[15].Pending); }));
    mhitest::Recorder recorder;
    MHI_CHANNEL_HANDLE channel = nullptr;
    ASSERT_EQ(MhiOpenChannel(&channel, 15, Mhi(), mhitest::Recorder::OnCompletion, &recorder,
                             mhitest::Recorder::OnReset, &recorder),
              MHI_STATUS_SUCCESS);
    mhitest::DmaBuffer buffer(4096);
    MHI_TRANSFER_REQUEST receive = mhitest::Request(channel, buffer.Bus(), 4096, &receive);
    ASSERT_EQ(MhiQueueTransfer(&receive), MHI_STATUS_SUCCESS);
    ASSERT_EQ(Send(IOCTL_MHI_SET_M3).status, STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return MhiLoad(&Core()->MhiState) == MHI_STATE_M3; }));
    ASSERT_FALSE(MhiLoad(&Mhi()->LowPower));
    // The driver gives the modem 0.5 s of platform time to reach M0; at the
    // rig's threefold rate that is too short for a loaded machine's threads.
    const plat::clock::ScopedRate realTime(1.0);
    EXPECT_EQ(MhiResetChannel(channel, mhitest::Recorder::OnReset, &recorder), MHI_STATUS_SUCCESS);
    EXPECT_TRUE(recorder.WaitResets(1));
    EXPECT_EQ(MhiLoad(&Core()->MhiState), static_cast<ULONG>(MHI_STATE_M0));
    EXPECT_EQ(MhiCloseChannel(channel), MHI_STATUS_SUCCESS);
}

// Let go, the device idles out of D0; the next request brings it back, and
// the return to D0 takes the driver's power reference again.
TEST_F(MhiIoctlTest, LowPowerLetsTheDeviceIdleUntilTheNextRequest) {
    ASSERT_TRUE(Plug(0x0308));
    plat::pnp::Node* node = modem_->Node();
    ASSERT_EQ(Send(IOCTL_MHI_ENTER_LOW_POWER).status, STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return plat::pnp::PowerState(node) != PowerDeviceD0; }));
    ULONG ee = 0xFF;
    EXPECT_EQ(Get(IOCTL_MHI_GET_EXEC_ENV, &ee).status, STATUS_SUCCESS);
    EXPECT_EQ(ee, static_cast<ULONG>(MHI_EE_PBL));
    EXPECT_TRUE(WaitUntil([&] { return !MhiLoad(&Mhi()->LowPower); }));
    EXPECT_EQ(plat::pnp::PowerState(node), PowerDeviceD0);
}

// All ones in MHISTATUS: 255 announced, the children removed, the request failed.
TEST_F(MhiIoctlTest, LinkLossAtADiagnosticRequest) {
    ASSERT_TRUE(Plug(0x0308));
    ASSERT_TRUE(ToMissionMode());

    modem_->SetLinkDown(true);
    ULONG ee = 0;
    EXPECT_EQ(Get(IOCTL_MHI_GET_EXEC_ENV, &ee).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ee, 0u);
    EXPECT_EQ(announcements.Object().back(), static_cast<ULONG>(MHI_EE_ERROR));
    EXPECT_EQ(MhiLoad(&Core()->MhiState), static_cast<ULONG>(MHI_STATE_SYS_ERR));
    EXPECT_EQ(MhiLoad(&Core()->CurrentExecEnv), static_cast<ULONG>(MHI_EE_ERROR));
    EXPECT_TRUE(WaitChildren(modem_, 0));
    modem_->SetLinkDown(false);
}

TEST_F(MhiIoctlTest, ChannelAndEventDoorbells) {
    ASSERT_TRUE(Plug(0x0304));
    PMHI_CORE core = Core();
    const std::uint64_t writes100 = device_->ChannelDoorbellWrites(100);
    EXPECT_EQ(Poke(IOCTL_MHI_RING_CHANNEL_DOORBELL, "100").status, STATUS_SUCCESS);
    EXPECT_EQ(device_->ChannelDoorbellWrites(100), writes100 + 1);
    ASSERT_TRUE(channels_->WaitIdle());  // a doorbell for a channel PBL never started: the modem objects
    EXPECT_EQ(sim::CountHostViolations(sim::TakeHostViolations(), sim::HostViolation::ChannelNotRunning), 1u);
    const MHI_RING_CONTEXT channel = core->ChannelShadows[100];
    EXPECT_EQ(device_->ChannelDoorbell(100), static_cast<ULONG64>(channel.WritePointer));

    const std::uint64_t writes1 = device_->EventDoorbellWrites(1);
    EXPECT_EQ(Poke(IOCTL_MHI_RING_EVENT_DOORBELL, "1").status, STATUS_SUCCESS);
    EXPECT_EQ(device_->EventDoorbellWrites(1), writes1 + 1);
    const MHI_RING_CONTEXT ring = core->EventContexts[1];
    EXPECT_EQ(device_->EventDoorbell(1), static_cast<ULONG64>(ring.WritePointer));

    // Numbers outside the family: nothing written.
    const struct {
        ULONG code;
        const char* number;
    } refused[] = {
        {IOCTL_MHI_RING_CHANNEL_DOORBELL, "128"}, {IOCTL_MHI_RING_CHANNEL_DOORBELL, "102"},
        {IOCTL_MHI_RING_CHANNEL_DOORBELL, "9999"}, {IOCTL_MHI_RESET_CHANNEL, "102"},
        {IOCTL_MHI_RESET_CHANNEL, "255"}, {IOCTL_MHI_RING_EVENT_DOORBELL, "3"},
        {IOCTL_MHI_RESET_CHANNEL, "abc"}, {IOCTL_MHI_RING_CHANNEL_DOORBELL, ""},  // no digits: not channel 0
        {IOCTL_MHI_RING_EVENT_DOORBELL, "x1"},
    };
    const std::uint64_t commands = device_->CommandDoorbellWrites();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(Poke(c.code, c.number).status, STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(device_->ChannelDoorbellWrites(100), writes100 + 1);
    EXPECT_EQ(device_->EventDoorbellWrites(1), writes1 + 1);
    EXPECT_EQ(device_->CommandDoorbellWrites(), commands);
}

TEST_F(MhiIoctlTest, ResetChannelSendsResetAndTheChannelRunsAgain) {
    ASSERT_TRUE(Plug(0x0308));
    ASSERT_TRUE(ToMissionMode());
    // START's completion handled: a command still pending on the slot would refuse the RESET.
    ASSERT_TRUE(WaitUntil([&] { return channels_->Running(14) && !MhiLoad(&Core()->PendingCommands[14].Pending); }));
    const LONG64 commands = MhiReadCount(&Core()->Diagnostics.ChannelCommands);
    EXPECT_EQ(Poke(IOCTL_MHI_RESET_CHANNEL, "14").status, STATUS_SUCCESS);
    // RESET, then START once the modem completed it.
    EXPECT_TRUE(WaitUntil([&] { return MhiReadCount(&Core()->Diagnostics.ChannelCommands) == commands + 2; }));
    EXPECT_TRUE(WaitUntil([&] { return channels_->WaitIdle() && channels_->Running(14); }));
}

TEST_F(MhiIoctlTest, RegisterPokes) {
    ASSERT_TRUE(Plug(0x0308));
    PMHI_CORE core = Core();

    MHI_DIAG_REGISTERS registers = {};
    ASSERT_EQ(Send(IOCTL_MHI_DEVICE_WAKE_SET).status, STATUS_SUCCESS);
    EXPECT_EQ(device_->ChannelDoorbell(sim::mhi::kDeviceWakeDoorbell), 1u);
    ASSERT_EQ(Get(IOCTL_MHI_GET_REGISTERS_WAKE, &registers).information, sizeof(registers));
    EXPECT_EQ(registers.DeviceWake, 1u);
    EXPECT_EQ(registers.ModemMhiState, sim::mhi::kStateM0);
    EXPECT_EQ(registers.DeviceId, 0x0308u);
    EXPECT_EQ(registers.VendorId, sim::kModemVendorId);
    ASSERT_EQ(Get(IOCTL_MHI_GET_REGISTERS, &registers).information, sizeof(registers));
    EXPECT_EQ(registers.DeviceWake, 0u);  // not read for this code
    ASSERT_EQ(Send(IOCTL_MHI_DEVICE_WAKE_CLEAR).status, STATUS_SUCCESS);
    EXPECT_EQ(device_->ChannelDoorbell(sim::mhi::kDeviceWakeDoorbell), 0u);

    // M3 asked for, then M0 again.
    ASSERT_EQ(Send(IOCTL_MHI_SET_M3).status, STATUS_SUCCESS);
    EXPECT_EQ((device_->Register(sim::mhi::kMhiCtrl) >> 8) & 0xFF, sim::mhi::kStateM3);
    ASSERT_TRUE(WaitUntil([&] { return MhiLoad(&core->MhiState) == MHI_STATE_M3; }));
    ASSERT_EQ(Send(IOCTL_MHI_REQUEST_M0).status, STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return MhiLoad(&core->MhiState) == MHI_STATE_M0; }));

    // The SoC reset restarts the modem (it clears the bit); the host starts over from RESET.
    ASSERT_EQ(Send(IOCTL_MHI_SOC_RESET).status, STATUS_SUCCESS);
    EXPECT_EQ(device_->GetCounters().reboots, 1u);
    EXPECT_EQ(device_->Register(sim::mhi::kSocReset) & 1, 0u);
    EXPECT_TRUE(WaitM0());
}

// Codes outside both groups belong to the PCI device stack, also when they
// come through a child.
TEST_F(MhiIoctlTest, OtherFunctionCodesGoDownToThePciBusDriver) {
    ASSERT_TRUE(Plug(0x0308));
    ASSERT_TRUE(ToMissionMode());
    const ULONG below = MHI_CTL_CODE(0x800);
    const ULONG beyondDiagnostics = MHI_CTL_CODE(0xA21);
    const ULONG otherType = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA04, METHOD_BUFFERED, FILE_ANY_ACCESS);
    UCHAR out[16] = {};
    EXPECT_EQ(Send(below, "ab", 2, out, sizeof(out)).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Send(beyondDiagnostics).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Send(below, nullptr, 0, nullptr, 0, PresentChildren(modem_).front()).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Send(otherType).status, STATUS_INVALID_PARAMETER);  // routed by function code, then unknown
    EXPECT_EQ(modem_->ReceivedIoControls(), (std::vector<ULONG>{below, beyondDiagnostics, below}));
}

}  // namespace
