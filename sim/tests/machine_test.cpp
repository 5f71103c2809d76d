/*
 * Tests the path from registry text to running modems: the machine parses the text into
 * descriptions, plugs a description in as a PCI function, and the PnP manager builds a node for
 * it. The fixture clears the registry around each test and registers a driver that does nothing.
 * PnP work goes on after a call returns, so tests call WaitIdle before they look at nodes or
 * events.
 */
#include <sim/machine.h>

#include <plat/pnp.h>
#include <plat/registry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <unistd.h>

namespace sim {
namespace {

// Two of these modems are valid, Modem0 and Modem10. Modem1 asks for 0x28, which is 40 messages
// where MSI allows at most 32, and Modem3 has a BAR of 0x3000 bytes, not a power of two. The key
// Modems starts like a modem's name but has no number, and yields no description. The hex(b) value
// is eight bytes, lowest first: 00,40 is 0x4000.
constexpr const char* kConfig = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SIMULATION\Modem0]
"VendorId"=dword:00001fa5
"DeviceId"=dword:00000306
"SubsystemId"=dword:00021fa5
"Revision"=dword:00000002
"MsiMessages"=dword:00000004
"BarSize"=hex(b):00,40,00,00,00,00,00,00
"ConfigAllOnesMs"=dword:000005dc

[HKEY_LOCAL_MACHINE\SIMULATION\Modem0\Device Parameters]
"MhiDevResetTimer"=dword:0000ea60
"UdePdo"="NV_UDE"

[HKEY_LOCAL_MACHINE\SIMULATION\Modem10]
"Present"=dword:00000000
"ConfigDeviceId"=dword:00000305

[HKEY_LOCAL_MACHINE\SIMULATION\Modem1]
"MsiMessages"=dword:00000028

[HKEY_LOCAL_MACHINE\SIMULATION\Modem3]
"BarSize"=dword:00003000

[HKEY_LOCAL_MACHINE\SIMULATION\Modems]
"DeviceId"=dword:00000001
)";

// Reports success and leaves the driver object as it is; these tests need a driver that loads, not
// one that handles requests.
NTSTATUS TrivialDriverEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::registry::Clear();
        // The id stops after DEV_ and gives no device number; the modems plugged in below have the
        // numbers 0306 and 0308.
        plat::pnp::RegisterBuiltinDriver("TrivialBus", TrivialDriverEntry, u"PCI\\VEN_1FA5&DEV_");
    }
    void TearDown() override { plat::registry::Clear(); }

    // Loads kConfig, whose invalid modems are left out.
    std::vector<ModemDescription> Load() {
        // A bad modem doesn't fail the load. Its problem is named in the returned text and the
        // others are kept, so index 0 of the result is Modem0 and index 1 is Modem10.
        const auto problems = machine.LoadConfigText(kConfig);
        EXPECT_NE(problems.find("Modem1: MsiMessages"), std::string::npos) << problems;
        EXPECT_NE(problems.find("Modem3: BarSize"), std::string::npos) << problems;
        return machine.Descriptions();
    }

    Machine machine;
};

TEST_F(MachineTest, ConfigurationDescribesModems) {
    const auto modems = Load();
    ASSERT_EQ(modems.size(), 2u);

    const auto& m0 = modems[0];
    EXPECT_EQ(m0.name, "Modem0");
    EXPECT_EQ(m0.vendorId, kModemVendorId);
    EXPECT_EQ(m0.deviceId, 0x0306);
    EXPECT_EQ(m0.subsystemId, 0x00021FA5u);
    EXPECT_EQ(m0.revision, 2);
    EXPECT_EQ(m0.msiMessages, 4u);
    EXPECT_EQ(m0.barSize, 0x4000u);
    EXPECT_TRUE(m0.present);
    // 0x5dc in the text.
    EXPECT_EQ(m0.configAllOnesAfterPlugMs, 1500u);
    EXPECT_FALSE(m0.configDeviceId.has_value());
    EXPECT_EQ(m0.deviceParameters.size(), 2u);

    const auto& m10 = modems[1];  // defaults, in numeric key order
    EXPECT_EQ(m10.name, "Modem10");
    EXPECT_EQ(m10.deviceId, kDefaultDeviceId);
    EXPECT_EQ(m10.msiMessages, kDefaultMsiMessages);
    EXPECT_EQ(m10.barSize, kDefaultBarSize);
    EXPECT_FALSE(m10.present);
    EXPECT_EQ(m10.configDeviceId, 0x0305);
    EXPECT_TRUE(m10.deviceParameters.empty());

    // Text that can't be parsed and a file that can't be opened are reported as a refused modem
    // is, through the returned string.
    EXPECT_FALSE(machine.LoadConfigText("not a registry file").empty());
    EXPECT_FALSE(machine.LoadConfig("/nonexistent/machine.reg").empty());
}

