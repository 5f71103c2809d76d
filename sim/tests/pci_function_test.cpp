/*
 * Drives PciFunction, the simulated modem as its bus presents it, from both sides. The driver's
 * side goes through the queried interface tables, the mapped BAR and the register macros; the
 * test's side sets faults such as short reads, all-ones windows and a lost link. Configuration
 * reads and register accesses both pass through the function, so a lost link shows in each. Every
 * successful interface query takes a reference that the caller gives back through the table's own
 * InterfaceDereference.
 */
#include <sim/pci_function.h>

#include <nt/ntddk.h>
#include <plat/clock.h>
#include <plat/mmio.h>
#include <plat/text.h>

#include <gtest/gtest.h>

#include <cstring>

namespace sim {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kBar = 0x0000007000000000ull;

ModemDescription Modem() {
    ModemDescription d;
    d.name = "TestModem";
    d.deviceId = 0x0306;
    return d;
}

// T must begin with the INTERFACE header, since the record is passed as one. The reference taken
// here belongs to the caller, who has to release it through the returned record.
template <typename T>
T Query(PciFunction& fn, const GUID& guid) {
    T record{};
    EXPECT_EQ(fn.QueryInterface(guid, sizeof(T), 1, reinterpret_cast<INTERFACE*>(&record)), STATUS_SUCCESS);
    return record;
}

// Configuration space is little-endian; building the word from bytes also works at any offset of a
// byte buffer.
USHORT ConfigWord(const std::uint8_t* header, std::size_t offset) {
    return static_cast<USHORT>(header[offset] | (header[offset + 1] << 8));
}

TEST(PciFunction, HardwareIds) {
    // The ids run from the most specific to the least, the order in which Windows ranks driver
    // matches. All numbers are upper-case hexadecimal with leading zeros, so revision 1 becomes
    // REV_01.
    const struct {
        std::uint16_t device;
        std::uint32_t subsystem;
        std::uint8_t revision;
        const char* ids[4];
    } cases[] = {
        {0x0306, 0x00011FA5, 0x01,
         {"PCI\\VEN_1FA5&DEV_0306&SUBSYS_00011FA5&REV_01", "PCI\\VEN_1FA5&DEV_0306&SUBSYS_00011FA5",
          "PCI\\VEN_1FA5&DEV_0306&REV_01", "PCI\\VEN_1FA5&DEV_0306"}},
        {0x100A, 0xABCD1FA5, 0x2F,
         {"PCI\\VEN_1FA5&DEV_100A&SUBSYS_ABCD1FA5&REV_2F", "PCI\\VEN_1FA5&DEV_100A&SUBSYS_ABCD1FA5",
          "PCI\\VEN_1FA5&DEV_100A&REV_2F", "PCI\\VEN_1FA5&DEV_100A"}},
    };
    for (const auto& c : cases) {
        auto d = Modem();
        d.deviceId = c.device;
        d.subsystemId = c.subsystem;
        d.revision = c.revision;
        auto fn = std::make_shared<PciFunction>(d, kBar);
        const auto ids = fn->HardwareIds();
        // Stops here on a wrong count, since the loop below indexes four entries.
        ASSERT_EQ(ids.size(), 4u);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(plat::text::ToUtf8(ids[i]), c.ids[i]);
    }
}

TEST(PciFunction, InterfaceQueries) {
    const GUID unknown = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    // Size is a minimum and version an exact match. The smallest sizes are 64, 40 and 72 bytes:
    // the 32-byte INTERFACE header plus four, one and five 8-byte function pointers. So 80 is
    // accepted for the bus interface, but 63 is not.
    const struct {
        const char* what;
        const GUID& guid;
        USHORT size;
        USHORT version;
        NTSTATUS expected;
    } cases[] = {
        {"bus standard", GUID_BUS_INTERFACE_STANDARD, 64, 1, STATUS_SUCCESS},
        {"bus standard, larger buffer", GUID_BUS_INTERFACE_STANDARD, 80, 1, STATUS_SUCCESS},
        {"bus standard, short", GUID_BUS_INTERFACE_STANDARD, 63, 1, STATUS_INVALID_PARAMETER},
        {"bus standard, v2", GUID_BUS_INTERFACE_STANDARD, 64, 2, STATUS_NOT_SUPPORTED},
        {"bus standard, v0", GUID_BUS_INTERFACE_STANDARD, 64, 0, STATUS_NOT_SUPPORTED},
        {"re-enumerate", GUID_REENUMERATE_SELF_INTERFACE_STANDARD, 40, 1, STATUS_SUCCESS},
        {"re-enumerate, short", GUID_REENUMERATE_SELF_INTERFACE_STANDARD, 32, 1, STATUS_INVALID_PARAMETER},
        {"D3cold", GUID_D3COLD_SUPPORT_INTERFACE, 72, 1, STATUS_SUCCESS},
        {"D3cold, short", GUID_D3COLD_SUPPORT_INTERFACE, 64, 1, STATUS_INVALID_PARAMETER},
        {"unknown", unknown, 64, 1, STATUS_NOT_SUPPORTED},
    };
    auto fn = std::make_shared<PciFunction>(Modem(), kBar);
    for (const auto& c : cases) {
        alignas(8) std::uint8_t buffer[128];
        // The fill pattern makes sure that the version, size and context checked below were
        // written by the query and are not leftovers.
        std::memset(buffer, 0xCC, sizeof buffer);
        auto* out = reinterpret_cast<INTERFACE*>(buffer);
        const auto before = fn->GetCounters();
        ASSERT_EQ(fn->QueryInterface(c.guid, c.size, c.version, out), c.expected) << c.what;
        const auto after = fn->GetCounters();
        // A refused query must take no reference, because its caller has no valid table through
        // which to release one.
        if (c.expected != STATUS_SUCCESS) {
            EXPECT_EQ(after.interfaceReferences, before.interfaceReferences) << c.what;
            continue;
        }
        EXPECT_EQ(out->Version, 1) << c.what;
        EXPECT_LE(out->Size, c.size) << c.what;
        EXPECT_EQ(out->Context, fn.get()) << c.what;
        EXPECT_EQ(after.interfaceReferences, before.interfaceReferences + 1) << c.what;
        // Steps through the function pointers behind the common header, up to the size the query
        // reported. For the bus interface the slots at 32 and 40 are passed over, and those at 48
        // and 56 must be set.
        for (std::size_t at = sizeof(INTERFACE); at < out->Size; at += sizeof(void*)) {
            void* slot;
            std::memcpy(&slot, buffer + at, sizeof slot);
            if (c.guid == GUID_BUS_INTERFACE_STANDARD && at < FIELD_OFFSET(BUS_INTERFACE_STANDARD, SetBusData))
                continue;  // no address translation or DMA adapter from this bus
            EXPECT_NE(slot, nullptr) << c.what << " slot at " << at;
        }
        // One extra reference and two releases: the second release returns the one the query took,
        // so the totals compared after the loop come out equal.
        out->InterfaceReference(out->Context);
        out->InterfaceDereference(out->Context);
        out->InterfaceDereference(out->Context);
    }
    const auto counters = fn->GetCounters();
    EXPECT_EQ(counters.interfaceReferences, counters.interfaceDereferences);
    EXPECT_EQ(fn->QueryInterface(GUID_BUS_INTERFACE_STANDARD, 64, 1, nullptr), STATUS_INVALID_PARAMETER);
}

TEST(PciFunction, BusInterfaceReads) {
    auto fn = std::make_shared<PciFunction>(Modem(), kBar);
    auto bus = Query<BUS_INTERFACE_STANDARD>(*fn, GUID_BUS_INTERFACE_STANDARD);
    std::uint8_t header[64];
    ASSERT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, header, 0, 64), 64u);
    EXPECT_EQ(ConfigWord(header, 0), kModemVendorId);
    EXPECT_EQ(ConfigWord(header, 2), 0x0306);
    // Reads are cut at the end of the 256 bytes: from 0xF0 only 16 of the 64 are left, and from
    // 0x100 none.
    EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, header, 0xF0, 64), 16u);
    EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, header, 0x100, 4), 0u);
    EXPECT_EQ(bus.GetBusData(bus.Context, 1, header, 0, 64), 0u);  // not configuration space
    EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, nullptr, 0, 64), 0u);

    // Short counts: for the next n reads, then until cleared.
    fn->SetShortConfigReads(32, 2);
    // The count of 2 is used up by the first two reads, and the third is whole again without a
    // call to clear it.
    for (ULONG expected : {32u, 32u, 64u})
        EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, header, 0, 64), expected);
    // A count of -1 does not run down; the reads stay short until ClearShortConfigReads.
    fn->SetShortConfigReads(32, -1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, header, 0, 64), 32u);
    fn->ClearShortConfigReads();
    EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, header, 0, 64), 64u);
    // The sum is four reads before the short ones (offset 0, 0xF0, 0x100 and the null buffer),
    // three in each of the two loops and one after clearing. Reads that return 0 bytes therefore
    // count too, as long as they name configuration space.
    EXPECT_EQ(fn->GetCounters().configReads, 11u);  // the non-configuration read never reaches the function

    // Writes go through the masks and report the count.
    const USHORT d3 = 3;
    // The table's function takes a non-const buffer, hence the cast. The value is then read back
    // with ReadConfig, which shows that the interface and the function work on the same registers.
    EXPECT_EQ(bus.SetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, const_cast<USHORT*>(&d3), pcicfg::kPmcsr, 2), 2u);
    USHORT pmcsr = 0;
    fn->ReadConfig(&pmcsr, pcicfg::kPmcsr, 2);
    EXPECT_EQ(pmcsr & pcicfg::kPmcsrPowerStateMask, 3);
    // Gives back the reference taken by Query.
    bus.InterfaceDereference(bus.Context);
}

