// The framework's worker threads: work items, passive-level timers and
// deferred queue delivery run here at PASSIVE_LEVEL. The pool grows when
// every thread is busy, so one work item may wait for another.
#pragma once

#include <functional>

namespace fx::worker {

// `owner` names the object the work belongs to, for Cancel and Flush.
void Post(const void* owner, std::function<void()> work);
// Drops the owner's queued work and waits for its running work (except the
// calling thread's own, when work deletes its owner).
void Cancel(const void* owner);
// Waits until the owner's queued and running work is done (except the
// calling thread's own).
void Flush(const void* owner);

}  // namespace fx::worker
