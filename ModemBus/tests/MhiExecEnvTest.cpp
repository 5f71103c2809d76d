// Execution environments on the started bus driver: what each environment
// starts, when the children appear, and what the callback object and the
// child rows hear, in which order.
#include "bus_modem_support.h"
#include "transfer_rig.h"

#include "MhiBusInterface.h"
#include "MhiChannel.h"
#include "MhiChildren.h"
#include "MhiCommand.h"
#include "MhiTransfer.h"
#include "src/MhiOS.h"

#include <mhi/mhiioctl.h>
#include <plat/dma.h>
#include <plat/text.h>
#include <plat/trace.h>

#include <cstring>

namespace {

using mhitest::Announcements;
using mhitest::DmaBuffer;
using mhitest::Recorder;
using mhitest::TraceCapture;
using mhitest::WaitUntil;

// Adds to the base fixture the paths the tests share: listeners on both child rows, the climb
// through SBL to mission mode, and a client that outlives its device. The helpers that query the
// V6 interface have to give their copy back, because the cleanup of a removed device waits until
// no copies are left.
class MhiExecEnvTest : public mhitest::BusModemTest {
protected:
    // V6 from the bus device's stack, the instance, and both child rows registered.
    MHI_INSTANCE_HANDLE RegisterRows(sim::PciFunction* modem, Announcements& announcements) {
        MHI_BUS_INTERFACE_V6 bus = {};
        if (!NT_SUCCESS(Query(modem->Node(), GUID_MHI_BUS_INTERFACE_V6, 6, &bus))) return nullptr;
        MHI_INSTANCE_HANDLE instance = nullptr;
        ULONG count = 0;
        if (bus.MhiGetInstance(&instance, &count) != MHI_STATUS_SUCCESS) return nullptr;
        for (int row = 0; row < 2; ++row) {
            ULONG ee = 0xFF;
            if (bus.MhiRegisterExecEnvCallback(instance, row, Announcements::OnRow, &ee, announcements.RowContext(row)) !=
                MHI_STATUS_SUCCESS)
                return nullptr;
        }
        // The copy is given back as soon as the rows are registered, and the tests go on with the
        // instance handle alone. A copy kept here would hold up the cleanup, and a test that waits
        // for "instance index 0 released" would not get there.
        bus.InterfaceDereference(bus.Context);
        // Reached only when both registrations succeeded. From here on the flags are recorded, for
        // a test to read through FlagsSeen().
        announcements.watchFlags = true;
        return instance;
    }
    // AMSS is announced only if SBL was reached. True does not mean that the children are there:
    // tests that need them call WaitChildren afterwards.
    bool ToMissionMode() { return ToSbl() && Announce(MHI_EE_AMSS); }
    // Plugged, both rows registered, in mission mode with both children: the instance, or NULL.
    MHI_INSTANCE_HANDLE InMissionModeWithRows(sim::PciFunction*& modem) {
        // The order matters. The callback object registers before the plug so that it hears the
        // boot from its start, the rows need the instance and so follow M0, and mission mode comes
        // last so that the rows hear it. A step that fails skips the rest and gives NULL, while
        // `modem` keeps whatever the plug returned.
        modem = announcements.Register() ? PlugInM0() : nullptr;
        MHI_INSTANCE_HANDLE instance = modem != nullptr ? RegisterRows(modem, announcements) : nullptr;
        return instance != nullptr && ToMissionMode() && WaitChildren(modem, 2) ? instance : nullptr;
    }

