// The records of the diagnostic I/O controls against the instance and the
// simulated modem: status, counters and their clearing, rings per family,
// thread states and the PCI Express link status, with the configuration-space
// walk on capability lists a device could get wrong.
#include "ioctl_rig.h"

#include "MhiPcieLinkStatus.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

using mhitest::IoctlResult;
using mhitest::WaitUntil;

// Plugs a simulated modem, sends the diagnostic I/O controls and compares the returned records
// with the driver's own instance and core memory, or with fixed values where the simulated device
// decides them. Worker threads go on moving counters and ring pointers after the modem is up, so
// tests that need exact values first wait for the engine to settle or measure against an earlier
// record. Ring records are checked per device family through a parameterized fixture. The last
// tests need no modem: they build a 256-byte configuration space in memory and pass its bus
// interface straight to MhiReadPcieLinkStatus, which lets them form capability lists the simulated
// function does not have.
class MhiDiagnosticsTest : public mhitest::IoctlTest {};

TEST_F(MhiDiagnosticsTest, StatusAndExecutionEnvironment) {
    ASSERT_TRUE(Plug(0x0308));
    PMHI_INSTANCE instance = Mhi();
    PMHI_CORE core = Core();
    // Seeded with a value that is neither environment expected below, so a request that succeeds
    // without writing its output still fails the comparison.
    ULONG ee = 0xFF;
    ASSERT_EQ(Get(IOCTL_MHI_GET_EXEC_ENV, &ee).information, sizeof(ee));
    EXPECT_EQ(ee, static_cast<ULONG>(MHI_EE_PBL));
    ULONG mask = 0;
    ASSERT_EQ(Get(IOCTL_MHI_GET_INSTANCE_MASK, &mask).information, sizeof(mask));
    // One modem is plugged, so only bit 0 is set.
    EXPECT_EQ(mask, 1u);

    ASSERT_TRUE(ToMissionMode());
    ASSERT_EQ(Get(IOCTL_MHI_GET_EXEC_ENV, &ee).information, sizeof(ee));
    EXPECT_EQ(ee, static_cast<ULONG>(MHI_EE_AMSS));

    MHI_DIAG_STATUS status = {};
    const IoctlResult result = Get(IOCTL_MHI_GET_STATUS, &status);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    ASSERT_EQ(result.information, sizeof(status));
    EXPECT_EQ(status.DeviceId, 0x0308u);
    EXPECT_EQ(status.MhiState, MHI_STATE_M0);
    EXPECT_EQ(status.ExecEnv, MHI_EE_AMSS);
    // The record carries host pointers as integers, so the driver's pointers are converted before
    // comparing.
    EXPECT_EQ(status.ControlHostAddress, reinterpret_cast<ULONG_PTR>(core->ControlHost));
    EXPECT_EQ(status.ControlBusAddress, core->ControlBus);
    EXPECT_EQ(status.MhiVersion, sim::mhi::kVersion);
    EXPECT_EQ(status.Reserved, 0u);
    EXPECT_EQ(status.RegisterBase, reinterpret_cast<ULONG_PTR>(core->RegisterBase));
    EXPECT_EQ(status.HostMemBase, instance->HostMemBase);
    EXPECT_EQ(status.HostMemSize, instance->HostMemSize);
    EXPECT_EQ(status.InactivityPeriodMs, instance->InactivityPeriod);
    EXPECT_EQ(status.ChannelSlots, 128u);
    EXPECT_EQ(status.EventRings, 7u);
}

