// The simulated machine: its configuration, the driver modules it knows, and
// the modems on its PCIe bus. The platform (PnP manager, registry, clock) is
// one per process, so there is one Machine at a time.
#pragma once

#include <sim/modem_description.h>
#include <sim/pci_function.h>
#include <sim/register_model.h>
#include <sim/user_device.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// A driver module the machine registers when it finds it in a directory, and
// the installation its INF makes (as for plat::pnp::DriverBinding).
struct DriverModule {
    std::string service;             // also the module's file name: <service>.sys.so
    std::u16string hardwareIdMatch;  // empty: a filter, loaded where a node's key names it
    std::vector<std::string> lowerFilters = {};  // services its INF puts under it
    std::vector<std::string> upperFilters = {};  // and over it
    std::u16string driverVersion = {};           // its INF's DriverVer version
};
// Every driver of the product that binds by hardware id (one line per driver).
const std::vector<DriverModule>& KnownDriverModules();

class Machine {
public:
    using RegisterModelFactory = std::function<std::shared_ptr<RegisterModel>(PciFunction&)>;

    Machine() = default;
    ~Machine();  // Shutdown
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Loads a .reg file (text) into the registry and reads the modem,
    // user-device and network-interface descriptions from it
    // (ReadModemDescriptions, ReadUserDeviceDescriptions,
    // ReadNetworkInterfaces). Returns empty, or the error: the registry
    // loader's (nothing applied) or the devices left out.
    std::string LoadConfig(const std::string& path);
    std::string LoadConfigText(const std::string& text);
    std::vector<ModemDescription> Descriptions() const;

    void RegisterDriverModule(const DriverModule& module, const std::string& modulePath);
    // Registers each KnownDriverModules() entry whose module is in `directory`;
    // the configuration's HKLM\SIMULATION\Drivers\<service> "HardwareIdMatch"
    // names the hardware ids its INF installs it on, in place of the entry's.
    // Returns how many were registered.
    unsigned RegisterDriverModules(const std::string& directory);

    // Builds the register model of every modem plugged from now on, before
    // its node starts (the MHI device side). Default: a RegisterFile.
    void SetRegisterModelFactory(RegisterModelFactory factory);

    // Creates the modem's node under the root bus with instance path
    // "<second hardware id>\<plug number>", its hardware key filled from the
    // description's Device Parameters, and starts it (asynchronously: use
    // plat::pnp::WaitIdle). Each modem gets its own BAR address.
    // An invalid description is refused with an error trace: nullptr.
    PciFunction* PlugModem(const ModemDescription& description);
    // Plugs every loaded description that is Present; returns how many.
    unsigned PlugPresentModems();
    // Surprise removal (the function leaves the bus) and orderly removal.
    void UnplugModem(PciFunction& modem);
    void RemoveModem(PciFunction& modem);
    std::vector<PciFunction*> Modems() const;

    // A device for a user-mode driver: a root node with the description's
    // hardware id and its hardware and driver keys filled, started like any
    // other (asynchronously). Plugs every Present one; returns how many.
    plat::pnp::Node* PlugUserDevice(const UserDeviceDescription& description);
    unsigned PlugPresentUserDevices();
    std::vector<UserDeviceDescription> UserDeviceDescriptions() const;
    std::vector<plat::pnp::Node*> UserDevices() const;

    // Removes every node, unloads every driver, clears the driver database
    // and drops the modems. Idempotent.
    void Shutdown();

private:
    std::string ReadDescriptions();

    mutable std::mutex mutex_;
    std::vector<ModemDescription> descriptions_;
    std::vector<std::shared_ptr<PciFunction>> modems_;
    RegisterModelFactory modelFactory_;
    unsigned nextPlugNumber_ = 0;
    std::vector<UserDeviceDescription> userDeviceDescriptions_;
    std::vector<plat::pnp::Node*> userDevices_;
    unsigned nextUserDeviceNumber_ = 0;
};

}  // namespace sim
