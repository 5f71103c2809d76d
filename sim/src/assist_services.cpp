// The DMS and DSD services: each request checked against the service's own
// table of TLVs (hand-written from the wire format, independent of the
// client library's service objects), answered, kept.
#include <sim/assist_services.h>

#include "sim_trace.h"

#include <algorithm>
#include <set>
#include <utility>

namespace sim {

using qmi_wire::Sdu;
using qmi_wire::Tlv;

namespace {

constexpr std::uint16_t kErrMalformedMessage = 0x01;
constexpr std::uint16_t kErrMissingArgument = 0x11;

// How a TLV's value is laid out on the wire.
enum class Shape {
    Fixed,     // exactly `size` bytes
    Text,      // the characters alone, at most `size`
    Prefix8,   // one length byte, then at most `size` bytes
    Prefix16,  // two length bytes, then at most `size` bytes
};
// One row of a message's table. For the prefixed shapes, size limits the bytes after the length
// prefix, so {0x1B, Prefix8, 32} admits a value of up to 33 bytes in all. A TLV is optional unless
// its row sets mandatory.
struct TlvRule {
    std::uint8_t type;
    Shape shape;
    std::uint16_t size;
    bool mandatory = false;
};
using Rules = std::vector<TlvRule>;

// At least two digits, more when needed: 0x1B gives "0x1B" and 0x1234 gives "0x1234". The buffer
// holds seven characters and the terminator, enough for the one-byte TLV types and two-byte
// message ids passed here.
std::string Hex(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v);
    return text;
}

// Returns empty for a good value, otherwise the tail of a sentence that CheckTlvs completes with
// "TLV 0x..".
std::string CheckValue(const TlvRule& rule, const Tlv& tlv) {
    const std::size_t n = tlv.value.size();
    switch (rule.shape) {
    case Shape::Fixed:
        if (n != rule.size) return "has " + std::to_string(n) + " bytes, not " + std::to_string(rule.size);
        return {};
    case Shape::Text:
        if (n > rule.size) return "carries " + std::to_string(n) + " characters, more than " + std::to_string(rule.size);
        // The TLV's own length ends the text, so a terminator sent along would count as a
        // character. An empty text passes.
        if (std::find(tlv.value.begin(), tlv.value.end(), 0) != tlv.value.end()) return "carries a NUL character";
        return {};
    case Shape::Prefix8:
    case Shape::Prefix16: {
        const std::size_t prefix = rule.shape == Shape::Prefix8 ? 1 : 2;
        const auto length = qmi_wire::ReadLe(tlv, 0, prefix);
        // The prefix must account for exactly the rest of the value: with Prefix8, a length byte
        // of 5 needs n = 6. An empty value is refused here too, so code that later skips the
        // prefix can rely on it being there.
        if (!length || *length + prefix != n) return "length prefix does not match its value";
        if (*length > rule.size) return "carries " + std::to_string(*length) + " bytes, more than " + std::to_string(rule.size);
        return {};
    }
    }
    return {};
}

// Empty when every TLV is one the message has, of the right length, each
// once, and every mandatory one is there.
std::string CheckTlvs(const Sdu& request, const Rules& rules) {
    // Types met so far. It catches a repeated TLV in the loop and then tells which mandatory ones
    // never came.
    std::set<std::uint8_t> seen;
    for (const Tlv& tlv : request.tlvs) {
        // The first problem found ends the check, so a request yields one violation text however
        // many faults it has.
        if (!seen.insert(tlv.type).second) return "TLV " + Hex(tlv.type) + " twice";
        const auto rule = std::find_if(rules.begin(), rules.end(), [&](const TlvRule& r) { return r.type == tlv.type; });
        if (rule == rules.end()) return "unexpected TLV " + Hex(tlv.type);
        if (std::string problem = CheckValue(*rule, tlv); !problem.empty()) return "TLV " + Hex(tlv.type) + " " + problem;
    }
    for (const TlvRule& rule : rules)
        if (rule.mandatory && !seen.contains(rule.type)) return "mandatory TLV " + Hex(rule.type) + " missing";
    return {};
}

// A message id without a table entry is refused, while an entry whose TLVs are all optional
// accepts a request carrying none. The words "not served" matter: OnRequest picks its error code
// by them.
std::string CheckAgainst(const Sdu& request, const std::map<std::uint16_t, Rules>& table) {
    const auto it = table.find(request.msgId);
    if (it == table.end()) return "message " + Hex(request.msgId) + " is not served";
    return CheckTlvs(request, it->second);
}

// Built on first use and shared by every later call; the language makes that initialisation safe
// between threads.
const std::map<std::uint16_t, Rules>& DmsRules() {
    static const std::map<std::uint16_t, Rules> rules = {
        {DmsService::kSetApVersion, {{0x10, Shape::Text, 60}, {0x11, Shape::Text, 60}, {0x12, Shape::Text, 48}}},
    };
    return rules;
}

const std::map<std::uint16_t, Rules>& DsdRules() {
    static const std::map<std::uint16_t, Rules> rules = {
        {DsdService::kWlanAvailable,
         {{0x01, Shape::Fixed, 6, true}, {0x10, Shape::Fixed, 4},     {0x11, Shape::Fixed, 17},
          {0x12, Shape::Fixed, 4},       {0x13, Shape::Fixed, 4},     {0x14, Shape::Fixed, 4},
          {0x15, Shape::Fixed, 16},      {0x16, Shape::Fixed, 16},    {0x17, Shape::Fixed, 4},
          {0x18, Shape::Fixed, 4},       {0x19, Shape::Fixed, 16},    {0x1A, Shape::Fixed, 16},
          {0x1B, Shape::Prefix8, 32},    {0x1C, Shape::Fixed, 2},     {0x1D, Shape::Fixed, 2},
          {0x1E, Shape::Fixed, 8},       {0x1F, Shape::Fixed, 4},     {0x20, Shape::Fixed, 4},
          {0x21, Shape::Fixed, 4},       {0x22, Shape::Fixed, 2},     {0x23, Shape::Fixed, 4},
          {0x24, Shape::Fixed, 1},       {0x25, Shape::Fixed, 6},     {0x26, Shape::Fixed, 2}}},
        {DsdService::kBindSubscription, {{0x01, Shape::Fixed, 4, true}}},
        {DsdService::kIndicationRegister,
         [] {
             Rules r;
             // Types 0x10 to 0x21, 18 optional TLVs of one byte each.
             for (std::uint8_t t = 0x10; t <= 0x21; ++t) r.push_back({t, Shape::Fixed, 1});
             return r;
         }()},
        {DsdService::kHttpResult,
         {{0x01, Shape::Fixed, 2, true}, {0x02, Shape::Fixed, 4, true}, {0x10, Shape::Fixed, 2},
          {0x11, Shape::Prefix16, 1000}}},
    };
    return rules;
}

// An absent TLV gives nullopt and a present but empty one gives an empty string, so callers can
// tell the two apart.
std::optional<std::string> TextOf(const Sdu& sdu, std::uint8_t type) {
    const Tlv* tlv = sdu.Find(type);
    if (tlv == nullptr) return std::nullopt;
    return std::string(tlv->value.begin(), tlv->value.end());
}

// Appends v with the low byte first: Put(out, 0x1234, 2) adds 34 12. Bytes of v above width are
// dropped.
void Put(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutPrefixed16(std::vector<std::uint8_t>& out, const std::string& text) {
    Put(out, text.size(), 2);
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

CheckedService::CheckedService(QmuxDevice& device, std::uint32_t serviceId, std::uint32_t version, std::string name)
    : device_(device), serviceId_(serviceId), version_(version), name_(std::move(name)) {}

// Checks the request, records it, answers, then hands it to Kept. Counts and the last request are
// updated before the answer goes out, so a client that has its answer finds them current; what
// Kept stores comes only after the answer was sent.
void CheckedService::OnRequest(QmuxDevice&, std::uint8_t clientId, std::span<const std::uint8_t> bytes) {
    const auto request = Sdu::Decode(bytes);
    if (!request) {
        Violation("client " + std::to_string(clientId) + ": request with broken TLV framing");
        return;  // a real service cannot parse it either: no answer
    }
    // Two separate outcomes: error decides the answer, sound says the request passed its check. A
    // request failed through FailRequests has both, so it is counted and kept although the client
    // sees a failure.
    std::optional<std::uint16_t> error;
    bool sound = false;
    if (std::string problem = Check(*request); !problem.empty()) {
        Violation("client " + std::to_string(clientId) + ", request " + Hex(request->msgId) + ": " + problem);
        // The error code is chosen by words in the problem text, so rewording the texts of
        // CheckAgainst or CheckTlvs changes what clients receive. "mandatory TLV 0x01 missing"
        // gives kErrMissingArgument; a wrong length or a repeated TLV falls through to
        // kErrMalformedMessage.
        error = problem.find("not served") != std::string::npos ? qmi_wire::kErrInvalidQmiCommand
                : problem.find("missing") != std::string::npos ? kErrMissingArgument
                                                                : kErrMalformedMessage;
    } else {
        sound = true;
        // Held only to the end of this branch, so Answer, Send and Kept run without it. The
        // violation path above must not hold it either, since Violation takes lock_ itself.
        std::lock_guard l(lock_);
        ++counts_[request->msgId];
        last_[request->msgId] = *request;
        auto fault = failures_.find(request->msgId);
        // Id 0 stands for every message without an entry of its own; a message's own entry wins.
        if (fault == failures_.end()) fault = failures_.find(0);
        if (fault != failures_.end()) error = fault->second;
    }
    detail::Trace(TRACE_LEVEL_INFORMATION, "%s service: client %u request %s answered %s", name_.c_str(), clientId,
                  Hex(request->msgId).c_str(), error ? "with a failure" : "with success");
    // The response repeats the request's transaction and message ids, which lets the client match
    // it. The result TLV comes first, and the TLVs from Answer follow only on success.
    Sdu response{qmux::QMI_SDU_RESPONSE, request->txn, request->msgId,
                 {error ? qmi_wire::Result(1, *error) : qmi_wire::Success()}};
    if (!error)
        for (Tlv& tlv : Answer(*request)) response.tlvs.push_back(std::move(tlv));
    device_.Send(serviceId_, clientId, response.Encode());
    if (sound) Kept(*request);
}

void CheckedService::OnClientAllocated(std::uint8_t clientId) {
    std::lock_guard l(lock_);
    clients_.push_back(clientId);
}

void CheckedService::OnClientReleased(std::uint8_t clientId) {
    std::lock_guard l(lock_);
    std::erase(clients_, clientId);
}

std::vector<std::uint8_t> CheckedService::Clients() const {
    std::lock_guard l(lock_);
    return clients_;
}

// Counts requests that passed the check, including those answered with an injected failure.
// Refused ones show up in Violations instead.
unsigned CheckedService::Requests(std::uint16_t msgId) const {
    std::lock_guard l(lock_);
    const auto it = counts_.find(msgId);
    return it == counts_.end() ? 0 : it->second;
}

std::optional<Sdu> CheckedService::LastRequest(std::uint16_t msgId) const {
    std::lock_guard l(lock_);
    const auto it = last_.find(msgId);
    if (it == last_.end()) return std::nullopt;
    return it->second;
}

unsigned CheckedService::Violations() const {
    std::lock_guard l(lock_);
    return static_cast<unsigned>(violations_.size());
}

std::vector<std::string> CheckedService::ViolationTexts() const {
    std::lock_guard l(lock_);
    return violations_;
}

// Error 0 removes the entry for msgId alone. It does not exempt that message from an entry under
// id 0, and clearing id 0 leaves the entries of single messages in force.
void CheckedService::FailRequests(std::uint16_t msgId, std::uint16_t error) {
    std::lock_guard l(lock_);
    if (error == 0) failures_.erase(msgId);
    else failures_[msgId] = error;
}

// An indication answers no request, hence transaction id 0. Returns what the device's Broadcast
// reports.
unsigned CheckedService::IndicateAll(std::uint16_t msgId, std::vector<Tlv> tlvs) {
    const Sdu indication{qmux::QMI_SDU_INDICATION, 0, msgId, std::move(tlvs)};
    return device_.Broadcast(serviceId_, indication.Encode());
}

void CheckedService::Violation(std::string text) {
    detail::Trace(TRACE_LEVEL_WARNING, "%s service: %s", name_.c_str(), text.c_str());
    std::lock_guard l(lock_);
    violations_.push_back(std::move(text));
}

std::string DmsService::Check(const Sdu& request) const { return CheckAgainst(request, DmsRules()); }

// Taken from the last request that passed the check, even one answered with a failure. Nullopt
// when there was none; within the result, each text the client left out is nullopt.
std::optional<DmsService::ApVersion> DmsService::LastApVersion() const {
    const auto request = LastRequest(kSetApVersion);
    if (!request) return std::nullopt;
    return ApVersion{TextOf(*request, 0x10), TextOf(*request, 0x11), TextOf(*request, 0x12)};
}

std::string DsdService::Check(const Sdu& request) const { return CheckAgainst(request, DsdRules()); }

// One TLV holds a two-byte count and then 13 bytes per system (1 + 4 + 8), so two systems make 28
// bytes. An empty list still sends the TLV, with count 0.
unsigned DsdService::SendSystemStatus(const std::vector<System>& systems) {
    Tlv available{0x10, {}};
    Put(available.value, systems.size(), 2);
    for (const System& s : systems) {
        Put(available.value, s.technology, 1);
        Put(available.value, s.rat, 4);
        Put(available.value, s.soMask, 8);
    }
    return IndicateAll(kSystemStatusInd, {available});
}

unsigned DsdService::SendHttpInfo(const HttpSegment& segment) {
    std::vector<Tlv> tlvs;
    Tlv header{0x01, {}};
    Put(header.value, segment.requestId, 2);
    Put(header.value, segment.count, 1);
    Put(header.value, segment.index, 1);
    tlvs.push_back(header);
    // A body that is set but empty still sends its TLV, holding just the length 00 00; an unset
    // one sends none.
    if (segment.body) {
        Tlv body{0x10, {}};
        Put(body.value, segment.body->size(), 2);
        body.value.insert(body.value.end(), segment.body->begin(), segment.body->end());
        tlvs.push_back(body);
    }
    if (segment.method) tlvs.push_back(qmi_wire::U32(0x11, *segment.method));
    if (segment.version) tlvs.push_back(qmi_wire::U32(0x12, *segment.version));
    if (segment.security) tlvs.push_back(qmi_wire::U32(0x13, *segment.security));
    if (!segment.headers.empty()) {
        // Starts with a one-byte header count, then each name and value with its own two-byte
        // length. A single header "A" with value "bc" becomes 01 01 00 41 02 00 62 63.
        Tlv headers{0x14, {static_cast<std::uint8_t>(segment.headers.size())}};
        for (const auto& [name, value] : segment.headers) {
            PutPrefixed16(headers.value, name);
            PutPrefixed16(headers.value, value);
        }
        tlvs.push_back(headers);
    }
    return IndicateAll(kHttpInfoInd, std::move(tlvs));
}

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> BytesOf(const Tlv& tlv) {
    // Zero-filled first, so a value shorter than N leaves zeros at the end; a longer one is cut to
    // N.
    std::array<std::uint8_t, N> out{};
    std::copy_n(tlv.value.begin(), std::min(N, tlv.value.size()), out.begin());
    return out;
}

// Expects a request that passed DsdRules: skipping the SSID's length byte and reading the first
// byte of 0x24 rely on the lengths checked there.
DsdService::WlanReport DecodeWlan(const Sdu& request) {
    DsdService::WlanReport r;
    for (const Tlv& tlv : request.tlvs) {
        // Records every type in wire order, including those the switch does not decode.
        r.tlvs.push_back(tlv.type);
        const auto u32 = [&] { return static_cast<std::uint32_t>(qmi_wire::ReadLe(tlv, 0, 4).value_or(0)); };
        switch (tlv.type) {
        case 0x01: r.bssid = BytesOf<6>(tlv); break;
        case 0x10: r.ipv4 = u32(); break;
        case 0x11: r.ipv6 = BytesOf<17>(tlv); break;
        case 0x12: r.defaultRoute = u32(); break;
        case 0x13: r.ipv4Dns1 = u32(); break;
        case 0x14: r.ipv4Dns2 = u32(); break;
        case 0x15: r.ipv6Dns1 = BytesOf<16>(tlv); break;
        case 0x16: r.ipv6Dns2 = BytesOf<16>(tlv); break;
        case 0x1B: r.ssid = std::string(tlv.value.begin() + 1, tlv.value.end()); break;
        case 0x1F: r.connectionStatus = u32(); break;
        case 0x21: r.networkMode = u32(); break;
        case 0x24: r.apAssisted = tlv.value.at(0); break;
        default: break;
        }
    }
    return r;
}

}  // namespace

std::vector<DsdService::WlanReport> DsdService::WlanReports() const {
    std::lock_guard l(keptLock_);
    return wlanReports_;
}

// Runs only for requests that passed the check, on the thread that delivered them. Decoding is
// done before keptLock_ is taken, so readers wait only for the append.
void DsdService::Kept(const Sdu& request) {
    if (request.msgId == kWlanAvailable) {
        WlanReport report = DecodeWlan(request);
        std::lock_guard l(keptLock_);
        wlanReports_.push_back(std::move(report));
        // Stored after the append and under the lock, so the count never runs ahead of the list.
        wlanReportCount_.store(wlanReports_.size(), std::memory_order_release);
        return;
    }
    if (request.msgId != kHttpResult) return;
    HttpResult r;
    // Find is dereferenced without a test because 0x01 and 0x02 are mandatory for this message.
    // The optional TLVs below are tested first.
    r.requestId = static_cast<std::uint16_t>(qmi_wire::ReadLe(*request.Find(0x01), 0, 2).value_or(0));
    r.result = static_cast<std::uint32_t>(qmi_wire::ReadLe(*request.Find(0x02), 0, 4).value_or(0));
    if (const Tlv* status = request.Find(0x10)) r.status = static_cast<std::uint16_t>(*qmi_wire::ReadLe(*status, 0, 2));
    // Skips the two-byte length prefix, which the Prefix16 check has already matched against the
    // value's size.
    if (const Tlv* body = request.Find(0x11)) r.body = std::vector<std::uint8_t>(body->value.begin() + 2, body->value.end());
    std::lock_guard l(keptLock_);
    httpResults_.push_back(std::move(r));
    httpResultCount_.store(httpResults_.size(), std::memory_order_release);
}

std::vector<DsdService::HttpResult> DsdService::HttpResults() const {
    std::lock_guard l(keptLock_);
    return httpResults_;
}

}  // namespace sim
