// The process's thread pool: work items, one-shot waits and the stand-in's
// own deferred work. Threads are added whenever every thread is busy, since
// callbacks may block on work that other callbacks deliver.
#include "win32.h"

#include <plat/clock.h>
#include <plat/ring_queue.h>
#include <plat/threads.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace plat::win32 {
namespace {

constexpr std::size_t kMaxThreads = 256;

// A wait or work object: its callback and its callback counts (guarded by
// the pool lock).
struct Owner {
    virtual ~Owner() = default;
    // Its callback, for a wait with how the wait ended.
    virtual void Call(TP_WAIT_RESULT result) = 0;
    std::size_t queued = 0;
    std::size_t running = 0;
};

class Pool {
public:
    // The stand-in's own work.
    void Post(std::function<void()> fn) { Queue({nullptr, std::move(fn), 0}); }
    // An object's callback: queued without an allocation once the queue has room.
    void Post(std::shared_ptr<Owner> owner, TP_WAIT_RESULT result) { Queue({std::move(owner), nullptr, result}); }

    // Drops the owner's queued callbacks (when asked) and waits for the rest.
    void Drain(Owner* owner, bool cancelPending, const char* who);

private:
    struct Item {
        std::shared_ptr<Owner> owner;  // its callback, or
        std::function<void()> fn;      // the stand-in's own
        TP_WAIT_RESULT result = 0;
    };

    void Queue(Item item) {
        std::lock_guard lock(lock_);
        if (item.owner) ++item.owner->queued;
        queue_.push_back(std::move(item));
        if (queue_.size() > idle_ && threads_ < kMaxThreads) {
            ++threads_;
            plat::threads::Start([this] { Worker(); });
        } else {
            work_.notify_one();
        }
    }

    void Worker();

    static thread_local Owner* current;  // whose callback this thread runs

    std::mutex lock_;
    std::condition_variable work_;
    std::condition_variable drained_;
    plat::RingQueue<Item> queue_;  // room kept: a callback queued in steady use allocates nothing
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
};

void Pool::Drain(Owner* owner, bool cancelPending, const char* who) {
    std::vector<Item> dropped;  // destroyed after the lock is released
    std::unique_lock lock(lock_);
    if (cancelPending) {
        queue_.remove_if([&](Item& item) {
            if (item.owner.get() != owner) return false;
            dropped.push_back(std::move(item));
            return true;
        });
        owner->queued = 0;
    }
    if (current == owner) {
        Fault("%s from the object's own callback would never return", who);
        return;
    }
    drained_.wait(lock, [&] { return owner->queued == 0 && owner->running == 0; });
}

void Pool::Worker() {
    for (;;) {
        Item item;
        {
            std::unique_lock lock(lock_);
            ++idle_;
            work_.wait(lock, [&] { return !queue_.empty(); });
            --idle_;
            item = queue_.take_front();
            if (item.owner) {
                --item.owner->queued;
                ++item.owner->running;
            }
        }
        current = item.owner.get();
        if (item.fn) item.fn();
        else item.owner->Call(item.result);
        item.fn = nullptr;  // what the callback captured goes outside the lock
        current = nullptr;
        {
            std::lock_guard lock(lock_);
            if (item.owner) --item.owner->running;
            drained_.notify_all();
        }
    }  // the item's owner reference, too
}

thread_local Owner* Pool::current = nullptr;

Pool& P() {
    static auto* pool = new Pool;  // its threads live as long as the process
    return *pool;
}

// Handed to every callback; nothing takes it back.
TP_CALLBACK_INSTANCE* Instance() {
    static char instance;
    return reinterpret_cast<TP_CALLBACK_INSTANCE*>(&instance);
}

}  // namespace

void Post(std::function<void()> fn) { P().Post(std::move(fn)); }

}  // namespace plat::win32

using namespace plat::win32;

// ------------------------------------------------------------------- waits

// One wait object: its own waiter thread blocks on {control, target} while
// armed; a satisfied or timed-out arming queues one callback and disarms.
struct TP_WAIT : Owner, std::enable_shared_from_this<TP_WAIT> {
    PTP_WAIT_CALLBACK callback = nullptr;
    PVOID context = nullptr;

    std::mutex lock;
    std::condition_variable changed;
    KEVENT control;  // wakes the waiter to re-read the arming
    ObjectPtr target;
    bool hasDeadline = false;
    LONGLONG deadline = 0;  // platform system time
    std::uint64_t generation = 0;
    bool closing = false;
    bool waiterDone = false;
    std::shared_ptr<TP_WAIT> self;  // the creator's reference, dropped at close

    void Call(TP_WAIT_RESULT result) override { callback(Instance(), context, this, result); }

    void Rearm(ObjectPtr object, const FILETIME* timeout) {
        {
            std::lock_guard l(lock);
            ++generation;
            target = std::move(object);
            hasDeadline = target && timeout;
            if (hasDeadline) {
                const auto v = static_cast<LONGLONG>((static_cast<ULONGLONG>(timeout->dwHighDateTime) << 32) |
                                                     timeout->dwLowDateTime);
                deadline = v < 0 ? plat::clock::Now() - v : v;
            }
        }
        KeSetEvent(&control, 0, FALSE);
        changed.notify_all();
    }

