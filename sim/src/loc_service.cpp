// The simulated location service: generic responses, response indications,
// per-client event registration and fix sessions, with its fault knobs.
#include <sim/loc_service.h>

#include "loc_service_codec.h"
#include "sim_trace.h"

#include <plat/clock.h>

#include <algorithm>
#include <utility>

namespace sim {

using qmi_wire::Sdu;
using qmi_wire::Tlv;

namespace {

constexpr std::uint16_t kRegEvents = 0x21;
constexpr std::uint16_t kStart = 0x22;
constexpr std::uint16_t kStop = 0x23;
constexpr std::uint16_t kPositionReport = 0x24;
constexpr std::uint16_t kSatelliteReport = 0x25;
constexpr std::uint16_t kErrInvalidArgument = 48;
constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000;

// The clock counts in 100 ns units, so 25000 units past the Unix epoch give 2 ms.
std::uint64_t NowUtcMs() { return static_cast<std::uint64_t>((plat::clock::Now() - kUnixEpochIn100ns) / 10000); }

// An entry for the message itself wins over the one under id 0, which stands for all messages. The
// result points into the map, so callers read it while they hold lock_.
template <class Map>
auto FindFault(const Map& faults, std::uint16_t msgId) -> const typename Map::mapped_type* {
    if (auto it = faults.find(msgId); it != faults.end()) return &it->second;
    if (auto it = faults.find(0); it != faults.end()) return &it->second;
    return nullptr;
}

}  // namespace

LocService::LocService(QmuxDevice& device) : device_(device) {}

void LocService::OnClientAllocated(std::uint8_t clientId) {
    detail::Trace(TRACE_LEVEL_INFORMATION, "location service: client id %u taken", clientId);
    std::lock_guard l(lock_);
    // Overwrites whatever was stored, so an id that is taken again starts without the earlier
    // registration or session.
    clients_[clientId] = Client{};
}

void LocService::OnClientReleased(std::uint8_t clientId) {
    detail::Trace(TRACE_LEVEL_INFORMATION, "location service: client id %u released", clientId);
    std::lock_guard l(lock_);
    // This also ends the client's reports, since the next scheduled one no longer finds it.
    clients_.erase(clientId);
}

void LocService::OnRequest(QmuxDevice&, std::uint8_t clientId, std::span<const std::uint8_t> bytes) {
    const auto request = Sdu::Decode(bytes);
    if (!request) {
        Violation("client " + std::to_string(clientId) + ": request with broken TLV framing");
        return;  // a real service cannot parse it either: no answer
    }
    {
        // Counted before any check, so Requests and LastRequest also cover requests that are then
        // refused or left unanswered.
        std::lock_guard l(lock_);
        ++requestCounts_[request->msgId];
        lastRequests_[request->msgId] = *request;
    }
    Answer(clientId, *request);
}

// Checks the request, applies the configured faults, responds, and only then acts on it. A dropped
// or refused request therefore changes no client state: a dropped kStart starts no session.
void LocService::Answer(std::uint8_t clientId, const Sdu& request) {
    std::optional<std::uint16_t> error;
    bool drop = false;
    if (const std::string problem = loc_wire::CheckRequest(request); !problem.empty()) {
        Violation("client " + std::to_string(clientId) + ", request 0x" + std::to_string(request.msgId) + ": " +
                  problem);
        // A known message with bad contents is an invalid argument; an unknown message id is an
        // invalid command.
        error = loc_wire::IsRequestId(request.msgId) ? kErrInvalidArgument : qmi_wire::kErrInvalidQmiCommand;
    }
    {
        std::lock_guard l(lock_);
        // An error found by the check takes precedence over a configured one.
        if (!error)
            if (const auto* e = FindFault(failures_, request.msgId)) error = *e;
        if (const auto* d = FindFault(dropped_, request.msgId)) drop = *d;
    }
    if (drop) return;
    const Sdu response{qmux::QMI_SDU_RESPONSE, request.txn, request.msgId,
                       {error ? qmi_wire::Result(1, *error) : qmi_wire::Success()}};
    // Sent before the handlers run, so the response goes out ahead of the response indication and
    // the reports the request causes.
    Deliver(clientId, response.Encode());
    if (error) return;
    switch (request.msgId) {
    case kRegEvents: HandleRegEvents(clientId, request); break;
    case kStart: HandleStart(clientId, request); break;
    case kStop: HandleStop(clientId, request); break;
    default: break;
    }
    if (loc_wire::HasResponseIndication(request.msgId)) SendResponseIndication(clientId, request);
}

void LocService::HandleRegEvents(std::uint8_t clientId, const Sdu& request) {
    const Registration registration = loc_wire::ParseRegEvents(request);
    detail::Trace(TRACE_LEVEL_INFORMATION, "location service: client %u registers events 0x%llx", clientId,
                  static_cast<unsigned long long>(registration.mask));
    std::lock_guard l(lock_);
    Client& c = clients_[clientId];
    // Replaces the former event mask; the two are not combined.
    c.registration = registration;
    c.registered = true;
}

void LocService::HandleStart(std::uint8_t clientId, const Sdu& request) {
    const auto start = loc_wire::ParseStart(request);
    std::uint64_t session = 0;
    std::uint32_t interval = 0;
    detail::Trace(TRACE_LEVEL_INFORMATION, "location service: client %u starts session %u, reports every %u ms",
                  clientId, start.sessionId, start.minIntervalMs.value_or(1000));
    {
        std::lock_guard l(lock_);
        Client& c = clients_[clientId];
        // A fresh number for every start, separate from the session id the client chose. Reports
        // scheduled for the previous session see a different number and stop, even if the client
        // reuses its own id.
        c.session = session = nextSession_++;
        c.sessionId = start.sessionId;
        // Reports come every 1000 ms unless the request says otherwise. The lower bound of 1 keeps
        // a requested 0 from rescheduling without any delay.
        c.intervalMs = interval = std::max<std::uint32_t>(start.minIntervalMs.value_or(1000), 1);
    }
    ScheduleReports(clientId, session, interval);
}

void LocService::HandleStop(std::uint8_t clientId, const Sdu&) {
    detail::Trace(TRACE_LEVEL_INFORMATION, "location service: client %u stops its session", clientId);
    std::lock_guard l(lock_);
    // 0 stands for no session, so the report already scheduled finds a mismatch and does not
    // schedule another.
    if (auto it = clients_.find(clientId); it != clients_.end()) it->second.session = 0;
}

// One position and one satellite report per interval while the session runs.
void LocService::ScheduleReports(std::uint8_t clientId, std::uint64_t session, std::uint32_t intervalMs) {
    // Each call schedules a single report, which schedules the next when it is done, so the first
    // one comes a full interval after the start. The weak pointer keeps a pending timer from
    // prolonging the service's life.
    device_.After(intervalMs, [weak = weak_from_this(), clientId, session, intervalMs] {
        const auto self = weak.lock();
        if (!self || !self->device_.IsUp(kServiceId)) return;  // a service that went away ends its sessions
        std::uint8_t sessionId = 0;
        LocFix fix;
        {
            // Session id and fix are copied out so that the lock is not held while sending.
            // Reading the fix each time lets SetFix take effect from the next report on.
            std::lock_guard l(self->lock_);
            const auto it = self->clients_.find(clientId);
            if (it == self->clients_.end() || it->second.session != session) return;
            sessionId = it->second.sessionId;
            fix = self->fix_;
        }
        // A fix with timestamp 0 is stamped with the current platform time.
        const std::uint64_t now = fix.timestampUtcMs ? fix.timestampUtcMs : NowUtcMs();
        self->SendEvent(clientId, kSatelliteReport, loc_wire::SatelliteReport(fix));
        self->SendEvent(clientId, kPositionReport, loc_wire::PositionReport(fix, sessionId, now));
        // Continues whether or not the events were sent, so a client that registers during its
        // session starts receiving them.
        self->ScheduleReports(clientId, session, intervalMs);
    });
}

void LocService::SendResponseIndication(std::uint8_t clientId, const Sdu& request) {
    IndicationFault fault;
    std::uint8_t to = clientId;
    {
        std::lock_guard l(lock_);
        // A negative delay suppresses the indication, 0 sends it at once and a positive one sends
        // it later. Without a configured status it reports 0.
        if (const auto* f = FindFault(indicationFaults_, request.msgId)) fault = *f;
        if (auto it = misroutes_.find(clientId); it != misroutes_.end()) to = it->second;
    }
    if (fault.delayMs < 0) return;
    const Sdu indication{qmux::QMI_SDU_INDICATION, 0, request.msgId,
                         loc_wire::ResponseIndication(request, fault.status.value_or(0))};
    if (fault.delayMs == 0) {
        Deliver(to, indication.Encode());
        return;
    }
    // Target and bytes are fixed now, so fault changes made during the delay do not affect this
    // indication. The lambda is mutable so that it can move the bytes out.
    device_.After(fault.delayMs, [weak = weak_from_this(), to, sdu = indication.Encode()]() mutable {
        if (const auto self = weak.lock()) self->Deliver(to, std::move(sdu));
    });
}

bool LocService::Deliver(std::uint8_t clientId, std::vector<std::uint8_t> sdu) {
    bool corrupt = false;
    {
        std::lock_guard l(lock_);
        // Reading the flag clears it, so it affects one message only. It is used up even when that
        // message is too short to be altered below.
        if (auto it = clients_.find(clientId); it != clients_.end()) corrupt = std::exchange(it->second.corruptNext, false);
    }
    // The first TLV claims one byte more than the message holds.
    if (corrupt && sdu.size() >= qmux::kSduHeaderLength + 3) {
        // A TLV starts with a type byte and a two-byte length, low byte first. With 7 bytes after
        // the SDU header, 4 remain for the value and the length written is 7 - 3 + 1 = 5.
        const std::size_t claimed = sdu.size() - qmux::kSduHeaderLength - 3 + 1;
        sdu[qmux::kSduHeaderLength + 1] = static_cast<std::uint8_t>(claimed);
        sdu[qmux::kSduHeaderLength + 2] = static_cast<std::uint8_t>(claimed >> 8);
    }
    return device_.Send(kServiceId, clientId, std::move(sdu));
}

// Takes no lock itself: the caller must hold lock_, as SendEvent does.
bool LocService::Registered(std::uint8_t clientId, std::uint16_t eventId) const {
    const auto it = clients_.find(clientId);
    return it != clients_.end() && (it->second.registration.mask & loc_wire::EventMaskBit(eventId)) != 0;
}

bool LocService::SendEvent(std::uint8_t clientId, std::uint16_t eventId, std::vector<Tlv> tlvs) {
    {
        std::lock_guard l(lock_);
        if (!Registered(clientId, eventId)) return false;
    }
    // Sent without the lock, which Deliver takes for itself. Only events the device accepted are
    // counted below.
    if (!SendUnregisteredEvent(clientId, eventId, std::move(tlvs))) return false;
    std::lock_guard l(lock_);
    ++eventsSent_[eventId];
    return true;
}

// Skips the registration check, and an event sent directly through here does not appear in
// EventsSent.
bool LocService::SendUnregisteredEvent(std::uint8_t clientId, std::uint16_t eventId, std::vector<Tlv> tlvs) {
    const Sdu indication{qmux::QMI_SDU_INDICATION, 0, eventId, std::move(tlvs)};
    return Deliver(clientId, indication.Encode());
}

unsigned LocService::SendPositionReport() {
    LocFix fix;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> targets;  // client, session id
    {
        std::lock_guard l(lock_);
        fix = fix_;
        // Lists all clients, with or without a session; SendEvent then leaves out those not
        // registered for the event. The result counts only the reports that were sent.
        for (const auto& [id, c] : clients_) targets.emplace_back(id, c.sessionId);
    }
    const std::uint64_t now = fix.timestampUtcMs ? fix.timestampUtcMs : NowUtcMs();
    unsigned sent = 0;
    for (const auto& [id, session] : targets)
        sent += SendEvent(id, kPositionReport, loc_wire::PositionReport(fix, session, now)) ? 1 : 0;
    return sent;
}

unsigned LocService::SendSatelliteReport() {
    LocFix fix;
    std::vector<std::uint8_t> targets;
    {
        std::lock_guard l(lock_);
        fix = fix_;
        for (const auto& [id, c] : clients_) targets.push_back(id);
    }
    unsigned sent = 0;
    for (const auto id : targets) sent += SendEvent(id, kSatelliteReport, loc_wire::SatelliteReport(fix)) ? 1 : 0;
    return sent;
}

void LocService::SetFix(const LocFix& fix) {
    std::lock_guard l(lock_);
    fix_ = fix;
}

std::optional<LocService::Registration> LocService::RegistrationOf(std::uint8_t clientId) const {
    std::lock_guard l(lock_);
    const auto it = clients_.find(clientId);
    // Tells a client that never registered from one that registered with an empty mask.
    if (it == clients_.end() || !it->second.registered) return std::nullopt;
    return it->second.registration;
}

std::vector<std::uint8_t> LocService::Clients() const {
    std::lock_guard l(lock_);
    std::vector<std::uint8_t> ids;
    for (const auto& [id, c] : clients_) ids.push_back(id);
    return ids;
}

unsigned LocService::Requests(std::uint16_t msgId) const {
    std::lock_guard l(lock_);
    const auto it = requestCounts_.find(msgId);
    return it == requestCounts_.end() ? 0 : it->second;
}

std::optional<Sdu> LocService::LastRequest(std::uint16_t msgId) const {
    std::lock_guard l(lock_);
    const auto it = lastRequests_.find(msgId);
    if (it == lastRequests_.end()) return std::nullopt;
    return it->second;
}

unsigned LocService::EventsSent(std::uint16_t eventId) const {
    std::lock_guard l(lock_);
    const auto it = eventsSent_.find(eventId);
    return it == eventsSent_.end() ? 0 : it->second;
}

unsigned LocService::Sessions() const {
    std::lock_guard l(lock_);
    unsigned n = 0;
    for (const auto& [id, c] : clients_) n += c.session != 0 ? 1 : 0;
    return n;
}

unsigned LocService::Violations() const {
    std::lock_guard l(lock_);
    return static_cast<unsigned>(violations_.size());
}

std::vector<std::string> LocService::ViolationTexts() const {
    std::lock_guard l(lock_);
    return violations_;
}

// Takes lock_ itself, so callers report before they lock or after they have unlocked.
void LocService::Violation(std::string text) {
    detail::Trace(TRACE_LEVEL_WARNING, "loc service: %s", text.c_str());
    std::lock_guard l(lock_);
    violations_.push_back(std::move(text));
}

void LocService::FailRequests(std::uint16_t msgId, std::uint16_t error) {
    std::lock_guard l(lock_);
    // Id 0 makes every message without an entry of its own fail with this error.
    failures_[msgId] = error;
}

void LocService::DropResponses(std::uint16_t msgId) {
    std::lock_guard l(lock_);
    dropped_[msgId] = true;
}

void LocService::DelayResponseIndication(std::uint16_t msgId, std::int64_t ms) {
    std::lock_guard l(lock_);
    // Shares its entry with SetIndicationStatus, and setting one leaves the other as it is. An
    // entry for a specific message hides the one under id 0 completely, delay and status together.
    indicationFaults_[msgId].delayMs = ms;
}

void LocService::SetIndicationStatus(std::uint16_t msgId, std::uint32_t status) {
    std::lock_guard l(lock_);
    indicationFaults_[msgId].status = status;
}

void LocService::MisrouteIndications(std::uint8_t clientId, std::uint8_t to) {
    std::lock_guard l(lock_);
    misroutes_[clientId] = to;
}

void LocService::CorruptNextSdu(std::uint8_t clientId) {
    std::lock_guard l(lock_);
    // The flag lives in the client's record and goes away when the id is released.
    clients_[clientId].corruptNext = true;
}

// Affects requests answered from now on. Indications already delayed still go out, as their timers
// hold the bytes and the target.
void LocService::ClearFaults() {
    std::lock_guard l(lock_);
    failures_.clear();
    dropped_.clear();
    indicationFaults_.clear();
    misroutes_.clear();
}

}  // namespace sim
