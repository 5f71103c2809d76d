#include <sim/pci_config_space.h>

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

// log2 of the power of two that covers `messages` (the MSI multiple-message encoding).
std::uint16_t MsiVectorsLog2(unsigned messages) {
    std::uint16_t log2 = 0;
    while ((1u << log2) < messages) ++log2;
    return log2;
}

// Where the host's MSI writes land, as the OS programs them at start.
constexpr std::uint32_t kMsiAddress = 0xFEE00000;
constexpr std::uint16_t kMsiDataBase = 0x0040;

}  // namespace

using namespace pcicfg;

ConfigSpace::ConfigSpace(const ModemDescription& description, std::uint64_t barAddress) {
    BuildHeader(description, barAddress);
    BuildCapabilities(description);
}

void ConfigSpace::BuildHeader(const ModemDescription& d, std::uint64_t barAddress) {
    Put(kVendorId, d.configVendorId.value_or(d.vendorId), 2);
    Put(kDeviceId, d.configDeviceId.value_or(d.deviceId), 2);
    // The OS enables memory decoding and bus mastering before the driver starts.
    Put(kCommand, kCommandMemorySpace | kCommandBusMaster, 2);
    Writable(kCommand, 0x0406, 2);  // memory space, bus master, interrupt disable
    Put(kStatus, kStatusCapabilityList, 2);
    WriteOneToClear(kStatus, 0xF900, 2);  // error bits
    Put(kRevision, d.revision, 1);
    Put(kClassCode, kClassCellularModem, 3);
    Put(0x0C, 0x10, 1);  // cache line size: 64 bytes
    Writable(0x0C, 0xFF, 1);
    Put(kHeaderType, 0x00, 1);
    Put(kBar0, (barAddress & 0xFFFFFFF0u) | kBarMemory64, 4);
    Put(kBar1, barAddress >> 32, 4);
    Writable(kBar0, ~(d.barSize - 1) & 0xFFFFFFF0u, 4);  // all ones written reads back the size
    Writable(kBar1, 0xFFFFFFFF, 4);
    Put(kSubsystemVendorId, d.subsystemId & 0xFFFF, 2);
    Put(kSubsystemId, d.subsystemId >> 16, 2);
    Put(kCapabilitiesPointer, kPmCap, 1);
    Put(kInterruptLine, 0xFF, 1);
    Writable(kInterruptLine, 0xFF, 1);
    Put(kInterruptPin, 0x01, 1);  // INTA, unused while MSI is on
}

void ConfigSpace::BuildCapabilities(const ModemDescription& d) {
    // Power management, version 3: PME from D0, D3hot and D3cold.
    Put(kPmCap, kCapPowerManagement | (kMsiCap << 8), 2);
    Put(kPmc, 0xC803, 2);
    Put(kPmcsr, 0x0008, 2);  // D0, no soft reset on D3hot -> D0
    Writable(kPmcsr, 0x0103, 2);  // power state, PME enable
    WriteOneToClear(kPmcsr, 0x8000, 2);  // PME status

    // MSI, 64-bit; the OS grants every vector asked for and enables it.
    const std::uint16_t log2 = MsiVectorsLog2(d.msiMessages);
    Put(kMsiCap, kCapMsi | (kPcieCap << 8), 2);
    Put(kMsiControl,
        kMsiControl64Bit | (log2 << kMsiMultipleCapableShift) | (log2 << kMsiMultipleEnableShift) | kMsiControlEnable,
        2);
    Writable(kMsiControl, 0x0071, 2);
    Put(kMsiAddressLow, kMsiAddress, 4);
    Writable(kMsiAddressLow, 0xFFFFFFFC, 4);
    Writable(kMsiAddressHigh, 0xFFFFFFFF, 4);
    Put(kMsiData, kMsiDataBase, 2);
    Writable(kMsiData, 0xFFFF, 2);

    // PCI Express v2 endpoint, end of the chain; link trained at 8 GT/s x2.
    Put(kPcieCap, kCapPciExpress, 2);
    Put(kPcieCapabilities, 0x0002, 2);
    Put(kPcieDeviceCapabilities, 0x00008021, 4);  // 256-byte payload, extended tags, role-based errors
    Put(kPcieDeviceControl, 0x2810, 2);
    Writable(kPcieDeviceControl, 0xFFFF, 2);
    WriteOneToClear(kPcieDeviceStatus, 0x000F, 2);
    Put(kPcieLinkCapabilities, 0x00000C23, 4);  // 8 GT/s, x2, ASPM L0s and L1
    Put(kPcieLinkControl, 0x0040, 2);            // common clock
    Writable(kPcieLinkControl, 0x0FFB, 2);
    Put(kPcieLinkStatus, 0x1023, 2);             // 8 GT/s, x2, slot clock
    Put(kPcieCap + 0x2C, 0x0000000E, 4);         // link capabilities 2: 2.5, 5 and 8 GT/s
    Put(kPcieCap + 0x30, 0x0003, 2);             // link control 2: target 8 GT/s
}

std::size_t ConfigSpace::Read(std::size_t offset, void* dst, std::size_t length) const {
    if (offset >= kSize) return 0;
    const std::size_t n = std::min(length, kSize - offset);
    std::memcpy(dst, bytes_.data() + offset, n);
    return n;
}

std::size_t ConfigSpace::Write(std::size_t offset, const void* src, std::size_t length) {
    if (offset >= kSize) return 0;
    const std::size_t n = std::min(length, kSize - offset);
    const auto* in = static_cast<const std::uint8_t*>(src);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = offset + i;
        std::uint8_t b = static_cast<std::uint8_t>((bytes_[at] & ~writable_[at]) | (in[i] & writable_[at]));
        b = static_cast<std::uint8_t>(b & ~(in[i] & clearOnOne_[at]));
        bytes_[at] = b;
    }
    return n;
}

std::uint16_t ConfigSpace::Word(std::size_t offset) const {
    return static_cast<std::uint16_t>(bytes_[offset] | (bytes_[offset + 1] << 8));
}

std::uint32_t ConfigSpace::Dword(std::size_t offset) const {
    return static_cast<std::uint32_t>(Word(offset)) | (static_cast<std::uint32_t>(Word(offset + 2)) << 16);
}

void ConfigSpace::SetWord(std::size_t offset, std::uint16_t value) { Put(offset, value, 2); }

void ConfigSpace::SetPowerState(DEVICE_POWER_STATE state) {
    if (state < PowerDeviceD0 || state > PowerDeviceD3) return;
    const auto bits = static_cast<std::uint16_t>(state - PowerDeviceD0);
    SetWord(kPmcsr, static_cast<std::uint16_t>((Word(kPmcsr) & ~kPmcsrPowerStateMask) | bits));
}

bool ConfigSpace::MsiEnabled() const { return (Word(kMsiControl) & kMsiControlEnable) != 0; }

void ConfigSpace::Put(std::size_t offset, std::uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void ConfigSpace::Writable(std::size_t offset, std::uint64_t mask, unsigned width) {
    for (unsigned i = 0; i < width; ++i) writable_[offset + i] = static_cast<std::uint8_t>(mask >> (8 * i));
}

void ConfigSpace::WriteOneToClear(std::size_t offset, std::uint64_t mask, unsigned width) {
    for (unsigned i = 0; i < width; ++i) clearOnOne_[offset + i] = static_cast<std::uint8_t>(mask >> (8 * i));
}

}  // namespace sim
