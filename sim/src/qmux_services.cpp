/*
 * Ties the QMUX services of one simulated device to the modem's execution environment. The
 * constructor adds five services to device_ and registers OnExecEnv on a named kernel callback
 * object. Each notification then brings the services up on mission mode or takes them down on
 * another environment, and ups_ and exits_ count those changes.
 */
#include <sim/qmux_services.h>

#include "sim_trace.h"

namespace sim {

QmuxServices::QmuxServices(std::string path, unsigned clientIdsPerService)
    : device_(std::move(path), clientIdsPerService),
      location_(std::make_shared<LocService>(device_)),
      dms_(std::make_shared<DmsService>(device_)),
      dsd_(std::make_shared<DsdService>(device_)),
      nas_(std::make_shared<NasService>(device_)),
      coex_(std::make_shared<CoexService>(device_)) {
    device_.AddService(location_, false);
    device_.AddService(dms_, false);
    device_.AddService(dsd_, false);
    device_.AddService(nas_, false);
    device_.AddService(coex_, false);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Callback\\MhiExecEnvNotification");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    if (NT_SUCCESS(ExCreateCallback(&callbackObject_, &attributes, TRUE, TRUE)))
        registration_ = ExRegisterCallback(callbackObject_, OnExecEnv, this);
    if (registration_ == nullptr)
        detail::Trace(TRACE_LEVEL_ERROR, "QMUX: cannot follow the modem's execution environment");
}

QmuxServices::~QmuxServices() {
    // Unregistering comes first: OnExecEnv holds a raw pointer to this object, and the callback
    // object must outlive its registration.
    if (registration_ != nullptr) ExUnregisterCallback(registration_);
    if (callbackObject_ != nullptr) ObDereferenceObject(callbackObject_);
}

void QmuxServices::OnExecEnv(PVOID context, PVOID argument1, PVOID) {
    auto* self = static_cast<QmuxServices*>(context);
    const auto ee = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(argument1));
    const std::uint32_t ids[] = {LocService::kServiceId, DmsService::kServiceId, DsdService::kServiceId,
                                 NasService::kServiceId, CoexService::kServiceId};
    // The first service stands for all five, since they go up and down together. A repeated
    // notification therefore matches neither branch and leaves the counters alone.
    const bool up = self->device_.IsUp(ids[0]);
    if (ee == kMissionMode && !up) {
        for (const std::uint32_t id : ids) self->device_.ServiceUp(id);
        ++self->ups_;
        detail::Trace(TRACE_LEVEL_INFORMATION, "QMUX: location, DMS, DSD, NAS and COEX services up (mission mode)");
    } else if (ee != kMissionMode && up) {
        for (const std::uint32_t id : ids)
            if (self->device_.IsUp(id)) self->device_.ServiceExit(id);
        ++self->exits_;
        detail::Trace(TRACE_LEVEL_INFORMATION, "QMUX: services exit (environment %u)", ee);
    }
}

}  // namespace sim