    // A client that keeps its copy of the interface and a receive buffer
    // posted on channel 13 while `fault` takes the device away: it is told
    // its request is back, every slot then refuses it cleanly, its close
    // still succeeds, and the device's cleanup waits for its copy.
    void HoldTheInterfaceThrough(const std::function<void(sim::PciFunction*)>& fault) {
        sim::PciFunction* modem = PlugInM0();
        ASSERT_NE(modem, nullptr);
        ASSERT_TRUE(ToMissionMode());
        MHI_BUS_INTERFACE_V6 bus = {};
        ASSERT_EQ(Query(modem->Node(), GUID_MHI_BUS_INTERFACE_V6, 6, &bus), STATUS_SUCCESS);
        MHI_INSTANCE_HANDLE instance = nullptr;
        ULONG count = 0;
        ASSERT_EQ(bus.MhiGetInstance(&instance, &count), MHI_STATUS_SUCCESS);
        Recorder recorder;
        MHI_CHANNEL_HANDLE channel = nullptr;
        ASSERT_EQ(bus.MhiOpenChannel(&channel, 13, instance, Recorder::OnCompletion, &recorder, Recorder::OnReset,
                                     &recorder),
                  MHI_STATUS_SUCCESS);
        DmaBuffer buffer(4096);
        MHI_TRANSFER_REQUEST request = mhitest::Request(channel, buffer.Bus(), 4096, &recorder);
        // Leaves one request outstanding, so that the fault has something to hand back through
        // OnReset.
        ASSERT_EQ(bus.MhiQueueTransfer(&request), MHI_STATUS_SUCCESS);

        // Capture starts before the fault, since the removal's trace lines may come before the
        // test gets to look for them.
        TraceCapture trace;
        fault(modem);
        ASSERT_TRUE(recorder.WaitResets(1));  // told: the request is back in the client's hands
        // The one copy is `bus` from the query above. Once this line is seen the cleanup is held,
        // so the calls that follow meet a device that is gone but whose instance and channel have
        // not been released.
        ASSERT_TRUE(WaitUntil([&] { return trace.Contains("removal waits for 1 copies of the bus interface"); }));
        EXPECT_EQ(bus.MhiQueueTransfer(&request), MHI_STATUS_DEV_NOT_FOUND);
        EXPECT_EQ(bus.MhiResetChannel(channel, Recorder::OnReset, &recorder), MHI_STATUS_DEV_NOT_FOUND);
        ULONG ee = 0;
        // The same call with a null callback succeeds on a live device and reports the
        // environment. Here it fails, and with the general error instead of the DEV_NOT_FOUND that
        // the transfer, reset and memory window calls give.
        EXPECT_EQ(bus.MhiRegisterExecEnvCallback(instance, MHI_CHILD_QMUX, nullptr, &ee, nullptr), MHI_STATUS_ERROR);
        MHI_HOST_MEM_WINDOW window = {};
        EXPECT_EQ(bus.MhiGetHostMemWindow(instance, &window), MHI_STATUS_DEV_NOT_FOUND);
        EXPECT_EQ(bus.MhiCloseChannel(channel), MHI_STATUS_SUCCESS);
        // Still one: neither the refused reset nor the close told the client a second time.
        EXPECT_EQ(recorder.Resets(), 1);
        EXPECT_FALSE(trace.Contains("instance index 0 released"));  // not before the copy is given back
        // The last use of `bus`. Giving back the only copy lets the cleanup finish, after which
        // `instance` and `channel` must not be used.
        bus.InterfaceDereference(bus.Context);
        EXPECT_TRUE(WaitUntil([&] { return trace.Contains("instance index 0 released"); }));
        plat::pnp::WaitIdle();
        if (Started(modem)) {  // a failed device starts again, and its modem returns to mission mode
            EXPECT_TRUE(WaitUntil([&] { return announcements.Object().back() == MHI_EE_AMSS; }));
            EXPECT_TRUE(WaitUntil([&] { return channels_->WaitIdle(); }));
        }
    }
};

TEST_F(MhiExecEnvTest, BootAnnouncesEveryEnvironmentAndMissionModeLast) {
    ASSERT_TRUE(announcements.Register());
    sim::PciFunction* modem = PlugInM0();
    ASSERT_NE(modem, nullptr);
    MHI_INSTANCE_HANDLE instance = RegisterRows(modem, announcements);
    ASSERT_NE(instance, nullptr);
    ULONG flags = 0;
    // The flags cannot be had before mission mode; after it the object sees them as
    // MHI_MISSION_MODE_FLAGS.
    EXPECT_EQ(MhiGetMissionModeFlags(instance, 0, &flags), MHI_STATUS_ERROR);
    ULONG ee = 0xFF;  // asking for the environment leaves the rows registered
    for (ULONG row : {0u, 1u}) EXPECT_EQ(MhiRegisterExecEnvCallback(instance, row, nullptr, &ee, nullptr), MHI_STATUS_SUCCESS);
    EXPECT_EQ(ee, static_cast<ULONG>(MHI_EE_PBL));

    {
        // The modem went back to PBL: it restarts, READY then M0. Its READY
        // waits on the stopped clock until the host has taken the EE event
        // (whose handler puts the host in RESET, where it looks for READY).
        plat::clock::ScopedRate frozen(0.0);
        ASSERT_TRUE(Announce(MHI_EE_PBL));
        ASSERT_TRUE(WaitUntil([&] { return MhiLoad(&instance->Core.MhiState) == MHI_STATE_RESET; }));
    }
    // Waited for only once the scope above has ended: with the clock stopped the modem's READY
    // would not come, and M0 follows READY.
    ASSERT_TRUE(WaitM0());
    ASSERT_TRUE(ToSbl());
    ASSERT_TRUE(WaitChildren(modem, 1));
    // In SBL the first child is present, but channel 14 belongs to mission mode and must not have
    // been started yet.
    EXPECT_FALSE(channels_->Running(14));

    ASSERT_TRUE(Announce(MHI_EE_AMSS));
    ASSERT_TRUE(WaitChildren(modem, 2));
    // PBL, SBL, AMSS. The 0 comes from the Announce(MHI_EE_PBL) above and not from the power-up:
    // tests that leave that step out see {1, 2}.
    EXPECT_EQ(announcements.Object(), (std::vector<ULONG>{0, 1, 2}));
    EXPECT_EQ(announcements.FlagsSeen().back(), MHI_MISSION_MODE_FLAGS);
    // The rows were registered before all three announcements, yet each heard only the 2: a row is
    // not called for an environment announced while its child is absent.
    EXPECT_EQ(announcements.Row(MHI_CHILD_UDE), std::vector<ULONG>{2});  // UDE came after the SBL announcement
    EXPECT_EQ(announcements.Row(MHI_CHILD_QMUX), std::vector<ULONG>{2});
    for (ULONG channel : {14u, 15u, 18u, 19u, 100u, 101u, 104u, 105u, 106u}) EXPECT_TRUE(channels_->Running(channel)) << channel;
    EXPECT_EQ(instance->InactivityPeriod, instance->InactivityThreshold);

    const auto children = PresentChildren(modem);
    ASSERT_EQ(children.size(), 2u);
    const struct {
        std::u16string hardwareId;
        std::string instanceSuffix;
        std::u16string description;
    } expected[] = {
        {u"DA07590B-4C4C-47A2-A04C-933F00E7FD54\\NV_UDE", "\\00&00", u"NORVELL_MHI_CHILD_NODE_00"},
        {u"DA07590B-4C4C-47A2-A04C-933F00E7FD54\\QMUX", "\\01&01", u"NORVELL_MHI_CHILD_NODE_01"},
    };
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(plat::pnp::HardwareIds(children[i]), std::vector<std::u16string>{expected[i].hardwareId});
        const std::string path = plat::pnp::InstancePath(children[i]);
        // Only the tail of the path is compared, here the six characters of "\00&00" or "\01&01".
        // The path must be at least as long as that suffix for substr to have a valid start.
        EXPECT_EQ(path.substr(path.size() - expected[i].instanceSuffix.size()), expected[i].instanceSuffix);
        EXPECT_EQ(plat::pnp::Description(children[i]), expected[i].description);
        EXPECT_EQ(plat::pnp::Location(children[i]), u"NORVELL_MHI_BUS_00");
        PNP_BUS_INFORMATION bus = {};
        ASSERT_TRUE(plat::pnp::BusInformation(children[i], &bus));
        EXPECT_TRUE(bus.BusTypeGuid == MhiGetDeviceContext(instance->Device)->ChildBusInformation.BusTypeGuid);
        EXPECT_EQ(bus.LegacyBusType, PNPBus);
        EXPECT_EQ(bus.BusNumber, 0u);
        EXPECT_TRUE(plat::pnp::IsStarted(children[i]));  // no function driver: the PDO serves alone
        // Device-control requests go on to the bus device's own handler.
        size_t information = 0;
        ULONG ee = 0;
        EXPECT_EQ(plat::pnp::SendIoControl(children[i], IOCTL_MHI_GET_EXEC_ENV, nullptr, 0, &ee, sizeof(ee), &information),
                  STATUS_SUCCESS);
        EXPECT_EQ(information, sizeof(ee));
        EXPECT_EQ(ee, static_cast<ULONG>(MHI_EE_AMSS));
    }

