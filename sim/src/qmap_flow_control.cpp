/*
 * Plays the modem's side of QMAP flow control: it sends grants, bearer removals and end markers,
 * answers the host's queries and powersave requests, and checks the host's uplink against what was
 * granted. Observe receives each record from the data function and passes commands to Command and
 * packets to Meter. Each command sent is first stored in its session, and the host's
 * acknowledgement is matched against that copy. One mutex guards all state; it is released before
 * a command goes to the engine. Host mistakes end up in Violation.
 */
#include <sim/host_violations.h>
#include <sim/mhi_channels.h>
#include <sim/qmap_flow_control.h>

#include <algorithm>

namespace sim {

using qmap::Bytes;
using qmap::Get16;
using qmap::Put16;

namespace {

constexpr std::uint8_t kCommandBit = 0x80;  // with pad 0
constexpr std::uint8_t kIndication = 11, kQuery = 12, kEndMarker = 13, kPowersave = 14;
constexpr std::uint8_t kRequest = 0, kAck = 1;
constexpr std::size_t kIndicationBytes = 32, kQueryBytes = 20, kEndMarkerBytes = 24, kPowersaveBytes = 28;
constexpr std::size_t kPowersaveAckBytes = 16;
constexpr std::size_t kEntries = 16, kEntryBytes = 8;
constexpr std::uint8_t kAllBearers = 0xFF;
constexpr std::uint8_t kRemoved = 0x02;

// Multi-byte fields are big-endian: bytes 00 00 10 00 read as 0x1000 = 4096.
std::uint32_t Get32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    Put16(p, static_cast<std::uint16_t>(v >> 16));
    Put16(p + 2, static_cast<std::uint16_t>(v));
}

// Builds a zero-filled command of `bytes` in total, so fields the caller leaves alone go out as 0.
// The length field leaves out the leading qmap::kHeader bytes. `bytes` must reach past the
// transaction id, thus be at least 12.
Bytes Header(std::uint8_t mux, std::uint8_t command, std::uint8_t type, std::size_t bytes, std::uint32_t transactionId) {
    Bytes c(bytes, 0);
    c[0] = kCommandBit;
    c[1] = mux;
    Put16(&c[2], static_cast<std::uint16_t>(bytes - qmap::kHeader));
    c[4] = command;
    c[5] = type;
    Put32(&c[8], transactionId);
    return c;
}

// Whether `ack` is `command` (its first `bytes`) with the type set to 1.
bool Acknowledges(const Bytes& ack, const Bytes& command, std::size_t bytes) {
    // The length must match exactly, so an acknowledgement that is cut or padded fails before any
    // byte is compared.
    if (ack.size() != bytes || command.size() < bytes) return false;
    for (std::size_t i = 0; i < bytes; ++i)
        if (ack[i] != (i == 5 ? kAck : command[i])) return false;
    return true;
}

}  // namespace

// The callback holds a pointer to this object, which therefore has to stay alive for as long as
// `data` may report records.
QmapFlowControl::QmapFlowControl(MhiChannelEngine& engine, QmapFunction& data) : engine_(engine) {
    data.SetFlowObserver([this](const QmapFunction::Record& record) { Observe(record); });
}

void QmapFlowControl::Grant(std::uint8_t session, std::uint8_t bearer, std::uint32_t grant) {
    Send(Indication(session, bearer, grant, false));
}

void QmapFlowControl::RemoveBearer(std::uint8_t session, std::uint8_t bearer) {
    Send(Indication(session, bearer, 0, true));
}

