// The outcome the drivers owe a modem's configuration at the end of a
// run, and the judgement of what the modem and its bus driver reached: back
// in mission mode with the loopback intact, or the clean failure the faults
// call for (a device refused and re-enumerated, a lost link announced and
// its children removed, a recovery that failed, a modem never READY).
#pragma once

#include "loopback_client.h"

#include <sim/modem_description.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace modemhost {

enum class Outcome {
    MissionMode,      // environment 2, both children, the loopback intact
    FlashProgrammer,  // environment 7 after an image in EDL, the USB emulation child only
    Refused,          // never started: the bus driver asks to be re-enumerated
    LinkLost,         // 255 announced, the children removed
    FailedRecovery,   // 255 after a recovery the modem did not answer
    NeverReady,       // started without READY: still in PBL, no children
};

struct Expectation {
    Outcome outcome;
    std::string reason;  // the configuration that calls for it
};

// What was seen of a modem at the end of the run.
struct Observation {
    bool started = false;
    std::uint64_t reenumerations = 0;
    std::optional<std::uint32_t> executionEnvironment;  // as the control device reported it
    unsigned children = 0;
    std::optional<LoopbackResult> loopback;  // when one ran
};

Expectation Expect(const sim::ModemDescription& description, std::int64_t runMs);
std::string OutcomeText(Outcome outcome);
// Empty when `seen` is the expected outcome; else what differs, one line each.
std::vector<std::string> Judge(const Expectation& expected, const Observation& seen);

}  // namespace modemhost
