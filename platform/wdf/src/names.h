// Device interfaces and symbolic links of a device, kept by the I/O
// manager: interfaces a device created are enabled while it is started;
// everything of a device goes when it is deleted.
#pragma once

namespace fx {

class Device;

// Start (enable) and removal (disable) of the device's interfaces.
void EnableInterfaces(Device* device, bool enable);
void ForgetNames(Device* device);

}  // namespace fx