// Without an explicit sequence, the marker carries the one from the bearer's latest grant. Passing
// one lets a caller send a marker that does not fit that grant.
void QmapFlowControl::EndMarker(std::uint8_t session, std::uint8_t bearer, std::optional<std::uint16_t> sequence) {
    Bytes c;
    {
        std::lock_guard lock(mutex_);
        Session& s = sessions_[session];
        c = Header(session, kEndMarker, kRequest, kEndMarkerBytes, transactionId_++);
        c[12] = 1;
        c[14] = bearer;
        // Indexing creates the bearer if it is unknown, so it then also appears in a Bearers query
        // reply.
        Put16(&c[18], sequence.value_or(s.bearers[bearer].sequence));
        s.bearers[bearer].grant = 0;  // the bearer's flow ends until its next grant
        // Stored before the marker is sent, so that an acknowledgement arriving at once finds its
        // match.
        s.awaitingEndMarkerAcks.push_back(c);
        ++s.counters.endMarkers;
    }
    Send(std::move(c));
}

// Holds a single grant: a second call before the uplink comes replaces the first. Meter sends it.
void QmapFlowControl::GrantOnNextUplink(std::uint8_t session, std::uint8_t bearer, std::uint32_t grant) {
    std::lock_guard lock(mutex_);
    pendingGrant_ = PendingGrant{session, bearer, grant};
}

void QmapFlowControl::SetQueryPlan(const QueryPlan& plan) {
    std::lock_guard lock(mutex_);
    query_ = plan;
}

void QmapFlowControl::SetPowersaveAck(PowersaveAck ack) {
    std::lock_guard lock(mutex_);
    powersave_ = ack;
}

QmapFlowControl::Counters QmapFlowControl::GetCounters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

std::map<std::uint8_t, QmapFlowControl::SessionCounters> QmapFlowControl::Sessions() const {
    std::lock_guard lock(mutex_);
    std::map<std::uint8_t, SessionCounters> out;
    for (const auto& [id, session] : sessions_) out[id] = session.counters;
    return out;
}

std::vector<std::string> QmapFlowControl::Violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

// Updates the session and builds the command under one lock, so sequence numbers and transaction
// ids follow the order of the calls. A session is created on first use.
Bytes QmapFlowControl::Indication(std::uint8_t session, std::uint8_t bearer, std::uint32_t grant, bool removed) {
    std::lock_guard lock(mutex_);
    Session& s = sessions_[session];
    Bytes c = Header(session, kIndication, kRequest, kIndicationBytes, transactionId_++);
    // Counted per session, while transaction ids are shared by all sessions and by end markers.
    const std::uint16_t sequence = s.nextSequence++;
    c[12] = 1;
    Put16(&c[14], sequence);
    c[18] = bearer;
    c[19] = removed ? kRemoved : 0;
    Put32(&c[20], grant);
    // A removal forgets the bearer and adds nothing to the session's budget, but it still expects
    // an acknowledgement and counts among the grants.
    if (removed) {
        s.bearers.erase(bearer);
    } else {
        s.bearers[bearer] = {grant, sequence};
        Granted(s, grant);
    }
    s.awaitingGrantAcks.push_back(c);
    ++s.counters.grants;
    return c;
}

// Call with mutex_ held. Grants add up: after 1000 and then 2000 bytes the host may have sent 3000
// in total, and byte 3001 is past the limit. Bytes seen before the first grant are forgotten,
// since no limit applied to them.
void QmapFlowControl::Granted(Session& session, std::uint64_t bytes) {
    if (!session.counters.metered) session.counters.received = 0;  // counted from the first grant on
    session.counters.metered = true;
    session.counters.granted += bytes;
}

// Records towards the host are skipped, so the modem's own traffic is neither metered nor taken
// for a host command.
void QmapFlowControl::Observe(const QmapFunction::Record& record) {
    if (record.direction != QmapFunction::Direction::HostToModem) return;
    if (record.command) return Command(record.channel, record.header);
    // Header and padding count against the grant as well as the packet: 8 + 1001 + 3 bytes use up
    // 1012.
    Meter(record.muxId, record.header.size() + record.packet.size() + record.pad);
}