// The Faults subkey: every value into its field, defaults where absent, and
// a bad value leaves the modem out with the problem named.
TEST_F(MachineTest, FaultsSubkeyDescribesTheFaultPlan) {
    // Modem0 sets a good part of the plan and leaves out some values whose defaults are checked
    // below. Modem1 has a key with nothing in it. Modem2 and Modem3 each have one bad value, a
    // word that is no report kind and a size of zero.
    constexpr const char* kFaults = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SIMULATION\Modem0\Faults]
"SysErrInEnvironment"=dword:00000002
"SysErrAfterMs"=dword:00000064
"SysErrReport"="status"
"LinkDownAtMs"=dword:000003e8
"LinkDownForMs"=dword:000001f4
"LinkDownInEnvironment"=dword:00000002
"IgnoreReset"=dword:00000001
"ReadyAfterMs"=dword:00001770
"StallCommandMs"=dword:00000000
"StallCommandChannel"=dword:0000000e
"EnvironmentAfterReset"=dword:00000006
"D3Cold"=dword:00000001
"BhiOffset"=dword:00001000
"TrafficPerSecond"=dword:000000c8

[HKEY_LOCAL_MACHINE\SIMULATION\Modem1]
[HKEY_LOCAL_MACHINE\SIMULATION\Modem2\Faults]
"SysErrReport"="loud"
[HKEY_LOCAL_MACHINE\SIMULATION\Modem3\Faults]
"TrafficBytes"=dword:00000000
)";
    const std::string problems = machine.LoadConfigText(kFaults);
    EXPECT_NE(problems.find("Modem2\\Faults: SysErrReport"), std::string::npos) << problems;
    EXPECT_NE(problems.find("Modem3\\Faults: TrafficBytes"), std::string::npos) << problems;
    const auto modems = machine.Descriptions();
    // Modem0 and Modem1 remain: an empty key is enough to describe a modem, while one bad value
    // under Faults drops the whole modem, not just its fault plan.
    ASSERT_EQ(modems.size(), 2u);
    const ModemFaultPlan& f = modems[0].faults;
    EXPECT_FALSE(f.sysErrAtMs.has_value());
    EXPECT_EQ(f.sysErrInEnvironment, 2);
    EXPECT_EQ(f.sysErrAfterMs, 100u);
    EXPECT_EQ(f.sysErrReport, ModemFaultPlan::SysErrReport::Status);
    EXPECT_EQ(f.linkDownAtMs, 1000u);
    EXPECT_EQ(f.linkDownForMs, 500u);
    EXPECT_EQ(f.linkDownInEnvironment, 2);
    EXPECT_TRUE(f.ignoreReset);
    EXPECT_EQ(f.readyAfterMs, 6000u);
    EXPECT_FALSE(f.neverReady);
    EXPECT_EQ(f.stallCommandMs, 0u);
    // The text names a channel to stall but no command type, so this is the default.
    EXPECT_EQ(f.stallCommandType, 0x12);
    EXPECT_EQ(f.stallCommandChannel, 14);
    EXPECT_EQ(f.environmentAfterReset, 6);
    EXPECT_TRUE(f.d3Cold);
    EXPECT_FALSE(f.refuseM3);
    EXPECT_EQ(f.bhiOffset, 0x1000u);
    EXPECT_EQ(f.trafficPerSecond, 200u);
    // Also a default: Modem0 sets the rate, 0xc8 or 200 per second, but no size.
    EXPECT_EQ(f.trafficBytes, 1500u);

    const ModemFaultPlan& none = modems[1].faults;  // Modem1: nothing scheduled
    EXPECT_FALSE(none.sysErrAtMs || none.sysErrInEnvironment || none.linkDownAtMs || none.linkDownInEnvironment ||
                 none.stallCommandMs);
    EXPECT_EQ(none.trafficPerSecond, 0u);
}

