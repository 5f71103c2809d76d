// Event providers and trace sessions. One recursive lock covers both: an
// enable callback may write events (capture state) and a session may go
// while a provider writes; callbacks therefore run one at a time, and an
// unregistration waits for a callback in progress.
#include <plat/etw.h>

#include <cstring>
#include <mutex>
#include <set>

namespace plat::etw {

// Lets the free functions below reach a session's private members; callers hold the lock. It stays
// outside the unnamed namespace because TraceSession befriends plat::etw::Access, and a type in
// there would be a different one.
struct Access {
    static auto& Enabled(TraceSession& session) { return session.enabled_; }
    static auto& Events(TraceSession& session) { return session.events_; }
};

namespace {

// Orders GUIDs by their bytes in memory. That is not numeric order, but the map needs only a
// consistent one; two GUIDs are equal when neither is less.
bool GuidLess(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

struct Registration {
    GUID provider;
    PETWENABLECALLBACK callback;
    PVOID context;
};

struct State {
    std::recursive_mutex lock;
    std::map<REGHANDLE, Registration> registrations;
    // Handles count up from 1 and are not reused, so 0 is never handed out and a handle already
    // unregistered does not come to mean a later provider.
    REGHANDLE next = 1;
    // Not owned: the constructor and destructor of TraceSession add and remove the pointer.
    std::set<TraceSession*> sessions;
};

// Built on first use, so a session or provider created during static initialization finds it
// ready.
State& Etw() {
    static State state;
    return state;
}

// Calls each registration of the provider that has a callback; the same GUID may be registered
// more than once. The lock stays held, and being recursive it lets a callback write events from
// here.
void Tell(const GUID& provider, ULONG code, const TraceSession::Settings& settings) {  // lock held
    for (auto& [handle, registration] : Etw().registrations)
        if (!GuidLess(registration.provider, provider) && !GuidLess(provider, registration.provider) &&
            registration.callback != nullptr)
            registration.callback(&provider, code, settings.level, settings.matchAny, settings.matchAll, nullptr,
                                  registration.context);
}

// Level 0, in the session or the event, passes the level check, and keyword 0 passes both masks.
// Otherwise the event needs one bit of matchAny, unless that is 0, and the whole of matchAll:
// keyword 0x1 fails matchAll 0x3, since 0x1 & 0x3 is 0x1.
bool Accepts(const TraceSession::Settings& settings, const EVENT_DESCRIPTOR& event) {
    if (settings.level != 0 && event.Level != 0 && event.Level > settings.level) return false;
    if (event.Keyword == 0) return true;
    return (settings.matchAny == 0 || (event.Keyword & settings.matchAny) != 0) &&
           (event.Keyword & settings.matchAll) == settings.matchAll;
}

}  // namespace

// The map's comparator is a plain function pointer, so it must be passed here; a
// default-constructed one would be null.
TraceSession::TraceSession() : enabled_(GuidLess) {
    std::lock_guard lock(Etw().lock);
    Etw().sessions.insert(this);
}

// Goes through Disable so that providers hear the session leave. Each call erases the first key,
// which ends the loop, and takes the lock again on this thread.
TraceSession::~TraceSession() {
    std::lock_guard lock(Etw().lock);
    while (!enabled_.empty()) Disable(enabled_.begin()->first);
    Etw().sessions.erase(this);
}

void TraceSession::Enable(const GUID& provider, UCHAR level, ULONGLONG matchAnyKeyword, ULONGLONG matchAllKeyword) {
    std::lock_guard lock(Etw().lock);
    const Settings settings{level, matchAnyKeyword, matchAllKeyword};
    // Stored before the callback runs, so events it writes at once are already judged by the new
    // settings.
    enabled_[provider] = settings;
    Tell(provider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, settings);
}

void TraceSession::Disable(const GUID& which) {
    const GUID provider = which;  // `which` may be the key erased below
    std::lock_guard lock(Etw().lock);
    // Erased before the callback runs, so what the provider writes while being disabled no longer
    // reaches this session.
    if (enabled_.erase(provider) == 0) return;
    Tell(provider, EVENT_CONTROL_CODE_DISABLE_PROVIDER, {});
}

void TraceSession::CaptureState(const GUID& provider) {
    std::lock_guard lock(Etw().lock);
    auto it = enabled_.find(provider);
    // The provider's answer goes through EtwWrite, so other sessions that enabled it and accept
    // the event receive it too.
    if (it != enabled_.end()) Tell(provider, EVENT_CONTROL_CODE_CAPTURE_STATE, it->second);
}

std::vector<Event> TraceSession::Events() const {
    std::lock_guard lock(Etw().lock);
    // Returns a copy taken under the lock, which later writes do not change.
    return events_;
}

std::size_t RegisteredProviders() {
    std::lock_guard lock(Etw().lock);
    return Etw().registrations.size();
}

}  // namespace plat::etw

using namespace plat::etw;

NTSTATUS EtwRegister(LPCGUID providerId, PETWENABLECALLBACK enableCallback, PVOID callbackContext,
                     PREGHANDLE regHandle) {
    if (providerId == nullptr || regHandle == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard lock(Etw().lock);
    const REGHANDLE handle = Etw().next++;
    // The entry and *regHandle are both set before any callback runs, because an enable callback
    // may write with its handle straight away.
    Etw().registrations[handle] = {*providerId, enableCallback, callbackContext};
    *regHandle = handle;
    // Sessions that enabled the provider before it came are told now.
    for (TraceSession* session : Etw().sessions) {
        auto& enabled = Access::Enabled(*session);
        auto it = enabled.find(*providerId);
        // One call per session, each with that session's own settings; they are not merged.
        if (it != enabled.end() && enableCallback != nullptr)
            enableCallback(providerId, EVENT_CONTROL_CODE_ENABLE_PROVIDER, it->second.level, it->second.matchAny,
                           it->second.matchAll, nullptr, callbackContext);
    }
    return STATUS_SUCCESS;
}

NTSTATUS EtwUnregister(REGHANDLE regHandle) {
    std::lock_guard lock(Etw().lock);
    return Etw().registrations.erase(regHandle) != 0 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS EtwWrite(REGHANDLE regHandle, PCEVENT_DESCRIPTOR descriptor, LPCGUID activityId, ULONG userDataCount,
                  PEVENT_DATA_DESCRIPTOR userData) {
    (void)activityId;
    if (descriptor == nullptr || (userDataCount != 0 && userData == nullptr)) return STATUS_INVALID_PARAMETER;
    std::lock_guard lock(Etw().lock);
    auto registration = Etw().registrations.find(regHandle);
    if (registration == Etw().registrations.end()) return STATUS_INVALID_HANDLE;
    const GUID provider = registration->second.provider;
    for (TraceSession* session : Etw().sessions) {
        auto& enabled = Access::Enabled(*session);
        auto it = enabled.find(provider);
        // A session that did not enable the provider, or filters the event out, is passed over;
        // the write still succeeds with no taker.
        if (it == enabled.end() || !Accepts(it->second, *descriptor)) continue;
        Event event{provider, *descriptor, {}};
        for (ULONG i = 0; i < userDataCount; ++i) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(userData[i].Ptr);
            // The bytes are copied with nothing between the pieces, so pieces of 4 and 3 bytes
            // give a payload of 7, and the caller's buffers need last only for this call.
            event.payload.insert(event.payload.end(), bytes, bytes + userData[i].Size);
        }
        Access::Events(*session).push_back(std::move(event));
    }
    return STATUS_SUCCESS;
}
