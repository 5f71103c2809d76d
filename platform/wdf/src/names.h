// Device interfaces and symbolic links: one table for the machine, entries
// owned by devices. Interfaces a device created are enabled while it is
// started; everything of a device goes when it is deleted. Links and
// enabled interfaces are published for user-mode opens (PublishName).
#pragma once

namespace fx {

class Device;

// Start (enable) and removal (disable) of the device's interfaces.
void EnableInterfaces(Device* device, bool enable);
void ForgetNames(Device* device);

}  // namespace fx
