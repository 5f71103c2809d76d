/*
 * Builds an Options value from name and value pairs, starting from the defaults in the struct and
 * replacing one field for each pair accepted. ParseNumber checks the text of a numeric value, and
 * the branch for that option then checks its range before the value is converted. A request for
 * help, a missing or bad value, an unknown name and an absent driver folder all print the usage
 * text and return nothing, so the caller cannot tell help from an error.
 */
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace modemhost {
namespace {

void PrintUsage() {
    std::fprintf(stderr,
                 "usage: modemhost --drivers DIR [--config FILE.reg] [--run-ms N] [--rate R]\n"
                 "                 [--timeline-level 1-5] [--trace-file FILE] [--image FILE]\n"
                 "                 [--capture FILE.pcapng] [--sleep-at MS [--sleep-ms MS]] [--power 1]\n"
                 "  --drivers DIR         folder with the driver modules (*.sys.so)\n"
                 "  --config FILE.reg     machine configuration (default config/machine.reg)\n"
                 "  --run-ms N            platform milliseconds to follow the modems (default 3000)\n"
                 "  --rate R              platform clock rate, R platform seconds per second (default 1)\n"
                 "  --timeline-level L    driver trace lines up to level L join the timeline\n"
                 "                        (1 critical .. 5 verbose; default 4)\n"
                 "  --trace-file FILE     every trace line, all levels, to FILE\n"
                 "  --image FILE          boot image sent to modems held in PBL or EDL (BootHold in\n"
                 "                        the configuration; default: a generated test image)\n"
                 "  --capture FILE.pcapng every MBIM message and QMAP frame of both directions, for network tools\n"
                 "  --sleep-at MS         the system sleeps (S3) MS platform milliseconds into the run\n"
                 "  --sleep-ms MS         ...and resumes after MS asleep (default 1000)\n"
                 "  --power 1             after the data traffic: the net adapter idles in D3 and is woken,\n"
                 "                        then a SYS_ERR, the recovery, OPEN and CONNECT again and the traffic again\n");
}

bool ParseNumber(const char* text, double& out) {
    // strtod leaves the end pointer at the start when nothing converts and at the first unused
    // character otherwise. Both tests are needed: "" fails the first, "30x" fails the second, and
    // "1e3" passes as 1000.
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == '\0';
}

}  // namespace

std::optional<Options> ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintUsage();
            return std::nullopt;
        }
        // Checked before the name is looked at, so every option other than help takes a value,
        // even the on/off switch --power. The value is taken as it stands, also when it begins
        // with dashes.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "modemhost: %s needs a value\n", argv[i]);
            PrintUsage();
            return std::nullopt;
        }
        const char* value = argv[++i];
        double number = 0;
        if (arg == "--drivers") {
            options.driverDir = value;
        } else if (arg == "--config") {
            options.configPath = value;
        } else if (arg == "--trace-file") {
            options.traceFile = value;
        } else if (arg == "--image") {
            options.imagePath = value;
        } else if (arg == "--capture") {
            options.capturePath = value;
        } else if (arg == "--run-ms" && ParseNumber(value, number) && number >= 0) {
            options.runMs = static_cast<std::int64_t>(number);
        } else if (arg == "--rate" && ParseNumber(value, number) && number > 0) {
            // Zero is refused here, unlike for the times, because the rate must be positive.
            options.clockRate = number;
        } else if (arg == "--sleep-at" && ParseNumber(value, number) && number >= 0) {
            // Negative values are refused, so the default of -1 keeps its meaning of never; 0 is a
            // valid moment.
            options.sleepAtMs = static_cast<std::int64_t>(number);
        } else if (arg == "--sleep-ms" && ParseNumber(value, number) && number >= 0) {
            options.sleepMs = static_cast<std::int64_t>(number);
        } else if (arg == "--power" && ParseNumber(value, number) && (number == 0 || number == 1)) {
            options.power = number == 1;
        } else if (arg == "--timeline-level" && ParseNumber(value, number) && number >= 1 && number <= 5) {
            // The cast drops the fraction after the range check: 2.9 becomes level 2, while 5.5 is
            // refused.
            options.timelineLevel = static_cast<unsigned>(number);
        } else {
            // Reached by unknown names and also by known ones whose value failed its test in the
            // condition. The index already stands on the value, so the name is one place back.
            std::fprintf(stderr, "modemhost: bad option %s %s\n", argv[i - 1], value);
            PrintUsage();
            return std::nullopt;
        }
    }
    if (options.driverDir.empty()) {
        std::fprintf(stderr, "modemhost: --drivers is required\n");
        PrintUsage();
        return std::nullopt;
    }
    return options;
}

}  // namespace modemhost