TEST_F(MhiDiagnosticsTest, CountersReportTheEngineAndClear) {
    ASSERT_TRUE(Plug(0x0308));
    ASSERT_TRUE(ToMissionMode());
    PMHI_CORE core = Core();
    // A START may still be on its way when mission mode is reached. The record is read once, and
    // the equality of commands and completions checked below holds only if no command is
    // outstanding at that moment.
    ASSERT_TRUE(WaitUntil([&] {
        return MhiReadCount(&core->Diagnostics.CommandCompletionEvents) ==
               MhiReadCount(&core->Diagnostics.ChannelCommands);
    }));
    // Raised by hand so that a real count of 1 stands behind the reported 0, and so that the clear
    // further down has something to reset.
    MhiCount(&core->StateStats.Recoveries);  // counter 0 is never reported

    MHI_DIAG_COUNTERS counters = {};
    IoctlResult result = Get(IOCTL_MHI_GET_COUNTERS, &counters);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    ASSERT_EQ(result.information, sizeof(counters));
    // A reference into the record, not a copy: the second read of the counters, after the clear,
    // refills the same storage and the last checks see the new values through it.
    const auto& c = counters.Counters;
    EXPECT_EQ(c[MHI_COUNTER_DEVICE_RECOVERIES], 0u);
    EXPECT_GE(c[MHI_COUNTER_CHANNEL_COMMANDS], 9u);  // START of every mission-mode channel
    EXPECT_EQ(c[MHI_COUNTER_COMMAND_COMPLETION_EVENTS], c[MHI_COUNTER_CHANNEL_COMMANDS]);
    EXPECT_EQ(c[MHI_COUNTER_EXEC_ENV_CHANGE_EVENTS], 2u);
    EXPECT_GE(c[MHI_COUNTER_READY_EVENTS], 1u);
    EXPECT_GE(c[MHI_COUNTER_M0_REQUESTS], 1u);
    EXPECT_GE(c[MHI_COUNTER_M0_EVENTS], 1u);
    EXPECT_EQ(c[MHI_COUNTER_UNKNOWN_EVENTS], 0u);
    // Summed over the vectors because the test does not depend on which message carried which
    // event; the total only has to reach the number of environment changes.
    ULONG64 interrupts = 0;
    for (ULONG v = 0; v < MHI_DIAG_MSI_VECTORS; ++v) interrupts += c[MHI_COUNTER_MSI_VECTOR_0 + v];
    EXPECT_GE(interrupts, c[MHI_COUNTER_EXEC_ENV_CHANGE_EVENTS]);

    ASSERT_EQ(Send(IOCTL_MHI_CLEAR_COUNTERS).status, STATUS_SUCCESS);
    EXPECT_EQ(MhiReadCount(&core->StateStats.Recoveries), 0);
    // One request after the clear makes an exact check possible: a count of 1 shows that counting
    // restarted from zero, while the counters nothing has touched since must still read 0.
    ASSERT_EQ(Send(IOCTL_MHI_REQUEST_M0).status, STATUS_SUCCESS);
    ASSERT_EQ(Get(IOCTL_MHI_GET_COUNTERS, &counters).status, STATUS_SUCCESS);
    EXPECT_EQ(c[MHI_COUNTER_M0_REQUESTS], 1u);
    EXPECT_EQ(c[MHI_COUNTER_CHANNEL_COMMANDS], 0u);
    EXPECT_EQ(c[MHI_COUNTER_EXEC_ENV_CHANGE_EVENTS], 0u);
    EXPECT_EQ(c[MHI_COUNTER_MHI_RESETS], 0u);
}

