/*
 * Turns the user device descriptions kept under the simulation's registry key into device nodes.
 * ReadUserDeviceDescriptions parses the numbered subkeys; PlugUserDevice gives a description an
 * instance path, writes its parameters to the device's hardware and software keys and creates the
 * node. mutex_ guards the number counter, the descriptions and the node list, and is free while
 * the registry and the node are worked on.
 */
#include <sim/machine.h>
#include <sim/user_device.h>

#include "config_keys.h"
#include "sim_trace.h"

#include <plat/text.h>

#include <algorithm>
#include <cstdio>

namespace sim {
namespace {

constexpr std::string_view kPrefix = "UserDevice";

std::vector<std::pair<std::string, plat::registry::Value>> Values(const std::string& key) {
    std::vector<std::pair<std::string, plat::registry::Value>> values;
    for (const auto& name : plat::registry::ValueNames(key))
        if (auto value = plat::registry::GetValue(key, name)) values.emplace_back(name, *value);
    return values;
}

void Copy(const std::vector<std::pair<std::string, plat::registry::Value>>& values, const std::string& key) {
    plat::registry::CreateKey(key);
    for (const auto& [name, value] : values) plat::registry::SetValue(key, name, value);
}

}  // namespace

// Appends to out without clearing it. A device with a bad HardwareId is left out and reported in
// the returned text, while the others are still read; an empty result means no problems.
std::string ReadUserDeviceDescriptions(std::vector<UserDeviceDescription>& out) {
    std::vector<std::pair<unsigned, std::string>> keys;
    for (const auto& name : plat::registry::SubKeys(kSimulationKey))
        if (auto n = detail::KeyNumber(name, kPrefix)) keys.emplace_back(*n, name);
    // Sorts by number rather than by name, so UserDevice2 comes before UserDevice10.
    std::sort(keys.begin(), keys.end());
    std::string problems;
    for (const auto& [n, name] : keys) {
        const std::string key = std::string(kSimulationKey) + "\\" + name;
        UserDeviceDescription d;
        d.name = name;
        const auto id = plat::registry::GetValue(key, "HardwareId");
        const auto text = id ? id->AsString() : std::nullopt;
        if (!text || text->empty()) {
            problems += key + ": HardwareId must be a non-empty string\n";
            continue;
        }
        d.hardwareId = *text;
        // A value that exists but is not a dword counts as 1; a missing one keeps the
        // description's default.
        if (const auto present = plat::registry::GetValue(key, "Present")) d.present = present->AsDword().value_or(1) != 0;
        if (const auto wake = plat::registry::GetValue(key, "WakeFromS0")) d.wakeFromS0 = wake->AsDword().value_or(1) != 0;
        d.deviceParameters = Values(key + "\\Device Parameters");
        d.driverParameters = Values(key + "\\Driver Parameters");
        out.push_back(std::move(d));
    }
    if (!problems.empty()) detail::Trace(TRACE_LEVEL_ERROR, "user device configuration: %s", problems.c_str());
    return problems;
}

// A hardware ID without a backslash is put under ROOT: "Foo" with number 3 becomes ROOT\Foo\0003.
// The modulo keeps the suffix at four digits, within its buffer.
std::string UserDeviceInstancePath(const UserDeviceDescription& description, unsigned number) {
    std::string id = plat::text::ToUtf8(description.hardwareId);
    if (id.find('\\') == std::string::npos) id = "ROOT\\" + id;
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "\\%04u", number % 10000);
    return id + suffix;
}

std::u16string UserDeviceBus::Description() { return plat::text::ToUtf16(description_.name); }

plat::pnp::Node* Machine::PlugUserDevice(const UserDeviceDescription& description) {
    unsigned number;
    {
        std::lock_guard lock(mutex_);
        number = nextUserDeviceNumber_++;
    }
    const std::string instancePath = UserDeviceInstancePath(description, number);
    // Both keys are filled before CreateNode, so the values are there when the node comes into
    // being.
    Copy(description.deviceParameters, plat::registry::HardwareKeyPath(instancePath));
    Copy(description.driverParameters, plat::registry::SoftwareKeyPath(instancePath));
    detail::Trace(TRACE_LEVEL_INFORMATION, "%s plugged as %s", description.name.c_str(), instancePath.c_str());
    plat::pnp::Node* node = plat::pnp::CreateNode(nullptr, instancePath, std::make_shared<UserDeviceBus>(description));
    std::lock_guard lock(mutex_);
    userDevices_.push_back(node);
    return node;
}

// Works on a copy of the descriptions, so mutex_ is free for PlugUserDevice to lock. A null node
// is not counted.
unsigned Machine::PlugPresentUserDevices() {
    unsigned plugged = 0;
    for (const auto& description : UserDeviceDescriptions())
        if (description.present && PlugUserDevice(description) != nullptr) ++plugged;
    return plugged;
}

std::vector<UserDeviceDescription> Machine::UserDeviceDescriptions() const {
    std::lock_guard lock(mutex_);
    return userDeviceDescriptions_;
}

std::vector<plat::pnp::Node*> Machine::UserDevices() const {
    std::lock_guard lock(mutex_);
    return userDevices_;
}

}  // namespace sim
