// Power references and S0 idle: with idle enabled, a started power policy
// owner whose references are all released takes its stack out of D0 after
// the idle time-out (on the platform clock) and back when a reference is
// taken again. The transitions themselves run on the PnP thread. Other
// devices of the stack count references too but never move the stack.
#include "device.h"

namespace fx {
namespace {

constexpr ULONG kDefaultIdleTimeoutMs = 5000;

}  // namespace

bool Device::InD0() {
    std::lock_guard<std::mutex> g(powerLock_);
    return state_ == PowerDeviceD0 && !poweringDown_;
}

long Device::IdleReferences() {
    std::lock_guard<std::mutex> g(powerLock_);
    return powerRefs_;
}

void Device::ArmIdleTimer() {
    if (!idleEnabled_ || !started_ || gone_ || powerRefs_ != 0 || state_ != PowerDeviceD0 || poweringDown_) return;
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(idleTimeoutMs_) * 10000;
    KeSetTimer(&idleTimer_, due, &idleDpc_);
    idleTimerArmed_ = true;
}

void Device::IdleDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<Device*>(context);
    std::shared_ptr<Device*> alive;
    {
        std::lock_guard<std::mutex> g(self->powerLock_);
        if (!self->idleTimerArmed_) return;
        self->idleTimerArmed_ = false;
        alive = self->alive_;
    }
    self->node_.Queue([alive] {
        if (*alive) (*alive)->IdleTimeout();
    });
}

// The owner arms for wake from S0 while still fully in D0; a failed arming
// keeps the device in D0 (nothing to disarm), and so does a power reference
// taken meanwhile (the device is disarmed at once).
void Device::IdleTimeout() {
    {
        std::lock_guard<std::mutex> g(powerLock_);
        if (!idleEnabled_ || !started_ || gone_ || powerRefs_ != 0 || state_ != PowerDeviceD0 || poweringDown_) return;
        armFor_ = idleCanWake_ ? WakeArm::S0 : WakeArm::None;
    }
    if (SystemAsleep()) return;  // the system's sleep takes it out of D0
    if (armFor_ == WakeArm::S0) {
        const bool armed = ArmForWake();
        std::unique_lock<std::mutex> g(powerLock_);
        if (!armed || powerRefs_ != 0) {
            ArmIdleTimer();
            g.unlock();
            if (armed) Disarm(true);
            return;
        }
    }
    node_.PowerDownStack(WdmState(idleTarget_));
}

void Device::QueueWake() {
    std::shared_ptr<Device*> alive = alive_;
    node_.Queue([alive] {
        if (*alive) (*alive)->WakeFromIdle();
    });
}

void Device::WakeFromIdle() {
    {
        std::lock_guard<std::mutex> g(powerLock_);
        wakeQueued_ = false;
        // Asleep: the system's resume brings back a device a reference waits for.
        if (!started_ || gone_ || state_ == PowerDeviceD0 || SystemAsleep()) return;
    }
    if (!NT_SUCCESS(ReturnFromIdle())) return;
    std::lock_guard<std::mutex> g(powerLock_);
    ArmIdleTimer();
}

// The stack back to D0 from its idle state; a failure fails the device.
NTSTATUS Device::ReturnFromIdle() {
    NTSTATUS status = node_.PowerUpStack(WdmState(idleTarget_));
    if (!NT_SUCCESS(status)) {
        Note("%s failed to return to D0 from idle: %#x", node_.Path().c_str(), static_cast<unsigned>(status));
        node_.Failed(false);
    }
    return status;
}

NTSTATUS Device::StopIdle(bool waitForD0) {
    std::unique_lock<std::mutex> lock(powerLock_);
    if (gone_) return STATUS_INVALID_DEVICE_STATE;
    ++powerRefs_;
    bool cancel = idleTimerArmed_;
    idleTimerArmed_ = false;
    bool inD0 = state_ == PowerDeviceD0 && !poweringDown_;
    bool poweringUp = poweringUp_;
    bool wake = powerPolicyOwner_ && !inD0 && !poweringUp && started_ && !wakeQueued_;
    if (wake) wakeQueued_ = true;
    lock.unlock();
    if (cancel) KeCancelTimer(&idleTimer_);
    if (wake) QueueWake();
    if (inD0) return STATUS_SUCCESS;
    if (!waitForD0) return STATUS_PENDING;
    if (plat::pnp::OnPnpThread()) {
        // From the power-up sequence itself: D0 is where it ends.
        if (poweringUp) return STATUS_SUCCESS;
        // From EvtDeviceQueryRemove (no power transition is under way): the
        // stack comes back to D0 right here, as the driver expects.
        if (inQueryRemove_ && powerPolicyOwner_) {
            const NTSTATUS status = ReturnFromIdle();
            if (!NT_SUCCESS(status)) {
                std::lock_guard<std::mutex> g(powerLock_);
                --powerRefs_;
            }
            return status;
        }
        Note("WdfDeviceStopIdle: waiting for D0 inside a PnP/power callback would never end");
        return STATUS_PENDING;
    }
    lock.lock();
    powerChanged_.wait(lock, [&] { return (state_ == PowerDeviceD0 && !poweringDown_) || gone_; });
    if (gone_) {
        --powerRefs_;
        return STATUS_INVALID_DEVICE_STATE;
    }
    return STATUS_SUCCESS;
}

