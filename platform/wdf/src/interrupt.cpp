/*
 * Carries message interrupts from the node that raises them to the driver's callbacks. RaiseMsi
 * queues a node and message number, and one long-lived thread takes them in order and runs the
 * matching ISR under that interrupt's lock. From there the driver can defer work to a DPC or a
 * work item. Connect and Unlink keep two tables in step: the live counts decide whether a message
 * is queued at all, and the connected lists decide which object receives it. Because the tables
 * have separate locks, raising a message does not wait for a running ISR.
 */
#include "interrupt.h"

#include "../../nt/src/spinlock.h"

#include "device.h"
#include "dpc.h"
#include "locks.h"
#include "worker.h"

#include <plat/threads.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <vector>

namespace fx {
namespace {

// Connected interrupts by node, and the messages waiting for the interrupt thread.
struct Delivery {
    std::mutex lock;  // held while ISRs run, so a disconnect waits for them
    std::map<plat::pnp::Node*, std::vector<Interrupt*>> connected;
    std::mutex queueLock;  // also guards `live`, so raising never waits for an ISR
    std::map<plat::pnp::Node*, unsigned> live;  // nodes with connected interrupts
    std::condition_variable raised;
    std::deque<std::pair<plat::pnp::Node*, ULONG>> messages;
    std::once_flag started;
};
Delivery& D() {
    static Delivery* d = new Delivery;  // the interrupt thread runs until the process ends
    return *d;
}

// A message signals only the interrupt object connected to it.
void Deliver(plat::pnp::Node* node, ULONG messageId) {
    Delivery& d = D();
    std::lock_guard<std::mutex> g(d.lock);
    // A message can be queued while its node is connected and reach this point after the
    // disconnect, so a missing entry is normal and the message is dropped.
    auto it = d.connected.find(node);
    if (it == d.connected.end()) return;  // masked: nobody connected
    for (Interrupt* i : it->second) {
        if (i->MessageNumber() != messageId) continue;
        if (!i->Isr(messageId)) Trace("message %u of %p not claimed by its ISR", messageId, static_cast<void*>(node));
        return;
    }
    Trace("message %u of %p has no interrupt object", messageId, static_cast<void*>(node));
}

void InterruptThread() {
    Delivery& d = D();
    for (;;) {
        std::unique_lock<std::mutex> lock(d.queueLock);
        d.raised.wait(lock, [&] { return !d.messages.empty(); });
        auto [node, id] = d.messages.front();
        d.messages.pop_front();
        // Released before delivery so that RaiseMsi, possibly called from the ISR itself, can
        // queue further messages meanwhile.
        lock.unlock();
        Deliver(node, id);
    }
}

}  // namespace

void RaiseMsi(plat::pnp::Node* node, ULONG messageId) {
    Delivery& d = D();
    // The thread is started by the first message raised in the process, and later calls skip this.
    std::call_once(d.started, [] { plat::threads::Start(InterruptThread); });
    {
        std::lock_guard<std::mutex> g(d.queueLock);
        // A message for a node without connected interrupts is dropped, not held back for a later
        // Connect.
        if (!d.live.count(node)) return;  // masked while disconnected
        d.messages.emplace_back(node, messageId);
    }
    d.raised.notify_one();
}

// The descriptors are copied if the config supplies them. Otherwise they stay zeroed until
// AssignResources fills them in.
Interrupt::Interrupt(Device* device, const WDF_INTERRUPT_CONFIG& config, ULONG messageNumber, bool createdInPrepare,
                     SpinLock* sharedLock)
    : Object(kKind),
      device_(device),
      config_(config),
      messageNumber_(messageNumber),
      createdInPrepare_(createdInPrepare),
      sharedLock_(sharedLock) {
    if (config.InterruptRaw) raw_ = *config.InterruptRaw;
    if (config.InterruptTranslated) translated_ = *config.InterruptTranslated;
    config_.InterruptRaw = config_.InterruptTranslated = nullptr;  // the driver's copies may go away
    KeInitializeDpc(&dpc_, DpcRoutine, this);
}

void Interrupt::AssignResources(const CM_PARTIAL_RESOURCE_DESCRIPTOR& raw,
                                const CM_PARTIAL_RESOURCE_DESCRIPTOR& translated) {
    raw_ = raw;
    translated_ = translated;
}

// At DEVICE_LEVEL the interrupt lock is a spin lock (its own or the
// driver's WDFSPINLOCK): taking it again on the same thread, from the ISR
// among others, is a caught fault. A passive-level interrupt's is a mutex.
void Interrupt::Lock(const char* who) {
    // A passive-level interrupt leaves the IRQL alone, and savedIrql_ plays no part.
    if (config_.PassiveHandling) {
        passiveLock_.lock();
        return;
    }
    KIRQL previous;
    if (sharedLock_) {
        if (sharedLock_->AcquireAt(DEVICE_LEVEL, who, &previous)) savedIrql_ = previous;
        return;
    }
    previous = KeGetCurrentIrql();
    // The IRQL goes up before the spin lock is taken, and only if it is lower. From PASSIVE_LEVEL
    // the thread rises to DEVICE_LEVEL and Unlock brings it back; a caller already at DEVICE_LEVEL
    // stays there throughout.
    if (previous < DEVICE_LEVEL) KeRaiseIrql(DEVICE_LEVEL, &previous);
    // savedIrql_ belongs to the lock's holder, so it is written only once the lock is obtained. On
    // failure the raise is undone and the holder's value stays intact.
    if (plat::nt::AcquireSpinLock(&lock_, who)) savedIrql_ = previous;
    else if (previous < KeGetCurrentIrql()) KeLowerIrql(previous);
}

void Interrupt::Unlock(const char* who) {
    if (config_.PassiveHandling) {
        passiveLock_.unlock();
        return;
    }
    if (sharedLock_) {
        // Checked first, because releasing for a thread that does not hold the lock would restore
        // another holder's saved IRQL.
        if (!plat::nt::HoldsSpinLock(sharedLock_->Word())) {
            Fault("%s: the interrupt lock is not held by this thread", who);
            return;
        }
        sharedLock_->ReleaseTo(savedIrql_, who);
        return;
    }
    if (!plat::nt::HoldsSpinLock(&lock_)) {
        Fault("%s: the interrupt lock is not held by this thread", who);
        return;
    }
    // Read while the lock is still held: as soon as it is released, the next holder may overwrite
    // savedIrql_.
    const KIRQL previous = savedIrql_;
    plat::nt::ReleaseSpinLock(&lock_, who);
    if (previous < KeGetCurrentIrql()) KeLowerIrql(previous);
}

// Joins the connected list before raising the live count, so a message that RaiseMsi accepts on
// the strength of this count finds the interrupt listed.
NTSTATUS Interrupt::Connect() {
    plat::pnp::Node* node = device_->Node().Key();
    {
        std::lock_guard<std::mutex> g(D().lock);
        D().connected[node].push_back(this);
    }
    {
        std::lock_guard<std::mutex> g(D().queueLock);
        ++D().live[node];
    }
    connected_ = true;
    if (config_.EvtInterruptEnable == nullptr) return STATUS_SUCCESS;
    // Delivery is already on, so the interrupt lock is what keeps the ISR from running in the
    // middle of the enable callback.
    Lock("EvtInterruptEnable");
    NTSTATUS status = config_.EvtInterruptEnable(H(), device_->H());
    Unlock("EvtInterruptEnable");
    if (!NT_SUCCESS(status)) Unlink();  // never enabled: nothing to disable
    return status;
}

// Does nothing unless connected, so Dispose can call it after an earlier disconnect. It must not
// be called from an ISR, because Unlink waits for the delivery lock that the interrupt thread
// holds around the ISR.
void Interrupt::Disconnect() {
    if (!connected_) return;
    if (config_.EvtInterruptDisable) {
        Lock("EvtInterruptDisable");
        config_.EvtInterruptDisable(H(), device_->H());
        Unlock("EvtInterruptDisable");
    }
    Unlink();
}

void Interrupt::Unlink() {
    plat::pnp::Node* node = device_->Node().Key();
    {
        std::lock_guard<std::mutex> g(D().queueLock);
        // The count covers all interrupts of the node. With two connected, the first Unlink takes
        // it from 2 to 1 and messages are still accepted; the second reaches 0 and removes the
        // entry, so new ones are refused.
        if (--D().live[node] == 0) D().live.erase(node);
    }
    {
        // Waiting for this lock waits out a running ISR. Once the interrupt is off the list,
        // Deliver can no longer reach it.
        std::lock_guard<std::mutex> g(D().lock);
        auto it = D().connected.find(node);
        std::erase(it->second, this);
        if (it->second.empty()) D().connected.erase(it);
    }
    connected_ = false;
}

// Called by Deliver with the delivery lock held. The result says whether the ISR claimed the
// message, and an unclaimed one is only traced.
bool Interrupt::Isr(ULONG messageId) {
    Lock("EvtInterruptIsr");
    BOOLEAN claimed = config_.EvtInterruptIsr(H(), messageId);
    Unlock("EvtInterruptIsr");
    return claimed;
}

void Interrupt::DpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<Interrupt*>(context);
    if (self->config_.EvtInterruptDpc == nullptr) return;
    // Automatic serialization uses the lock shared with other callbacks, not the interrupt lock,
    // so the ISR can still interrupt this callback's work. Data shared with the ISR needs
    // WdfInterruptAcquireLock or WdfInterruptSynchronize.
    std::recursive_mutex* sync = self->config_.AutomaticSerialization ? self->SerializationLock() : nullptr;
    if (sync) sync->lock();
    self->config_.EvtInterruptDpc(self->H(), self->device_->H());
    if (sync) sync->unlock();
}

