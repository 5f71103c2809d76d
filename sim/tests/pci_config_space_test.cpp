/*
 * Checks the 256-byte PCI configuration space that ConfigSpace builds from a modem description and
 * a BAR address. The tests read the header fields, follow the capability list, decode the MSI
 * message counts and send writes through the masks of the registers. Each test builds its own
 * ConfigSpace, so no state passes between them. SetWord plants raw register contents as hardware
 * would, while Write behaves as a host access and may change only what the masks allow.
 */
#include <sim/pci_config_space.h>

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace {

using namespace pcicfg;

// Both halves are nonzero, so a mix-up of the two BAR dwords shows: the low one reads 0x01000000
// plus the type bits 4, the high one 0x60.
constexpr std::uint64_t kBar = 0x0000006001000000ull;

// The subsystem value packs two fields, the id in the high half and the vendor in the low:
// 0x00021FA5 reads back as id 0x0002 and vendor 0x1FA5.
ModemDescription Modem(unsigned msi = 8) {
    ModemDescription d;
    d.deviceId = 0x0306;
    d.subsystemId = 0x00021FA5;
    d.revision = 0x03;
    d.msiMessages = msi;
    d.barSize = 0x2000;
    return d;
}

TEST(PciConfigSpace, HeaderLayout) {
    const ConfigSpace cs(Modem(), kBar);
    struct Field {
        std::size_t offset;
        unsigned width;
        std::uint32_t expected;
    } const fields[] = {
        {kVendorId, 2, kModemVendorId},
        {kDeviceId, 2, 0x0306},
        {kCommand, 2, kCommandMemorySpace | kCommandBusMaster},
        {kStatus, 2, kStatusCapabilityList},
        {kRevision, 1, 0x03},
        {kClassCode, 1, 0x00},      // programming interface
        {kClassCode + 1, 1, 0x40},  // cellular controller / modem
        {kClassCode + 2, 1, 0x0D},  // wireless controller
        {kHeaderType, 1, 0x00},
        {kBar0, 4, 0x01000004},  // low half, 64-bit memory BAR
        {kBar1, 4, 0x00000060},
        {kSubsystemVendorId, 2, 0x1FA5},
        {kSubsystemId, 2, 0x0002},
        {kCapabilitiesPointer, 1, kPmCap},
        {kInterruptPin, 1, 0x01},
    };
    for (const auto& f : fields) {
        const std::uint32_t got = f.width == 1 ? cs.Byte(f.offset) : f.width == 2 ? cs.Word(f.offset) : cs.Dword(f.offset);
        EXPECT_EQ(got, f.expected) << "offset 0x" << std::hex << f.offset;
    }
}

TEST(PciConfigSpace, CapabilityChainWalk) {
    const ConfigSpace cs(Modem(), kBar);
    ASSERT_TRUE(cs.Word(kStatus) & kStatusCapabilityList);
    std::vector<std::uint8_t> ids;
    // Byte 0 of a capability is its id and byte 1 the offset of the next; an offset of 0 ends the
    // list.
    for (std::size_t at = cs.Byte(kCapabilitiesPointer); at != 0; at = cs.Byte(at + 1)) {
        ASSERT_GE(at, kHeaderSize);
        ASSERT_LE(at, ConfigSpace::kSize - 4);
        ASSERT_EQ(at % 4, 0u);
        // Only 48 dword-aligned capabilities fit between the 64-byte header and byte 256, so a
        // longer walk means the list loops back on itself.
        ASSERT_LT(ids.size(), 48u) << "capability loop";
        ids.push_back(cs.Byte(at));
    }
    EXPECT_EQ(ids, (std::vector<std::uint8_t>{kCapPowerManagement, kCapMsi, kCapPciExpress}));
    EXPECT_LE(kPcieCap + kPcieCapSize, ConfigSpace::kSize);
    EXPECT_EQ(cs.Word(kPcieCapabilities) & 0xF, 2);             // capability version 2
    EXPECT_EQ((cs.Word(kPcieCapabilities) >> 4) & 0xF, 0);      // endpoint
    EXPECT_NE(cs.Word(kPcieLinkStatus) & 0xF, 0);               // trained link speed
    EXPECT_NE((cs.Word(kPcieLinkStatus) >> 4) & 0x3F, 0);       // negotiated width
    EXPECT_EQ(cs.Word(kPmcsr) & kPmcsrPowerStateMask, 0);       // D0
}

TEST(PciConfigSpace, MsiMultipleMessageEncoding) {
    // The field holds the logarithm of the count, rounded up to a power of two: 9 messages give 4,
    // which stands for 16. Capable and enabled counts agree from construction, with no host write
    // needed.
    const struct {
        unsigned messages;
        unsigned log2;
    } cases[] = {{1, 0}, {2, 1}, {3, 2}, {8, 3}, {9, 4}, {32, 5}};
    for (const auto& c : cases) {
        const ConfigSpace cs(Modem(c.messages), kBar);
        const std::uint16_t control = cs.Word(kMsiControl);
        EXPECT_EQ((control >> kMsiMultipleCapableShift) & 7, c.log2) << c.messages;
        EXPECT_EQ((control >> kMsiMultipleEnableShift) & 7, c.log2) << c.messages;
        EXPECT_TRUE(control & kMsiControl64Bit);
        EXPECT_TRUE(cs.MsiEnabled());
    }
}

TEST(PciConfigSpace, WritesHonourMasks) {
    // Sizing answers with the inverted size mask: a BAR of 0x2000 gives 0xFFFFE000 plus type bits
    // 4. The status half clears where ones are written, so 0xF910 written with 0xF900 leaves
    // 0x0010. In the MSI case the enable bits go, but 0x86 keeps the 64-bit flag and the capable
    // count 3, for 8 messages.
    const struct {
        const char* what;
        std::size_t offset;
        std::uint32_t write;
        std::uint32_t expected;  // dword read back at offset
    } cases[] = {
        {"ids are read-only", kVendorId, 0x12345678, 0x03061FA5},
        {"BAR sizing", kBar0, 0xFFFFFFFF, 0xFFFFE004},
        {"status errors clear, capability bit stays", kCommand, 0xF9000006, 0x00100006},
        {"command disable leaves status", kCommand, 0x00000000, 0xF9100000},
        {"PMCSR to D3hot keeps no-soft-reset", kPmcsr, 0x00000003, 0x0000000B},
        {"MSI disable keeps capable count", kMsiCap, 0x00000000, 0x00867005},
    };
    for (const auto& c : cases) {
        ConfigSpace cs(Modem(), kBar);
        // Error bits are planted first, because the write-one-to-clear cases need something to
        // clear or to leave alone.
        cs.SetWord(kStatus, 0xF910);
        EXPECT_EQ(cs.Write(c.offset, &c.write, 4), 4u) << c.what;
        EXPECT_EQ(cs.Dword(c.offset), c.expected) << c.what;
    }
}

TEST(PciConfigSpace, PmeStatusIsWriteOneToClear) {
    ConfigSpace cs(Modem(), kBar);
    // 0x8108 is PME status (bit 15), PME enable (bit 8) and no-soft-reset (bit 3). The last is
    // read-only and survives both writes.
    cs.SetWord(kPmcsr, 0x8108);
    const std::uint16_t zero = 0, pmeStatus = 0x8000;
    cs.Write(kPmcsr, &zero, 2);
    EXPECT_EQ(cs.Word(kPmcsr), 0x8008);  // PME enable cleared, status kept
    cs.Write(kPmcsr, &pmeStatus, 2);
    EXPECT_EQ(cs.Word(kPmcsr), 0x0008);
}

TEST(PciConfigSpace, AccessesClipAtTheEnd) {
    ConfigSpace cs(Modem(), kBar);
    std::uint8_t buffer[16] = {};
    // Only bytes below 256 count: from 250 there are 6 left, from 256 none, and from 0xFC there
    // are 4.
    EXPECT_EQ(cs.Read(250, buffer, sizeof buffer), 6u);
    EXPECT_EQ(cs.Read(256, buffer, sizeof buffer), 0u);
    EXPECT_EQ(cs.Write(0xFC, buffer, sizeof buffer), 4u);
}

TEST(PciConfigSpace, PowerStateFollowsTheDevice) {
    ConfigSpace cs(Modem(), kBar);
    cs.SetPowerState(PowerDeviceD3);
    EXPECT_EQ(cs.Word(kPmcsr) & kPmcsrPowerStateMask, 3);
    cs.SetPowerState(PowerDeviceD0);
    EXPECT_EQ(cs.Word(kPmcsr) & kPmcsrPowerStateMask, 0);
    // The enum numbers D0 as 1 and D3 as 4, one more than the register does. Unspecified is 0 and
    // has no register value, so it must not wrap round to 3, which would read as D3hot.
    cs.SetPowerState(PowerDeviceUnspecified);
    EXPECT_EQ(cs.Word(kPmcsr) & kPmcsrPowerStateMask, 0);
}

}  // namespace
}  // namespace sim
