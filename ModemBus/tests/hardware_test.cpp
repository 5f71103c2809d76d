// Start and stop of the bus device: registry configuration, the children's
// bus information, and the instance registry across starts, failures and removals.
#include "bus_test_support.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace mhitest;
using plat::registry::Value;

// The binary form of the default GUID text. Comparing with it shows that each field was parsed
// into its place, which a comparison of strings could not.
constexpr GUID kDefaultBusPdoGuid = {0xDA07590B, 0x4C4C, 0x47A2, {0xA0, 0x4C, 0x93, 0x3F, 0x00, 0xE7, 0xFD, 0x54}};

// Copies the text, so the result does not depend on the string object's lifetime. Length is in
// bytes and is divided by the character size; no terminating NUL is relied on.
std::u16string Text(WDFSTRING string) {
    UNICODE_STRING text;
    WdfStringGetUnicodeString(string, &text);
    return {text.Buffer, text.Length / sizeof(WCHAR)};
}

// One numeric registry value, with what the instance should hold when it is absent and when it is
// present. The reader widens fields of different types to ULONG64, so one loop can compare them
// all.
struct NumberValue {
    const char* name;
    Value override;
    ULONG64 defaultValue;
    ULONG64 overrideValue;
    ULONG64 (*read)(const MHI_INSTANCE&);
};

// Shared by the test of the defaults and the test of the overrides. Each override differs from its
// default, so a value that was never read shows up. For MhiDevResetTimer and BurstMode the
// override is 0, which must count as a given value and not as an absent one.
const std::vector<NumberValue>& NumberValues() {
    static const std::vector<NumberValue> values = {
        {"ModemBusMemBase", Value::Qword(0x180000000ull), 0, 0x180000000ull,
         [](const MHI_INSTANCE& i) { return i.HostMemBase; }},
        {"ModemBusMemSize", Value::Qword(0x40000000ull), 0x2000000000ull, 0x40000000ull,
         [](const MHI_INSTANCE& i) { return i.HostMemSize; }},
        {"HwInERIntMod", Value::Dword(7), 0, 7,
         [](const MHI_INSTANCE& i) { return static_cast<ULONG64>(i.InterruptModeration[2]); }},
        {"MhiInactivityThreshold", Value::Qword(120000), 300000, 120000,
         [](const MHI_INSTANCE& i) { return i.InactivityThreshold; }},
        {"MhiDevResetTimer", Value::Dword(0), 60000, 0, [](const MHI_INSTANCE& i) { return i.CommandTimeoutMs; }},
        {"BurstMode", Value::Dword(0), 1, 0, [](const MHI_INSTANCE& i) { return static_cast<ULONG64>(i.BurstMode); }},
        {"MhiS0IdleExcludeD3", Value::Dword(1), 0, 1,
         [](const MHI_INSTANCE& i) { return static_cast<ULONG64>(i.S0IdleExcludeD3); }},
    };
    return values;
}

using RegistryConfigTest = BusMachineTest;

TEST_F(RegistryConfigTest, AbsentValuesTakeTheirDefaultsAndTheDefaultGuidParses) {
    sim::PciFunction* modem = PlugAndWait(Modem(0x0308));
    ASSERT_TRUE(Started(modem));  // the unbraced default BusPdoGuid is accepted
    // The reference points into the running instance and is good only until the modem is removed.
    const MHI_INSTANCE& instance = *Instance(0);
    for (const NumberValue& value : NumberValues()) EXPECT_EQ(value.read(instance), value.defaultValue) << value.name;
    EXPECT_EQ(instance.InactivityPeriod, 5000u);

    PDEVICE_CONTEXT context = Context(0);
    // The window size is held in the device context as well as in the instance, and both must
    // agree.
    EXPECT_EQ(context->HostMemSize, 0x2000000000ull);
    EXPECT_EQ(Text(context->BusPdoGuid), u"DA07590B-4C4C-47A2-A04C-933F00E7FD54");
    EXPECT_EQ(Text(context->BusPdoQmuxGuid), u"DA07590B-4C4C-47A2-A04C-933F00E7FD54");
    EXPECT_EQ(Text(context->UdePdo), u"NV_UDE");
    EXPECT_EQ(Text(context->QmuxPdo), u"QMUX");
    EXPECT_TRUE(context->ChildBusInformation.BusTypeGuid == kDefaultBusPdoGuid);
    EXPECT_EQ(context->ChildBusInformation.LegacyBusType, PNPBus);
    EXPECT_EQ(context->ChildBusInformation.BusNumber, 0u);
    EXPECT_NE(context->ExecEnvCallback, nullptr);
    EXPECT_NE(context->RegisterBase, nullptr);
    EXPECT_EQ(context->MsiMessageCount, 8u);
    // Eight messages fill slots 0 to 7, and the slot after the last one must stay null.
    EXPECT_NE(context->Interrupts[7], nullptr);
    EXPECT_EQ(context->Interrupts[8], nullptr);
}

