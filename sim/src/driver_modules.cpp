// The product's driver modules, the hardware ids they bind to and the
// filters their INFs put under and over them.
#include <sim/machine.h>

namespace sim {

const std::vector<DriverModule>& KnownDriverModules() {
    static const std::vector<DriverModule> modules = {
        {"ModemBus", u"PCI\\VEN_1FA5&DEV_"},
        {"locprobe", u"ROOT\\LOCPROBE"},  // a user-mode driver
        {"hostassist", u"ROOT\\HOSTASSIST"},  // a user-mode driver
        {"gnsslink", u"ROOT\\GNSS"},        // a user-mode driver
        {"radiocoord", u"ROOT\\RADIOCOORD"},  // a user-mode driver
        {"wwanadapter", u""},  // installed on a child of the bus driver by the machine configuration
        // The channel filters go where the function driver above them is
        // installed (config/machine-filters.reg): the MBIM/QMAP filter
        // lowest, the message pipe filter above it.
        {"qmuxfunction", u"", {"wwanfilter", "ctlpipe"}},
        {"ctlpipe", u""},
        {"wwanfilter", u""},
    };
    return modules;
}

}  // namespace sim
