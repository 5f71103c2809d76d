// The product's driver modules, the hardware ids they bind to and the
// filters their INFs put under and over them.
#include <sim/machine.h>

namespace sim {

const std::vector<DriverModule>& KnownDriverModules() {
    static const std::vector<DriverModule> modules = {
        {"ModemBus", u"PCI\\VEN_1FA5&DEV_"},
        {"locprobe", u"ROOT\\LOCPROBE"},  // a user-mode driver
        {"wwanadapter", u""},  // installed on a child of the bus driver by the machine configuration
    };
    return modules;
}

}  // namespace sim