    // Announced environments other than mission mode come before their handling.
    ASSERT_TRUE(Announce(9));
    // The 9 reached the object and the QMUX row, but the current environment is still mission
    // mode: hearing an announcement does not mean that the driver has taken the environment over.
    EXPECT_EQ(MhiLoad(&instance->Core.CurrentExecEnv), static_cast<ULONG>(MHI_EE_AMSS));
    EXPECT_EQ(announcements.Object().back(), 9u);
    EXPECT_EQ(announcements.Row(MHI_CHILD_QMUX).back(), 9u);
}

TEST_F(MhiExecEnvTest, ModemBootsToMissionModeOnItsOwn) {
    // Has to be set before the modem is plugged. The test then announces nothing itself, and SBL
    // and AMSS come from the simulated modem.
    boot.autoBoot = true;
    ASSERT_TRUE(announcements.Register());
    sim::PciFunction* modem = PlugAndWait(mhitest::Modem(0x0304));
    ASSERT_TRUE(Started(modem));
    ASSERT_TRUE(WaitChildren(modem, 2));
    // Mission mode is announced after its handling, so both children can be present before the
    // object has its second entry. Hence a wait of its own before the list is compared.
    ASSERT_TRUE(WaitUntil([&] { return announcements.Object().size() == 2; }));
    EXPECT_EQ(announcements.Object(), (std::vector<ULONG>{MHI_EE_SBL, MHI_EE_AMSS}));
    EXPECT_EQ(boot_->History(), (std::vector<std::uint8_t>{MHI_EE_SBL, MHI_EE_AMSS}));
    EXPECT_TRUE(WaitUntil([&] { return channels_->Running(100) && channels_->Running(14); }));
    EXPECT_FALSE(channels_->Running(104));  // the first family has no coalescing channel
}

