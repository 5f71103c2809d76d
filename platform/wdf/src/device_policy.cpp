// Wake arming of a stack's power policy owner. An owner that idles with
// IdleCanWakeFromS0 arms for wake from S0 when its idle time-out passes,
// still in D0 (a failure keeps it there); one whose system sleeps with its
// Sx wake settings enabled arms from Sx on the way out of D0 (after
// self-managed I/O is suspended and the queues are stopped, before D0 exit); its
// wait-wake then waits at the bottom of the stack: a bus driver's PDO, whose
// WdfDeviceIndicateWakeStatus completes it, or the bus (plat::pnp::SignalWake).
// On the way back, after D0 entry and the interrupts, the owner hears that
// the wake signal came (only when it did) and is disarmed. The system's sleep
// and resume reach each owner on the PnP thread.
#include "device.h"

#include <utility>

namespace fx {
namespace {

const char* ArmName(Device::WakeArm arm) { return arm == Device::WakeArm::S0 ? "S0" : "Sx"; }

}  // namespace

bool SystemAsleep() { return plat::pnp::SystemPowerState() != PowerSystemWorking; }

Device* Device::WaitWakeTarget() {
    Device* target = nullptr;
    for (auto* below = node_.Below(this); below != nullptr; below = node_.Below(below))
        target = static_cast<Device*>(below);  // every device object on a node is the framework's
    return target;
}

bool Device::ArmForWake() {
    const WakeArm arm = std::exchange(armFor_, WakeArm::None);
    if (arm == WakeArm::None) return false;
    NTSTATUS status = STATUS_SUCCESS;
    if (arm == WakeArm::S0) {
        if (policy_.EvtDeviceArmWakeFromS0) status = policy_.EvtDeviceArmWakeFromS0(H());
    } else if (policy_.EvtDeviceArmWakeFromSxWithReason) {
        status = policy_.EvtDeviceArmWakeFromSxWithReason(H(), TRUE, FALSE);
    } else if (policy_.EvtDeviceArmWakeFromSx) {
        status = policy_.EvtDeviceArmWakeFromSx(H());
    }
    if (!NT_SUCCESS(status)) {
        Note("%s: arming for wake from %s failed (%#x)", node_.Path().c_str(), ArmName(arm),
             static_cast<unsigned>(status));
        return false;
    }
    {
        std::lock_guard<std::mutex> g(powerLock_);
        armed_ = arm;
        waitWakePending_ = true;
        wakeTriggered_ = false;
    }
    if (Device* target = WaitWakeTarget()) target->HoldWaitWake(alive_);
    Trace("%s armed for wake from %s", node_.Path().c_str(), ArmName(arm));
    return true;
}

void Device::Disarm(bool inD0) {
    WakeArm armed;
    bool triggered;
    {
        std::lock_guard<std::mutex> g(powerLock_);
        armed = std::exchange(armed_, WakeArm::None);
        triggered = std::exchange(wakeTriggered_, false) && inD0;
        waitWakePending_ = false;
    }
    if (armed == WakeArm::None) return;
    if (Device* target = WaitWakeTarget()) target->DropWaitWake();
    if (armed == WakeArm::S0) {
        if (triggered && policy_.EvtDeviceWakeFromS0Triggered) policy_.EvtDeviceWakeFromS0Triggered(H());
        if (policy_.EvtDeviceDisarmWakeFromS0) policy_.EvtDeviceDisarmWakeFromS0(H());
    } else {
        if (triggered && policy_.EvtDeviceWakeFromSxTriggered) policy_.EvtDeviceWakeFromSxTriggered(H());
        if (policy_.EvtDeviceDisarmWakeFromSx) policy_.EvtDeviceDisarmWakeFromSx(H());
    }
}

bool Device::WakeArmed() {
    std::lock_guard<std::mutex> g(powerLock_);
    return waitWakePending_;
}

// A wake signal brings an idle stack back to D0, where its owner hears of it;
// one armed from Sx wakes the system first. A failed wait-wake only brings
// the stack back.
bool Device::CompleteWaitWake(NTSTATUS status) {
    WakeArm armed;
    {
        std::lock_guard<std::mutex> g(powerLock_);
        if (!waitWakePending_) return false;
        waitWakePending_ = false;
        wakeTriggered_ = NT_SUCCESS(status);
        armed = armed_;
        if (armed == WakeArm::S0) wakeQueued_ = true;
    }
    if (armed == WakeArm::S0) WakeFromIdle();
    else if (NT_SUCCESS(status)) plat::pnp::WakeSystem();
    return true;
}

// ---- a PDO holding its child stack's wait-wake

void Device::HoldWaitWake(std::shared_ptr<Device*> owner) {
    std::lock_guard<std::mutex> g(powerLock_);
    waitWakeOwner_ = std::move(owner);
}

void Device::DropWaitWake() {
    std::lock_guard<std::mutex> g(powerLock_);
    waitWakeOwner_.reset();
}

bool Device::IndicateWakeStatus(NTSTATUS status) {
    std::shared_ptr<Device*> owner;
    {
        std::lock_guard<std::mutex> g(powerLock_);
        owner.swap(waitWakeOwner_);
    }
    if (!owner) return false;
    node_.Queue([owner, status] {  // the owner is reached only on the PnP thread
        if (*owner) (*owner)->CompleteWaitWake(status);
    });
    return true;
}

// ---- the system's sleep and resume, PnP thread

WDF_POWER_DEVICE_STATE Device::SxTarget() const {
    DEVICE_POWER_STATE dx = wakeSettings.DxState;
    if (dx < PowerDeviceD1 || dx > PowerDeviceD3) {
        const bool wakeState = powerCaps.DeviceWake >= PowerDeviceD1 && powerCaps.DeviceWake <= PowerDeviceD3;
        dx = wakeState ? powerCaps.DeviceWake : PowerDeviceD3;
    }
    return WdfState(dx);
}

void Device::EnterSystemSleep() {
    const bool sxWake = sxWakeAssigned && wakeSettings.Enabled != WdfFalse;
    bool inD0;
    bool armed;
    {
        std::lock_guard<std::mutex> g(powerLock_);
        if (!started_ || gone_) return;
        inD0 = state_ == PowerDeviceD0;
        armed = armed_ != WakeArm::None;
    }
    // An idle stack that wakes nothing stays as it is; one armed from S0, or
    // to be armed for Sx, returns to D0 to be disarmed and armed again.
    if (!inD0 && !armed && !sxWake) return;
    if (!inD0 && !NT_SUCCESS(node_.PowerUpStack(WdmState(idleTarget_)))) {
        Note("%s did not return to D0 to arm for the system's sleep", node_.Path().c_str());
        return;
    }
    const WDF_POWER_DEVICE_STATE target = sxWake ? SxTarget() : WdfPowerDeviceD3;
    armFor_ = sxWake ? WakeArm::Sx : WakeArm::None;
    node_.PowerDownStack(WdmState(target));
    std::lock_guard<std::mutex> g(powerLock_);
    asleep_ = true;
    sleepTarget_ = target;
}

// Back to D0: what the sleep took out of it, what a reference asked for
// meanwhile, and an idle device whose settings say so.
void Device::LeaveSystemSleep() {
    WDF_POWER_DEVICE_STATE previous;
    {
        std::lock_guard<std::mutex> g(powerLock_);
        const bool slept = std::exchange(asleep_, false);
        wakeQueued_ = false;
        if (!(slept || powerRefs_ > 0 || idlePowerUpOnSystemWake_) || !started_ || gone_ || state_ == PowerDeviceD0)
            return;
        previous = slept ? sleepTarget_ : idleTarget_;
    }
    NTSTATUS status = node_.PowerUpStack(WdmState(previous));
    if (!NT_SUCCESS(status)) {
        Note("%s failed to return to D0 after the system's sleep: %#x", node_.Path().c_str(),
             static_cast<unsigned>(status));
        node_.Failed(false);
        return;
    }
    std::lock_guard<std::mutex> g(powerLock_);
    ArmIdleTimer();
}

}  // namespace fx
