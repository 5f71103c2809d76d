// Bus device creation on the simulated machine: families, identity checks,
// the one-modem rule, buffers, names and the instance index.
#include "bus_test_support.h"

#include <mhi/mhiioctl.h>

#include <plat/routines.h>
#include <plat/text.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace {

using namespace mhitest;

constexpr std::int64_t kMs = 10000;  // platform units per millisecond

// Expected values for one device id. The alignment is a mask, one less than the boundary: 4095
// stands for 4096 bytes and 32767 for 32768, so an address passes when address & mask is 0.
struct CreationCase {
    USHORT deviceId;
    ULONG controlAlignment;
    ULONG controlSize;
    ULONG eventRings;
};

class DeviceCreationTest : public BusMachineTest, public ::testing::WithParamInterface<CreationCase> {};

// Follows one modem from plug to removal: the context and buffers are checked while it runs, then
// the same names and counts are checked again to show that the removal took them back.
TEST_P(DeviceCreationTest, StartsWithTheFamilysBuffersAndNames) {
    const CreationCase& c = GetParam();
    sim::PciFunction* modem = PlugAndWait(Modem(c.deviceId));
    ASSERT_TRUE(Started(modem));
    EXPECT_EQ(InstanceCount(), 1u);
    PDEVICE_CONTEXT context = Context(0);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->InstanceIndex, 0u);
    EXPECT_EQ(context->VendorId, 0x1FA5u);
    EXPECT_EQ(context->DeviceId, c.deviceId);
    EXPECT_EQ(Instance(0)->Layout.EventRings, c.eventRings);

    const MHI_COMMON_BUFFER& control = context->ControlBuffer;
    EXPECT_EQ(control.AlignmentRequirement, c.controlAlignment);
    EXPECT_EQ(control.MaximumLength, 65535u);
    EXPECT_EQ(control.Length, c.controlSize);
    ASSERT_NE(control.CommonBuffer, nullptr);
    // The framework's buffer may be longer than what was asked for, so only a lower bound holds
    // here, whereas Length must be the exact size.
    EXPECT_GE(WdfCommonBufferGetLength(control.CommonBuffer), c.controlSize);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(control.VirtualAddress) & c.controlAlignment, 0u);
    EXPECT_EQ(static_cast<ULONG64>(control.LogicalAddress.QuadPart) & c.controlAlignment, 0u);  // as the modem sees it

    for (const MHI_COMMON_BUFFER* pool : {&context->LineStatePoolA, &context->LineStatePoolB}) {
        EXPECT_EQ(pool->AlignmentRequirement, 1u);
        EXPECT_EQ(pool->MaximumLength, 65535u);
        EXPECT_EQ(pool->Length, 20480u);
        EXPECT_NE(pool->CommonBuffer, nullptr);
    }
    // Two pools of equal size and settings could pass the loop above while sharing one block, so
    // their addresses are compared as well.
    EXPECT_NE(context->LineStatePoolA.VirtualAddress, context->LineStatePoolB.VirtualAddress);
    EXPECT_EQ(context->ImageBuffer.AlignmentRequirement, 7u);
    EXPECT_EQ(context->ImageBuffer.MaximumLength, 65535u);
    EXPECT_NE(context->ImageBuffer.DmaEnabler, nullptr);
    EXPECT_EQ(context->ImageBuffer.CommonBuffer, nullptr);  // allocated per download

    ASSERT_NE(context->ClientDmaEnabler, nullptr);
    EXPECT_EQ(context->ClientDmaAlignment, 1u);
    EXPECT_EQ(WdfDmaEnablerGetMaximumLength(context->ClientDmaEnabler), 65535u);
    EXPECT_EQ(context->ClientDmaConfig.Profile, WdfDmaProfileScatterGather64Duplex);
    EXPECT_EQ(context->ClientDmaConfig.WdmDmaVersionOverride, 3u);
    EXPECT_EQ(context->ClientDmaConfig.Flags, static_cast<ULONG>(WDF_DMA_ENABLER_CONFIG_REQUIRE_SINGLE_TRANSFER));

    // Length counts bytes and the view wants UTF-16 units: the 14 characters of the link name are
    // 28 bytes, hence the division by 2.
    EXPECT_EQ(plat::text::ToUtf8({context->SymbolicLinkName.Buffer, context->SymbolicLinkName.Length / 2u}),
              "\\??\\NvMhiDrv_0");
    EXPECT_TRUE(plat::pnp::SymbolicLinkExists(u"\\??\\NvMhiDrv_0"));
    EXPECT_EQ(plat::pnp::DeviceInterfaces(GUID_DEVINTERFACE_MHI_CONTROL).size(), 1u);
    // Compared with what the simulated system offers instead of a fixed TRUE, so the check holds
    // whichever way the routine is set.
    EXPECT_EQ(context->DirectedPowerAvailable, plat::routines::IsAvailable("PoFxCompleteDirectedPowerDown"));
    EXPECT_EQ(modem->GetCounters().reenumerationRequests, 0u);

    size_t information = 0;
    ULONG mask = 0;
    EXPECT_EQ(plat::pnp::SendIoControl(modem->Node(), IOCTL_MHI_GET_INSTANCE_MASK, nullptr, 0, &mask, sizeof(mask),
                                       &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, sizeof(mask));
    // The mask has one bit for each index in use, so index 0 alone gives 1.
    EXPECT_EQ(mask, 1u);

    RemoveAndWait(modem);
    EXPECT_EQ(InstanceCount(), 0u);
    EXPECT_EQ(MhiGlobals.InstanceMask, 0u);
    EXPECT_FALSE(plat::pnp::SymbolicLinkExists(u"\\??\\NvMhiDrv_0"));
    EXPECT_TRUE(plat::pnp::DeviceInterfaces(GUID_DEVINTERFACE_MHI_CONTROL).empty());
    // Read after the removal has settled, because references still held by a running device would
    // make the two counts differ.
    const auto counters = modem->GetCounters();
    EXPECT_EQ(counters.interfaceReferences, counters.interfaceDereferences);
}

