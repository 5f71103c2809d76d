// The simulated QMUX control device: client-id pools, per-client SDU queues,
// per-handle service-event queues and the fault knobs, behind one lock.
// Requests are completed with the lock held (the platform allows it); the
// services are called without it.
#include <sim/qmux_device.h>
#include <plat/ring_queue.h>

#include "sim_trace.h"

#include <nt/ntddk.h>
#include <plat/clock.h>
#include <plat/devices.h>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace sim {
namespace {

using plat::devices::Major;
using plat::devices::RequestPtr;

// Serves opens, reads, writes and I/O controls on a registered path, and carries messages between
// open handles and in-process service objects. A handle first gets a client id through an I/O
// control and may then write requests, which Forward hands to the service. What a service passes
// to Send is queued on the handle, and Pump pairs it with waiting reads. State keeps all this
// under one mutex; QmuxDevice registers it, sets its knobs and shuts it down. Delayed work runs on
// the Scheduler's thread, which is joined before the device lets go of the state.
constexpr std::size_t kMaxQueuedEvents = 64;  // per handle; the oldest go first
constexpr std::size_t kSpareSdus = 16;        // delivered SDU buffers kept for reuse

// Runs actions at platform-clock deadlines on one thread of its own.
class Scheduler {
public:
    Scheduler() {
        // The thread waits on this event, so it is initialised before the thread starts.
        KeInitializeEvent(&wake_, SynchronizationEvent, FALSE);
        thread_ = std::thread([this] { Run(); });
    }

    // Actions not yet started are dropped, and one already running is waited for. This must not
    // run on the scheduler's own thread, since join() would then wait for itself.
    ~Scheduler() {
        {
            std::lock_guard l(lock_);
            stop_ = true;
        }
        KeSetEvent(&wake_, 0, FALSE);
        thread_.join();
    }

    void After(std::int64_t ms, std::function<void()> action) {
        {
            std::lock_guard l(lock_);
            // Deadlines are absolute platform times in 100 ns units, so 5 ms adds 50000. Equal
            // deadlines run in the order they were added.
            items_.emplace(plat::clock::Now() + ms * 10000, std::move(action));
        }
        KeSetEvent(&wake_, 0, FALSE);
    }

private:
    // Alternates between running the earliest due action and sleeping until the next deadline, or
    // without a timeout when nothing is queued. After each wake it looks at stop_ and the queue
    // again, so a wake-up with nothing due does no harm.
    void Run() {
        pthread_setname_np(pthread_self(), "qmux-device");
        std::unique_lock l(lock_);
        while (!stop_) {
            if (!items_.empty() && items_.begin()->first <= plat::clock::Now()) {
                auto action = std::move(items_.begin()->second);
                items_.erase(items_.begin());
                // Actions take the state's lock, and code holding that lock calls After(), which
                // takes lock_. Keeping lock_ during the action would let the two threads block
                // each other.
                l.unlock();
                action();
                // Drops what the action captured, possibly the last reference to a request, before
                // lock_ is taken again.
                action = nullptr;
                l.lock();
                continue;
            }
            LARGE_INTEGER due;
            const bool timed = !items_.empty();
            // KeWaitForSingleObject takes a positive due time as absolute, so the deadline goes in
            // unchanged.
            if (timed) due.QuadPart = items_.begin()->first;
            // After() may set wake_ between this unlock and the wait. The event stays signalled
            // until a wait consumes it, so that wake-up is not lost.
            l.unlock();
            KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, timed ? &due : nullptr);
            l.lock();
        }
    }

    std::mutex lock_;
    KEVENT wake_;
    std::multimap<std::int64_t, std::function<void()>> items_;
    bool stop_ = false;
    std::thread thread_;
};

// Writes `data` into the request's output (cut to fit) and completes it;
// a cut answer completes with STATUS_BUFFER_OVERFLOW.
bool Finish(const RequestPtr& r, NTSTATUS status, std::span<const std::uint8_t> data = {}) {
    const auto out = r->Output();
    const std::size_t n = std::min(out.size(), data.size());
    if (n) std::memcpy(out.data(), data.data(), n);
    // Only a success status is changed; an error keeps its own code. With 10 bytes of data and a
    // 4-byte output, 4 bytes are copied and the request completes with STATUS_BUFFER_OVERFLOW and
    // a count of 4.
    if (NT_SUCCESS(status) && n < data.size()) status = STATUS_BUFFER_OVERFLOW;
    // False means the request was completed before, for instance by a cancel. Pump and PumpEvents
    // then keep the data for the next request.
    return r->Complete(status, n);
}

template <class T>
std::span<const std::uint8_t> Bytes(const T& value) {
    return {reinterpret_cast<const std::uint8_t*>(&value), sizeof value};
}