    void Close() {
        {
            std::lock_guard l(lock);
            ++generation;
            target.reset();
            closing = true;
        }
        KeSetEvent(&control, 0, FALSE);
        changed.notify_all();
        {
            // The waiter's thread is ending once it has seen the close: nothing of the wait runs
            // on it after this returns, and an exit that follows finds it joined.
            std::unique_lock l(lock);
            changed.wait(l, [&] { return waiterDone; });
        }
        self.reset();  // the waiter thread and queued callbacks hold their own references
    }

    void Waiter() {
        std::unique_lock l(lock);
        for (;;) {
            changed.wait(l, [&] { return target || closing; });
            if (closing) {
                waiterDone = true;
                changed.notify_all();
                return;
            }
            const ObjectPtr object = target;
            const std::uint64_t armed = generation;
            LARGE_INTEGER due;
            due.QuadPart = deadline;
            const bool timed = hasDeadline;
            l.unlock();
            PVOID objects[2] = {&control, object->Waitable()};  // control first: a re-arm wins a tie
            const NTSTATUS status =
                KeWaitForMultipleObjects(2, objects, WaitAny, Executive, UserMode, FALSE, timed ? &due : nullptr, nullptr);
            l.lock();
            if (status == STATUS_WAIT_0) continue;
            if (generation != armed) {
                GiveBack(*object, status);
                continue;
            }
            target.reset();
            const TP_WAIT_RESULT result = status == STATUS_TIMEOUT ? WAIT_TIMEOUT : WAIT_OBJECT_0;
            // Queued under the wait's lock, so a disarm that follows cannot miss it.
            P().Post(shared_from_this(), result);
        }
    }

    // The arming changed while the waiter consumed an auto-reset event's
    // signal: the new arming (or nobody) should see it, so it is put back.
    static void GiveBack(Object& object, NTSTATUS status) {
        auto* event = dynamic_cast<Event*>(&object);
        if (status == STATUS_WAIT_0 + 1 && event && !event->ManualReset()) event->Set();
    }
};

PTP_WAIT WINAPI CreateThreadpoolWait(PTP_WAIT_CALLBACK callback, PVOID context, PTP_CALLBACK_ENVIRON) {
    if (!callback) {
        Note("CreateThreadpoolWait: NULL callback");
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto wait = std::make_shared<TP_WAIT>();
    wait->callback = callback;
    wait->context = context;
    KeInitializeEvent(&wait->control, SynchronizationEvent, FALSE);
    wait->self = wait;
    try {
        plat::threads::Start([wait] { wait->Waiter(); });
    } catch (const std::system_error& e) {
        Note("CreateThreadpoolWait: %s", e.what());
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return wait.get();
}

void WINAPI SetThreadpoolWait(PTP_WAIT wait, HANDLE h, PFILETIME timeout) {
    if (!wait) {
        Note("SetThreadpoolWait: NULL wait");
        return;
    }
    ObjectPtr object;
    if (h) {
        object = Lookup(h);
        if (!object || !object->Waitable()) {
            Note("SetThreadpoolWait(%p): not a waitable handle; the wait is disarmed", h);
            object.reset();
        }
    }
    wait->Rearm(std::move(object), timeout);
}

void WINAPI WaitForThreadpoolWaitCallbacks(PTP_WAIT wait, BOOL cancelPending) {
    if (!wait) {
        Note("WaitForThreadpoolWaitCallbacks: NULL wait");
        return;
    }
    P().Drain(wait, cancelPending, "WaitForThreadpoolWaitCallbacks");
}

void WINAPI CloseThreadpoolWait(PTP_WAIT wait) {
    if (!wait) {
        Note("CloseThreadpoolWait: NULL wait");
        return;
    }
    wait->Close();
}

// -------------------------------------------------------------- work items

struct TP_WORK : Owner, std::enable_shared_from_this<TP_WORK> {
    PTP_WORK_CALLBACK callback = nullptr;
    PVOID context = nullptr;
    std::shared_ptr<TP_WORK> self;  // the creator's reference, dropped at close

    void Call(TP_WAIT_RESULT) override { callback(Instance(), context, this); }
};

PTP_WORK WINAPI CreateThreadpoolWork(PTP_WORK_CALLBACK callback, PVOID context, PTP_CALLBACK_ENVIRON) {
    if (!callback) {
        Note("CreateThreadpoolWork: NULL callback");
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto work = std::make_shared<TP_WORK>();
    work->callback = callback;
    work->context = context;
    work->self = work;
    return work.get();
}

void WINAPI SubmitThreadpoolWork(PTP_WORK work) {
    if (!work) {
        Note("SubmitThreadpoolWork: NULL work");
        return;
    }
    P().Post(work->shared_from_this(), TP_WAIT_RESULT{});
}

void WINAPI WaitForThreadpoolWorkCallbacks(PTP_WORK work, BOOL cancelPending) {
    if (!work) {
        Note("WaitForThreadpoolWorkCallbacks: NULL work");
        return;
    }
    P().Drain(work, cancelPending, "WaitForThreadpoolWorkCallbacks");
}

void WINAPI CloseThreadpoolWork(PTP_WORK work) {
    if (!work) {
        Note("CloseThreadpoolWork: NULL work");
        return;
    }
    work->self.reset();  // queued and running callbacks keep it until they return
}

BOOL WINAPI TrySubmitThreadpoolCallback(PTP_SIMPLE_CALLBACK callback, PVOID context, PTP_CALLBACK_ENVIRON) {
    if (!callback) {
        Note("TrySubmitThreadpoolCallback: NULL callback");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Post([callback, context] { callback(Instance(), context); });
    return TRUE;
}