// Ring count and buffer size do not follow from the alignment: 0x0306 has seven rings like 0x0308
// but keeps the 4095 mask, and its control buffer is 4096 bytes larger than that of the three-ring
// devices.
INSTANTIATE_TEST_SUITE_P(Families, DeviceCreationTest,
                         ::testing::Values(CreationCase{0x0304, 4095, 563040, 3},
                                           CreationCase{0x1002, 4095, 563040, 3},
                                           CreationCase{0x0306, 4095, 567136, 7},
                                           CreationCase{0x0308, 32767, 2250636, 7},
                                           CreationCase{0x100A, 32767, 2250636, 7}));

using DeviceIdentityTest = BusMachineTest;

TEST_F(DeviceIdentityTest, DeviceIdOutsideBothFamiliesIsRefusedWithoutReenumeration) {
    // The first refused modem stays plugged while the second id is tried. As it was never counted,
    // the second cannot run into the one-modem rule, which would show up as a re-enumeration
    // request.
    for (USHORT id : {0x0305, 0x1008}) {
        sim::PciFunction* modem = PlugAndWait(Modem(id));
        EXPECT_FALSE(Started(modem)) << id;
        EXPECT_EQ(modem->GetCounters().reenumerationRequests, 0u);
        EXPECT_EQ(InstanceCount(), 0u);
        EXPECT_EQ(MhiGlobals.InstanceMask, 0u);
    }
}

TEST_F(DeviceIdentityTest, SecondModemWaitsThenIsAskedToComeBackUntilTheFirstIsGone) {
    sim::PciFunction* first = PlugAndWait(Modem(0x0308));
    ASSERT_TRUE(Started(first));

    // Taken before the plug, so the measured span includes the whole pause the driver makes before
    // its request.
    const std::int64_t plugged = plat::clock::Now();
    // Plugged without PlugAndWait, so that the test itself can watch for the first request. It
    // waits for at least one, since more may have followed by the time the counter is read.
    sim::PciFunction* second = machine_.PlugModem(Modem(0x0304));
    ASSERT_TRUE(WaitUntil([&] { return second->GetCounters().reenumerationRequests >= 1; }));
    EXPECT_GE(plat::clock::Now() - plugged, 3000 * kMs);
    EXPECT_FALSE(Started(second));
    EXPECT_EQ(InstanceCount(), 1u);

    // Nothing is plugged again here: the second modem has to start from the driver's own request
    // to come back, once the first has given up its place.
    RemoveAndWait(first);
    ASSERT_TRUE(Started(second));
    EXPECT_EQ(InstanceCount(), 1u);
    ASSERT_NE(Context(0), nullptr);
    EXPECT_EQ(Context(0)->DeviceId, 0x0304u);  // the freed index 0 went to the second modem
}

