// WDFTIMER on the kernel's timers: the callback runs at DISPATCH_LEVEL on the
// DPC thread, or at PASSIVE_LEVEL on a worker thread when the timer's
// execution level is passive; jumping the platform clock fires it.
#include "device.h"
#include "dpc.h"
#include "worker.h"

namespace fx {
namespace {

class Timer : public Object {
public:
    static constexpr Kind kKind = Kind::Timer;
    explicit Timer(const WDF_TIMER_CONFIG& config) : Object(kKind), config_(config) {
        KeInitializeTimerEx(&timer_, NotificationTimer);
        KeInitializeDpc(&dpc_, Expired, this);
    }

    // The due time goes to the kernel timer as given, in 100 ns units: negative counts from now,
    // so -10000 is 1 ms ahead, and positive is an absolute time. A Period of 0 makes the timer
    // fire once; any other value repeats it every Period milliseconds.
    BOOLEAN Start(LONGLONG dueTime) {
        LARGE_INTEGER due;
        due.QuadPart = dueTime;
        return KeSetTimerEx(&timer_, due, static_cast<LONG>(config_.Period), &dpc_);
    }

    // The order matters when waiting. Once the timer is cancelled, flushing the DPCs lets an
    // Expired that was already queued finish, and for a passive timer that is the point where it
    // posts its job. Flushing the worker before the DPCs could miss a job posted in between.
    BOOLEAN Stop(bool wait) {
        BOOLEAN wasQueued = KeCancelTimer(&timer_);
        if (wait) {
            FlushDpcs();
            worker::Flush(this);
        }
        return wasQueued;
    }

protected:
    // Takes the same order as a waiting Stop, but drops worker jobs that have not begun. Expired
    // and its job hold bare pointers to this object, so both must be finished or removed before it
    // goes away.
    void Dispose() override {
        KeCancelTimer(&timer_);
        KeRemoveQueueDpc(&dpc_);
        FlushDpcs();
        worker::Cancel(this);
    }

private:
    static void Expired(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<Timer*>(context);
        if (self->ExecutionLevel() == WdfExecutionLevelPassive) worker::Post(self, [self] { self->Run(); });
        else self->Run();
    }

    void Run() {
        std::recursive_mutex* sync = config_.AutomaticSerialization ? SerializationLock() : nullptr;
        // The mutex is held across the client's callback, so it is recursive: the same thread can
        // take it again from inside.
        if (sync) sync->lock();
        config_.EvtTimerFunc(HandleAs<WDFTIMER>());
        if (sync) sync->unlock();
    }

    WDF_TIMER_CONFIG config_;
    KTIMER timer_{};
    KDPC dpc_{};
};

}  // namespace

// Also used by WdfWorkItemCreate. Null attributes count as having no parent and are refused.
NTSTATUS CheckDeviceParent(const WDF_OBJECT_ATTRIBUTES* attributes, const char* function) {
    Object* parent = attributes ? Lookup(attributes->ParentObject) : nullptr;
    if (parent == nullptr || parent->OwningDevice() == nullptr) {
        Note("%s: attributes must name a ParentObject that is (or belongs to) a device", function);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

}  // namespace fx

NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes, WDFTIMER* timer) {
    // KeSetTimerEx takes the period as a signed LONG, so values from 0x80000000 up would turn
    // negative and are refused here.
    if (config == nullptr || config->Size != sizeof(WDF_TIMER_CONFIG) || config->EvtTimerFunc == nullptr ||
        timer == nullptr || static_cast<LONG>(config->Period) < 0) {
        fx::Note("WdfTimerCreate: needs a config of the right Size with EvtTimerFunc and a valid period");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = fx::CheckDeviceParent(attributes, "WdfTimerCreate");
    if (!NT_SUCCESS(status)) return status;
    auto* t = fx::Create<fx::Timer>(attributes, nullptr, &status, "WdfTimerCreate", *config);
    if (t == nullptr) return status;
    *timer = t->HandleAs<WDFTIMER>();
    return STATUS_SUCCESS;
}

BOOLEAN WdfTimerStart(WDFTIMER timer, LONGLONG dueTime) {
    if (!fx::AtMostDispatch("WdfTimerStart")) return FALSE;
    auto* t = fx::Get<fx::Timer>(timer, "WdfTimerStart");
    return t ? t->Start(dueTime) : FALSE;
}

BOOLEAN WdfTimerStop(WDFTIMER timer, BOOLEAN wait) {
    auto* t = fx::Get<fx::Timer>(timer, "WdfTimerStop");
    if (t == nullptr) return FALSE;
    // Waiting could block, which is not allowed above PASSIVE_LEVEL. The fault is reported and the
    // timer is still cancelled, just without the wait.
    if (wait && KeGetCurrentIrql() != PASSIVE_LEVEL) {
        fx::Fault("WdfTimerStop: waiting at IRQL %u", KeGetCurrentIrql());
        wait = FALSE;
    }
    return t->Stop(wait);
}

WDFOBJECT WdfTimerGetParentObject(WDFTIMER timer) {
    auto* t = fx::Get<fx::Timer>(timer, "WdfTimerGetParentObject");
    return t && t->Parent() ? t->Parent()->Handle() : nullptr;
}
