// WDFWORKITEM: the callback runs at PASSIVE_LEVEL on a framework worker thread.
#include "device.h"
#include "worker.h"

namespace fx {

namespace {

class WorkItem : public Object {
public:
    static constexpr Kind kKind = Kind::WorkItem;
    explicit WorkItem(const WDF_WORKITEM_CONFIG& config) : Object(kKind), config_(config) {}

    // Calls made while a run is still waiting to begin are merged into it: three calls before the
    // worker gets there give one callback.
    void Enqueue() {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (queued_) return;
            queued_ = true;
        }
        worker::Post(this, [this] { Run(); });
    }

protected:
    // The posted job holds a bare pointer to this object, so it must be dropped or finished before
    // the object goes.
    void Dispose() override { worker::Cancel(this); }

private:
    void Run() {
        {
            std::lock_guard<std::mutex> g(lock_);
            // Cleared before the callback, so an Enqueue made during the callback posts another
            // run. Clearing it afterwards would lose that request. It also means two runs can
            // overlap on different threads when no serialization lock is used.
            queued_ = false;
        }
        std::recursive_mutex* sync = config_.AutomaticSerialization ? SerializationLock() : nullptr;
        if (sync) sync->lock();
        config_.EvtWorkItemFunc(HandleAs<WDFWORKITEM>());
        if (sync) sync->unlock();
    }

    WDF_WORKITEM_CONFIG config_;
    std::mutex lock_;
    bool queued_ = false;
};

}  // namespace
}  // namespace fx

NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes, WDFWORKITEM* workItem) {
    if (config == nullptr || config->Size != sizeof(WDF_WORKITEM_CONFIG) || config->EvtWorkItemFunc == nullptr ||
        workItem == nullptr) {
        fx::Note("WdfWorkItemCreate: needs a config of the right Size with EvtWorkItemFunc");
        return STATUS_INVALID_PARAMETER;
    }
    // Refuses a work item whose parent does not lead to a device, before anything is created.
    NTSTATUS status = fx::CheckDeviceParent(attributes, "WdfWorkItemCreate");
    if (!NT_SUCCESS(status)) return status;
    auto* w = fx::Create<fx::WorkItem>(attributes, nullptr, &status, "WdfWorkItemCreate", *config);
    if (w == nullptr) return status;
    *workItem = w->HandleAs<WDFWORKITEM>();
    return STATUS_SUCCESS;
}

void WdfWorkItemEnqueue(WDFWORKITEM workItem) {
    if (!fx::AtMostDispatch("WdfWorkItemEnqueue")) return;
    if (auto* w = fx::Get<fx::WorkItem>(workItem, "WdfWorkItemEnqueue")) w->Enqueue();
}

void WdfWorkItemFlush(WDFWORKITEM workItem) {
    auto* w = fx::Get<fx::WorkItem>(workItem, "WdfWorkItemFlush");
    if (w == nullptr) return;
    // Waiting is only possible at PASSIVE_LEVEL; elsewhere the fault is reported and the call
    // returns with the work possibly still to come.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        fx::Fault("WdfWorkItemFlush at IRQL %u", KeGetCurrentIrql());
        return;
    }
    // Called from the item's own callback, this does not wait for that callback.
    fx::worker::Flush(w);
}

WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM workItem) {
    auto* w = fx::Get<fx::WorkItem>(workItem, "WdfWorkItemGetParentObject");
    return w && w->Parent() ? w->Parent()->Handle() : nullptr;
}