// Transfer events are counted per event ring: channel 100's own ring, the
// ring of channels 101 and 104, and the primary ring of the others.
TEST_F(MhiDiagnosticsTest, TransferEventsCountedPerRing) {
    ASSERT_TRUE(Plug(0x0308));
    ASSERT_TRUE(ToMissionMode());
    PMHI_CORE core = Core();
    // The ring numbers come from the instance's role table, so the test does not rely on where
    // this family places the rings.
    const ULONG ring100 = Mhi()->EventRingRoles[MHI_ROLE_CH100];
    const ULONG ring101 = Mhi()->EventRingRoles[MHI_ROLE_CH101_104];
    // Reaching mission mode may already have counted events, so the checks use the difference from
    // these two records and not absolute values.
    MHI_DIAG_COUNTERS before = {};
    MHI_DIAG_DB_MODE_INFO doorbellModeBefore = {};
    ASSERT_EQ(Get(IOCTL_MHI_GET_COUNTERS, &before).status, STATUS_SUCCESS);
    ASSERT_EQ(Get(IOCTL_MHI_GET_DB_MODE_INFO, &doorbellModeBefore).status, STATUS_SUCCESS);
    // Doorbell-mode and out-of-buffer events name no element: the channel only
    // goes to doorbell mode (the modem may answer channel 100's doorbell).
    device_->Events().Post(0, sim::TransferEvent(0, 0, MHI_CC_OUT_OF_BUFFER, 14));
    // Two events go to channel 100's ring and one to the ring of channels 101 and 104, so counts
    // credited to the wrong ring would show. Together they are the 3 doorbell-mode events expected
    // below; the out-of-buffer event on ring 0 is counted separately.
    device_->Events().Post(ring100, sim::TransferEvent(0, 0, MHI_CC_DB_MODE, 100));
    device_->Events().Post(ring100, sim::TransferEvent(0, 0, MHI_CC_DB_MODE, 100));
    device_->Events().Post(ring101, sim::TransferEvent(0, 0, MHI_CC_DB_MODE, 101));
    const auto delta = [&](const MHI_DIAG_COUNTERS& now, ULONG index) {
        return now.Counters[index] - before.Counters[index];
    };
    MHI_DIAG_COUNTERS counters = {};
    // The events are handled asynchronously, so the record is read again on each poll until the
    // differences match. Channel 100 gets a lower bound, as the modem may add events of its own
    // there, while the other two must match exactly.
    ASSERT_TRUE(WaitUntil([&] {
        return Get(IOCTL_MHI_GET_COUNTERS, &counters).status == STATUS_SUCCESS &&
               delta(counters, MHI_COUNTER_CH101_104_TRANSFER_EVENTS) == 1 &&
               delta(counters, MHI_COUNTER_CH100_TRANSFER_EVENTS) >= 2 &&
               delta(counters, MHI_COUNTER_PRIMARY_TRANSFER_EVENTS) == 1;
    }));
    MHI_DIAG_DB_MODE_INFO doorbellMode = {};
    ASSERT_TRUE(WaitUntil([&] {
        return Get(IOCTL_MHI_GET_DB_MODE_INFO, &doorbellMode).information == sizeof(doorbellMode) &&
               doorbellMode.OutOfBufferEvents == doorbellModeBefore.OutOfBufferEvents + 1 &&
               doorbellMode.DoorbellModeEvents >= doorbellModeBefore.DoorbellModeEvents + 3;
    }));
    EXPECT_EQ(doorbellMode.Channel100DoorbellMode, core->DoorbellMode[100]);
    EXPECT_EQ(doorbellMode.Channel101DoorbellMode, core->DoorbellMode[101]);
    // The channel's own count follows when its completion thread took the event.
    MHI_DIAG_CHANNEL_INFO info = {};
    // The channel is named by text: "101" with length 4 includes the terminating zero. The count
    // is compared as an absolute value, since the event posted above is the only one expected on
    // this channel.
    EXPECT_TRUE(WaitUntil([&] {
        return GetFor(IOCTL_MHI_GET_CHANNEL_INFO, "101", 4, &info).status == STATUS_SUCCESS && info.TransferEvents == 1;
    }));
}

// One request and its expected outcome. The length is kept apart from the text so that a case can
// send a number without a terminator ("3" with 1 byte) or with bytes after it: "14\0x" with 4
// bytes sends 1, 4, zero and x, and must be read as 14.
struct RingCase {
    const char* name;
    USHORT deviceId;
    ULONG code;
    const char* number;
    size_t textBytes;
    NTSTATUS expected;
};

// Combines the I/O control fixture with a RingCase parameter, so each case runs as its own test
// with a freshly set up rig.
class MhiRingInfoTest : public mhitest::IoctlTest, public ::testing::WithParamInterface<RingCase> {};