TEST_F(RegistryConfigTest, PresentValuesOverrideTheDefaults) {
    sim::ModemDescription description = Modem(0x0304);
    auto& parameters = description.deviceParameters;
    // Appends the same table the defaults test reads, so each number checked there is also checked
    // with a value present.
    for (const NumberValue& value : NumberValues()) parameters.emplace_back(value.name, value.override);
    parameters.emplace_back("BusPdoGuid", Value::String(u"{11111111-2222-3333-4444-555555555555}"));
    parameters.emplace_back("BusPdoQmuxGuid", Value::String(u"{66666666-2222-3333-4444-555555555555}"));
    parameters.emplace_back("UdePdo", Value::String(u"UDE_X"));
    parameters.emplace_back("QmuxPdo", Value::String(u"QMUX_X"));
    // A single message is the other end from the eight of the defaults test: only interrupt slot 0
    // may be filled.
    description.msiMessages = 1;
    sim::PciFunction* modem = PlugAndWait(description);
    ASSERT_TRUE(Started(modem));

    const MHI_INSTANCE& instance = *Instance(0);
    for (const NumberValue& value : NumberValues())
        EXPECT_EQ(value.read(instance), value.overrideValue) << value.name;
    PDEVICE_CONTEXT context = Context(0);
    EXPECT_EQ(context->HostMemBase, 0x180000000ull);
    EXPECT_EQ(context->HostMemSize, 0x40000000ull);
    // The text is kept as it was given, braces included, while the default text has none. Both
    // spellings must therefore parse.
    EXPECT_EQ(Text(context->BusPdoQmuxGuid), u"{66666666-2222-3333-4444-555555555555}");
    EXPECT_EQ(Text(context->UdePdo), u"UDE_X");
    EXPECT_EQ(Text(context->QmuxPdo), u"QMUX_X");
    // The last two groups of the text are plain bytes in reading order: 4444-555555555555 becomes
    // 44 44 followed by six times 55.
    const GUID expected = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
    EXPECT_TRUE(context->ChildBusInformation.BusTypeGuid == expected);
    EXPECT_EQ(context->MsiMessageCount, 1u);
    EXPECT_NE(context->Interrupts[0], nullptr);
    EXPECT_EQ(context->Interrupts[1], nullptr);
}

