// The modem's flow-control function: it meters the uplink of each session
// with grants per bearer, sent as QMAP commands on channel 106 (512-byte
// command buffers, big-endian fields), and reads the host's commands on 105
// and in band on 100 as the QMAP data function sees them. It grants bytes,
// removes bearers, answers queries (version 1 or 2), sends end markers,
// acknowledges powersave requests, and expects the host's acknowledgements:
// a grant's on 105 (the 32 bytes back, type 1), an end marker's in band on
// 100 (its first 24 bytes, type 1). From a session's first grant on, the
// frame bytes it receives must stay within the sum of what it granted
// (unlimited after a reply without entries). What the host gets wrong is
// counted and reported as a host protocol violation. Knobs answer wrongly or
// not at all on purpose.
#pragma once

#include <sim/qmap_function.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class MhiChannelEngine;

class QmapFlowControl {
public:
    static constexpr unsigned kCommandInChannel = 106;
    static constexpr std::size_t kCommandBufferBytes = 512;

    enum class QueryReply {
        Bearers,     // version 2 with the session's bearers and their grants
        V1,          // version 1 for all bearers with `grant`
        V1Rejected,  // version 1, rejected
        V2Entries,   // version 2 with `entries`, announcing `announced` of them
        Lost,        // no reply
    };
    struct QueryPlan {
        QueryReply reply = QueryReply::Bearers;
        std::uint32_t grant = 0;
        std::vector<std::pair<std::uint8_t, std::uint32_t>> entries;
        std::optional<std::uint8_t> announced;  // the count byte; entries.size() when not set
    };
    enum class PowersaveAck { Echo, Version1, OtherTransactionId, None };

    struct SessionCounters {
        std::uint64_t grants = 0;  // indications sent, removals included
        std::uint64_t granted = 0;  // bytes granted since metering began
        std::uint64_t received = 0;  // frame bytes received since then
        bool metered = false;
        bool unlimited = false;  // a reply without entries lifted the limit
        std::uint64_t grantAcks = 0;
        std::uint64_t queries = 0;
        std::uint64_t replies = 0;
        std::uint64_t endMarkers = 0;
        std::uint64_t endMarkerAcks = 0;
    };
    struct Counters {
        std::uint64_t powersaveEnter = 0;
        std::uint64_t powersaveLeave = 0;
        std::uint64_t powersaveAcks = 0;
        std::uint32_t lastPowersaveTransactionId = 0;
        std::uint32_t powersaveParameters[2] = {0, 0};
        std::uint64_t violations = 0;
    };

    // Observes `data`'s frames and commands (105 and in band on 100).
    QmapFlowControl(MhiChannelEngine& engine, QmapFunction& data);

    // An indication granting `grant` bytes to `bearer` of `session`, with the bearer's next sequence.
    void Grant(std::uint8_t session, std::uint8_t bearer, std::uint32_t grant);
    void RemoveBearer(std::uint8_t session, std::uint8_t bearer);
    // An end marker for `bearer` with its last sequence, or with `sequence`.
    void EndMarker(std::uint8_t session, std::uint8_t bearer, std::optional<std::uint16_t> sequence = std::nullopt);
    // The grant goes out when the next data frame of `session` arrives, while the host fills its next batch.
    void GrantOnNextUplink(std::uint8_t session, std::uint8_t bearer, std::uint32_t grant);
    // How the queries from now on are answered.
    void SetQueryPlan(const QueryPlan& plan);
    void SetPowersaveAck(PowersaveAck ack);

    Counters GetCounters() const;
    std::map<std::uint8_t, SessionCounters> Sessions() const;
    std::vector<std::string> Violations() const;

private:
    struct Bearer {
        std::uint32_t grant = 0;
        std::uint16_t sequence = 0;
    };
    struct Session {
        std::map<std::uint8_t, Bearer> bearers;
        std::uint16_t nextSequence = 1;
        std::vector<std::vector<std::uint8_t>> awaitingGrantAcks;
        std::vector<std::vector<std::uint8_t>> awaitingEndMarkerAcks;
        SessionCounters counters;
        bool reported = false;  // the meter's violation is reported once
    };
    struct PendingGrant {
        std::uint8_t session, bearer;
        std::uint32_t grant;
    };

    void Observe(const QmapFunction::Record& record);
    void Command(unsigned channel, const std::vector<std::uint8_t>& bytes);
    void Meter(std::uint8_t session, std::size_t bytes);
    std::vector<std::uint8_t> Indication(std::uint8_t session, std::uint8_t bearer, std::uint32_t grant, bool removed);
    std::vector<std::uint8_t> QueryAnswer(std::uint8_t session, const std::vector<std::uint8_t>& query);
    std::vector<std::uint8_t> PowersaveAnswer(const std::vector<std::uint8_t>& request);
    // Lock held: the session's limit grows by `bytes` (metering begins with its first grant).
    void Granted(Session& session, std::uint64_t bytes);
    void Violation(const std::string& what);  // lock held
    void Send(std::vector<std::uint8_t> command);

    MhiChannelEngine& engine_;
    mutable std::mutex mutex_;
    std::map<std::uint8_t, Session> sessions_;
    std::uint32_t transactionId_ = 1;
    QueryPlan query_;
    PowersaveAck powersave_ = PowersaveAck::Echo;
    std::optional<PendingGrant> pendingGrant_;
    Counters counters_;
    std::vector<std::string> violations_;
};

}  // namespace sim