// Channel and event-ring records name the ring the family gives the number.
TEST_P(MhiRingInfoTest, RecordOfTheRingOrRefusal) {
    const RingCase& c = GetParam();
    ASSERT_TRUE(Plug(c.deviceId));
    PMHI_CORE core = Core();
    if (c.code == IOCTL_MHI_GET_CHANNEL_INFO) {
        MHI_DIAG_CHANNEL_INFO info = {};
        const IoctlResult result = GetFor(c.code, c.number, c.textBytes, &info);
        ASSERT_EQ(result.status, c.expected);
        // A refused number must also report no output bytes; the record is not looked at.
        if (!NT_SUCCESS(c.expected)) {
            EXPECT_EQ(result.information, 0u);
            return;
        }
        // The channel number itself indexes the shadows and contexts here. Conversion stops at the
        // first zero byte, so the case with a trailing x still yields 14.
        const ULONG slot = static_cast<ULONG>(std::stoul(c.number));
        const MHI_RING_CONTEXT shadow = core->ChannelShadows[slot];
        EXPECT_EQ(result.information, sizeof(info));
        // The cast produces a temporary value. The test macros bind references, which a packed and
        // possibly misaligned context field must not get.
        EXPECT_EQ(info.RingBase, static_cast<ULONG64>(shadow.RingBase));
        EXPECT_EQ(info.RingLength, Mhi()->Layout.TransferRingElements * MHI_ELEMENT_BYTES);
        EXPECT_EQ(info.ReadPointer, static_cast<ULONG64>(shadow.ReadPointer));
        // Pointers are bus addresses, while the index counts elements from the ring base: a write
        // pointer three elements past the base gives 3.
        EXPECT_EQ(info.WriteIndex, (shadow.WritePointer - shadow.RingBase) / MHI_ELEMENT_BYTES);
        EXPECT_EQ(info.ChannelState, core->ChannelContexts[slot].Config & MHI_CHSTATE_MASK);
        // Nothing has been queued on the channel, so the whole ring is reported as free, with no
        // element held back.
        EXPECT_EQ(info.FreeElements, Mhi()->Layout.TransferRingElements);
        EXPECT_EQ(info.PendingCommand, 0u);
    } else {
        MHI_DIAG_EVENT_RING_INFO info = {};
        const IoctlResult result = GetFor(c.code, c.number, c.textBytes, &info);
        ASSERT_EQ(result.status, c.expected);
        if (!NT_SUCCESS(c.expected)) {
            EXPECT_EQ(result.information, 0u);
            return;
        }
        const ULONG ring = static_cast<ULONG>(std::stoul(c.number));
        const MHI_RING_CONTEXT context = core->EventContexts[ring];
        EXPECT_EQ(result.information, sizeof(info));
        EXPECT_EQ(info.RingBase, static_cast<ULONG64>(context.RingBase));
        // One event ring has twice the elements of the others, so its expected byte length
        // doubles; B_ring6 and A_ring2 go through the same formula.
        const ULONG64 doubling = ring == MHI_DOUBLE_LENGTH_EVENT_RING ? 2 : 1;
        EXPECT_EQ(info.RingLength, doubling * Mhi()->Layout.EventRingElements * MHI_ELEMENT_BYTES);
        EXPECT_EQ(info.WritePointer, static_cast<ULONG64>(context.WritePointer));
        EXPECT_EQ(info.ReadIndex, (context.ReadPointer - context.RingBase) / MHI_ELEMENT_BYTES);
        EXPECT_EQ(info.Moderation, Mhi()->InterruptModeration[ring]);
        EXPECT_EQ(info.DoorbellWrites, static_cast<ULONG64>(MhiReadCount(&core->EventDoorbellCounts[ring])));
    }
}