TEST(PciFunction, ConfigAllOnesRunsOnThePlatformClock) {
    USHORT vendor = 0;
    auto readVendor = [&](PciFunction& fn) {
        fn.ReadConfig(&vendor, pcicfg::kVendorId, 2);
        return vendor;
    };

    // The window is counted from construction: at 1500 ms it is still open, at 2100 ms it has
    // passed. This test does not stop the clock, so the steps land well to either side of each
    // limit instead of on it.
    auto d = Modem();
    d.configAllOnesAfterPlugMs = 2000;
    auto fn = std::make_shared<PciFunction>(d, kBar);
    EXPECT_EQ(readVendor(*fn), 0xFFFF);
    plat::clock::AdvanceMs(1500);
    EXPECT_EQ(readVendor(*fn), 0xFFFF);
    plat::clock::AdvanceMs(600);
    EXPECT_EQ(readVendor(*fn), kModemVendorId);

    // This window is counted from now, not from plug: set at 2100 ms it ends at 3100 ms, and the
    // next step goes to 3200 ms.
    fn->SetConfigAllOnesFor(1000ms);
    USHORT pmcsr = 0;
    EXPECT_EQ(fn->WriteConfig(&pmcsr, pcicfg::kPmcsr, 2), 2u);  // dropped, count still reported
    EXPECT_EQ(readVendor(*fn), 0xFFFF);
    plat::clock::AdvanceMs(1100);
    EXPECT_EQ(readVendor(*fn), kModemVendorId);

    fn->SetConfigAllOnesAfterPlug(10000ms);  // counted from plug, 3.2 s ago
    EXPECT_EQ(readVendor(*fn), 0xFFFF);
    // A length of zero ends the all-ones answer at once, even the window counted from plug, which
    // would otherwise last until 10000 ms.
    fn->SetConfigAllOnesFor(0ms);
    EXPECT_EQ(readVendor(*fn), kModemVendorId);
}

