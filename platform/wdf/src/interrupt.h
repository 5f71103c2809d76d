// WDFINTERRUPT: a message interrupt of a device. While connected (between
// the device's D0 entry and D0 exit) each message the node raises reaches
// the ISR of the one interrupt object of that message number (the objects
// take the device's messages in creation order), on the interrupt thread at
// DEVICE_LEVEL under the interrupt's lock.
#pragma once

#include "object.h"

#include <mutex>

namespace plat::pnp {
class Node;
}

namespace fx {

class Device;
class SpinLock;

// A message the node raised: to its connected interrupts, on the interrupt thread.
void RaiseMsi(plat::pnp::Node* node, ULONG messageId);

class Interrupt : public Object {
public:
    static constexpr Kind kKind = Kind::Interrupt;
    Interrupt(Device* device, const WDF_INTERRUPT_CONFIG& config, ULONG messageNumber, bool createdInPrepare,
              SpinLock* sharedLock);
    WDFINTERRUPT H() { return HandleAs<WDFINTERRUPT>(); }
    Device* Owner() const { return device_; }
    bool CreatedInPrepareHardware() const { return createdInPrepare_; }
    ULONG MessageNumber() const { return messageNumber_; }
    // Interrupts made in add-device get their descriptors at each start.
    void AssignResources(const CM_PARTIAL_RESOURCE_DESCRIPTOR& raw, const CM_PARTIAL_RESOURCE_DESCRIPTOR& translated);

    // Connect: delivery starts, then EvtInterruptEnable; Disconnect reverses.
    NTSTATUS Connect();
    void Disconnect();
    bool Isr(ULONG messageId);  // interrupt thread
    // `who` names the caller in the fault of a misuse.
    void Lock(const char* who);
    void Unlock(const char* who);
    BOOLEAN QueueDpc();
    BOOLEAN QueueWorkItem();
    void Info(PWDF_INTERRUPT_INFO info);

protected:
    void Dispose() override;

private:
    static void DpcRoutine(PKDPC, PVOID context, PVOID, PVOID);
    void Unlink();  // delivery stops (waits for a running ISR)
    KIRQL Irql() const { return config_.PassiveHandling ? PASSIVE_LEVEL : DEVICE_LEVEL; }

    Device* device_;
    WDF_INTERRUPT_CONFIG config_;
    CM_PARTIAL_RESOURCE_DESCRIPTOR raw_{};
    CM_PARTIAL_RESOURCE_DESCRIPTOR translated_{};
    ULONG messageNumber_;
    bool createdInPrepare_;
    SpinLock* sharedLock_;  // the driver's WDFSPINLOCK, else own lock_
    KSPIN_LOCK lock_ = 0;
    std::mutex passiveLock_;
    KIRQL savedIrql_ = PASSIVE_LEVEL;  // the holder's previous IRQL
    bool connected_ = false;  // PnP thread
    KDPC dpc_{};
};

}  // namespace fx