TEST_F(MhiExecEnvTest, EmergencyDownloadHoldsTheObjectUntilEightSecondsAfterTheFlashProgrammer) {
    // At real speed the announcement delay does not run out between the checks below, so the
    // object's list can be seen unchanged until AdvanceMs ends the delay.
    plat::clock::ScopedRate realTime(1.0);
    ASSERT_TRUE(announcements.Register());
    sim::PciFunction* modem = PlugInM0();
    ASSERT_NE(modem, nullptr);
    MHI_INSTANCE_HANDLE instance = RegisterRows(modem, announcements);
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(ToMissionMode());

    // The diagnostic trigger: doorbell 91, then the hold.
    PMHI_CORE core = &instance->Core;
    // Doorbells are 8 bytes wide, so number 91 lies 91 * 8 = 728 bytes after the first one.
    WRITE_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(core->ChannelDoorbells + MHI_EDL_TRIGGER_DOORBELL * 8),
                           sim::mhi::kEdlTriggerValue);
    MhiHoldExecEnvAnnouncements(instance);
    // The hold applies to the callback object only. The row hears 6 and then 7 (MHI_EE_FP) at once
    // after its 2, while the object stays at {1, 2}.
    ASSERT_TRUE(WaitUntil([&] { return announcements.Row(MHI_CHILD_UDE).size() == 3; }));
    EXPECT_EQ(announcements.Row(MHI_CHILD_UDE), (std::vector<ULONG>{2, 6, 7}));
    EXPECT_EQ(announcements.Object(), (std::vector<ULONG>{1, 2}));
    ASSERT_TRUE(WaitUntil([&] { return channels_->Running(34) && channels_->Running(35); }));

    // The clock may be advanced only once the delayed announcement is waiting on it. Advanced
    // earlier, the clock would move before the delay began, and the delay would then be counted in
    // full from the new time.
    ASSERT_TRUE(WaitUntil([] { return plat::clock::TimedWaiters() > 0; }));  // the delayed announcement waits
    EXPECT_EQ(announcements.Object(), (std::vector<ULONG>{1, 2}));
    plat::clock::AdvanceMs(MHI_EDL_ANNOUNCE_DELAY_MS);
    ASSERT_TRUE(WaitUntil([&] { return announcements.Object().size() == 3; }));
    // The object is told 255 and not the 7 that the rows heard. The announcement leaves the
    // driver's own state alone: CurrentExecEnv below is still MHI_EE_FP.
    EXPECT_EQ(announcements.Object().back(), static_cast<ULONG>(MHI_EE_ERROR));
    EXPECT_EQ(announcements.Row(MHI_CHILD_UDE).back(), static_cast<ULONG>(MHI_EE_FP));  // rows hear no 255
    EXPECT_EQ(MhiLoad(&core->CurrentExecEnv), static_cast<ULONG>(MHI_EE_FP));
}

