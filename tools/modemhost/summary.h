// The end-of-run report: what each modem's stack reached and whether the
// machine came down clean (no leaked pool, mappings or faults).
#pragma once

#include <sim/machine.h>

#include <string>
#include <vector>

namespace modemhost {

class Summary {
public:
    void Fail(const std::string& what) { failures_.push_back(what); }
    void Note(const std::string& what) { notes_.push_back(what); }
    void InspectModems(sim::Machine& machine);
    void InspectAfterShutdown();
    // Prints the report; returns the process exit code.
    int Print() const;

private:
    std::vector<std::string> lines_;
    std::vector<std::string> notes_;
    std::vector<std::string> failures_;
};

}  // namespace modemhost
