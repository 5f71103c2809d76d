/*
 * Plays the power steps in a fixed order, each relying on the state the one before left: find the
 * net adapter, let it idle into D3, wake it through a request, raise a SYS_ERR, reopen the session
 * and repeat the traffic. Progress is read from the simulated node's power state and from the
 * drivers' trace lines, polled on the platform clock. A step that does not come is recorded as a
 * failure and ends the scenario, while wrong counts are recorded and let it go on.
 */
#include "power_scenario.h"

#include "mbim_session.h"
#include "qmap_report.h"

#include <plat/clock.h>
#include <plat/mbbcx.h>
#include <plat/pnp.h>
#include <plat/power_setting.h>
#include <plat/trace.h>
#include <sim/platform_wait.h>

namespace modemhost {
namespace {

// Platform waits count in units of 100 ns, so 10,000 of them make a millisecond and kFetchWait is
// 70 seconds.
constexpr std::int64_t kMs = 10'000;
constexpr std::int64_t kFetchWait = 70'000 * kMs;
constexpr std::int64_t kIdleStepMs = 500;
constexpr std::int64_t kLongestIdleMs = 60'000;  // the net adapter's idle time-out is at most this
constexpr std::int64_t kRecoveryMs = 30'000;
constexpr std::uint32_t kDataSession = 1;
constexpr std::uint32_t kReopenTransaction = 0x100;
constexpr unsigned kAsleepFrames = 3;

// Both members are set together or both stay null, so testing the node is enough to know whether
// an adapter was found.
struct NetAdapter {
    plat::pnp::Node* node = nullptr;
    WDFDEVICE device = nullptr;
};

NetAdapter Find(sim::PciFunction& modem) {
    // Removed nodes can still be among the children, so they are passed over; the first live child
    // with a device wins.
    for (plat::pnp::Node* node : plat::pnp::Children(modem.Node()))
        if (WDFDEVICE device = plat::mbbcx::DeviceOn(node); device != nullptr && !plat::pnp::IsRemoved(node))
            return {node, device};
    return {};
}

bool ArmedInD3(plat::pnp::Node* node) {
    // D3 alone does not count as idled: without wake armed the later steps would start from the
    // wrong state.
    return plat::pnp::PowerState(node) == PowerDeviceD3 && plat::pnp::WakeArmed(node);
}

// The clock moves on until the adapter's idle time-out, whichever is in force, has passed.
bool IdleOut(plat::pnp::Node* node) {
    // The clock is moved in steps of 500 ms, at most 120 of them for the 60 seconds, with a short
    // poll after each so that the driver can react before time moves again. Stopping as soon as
    // the adapter sleeps avoids running the clock further than needed.
    for (std::int64_t ms = 0; ms < kLongestIdleMs && !ArmedInD3(node); ms += kIdleStepMs) {
        plat::clock::AdvanceMs(kIdleStepMs);
        sim::PollOnPlatformClock([node] { return ArmedInD3(node); }, 20);
    }
    // Returns at once when the loop ended early, and otherwise gives a transition begun in the
    // last step time to finish.
    return sim::PollOnPlatformClock([node] { return ArmedInD3(node); }, 5000);
}

// The last debugger or trace line of the net adapter containing `part`, from it on.
std::string LastLine(const std::string& part) {
    std::string found;
    // The DbgPrint lines are searched second, so a match there replaces one found under
    // wwanadapter.
    for (const char* provider : {"wwanadapter", "DbgPrint"})
        for (const plat::trace::Line& line : plat::trace::Recorder(provider))
            if (const std::size_t at = line.text.find(part); at != std::string::npos) found = line.text.substr(at);
    while (!found.empty() && found.back() == '\n') found.pop_back();
    return found;
}

std::string Counts(std::uint64_t upPackets, std::uint64_t upBytes, std::uint64_t downPackets, std::uint64_t downBytes) {
    return "uplink " + std::to_string(upPackets) + " packet(s) (" + std::to_string(upBytes) + " bytes), downlink " +
           std::to_string(downPackets) + " packet(s) (" + std::to_string(downBytes) + " bytes)";
}

// Idle, the modem sending on, the wake: false (with the failure in the summary) when a step did not come.
bool PlayIdleAndWake(sim::PciFunction& modem, sim::MbimFunction& mbim, sim::QmapFunction& qmap, const NetAdapter& at,
                     Timeline& timeline, Summary& summary) {
    const std::string& name = modem.Description().name;
    timeline.Say(name + ": user presence inactive, then present");
    plat::power::SetUserPresence(plat::power::kUserInactive);
    plat::power::SetUserPresence(plat::power::kUserPresent);
    timeline.Say(name + ": the net adapter idles (" + LastLine("S0 idle time-out") + ")");
    if (!IdleOut(at.node)) {
        summary.Fail(name + " power: the net adapter did not idle in D3 armed for wake");
        return false;
    }
    timeline.Say(name + ": net adapter in D3, armed for wake from S0");
    // Taken while the adapter sleeps and before the modem sends anything, so that the difference
    // later counts only messages announced from here on.
    const std::uint64_t announced = plat::mbbcx::ResponsesAvailable(at.device);
    mbim.Indicate(sim::MbimFunction::Indication::Sms);
    qmap.Send({.session = kDataSession, .packets = kAsleepFrames, .size = 300});
    timeline.Say(name + ": while it sleeps the modem sends an SMS indication and " + std::to_string(kAsleepFrames) +
                 " downlink packet(s)");
    // The result is not tested here; a message that was not held shows in the released count
    // checked at the end.
    sim::PollOnPlatformClock([] { return !LastLine("held message").empty(); }, 5000);
    timeline.Say(name + ": " + LastLine("held message"));
    // MbbCx asks for a message: its request is a power reference, which
    // brings the adapter back to D0, where it is disarmed and releases what it held.
    timeline.Say(name + ": MbbCx asks for a message");
    const auto fetched = plat::mbbcx::ReceiveFragment(at.device, 4096, kFetchWait);
    if (!sim::PollOnPlatformClock([&] { return plat::pnp::PowerState(at.node) == PowerDeviceD0 && !plat::pnp::WakeArmed(at.node); })) {
        summary.Fail(name + " power: the net adapter did not return to D0");
        return false;
    }
    // The count is a running total: 7 before the indication and 8 after the wake give one released
    // message.
    const std::uint64_t released = plat::mbbcx::ResponsesAvailable(at.device) - announced;
    timeline.Say(name + ": net adapter back in D0 (" + LastLine("wake reason 0x") + "), " +
                 std::to_string(released) + " held message(s) released to MbbCx, " +
                 (fetched.status == STATUS_SUCCESS ? std::to_string(fetched.bytes.size()) + " bytes fetched"
                                                   : std::string("nothing fetched")));
    // Starts at 1 because the request that woke the adapter stood for the first message. With 3
    // released, two more are fetched, so none is left over for the MBIM exchange that follows the
    // recovery.
    for (std::uint64_t i = 1; i < released; ++i) plat::mbbcx::ReceiveFragment(at.device, 4096, kFetchWait);
    summary.Add(name + " power: idled in D3 armed for wake, woken by a request of MbbCx, " + std::to_string(released) +
                " held message(s) released");
    // This failure does not stop the scenario: the adapter is back in D0, so the recovery can
    // still be played.
    if (released != 1 || fetched.status != STATUS_SUCCESS) summary.Fail(name + " power: the SMS indication was not held and released once");
    return true;
}

}  // namespace

void PlayPowerScenario(sim::PciFunction& modem, sim::MhiModem& mhi, sim::MbimFunction& mbim, sim::QmapFunction& qmap,
                       sim::QmapFlowControl& flow, Timeline& timeline, Summary& summary) {
    const std::string& name = modem.Description().name;
    const NetAdapter at = Find(modem);
    if (at.node == nullptr) {
        summary.Fail(name + " power: no net adapter");
        return;
    }
    if (!PlayIdleAndWake(modem, mbim, qmap, at, timeline, summary)) return;

    // A copy of the totals from before the SYS_ERR. The modem's counters are not reset by this
    // code, so the traffic after the recovery is found by subtracting these: 245 packets before
    // and 445 after mean 200 new ones.
    const auto before = qmap.Sessions()[kDataSession];
    timeline.Say(name + ": SYS_ERR");
    mhi.RaiseSysErr(sim::SysErrReport::StateEvent);
    if (!sim::PollOnPlatformClock([] { return !LastLine("mission mode back in D0").empty(); }, kRecoveryMs)) {
        summary.Fail(name + " power: no recovery to mission mode after the SYS_ERR");
        return;
    }
    timeline.Say(name + ": recovered: " + LastLine("mission mode back in D0"));
    // The modem lost its MBIM session in the SYS_ERR, so the session has to be opened and
    // connected before PlayQmapTraffic can find a data path.
    if (const std::string failed = OpenAndConnectAgain(modem, kReopenTransaction); !failed.empty()) {
        summary.Fail(name + " power: after the recovery: " + failed);
        return;
    }
    timeline.Say(name + ": MBIM OPEN and CONNECT of session " + std::to_string(kDataSession) + " again");
    const QmapReport again = PlayQmapTraffic(modem, qmap, flow);
    // Only the failures of the second play are passed on; its report lines are dropped in favour
    // of the two count lines below.
    for (const std::string& failure : again.failures) summary.Fail(name + " QMAP after the recovery: " + failure);
    const auto after = qmap.Sessions()[kDataSession];
    summary.Add(name + " session " + std::to_string(kDataSession) + " before the recovery: " +
                Counts(before.uplinkPackets, before.uplinkBytes, before.downlinkPackets, before.downlinkBytes));
    summary.Add(name + " session " + std::to_string(kDataSession) + " after the recovery: " +
                Counts(after.uplinkPackets - before.uplinkPackets, after.uplinkBytes - before.uplinkBytes,
                       after.downlinkPackets - before.downlinkPackets, after.downlinkBytes - before.downlinkBytes));
    // Either direction standing still is a failure, since traffic one way would not show that the
    // data path came back.
    if (after.uplinkPackets == before.uplinkPackets || after.downlinkPackets == before.downlinkPackets)
        summary.Fail(name + " power: no data both ways after the recovery");
}

}  // namespace modemhost
