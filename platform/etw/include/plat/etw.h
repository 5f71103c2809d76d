// The host's side of event tracing: a trace session enables providers at a
// level and keyword masks, asks them to capture their state, and keeps
// every event they write to it, in order.
#pragma once

#include <etw/evntprov.h>

#include <cstdint>
#include <map>
#include <vector>

namespace plat::etw {

struct Event {
    GUID provider;
    EVENT_DESCRIPTOR descriptor;
    std::vector<std::uint8_t> payload;  // the data pieces, one after the other
};

class TraceSession {
public:
    TraceSession();
    ~TraceSession();
    TraceSession(const TraceSession&) = delete;
    TraceSession& operator=(const TraceSession&) = delete;

    // Enables (again, with new settings) or disables `provider` for this
    // session; a registered provider's enable callback is told at once.
    void Enable(const GUID& provider, UCHAR level, ULONGLONG matchAnyKeyword, ULONGLONG matchAllKeyword);
    void Disable(const GUID& provider);
    // Asks the provider, enabled by this session, to write its state.
    void CaptureState(const GUID& provider);
    std::vector<Event> Events() const;

    struct Settings {
        UCHAR level;
        ULONGLONG matchAny;
        ULONGLONG matchAll;
    };

private:
    friend struct Access;
    std::map<GUID, Settings, bool (*)(const GUID&, const GUID&)> enabled_;
    std::vector<Event> events_;
};

// Providers registered now (tests check that a driver unregisters).
std::size_t RegisteredProviders();

}  // namespace plat::etw