TEST_F(RegistryConfigTest, ValuesOutOfRangeFallBackToTheirDefaults) {
    // Each row gives values that cannot be used and the field that must show the default instead.
    // 0x10000 is one more than 16 bits can hold. In the last row 0xFFFFFFF000000000 + 0x2000000000
    // passes 2^64 and would wrap to 0x1000000000, so the base falls back to 0; the size given
    // there equals the default and would prove nothing.
    const struct {
        const char* what;
        std::vector<std::pair<std::string, Value>> values;
        ULONG64 (*read)(const MHI_INSTANCE&);
        ULONG64 expected;
    } cases[] = {
        {"INTMODT has 16 bits", {{"HwInERIntMod", Value::Dword(0x10000)}},
         [](const MHI_INSTANCE& i) { return static_cast<ULONG64>(i.InterruptModeration[2]); }, 0},
        {"exclusion is a tri-state", {{"MhiS0IdleExcludeD3", Value::Dword(3)}},
         [](const MHI_INSTANCE& i) { return static_cast<ULONG64>(i.S0IdleExcludeD3); }, 0},
        {"an empty window", {{"ModemBusMemSize", Value::Qword(0)}},
         [](const MHI_INSTANCE& i) { return i.HostMemSize; }, 0x2000000000ull},
        {"a window past the address space",
         {{"ModemBusMemBase", Value::Qword(0xFFFFFFF000000000ull)}, {"ModemBusMemSize", Value::Qword(0x2000000000ull)}},
         [](const MHI_INSTANCE& i) { return i.HostMemBase; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::ModemDescription description = Modem(0x0308);
        description.deviceParameters = c.values;
        sim::PciFunction* modem = PlugAndWait(description);
        // An unusable number must not stop the device from starting, unlike the malformed GUID in
        // the next test.
        ASSERT_TRUE(Started(modem));
        EXPECT_EQ(c.read(*Instance(0)), c.expected);
        // Without the removal the next case would plug a second modem and meet the one-modem rule.
        RemoveAndWait(modem);
    }
}

TEST_F(RegistryConfigTest, MalformedBusPdoGuidFailsTheStartAndLeavesNothingCounted) {
    // No GUID at all, a last group with 11 digits instead of 12, and a text whose last group is
    // absent. The lack of braces is not what fails the second, since the default has none either.
    for (const char16_t* text : {u"not-a-guid", u"DA07590B-4C4C-47A2-A04C-933F00E7FD5", u"{DA07590B-4C4C-47A2-A04C}"}) {
        sim::ModemDescription description = Modem(0x0308);
        description.deviceParameters.emplace_back("BusPdoGuid", Value::String(text));
        sim::PciFunction* modem = PlugAndWait(description);
        EXPECT_FALSE(Started(modem));
        // Asks for a failure status as well, because a start that had merely not finished would
        // also count as not started.
        EXPECT_FALSE(NT_SUCCESS(plat::pnp::LastStartStatus(modem->Node())));
        RemoveAndWait(modem);
        EXPECT_EQ(InstanceCount(), 0u);
        EXPECT_EQ(MhiGlobals.InstanceMask, 0u);
    }
}

using InstanceRegistryTest = BusMachineTest;

// The second modem has another device id, so the check of the context shows that index 0 now
// belongs to it and is not a leftover of the first.
TEST_F(InstanceRegistryTest, IndexZeroIsReusedAfterRelease) {
    sim::PciFunction* first = PlugAndWait(Modem(0x0308));
    ASSERT_TRUE(Started(first));
    EXPECT_EQ(MhiGlobals.InstanceMask, 1u);
    RemoveAndWait(first);
    EXPECT_EQ(MhiGlobals.InstanceMask, 0u);
    EXPECT_EQ(Instance(0), nullptr);

    sim::PciFunction* second = PlugAndWait(Modem(0x1001));
    ASSERT_TRUE(Started(second));
    EXPECT_EQ(Context(0)->DeviceId, 0x1001u);
    EXPECT_EQ(InstanceCount(), 1u);
}

// An instance whose initialisation failed was never counted: its cleanup must
// not uncount it, or the next modem would be taken for a second one.
TEST_F(InstanceRegistryTest, FailedStartNeitherCountsNorBlocksTheNextModem) {
    TraceCapture trace;
    // VMHI allocations from the plug on: link name, instance record,
    // moderation array, then the channel slot table.
    plat::pool::FailAllocation(MHI_POOL_TAG, 4);
    // The fourth allocation is the one to fail, so link name, instance record and moderation array
    // already exist and have to be released again.
    sim::PciFunction* failed = PlugAndWait(Modem(0x0308));
    EXPECT_FALSE(Started(failed));
    EXPECT_EQ(plat::pnp::LastStartStatus(failed->Node()), STATUS_UNSUCCESSFUL);
    // Ties the failure to the intended step: if the order of allocations changed, the fourth would
    // belong to something else and this line would be missing.
    EXPECT_TRUE(trace.Contains("channel configuration"));
    EXPECT_EQ(InstanceCount(), 0u);

    // The count is checked before and after the removal, because the removal is where a cleanup
    // could wrongly take one off.
    RemoveAndWait(failed);
    EXPECT_EQ(InstanceCount(), 0u);
    EXPECT_EQ(MhiGlobals.InstanceMask, 0u);

    sim::PciFunction* next = PlugAndWait(Modem(0x0308));
    ASSERT_TRUE(Started(next));
    // A count that had gone wrong would make the driver treat this modem as a second one and ask
    // it to come back.
    EXPECT_EQ(next->GetCounters().reenumerationRequests, 0u);
    EXPECT_EQ(InstanceCount(), 1u);
    EXPECT_EQ(Context(0)->InstanceIndex, 0u);
    RemoveAndWait(next);
    EXPECT_EQ(InstanceCount(), 0u);
}

// Atomic because the timer callback may run on another thread than the test. It outlives a single
// test, so it is set to 0 before use.
std::atomic<int> timerFired{0};
void CountFiring(WDFTIMER) { ++timerFired; }

TEST_F(InstanceRegistryTest, PowerHelpersTakeThePowerReferenceAndStopOnlyArmedTimers) {
    sim::PciFunction* modem = PlugAndWait(Modem(0x0308));
    ASSERT_TRUE(Started(modem));
    PMHI_INSTANCE instance = Instance(0);
    EXPECT_FALSE(instance->LowPower);  // self-managed I/O initialisation took the reference
    // Baselines are taken after the start, which has already changed these counts; the checks
    // below look only at the difference.
    const long references = plat::pnp::IdleReferences(modem->Node());
    const LONG stopIdleCalls = instance->StopIdleCalls;

    instance->LowPower = TRUE;  // as if the device had been let idle
    MhiLeaveRuntimeIdle(instance);
    EXPECT_FALSE(instance->LowPower);
    MhiLeaveRuntimeIdle(instance);  // not idle: no second reference
    // Two calls but one reference: the first call clears LowPower, and the second finds it clear
    // and does nothing.
    EXPECT_EQ(plat::pnp::IdleReferences(modem->Node()), references + 1);
    MhiOsResumeIdle(instance->Device, instance);
    EXPECT_EQ(plat::pnp::IdleReferences(modem->Node()), references);
    EXPECT_EQ(instance->StopIdleCalls, stopIdleCalls + 1);
    EXPECT_EQ(instance->ResumeIdleCalls, 1);

    timerFired = 0;
    ASSERT_EQ(MhiOsCreateTimer(instance->Device, CountFiring, &instance->InactivityTimer), MHI_STATUS_SUCCESS);
    WdfTimerStart(instance->InactivityTimer, WDF_REL_TIMEOUT_IN_MS(100));
    // Set by hand, since MhiStopInstanceTimers goes by this flag and not by the state of the timer
    // itself.
    instance->InactivityTimerArmed = TRUE;
    MhiStopInstanceTimers(instance);
    EXPECT_FALSE(instance->InactivityTimerArmed);
    plat::clock::AdvanceMs(200);
    // Lets a timer routine that is already queued run before the count is read; otherwise a firing
    // could come too late to be noticed.
    KeFlushQueuedDpcs();
    EXPECT_EQ(timerFired, 0);

    // The counterpart: with the flag clear, the stop must leave the running timer alone, so it
    // fires once its 100 ms have passed.
    WdfTimerStart(instance->InactivityTimer, WDF_REL_TIMEOUT_IN_MS(100));  // running, not marked armed
    MhiStopInstanceTimers(instance);
    plat::clock::AdvanceMs(200);
    EXPECT_TRUE(WaitUntil([] { return timerFired > 0; }));
    // The wait ends at the first firing. Flushing afterwards brings in a possible second one, so
    // that the comparison with 1 means exactly once.
    KeFlushQueuedDpcs();
    EXPECT_EQ(timerFired, 1);
}

}  // namespace
