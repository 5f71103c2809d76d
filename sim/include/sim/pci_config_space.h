// The modem function's 256-byte PCI configuration space: a type-0 header and
// a capability chain power management -> MSI -> PCI Express. Writes honour
// per-bit write masks and write-one-to-clear status bits, as hardware does.
// Not thread-safe on its own; the PCI function serialises access.
#pragma once

#include <sim/modem_description.h>

#include <nt/wdm.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

// Class code 0x0D4000: wireless controller, cellular controller/modem.
constexpr std::uint32_t kClassCellularModem = 0x0D4000;

namespace pcicfg {
// Type-0 header.
constexpr std::size_t kVendorId = 0x00;
constexpr std::size_t kDeviceId = 0x02;
constexpr std::size_t kCommand = 0x04;
constexpr std::size_t kStatus = 0x06;
constexpr std::size_t kRevision = 0x08;
constexpr std::size_t kClassCode = 0x09;  // 3 bytes: programming interface, subclass, base class
constexpr std::size_t kHeaderType = 0x0E;
constexpr std::size_t kBar0 = 0x10;
constexpr std::size_t kBar1 = 0x14;  // upper half of the 64-bit BAR0
constexpr std::size_t kSubsystemVendorId = 0x2C;
constexpr std::size_t kSubsystemId = 0x2E;
constexpr std::size_t kCapabilitiesPointer = 0x34;
constexpr std::size_t kInterruptLine = 0x3C;
constexpr std::size_t kInterruptPin = 0x3D;
constexpr std::size_t kHeaderSize = 0x40;

constexpr std::uint16_t kCommandMemorySpace = 0x0002;
constexpr std::uint16_t kCommandBusMaster = 0x0004;
constexpr std::uint16_t kStatusCapabilityList = 0x0010;
constexpr std::uint32_t kBarMemory64 = 0x4;  // memory BAR, 64-bit, not prefetchable

// Capability ids and where this function places them.
constexpr std::uint8_t kCapPowerManagement = 0x01;
constexpr std::uint8_t kCapMsi = 0x05;
constexpr std::uint8_t kCapPciExpress = 0x10;
constexpr std::size_t kPmCap = 0x40;
constexpr std::size_t kMsiCap = 0x50;
constexpr std::size_t kPcieCap = 0x70;

// Power management capability registers.
constexpr std::size_t kPmc = kPmCap + 2;
constexpr std::size_t kPmcsr = kPmCap + 4;
constexpr std::uint16_t kPmcsrPowerStateMask = 0x0003;  // 0 = D0 .. 3 = D3hot

// MSI capability registers (64-bit address, no per-vector masking).
constexpr std::size_t kMsiControl = kMsiCap + 2;
constexpr std::size_t kMsiAddressLow = kMsiCap + 4;
constexpr std::size_t kMsiAddressHigh = kMsiCap + 8;
constexpr std::size_t kMsiData = kMsiCap + 12;
constexpr std::uint16_t kMsiControlEnable = 0x0001;
constexpr unsigned kMsiMultipleCapableShift = 1;  // log2 of the vectors asked for
constexpr unsigned kMsiMultipleEnableShift = 4;   // log2 of the vectors granted
constexpr std::uint16_t kMsiControl64Bit = 0x0080;

// PCI Express capability registers.
constexpr std::size_t kPcieCapabilities = kPcieCap + 2;
constexpr std::size_t kPcieDeviceCapabilities = kPcieCap + 4;
constexpr std::size_t kPcieDeviceControl = kPcieCap + 8;
constexpr std::size_t kPcieDeviceStatus = kPcieCap + 10;
constexpr std::size_t kPcieLinkCapabilities = kPcieCap + 12;
constexpr std::size_t kPcieLinkControl = kPcieCap + 16;
constexpr std::size_t kPcieLinkStatus = kPcieCap + 18;
constexpr std::size_t kPcieCapSize = 0x3C;
}  // namespace pcicfg

class ConfigSpace {
public:
    static constexpr std::size_t kSize = 256;

    ConfigSpace(const ModemDescription& description, std::uint64_t barAddress);

    // Copies [offset, offset + length) clipped to the space; returns the bytes copied.
    std::size_t Read(std::size_t offset, void* dst, std::size_t length) const;
    // Writes through the masks, clipped to the space; returns the bytes covered.
    std::size_t Write(std::size_t offset, const void* src, std::size_t length);

    // Offsets must lie inside the space (the pcicfg constants do).
    std::uint8_t Byte(std::size_t offset) const { return bytes_[offset]; }
    std::uint16_t Word(std::size_t offset) const;
    std::uint32_t Dword(std::size_t offset) const;
    // The device's own updates, past the write masks.
    void SetWord(std::size_t offset, std::uint16_t value);

    void SetPowerState(DEVICE_POWER_STATE state);
    bool MsiEnabled() const;

private:
    void Put(std::size_t offset, std::uint64_t value, unsigned width);
    void Writable(std::size_t offset, std::uint64_t mask, unsigned width);
    void WriteOneToClear(std::size_t offset, std::uint64_t mask, unsigned width);
    void BuildHeader(const ModemDescription& description, std::uint64_t barAddress);
    void BuildCapabilities(const ModemDescription& description);

    std::array<std::uint8_t, kSize> bytes_{};
    std::array<std::uint8_t, kSize> writable_{};
    std::array<std::uint8_t, kSize> clearOnOne_{};
};

}  // namespace sim
