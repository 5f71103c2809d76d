// The product's driver modules and the hardware ids they bind to.
#include <sim/machine.h>

namespace sim {

const std::vector<DriverModule>& KnownDriverModules() {
    static const std::vector<DriverModule> modules = {
        {"ModemBus", u"PCI\\VEN_1FA5&DEV_"},
    };
    return modules;
}

}  // namespace sim