TEST_F(MhiExecEnvTest, InvalidTransferEventRemovesTheChildrenAndFailsTheDevice) {
    sim::PciFunction* modem = nullptr;
    MHI_INSTANCE_HANDLE instance = InMissionModeWithRows(modem);
    ASSERT_NE(instance, nullptr);

    TraceCapture trace;  // the restarted device's instance may reuse the failed one's memory
    device_->Events().Post(0, sim::TransferEvent(0x40, 8, MHI_CC_EOT, 14));  // no element of channel 14's ring
    // At least 3, not exactly 3: the restarted device adds a fourth entry, which may already be
    // there when the list is polled. For the same reason the check below reads index 2 and not the
    // last entry.
    ASSERT_TRUE(WaitUntil([&] { return announcements.Object().size() >= 3; }));
    EXPECT_EQ(announcements.Object()[2], static_cast<ULONG>(MHI_EE_ERROR));
    // The row's last entry stays the error even if the device has already restarted, because its
    // registration ended with the removed child.
    EXPECT_EQ(announcements.Row(MHI_CHILD_QMUX).back(), static_cast<ULONG>(MHI_EE_ERROR));
    // The release is recognised by its trace line, and the PnP work is drained on each poll so
    // that the restart checked next has been carried out.
    ASSERT_TRUE(WaitUntil([&] {
        plat::pnp::WaitIdle();
        return trace.Contains("instance index 0 released");
    }));
    EXPECT_TRUE(Started(modem));  // restarted by the framework
    // The restarted device resets the modem, which tells it where it is: mission mode again.
    ASSERT_TRUE(WaitUntil([&] { return announcements.Object().size() == 4; }));
    EXPECT_EQ(announcements.Object().back(), static_cast<ULONG>(MHI_EE_AMSS));
    EXPECT_TRUE(WaitChildren(modem, 2));
}

