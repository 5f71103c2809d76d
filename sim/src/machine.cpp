/*
 * Turns a registry-style configuration into a running simulated machine: it reads modem, user
 * device and network descriptions, registers driver modules and plugs modems into the device tree.
 * Loading a configuration fills the stored descriptions, and plugging creates a PCI function with
 * its own BAR window and hands it to the plug-and-play layer as a node. Configuration and driver
 * registration come before plugging, so that a new node finds its drivers and settings. One mutex
 * guards the descriptions, the modem list, the plug counter and the model factory, and it is
 * released before nodes are created or removed. Shutdown takes the devices and drivers down again.
 */
#include <sim/machine.h>
#include <sim/network_environment.h>

#include "sim_trace.h"

#include <plat/registry.h>
#include <plat/text.h>

#include <filesystem>

namespace sim {
namespace {

// Each plugged modem's BAR gets its own window above 4 GiB, one maximum BAR apart.
constexpr std::uint64_t kBarWindowBase = 0x0000006000000000ull;
constexpr std::uint64_t kBarStride = kMaxBarSize;
// Where the configuration installs a driver ("HardwareIdMatch") and which
// version its INF states ("DriverVersion"), under <key><service>.
const std::string kDriversKey = "HKEY_LOCAL_MACHINE\\SIMULATION\\Drivers\\";

// Works on a copy, so the known module keeps its built-in values. A setting that is absent or not
// a string leaves the built-in value standing.
DriverModule Installed(DriverModule module) {
    const auto value = plat::registry::GetValue(kDriversKey + module.service, "HardwareIdMatch");
    if (value && value->AsString()) module.hardwareIdMatch = *value->AsString();
    const auto version = plat::registry::GetValue(kDriversKey + module.service, "DriverVersion");
    if (version && version->AsString()) module.driverVersion = *version->AsString();
    return module;
}

// The key is created first, so it exists even for a modem that has no parameters to copy.
void CopyDeviceParameters(const ModemDescription& description, const std::string& instancePath) {
    const std::string key = plat::registry::HardwareKeyPath(instancePath);
    plat::registry::CreateKey(key);
    for (const auto& [name, value] : description.deviceParameters) plat::registry::SetValue(key, name, value);
}

}  // namespace

Machine::~Machine() { Shutdown(); }

std::string Machine::LoadConfig(const std::string& path) {
    // An empty string means success here and in the other loaders. After a load error the
    // descriptions from an earlier configuration stay in effect.
    if (auto error = plat::registry::LoadRegFile(path); !error.empty()) {
        detail::Trace(TRACE_LEVEL_ERROR, "configuration %s: %s", path.c_str(), error.c_str());
        return error;
    }
    return ReadDescriptions();
}

std::string Machine::LoadConfigText(const std::string& text) {
    if (auto error = plat::registry::LoadRegText(text); !error.empty()) {
        detail::Trace(TRACE_LEVEL_ERROR, "configuration: %s", error.c_str());
        return error;
    }
    return ReadDescriptions();
}

// Problems do not stop the update: whatever the readers filled in replaces the old lists, and the
// joined problem texts go back to the caller. Reading is done into local vectors before the lock
// is taken, so other threads see either the old descriptions or the new ones.
std::string Machine::ReadDescriptions() {
    std::vector<ModemDescription> descriptions;
    std::vector<UserDeviceDescription> userDevices;
    std::vector<plat::network::Interface> interfaces;
    auto problems = ReadModemDescriptions(descriptions) + ReadUserDeviceDescriptions(userDevices) +
                    ReadNetworkInterfaces(interfaces);
    plat::network::SetInterfaces(std::move(interfaces));
    std::lock_guard lock(mutex_);
    descriptions_ = std::move(descriptions);
    userDeviceDescriptions_ = std::move(userDevices);
    return problems;
}

// Returns a copy, which lets PlugPresentModems walk the list while PlugModem takes the lock for
// itself.
std::vector<ModemDescription> Machine::Descriptions() const {
    std::lock_guard lock(mutex_);
    return descriptions_;
}

void Machine::RegisterDriverModule(const DriverModule& module, const std::string& modulePath) {
    plat::pnp::RegisterDriver({.service = module.service,
                               .modulePath = modulePath,
                               .hardwareIdMatch = module.hardwareIdMatch,
                               .lowerFilters = module.lowerFilters,
                               .upperFilters = module.upperFilters,
                               .driverVersion = module.driverVersion});
}

// A missing module is only traced and skipped. The return value counts the modules found, so a
// caller can notice an incomplete directory.
unsigned Machine::RegisterDriverModules(const std::string& directory) {
    unsigned found = 0;
    for (const auto& module : KnownDriverModules()) {
        const auto path = std::filesystem::path(directory) / (module.service + ".sys.so");
        // With an error code argument the check reports a bad path as "not a file" instead of
        // throwing.
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error)) {
            detail::Trace(TRACE_LEVEL_WARNING, "driver module %s not found", path.string().c_str());
            continue;
        }
        RegisterDriverModule(Installed(module), path.string());
        ++found;
    }
    return found;
}