TEST_F(DeviceIdentityTest, ConfigurationSpaceOfAnotherDeviceIsRefusedAndReenumeratedAtOnce) {
    sim::ModemDescription description = Modem(0x0308);
    // 0x0306 is a supported id too, so the refusal can only come from the disagreement between the
    // two ids and not from an unknown device.
    description.configDeviceId = 0x0306;
    const std::int64_t plugged = plat::clock::Now();
    sim::PciFunction* modem = machine_.PlugModem(description);
    ASSERT_TRUE(WaitUntil([&] { return modem->GetCounters().reenumerationRequests >= 1; }));
    EXPECT_LT(plat::clock::Now() - plugged, 3000 * kMs);  // no one-modem pause
    EXPECT_FALSE(Started(modem));

    modem->ClearConfigIds();  // the function answers for itself again
    plat::pnp::WaitIdle();
    EXPECT_TRUE(Started(modem));
}

// How long configuration reads give all ones after the plug, and how many re-enumerations that
// costs. With a poll of 2000 ms, 1500 ms of silence ends inside it and costs none, while 2500 ms
// outlasts it and costs one.
struct SilenceCase {
    std::uint32_t allOnesMs;
    std::uint64_t reenumerations;
};

class ConfigSilenceTest : public BusMachineTest, public ::testing::WithParamInterface<SilenceCase> {};

// A function still answering 0xFFFF after 2 s fails its identity check and is
// asked to come back; by then it answers and is accepted.
TEST_P(ConfigSilenceTest, VendorIdIsPolledForTwoSeconds) {
    // The stopped clock moves from one poll's deadline to the next: 200 polls
    // are two platform seconds however late each one runs. Once the poll has
    // read the header the clock runs again: jumping on would cut short the
    // start's later waits for a modem thread that is merely slow.
    sim::ModemDescription description = Modem(0x0308);
    description.configAllOnesAfterPlugMs = GetParam().allOnesMs;
    sim::PciFunction* modem = nullptr;
    {
        TraceCapture trace;
        plat::clock::ScopedRate stopped(0.0);
        // Atomic because the plugging thread sets it while this one polls it. The plain modem
        // pointer is read only after the join.
        std::atomic<bool> plugged{false};
        // PlugAndWait blocks while the driver polls, and with the clock stopped that poll ends
        // only if another thread moves time on. So the plug gets its own thread and the test
        // advances the clock from here.
        std::thread plug([&] {
            modem = PlugAndWait(description);
            plugged = true;
        });
        // Ends on the driver's trace of the header or on the end of the plug, so a start that
        // finishes without the trace line does not keep the loop going.
        const bool moved = AdvanceUntil([&] { return trace.Contains("PCI vendor 0x") || plugged.load(); });
        plat::clock::SetRate(kClockRate);
        // The join comes before the assertion: a failed ASSERT returns from the test, and
        // destroying a thread that is still joinable terminates the process.
        plug.join();
        ASSERT_TRUE(moved);
    }
    EXPECT_TRUE(Started(modem));
    EXPECT_EQ(modem->GetCounters().reenumerationRequests, GetParam().reenumerations);
}

INSTANTIATE_TEST_SUITE_P(Durations, ConfigSilenceTest,
                         ::testing::Values(SilenceCase{1500, 0}, SilenceCase{2500, 1}));

// The PCI function with other hardware ids than the simulator gives it.
class HardwareIdOverride final : public plat::pnp::BusSide {
public:
    HardwareIdOverride(std::shared_ptr<sim::PciFunction> function, std::vector<std::u16string> ids)
        : function_(std::move(function)), ids_(std::move(ids)) {}
    std::vector<std::u16string> HardwareIds() override {
        // The test may replace the ids while the PnP side is asking for them, so both methods take
        // the lock and the caller gets a copy.
        std::lock_guard lock(mutex_);
        return ids_;
    }
    void SetHardwareIds(std::vector<std::u16string> ids) {
        std::lock_guard lock(mutex_);
        ids_ = std::move(ids);
    }
    // This query, the resources and the power changes go straight to the wrapped function. The
    // driver therefore still meets the simulator's own device, and only the ids it is matched by
    // differ.
    NTSTATUS QueryInterface(const GUID& guid, USHORT size, USHORT version, INTERFACE* out) override {
        return function_->QueryInterface(guid, size, version, out);
    }
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> RawResources() override { return function_->RawResources(); }
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> TranslatedResources() override {
        return function_->TranslatedResources();
    }
    void PowerStateChanged(DEVICE_POWER_STATE state) override { function_->PowerStateChanged(state); }

private:
    std::shared_ptr<sim::PciFunction> function_;
    std::mutex mutex_;
    std::vector<std::u16string> ids_;
};