// A is device 0x0304 and B is 0x0308. The same channel 102 is refused for A and accepted for B,
// which shows that the answer follows the family's layout. The ring cases sit on both sides of the
// limit: 2 is accepted and 3 refused for A, 6 accepted and 7 refused for B, which has seven event
// rings numbered from 0.
INSTANTIATE_TEST_SUITE_P(
    Families, MhiRingInfoTest,
    ::testing::Values(RingCase{"A_channel100", 0x0304, IOCTL_MHI_GET_CHANNEL_INFO, "100", 4, STATUS_SUCCESS},
                      RingCase{"A_channel102", 0x0304, IOCTL_MHI_GET_CHANNEL_INFO, "102", 4, STATUS_INVALID_PARAMETER},
                      RingCase{"A_channel8", 0x0304, IOCTL_MHI_GET_CHANNEL_INFO, "8", 4, STATUS_INVALID_PARAMETER},
                      RingCase{"A_channel128", 0x0304, IOCTL_MHI_GET_CHANNEL_INFO, "128", 4, STATUS_INVALID_PARAMETER},
                      RingCase{"A_ring3", 0x0304, IOCTL_MHI_GET_EVENT_RING_INFO, "3", 1, STATUS_INVALID_PARAMETER},
                      RingCase{"A_ring2", 0x0304, IOCTL_MHI_GET_EVENT_RING_INFO, "2", 1, STATUS_SUCCESS},
                      RingCase{"B_channel102", 0x0308, IOCTL_MHI_GET_CHANNEL_INFO, "102", 4, STATUS_SUCCESS},
                      RingCase{"B_channel14", 0x0308, IOCTL_MHI_GET_CHANNEL_INFO, "14\0x", 4, STATUS_SUCCESS},
                      RingCase{"B_ring6", 0x0308, IOCTL_MHI_GET_EVENT_RING_INFO, "6", 1, STATUS_SUCCESS},
                      RingCase{"B_ring7", 0x0308, IOCTL_MHI_GET_EVENT_RING_INFO, "7", 1, STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<RingCase>& info) { return std::string(info.param.name); });

TEST_F(MhiDiagnosticsTest, CommandRingAndThreadStates) {
    ASSERT_TRUE(Plug(0x0308));
    ASSERT_TRUE(ToMissionMode());
    PMHI_CORE core = Core();
    // Equal pointers mean the modem has consumed every command written so far. Without this wait
    // the read and write indexes compared below could differ.
    ASSERT_TRUE(WaitUntil([&] { return core->CommandShadow->ReadPointer == core->CommandShadow->WritePointer; }));
    MHI_DIAG_COMMAND_RING ring = {};
    ASSERT_EQ(Get(IOCTL_MHI_GET_COMMAND_RING, &ring).information, sizeof(ring));
    const MHI_RING_CONTEXT shadow = *core->CommandShadow;
    EXPECT_EQ(ring.RingBase, static_cast<ULONG64>(shadow.RingBase));
    EXPECT_EQ(ring.RingLength, static_cast<ULONG64>(shadow.RingLength));
    EXPECT_EQ(ring.WritePointer, static_cast<ULONG64>(shadow.WritePointer));
    EXPECT_EQ(ring.ReadIndex, ring.WriteIndex);
    // At least one START for each of the nine mission-mode channels was written from the start of
    // the ring, so the index also gives a lower bound on the commands sent.
    EXPECT_GE(ring.WriteIndex, 9u);
    EXPECT_EQ(ring.ReadElementType, 0u);  // the next element was never written

    MHI_DIAG_THREAD_STATES states = {};
    ASSERT_EQ(Get(IOCTL_MHI_GET_THREAD_STATES, &states).information, sizeof(states));
    // Either state passes, because a thread may still be working on an event when the record is
    // taken.
    for (ULONG i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(states.State[i] == MHI_THREAD_IDLE || states.State[i] == MHI_THREAD_BUSY);
    }
}

// The simulated function: a PCI Express v2 endpoint, link at 8 GT/s x2 of
// 8 GT/s x2 with ASPM L0s and L1, PME from D3hot and D3cold, in D0.
TEST_F(MhiDiagnosticsTest, PcieLinkStatusFromTheConfigurationSpace) {
    ASSERT_TRUE(Plug(0x0308));
    MHI_DIAG_PCIE_LINK_STATUS link = {};
    IoctlResult result = Get(IOCTL_MHI_GET_PCIE_LINK_STATUS, &link);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    ASSERT_EQ(result.information, sizeof(link));
    EXPECT_EQ(link.VendorId, sim::kModemVendorId);
    EXPECT_EQ(link.DeviceId, 0x0308);
    EXPECT_EQ(link.PmeFromD3Hot, 1);
    EXPECT_EQ(link.PmeFromD3Cold, 1);
    EXPECT_EQ(link.PowerState, 0);
    EXPECT_EQ(link.PmeEnable, 0);
    EXPECT_EQ(link.DeviceType, 0);  // endpoint
    // Speeds are PCI Express codes, where 3 stands for 8 GT/s, and the width is a lane count. ASPM
    // support is a pair of bits, so 3 means both L0s and L1.
    EXPECT_EQ(link.MaxLinkSpeed, 3u);
    EXPECT_EQ(link.MaxLinkWidth, 2u);
    EXPECT_EQ(link.AspmSupport, 3u);
    EXPECT_EQ(link.CurrentLinkSpeed, 3);
    EXPECT_EQ(link.NegotiatedLinkWidth, 2);

    // A configuration read that returns fewer bytes than asked must fail the whole request, with
    // no output bytes, even though the same request has just succeeded.
    modem_->SetShortConfigReads(32, 1);
    result = Get(IOCTL_MHI_GET_PCIE_LINK_STATUS, &link);
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.information, 0u);
}

// ------------------------------------------------ configuration-space walk