// The packet is counted first and a pending grant goes out afterwards, so that grant cannot cover
// the packet that set it off.
void QmapFlowControl::Meter(std::uint8_t session, std::size_t bytes) {
    std::optional<PendingGrant> grant;
    {
        std::lock_guard lock(mutex_);
        Session& s = sessions_[session];
        s.counters.received += bytes;
        // Reported once per session. Sessions with no grant yet, or told they are unlimited, are
        // not checked.
        if (s.counters.metered && !s.counters.unlimited && s.counters.received > s.counters.granted && !s.reported) {
            s.reported = true;
            Violation("session " + std::to_string(session) + ": " + std::to_string(s.counters.received) +
                      " uplink bytes past the " + std::to_string(s.counters.granted) + " granted");
        }
        // The swap empties pendingGrant_, so it is sent only once. Uplink from another session
        // leaves it waiting.
        if (pendingGrant_ && pendingGrant_->session == session) grant.swap(pendingGrant_);
    }
    // Grant takes mutex_ itself, so it is called after the block above has released it.
    if (grant) Grant(grant->session, grant->bearer, grant->grant);
}

// Checks a host command and updates counters under the lock, then builds and sends any answer
// without it. Acknowledgements return early; just queries and powersave requests reach the answer.
void QmapFlowControl::Command(unsigned channel, const Bytes& c) {
    Bytes answer;
    {
        std::lock_guard lock(mutex_);
        // The checks below read up to byte 12, so 13 bytes is the least that can be looked at.
        if (c.size() < 13) return Violation("a command of " + std::to_string(c.size()) + " bytes");
        const std::uint8_t mux = c[1], command = c[4], type = c[5];
        const unsigned outChannel = QmapFunction::kCommandOutChannel;
        // Comes before the channel check because an end marker is acknowledged in band, on the
        // uplink channel, where other commands are violations.
        if (command == kEndMarker) {
            Session& s = sessions_[mux];
            auto& awaiting = s.awaitingEndMarkerAcks;
            const auto match = std::find_if(awaiting.begin(), awaiting.end(),
                                            [&](const Bytes& marker) { return Acknowledges(c, marker, kEndMarkerBytes); });
            if (channel != QmapFunction::kUplinkChannel || match == awaiting.end())
                return Violation("an end-marker acknowledgement that acknowledges no end marker in band");
            // Each stored marker is used up by one acknowledgement, so a repeated one finds no
            // match and is a violation.
            awaiting.erase(match);
            ++s.counters.endMarkerAcks;
            return;
        }
        if (channel != outChannel) return Violation("command " + std::to_string(command) + " in band");
        if (command == kIndication) {
            Session& s = sessions_[mux];
            auto& awaiting = s.awaitingGrantAcks;
            const auto match = std::find_if(awaiting.begin(), awaiting.end(),
                                            [&](const Bytes& ind) { return Acknowledges(c, ind, kIndicationBytes); });
            if (match == awaiting.end()) return Violation("a grant acknowledgement that acknowledges no grant");
            awaiting.erase(match);
            ++s.counters.grantAcks;
            return;
        }
        if (command == kQuery) {
            // The size test has to stay first: it is what makes reading byte 14 valid.
            if (c.size() != kQueryBytes || type != kRequest || c[12] != 2 || c[14] != kAllBearers)
                return Violation("a malformed query");
            ++sessions_[mux].counters.queries;
        } else if (command == kPowersave) {
            if (c.size() != kPowersaveBytes || type != kRequest || mux != 0 || c[12] != 2 || c[15] > 1)
                return Violation("a malformed powersave request");
            // Byte 15 was checked to be 0 or 1 above: 1 enters powersave, 0 leaves it.
            ++(c[15] ? counters_.powersaveEnter : counters_.powersaveLeave);
            counters_.lastPowersaveTransactionId = Get32(&c[8]);
            counters_.powersaveParameters[0] = Get32(&c[16]);
            counters_.powersaveParameters[1] = Get32(&c[20]);
        } else {
            return Violation("command " + std::to_string(command) + " on 105");
        }
    }
    // Both answer functions lock mutex_ themselves. An empty result means that no reply is to be
    // sent.
    answer = c[4] == kQuery ? QueryAnswer(c[1], c) : PowersaveAnswer(c);
    if (!answer.empty()) Send(std::move(answer));
}

