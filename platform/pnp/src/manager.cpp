// The PnP thread: operations run one at a time in the order queued; the
// timeline subscribers hear about them on that thread.
#include "manager.h"

#include "../../nt/src/irql.h"

#include <plat/threads.h>
#include <plat/trace.h>
#include <wpp/trace.h>

#include <condition_variable>
#include <deque>
#include <thread>

namespace plat::pnp {
namespace {

// Runs queued operations on one thread and passes events to subscribers. Enqueue starts the thread
// with the first operation; Run then takes from ops, and from idleOps only when ops is empty.
// WaitIdle and RunOnPnpThread let other threads wait for that work, and both check for the PnP
// thread first, where waiting would block on itself. The queue and the subscriber table have
// separate locks, and operations run with the queue lock released, so they can post more work.
struct Worker {
    std::mutex lock;
    std::condition_variable work;
    std::condition_variable idle;
    std::deque<std::function<void()>> ops;
    std::deque<std::function<void()>> idleOps;  // run only while `ops` is empty
    // An operation being run is in neither queue, so WaitIdle needs this flag to see it.
    bool busy = false;
    bool started = false;
    std::thread::id thread;
};
Worker& W() {
    static Worker* w = new Worker;  // the PnP thread runs until the process ends
    return *w;
}

// Callbacks run under the lock, so that after Unsubscribe returns the callback
// is not running (recursive: a callback may subscribe or unsubscribe).
struct Subscribers {
    std::recursive_mutex lock;
    int next = 1;
    std::map<int, std::function<void(const Event&)>> callbacks;
};
Subscribers& S() {
    static Subscribers* s = new Subscribers;
    return *s;
}

void Run() {
    Worker& w = W();
    std::unique_lock<std::mutex> lock(w.lock);
    w.thread = std::this_thread::get_id();
    for (;;) {
        w.work.wait(lock, [&] { return !w.ops.empty() || !w.idleOps.empty(); });
        // Chosen afresh for each operation, so work posted during one idle operation runs before
        // the next idle one.
        auto& queue = w.ops.empty() ? w.idleOps : w.ops;
        std::function<void()> op = std::move(queue.front());
        queue.pop_front();
        w.busy = true;
        lock.unlock();
        op();
        plat::nt::CheckReturnState(PASSIVE_LEVEL, "PnP or power callback");
        // Destroys the captures while the lock is free and busy is still set: their destructors
        // may post, and WaitIdle does not return before they are done.
        op = nullptr;
        lock.lock();
        w.busy = false;
        if (w.ops.empty() && w.idleOps.empty()) w.idle.notify_all();
    }
}

enum class Place { Back, Front, WhenIdle };

void Enqueue(std::function<void()> op, Place place) {
    Worker& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    // Tested and set under the lock, so concurrent first callers start one thread. Run needs the
    // same lock and finds the operation queued once it gets it.
    if (!w.started) {
        w.started = true;
        plat::threads::Start(Run);
    }
    // Goes ahead of waiting operations but does not interrupt the running one. Two fronted in a
    // row run in reverse: A then B gives B, A.
    if (place == Place::Front) w.ops.push_front(std::move(op));
    else if (place == Place::Back) w.ops.push_back(std::move(op));
    else w.idleOps.push_back(std::move(op));
    w.work.notify_one();
}

const char* KindName(EventKind kind) {
    switch (kind) {
    case EventKind::NodeCreated: return "NodeCreated";
    case EventKind::DriverLoaded: return "DriverLoaded";
    case EventKind::DriverUnloaded: return "DriverUnloaded";
    case EventKind::AddDevice: return "AddDevice";
    case EventKind::Started: return "Started";
    case EventKind::StartFailed: return "StartFailed";
    case EventKind::PowerUp: return "PowerUp";
    case EventKind::PowerDown: return "PowerDown";
    case EventKind::SurpriseRemoved: return "SurpriseRemoved";
    case EventKind::Removed: return "Removed";
    case EventKind::ReenumerationRequested: return "ReenumerationRequested";
    case EventKind::Note: return "Note";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

}  // namespace

Manager& M() {
    static Manager* m = new Manager;  // nodes stay valid for late callers until Shutdown
    return *m;
}

void Post(std::function<void()> op) { Enqueue(std::move(op), Place::Back); }
void PostFront(std::function<void()> op) { Enqueue(std::move(op), Place::Front); }
void PostWhenIdle(std::function<void()> op) { Enqueue(std::move(op), Place::WhenIdle); }

std::string StatusText(NTSTATUS status) { return PlatStatusName(status); }

void Emit(EventKind kind, const Node* node, const std::string& driver, const std::string& detail) {
    // Callbacks run on the calling thread before Emit returns. A null node gives an empty path.
    Event e{kind, node ? node->Path() : std::string(), driver, detail};
    plat::trace::Write("PnP", TRACE_LEVEL_INFORMATION, 0,
                       std::string(KindName(kind)) + " " + e.node + (driver.empty() ? "" : " [" + driver + "]") +
                           (detail.empty() ? "" : " " + detail));
    std::lock_guard<std::recursive_mutex> g(S().lock);
    auto callbacks = S().callbacks;  // a callback may change the map
    for (auto& [token, callback] : callbacks) callback(e);
}

void WaitIdle() {
    // The operation making this call keeps busy true, so waiting here would never end.
    if (OnPnpThread()) {
        plat::trace::Write("PnP", TRACE_LEVEL_WARNING, 0, "WaitIdle on the PnP thread returns at once");
        return;
    }
    Worker& w = W();
    std::unique_lock<std::mutex> lock(w.lock);
    w.idle.wait(lock, [&] { return w.ops.empty() && w.idleOps.empty() && !w.busy; });
}

int Subscribe(std::function<void(const Event&)> onEvent) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    // Tokens count up from 1 and are not handed out again after Unsubscribe.
    int token = S().next++;
    S().callbacks[token] = std::move(onEvent);
    return token;
}

void Unsubscribe(int token) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    S().callbacks.erase(token);
}

}  // namespace plat::pnp

bool plat::pnp::OnPnpThread() {
    // Takes the queue lock, which is not recursive, so callers must not hold it.
    auto& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    return w.started && w.thread == std::this_thread::get_id();
}

void plat::pnp::RunOnPnpThread(const std::function<void()>& op) {
    // Posting and waiting from the PnP thread would block the thread that has to run op.
    if (OnPnpThread()) {
        op();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Capturing locals by reference works because this function does not return until done is set.
    // The caller must not hold a lock that op or an operation queued before it needs.
    Post([&] {
        op();
        std::lock_guard<std::mutex> g(m);
        done = true;
        // Notified with m held, so the waiter cannot return and destroy cv and m while they are
        // still in use here.
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
}