BOOLEAN Interrupt::QueueDpc() {
    if (config_.EvtInterruptDpc == nullptr) {
        Fault("WdfInterruptQueueDpcForIsr: the interrupt has no EvtInterruptDpc");
        return FALSE;
    }
    // FALSE also means the DPC is already queued. Two messages before it runs can therefore lead
    // to a single callback, which should handle all work found pending.
    return KeInsertQueueDpc(&dpc_, nullptr, nullptr);
}

BOOLEAN Interrupt::QueueWorkItem() {
    if (config_.EvtInterruptWorkItem == nullptr) {
        Fault("WdfInterruptQueueWorkItemForIsr: the interrupt has no EvtInterruptWorkItem");
        return FALSE;
    }
    // Posted under this object as the key, which is how Dispose finds and cancels it. The lambda
    // uses the raw pointer and relies on that cancel.
    worker::Post(this, [this] {
        std::recursive_mutex* sync = config_.AutomaticSerialization ? SerializationLock() : nullptr;
        if (sync) sync->lock();
        config_.EvtInterruptWorkItem(H(), device_->H());
        if (sync) sync->unlock();
    });
    return TRUE;
}

void Interrupt::Info(PWDF_INTERRUPT_INFO info) {
    const CM_PARTIAL_RESOURCE_DESCRIPTOR& t = translated_;
    // Selects which member of the descriptor's union is valid, so the vector, affinity and group
    // below must all follow it.
    bool message = (t.Flags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0;
    info->MessageNumber = messageNumber_;
    info->MessageSignaled = message;
    info->Vector = message ? t.u.MessageInterrupt.Translated.Vector : t.u.Interrupt.Vector;
    info->TargetProcessorSet = message ? t.u.MessageInterrupt.Translated.Affinity : t.u.Interrupt.Affinity;
    info->Group = message ? t.u.MessageInterrupt.Translated.Group : t.u.Interrupt.Group;
    // Derived from PassiveHandling and not from the descriptor.
    info->Irql = Irql();
    // A message interrupt is reported as latched even if its descriptor lacks the latched flag.
    info->Mode = (t.Flags & CM_RESOURCE_INTERRUPT_LATCHED) || message ? Latched : LevelSensitive;
    info->Polarity = WdfInterruptPolarityUnknown;
    info->ShareDisposition = t.ShareDisposition;
}

// Each step shuts off a source of work for the next. Disconnecting ends the ISRs that could queue
// the DPC, then a queued DPC is removed and a running one waited for, and only then are work items
// cancelled, since the DPC callback may have queued one.
void Interrupt::Dispose() {
    Disconnect();
    KeRemoveQueueDpc(&dpc_);
    FlushDpcs();
    worker::Cancel(this);
    std::erase(device_->interrupts, this);
}

}  // namespace fx

