/*
 * Checks both halves of the verdict without running a machine. The first test feeds hand-built
 * modem descriptions to Expect and compares the outcome; the second feeds hand-built observations
 * to Judge and looks at how many differences come back.
 */
#include "verdict.h"

#include <mhi/mhibus.h>

#include <gtest/gtest.h>

namespace modemhost {
namespace {

sim::ModemDescription WithFaults(sim::ModemFaultPlan faults) {
    sim::ModemDescription d;
    d.faults = faults;
    return d;
}

// What each configuration calls for at the end of a 3 s run.
TEST(Verdict, OutcomeFollowsTheConfiguration) {
    sim::ModemDescription wrongIds;
    wrongIds.configVendorId = 0x1234;
    sim::ModemDescription silentConfig;
    // 60000 ms exceeds both the 2000 ms identity wait and the 3000 ms run, and Expect needs both
    // for a refusal.
    silentConfig.configAllOnesAfterPlugMs = 60000;
    sim::ModemDescription edl;
    edl.bootHold = sim::BootHold::Edl;
    // Fields a row does not name keep their defaults, so a row shows the effect of the faults it
    // lists. Some rows sit on either side of the run's end: a link lost at 1000 ms counts, one
    // lost at 5000 ms does not.
    const struct {
        const char* name;
        sim::ModemDescription description;
        Outcome outcome;
    } cases[] = {
        {"nothing scheduled", {}, Outcome::MissionMode},
        {"ids mismatch", wrongIds, Outcome::Refused},
        {"configuration space silent", silentConfig, Outcome::Refused},
        {"held in EDL", edl, Outcome::FlashProgrammer},
        {"SYS_ERR recovered", WithFaults({.sysErrInEnvironment = 2}), Outcome::MissionMode},
        {"link back", WithFaults({.linkDownAtMs = 1000, .linkDownForMs = 300}), Outcome::MissionMode},
        {"link gone", WithFaults({.linkDownAtMs = 1000}), Outcome::LinkLost},
        {"link gone after the run", WithFaults({.linkDownAtMs = 5000}), Outcome::MissionMode},
        {"reset ignored", WithFaults({.sysErrAtMs = 500, .ignoreReset = true}), Outcome::FailedRecovery},
        {"never READY", WithFaults({.neverReady = true}), Outcome::NeverReady},
        {"READY after the run", WithFaults({.readyAfterMs = 4000}), Outcome::NeverReady},
    };
    // The name is printed with a mismatch, and EXPECT_EQ lets the remaining rows run.
    for (const auto& c : cases) EXPECT_EQ(Expect(c.description, 3000).outcome, c.outcome) << c.name;
}

TEST(Verdict, JudgeNamesEveryDifference) {
    const Expectation mission{Outcome::MissionMode, "nothing stops it"};
    Observation good{.started = true, .executionEnvironment = MHI_EE_AMSS, .children = 2,
                     .loopback = LoopbackResult{.sent = 4, .received = 4, .intact = 4}};
    EXPECT_TRUE(Judge(mission, good).empty());

    Observation damaged = good;
    // 3 intact of 4 sent and 1 child instead of 2 make two separate lines; the environment still
    // matches.
    damaged.loopback->intact = 3;
    damaged.children = 1;
    EXPECT_EQ(Judge(mission, damaged).size(), 2u);
    // A modem that did not start gives this single line, because Judge stops there rather than
    // also listing the environment, children and loopback.
    EXPECT_EQ(Judge(mission, Observation{}), std::vector<std::string>{"did not start"});

    const Expectation refused{Outcome::Refused, "ids"};
    EXPECT_TRUE(Judge(refused, Observation{.reenumerations = 3}).empty());
    EXPECT_EQ(Judge(refused, Observation{.started = true}).size(), 2u);  // started, and never re-enumerated

    const Expectation lost{Outcome::LinkLost, "link"};
    // The child count defaults to 0, as a lost link requires, and the absent loopback is no fault
    // because only mission mode is judged on it.
    EXPECT_TRUE(Judge(lost, Observation{.started = true, .executionEnvironment = MHI_EE_ERROR}).empty());
    EXPECT_FALSE(Judge(lost, Observation{.started = true, .executionEnvironment = MHI_EE_AMSS, .children = 2}).empty());
}

}  // namespace
}  // namespace modemhost
