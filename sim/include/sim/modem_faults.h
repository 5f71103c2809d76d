// The faults a machine configuration schedules on a modem (ModemFaultPlan),
// carried out on its MHI side: what holds from power-on shapes the modem's
// behaviour, the rest happens on the platform clock counted from plug, or
// from the first time the modem runs (is in M0) in an environment. A link that comes back finds a
// modem that lost its host: it reports a system error to be reset. Each
// fault is traced as it happens (warning level, "fault:"), for the timeline.
#pragma once

#include <sim/clock_schedule.h>
#include <sim/mhi_boot.h>
#include <sim/mhi_channels.h>
#include <sim/mhi_modem.h>
#include <sim/modem_description.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class PciFunction;

class ModemFaults {
public:
    // What the plan fixes from power-on: READY late or never, resets never
    // acknowledged, refused M0 or M3, D3cold, BHIOFF.
    static void ShapeBehaviour(const ModemFaultPlan& plan, MhiModemBehaviour& behaviour);

    ModemFaults(const ModemFaultPlan& plan, PciFunction& function, MhiModem& modem, MhiChannelEngine& channels,
                MhiBoot& boot);
    ~ModemFaults();  // Stop
    ModemFaults(const ModemFaults&) = delete;
    ModemFaults& operator=(const ModemFaults&) = delete;

    // The faults carried out so far, in order ("SYS_ERR in AMSS", "link lost", ...).
    std::vector<std::string> Fired() const;
    // Returns once every fault due at the current platform time is carried out.
    void WaitSettled();
    void Stop();  // idempotent

private:
    void OnChange(const DeviceChange& change);
    void RaiseSysErr();
    void ScheduleLinkLoss();  // from now
    void LinkDown();
    void LinkBack();
    void Fire(const std::string& what);

    const ModemFaultPlan plan_;
    PciFunction& function_;
    MhiModem& modem_;
    std::shared_ptr<Lifeline> lifeline_ = std::make_shared<Lifeline>();
    mutable std::mutex mutex_;
    std::vector<std::string> fired_;
    bool sysErrInEnvironmentDone_ = false;
    bool linkDownInEnvironmentDone_ = false;
    int changeListener_ = 0;
    ClockSchedule steps_;  // last: its thread goes first
};

}  // namespace sim