// ------------------------------------------------------------------ API

NTSTATUS WdfInterruptCreate(WDFDEVICE device, PWDF_INTERRUPT_CONFIG configuration, PWDF_OBJECT_ATTRIBUTES attributes,
                            WDFINTERRUPT* interrupt) {
    if (!fx::AtPassive("WdfInterruptCreate")) return STATUS_INVALID_DEVICE_STATE;
    auto* d = fx::Get<fx::Device>(device, "WdfInterruptCreate");
    if (d == nullptr) return STATUS_INVALID_HANDLE;
    if (configuration == nullptr || configuration->Size != sizeof(WDF_INTERRUPT_CONFIG) ||
        configuration->EvtInterruptIsr == nullptr) {
        fx::Note("WdfInterruptCreate: needs a config of the right Size with an EvtInterruptIsr");
        return STATUS_INVALID_PARAMETER;
    }
    bool inPrepare = d->phase == fx::Device::Phase::PrepareHardware;
    if (d->phase != fx::Device::Phase::AddDevice && !inPrepare) {
        fx::Note("WdfInterruptCreate: only in EvtDriverDeviceAdd or EvtDevicePrepareHardware");
        return STATUS_INVALID_DEVICE_STATE;
    }
    bool hasDescriptors = configuration->InterruptRaw && configuration->InterruptTranslated;
    // Refuses a create in prepare-hardware that lacks either descriptor, and one in add-device
    // that brings both. Interrupts made in add-device receive theirs through AssignResources.
    if (inPrepare != hasDescriptors) {
        fx::Note("WdfInterruptCreate: the raw and translated descriptors go with EvtDevicePrepareHardware only");
        return STATUS_INVALID_PARAMETER;
    }
    if (attributes != nullptr && attributes->ParentObject != nullptr &&
        attributes->ParentObject != static_cast<WDFOBJECT>(device)) {
        fx::Note("WdfInterruptCreate: an interrupt's parent is its device");
        return STATUS_INVALID_PARAMETER;
    }
    fx::SpinLock* shared = nullptr;
    if (configuration->SpinLock != nullptr) {
        shared = fx::Get<fx::SpinLock>(configuration->SpinLock, "WdfInterruptCreate");
        if (shared == nullptr) return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status;
    // The message number is the count of interrupts the device has so far: the first gets 0, the
    // third 2. Creation order therefore decides which message each one serves.
    auto* i = fx::Create<fx::Interrupt>(attributes, d, &status, "WdfInterruptCreate", d, *configuration,
                                        static_cast<ULONG>(d->interrupts.size()), inPrepare, shared);
    if (i == nullptr) return status;
    d->interrupts.push_back(i);
    if (interrupt) *interrupt = i->H();
    return STATUS_SUCCESS;
}

BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT interrupt) {
    auto* i = fx::Get<fx::Interrupt>(interrupt, "WdfInterruptQueueDpcForIsr");
    return i ? i->QueueDpc() : FALSE;
}

