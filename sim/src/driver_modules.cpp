// The product's driver modules, the hardware ids they bind to and the
// filters their INFs put under and over them.
#include <sim/machine.h>

namespace sim {

const std::vector<DriverModule>& KnownDriverModules() {
    static const std::vector<DriverModule> modules = {
        {"ModemBus", u"PCI\\VEN_1FA5&DEV_"},
        {"locprobe", u"ROOT\\LOCPROBE"},  // a user-mode driver
    };
    return modules;
}

}  // namespace sim