TEST_F(MhiExecEnvTest, AClientHoldingTheInterfaceAcrossSurpriseRemovalIsRefusedCleanly) {
    ASSERT_TRUE(announcements.Register());
    HoldTheInterfaceThrough([this](sim::PciFunction* modem) { machine_.UnplugModem(*modem); });
}

TEST_F(MhiExecEnvTest, AClientHoldingTheInterfaceAcrossADeviceFailureIsRefusedCleanly) {
    ASSERT_TRUE(announcements.Register());
    HoldTheInterfaceThrough([this](sim::PciFunction*) {
        // The same invalid completion as in
        // InvalidTransferEventRemovesTheChildrenAndFailsTheDevice, this time with a client that
        // still holds the interface. The modem stays plugged, so the helper goes on to check the
        // restart.
        device_->Events().Post(0, sim::TransferEvent(0x40, 8, MHI_CC_EOT, 14));  // no element of channel 14's ring
    });
}

// A row's registration belongs to the driver on its child: once the child
// is removed nothing calls it, not even after a new child took its place.
TEST_F(MhiExecEnvTest, ARowRegistrationEndsWithItsChild) {
    sim::PciFunction* modem = nullptr;
    MHI_INSTANCE_HANDLE instance = InMissionModeWithRows(modem);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(MhiRemoveChildDevices(instance), 0u);
    ASSERT_TRUE(WaitChildren(modem, 0));
    // The mask has one bit per child number, so both children are created again in one call.
    // Nobody registers for the new ones.
    EXPECT_EQ(MhiCreateChildDevices(instance, (1u << MHI_CHILD_UDE) | (1u << MHI_CHILD_QMUX)), 0u);
    ASSERT_TRUE(WaitChildren(modem, 2));
    // Called directly, so that both new children are present for a mission mode announcement. A
    // registration that outlived its child would show here as a second entry, {2, 2}, in its row.
    MhiNotifyExecEnv(instance, MHI_EE_AMSS);
    EXPECT_EQ(announcements.Row(MHI_CHILD_UDE), std::vector<ULONG>{MHI_EE_AMSS});
    EXPECT_EQ(announcements.Row(MHI_CHILD_QMUX), std::vector<ULONG>{MHI_EE_AMSS});
}