TEST(PciFunction, ConfigIdsCanDifferFromTheHardwareId) {
    // The override changes only what configuration reads return. The hardware ids still come from
    // the description, so a driver can be matched by one id and then read another from the device.
    auto fn = std::make_shared<PciFunction>(Modem(), kBar);
    fn->SetConfigIds(0x1234, 0x0305);
    std::uint8_t header[4];
    fn->ReadConfig(header, 0, 4);
    EXPECT_EQ(ConfigWord(header, 0), 0x1234);
    EXPECT_EQ(ConfigWord(header, 2), 0x0305);
    EXPECT_EQ(plat::text::ToUtf8(fn->HardwareIds().back()), "PCI\\VEN_1FA5&DEV_0306");
    fn->ClearConfigIds();
    fn->ReadConfig(header, 0, 4);
    EXPECT_EQ(ConfigWord(header, 2), 0x0306);
}

// Stands in for the modem's registers and keeps only the last access of each kind. Read returns a
// full 8-byte pattern whatever the width, so the caller's cut shows: a 2-byte read gives 0x7788.
class RecordingModel : public RegisterModel {
public:
    std::uint64_t Read(std::uint64_t offset, unsigned width) override {
        lastRead = {offset, width};
        return 0x1122334455667788ull;
    }
    void Write(std::uint64_t offset, unsigned width, std::uint64_t value) override {
        lastWrite = {offset, width};
        written = value;
    }
    std::pair<std::uint64_t, unsigned> lastRead{}, lastWrite{};
    std::uint64_t written = 0;
};

