// Host protocol violations the simulated world sees: what a real modem would
// refuse or punish (a doorbell in M3, a ring outside the control window, a
// buffer outside the data window, a doorbell past its ring...). Each is
// traced and recorded process-wide, like the platform's caught faults; driver
// tests take them after their scenario and expect none, and a scenario that
// breaks the protocol on purpose takes and checks its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class HostViolation : std::uint8_t {
    WrongState,        // a doorbell or command the modem's MHI state does not allow
    WrongWindow,       // a ring, context or buffer outside the window the host programmed
    Unaligned,         // a ring, context or pointer off its alignment
    DoorbellPastRing,  // a doorbell value outside its ring
    ChannelNotRunning, // a channel doorbell for a channel that is not running
    ReadOnlyRegister,  // a write to a register only the modem writes
    SplitWrite,        // a 64-bit register or doorbell written in pieces
    BadCommand,        // a command element the modem cannot take (type, channel, environment)
    BadMessage,        // a message a channel's function cannot take (its format, size or sequence)
};

struct HostViolationRecord {
    HostViolation kind;
    std::string text;  // "<modem>: what happened"
};

const char* HostViolationName(HostViolation kind);
// Traces the violation at error level and records it.
void ReportHostViolation(HostViolation kind, const std::string& text);
// Returns the violations recorded since the last Take and forgets them.
std::vector<HostViolationRecord> TakeHostViolations();
std::size_t HostViolationCount();
// One line per record, for test messages and summaries.
std::string DescribeHostViolations(const std::vector<HostViolationRecord>& records);
// Takes the violations and describes them: empty when there were none. What
// every driver test's fixture expects after the scenario:
//     EXPECT_EQ(sim::TakeHostViolationReport(), "");
std::string TakeHostViolationReport();
// How many of `records` are of `kind`.
std::size_t CountHostViolations(const std::vector<HostViolationRecord>& records, HostViolation kind);

}  // namespace sim
