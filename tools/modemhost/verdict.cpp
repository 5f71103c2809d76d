/*
 * Predicts how a modem should end its run and compares that with what was seen. Expect reduces a
 * modem's description and fault plan to one Outcome with a reason, testing the conditions in order
 * of precedence. Judge takes that Outcome, looks up the environment and child count it implies,
 * and returns one line per difference. Neither keeps any state, so the result depends only on the
 * arguments.
 */
#include "verdict.h"

#include "control_device.h"

#include <mhi/mhibus.h>

namespace modemhost {
namespace {

constexpr std::uint32_t kIdentityPollMs = 2000;  // how long the bus driver waits for configuration space

// Tells whether the plan leads to a recovery during the run. A link that drops and comes back
// counts like a SYS_ERR, while a timed SYS_ERR counts only when it falls before the end: 500 in a
// 3000 ms run does, 3000 does not.
bool SysErrPlanned(const sim::ModemFaultPlan& faults, std::int64_t runMs) {
    const bool linkBack = faults.linkDownAtMs && faults.linkDownForMs != 0;
    return (faults.sysErrAtMs && *faults.sysErrAtMs < runMs) || faults.sysErrInEnvironment || linkBack;
}

struct Expected {
    std::uint32_t ee;
    unsigned children;
};

Expected Of(Outcome outcome) {
    switch (outcome) {
    case Outcome::MissionMode: return {MHI_EE_AMSS, 2};
    case Outcome::FlashProgrammer: return {MHI_EE_FP, 1};
    case Outcome::LinkLost: return {MHI_EE_ERROR, 0};
    case Outcome::FailedRecovery: return {MHI_EE_ERROR, 2};
    case Outcome::NeverReady: return {MHI_EE_PBL, 0};
    case Outcome::Refused: return {MHI_EE_ERROR, 0};
    }
    return {MHI_EE_ERROR, 0};
}

}  // namespace

// The first match wins, so the order matters: a device refused at the start never gets as far as
// its link or reset faults, and a link lost for good outranks a failed recovery.
Expectation Expect(const sim::ModemDescription& d, std::int64_t runMs) {
    const sim::ModemFaultPlan& f = d.faults;
    if ((d.configVendorId && *d.configVendorId != d.vendorId) || (d.configDeviceId && *d.configDeviceId != d.deviceId))
        return {Outcome::Refused, "its configuration space reports other ids than its hardware id"};
    // The silence must outlast both the driver's wait and the run. 60000 ms in a 3000 ms run is
    // refused, but 2500 ms falls through to the later checks.
    if (d.configAllOnesAfterPlugMs > kIdentityPollMs && d.configAllOnesAfterPlugMs >= runMs)
        return {Outcome::Refused, "its configuration space does not answer during the run"};
    if (f.linkDownAtMs && f.linkDownForMs == 0 && *f.linkDownAtMs < runMs)
        return {Outcome::LinkLost, "its link goes for good"};
    // This has to precede the NeverReady test, since neverReady satisfies both: with a SYS_ERR at
    // 500 ms it is a failed recovery, without one the modem simply never gets READY.
    if ((f.ignoreReset || f.neverReady) && SysErrPlanned(f, runMs))
        return {Outcome::FailedRecovery, f.ignoreReset ? "it never acknowledges the recovery's reset"
                                                       : "it never becomes READY after the recovery's reset"};
    if (f.neverReady || (f.readyAfterMs && *f.readyAfterMs >= runMs))
        return {Outcome::NeverReady, "it does not become READY during the run"};
    if (d.bootHold == sim::BootHold::Edl) return {Outcome::FlashProgrammer, "it is held in emergency download"};
    return {Outcome::MissionMode, SysErrPlanned(f, runMs) ? "it recovers from its faults" : "nothing stops it"};
}

std::string OutcomeText(Outcome outcome) {
    switch (outcome) {
    case Outcome::MissionMode: return "mission mode with both children and the loopback intact";
    case Outcome::FlashProgrammer: return "the flash programmer with its one child";
    case Outcome::Refused: return "refused by the bus driver and re-enumerated";
    case Outcome::LinkLost: return "the link loss announced (255) and both children removed";
    case Outcome::FailedRecovery: return "a failed recovery announced (255), the children kept";
    case Outcome::NeverReady: return "started without READY, still in the primary boot loader";
    }
    return "?";
}

std::vector<std::string> Judge(const Expectation& expected, const Observation& seen) {
    std::vector<std::string> wrong;
    // A refused device has no environment, children or loopback to compare, so only the start and
    // the re-enumeration count.
    if (expected.outcome == Outcome::Refused) {
        if (seen.started) wrong.push_back("started, expected it refused");
        if (seen.reenumerations == 0) wrong.push_back("no re-enumeration was asked for");
        return wrong;
    }
    if (!seen.started) return {"did not start"};
    const Expected want = Of(expected.outcome);
    // An environment that was not reported is an empty optional, which differs from every expected
    // value and prints as unknown.
    if (seen.executionEnvironment != want.ee)
        wrong.push_back("environment " +
                        (seen.executionEnvironment ? ExecEnvName(*seen.executionEnvironment) : std::string("unknown")) +
                        ", expected " + ExecEnvName(want.ee));
    if (seen.children != want.children)
        wrong.push_back(std::to_string(seen.children) + " child device(s), expected " + std::to_string(want.children));
    if (expected.outcome == Outcome::MissionMode) {
        // Requiring sent > 0 keeps an empty loopback, 0 intact of 0 sent, from passing.
        const bool intact = seen.loopback && seen.loopback->error.empty() && seen.loopback->sent > 0 &&
                            seen.loopback->intact == seen.loopback->sent;
        if (!intact)
            wrong.push_back("loopback " + (!seen.loopback                 ? std::string("not run")
                                           : seen.loopback->error.empty() ? std::string("data lost or damaged")
                                                                          : seen.loopback->error));
    }
    return wrong;
}

}  // namespace modemhost