TEST_F(MhiExecEnvTest, EveryInterfaceVersionMatchesItsTableOnBusAndChildren) {
    ASSERT_TRUE(announcements.Register());
    sim::PciFunction* modem = PlugInM0();
    ASSERT_NE(modem, nullptr);
    ASSERT_TRUE(ToMissionMode());
    ASSERT_TRUE(WaitChildren(modem, 2));
    using Slot = std::pair<size_t, const void*>;
    // Offsets are written out as numbers, so that a slot that moves in the structure fails the
    // test instead of moving the expectation with it. The first slot is at 32, after size (0),
    // version (2), context (8), reference (16) and dereference (24).
    const auto v1 = std::vector<Slot>{
        {32, reinterpret_cast<const void*>(MhiGetInstance)},     {40, reinterpret_cast<const void*>(MhiGetHostMemWindow)},
        {48, reinterpret_cast<const void*>(MhiOpenChannel)},     {56, reinterpret_cast<const void*>(MhiQueueTransfer)},
        {64, reinterpret_cast<const void*>(MhiQueueTransfers)},  {72, reinterpret_cast<const void*>(MhiSetModemSignals)},
        {80, reinterpret_cast<const void*>(MhiResetChannel)},    {88, reinterpret_cast<const void*>(MhiRegisterExecEnvCallback)},
        {96, reinterpret_cast<const void*>(MhiGetOsVersion)},    {104, reinterpret_cast<const void*>(MhiCloseChannel)}};
    // Takes its vectors by value, so the shorter table stays as it was. V2 to V5 each append to
    // the version before and leave the earlier offsets unchanged.
    auto with = [](std::vector<Slot> slots, std::vector<Slot> more) {
        slots.insert(slots.end(), more.begin(), more.end());
        return slots;
    };
    const auto v2 = with(v1, {{112, reinterpret_cast<const void*>(MhiGetPciIds)},
                              {120, reinterpret_cast<const void*>(MhiGetMissionModeFlags)}});
    const auto v3 = with(v2, {{128, reinterpret_cast<const void*>(MhiFindInstanceByDevice)}});
    const auto v4 = with(v3, {{136, reinterpret_cast<const void*>(MhiGetDmaAdapters)}});
    const auto v5 = with(v4, {{144, reinterpret_cast<const void*>(MhiGetSerialNumber)}});
    // V6 does not extend V5. The RSC functions stand between the older ones, which moves
    // MhiQueueTransfer from 56 to 64, for example, so a V5 client cannot read a V6 record.
    const auto v6 = std::vector<Slot>{
        {32, reinterpret_cast<const void*>(MhiGetInstance)},          {40, reinterpret_cast<const void*>(MhiGetHostMemWindow)},
        {48, reinterpret_cast<const void*>(MhiOpenChannel)},          {56, reinterpret_cast<const void*>(MhiOpenRscChannel)},
        {64, reinterpret_cast<const void*>(MhiQueueTransfer)},        {72, reinterpret_cast<const void*>(MhiQueueTransfers)},
        {80, reinterpret_cast<const void*>(MhiQueueRscTransfer)},     {88, reinterpret_cast<const void*>(MhiSetModemSignals)},
        {96, reinterpret_cast<const void*>(MhiResetChannel)},         {104, reinterpret_cast<const void*>(MhiRegisterExecEnvCallback)},
        {112, reinterpret_cast<const void*>(MhiGetOsVersion)},        {120, reinterpret_cast<const void*>(MhiCloseChannel)},
        {128, reinterpret_cast<const void*>(MhiCloseRscChannel)},     {136, reinterpret_cast<const void*>(MhiGetPciIds)},
        {144, reinterpret_cast<const void*>(MhiGetMissionModeFlags)}, {152, reinterpret_cast<const void*>(MhiFindInstanceByDevice)},
        {160, reinterpret_cast<const void*>(MhiGetDmaAdapters)},      {168, reinterpret_cast<const void*>(MhiGetSerialNumber)}};
    const struct {
        GUID guid;
        USHORT size;
        USHORT version;
        const std::vector<Slot>& slots;
    } records[] = {
        {GUID_MHI_BUS_INTERFACE_V1, 112, 1, v1}, {GUID_MHI_BUS_INTERFACE_V2, 128, 2, v2},
        {GUID_MHI_BUS_INTERFACE_V3, 136, 3, v3}, {GUID_MHI_BUS_INTERFACE_V4, 144, 4, v4},
        {GUID_MHI_BUS_INTERFACE_V5, 152, 5, v5}, {GUID_MHI_BUS_INTERFACE_V6, 176, 6, v6},
    };
    // Three stacks are asked, the bus device first and then its two children, for six versions
    // each: 18 queries.
    std::vector<plat::pnp::Node*> stacks = PresentChildren(modem);
    stacks.insert(stacks.begin(), modem->Node());
    // The context expected in each record, also when a child was asked: the children pass on the
    // bus device's interface and have none of their own.
    const WDFDEVICE busDevice = Instance(0)->Device;
    for (plat::pnp::Node* node : stacks) {
        for (const auto& record : records) {
            SCOPED_TRACE(testing::Message() << plat::pnp::InstancePath(node) << " V" << record.version);
            // Large enough for the longest record, V6 with 176 bytes, and aligned to 8 because the
            // bytes are later read as an INTERFACE with pointers in it.
            alignas(8) UCHAR bytes[256] = {};
            ASSERT_EQ(plat::pnp::QueryInterface(node, record.guid, record.size, record.version,
                                                reinterpret_cast<INTERFACE*>(bytes)),
                      STATUS_SUCCESS);
            auto word = [&](size_t offset) { USHORT v; std::memcpy(&v, bytes + offset, 2); return v; };
            auto pointer = [&](size_t offset) { const void* p; std::memcpy(&p, bytes + offset, 8); return p; };
            EXPECT_EQ(word(0), record.size);
            EXPECT_EQ(word(2), record.version);
            EXPECT_EQ(pointer(8), static_cast<const void*>(busDevice));
            EXPECT_EQ(pointer(16), reinterpret_cast<const void*>(MhiInterfaceReference));
            EXPECT_EQ(pointer(24), reinterpret_cast<const void*>(MhiInterfaceDereference));
            // Checks the table and not the driver: a slot missing from the list would otherwise go
            // unnoticed. V1 has 32 + 10 * 8 = 112 bytes, V6 has 32 + 18 * 8 = 176.
            ASSERT_EQ(32 + record.slots.size() * 8, record.size);
            for (const auto& [offset, function] : record.slots) EXPECT_EQ(pointer(offset), function) << offset;
            const auto* copy = reinterpret_cast<const INTERFACE*>(bytes);
            // Each successful query holds a reference. It is returned through the record itself,
            // so that no copy is left to hold up the device's removal.
            copy->InterfaceDereference(copy->Context);
        }
    }
}

