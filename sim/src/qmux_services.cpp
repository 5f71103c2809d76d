#include <sim/qmux_services.h>

#include "sim_trace.h"

namespace sim {

QmuxServices::QmuxServices() : location_(std::make_shared<LocService>(device_)) {
    device_.AddService(location_, false);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Callback\\MhiExecEnvNotification");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    if (NT_SUCCESS(ExCreateCallback(&callbackObject_, &attributes, TRUE, TRUE)))
        registration_ = ExRegisterCallback(callbackObject_, OnExecEnv, this);
    if (registration_ == nullptr)
        detail::Trace(TRACE_LEVEL_ERROR, "QMUX: cannot follow the modem's execution environment");
}

QmuxServices::~QmuxServices() {
    if (registration_ != nullptr) ExUnregisterCallback(registration_);
    if (callbackObject_ != nullptr) ObDereferenceObject(callbackObject_);
}

void QmuxServices::OnExecEnv(PVOID context, PVOID argument1, PVOID) {
    auto* self = static_cast<QmuxServices*>(context);
    const auto ee = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(argument1));
    const std::uint32_t id = LocService::kServiceId;
    if (ee == kMissionMode && !self->device_.IsUp(id)) {
        self->device_.ServiceUp(id);
        ++self->ups_;
        detail::Trace(TRACE_LEVEL_INFORMATION, "QMUX: location service up (mission mode)");
    } else if (ee != kMissionMode && self->device_.IsUp(id)) {
        self->device_.ServiceExit(id);
        ++self->exits_;
        detail::Trace(TRACE_LEVEL_INFORMATION, "QMUX: location service exits (environment %u)", ee);
    }
}

}  // namespace sim