void Machine::SetRegisterModelFactory(RegisterModelFactory factory) {
    std::lock_guard lock(mutex_);
    modelFactory_ = std::move(factory);
}

// Returns null, with no plug number used up, when the description is not valid. Otherwise the
// machine shares ownership of the modem through modems_ and keeps that share until Shutdown, even
// after an unplug or removal.
PciFunction* Machine::PlugModem(const ModemDescription& description) {
    if (auto problem = ValidateModemDescription(description); !problem.empty()) {
        detail::Trace(TRACE_LEVEL_ERROR, "%s not plugged: %s", description.name.c_str(), problem.c_str());
        return nullptr;
    }
    unsigned number;
    RegisterModelFactory factory;
    {
        std::lock_guard lock(mutex_);
        // The number sets both the BAR address and the end of the instance path. It only ever
        // counts up, so a modem plugged later does not collide with an earlier one: number 2 gets
        // the window base plus two strides.
        number = nextPlugNumber_++;
        factory = modelFactory_;
    }
    auto modem = std::make_shared<PciFunction>(description, kBarWindowBase + number * kBarStride);
    // The factory was copied under the lock but is called outside it, and it runs before the node
    // exists, so the register model is in place when a driver first touches the device.
    if (factory) modem->SetRegisterModel(factory(*modem));

    const std::string instancePath = plat::text::ToUtf8(HardwareIds(description)[1]) + "\\" + std::to_string(number);
    CopyDeviceParameters(description, instancePath);
    // The modem learns its instance path before CreateNode, because the node pointer is only
    // attached once that call has returned.
    modem->ExpectNode(instancePath);
    {
        std::lock_guard lock(mutex_);
        // Listed before its node is created, so Modems() already includes it while CreateNode is
        // running.
        modems_.push_back(modem);
    }
    detail::Trace(TRACE_LEVEL_INFORMATION, "%s plugged as %s, BAR 0x%llx", description.name.c_str(),
                  instancePath.c_str(), static_cast<unsigned long long>(modem->BarAddress()));
    modem->AttachNode(plat::pnp::CreateNode(nullptr, instancePath, modem));
    return modem.get();
}

// Modems that fail to plug are left out of the count, and the rest are still tried.
unsigned Machine::PlugPresentModems() {
    unsigned plugged = 0;
    for (const auto& description : Descriptions())
        if (description.present && PlugModem(description) != nullptr) ++plugged;
    return plugged;
}

void Machine::UnplugModem(PciFunction& modem) {
    detail::Trace(TRACE_LEVEL_INFORMATION, "%s unplugged", modem.Description().name.c_str());
    // Marked first, so the device already counts as gone when the drivers are told of the surprise
    // removal.
    modem.MarkUnplugged();
    if (auto* node = modem.Node()) plat::pnp::SurpriseRemoveNode(node);
}

// The orderly counterpart of UnplugModem: the node is removed without marking the modem as
// unplugged.
void Machine::RemoveModem(PciFunction& modem) {
    detail::Trace(TRACE_LEVEL_INFORMATION, "%s removed", modem.Description().name.c_str());
    if (auto* node = modem.Node()) plat::pnp::RemoveNode(node);
}

std::vector<PciFunction*> Machine::Modems() const {
    std::lock_guard lock(mutex_);
    std::vector<PciFunction*> modems;
    for (const auto& modem : modems_) modems.push_back(modem.get());
    return modems;
}

// Nodes go before the driver registrations they depend on. The destructor calls this again after
// an explicit Shutdown, which then finds the lists empty.
void Machine::Shutdown() {
    plat::pnp::Shutdown();
    plat::pnp::ClearDrivers();
    plat::network::SetInterfaces({});
    // Declared before the lock, so it is destroyed after the lock is released. The machine's last
    // references to the modems are therefore dropped without mutex_ held.
    std::vector<std::shared_ptr<PciFunction>> gone;
    std::lock_guard lock(mutex_);
    gone.swap(modems_);
    userDevices_.clear();
}

}  // namespace sim