TEST_F(MachineTest, PlugCopiesDeviceParametersAndGivesEachModemItsOwnPlace) {
    const auto modems = Load();
    // Modem10 has Present set to 0, so one modem is plugged here. PlugModem in the next line takes
    // a description whatever its present flag says.
    ASSERT_EQ(machine.PlugPresentModems(), 1u);
    PciFunction* second = machine.PlugModem(modems[1]);  // a second modem while the first runs
    ASSERT_NE(second, nullptr);
    plat::pnp::WaitIdle();

    const auto plugged = machine.Modems();
    ASSERT_EQ(plugged.size(), 2u);
    PciFunction* first = plugged[0];
    // The number after the last backslash tells the modems apart in the order they were plugged.
    // The second path is built from the default device and subsystem ids.
    EXPECT_EQ(first->InstancePath(), "PCI\\VEN_1FA5&DEV_0306&SUBSYS_00021FA5\\0");
    EXPECT_EQ(second->InstancePath(), "PCI\\VEN_1FA5&DEV_0308&SUBSYS_00011FA5\\1");
    ASSERT_NE(first->Node(), nullptr);
    EXPECT_EQ(plat::pnp::InstancePath(first->Node()), first->InstancePath());
    EXPECT_NE(first->BarAddress(), second->BarAddress());
    // The BAR ranges must not overlap: the second starts at or after the end of the first one's
    // 0x4000 bytes.
    EXPECT_GE(second->BarAddress(), first->BarAddress() + first->BarSize());

    // Device Parameters end up under the hardware key of the plugged instance, where a driver
    // reads them, with their types kept: 0xea60 reads back as the number 60000, the other as a
    // string. Modem10 has none, so its key has no values.
    const auto key = plat::registry::HardwareKeyPath(first->InstancePath());
    EXPECT_EQ(plat::registry::GetValue(key, "MhiDevResetTimer")->AsDword(), 60000u);
    EXPECT_EQ(plat::registry::GetValue(key, "UdePdo")->AsString(), u"NV_UDE");
    EXPECT_TRUE(plat::registry::ValueNames(plat::registry::HardwareKeyPath(second->InstancePath())).empty());

    auto invalid = modems[0];
    // PlugModem checks the description itself, so one changed after loading is refused as well.
    invalid.msiMessages = 0;
    EXPECT_EQ(machine.PlugModem(invalid), nullptr);
}

TEST_F(MachineTest, MsiRaisingAndDropping) {
    auto description = Load()[0];  // four messages
    PciFunction* modem = machine.PlugModem(description);
    ASSERT_NE(modem, nullptr);
    plat::pnp::WaitIdle();
    modem->SetConfigAllOnesFor(std::chrono::milliseconds(0));  // the configured start-up fault would drop the writes

    // Bit 0 enables MSI and bits 4 to 6 hold the granted count as a power of two: in 0x0025 they
    // are 2, so four vectors, messages 0 to 3. 0x0024 differs in the enable bit alone.
    const USHORT enabled = 0x0025, disabled = 0x0024;  // MSI control: four vectors granted, enable bit
    const struct {
        const char* what;
        ULONG message;
        bool msiEnabled;
        bool linkDown;
        bool delivered;
    } cases[] = {
        {"first message", 0, true, false, true},       {"last message", 3, true, false, true},
        {"beyond the count", 4, true, false, false},   {"MSI disabled", 0, false, false, false},
        {"link down", 1, true, true, false},
    };
    for (const auto& c : cases) {
        // The write comes before the link change, and just the last case takes the link down, so
        // the register is written with the link up in every case.
        modem->WriteConfig(c.msiEnabled ? &enabled : &disabled, pcicfg::kMsiControl, 2);
        modem->SetLinkDown(c.linkDown);
        // The counters run on across the cases, so each case compares differences. A raise must
        // add one to exactly one of the two, raised or dropped.
        const auto before = modem->GetCounters();
        EXPECT_EQ(modem->RaiseMsi(c.message), c.delivered) << c.what;
        const auto after = modem->GetCounters();
        EXPECT_EQ(after.msisRaised - before.msisRaised, c.delivered ? 1u : 0u) << c.what;
        EXPECT_EQ(after.msisDropped - before.msisDropped, c.delivered ? 0u : 1u) << c.what;
    }
    modem->SetLinkDown(false);
}