void Device::ResumeIdle() {
    std::lock_guard<std::mutex> g(powerLock_);
    if (powerRefs_ <= 0) {
        Fault("WdfDeviceResumeIdle without a matching WdfDeviceStopIdle");
        return;
    }
    if (--powerRefs_ == 0) ArmIdleTimer();
}

NTSTATUS Device::AssignIdleSettings(const WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS& s) {
    if (!powerPolicyOwner_) {
        Note("WdfDeviceAssignS0IdleSettings: the device is not the power policy owner");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (s.IdleCaps <= IdleCapsInvalid || s.IdleCaps > IdleUsbSelectiveSuspend ||
        (s.DxState != PowerDeviceMaximum && (s.DxState < PowerDeviceD1 || s.DxState > PowerDeviceD3))) {
        Note("WdfDeviceAssignS0IdleSettings: invalid IdleCaps %d or DxState %d", s.IdleCaps, s.DxState);
        return STATUS_INVALID_PARAMETER;
    }
    if (s.IdleCaps == IdleCanWakeFromS0 && !node_.Bus().CanWakeFromS0()) {
        Note("WdfDeviceAssignS0IdleSettings: %s cannot wake from S0", node_.Path().c_str());
        return STATUS_POWER_STATE_INVALID;
    }
    DEVICE_POWER_STATE dx = s.DxState;
    if (dx == PowerDeviceMaximum) {
        bool wakeState = powerCaps.DeviceWake >= PowerDeviceD1 && powerCaps.DeviceWake <= PowerDeviceD3;
        dx = s.IdleCaps != IdleCannotWakeFromS0 && wakeState ? powerCaps.DeviceWake : PowerDeviceD3;
    }
    bool wake = false;
    bool enabled = s.Enabled != WdfFalse;
    {
        std::lock_guard<std::mutex> g(powerLock_);
        // An idle period already running keeps its time-out; the new one
        // counts from the next period on.
        const bool running = idleEnabled_ && idleTimerArmed_;
        idleEnabled_ = enabled;
        idleTimeoutMs_ = s.IdleTimeout ? s.IdleTimeout : kDefaultIdleTimeoutMs;
        idleTarget_ = WdfState(dx);
        idleCanWake_ = s.IdleCaps != IdleCannotWakeFromS0;
        idlePowerUpOnSystemWake_ = s.PowerUpIdleDeviceOnSystemWake == WdfTrue;
        if (!enabled) idleTimerArmed_ = false;
        if (idleEnabled_) {
            if (!running) ArmIdleTimer();
        } else if (started_ && state_ != PowerDeviceD0 && !wakeQueued_) {
            wakeQueued_ = wake = true;
        }
    }
    if (!enabled) KeCancelTimer(&idleTimer_);
    if (wake) QueueWake();
    return STATUS_SUCCESS;
}

long IdleReferences(Device* device) { return device->IdleReferences(); }

}  // namespace fx

NTSTATUS WdfDeviceAssignS0IdleSettings(WDFDEVICE device, PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS settings) {
    if (!fx::AtPassive("WdfDeviceAssignS0IdleSettings")) return STATUS_INVALID_DEVICE_STATE;
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceAssignS0IdleSettings");
    if (d == nullptr) return STATUS_INVALID_HANDLE;
    if (settings == nullptr || settings->Size != sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS)) {
        fx::Note("WdfDeviceAssignS0IdleSettings: missing settings or wrong Size");
        return STATUS_INVALID_PARAMETER;
    }
    return d->AssignIdleSettings(*settings);
}

NTSTATUS WdfDeviceStopIdleActual(WDFDEVICE device, BOOLEAN waitForD0, PVOID, LONG, PCSTR) {
    if (!fx::IrqlAtMost(waitForD0 ? PASSIVE_LEVEL : DISPATCH_LEVEL, "WdfDeviceStopIdle")) return STATUS_INVALID_DEVICE_STATE;
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceStopIdle");
    return d ? d->StopIdle(waitForD0) : STATUS_INVALID_HANDLE;
}

void WdfDeviceResumeIdleActual(WDFDEVICE device, PVOID, LONG, PCSTR) {
    if (!fx::AtMostDispatch("WdfDeviceResumeIdle")) return;
    if (auto* d = fx::Get<fx::Device>(device, "WdfDeviceResumeIdle")) d->ResumeIdle();
}