BOOLEAN WdfInterruptQueueWorkItemForIsr(WDFINTERRUPT interrupt) {
    auto* i = fx::Get<fx::Interrupt>(interrupt, "WdfInterruptQueueWorkItemForIsr");
    return i ? i->QueueWorkItem() : FALSE;
}

WDFDEVICE WdfInterruptGetDevice(WDFINTERRUPT interrupt) {
    auto* i = fx::Get<fx::Interrupt>(interrupt, "WdfInterruptGetDevice");
    return i ? i->Owner()->H() : nullptr;
}

void WdfInterruptGetInfo(WDFINTERRUPT interrupt, PWDF_INTERRUPT_INFO info) {
    auto* i = fx::Get<fx::Interrupt>(interrupt, "WdfInterruptGetInfo");
    if (i == nullptr) return;
    if (info == nullptr || info->Size != sizeof(WDF_INTERRUPT_INFO)) {
        fx::Note("WdfInterruptGetInfo: missing info or wrong Size");
        return;
    }
    i->Info(info);
}

// Must be paired with WdfInterruptReleaseLock on the same thread. Between the two calls the ISR
// cannot run, and a non-passive interrupt's caller stays at DEVICE_LEVEL.
void WdfInterruptAcquireLock(WDFINTERRUPT interrupt) {
    if (auto* i = fx::Get<fx::Interrupt>(interrupt, "WdfInterruptAcquireLock")) i->Lock("WdfInterruptAcquireLock");
}

void WdfInterruptReleaseLock(WDFINTERRUPT interrupt) {
    if (auto* i = fx::Get<fx::Interrupt>(interrupt, "WdfInterruptReleaseLock")) i->Unlock("WdfInterruptReleaseLock");
}

// Runs the callback shut off from the ISR. The callback must not take the interrupt lock itself,
// as it is already held. FALSE can be the callback's own answer or mean that it was not run.
BOOLEAN WdfInterruptSynchronize(WDFINTERRUPT interrupt, PFN_WDF_INTERRUPT_SYNCHRONIZE callback, WDFCONTEXT context) {
    auto* i = fx::Get<fx::Interrupt>(interrupt, "WdfInterruptSynchronize");
    if (i == nullptr || callback == nullptr) return FALSE;
    i->Lock("WdfInterruptSynchronize");
    BOOLEAN result = callback(interrupt, context);
    i->Unlock("WdfInterruptSynchronize");
    return result;
}