TEST_F(MachineTest, ReenumerationAndUnplugReachThePnpManager) {
    PciFunction* modem = machine.PlugModem(Load()[0]);
    ASSERT_NE(modem, nullptr);
    plat::pnp::WaitIdle();

    std::mutex mutex;
    std::vector<plat::pnp::EventKind> events;
    const auto path = modem->InstancePath();
    // Subscribed after the plug has settled, so the list doesn't start with the modem's arrival.
    // The callback may run on a PnP thread, hence the mutex.
    const int token = plat::pnp::Subscribe([&](const plat::pnp::Event& e) {
        std::lock_guard lock(mutex);
        if (e.node == path) events.push_back(e.kind);
    });

    REENUMERATE_SELF_INTERFACE_STANDARD reenumerate{};
    ASSERT_EQ(modem->QueryInterface(GUID_REENUMERATE_SELF_INTERFACE_STANDARD, sizeof reenumerate, 1,
                                    reinterpret_cast<INTERFACE*>(&reenumerate)),
              STATUS_SUCCESS);
    reenumerate.SurpriseRemoveAndReenumerateSelf(reenumerate.Context);
    // Gives back the reference that a successful QueryInterface took for its caller.
    reenumerate.InterfaceDereference(reenumerate.Context);
    plat::pnp::WaitIdle();
    EXPECT_EQ(modem->GetCounters().reenumerationRequests, 1u);

    machine.UnplugModem(*modem);
    plat::pnp::WaitIdle();
    // Comes after WaitIdle, so that the removal is still recorded, and before the locals that the
    // callback captures by reference go away.
    plat::pnp::Unsubscribe(token);
    // The machine keeps the function object after the unplug, so the pointer still works; the link
    // is down and interrupts are dropped.
    EXPECT_TRUE(modem->LinkDown());
    EXPECT_FALSE(modem->RaiseMsi(0));
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(events.begin(), events.end(), plat::pnp::EventKind::ReenumerationRequested), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), plat::pnp::EventKind::SurpriseRemoved), events.end());
}

// The PnP manager frees the nodes at shutdown while the machine still holds
// its modems, whose threads may still raise an interrupt or ask for a
// re-enumeration: each modem lets go of its node first.
TEST_F(MachineTest, ShutdownFreesNodesNoModemStillReaches) {
    PciFunction* modem = machine.PlugModem(Load()[0]);
    ASSERT_NE(modem, nullptr);
    plat::pnp::WaitIdle();
    modem->SetConfigAllOnesFor(std::chrono::milliseconds(0));
    const USHORT enabled = 0x0025;  // four vectors granted, enable bit
    modem->WriteConfig(&enabled, pcicfg::kMsiControl, 2);
    // Shows that interrupts get through before the shutdown, so the refusal further down comes
    // from the lost node and not from the MSI setup.
    EXPECT_TRUE(modem->RaiseMsi(0));

    plat::pnp::Shutdown();
    EXPECT_EQ(modem->Node(), nullptr);
    EXPECT_FALSE(modem->RaiseMsi(0));
    // Nothing is expected of this call but that it returns without reaching for the freed node.
    modem->RequestReenumeration();
    plat::pnp::WaitIdle();
}

TEST_F(MachineTest, BootHoldNamesWhereTheModemWaits) {
    struct Case {
        const char* value;
        std::optional<BootHold> hold;  // nothing: the modem is left out
    } const cases[] = {
        {nullptr, BootHold::None}, {"\"PBL\"", BootHold::Pbl}, {"\"edl\"", BootHold::Edl},
        {"\"SBL\"", std::nullopt}, {"dword:00000001", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "absent");
        // Starts each case with an empty registry, so that no value of the case before is read
        // again.
        plat::registry::Clear();
        std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SIMULATION\\Modem0]\n";
        // The value goes in as written, which is why the strings in the table bring their own
        // quotes and the number its dword prefix.
        if (c.value) text += std::string("\"BootHold\"=") + c.value + "\n";
        const std::string problems = machine.LoadConfigText(text);
        const auto modems = machine.Descriptions();
        if (c.hold) {
            EXPECT_EQ(problems, "");
            ASSERT_EQ(modems.size(), 1u);
            EXPECT_EQ(modems[0].bootHold, *c.hold);
        } else {
            EXPECT_NE(problems.find("Modem0: BootHold"), std::string::npos) << problems;
            EXPECT_TRUE(modems.empty());
        }
    }
}

TEST_F(MachineTest, DriverModulesFoundInADirectory) {
    // The process id keeps test runs at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("sim_modules_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    EXPECT_EQ(machine.RegisterDriverModules(dir.string()), 0u);
    // An empty file can't be loaded as a module, yet it counts as one below: registration goes by
    // the file's name and doesn't load it. The temporary stream closes the file at the end of the
    // statement.
    std::ofstream(dir / "ModemBus.sys.so") << "";
    EXPECT_EQ(machine.RegisterDriverModules(dir.string()), 1u);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sim