// The ids are in the order the bus reports them, and accepted says whether the first enumeration
// already starts the device. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores.
struct HardwareIdCase {
    const char* name;
    std::vector<std::u16string> ids;
    bool accepted;
};

class HardwareIdTest : public BusMachineTest, public ::testing::WithParamInterface<HardwareIdCase> {};

// A refused function is asked to come back, and is accepted once its first
// hardware id names it as its configuration space does.
TEST_P(HardwareIdTest, OnlyTheFirstIdWithUpperCaseDigitsCounts) {
    // The function, its register model and its node are put together by hand, because the node has
    // to be created on the overriding bus object.
    auto function = std::make_shared<sim::PciFunction>(Modem(0x100A), 0xE0000000ull);
    auto model = std::make_shared<sim::MhiModem>(*function, behaviour_);
    function->SetRegisterModel(model);
    auto bus = std::make_shared<HardwareIdOverride>(function, GetParam().ids);
    const std::string path = "PCI\\VEN_1FA5&DEV_100A\\7";
    function->ExpectNode(path);
    plat::pnp::Node* node = plat::pnp::CreateNode(nullptr, path, bus);
    function->AttachNode(node);

    // The request is awaited before the ids are replaced; otherwise the new ids could be read at
    // the first enumeration and the refusal would never be seen.
    if (!GetParam().accepted) {
        ASSERT_TRUE(WaitUntil([&] { return function->GetCounters().reenumerationRequests >= 1; }));
        EXPECT_FALSE(plat::pnp::IsStarted(node));
        bus->SetHardwareIds({u"PCI\\VEN_1FA5&DEV_100A&SUBSYS_00011FA5&REV_01"});
    }
    plat::pnp::WaitIdle();
    EXPECT_TRUE(plat::pnp::IsStarted(node));
    // Checks both directions at once: an accepted case must have made no request, a refused one at
    // least one.
    EXPECT_EQ(function->GetCounters().reenumerationRequests > 0, !GetParam().accepted);
    EXPECT_EQ(InstanceCount(), 1u);
    // The node goes first and the system settles before the model stops, since the driver's
    // removal path may still use the modem's registers.
    plat::pnp::RemoveNode(node);
    plat::pnp::WaitIdle();
    model->Stop();
}

// Each refused list isolates one reason: the right ids in lower case, or a first string naming
// 0x0308 while configuration space says 0x100A, with the match only in second place.
INSTANTIATE_TEST_SUITE_P(
    Ids, HardwareIdTest,
    ::testing::Values(
        HardwareIdCase{"FurtherFieldsAfterTheMatch",
                       {u"PCI\\VEN_1FA5&DEV_100A&SUBSYS_00011FA5&REV_01", u"PCI\\VEN_1FA5&DEV_100A"}, true},
        HardwareIdCase{"LowerCaseHex", {u"PCI\\VEN_1fa5&DEV_100a&SUBSYS_00011fa5&REV_01"}, false},
        HardwareIdCase{"MatchOnlyInTheSecondString",
                       {u"PCI\\VEN_1FA5&DEV_0308&SUBSYS_00011FA5", u"PCI\\VEN_1FA5&DEV_100A"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceIdentityTest, OsWithoutDirectedPowerStillGetsADevice) {
    plat::routines::SetAvailable("PoFxCompleteDirectedPowerDown", false);
    sim::PciFunction* modem = PlugAndWait(Modem(0x0308));
    // Set back before the first assertion, so that a failed one cannot leave the routine missing
    // for later tests.
    plat::routines::SetAvailable("PoFxCompleteDirectedPowerDown", true);
    ASSERT_TRUE(Started(modem));
    EXPECT_FALSE(Context(0)->DirectedPowerAvailable);
    EXPECT_EQ(Context(0)->PoFxCompleteDirectedPowerDown, nullptr);
}

}  // namespace
