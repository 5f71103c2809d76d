/*
 * Moves the blocking idle wait to a thread of its own, so that the caller can give up at the
 * deadline while the heap-held event and thread live on until the destructor joins them.
 */
#include "pnp_idle.h"

#include <plat/clock.h>
#include <plat/pnp.h>

namespace modemhost {

PnpIdle::~PnpIdle() {
    for (auto& waiter : waiters_) waiter->thread.join();
}

bool PnpIdle::WaitUntil(std::int64_t deadline) {
    auto waiter = std::make_unique<Waiter>();
    KeInitializeEvent(&waiter->idle, NotificationEvent, FALSE);
    waiter->thread = std::thread([event = &waiter->idle] {
        plat::pnp::WaitIdle();
        KeSetEvent(event, 0, FALSE);
    });
    LARGE_INTEGER timeout;
    // A negative timeout is relative; a deadline already past gives 0, which only tests the event.
    timeout.QuadPart = -std::max<std::int64_t>(deadline - plat::clock::Uptime(), 0);
    const bool idle = KeWaitForSingleObject(&waiter->idle, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
    waiters_.push_back(std::move(waiter));
    return idle;
}

}  // namespace modemhost
