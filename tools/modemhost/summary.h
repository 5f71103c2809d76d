// The end-of-run report: what each modem's stack reached and whether the
// machine came down clean (no leaked pool, mappings or faults).
#pragma once

#include "loopback_client.h"

#include <sim/machine.h>

#include <map>
#include <string>
#include <vector>

namespace modemhost {

class Summary {
public:
    void Fail(const std::string& what) { failures_.push_back(what); }
    void Note(const std::string& what) { notes_.push_back(what); }
    void Add(const std::string& line) { lines_.push_back(line); }
    // A modem whose boot ends elsewhere than mission mode has other children
    // (default: both, as in mission mode).
    void ExpectChildren(const std::string& modem, unsigned count) { expectedChildren_[modem] = count; }
    // Per modem: started or not, its child devices; the control links.
    void InspectModems(sim::Machine& machine);
    void AddLoopback(const std::string& modem, const LoopbackResult& result);
    void InspectAfterShutdown();
    // Prints the report; returns the process exit code.
    int Print() const;

private:
    void InspectChildren(const std::string& modem, plat::pnp::Node* node);

    std::map<std::string, unsigned> expectedChildren_;
    std::vector<std::string> lines_;
    std::vector<std::string> notes_;
    std::vector<std::string> failures_;
};

}  // namespace modemhost