// Clients allocate their transfer buffers from the adapters of the client
// DMA enabler: the modem reaches them through their logical address.
TEST_F(MhiExecEnvTest, DmaAdaptersGiveDeviceVisibleBuffers) {
    ASSERT_TRUE(announcements.Register());
    sim::PciFunction* modem = PlugInM0();
    ASSERT_NE(modem, nullptr);
    MHI_INSTANCE_HANDLE instance = RegisterRows(modem, announcements);
    ASSERT_NE(instance, nullptr);
    ULONG alignment = 0;
    PDMA_ADAPTER read = nullptr;
    PDMA_ADAPTER write = nullptr;
    ASSERT_EQ(MhiGetDmaAdapters(instance, &alignment, nullptr, &read, &write), MHI_STATUS_SUCCESS);
    EXPECT_EQ(alignment, 1u);
    ASSERT_NE(read, nullptr);
    ASSERT_NE(write, nullptr);
    PHYSICAL_ADDRESS logical{};
    void* va = read->DmaOperations->AllocateCommonBuffer(read, 4096, &logical, TRUE);
    ASSERT_NE(va, nullptr);
    // Translating the logical address has to lead back to the very memory the client was given;
    // this is what lets the modem reach the buffer.
    EXPECT_EQ(plat::dma::Translate(static_cast<ULONG64>(logical.QuadPart), 4096, "test"), va);
    // The length, both addresses and the cache flag must be those of the allocation.
    read->DmaOperations->FreeCommonBuffer(read, 4096, logical, va, TRUE);
    EXPECT_EQ(MhiGetDmaAdapters(nullptr, &alignment, nullptr, &read, &write), MHI_STATUS_ERROR);
}

// Wake fan-out: nothing to report without children; with both present each
// is told, and a child with no wait-wake pending makes the report fail.
TEST_F(MhiExecEnvTest, WakeStatusGoesToEveryPresentChild) {
    ASSERT_TRUE(announcements.Register());
    sim::PciFunction* modem = PlugInM0();
    ASSERT_NE(modem, nullptr);
    MHI_INSTANCE_HANDLE instance = RegisterRows(modem, announcements);
    ASSERT_NE(instance, nullptr);
    // Before SBL there are no children, so there is nobody to tell and the report succeeds.
    EXPECT_EQ(MhiOsIndicateChildWakeStatus(instance), MHI_STATUS_SUCCESS);
    ASSERT_TRUE(ToMissionMode());
    ASSERT_TRUE(WaitChildren(modem, 2));
    // Nothing in this test arms a wait-wake on the children, so the report fails although both are
    // present.
    EXPECT_EQ(MhiOsIndicateChildWakeStatus(instance), MHI_STATUS_ERROR);
}

}  // namespace
