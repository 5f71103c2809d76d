/*
 * Carries out a modem's fault plan. Some settings change the modem's behaviour or install a hook
 * at construction; others become timed steps that raise a system error or take the link down and
 * back up. Faults tied to an environment wait for change notifications and are timed from the
 * first match. Timed faults are traced and recorded as they fire, and a mutex guards that record
 * and the once-only flags.
 */
#include <sim/modem_faults.h>

#include <sim/pci_function.h>

#include "sim_trace.h"

namespace sim {

using namespace mhi;

// Flags are ORed in, so the plan can switch a behaviour on but not off; the optional values
// replace what is there only when given.
void ModemFaults::ShapeBehaviour(const ModemFaultPlan& plan, MhiModemBehaviour& behaviour) {
    if (plan.readyAfterMs) behaviour.readyAfterMs = *plan.readyAfterMs;
    behaviour.neverReady |= plan.neverReady;
    behaviour.ignoreReset |= plan.ignoreReset;
    behaviour.refuseM0 |= plan.refuseM0;
    behaviour.refuseM3 |= plan.refuseM3;
    behaviour.loseStateInD3 |= plan.d3Cold;
    if (plan.bhiOffset) behaviour.bhiOffset = *plan.bhiOffset;
}

ModemFaults::ModemFaults(const ModemFaultPlan& plan, PciFunction& function, MhiModem& modem,
                         MhiChannelEngine& channels, MhiBoot& boot)
    : plan_(plan), function_(function), modem_(modem) {
    if (plan_.stallCommandMs) {
        CommandFault fault{.kind = CommandFault::Kind::Stall,
                           .type = plan_.stallCommandType,
                           .channel = plan_.stallCommandChannel ? *plan_.stallCommandChannel : -1,
                           .stallMs = *plan_.stallCommandMs};
        channels.SetCommandFault(fault);
    }
    if (plan_.environmentAfterReset) boot.SetEnvironmentAfterReset(*plan_.environmentAfterReset);
    if (plan_.sysErrAtMs) steps_.After(*plan_.sysErrAtMs, [this] { RaiseSysErr(); });
    // A link loss tied to an environment is left to OnChange, and LinkDownAtMs then counts from
    // the match instead of from construction.
    if (plan_.linkDownAtMs && !plan_.linkDownInEnvironment) ScheduleLinkLoss();
    changeListener_ = modem_.AddChangeListener(
        Lifeline::Guard(lifeline_, [this](const DeviceChange& change) { OnChange(change); }));
}

ModemFaults::~ModemFaults() { Stop(); }

void ModemFaults::Stop() {
    // The listener goes before the steps, because OnChange adds steps. A zero ID marks it as gone,
    // so the destructor can follow an explicit Stop.
    if (changeListener_ != 0) {
        modem_.RemoveChangeListener(changeListener_);
        changeListener_ = 0;
        lifeline_->End();
    }
    steps_.Stop();
}

std::vector<std::string> ModemFaults::Fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

void ModemFaults::WaitSettled() { steps_.WaitSettled(); }

// SYS_ERR or the link loss in an environment: once, the first time the
// modem runs there (in M0; a modem held in its boot loader is there from
// power-on).
void ModemFaults::OnChange(const DeviceChange& change) {
    if (change.kind != DeviceChange::Kind::ExecEnv &&
        !(change.kind == DeviceChange::Kind::StateEntered && change.state == kStateM0))
        return;
    const std::uint32_t ee = modem_.ExecEnv();
    const bool running = modem_.MhiState() == kStateM0;
    // Test and set happen under the lock taken below, so two changes arriving together cannot both
    // start the same fault.
    const auto firstRunIn = [&](const std::optional<std::uint8_t>& environment, bool& done) {
        if (!environment || *environment != ee || !running || done) return false;
        return done = true;
    };
    bool sysErr, linkLoss;
    {
        std::lock_guard lock(mutex_);
        sysErr = firstRunIn(plan_.sysErrInEnvironment, sysErrInEnvironmentDone_);
        linkLoss = firstRunIn(plan_.linkDownInEnvironment, linkDownInEnvironmentDone_);
    }
    // Scheduled after the lock is released, as Fire takes the same mutex.
    if (sysErr) steps_.After(plan_.sysErrAfterMs, [this] { RaiseSysErr(); });
    if (linkLoss) ScheduleLinkLoss();
}

void ModemFaults::ScheduleLinkLoss() {
    const std::uint32_t at = plan_.linkDownAtMs.value_or(0);
    steps_.After(at, [this] { LinkDown(); });
    // Both delays count from this call: LinkDownAtMs 500 with LinkDownForMs 200 gives the loss at
    // 500 ms and the return at 700 ms. A duration of 0 schedules no return.
    if (plan_.linkDownForMs != 0) steps_.After(at + plan_.linkDownForMs, [this] { LinkBack(); });
}

void ModemFaults::RaiseSysErr() {
    const bool event = plan_.sysErrReport == ModemFaultPlan::SysErrReport::Event;
    Fire(std::string("SYS_ERR in ") + ExecEnvName(static_cast<std::uint8_t>(modem_.ExecEnv())) +
         (event ? " (state-change event)" : " (MHISTATUS only)"));
    modem_.RaiseSysErr(event ? SysErrReport::StateEvent : SysErrReport::Status);
}

void ModemFaults::LinkDown() {
    Fire(plan_.linkDownForMs == 0 ? "link lost for good"
                                  : "link lost for " + std::to_string(plan_.linkDownForMs) + " ms");
    function_.SetLinkDown(true);
}

// The modem lost its host meanwhile: it asks to be reset with a system error.
void ModemFaults::LinkBack() {
    Fire("link back; the modem reports a system error");
    function_.SetLinkDown(false);
    modem_.Events().Kick();
    modem_.RaiseSysErr(SysErrReport::StateEvent);
}

// Called before the fault itself is applied, so whoever sees its effect already finds the entry in
// Fired.
void ModemFaults::Fire(const std::string& what) {
    detail::Trace(TRACE_LEVEL_WARNING, "fault: %s: %s", modem_.Name().c_str(), what.c_str());
    std::lock_guard lock(mutex_);
    fired_.push_back(what);
}

}  // namespace sim
