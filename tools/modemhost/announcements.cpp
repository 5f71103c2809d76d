/*
 * Opens or creates a named kernel callback object, then passes each number notified on it to a
 * handler and keeps a copy in order of arrival.
 */
#include "announcements.h"

#include <mhi/mhibus.h>

namespace modemhost {

Announcements::Announcements(std::function<void(std::uint32_t)> heard) : heard_(std::move(heard)) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(MHI_EXEC_ENV_CALLBACK_NAME);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, nullptr, nullptr);
    if (NT_SUCCESS(ExCreateCallback(&object_, &attributes, TRUE, TRUE)))
        registration_ = ExRegisterCallback(object_, OnAnnouncement, this);
}

Announcements::~Announcements() {
    // Unregistering comes first and waits for a running callback, so no notification reaches a
    // half-destroyed object.
    if (registration_ != nullptr) ExUnregisterCallback(registration_);
    if (object_ != nullptr) ObDereferenceObject(object_);
}

std::vector<std::uint32_t> Announcements::Heard() const {
    std::lock_guard lock(mutex_);
    return values_;
}

void Announcements::OnAnnouncement(PVOID context, PVOID argument1, PVOID) {
    auto* self = static_cast<Announcements*>(context);
    const auto ee = static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(argument1));
    {
        std::lock_guard lock(self->mutex_);
        self->values_.push_back(ee);
    }
    // Called after the lock is released, so the handler may call Heard() without deadlocking.
    self->heard_(ee);
}

}  // namespace modemhost