TEST(PciFunction, RegisterSpaceDispatchAndLinkLoss) {
    auto fn = std::make_shared<PciFunction>(Modem(), kBar);
    // Maps the BAR the way a driver does, so the register macros below reach the function through
    // the platform's mapping and not by a direct call.
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = static_cast<LONGLONG>(fn->BarAddress());
    auto* base = static_cast<volatile UCHAR*>(MmMapIoSpace(pa, fn->BarSize(), MmNonCached));
    ASSERT_NE(base, nullptr);
    auto* mhiStatus = reinterpret_cast<volatile ULONG*>(base + 0x48);

    // The default register file reads back what was written, zero elsewhere.
    EXPECT_EQ(READ_REGISTER_ULONG(mhiStatus), 0u);
    WRITE_REGISTER_ULONG(mhiStatus, 0x0201);
    EXPECT_EQ(READ_REGISTER_ULONG(mhiStatus), 0x0201u);
    // Registers are little-endian: the second byte of 0x0201 at 0x48 lies at 0x49 and reads 0x02.
    EXPECT_EQ(READ_REGISTER_UCHAR(base + 0x49), 0x02);

    // Link loss: all ones at every width, writes dropped; its return restores access.
    fn->SetLinkDown(true);
    EXPECT_EQ(READ_REGISTER_ULONG(mhiStatus), 0xFFFFFFFFu);
    EXPECT_EQ(READ_REGISTER_UCHAR(base + 0x10), 0xFF);
    EXPECT_EQ(READ_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(base + 0x400)), ~0ull);
    // Written while the link is down, so it must leave no trace: 0x0201 is still there once the
    // link is back.
    WRITE_REGISTER_ULONG(mhiStatus, 0x0500);
    USHORT vendor = 0;
    fn->ReadConfig(&vendor, pcicfg::kVendorId, 2);
    EXPECT_EQ(vendor, 0xFFFF);
    fn->SetLinkDown(false);
    EXPECT_EQ(READ_REGISTER_ULONG(mhiStatus), 0x0201u);

    // A plugged model sees BAR-relative offsets and access widths.
    auto model = std::make_shared<RecordingModel>();
    // Replaces the default register file under the existing mapping; the driver need not map
    // again.
    fn->SetRegisterModel(model);
    EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(base + 0x122)), 0x7788);
    EXPECT_EQ(model->lastRead, (std::pair<std::uint64_t, unsigned>{0x122, 2}));
    WRITE_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(base + 0x408), 0xABCDEF0123456789ull);
    EXPECT_EQ(model->lastWrite, (std::pair<std::uint64_t, unsigned>{0x408, 8}));
    EXPECT_EQ(model->written, 0xABCDEF0123456789ull);

    // Unmaps with the size that was mapped. The live count then has to be zero, which also catches
    // a mapping left behind elsewhere in the test.
    MmUnmapIoSpace(const_cast<UCHAR*>(base), fn->BarSize());
    EXPECT_EQ(plat::mmio::LiveMappings(), 0u);
}

