// The host's diagnostic state of one modem as the control device reports it:
// environment, status, the non-zero counters, the command ring, the loopback
// channels, the event rings, the PCIe link and the registers; a few lines
// per request, for the terminal.
#pragma once

#include "control_device.h"

#include <string>
#include <vector>

namespace modemhost {

struct Diagnostics {
    std::vector<std::string> lines;
    std::vector<std::string> failures;  // one per failed request
    std::uint32_t executionEnvironment = 0xFFFFFFFF;  // as reported; all ones when unknown
};

Diagnostics ReadDiagnostics(ControlDevice& device);

}  // namespace modemhost
