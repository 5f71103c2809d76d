// WDFDRIVER: the framework's side of a loaded driver.
#pragma once

#include "object.h"

#include <string>

namespace fx {

class Driver : public Object {
public:
    static constexpr Kind kKind = Kind::Driver;
    // A user-mode driver runs in the driver host: every object it owns is
    // passive-only.
    Driver(PDRIVER_OBJECT wdm, const WDF_DRIVER_CONFIG& config, std::u16string registryPath, bool userMode);
    bool UserMode() const { return userMode_; }

    PDRIVER_OBJECT Wdm() const { return wdm_; }
    const WDF_DRIVER_CONFIG& Config() const { return config_; }
    std::u16string& RegistryPath() { return registryPath_; }
    // The service name: the last component of the registry path.
    std::string Service() const;
    // Tag of allocations made for the driver (DriverPoolTag, else from its name).
    ULONG PoolTag() const;

protected:
    void Dispose() override;

private:
    PDRIVER_OBJECT wdm_;
    WDF_DRIVER_CONFIG config_;
    std::u16string registryPath_;
    bool userMode_;
};

}  // namespace fx