// The SDU header's length field and type, for a write to be one whole request.
bool IsRequestSdu(std::span<const std::uint8_t> sdu) {
    if (sdu.size() < qmux::kSduHeaderLength) return false;
    // Bytes 5 and 6 hold the length, low byte first, and it must match exactly what follows the
    // header: 5 bytes of TLVs need 05 00. Two SDUs in one write are therefore refused.
    const std::size_t tlvLength = sdu[5] | (sdu[6] << 8);
    return sdu[0] == qmux::QMI_SDU_REQUEST && tlvLength == sdu.size() - qmux::kSduHeaderLength;
}

}  // namespace

class QmuxDevice::State : public plat::devices::Device, public std::enable_shared_from_this<State> {
public:
    State(QmuxDevice* owner, unsigned idsPerService)
        : owner_(owner),
          idsPerService_(std::clamp(idsPerService, 1u, unsigned{qmux::kMaxClientId})),
          scheduler_(std::make_unique<Scheduler>()) {}

    NTSTATUS Open(const plat::devices::OpenParams& params, std::shared_ptr<plat::devices::File>* file) override;

    // One open handle; all its fields are guarded by the state's lock.
    class Handle : public plat::devices::File, public std::enable_shared_from_this<Handle> {
    public:
        explicit Handle(std::shared_ptr<State> state) : state(std::move(state)) {}
        void Dispatch(const RequestPtr& r) override { state->Dispatch(*this, r); }
        void Cleanup() override { state->Cleanup(*this); }

        const std::shared_ptr<State> state;
        // Set by Cleanup. A delayed response or an allocation still under way checks it before
        // using the handle.
        bool closed = false;
        // Set by Allocate and not cleared afterwards, so a handle gets one client id in its
        // lifetime and a new id needs a new open.
        bool bound = false;
        std::uint32_t serviceId = 0;
        std::uint8_t clientId = 0;
        std::uint64_t life = 0;  // the service's life the client id belongs to
        plat::RingQueue<std::vector<std::uint8_t>> sdus;  // room kept: a request and its answer allocate nothing here
        plat::RingQueue<RequestPtr> reads;
        std::deque<qmux::ServiceEvent> events;
        plat::RingQueue<RequestPtr> eventWaits;
        // Kept here so that Shutdown can complete them when their scheduled action no longer runs.
        std::vector<RequestPtr> held;  // delayed controls and writes
    };

    struct Service {
        std::shared_ptr<QmuxService> service;
        bool up = false;
        // 0 means the service has not been up yet, as the first life handed out is 1.
        std::uint64_t life = 0;  // new at every coming up
        // Raw pointers; Cleanup takes a handle's entry out when it closes. Entries survive the
        // service going down and up, so one can belong to an earlier life.
        std::map<std::uint8_t, Handle*> clients;
        std::int64_t responseDelayMs = 0;
        unsigned failVersions = 0;
        NTSTATUS failVersionStatus = STATUS_SUCCESS;
        unsigned failReads = 0;
        NTSTATUS failReadStatus = STATUS_SUCCESS;
    };

    void Dispatch(Handle& h, const RequestPtr& r);
    void Cleanup(Handle& h);
    void Shutdown();

    void AddService(std::shared_ptr<QmuxService> service, bool up);
    void SetUp(std::uint32_t serviceId, bool up, std::uint32_t event);
    void RemoveService(std::uint32_t serviceId);
    bool Send(std::uint32_t serviceId, std::uint8_t clientId, std::vector<std::uint8_t> sdu);
    unsigned Broadcast(std::uint32_t serviceId, const std::vector<std::uint8_t>& sdu);
    std::vector<std::uint8_t> SduBuffer();
    void After(std::int64_t ms, std::function<void()> action);
    // Lock held.
    void PumpReads(Handle& h) { Pump(h); }

    // QmuxDevice's query and knob methods take it directly too. It is not recursive, so methods
    // that lock it themselves, such as Send, must not be called with it held.
    mutable std::mutex lock;
    std::map<std::uint32_t, Service> services;
    std::set<Handle*> handles;
    // Negative completes on the calling thread. 0 or more goes through the scheduler, so even 0
    // makes the request pending.
    std::int64_t controlDelayMs = -1;
    std::int64_t writeDelayMs = -1;

private:
    void Read(Handle& h, const RequestPtr& r);
    void Write(Handle& h, const RequestPtr& r);
    void Control(Handle& h, const RequestPtr& r);
    bool Allocate(Handle& h, const RequestPtr& r, const qmux::ServiceRequest& in, std::unique_lock<std::mutex>& l);
    void QueryVersion(Handle& h, const RequestPtr& r, const qmux::ServiceRequest& in);
    void CompleteLater(Handle& h, const RequestPtr& r, NTSTATUS status, std::vector<std::uint8_t> data);
    void Forward(Handle& h, const RequestPtr& r, std::unique_lock<std::mutex>& l);
    void Deliver(Handle& h, std::vector<std::uint8_t> sdu);
    void Pump(Handle& h);
    void PumpEvents(Handle& h);
    void Announce(std::uint32_t event, std::uint32_t serviceId);
    // Calls into a service without the lock; Shutdown waits for these.
    template <class F>
    void CallService(std::unique_lock<std::mutex>& l, F&& call);
    Service* Find(std::uint32_t serviceId);