// Replies as the query plan says and books the same grant in the session's budget, so that Meter
// judges the host by what it was told. The reply repeats the query's transaction id.
Bytes QmapFlowControl::QueryAnswer(std::uint8_t mux, const Bytes& query) {
    std::lock_guard lock(mutex_);
    Session& s = sessions_[mux];
    const std::uint32_t transactionId = Get32(&query[8]);
    switch (query_.reply) {
    case QueryReply::Lost:
        return {};
    case QueryReply::V1:
    case QueryReply::V1Rejected: {
        Bytes c = Header(mux, kQuery, kAck, kQueryBytes, transactionId);
        c[12] = 1;
        c[13] = kAllBearers;
        const bool rejected = query_.reply == QueryReply::V1Rejected;
        c[15] = rejected ? 1 : 0;
        Put32(&c[16], query_.grant);
        // The one grant is set on every known bearer but is added to the session's budget only
        // once. A rejected query changes neither.
        if (!rejected) {
            for (auto& [id, bearer] : s.bearers) bearer.grant = query_.grant;
            Granted(s, query_.grant);
        }
        ++s.counters.replies;
        return c;
    }
    case QueryReply::Bearers:
    case QueryReply::V2Entries: {
        std::vector<std::pair<std::uint8_t, std::uint32_t>> entries = query_.entries;
        // The bearers' current grants are added after any entries from the plan.
        if (query_.reply == QueryReply::Bearers)
            for (const auto& [id, bearer] : s.bearers) entries.emplace_back(id, bearer.grant);
        // Two entries need 16 + 2 * 8 = 32 bytes. A longer list is cut at the command buffer's
        // size.
        const std::size_t bytes = std::min(kEntries + entries.size() * kEntryBytes, kCommandBufferBytes);
        Bytes c = Header(mux, kQuery, kAck, bytes, transactionId);
        c[12] = 2;
        // A plan can announce a count that differs from the entries really present, to test how
        // the host copes.
        c[13] = query_.announced.value_or(static_cast<std::uint8_t>(entries.size()));
        std::uint32_t smallest = UINT32_MAX;
        // Writes whole entries only, and those that do not fit do not affect the smallest grant
        // either.
        for (std::size_t i = 0; i < entries.size() && kEntries + (i + 1) * kEntryBytes <= bytes; ++i) {
            c[kEntries + i * kEntryBytes] = entries[i].first;
            Put32(&c[kEntries + i * kEntryBytes + 4], entries[i].second);
            smallest = std::min(smallest, entries[i].second);
        }
        // With no entries the session becomes unlimited and Meter stops checking it. Otherwise the
        // budget grows by the smallest grant sent: entries of 4000 and 1500 add 1500.
        if (entries.empty()) s.counters.unlimited = true;
        else Granted(s, smallest);
        ++s.counters.replies;
        return c;
    }
    }
    return {};
}

// The plan can withhold the answer, which yields an empty command that Command does not send, or
// raise the transaction id by one so that it does not match the request.
Bytes QmapFlowControl::PowersaveAnswer(const Bytes& request) {
    std::lock_guard lock(mutex_);
    if (powersave_ == PowersaveAck::None) return {};
    std::uint32_t transactionId = Get32(&request[8]);
    if (powersave_ == PowersaveAck::OtherTransactionId) ++transactionId;
    Bytes c = Header(0, kPowersave, kAck, kPowersaveAckBytes, transactionId);
    c[12] = powersave_ == PowersaveAck::Version1 ? 1 : 2;
    c[15] = request[15] & 1;
    ++counters_.powersaveAcks;
    return c;
}

// Call with mutex_ held, as it changes the counters and the list.
void QmapFlowControl::Violation(const std::string& what) {
    ++counters_.violations;
    violations_.push_back(what);
    ReportHostViolation(HostViolation::BadMessage, "QMAP flow control: " + what);
}

// Callers have released mutex_ by now, so the engine is never entered with it held.
void QmapFlowControl::Send(Bytes command) { engine_.Deliver(kCommandInChannel, std::move(command)); }

}  // namespace sim