class ConfigImage {
public:
    // Gives each image the identifiers and sets bit 4 of the status register, which announces a
    // capability list. All other bytes are zero, so a test sets the header type and the list
    // pointer itself where it needs them.
    ConfigImage() {
        Word(0x00, 0x1FA5);
        Word(0x02, 0x0304);
        Word(0x06, 0x0010);  // capability list
    }
    void Byte(ULONG at, UCHAR value) { bytes_[at] = value; }
    // Stores the low byte first, as configuration space is little-endian: 0x1FA5 at offset 0 puts
    // 0xA5 at 0 and 0x1F at 1.
    void Word(ULONG at, USHORT value) {
        bytes_[at] = static_cast<UCHAR>(value);
        bytes_[at + 1] = static_cast<UCHAR>(value >> 8);
    }
    void Dword(ULONG at, ULONG value) {
        Word(at, static_cast<USHORT>(value));
        Word(at + 2, static_cast<USHORT>(value >> 16));
    }
    // Writes the two-byte capability header, the identifier and then the offset of the next
    // capability; a next offset of 0 ends the list.
    void Capability(ULONG at, UCHAR id, UCHAR next) {
        bytes_[at] = id;
        bytes_[at + 1] = next;
    }
    // Fills in only the context and the read callback; the other members stay null. The context is
    // a plain pointer to this image, so the image must outlive the returned interface and must not
    // be moved while it is in use.
    BUS_INTERFACE_STANDARD Bus() {
        BUS_INTERFACE_STANDARD bus = {};
        bus.Context = this;
        bus.GetBusData = [](PVOID context, ULONG, PVOID buffer, ULONG offset, ULONG length) -> ULONG {
            auto* self = static_cast<ConfigImage*>(context);
            ++self->reads;
            // Cuts a read off at the end of the 256 bytes and returns the shortened count: 2 bytes
            // from 0xFF give 1. The offset is tested first because 256 - offset would wrap around
            // for larger offsets.
            const ULONG n = offset >= 256 ? 0 : std::min<ULONG>(length, 256 - offset);
            std::memcpy(buffer, self->bytes_.data() + offset, n);
            return n;
        };
        return bus;
    }
    // Counts every callback, including those cut short, so a test can put a limit on the length of
    // the walk.
    unsigned reads = 0;

private:
    std::array<UCHAR, 256> bytes_{};
};

TEST(MhiPcieLinkStatusWalk, BridgeAndCardBusHeadersAndCapabilityOrder) {
    {
        ConfigImage bridge;
        // Bit 7 marks a multi-function device and must be masked off: 0x81 leaves header type 1,
        // which is the device type expected below as no PCI Express capability replaces it.
        bridge.Byte(0x0E, 0x81);  // multi-function bridge
        bridge.Byte(0x34, 0x60);
        // The list runs backwards, from 0x60 to 0x48, so the walk must not expect rising offsets,
        // and it must step over an identifier it does not decode.
        bridge.Capability(0x60, 0x09, 0x48);  // vendor-specific, logged
        bridge.Capability(0x48, 0x01, 0);
        bridge.Word(0x4A, 0x4000);  // PME from D3hot only
        // The low two bits hold the power state and bit 8 the PME enable, so 0x0103 reads as state
        // 3 with PME enabled.
        bridge.Word(0x4C, 0x0103);  // D3hot, PME enabled
        const BUS_INTERFACE_STANDARD bus = bridge.Bus();
        MHI_DIAG_PCIE_LINK_STATUS status = {};
        ASSERT_EQ(MhiReadPcieLinkStatus(&bus, &status), STATUS_SUCCESS);
        EXPECT_EQ(status.DeviceType, 1);
        EXPECT_EQ(status.PmeFromD3Hot, 1);
        EXPECT_EQ(status.PmeFromD3Cold, 0);
        EXPECT_EQ(status.PowerState, 3);
        EXPECT_EQ(status.PmeEnable, 1);
    }
    {
        ConfigImage cardBus;
        cardBus.Byte(0x0E, 0x02);
        // A decoy: a CardBus header keeps its list pointer at 0x14. Following 0x34 would lead to
        // zero bytes at 0xF0, and the device type would never become 4.
        cardBus.Byte(0x34, 0xF0);  // not used for CardBus
        cardBus.Byte(0x14, 0x80);
        cardBus.Capability(0x80, 0x10, 0);
        // Bits 4 to 7 hold the port type and bits 9 to 13 the message number: the value is 0x0A42,
        // giving type 4 and message 5.
        cardBus.Word(0x82, 0x0042 | (5 << 9));  // root port, message 5
        cardBus.Dword(0x84, (4 << 6) | (6 << 9));
        // The fields are given different values where possible so that a wrong shift shows;
        // together they make 0x2F441. The L1 exit latency fills bits 15 to 17 and so crosses the
        // 16-bit boundary, which a read of only the low word would miss.
        cardBus.Dword(0x8C, 0x1 | (4 << 4) | (1 << 10) | (7 << 12) | (5 << 15));
        // The negotiated width of 1 differs from the maximum of 4, so the two fields cannot be
        // mixed up unnoticed.
        cardBus.Word(0x92, 0x1 | (1 << 4));
        const BUS_INTERFACE_STANDARD bus = cardBus.Bus();
        MHI_DIAG_PCIE_LINK_STATUS status = {};
        ASSERT_EQ(MhiReadPcieLinkStatus(&bus, &status), STATUS_SUCCESS);
        EXPECT_EQ(status.DeviceType, 4);  // replaced by the PCI Express port type
        EXPECT_EQ(status.InterruptMessageNumber, 5);
        EXPECT_EQ(status.L0sAcceptableLatency, 4u);
        EXPECT_EQ(status.L1AcceptableLatency, 6u);
        EXPECT_EQ(status.MaxLinkSpeed, 1u);
        EXPECT_EQ(status.MaxLinkWidth, 4u);
        EXPECT_EQ(status.AspmSupport, 1u);
        EXPECT_EQ(status.L0sExitLatency, 7u);
        EXPECT_EQ(status.L1ExitLatency, 5u);
        EXPECT_EQ(status.CurrentLinkSpeed, 1);
        EXPECT_EQ(status.NegotiatedLinkWidth, 1);
    }
}

