// Command line of the main program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace modemhost {

struct Options {
    std::string configPath = "config/machine.reg";
    std::string driverDir;
    std::string traceFile;        // full driver trace, when set
    std::string imagePath;        // boot image for held modems; empty: a generated test image
    std::string capturePath;      // pcap of every MBIM message, when set
    unsigned timelineLevel = 4;   // driver lines up to this level appear in the timeline
    double clockRate = 1.0;       // platform seconds per real second
    std::int64_t runMs = 3000;    // platform time to follow the modems after start
    std::int64_t sleepAtMs = -1;  // the system sleeps (S3) this long into the run; -1: never
    std::int64_t sleepMs = 1000;  // and resumes after this long asleep, within the run
    bool power = false;           // the net adapter's power scenario after the data traffic
};

// Parses argv; on a usage error returns nothing and prints why.
std::optional<Options> ParseOptions(int argc, char** argv);

}  // namespace modemhost
