// Devices the machine's configuration puts on the root bus for user-mode
// drivers: one key HKLM\SIMULATION\UserDevice<N> each, with its HardwareId
// (say "ROOT\LOCPROBE"), Present (dword, default 1) and WakeFromS0 (dword,
// default 1; 0: the device cannot wake while the system runs). Its "Device
// Parameters" subkey is copied into the node's hardware key and its "Driver
// Parameters" subkey into the node's driver (software) key when it is plugged.
#pragma once

#include <plat/pnp.h>
#include <plat/registry.h>

#include <string>
#include <utility>
#include <vector>

namespace sim {

struct UserDeviceDescription {
    std::string name;  // the configuration key's name
    std::u16string hardwareId;
    bool present = true;
    bool wakeFromS0 = true;
    std::vector<std::pair<std::string, plat::registry::Value>> deviceParameters;
    std::vector<std::pair<std::string, plat::registry::Value>> driverParameters;
};

// Reads every UserDevice<N> key (N ascending); returns empty or the problems
// found (a device with a problem is left out).
std::string ReadUserDeviceDescriptions(std::vector<UserDeviceDescription>& out);

// The node's instance path: the hardware id (ROOT\ added when it names no
// bus) and the device's number, "ROOT\LOCPROBE\0000".
std::string UserDeviceInstancePath(const UserDeviceDescription& description, unsigned number);

// What the root bus answers for such a device: its hardware id, no resources.
class UserDeviceBus : public plat::pnp::BusSide {
public:
    explicit UserDeviceBus(UserDeviceDescription description) : description_(std::move(description)) {}
    std::vector<std::u16string> HardwareIds() override { return {description_.hardwareId}; }
    NTSTATUS QueryInterface(const GUID&, USHORT, USHORT, INTERFACE*) override { return STATUS_NOT_SUPPORTED; }
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> RawResources() override { return {}; }
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> TranslatedResources() override { return {}; }
    std::u16string Description() override;
    bool CanWakeFromS0() override { return description_.wakeFromS0; }

private:
    UserDeviceDescription description_;
};

}  // namespace sim