    QmuxDevice* owner_;  // NULL once the device is gone
    const unsigned idsPerService_;
    std::unique_ptr<Scheduler> scheduler_;
    std::uint64_t nextLife_ = 0;
    unsigned busy_ = 0;
    std::condition_variable idle_;
    std::vector<std::vector<std::uint8_t>> spareSdus_;  // delivered SDUs' buffers, for SduBuffer
};

using State = QmuxDevice::State;
using Handle = State::Handle;

NTSTATUS State::Open(const plat::devices::OpenParams& params, std::shared_ptr<plat::devices::File>* file) {
    if (!params.rest.empty()) {
        detail::Trace(TRACE_LEVEL_WARNING, "qmux: open of unknown sub-path \"%s\"", params.rest.c_str());
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto h = std::make_shared<Handle>(shared_from_this());
    std::lock_guard l(lock);
    // Open handles share the state and can keep it alive after Shutdown, so owner_ tells whether
    // the device still exists.
    if (!owner_) return STATUS_DEVICE_REMOVED;
    handles.insert(h.get());
    *file = std::move(h);
    return STATUS_SUCCESS;
}

State::Service* State::Find(std::uint32_t serviceId) {
    const auto it = services.find(serviceId);
    return it == services.end() ? nullptr : &it->second;
}

template <class F>
void State::CallService(std::unique_lock<std::mutex>& l, F&& call) {
    // Raised before the unlock, so Shutdown cannot see 0 while the call is under way. Whatever was
    // read from the state before the call may be stale after it.
    ++busy_;
    l.unlock();
    call();
    l.lock();
    if (--busy_ == 0) idle_.notify_all();
}

void State::After(std::int64_t ms, std::function<void()> action) {
    std::lock_guard l(lock);
    if (scheduler_) scheduler_->After(ms, std::move(action));
}

void State::Dispatch(Handle& h, const RequestPtr& r) {
    switch (r->major()) {
    case Major::Read: return Read(h, r);
    case Major::Write: return Write(h, r);
    case Major::DeviceControl: return Control(h, r);
    }
}

// ------------------------------------------------------------------ reads

void State::Read(Handle& h, const RequestPtr& r) {
    std::lock_guard l(lock);
    if (!owner_) {
        r->Complete(STATUS_DEVICE_REMOVED, 0);
        return;
    }
    if (!h.bound) {
        detail::Trace(TRACE_LEVEL_WARNING, "qmux: read on a handle without a client id");
        r->Complete(STATUS_INVALID_DEVICE_STATE, 0);
        return;
    }
    // Queued even when an SDU is ready, so that reads are served in arrival order.
    h.reads.push_back(r);
    Pump(h);
    if (!r->Completed()) r->MarkPending();  // still queued: only another thread completes it now
}

// Lock held. Failing reads (knob) first, then one queued SDU per waiting read.
void State::Pump(Handle& h) {
    Service* s = Find(h.serviceId);
    while (!h.reads.empty()) {
        // A copy, because pop_front below drops the queue's own reference.
        const RequestPtr r = h.reads.front();
        if (s && s->failReads > 0) {
            h.reads.pop_front();
            // A read that was already cancelled does not use up one of the failures.
            if (r->Complete(s->failReadStatus, 0)) --s->failReads;
            continue;
        }
        if (h.sdus.empty()) return;
        h.reads.pop_front();
        if (!Finish(r, STATUS_SUCCESS, h.sdus.front())) continue;  // cancelled meanwhile: the SDU waits on
        // The part that did not fit is lost: a 100-byte SDU read into 64 bytes leaves nothing of
        // the other 36 for the next read. The size is needed here, so this comes before the buffer
        // is moved out.
        if (h.sdus.front().size() > r->Output().size())
            detail::Trace(TRACE_LEVEL_WARNING, "qmux: client %u got a %zu-byte SDU cut to %zu bytes", h.clientId,
                          h.sdus.front().size(), r->Output().size());
        if (spareSdus_.size() < kSpareSdus) spareSdus_.push_back(std::move(h.sdus.front()));
        h.sdus.pop_front();
    }
}

void State::Deliver(Handle& h, std::vector<std::uint8_t> sdu) {
    h.sdus.push_back(std::move(sdu));
    Pump(h);
}

// Queues the SDU on the handle that holds the id, or returns false when there is none. A service
// can call this from OnRequest because CallService has let the lock go.
bool State::Send(std::uint32_t serviceId, std::uint8_t clientId, std::vector<std::uint8_t> sdu) {
    std::lock_guard l(lock);
    Service* s = Find(serviceId);
    Handle* client = nullptr;
    if (s)
        if (const auto it = s->clients.find(clientId); it != s->clients.end()) client = it->second;
    if (!client) {
        detail::Trace(TRACE_LEVEL_WARNING, "qmux: service 0x%x has no client %u", serviceId, clientId);
        return false;
    }
    Handle& h = *client;
    // Only responses are held back, so an indication sent later can overtake one. The true
    // returned below means accepted, not yet read.
    if (s->responseDelayMs > 0 && !sdu.empty() && sdu[0] == qmux::QMI_SDU_RESPONSE && scheduler_) {
        // The weak reference keeps a pending response from holding the handle alive. The raw
        // `this` stays valid because Shutdown joins the scheduler before the device lets go of the
        // state.
        scheduler_->After(s->responseDelayMs, [this, weak = h.weak_from_this(), sdu = std::move(sdu)]() mutable {
            // Declared before the guard, so if this turns out to be the last reference, the handle
            // is destroyed after the unlock.
            const auto handle = weak.lock();
            std::lock_guard l(lock);
            if (handle && !handle->closed && owner_) Deliver(*handle, std::move(sdu));
        });
        return true;
    }
    Deliver(h, std::move(sdu));
    return true;
}

// Returns an empty buffer that still has the capacity of a delivered SDU, or a plain empty vector
// when none is spare. A buffer sent through Send can come back to the spares once it has been
// read.
std::vector<std::uint8_t> State::SduBuffer() {
    std::lock_guard l(lock);
    if (spareSdus_.empty()) return {};
    std::vector<std::uint8_t> buffer = std::move(spareSdus_.back());
    spareSdus_.pop_back();
    buffer.clear();
    return buffer;
}

unsigned State::Broadcast(std::uint32_t serviceId, const std::vector<std::uint8_t>& sdu) {
    // The ids are collected first because Send takes the lock itself. A client that closes in
    // between makes Send return false and is not counted.
    std::vector<std::uint8_t> ids;
    {
        std::lock_guard l(lock);
        if (Service* s = Find(serviceId))
            for (const auto& [id, h] : s->clients) ids.push_back(id);
    }
    unsigned sent = 0;
    for (const auto id : ids) sent += Send(serviceId, id, sdu) ? 1 : 0;
    return sent;
}

// ----------------------------------------------------------------- writes

void State::Write(Handle& h, const RequestPtr& r) {
    std::unique_lock l(lock);
    if (!owner_) {
        r->Complete(STATUS_DEVICE_REMOVED, 0);
        return;
    }
    if (!h.bound) {
        detail::Trace(TRACE_LEVEL_WARNING, "qmux: write on a handle without a client id");
        r->Complete(STATUS_INVALID_DEVICE_STATE, 0);
        return;
    }
    if (!IsRequestSdu(r->Input())) {
        detail::Trace(TRACE_LEVEL_WARNING, "qmux: client %u wrote %zu bytes that are not one request SDU", h.clientId,
                      r->Input().size());
        r->Complete(STATUS_INVALID_PARAMETER, 0);
        return;
    }
    const Service* s = Find(h.serviceId);
    // The life check catches a restart: an id given in life 1 is refused in life 2. As the handle
    // stays bound, the client has to open a new one.
    if (!s || !s->up || s->life != h.life) {
        detail::Trace(TRACE_LEVEL_WARNING, "qmux: client %u of service 0x%x writes to a service that %s", h.clientId,
                      h.serviceId, s && s->up ? "restarted since" : "is down");
        r->Complete(STATUS_DEVICE_NOT_READY, 0);
        return;
    }
    // Without a delay the service's OnRequest runs on the writer's own thread.
    if (writeDelayMs < 0) {
        Forward(h, r, l);
        return;
    }
    h.held.push_back(r);
    // The action below needs the lock held here, so it cannot complete the write before it is
    // marked pending.
    r->MarkPending();
    scheduler_->After(writeDelayMs, [this, weak = h.weak_from_this(), r] {
        const auto handle = weak.lock();
        std::unique_lock l(lock);
        if (handle && owner_) Forward(*handle, r, l);
    });
}

// Lock held: completes the write and hands the request to its service.
void State::Forward(Handle& h, const RequestPtr& r, std::unique_lock<std::mutex>& l) {
    if (!r->Complete(STATUS_SUCCESS, r->Input().size())) return;  // cancelled: the service never sees it
    // Checked again because the service may have gone down or restarted during a write delay. The
    // write has already succeeded by then, and the request is dropped without an answer.
    const Service* s = Find(h.serviceId);
    if (!s || !s->up || s->life != h.life) return;
    // Copies for use without the lock. The shared_ptr keeps the service alive if it is removed or
    // replaced during the call; owner_ may be cleared meanwhile, but Shutdown waits for the call
    // to end.
    auto service = s->service;
    QmuxDevice* owner = owner_;
    const std::uint8_t id = h.clientId;
    CallService(l, [&] { service->OnRequest(*owner, id, r->Input()); });
}

// ---------------------------------------------------------- I/O controls

void State::Control(Handle& h, const RequestPtr& r) {
    std::unique_lock l(lock);
    if (!owner_) {
        r->Complete(STATUS_DEVICE_REMOVED, 0);
        return;
    }
    const ULONG code = r->IoControlCode();
    if (code == qmux::IOCTL_QMUX_WAIT_SERVICE_EVENT) {
        // Checked on arrival, so that PumpEvents can hand over whole events. No client id is
        // needed for this wait.
        if (r->Output().size() < sizeof(qmux::ServiceEvent)) {
            detail::Trace(TRACE_LEVEL_WARNING, "qmux: service-event wait with a %zu-byte output", r->Output().size());
            r->Complete(STATUS_BUFFER_TOO_SMALL, 0);
            return;
        }
        h.eventWaits.push_back(r);
        PumpEvents(h);
        if (!r->Completed()) r->MarkPending();
        return;
    }
    if (code != qmux::IOCTL_QMUX_ALLOCATE_CLIENT_ID && code != qmux::IOCTL_QMUX_QUERY_SERVICE_VERSION) {
        detail::Trace(TRACE_LEVEL_WARNING, "qmux: unknown I/O control 0x%x", code);
        r->Complete(STATUS_INVALID_DEVICE_REQUEST, 0);
        return;
    }
    qmux::ServiceRequest in{};
    // A longer input is accepted and its tail ignored.
    if (r->Input().size() < sizeof in) {
        detail::Trace(TRACE_LEVEL_WARNING, "qmux: I/O control 0x%x with a %zu-byte input", code, r->Input().size());
        r->Complete(STATUS_INVALID_PARAMETER, 0);
        return;
    }
    std::memcpy(&in, r->Input().data(), sizeof in);
    if (in.instance != 0) {
        detail::Trace(TRACE_LEVEL_WARNING, "qmux: I/O control 0x%x for instance %u", code, in.instance);
        r->Complete(STATUS_INVALID_PARAMETER, 0);
        return;
    }
    if (code == qmux::IOCTL_QMUX_QUERY_SERVICE_VERSION) {
        QueryVersion(h, r, in);
    } else if (Allocate(h, r, in, l)) {
        // Allocate has just bound the handle and the lock is still held, so Find cannot return
        // NULL here.
        auto service = Find(h.serviceId)->service;
        const std::uint8_t id = h.clientId;
        // With a control delay the service hears of the client before the caller gets its id;
        // without one the request is already complete.
        CallService(l, [&] { service->OnClientAllocated(id); });
    }
}

// Lock held. Completes at once or after the control delay (knob).
void State::CompleteLater(Handle& h, const RequestPtr& r, NTSTATUS status, std::vector<std::uint8_t> data) {
    if (controlDelayMs < 0) {
        Finish(r, status, data);
        return;
    }
    // scheduler_ is still set here: the callers saw owner_ set, and if the lock was let go since,
    // Shutdown is still waiting for it.
    h.held.push_back(r);
    r->MarkPending();
    // This action does not take the state's lock and may run at once, which is why the request is
    // marked pending first.
    scheduler_->After(controlDelayMs, [r, status, data = std::move(data)] { Finish(r, status, data); });
}

// Lock held. True when the handle got a client id.
bool State::Allocate(Handle& h, const RequestPtr& r, const qmux::ServiceRequest& in, std::unique_lock<std::mutex>& l) {
    if (r->Output().empty()) {
        detail::Trace(TRACE_LEVEL_WARNING, "qmux: client-id request without room for the id");
        r->Complete(STATUS_BUFFER_TOO_SMALL, 0);
        return false;
    }
    if (h.bound) {
        detail::Trace(TRACE_LEVEL_WARNING, "qmux: handle already holds client %u of service 0x%x", h.clientId,
                      h.serviceId);
        r->Complete(STATUS_INVALID_DEVICE_STATE, 0);
        return false;
    }
    Service* s = Find(in.serviceId);
    // Stands unless a branch below replaces it; the last value is what an exhausted pool reports.
    NTSTATUS status = !s ? STATUS_NOT_FOUND : !s->up ? STATUS_DEVICE_NOT_READY : STATUS_INSUFFICIENT_RESOURCES;
    std::uint8_t id = 0;
    if (s && s->up && s->service->GivesClientIds()) {
        auto service = s->service;
        // While the lock is free the service may be removed, replaced or brought down, and the
        // handle may close or be bound by another request. All of that is checked below before the
        // id is used.
        CallService(l, [&] { status = service->GiveClientId(id); });
        s = Find(in.serviceId);  // the lock was let go
        // A handle of the service's previous life may still hold the id: the
        // service has forgotten it, so the new client takes it over.
        bool taken = false;
        // If id 7 is still held from life 1, it can be given out in life 2, but not when another
        // handle already got it in life 2.
        if (s)
            if (const auto holder = s->clients.find(id); holder != s->clients.end()) taken = holder->second->life == s->life;
        if (NT_SUCCESS(status) && (!owner_ || !s || s->service != service || !s->up || h.closed || h.bound || id == 0 ||
                                   taken)) {
            CallService(l, [&] { service->OnClientReleased(id); });  // nobody holds it: give it back
            s = Find(in.serviceId);
            status = h.bound ? STATUS_INVALID_DEVICE_STATE : STATUS_DEVICE_NOT_READY;
        }
    } else if (s && s->up) {
        // The lowest free id is given: with 3 and 5 free, it is 3. Ids held since an earlier life
        // count as taken until their handles close.
        for (unsigned candidate = qmux::kMinClientId; candidate <= idsPerService_; ++candidate) {
            if (!s->clients.count(static_cast<std::uint8_t>(candidate))) {
                id = static_cast<std::uint8_t>(candidate);
                status = STATUS_SUCCESS;
                break;
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        detail::Trace(TRACE_LEVEL_WARNING, "qmux: no client id for service 0x%x (status 0x%08x)", in.serviceId,
                      static_cast<unsigned>(status));
        CompleteLater(h, r, status, {});
        return false;
    }
    // This may replace a holder from an earlier life. That handle's Cleanup then finds that the
    // entry is not its own and leaves it alone.
    s->clients[id] = &h;
    h.bound = true;
    h.serviceId = in.serviceId;
    h.clientId = id;
    h.life = s->life;
    CompleteLater(h, r, STATUS_SUCCESS, {id});
    return true;
}

// Lock held. A service that is down or unknown reports version 0.
void State::QueryVersion(Handle& h, const RequestPtr& r, const qmux::ServiceRequest& in) {
    if (r->Output().size() < sizeof(std::uint32_t)) {
        detail::Trace(TRACE_LEVEL_WARNING, "qmux: version query with a %zu-byte output", r->Output().size());
        r->Complete(STATUS_BUFFER_TOO_SMALL, 0);
        return;
    }
    Service* s = Find(in.serviceId);
    // Tested before `up`, so the knob also fails queries to a service that is down.
    if (s && s->failVersions > 0) {
        --s->failVersions;
        detail::Trace(TRACE_LEVEL_INFORMATION, "qmux: version query of service 0x%x fails (knob)", in.serviceId);
        CompleteLater(h, r, s->failVersionStatus, {});
        return;
    }
    // Version() runs with the lock held, so an implementation must not call back into the device.
    const std::uint32_t version = s && s->up ? s->service->Version() : 0;
    const auto bytes = Bytes(version);
    CompleteLater(h, r, STATUS_SUCCESS, {bytes.begin(), bytes.end()});
}

// ------------------------------------------------------------- events

void State::PumpEvents(Handle& h) {
    while (!h.eventWaits.empty() && !h.events.empty()) {
        const RequestPtr r = h.eventWaits.front();
        h.eventWaits.pop_front();
        // A cancelled wait does not consume the event, which goes to the next waiting request.
        if (Finish(r, STATUS_SUCCESS, Bytes(h.events.front()))) h.events.pop_front();
    }
}

// Lock held. Each open handle gets its own copy whether or not it is waiting, so events that
// arrive between two waits are kept, up to the queue's limit.
void State::Announce(std::uint32_t event, std::uint32_t serviceId) {
    for (Handle* h : handles) {
        if (h->events.size() == kMaxQueuedEvents) {
            detail::Trace(TRACE_LEVEL_WARNING, "qmux: a handle's service-event queue is full; oldest dropped");
            h->events.pop_front();
        }
        h->events.push_back({event, serviceId});
        PumpEvents(*h);
    }
}

// ------------------------------------------------------------ services

void State::AddService(std::shared_ptr<QmuxService> service, bool up) {
    const std::uint32_t id = service->ServiceId();
    std::shared_ptr<QmuxService> replaced;  // released outside the lock
    std::lock_guard l(lock);
    // Creates the entry for a new id. For a known one the clients, knobs and life stay, and only
    // the service object is swapped.
    Service& s = services[id];
    replaced = std::exchange(s.service, std::move(service));
    if (up && !s.up) {
        s.up = true;
        s.life = ++nextLife_;
        Announce(qmux::QMUX_EVENT_SERVICE_UP, id);
    }
}

void State::SetUp(std::uint32_t serviceId, bool up, std::uint32_t event) {
    std::lock_guard l(lock);
    Service* s = Find(serviceId);
    if (!s) {
        detail::Trace(TRACE_LEVEL_WARNING, "qmux: no service 0x%x to bring %s", serviceId, up ? "up" : "down");
        return;
    }
    // Repeating the current state neither starts a new life nor announces anything.
    if (s->up == up) return;
    s->up = up;
    // Going down keeps the clients and their ids. Coming up starts a new life, which makes writes
    // from those clients fail.
    if (up) s->life = ++nextLife_;
    Announce(event, serviceId);
}

void State::RemoveService(std::uint32_t serviceId) {
    // Declared before the guard, so a last reference to the service is dropped after the unlock.
    std::shared_ptr<QmuxService> removed;
    std::lock_guard l(lock);
    const auto it = services.find(serviceId);
    if (it == services.end()) return;
    removed = std::move(it->second.service);
    services.erase(it);  // its clients stay bound to nothing until they close
    Announce(qmux::QMUX_EVENT_SERVICE_REMOVED, serviceId);
}

// ------------------------------------------------------- close, shutdown

void State::Cleanup(Handle& h) {
    std::unique_lock l(lock);
    handles.erase(&h);
    h.closed = true;
    h.sdus.clear();
    h.events.clear();
    if (!h.bound) return;
    Service* s = Find(h.serviceId);
    if (!s) return;
    const auto it = s->clients.find(h.clientId);
    // The id may belong to another handle by now, after a takeover in Allocate or because the
    // service was removed and added again. Only the current holder releases it.
    if (it == s->clients.end() || it->second != &h) return;
    s->clients.erase(it);
    if (!owner_) return;
    auto service = s->service;
    const std::uint8_t id = h.clientId;
    CallService(l, [&] { service->OnClientReleased(id); });
}

void State::Shutdown() {
    std::unique_ptr<Scheduler> scheduler;
    std::map<std::uint32_t, Service> dropped;
    {
        std::unique_lock l(lock);
        // Cleared first, so that new opens, reads, writes and controls are refused while the wait
        // below lets go of the lock.
        owner_ = nullptr;
        // A service inside a call may still be using the QmuxDevice, whose destructor must not go
        // on until that call returns.
        idle_.wait(l, [&] { return busy_ == 0; });
        for (Handle* h : handles) {
            for (auto* list : {&h->reads, &h->eventWaits})
                list->for_each([](const RequestPtr& r) { r->Complete(STATUS_DEVICE_REMOVED, 0); });
            for (const auto& r : h->held) r->Complete(STATUS_DEVICE_REMOVED, 0);
            h->reads.clear();
            h->eventWaits.clear();
            h->held.clear();
        }
        // Moved out rather than destroyed here: its thread may be in an action that waits for this
        // lock, and joining it with the lock held would never end.
        scheduler = std::move(scheduler_);
        dropped = std::move(services);
        // A moved-from map is valid, but its content is unspecified.
        services.clear();
    }
    scheduler.reset();  // joins its thread; pending actions are dropped
}

// ------------------------------------------------------------ QmuxDevice

QmuxDevice::QmuxDevice(std::string path, unsigned clientIdsPerService)
    : state_(std::make_shared<State>(this, clientIdsPerService)), path_(std::move(path)) {
    // A failure does not throw; it is kept for RegistrationStatus(), and the destructor then skips
    // Unregister.
    registration_ = plat::devices::Register(path_, state_);
    if (!NT_SUCCESS(registration_))
        detail::Trace(TRACE_LEVEL_ERROR, "qmux: cannot register \"%s\" (0x%08x)", path_.c_str(),
                      static_cast<unsigned>(registration_));
}

QmuxDevice::~QmuxDevice() {
    if (NT_SUCCESS(registration_)) plat::devices::Unregister(path_);
    // Handles that are still open keep the state alive after this and get STATUS_DEVICE_REMOVED
    // for new requests.
    state_->Shutdown();
}

NTSTATUS QmuxDevice::RegistrationStatus() const { return registration_; }

void QmuxDevice::AddService(std::shared_ptr<QmuxService> service, bool up) {
    if (!service) return;
    state_->AddService(std::move(service), up);
}

void QmuxDevice::ServiceUp(std::uint32_t serviceId) { state_->SetUp(serviceId, true, qmux::QMUX_EVENT_SERVICE_UP); }

void QmuxDevice::ServiceExit(std::uint32_t serviceId) {
    state_->SetUp(serviceId, false, qmux::QMUX_EVENT_SERVICE_EXIT);
}

void QmuxDevice::RemoveService(std::uint32_t serviceId) { state_->RemoveService(serviceId); }

bool QmuxDevice::IsUp(std::uint32_t serviceId) const {
    std::lock_guard l(state_->lock);
    const auto it = state_->services.find(serviceId);
    return it != state_->services.end() && it->second.up;
}

bool QmuxDevice::Send(std::uint32_t serviceId, std::uint8_t clientId, std::vector<std::uint8_t> sdu) {
    return state_->Send(serviceId, clientId, std::move(sdu));
}

std::vector<std::uint8_t> QmuxDevice::SduBuffer() { return state_->SduBuffer(); }

unsigned QmuxDevice::Broadcast(std::uint32_t serviceId, const std::vector<std::uint8_t>& sdu) {
    return state_->Broadcast(serviceId, sdu);
}

// Ascending, as the map is ordered. Ids whose holders date from an earlier life of the service are
// included.
std::vector<std::uint8_t> QmuxDevice::ClientIds(std::uint32_t serviceId) const {
    std::lock_guard l(state_->lock);
    std::vector<std::uint8_t> ids;
    const auto it = state_->services.find(serviceId);
    if (it != state_->services.end())
        for (const auto& [id, h] : it->second.clients) ids.push_back(id);
    return ids;
}

std::size_t QmuxDevice::OpenHandles() const {
    std::lock_guard l(state_->lock);
    return state_->handles.size();
}

std::size_t QmuxDevice::PendingReads(std::uint32_t serviceId, std::uint8_t clientId) const {
    std::lock_guard l(state_->lock);
    const auto it = state_->services.find(serviceId);
    if (it == state_->services.end()) return 0;
    const auto c = it->second.clients.find(clientId);
    if (c == it->second.clients.end()) return 0;
    std::size_t pending = 0;
    // A cancelled read can stay queued until Pump reaches it, so completed entries are left out of
    // the count.
    c->second->reads.for_each([&](const RequestPtr& r) { pending += r->Completed() ? 0 : 1; });
    return pending;
}

// The action runs on the scheduler's thread without the state's lock, so it may call back into the
// device. It must not destroy the device, whose destructor joins that thread.
void QmuxDevice::After(std::int64_t ms, std::function<void()> action) { state_->After(ms, std::move(action)); }

void QmuxDevice::ServiceUpAfter(std::uint32_t serviceId, std::int64_t ms) {
    // A shared_ptr here would make the state own itself through its scheduler. The raw pointer
    // holds because Shutdown joins the scheduler first.
    state_->After(ms, [state = state_.get(), serviceId] {
        state->SetUp(serviceId, true, qmux::QMUX_EVENT_SERVICE_UP);
    });
}

// The restart is scheduled even if the service was already down.
void QmuxDevice::ServiceBounce(std::uint32_t serviceId, std::int64_t ms) {
    ServiceExit(serviceId);
    ServiceUpAfter(serviceId, ms);
}

// Applies to responses sent from now on; those already scheduled keep their time. 0 or less turns
// the delay off.
void QmuxDevice::SetResponseDelay(std::uint32_t serviceId, std::int64_t ms) {
    std::lock_guard l(state_->lock);
    if (const auto it = state_->services.find(serviceId); it != state_->services.end())
        it->second.responseDelayMs = ms;
}

void QmuxDevice::FailVersionQueries(std::uint32_t serviceId, unsigned count, NTSTATUS status) {
    std::lock_guard l(state_->lock);
    if (const auto it = state_->services.find(serviceId); it != state_->services.end()) {
        it->second.failVersions = count;
        it->second.failVersionStatus = status;
    }
}

void QmuxDevice::FailReads(std::uint32_t serviceId, unsigned count, NTSTATUS status) {
    std::lock_guard l(state_->lock);
    const auto it = state_->services.find(serviceId);
    if (it == state_->services.end()) return;
    it->second.failReads = count;
    it->second.failReadStatus = status;
    // Reads already waiting fail now: with a count of 3 and two reads waiting, both fail and one
    // failure is left for the next read.
    for (const auto& [id, h] : it->second.clients) state_->PumpReads(*h);
}

// Covers id allocation and version queries, not service-event waits.
void QmuxDevice::SetControlDelay(std::int64_t ms) {
    std::lock_guard l(state_->lock);
    state_->controlDelayMs = ms;
}

void QmuxDevice::SetWriteDelay(std::int64_t ms) {
    std::lock_guard l(state_->lock);
    state_->writeDelayMs = ms;
}

}  // namespace sim