TEST(PciFunction, PowerStateAndD3ColdInterface) {
    auto fn = std::make_shared<PciFunction>(Modem(), kBar);
    auto d3 = Query<D3COLD_SUPPORT_INTERFACE>(*fn, GUID_D3COLD_SUPPORT_INTERFACE);
    // The optional tells a driver that never called from one that asked for FALSE.
    EXPECT_FALSE(fn->D3ColdSupportRequested().has_value());
    d3.SetD3ColdSupport(d3.Context, TRUE);
    EXPECT_EQ(fn->D3ColdSupportRequested(), true);

    BOOLEAN supported = FALSE;
    EXPECT_EQ(d3.GetD3ColdCapability(d3.Context, &supported), STATUS_SUCCESS);
    EXPECT_TRUE(supported);
    fn->SetD3ColdCapable(false);
    EXPECT_EQ(d3.GetD3ColdCapability(d3.Context, &supported), STATUS_SUCCESS);
    EXPECT_FALSE(supported);
    // The bus driver's support is separate from the device's capability and stays TRUE when that
    // is withdrawn. The variable holds FALSE from the call before, so the TRUE must have been
    // written here.
    EXPECT_EQ(d3.GetBusDriverD3ColdSupport(d3.Context, &supported), STATUS_SUCCESS);
    EXPECT_TRUE(supported);
    EXPECT_EQ(d3.GetD3ColdCapability(d3.Context, nullptr), STATUS_INVALID_PARAMETER);

    DEVICE_POWER_STATE deepest = PowerDeviceUnspecified;
    EXPECT_EQ(d3.GetIdleWakeInfo(d3.Context, PowerSystemWorking, &deepest), STATUS_SUCCESS);
    EXPECT_EQ(deepest, PowerDeviceD3);
    // PowerSystemMaximum only marks the end of the enum and is no system state, so it is refused.
    EXPECT_EQ(d3.GetIdleWakeInfo(d3.Context, PowerSystemMaximum, &deepest), STATUS_INVALID_PARAMETER);

    // One call updates both the state the function reports and the power bits in PMCSR, which a
    // driver reads for itself.
    fn->PowerStateChanged(PowerDeviceD3);
    EXPECT_EQ(fn->PowerState(), PowerDeviceD3);
    USHORT pmcsr = 0;
    fn->ReadConfig(&pmcsr, pcicfg::kPmcsr, 2);
    EXPECT_EQ(pmcsr & pcicfg::kPmcsrPowerStateMask, 3);
    // Starts as unknown, so the value checked next can only come from the call.
    D3COLD_LAST_TRANSITION_STATUS last = LastDStateTransitionStatusUnknown;
    d3.GetLastTransitionStatus(d3.Context, &last);
    EXPECT_EQ(last, LastDStateTransitionD3hot);  // not D3cold-capable any more
    d3.InterfaceDereference(d3.Context);
}

TEST(PciFunction, Resources) {
    auto d = Modem();
    d.msiMessages = 5;
    d.barSize = 0x4000;
    auto fn = std::make_shared<PciFunction>(d, kBar);
    // Raw and translated lists share one layout, memory first and the interrupt second, and the
    // code below relies on those positions.
    for (const auto& list : {fn->RawResources(), fn->TranslatedResources()}) {
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].Type, CmResourceTypeMemory);
        EXPECT_EQ(static_cast<std::uint64_t>(list[0].u.Memory.Start.QuadPart), kBar);
        EXPECT_EQ(list[0].u.Memory.Length, 0x4000u);
        EXPECT_EQ(list[1].Type, CmResourceTypeInterrupt);
        EXPECT_EQ(list[1].Flags, CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE);
    }
    // The message count exists only in the raw form of the descriptor. It is the described 5, not
    // rounded up to a power of two as in the MSI capability.
    EXPECT_EQ(fn->RawResources()[1].u.MessageInterrupt.Raw.MessageCount, 5);
}

// With no device node attached there is nobody to interrupt: the call reports false and counts the
// message as dropped, not as raised.
TEST(PciFunction, MsiWithoutANodeIsDropped) {
    auto fn = std::make_shared<PciFunction>(Modem(), kBar);
    EXPECT_FALSE(fn->RaiseMsi(0));
    EXPECT_EQ(fn->GetCounters().msisDropped, 1u);
    EXPECT_EQ(fn->GetCounters().msisRaised, 0u);
}

}  // namespace
}  // namespace sim