TEST(MhiPcieLinkStatusWalk, BadListsEndTheWalk) {
    // With the status bit clear, the pointer is ignored and even a self-linked capability does no
    // harm. Otherwise a list must not return to an earlier entry, point below 0x40 into the
    // header, or hold a structure crossing offset 256: a header at 0xFF has one byte left, and a
    // PCI Express capability at 0xD0 only 48. Power management at 0xF8 needs 8 bytes and ends
    // exactly at 0xFF, so it is accepted.
    const struct {
        const char* name;
        void (*build)(ConfigImage&);
        NTSTATUS expected;
    } cases[] = {
        {"no capability list", [](ConfigImage& c) { c.Word(0x06, 0); c.Byte(0x34, 0x40); c.Capability(0x40, 0x10, 0x40); },
         STATUS_SUCCESS},
        {"loop", [](ConfigImage& c) { c.Byte(0x34, 0x40); c.Capability(0x40, 0x01, 0x50); c.Capability(0x50, 0x05, 0x40); },
         STATUS_INVALID_PARAMETER},
        {"pointer into the header", [](ConfigImage& c) { c.Byte(0x34, 0x40); c.Capability(0x40, 0x05, 0x10); },
         STATUS_INVALID_PARAMETER},
        {"header past the space", [](ConfigImage& c) { c.Byte(0x34, 0xFF); }, STATUS_INVALID_PARAMETER},
        {"PCI Express body past the space", [](ConfigImage& c) { c.Byte(0x34, 0xD0); c.Capability(0xD0, 0x10, 0); },
         STATUS_INVALID_PARAMETER},
        {"power management at the end", [](ConfigImage& c) { c.Byte(0x34, 0xF8); c.Capability(0xF8, 0x01, 0); },
         STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigImage image;
        c.build(image);
        const BUS_INTERFACE_STANDARD bus = image.Bus();
        MHI_DIAG_PCIE_LINK_STATUS status = {};
        EXPECT_EQ(MhiReadPcieLinkStatus(&bus, &status), c.expected);
        // Holds for the refused lists too: the identifiers are already in the record when the walk
        // fails.
        EXPECT_EQ(status.VendorId, 0x1FA5);
        // At most 97 reads. The 192 bytes after the 64-byte header have room for 48 capabilities
        // on 4-byte boundaries; the limit allows two reads for each and one for the header, so a
        // loop must be cut off within that.
        EXPECT_LE(image.reads, 2u * 48 + 1);
    }
}

}  // namespace
