// The framework's PnP/power sequences for a device, run on the PnP thread:
// start (prepare hardware, D0 entry, interrupts, self-managed I/O), power
// transitions, rebalance and removal. A failure undoes what was done.
#include "cmres.h"
#include "device.h"
#include "interrupt.h"
#include "names.h"
#include "queue.h"

namespace fx {

// Connects in creation order. If the interrupt at index 2 fails, the loop below disconnects 1 and
// then 0, and interruptsConnected_ stays false, so the caller has no interrupts left to undo.
NTSTATUS Device::ConnectInterrupts() {
    for (size_t i = 0; i < interrupts.size(); ++i) {
        NTSTATUS status = interrupts[i]->Connect();
        if (!NT_SUCCESS(status)) {
            while (i-- > 0) interrupts[i]->Disconnect();
            return status;
        }
    }
    interruptsConnected_ = true;
    return STATUS_SUCCESS;
}

// The flag makes a repeated call, or one after a failed connect, do nothing. The walk runs
// opposite to the connect order; testing before decrementing keeps the unsigned index valid even
// for an empty list.
void Device::DisconnectInterrupts() {
    if (!interruptsConnected_) return;
    for (size_t i = interrupts.size(); i-- > 0;) interrupts[i]->Disconnect();
    interruptsConnected_ = false;
}

// The queues are gathered under ioLock but switched after it is released, so PowerOn and PowerOff
// run without the lock. The reference taken on each one spans that gap.
void Device::SetQueuesPowered(bool powered, bool final) {
    std::vector<Queue*> power;
    {
        std::lock_guard<std::mutex> g(ioLock);
        for (Queue* q : queues) {
            if (!q->PowerManaged()) continue;
            q->Reference();
            power.push_back(q);
        }
    }
    for (Queue* q : power) {
        if (powered) q->PowerOn();
        else q->PowerOff(final);
        q->Dereference();
    }
}

// Steps run in list order on the way up and in reverse on the way down. `state` is the state being
// left when going up and the one being entered when going down.
void Device::CxPowerSteps(bool up, WDF_POWER_DEVICE_STATE state) {
    if (up) {
        for (PFN_PLAT_WDF_CX_POWER_STEP step : cxPowerSteps_) step(H(), TRUE, state);
    } else {
        for (auto it = cxPowerSteps_.rbegin(); it != cxPowerSteps_.rend(); ++it) (*it)(H(), FALSE, state);
    }
}

NTSTATUS Device::PowerUp(WDF_POWER_DEVICE_STATE previous) {
    {
        std::lock_guard<std::mutex> g(powerLock_);
        // While this is set, StopIdle queues no wake, and a waiting call made on the PnP thread
        // from inside the sequence returns success instead of blocking on itself.
        poweringUp_ = true;
    }
    NTSTATUS status = EnterD0(previous);
    {
        std::lock_guard<std::mutex> g(powerLock_);
        poweringUp_ = false;
        // Set under the same lock that clears poweringUp_, so StopIdle cannot see a finished
        // power-up that is not yet in D0 and queue a needless wake.
        if (NT_SUCCESS(status)) state_ = PowerDeviceD0;  // StopIdle waiters return now
    }
    powerChanged_.notify_all();
    return status;
}

// The bottom device of a stack powers the node: the bus side hears of D0
// before its D0 entry and of the low-power state after its D0 exit.
void Device::NodePowerChanged(DEVICE_POWER_STATE state) {
    if (node_.Below(this) == nullptr) node_.PowerChanged(state);
}

NTSTATUS Device::EnterD0(WDF_POWER_DEVICE_STATE previous) {
    NodePowerChanged(PowerDeviceD0);
    NTSTATUS status = pnp_.EvtDeviceD0Entry ? pnp_.EvtDeviceD0Entry(H(), previous) : STATUS_SUCCESS;
    // A failed D0 entry gets no matching D0 exit callback; just the bus side is told that the
    // device is back in its former state.
    if (!NT_SUCCESS(status)) {
        NodePowerChanged(WdmState(previous));
        return status;
    }
    status = ConnectInterrupts();
    if (NT_SUCCESS(status) && pnp_.EvtDeviceD0EntryPostInterruptsEnabled) {
        status = pnp_.EvtDeviceD0EntryPostInterruptsEnabled(H(), previous);
        if (!NT_SUCCESS(status)) DisconnectInterrupts();
    }
    // Either failure arrives here with the interrupts already disconnected, so D0 exit runs in the
    // same order as in PowerDown.
    if (!NT_SUCCESS(status)) {
        if (pnp_.EvtDeviceD0Exit) pnp_.EvtDeviceD0Exit(H(), previous);
        NodePowerChanged(WdmState(previous));
        return status;
    }
    Disarm(true);
    SetQueuesPowered(true, false);
    // Init runs until it succeeds once, and later power-ups use Restart. Remove clears the flag,
    // whereas Stop keeps it, so a start after a rebalance restarts rather than initialises again.
    if (!smioInitialized_) {
        status = pnp_.EvtDeviceSelfManagedIoInit ? pnp_.EvtDeviceSelfManagedIoInit(H()) : STATUS_SUCCESS;
        smioInitialized_ = NT_SUCCESS(status);
    } else if (smioSuspended_) {
        status = pnp_.EvtDeviceSelfManagedIoRestart ? pnp_.EvtDeviceSelfManagedIoRestart(H()) : STATUS_SUCCESS;
        smioSuspended_ = !NT_SUCCESS(status);
    }
    // Queues and interrupts are on by now, so the full power-down is the undo. The flags still
    // mark self-managed I/O as uninitialised or suspended, which makes PowerDown skip the suspend
    // callback.
    if (!NT_SUCCESS(status)) {
        PowerDown(previous);
        return status;
    }
    CxPowerSteps(true, previous);
    return status;
}

void Device::PowerDown(WDF_POWER_DEVICE_STATE target) {
    {
        std::lock_guard<std::mutex> g(powerLock_);
        // From here InD0 is false although state_ still says D0, so new StopIdle callers wait and
        // the idle timer is not armed.
        poweringDown_ = true;
    }
    if (smioInitialized_ && !smioSuspended_) {
        if (pnp_.EvtDeviceSelfManagedIoSuspend) pnp_.EvtDeviceSelfManagedIoSuspend(H());
        smioSuspended_ = true;
    }
    SetQueuesPowered(false, target == WdfPowerDeviceD3Final);
    // Wake is armed while the interrupts are still connected and before the D0 exit callback. A
    // final exit, as in Stop and Remove, arms nothing.
    if (target != WdfPowerDeviceD3Final) ArmForWake();
    CxPowerSteps(false, target);
    if (pnp_.EvtDeviceD0ExitPreInterruptsDisabled) pnp_.EvtDeviceD0ExitPreInterruptsDisabled(H(), target);
    DisconnectInterrupts();
    if (pnp_.EvtDeviceD0Exit) pnp_.EvtDeviceD0Exit(H(), target);
    {
        std::lock_guard<std::mutex> g(powerLock_);
        state_ = WdmState(target);
        poweringDown_ = false;
    }
    powerChanged_.notify_all();
    NodePowerChanged(WdmState(target));
}

// The resource lists are refilled on every start, since a rebalance may follow Stop with another
// Start. `raw` and `translated` must already exist.
NTSTATUS Device::Start() {
    raw->descriptors = node_.Bus().RawResources();
    translated->descriptors = node_.Bus().TranslatedResources();
    AssignInterruptResources();
    phase = Phase::PrepareHardware;
    NTSTATUS status = pnp_.EvtDevicePrepareHardware ? pnp_.EvtDevicePrepareHardware(H(), raw->H(), translated->H())
                                                    : STATUS_SUCCESS;
    phase = Phase::None;
    hardwarePrepared_ = true;  // release-hardware follows even a failed prepare
    // PowerUp undoes its own steps when it fails, which leaves only the hardware to release below.
    if (NT_SUCCESS(status)) status = PowerUp(WdfPowerDeviceD3Final);
    if (!NT_SUCCESS(status)) {
        ReleaseHardware();
        return status;
    }
    EnableInterfaces(this, true);
    {
        std::lock_guard<std::mutex> g(ioLock);
        acceptingIo = true;
    }
    std::lock_guard<std::mutex> g(powerLock_);
    // Set last: until then ArmIdleTimer does nothing and StopIdle queues no wake.
    started_ = true;
    ArmIdleTimer();
    return STATUS_SUCCESS;
}

// Pairs interrupts with descriptors by position: with memory, interrupt, port, interrupt, the
// first object gets index 1 and the second index 3. The raw entry at the same index goes along, or
// the translated one if the raw list is shorter.
void Device::AssignInterruptResources() {
    size_t next = 0;
    const auto& t = translated->descriptors;
    for (Interrupt* i : interrupts) {
        if (i->CreatedInPrepareHardware()) continue;
        while (next < t.size() && t[next].Type != CmResourceTypeInterrupt) ++next;
        if (next == t.size()) {
            Note("%s: more interrupt objects than interrupt resources", node_.Path().c_str());
            return;
        }
        i->AssignResources(next < raw->descriptors.size() ? raw->descriptors[next] : t[next], t[next]);
        ++next;
    }
}

void Device::ReleaseHardware() {
    if (!hardwarePrepared_) return;
    phase = Phase::ReleaseHardware;
    if (pnp_.EvtDeviceReleaseHardware) pnp_.EvtDeviceReleaseHardware(H(), translated->H());
    phase = Phase::None;
    hardwarePrepared_ = false;
    // Interrupts made in prepare-hardware belong to this start only.
    std::vector<Interrupt*> made;
    // Collected first so that no Delete runs while the list is being walked.
    for (Interrupt* i : interrupts)
        if (i->CreatedInPrepareHardware()) made.push_back(i);
    for (Interrupt* i : made) i->Delete();
}

bool Device::QueryStop() {
    return pnp_.EvtDeviceQueryStop == nullptr || NT_SUCCESS(pnp_.EvtDeviceQueryStop(H()));
}

void Device::Stop() {
    {
        std::lock_guard<std::mutex> g(powerLock_);
        // Clearing both flags before the cancel covers a timer that has already fired: IdleDpc
        // returns on the second, and a queued IdleTimeout returns on the first.
        started_ = false;
        idleTimerArmed_ = false;
    }
    KeCancelTimer(&idleTimer_);
    // A device already idled out has had its D0 exit and must not get another.
    if (InD0()) PowerDown(WdfPowerDeviceD3Final);
    Disarm(false);  // stopped while armed in a low-power state
    ReleaseHardware();
}

void Device::Remove(bool surprise) {
    if (surprise && pnp_.EvtDeviceSurpriseRemoval) pnp_.EvtDeviceSurpriseRemoval(H());
    EnableInterfaces(this, false);
    {
        std::lock_guard<std::mutex> g(powerLock_);
        started_ = false;
        idleTimerArmed_ = false;
    }
    KeCancelTimer(&idleTimer_);
    if (InD0()) PowerDown(WdfPowerDeviceD3Final);
    Disarm(false);  // stopped while armed in a low-power state
    ReleaseHardware();

    std::vector<Queue*> purge;
    {
        std::lock_guard<std::mutex> g(ioLock);
        // Once this is cleared BeginSend refuses new senders; those already counted are waited for
        // below.
        acceptingIo = false;
        for (Queue* q : queues) {
            q->Reference();
            purge.push_back(q);
        }
    }
    for (Queue* q : purge) {
        q->Purge();
        q->Dereference();
    }
    {
        std::unique_lock<std::mutex> lock(ioLock);
        // EndSend lowers the count under ioLock and then notifies. The self-managed I/O cleanup
        // below therefore runs after the last sender has handed over its request.
        sendersDone.wait(lock, [&] { return senders == 0; });
    }
    if (smioInitialized_) {
        if (pnp_.EvtDeviceSelfManagedIoFlush) pnp_.EvtDeviceSelfManagedIoFlush(H());
        if (pnp_.EvtDeviceSelfManagedIoCleanup) pnp_.EvtDeviceSelfManagedIoCleanup(H());
        smioInitialized_ = false;
    }
    // Must stay last, as nothing here may touch the device after it.
    Delete();
}

}  // namespace fx
