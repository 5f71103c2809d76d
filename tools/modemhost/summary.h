// The end-of-run report: what each modem's stack reached, judged against
// the outcome its configuration calls for, and whether the machine came
// down clean (pool after unload, mappings, faults, host protocol violations).
#pragma once

#include "loopback_client.h"
#include "traffic.h"
#include "verdict.h"

#include <sim/machine.h>

#include <string>
#include <vector>

namespace modemhost {

class Summary {
public:
    void Fail(const std::string& what) { failures_.push_back(what); }
    void Note(const std::string& what) { notes_.push_back(what); }
    void Add(const std::string& line) { lines_.push_back(line); }
    // Per modem: started or not, its child devices; the control links.
    void InspectModems(sim::Machine& machine);
    void AddLoopback(const std::string& modem, const LoopbackResult& result);
    void AddTraffic(const std::string& modem, const TrafficResult& result);
    // The outcome a modem reached against the one expected: a line, or failures.
    void AddVerdict(const std::string& modem, const Expectation& expected, const Observation& seen);
    void InspectAfterShutdown();
    // Prints the report; returns the process exit code.
    int Print() const;

private:
    void InspectChildren(plat::pnp::Node* node);

    std::vector<std::string> lines_;
    std::vector<std::string> notes_;
    std::vector<std::string> failures_;
};

}  // namespace modemhost
