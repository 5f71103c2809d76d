/*
 * Plays the modem's side of the MBIM control channel: it checks the host's messages, keeps the
 * session state and sends answers and indications after a configurable delay. A host message
 * arrives in OnMessage, is recorded and handled, and its answer goes into a queue sorted by due
 * time. A thread of its own takes due messages from that queue, records them and delivers them
 * through the channel engine. One mutex guards the state, the queue and the records, and the
 * private handlers expect their caller to hold it. Replies can be overridden for a service and
 * CID, to delay, alter, cut or suppress an answer. A reset, reboot or SYS_ERR of the device ends
 * the session and drops what is still queued.
 */
#include <sim/mbim_function.h>

#include <sim/host_violations.h>
#include <sim/mhi_channels.h>
#include <sim/mhi_device.h>

#include <plat/clock.h>

#include "sim_trace.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace sim {
namespace {

using namespace mbim;

// The simulation clock counts in units of 100 ns, so a delay of 5 ms is 50000 ticks.
constexpr std::int64_t kHundredNsPerMs = 10000;
constexpr std::int64_t kLongestWaitNs = 50'000'000;  // real time between looks at a changed clock rate
constexpr std::uint32_t kStatusInvalidParameters = 21;
// The proposal and the one entry the function answers with (its constants are the host's).
constexpr std::size_t kEntryBytes = 32;
// ContextType starts at offset 44 and is 16 bytes long, which gives 60.
constexpr std::size_t kConnectRequestBytes = 60;  // up to the end of ContextType
constexpr std::size_t kConnectAccessStringAt = 48;

// Neither this nor Put32 checks bounds, so callers test the size first. Both copy bytes, as the
// offsets need not be aligned.
std::uint32_t Get32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}
void Put32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, 4);
}
void Append32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    bytes.resize(bytes.size() + 4);
    Put32(bytes, bytes.size() - 4, value);
}
Uuid ServiceOf(const std::vector<std::uint8_t>& message) {
    Uuid service;
    std::memcpy(service.data(), message.data() + 20, service.size());
    return service;
}

std::vector<std::uint8_t> Status16(std::uint32_t type, std::uint32_t transactionId, std::uint32_t status) {
    std::vector<std::uint8_t> message(16);
    Put32(message, 0, type);
    Put32(message, 4, 16);
    Put32(message, 8, transactionId);
    Put32(message, 12, status);
    return message;
}

// COMMAND_DONE (with its status) or INDICATE_STATUS around `information`.
std::vector<std::uint8_t> WithService(std::uint32_t type, std::uint32_t transactionId, const Uuid& service,
                                      std::uint32_t cid, std::uint32_t status,
                                      const std::vector<std::uint8_t>& information) {
    // The two headers agree up to the CID at offset 36. After it COMMAND_DONE has the status at 40
    // and the information length at 44, while INDICATE_STATUS has the length at 40 and drops the
    // status argument.
    const bool done = type == kCommandDone;
    const std::size_t header = done ? kCommandHeader : kIndicateHeader;
    std::vector<std::uint8_t> message(header);
    Put32(message, 0, type);
    Put32(message, 4, static_cast<std::uint32_t>(header + information.size()));
    Put32(message, 8, transactionId);
    Put32(message, 12, 1);  // TotalFragments
    Put32(message, 16, 0);  // CurrentFragment
    std::memcpy(message.data() + 20, service.data(), service.size());
    Put32(message, 36, cid);
    if (done) {
        Put32(message, 40, status);
        Put32(message, 44, static_cast<std::uint32_t>(information.size()));
    } else {
        Put32(message, 40, static_cast<std::uint32_t>(information.size()));
    }
    message.insert(message.end(), information.begin(), information.end());
    return message;
}

// The host's data-format proposal: a count and that many (offset, size) pairs inside it.
bool ProposalIsWellFormed(const std::vector<std::uint8_t>& information) {
    if (information.size() < 8) return false;
    const std::uint32_t count = Get32(information, 4);
    // The sum is made in 64 bits, so a huge count cannot wrap round to a small number and pass.
    if (count == 0 || 8 + std::uint64_t{count} * 8 > information.size()) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t offset = Get32(information, 8 + i * 8);
        const std::uint64_t size = Get32(information, 12 + i * 8);
        if (size != kEntryBytes || offset + size > information.size()) return false;
    }
    return true;
}

}  // namespace

// The thread is started last, when both subscriptions are in place. Both callbacks take mutex_
// themselves.
MbimFunction::MbimFunction(MhiDevice& device, MhiChannelEngine& engine) : device_(device), engine_(engine) {
    changeToken_ = device_.AddChangeListener(Lifeline::Guard(lifeline_, [this](const DeviceChange& change) {
        if (change.kind == DeviceChange::Kind::Reset) ForgetSession("an MHI reset");
        if (change.kind == DeviceChange::Kind::Reboot) ForgetSession("a reboot");
        if (change.kind == DeviceChange::Kind::StateEntered && change.state == mhi::kStateSysErr)
            ForgetSession("a SYS_ERR");
    }));
    // The lock orders the wake-up after the thread's deadline check or into its wait, never between.
    clockToken_ = plat::clock::Subscribe([this] {
        { std::lock_guard lock(mutex_); }
        changed_.notify_all();
    });
    thread_ = std::thread([this] { Run(); });
}

MbimFunction::~MbimFunction() { Stop(); }

// Can be called more than once: a token of 0 means already unsubscribed, and the thread is joined
// only while joinable. The destructor relies on this after an explicit Stop. Messages still queued
// are dropped, not delivered.
void MbimFunction::Stop() {
    if (changeToken_ != 0) {
        device_.RemoveChangeListener(changeToken_);
        changeToken_ = 0;
        // The change callback was registered through this lifeline's guard, so the lifeline ends
        // together with the subscription.
        lifeline_->End();
    }
    if (clockToken_ != 0) {
        plat::clock::Unsubscribe(clockToken_);
        clockToken_ = 0;
    }
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        outgoing_.clear();
    }
    changed_.notify_all();
    // Joined without the lock, because Run has to take mutex_ again before it can see stop_ and
    // return.
    if (thread_.joinable()) thread_.join();
}

void MbimFunction::OnMessage(MhiChannelEngine&, unsigned channel, std::vector<std::uint8_t> message) {
    std::lock_guard lock(mutex_);
    if (channel != kOutChannel) {
        Violation("a message on a channel that is not the MBIM channel");
        return;
    }
    // Recorded before it is checked, so malformed messages appear in the records too. Those on a
    // wrong channel do not.
    Record_(Direction::HostToModem, message);
    HandleHostMessage(message);
}

// Clears the queue along with the session, so the host gets no answers from before the reset. A
// message the thread has already taken out is still delivered. The reply overrides, the records
// and the data format in effect are kept.
void MbimFunction::ForgetSession(const char* why) {
    std::lock_guard lock(mutex_);
    if (opened_) detail::Trace(TRACE_LEVEL_INFORMATION, "MBIM function: %s, the session is forgotten", why);
    opened_ = false;
    sessions_.clear();
    outgoing_.clear();
}

void MbimFunction::HandleHostMessage(const std::vector<std::uint8_t>& message) {
    // These checks must stay in this order, since the length word at offset 4 and the fields after
    // it can be read only once 12 bytes are known to be there. A message that fails gets no
    // answer, only a violation.
    if (message.size() < 12) return Violation("a message shorter than the MBIM header");
    if (message.size() > kMaxMessage) return Violation("a message above the largest control transfer");
    if (Get32(message, 4) != message.size()) return Violation("MessageLength differs from the bytes transferred");
    const std::uint32_t type = Get32(message, 0);
    const std::uint32_t transactionId = Get32(message, 8);
    switch (type) {
    case kOpen:
        if (message.size() < 16) return Violation("an OPEN shorter than 16 bytes");
        // The state changes as the OPEN arrives, not when OPEN_DONE is delivered. With a nonzero
        // status configured, an OPEN also ends a session that was open before.
        opened_ = openDoneStatus_ == 0;
        sessions_.clear();
        Answer(Status16(kOpenDone, transactionId, openDoneStatus_), delayMs_);
        return;
    case kClose:
        opened_ = false;
        sessions_.clear();
        // A CLOSE is answered with status 0 whether or not a session was open.
        Answer(Status16(kCloseDone, transactionId, 0), delayMs_);
        return;
    case kCommand: return HandleCommand(message);
    case kHostError: return;
    default: return Violation("a message type the host does not send");
    }
}

// The checks come first, then the override for this service and CID, then the information, and
// last the changes made to the finished bytes. With no override a default MbimReply is used.
void MbimFunction::HandleCommand(const std::vector<std::uint8_t>& message) {
    if (message.size() < kCommandHeader) return Violation("a COMMAND shorter than 48 bytes");
    if (Get32(message, 12) != 1 || Get32(message, 16) != 0) return Violation("a COMMAND in fragments");
    // The information length is widened to 64 bits, so adding the header cannot overflow. Extra
    // bytes after the stated information are accepted.
    if (kCommandHeader + std::uint64_t{Get32(message, 44)} > message.size())
        return Violation("InformationBufferLength beyond the message");
    const std::uint32_t transactionId = Get32(message, 8);
    if (!opened_) return Answer(Status16(kFunctionError, transactionId, kErrorNotOpened), delayMs_);

    const Uuid service = ServiceOf(message);
    const std::uint32_t cid = Get32(message, 36);
    const auto knob = replies_.find({service, cid});
    const MbimReply reply = knob == replies_.end() ? MbimReply{} : knob->second;
    // Leaves before GoodInformation runs, so a CONNECT whose reply is suppressed does not change
    // the stored session either.
    if (reply.missing) return;
    std::vector<std::uint8_t> information;
    std::uint32_t status = reply.status;
    if (service == kVendor && cid == kCidDataFormat &&
        !ProposalIsWellFormed({message.begin() + kCommandHeader, message.end()})) {
        Violation("a data-format proposal that is not well formed");
        // Replaces the status of an override as well, and the answer then carries no information.
        status = kStatusInvalidParameters;
    } else {
        // Information given by an override takes the place of GoodInformation altogether, so a
        // CONNECT answered in this way stores no session.
        information = reply.information ? *reply.information : GoodInformation(service, cid, Get32(message, 40), message);
        information.resize(information.size() + reply.extraBytes, 0xEE);
    }
    std::vector<std::uint8_t> answer = WithService(kCommandDone, transactionId, service, cid, status, information);
    if (reply.cutTo && *reply.cutTo < answer.size()) {
        answer.resize(*reply.cutTo);
        // MessageLength is set to the shortened size, but the information length at offset 44
        // keeps its old value. A data-format answer of 48 + 32 = 80 bytes cut to 60 says 60 in the
        // header and still promises 32 bytes of information. Below 8 bytes there is no length word
        // left to set.
        if (answer.size() >= 8) Put32(answer, 4, static_cast<std::uint32_t>(answer.size()));
    }
    // Done after the padding and the cut, so the judgement is made on the bytes the host will
    // receive.
    if (service == kVendor && cid == kCidDataFormat) NoteDataFormatAnswer(answer);
    // The longer delay wins: 20 ms in general and 5 ms for the reply gives 20 ms.
    Answer(std::move(answer), std::max(delayMs_, reply.delayMs));
}

// The host takes an answer whose first 32 information bytes are one offered entry.
void MbimFunction::NoteDataFormatAnswer(const std::vector<std::uint8_t>& answer) {
    // A successful answer needs at least 48 + 32 = 80 bytes; bytes after the entry are not looked
    // at.
    if (answer.size() < kCommandHeader + 32 || Get32(answer, 40) != 0) return;  // Status
    const auto known = [](std::uint32_t format) { return format == 1 || format == 4 || format == 5; };
    const std::size_t entry = kCommandHeader;
    const std::uint32_t expected[] = {1, 0, 20, 30720, 0, 10, 15360, 0};
    for (std::size_t i = 0; i < 8; ++i)
        if (i != 1 && i != 4 && Get32(answer, entry + 4 * i) != expected[i]) return;
    // Both formats must be known, but the uplink one is what gets stored. An answer that does not
    // qualify leaves the earlier format in effect.
    if (known(Get32(answer, entry + 4)) && known(Get32(answer, entry + 16))) formatInEffect_ = Get32(answer, entry + 16);
}

std::uint32_t MbimFunction::DataFormatInEffect() const {
    std::lock_guard lock(mutex_);
    return formatInEffect_;
}

std::optional<std::u16string> MbimFunction::ConnectedAccessString(std::uint32_t sessionId) const {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(sessionId);
    // A session that was deactivated is still stored with its string, so the activation state has
    // to be tested too.
    if (it == sessions_.end() || it->second.activationState != 1) return std::nullopt;
    std::u16string text;
    // Joins two bytes into one UTF-16 unit, low byte first: 61 00 becomes the letter a. An odd
    // byte at the end is ignored.
    for (std::size_t i = 0; i + 1 < it->second.accessString.size(); i += 2)
        text.push_back(static_cast<char16_t>(it->second.accessString[i] | it->second.accessString[i + 1] << 8));
    return text;
}

// Builds the information of a normal answer. A vendor CID asked with the wrong command type, or a
// service without a case here, gets an empty one. The CONNECT branch also updates sessions_, so
// this must run once for a command.
std::vector<std::uint8_t> MbimFunction::GoodInformation(const Uuid& service, std::uint32_t cid, std::uint32_t type,
                                                        const std::vector<std::uint8_t>& message) {
    std::vector<std::uint8_t> information;
    if (service == kBasicConnect && cid == kCidConnect) return Connect(type, message);
    if (service != kVendor) return information;
    switch (cid) {
    case kCidDataFormat:
        if (type != kSet) break;
        for (std::uint32_t word : {1u, downlinkFormat_, 20u, 30720u, uplinkFormat_, 10u, 15360u, 0u})
            Append32(information, word);
        break;
    case kCidDfcFlag:
        if (type != kSet) break;
        Append32(information, 1);
        information.push_back(1);
        break;
    case kCidDfcValue1:
    case kCidDfcValue2:
        if (type != kSet) break;
        Append32(information, 1);
        Append32(information, cid == kCidDfcValue1 ? 1 : 2);
        break;
    case kCidPowersaveParameters:
        if (type != kQuery) break;
        for (std::uint32_t word : {1u, powersave_[0], powersave_[1]}) Append32(information, word);
        break;
    default: break;
    }
    return information;
}

std::vector<std::uint8_t> MbimFunction::Connect(std::uint32_t type, const std::vector<std::uint8_t>& message) {
    const std::vector<std::uint8_t> request(message.begin() + kCommandHeader, message.end());
    // A query names the session in its first word and changes nothing.
    if (type == kQuery) return request.size() >= 4 ? ConnectInformation(Get32(request, 0)) : std::vector<std::uint8_t>{};
    if (request.size() < kConnectRequestBytes) {
        Violation("a CONNECT set shorter than its fixed fields");
        return {};
    }
    const std::uint64_t offset = Get32(request, 8);
    const std::uint64_t size = Get32(request, 12);
    // The offset counts from the start of the information, not of the message. This is tested
    // before sessions_ is touched, so a bad request leaves the stored session as it was.
    if (offset + size > request.size()) {
        Violation("a CONNECT access string outside the request");
        return {};
    }
    const std::uint32_t sessionId = Get32(request, 0);
    Session& session = sessions_[sessionId];
    // A request to activate gives state 1, and other commands give 3, which ConnectedAccessString
    // treats as not connected.
    session.activationState = Get32(request, 4) == 1 ? 1 : 3;
    session.accessString.assign(request.begin() + static_cast<std::ptrdiff_t>(offset),
                                request.begin() + static_cast<std::ptrdiff_t>(offset + size));
    session.ipType = Get32(request, 40);
    std::memcpy(session.contextType.data(), request.data() + 44, session.contextType.size());
    return ConnectInformation(sessionId);
}

// The CONNECT information: SessionId, ActivationState, VoiceCallState,
// IPType, ContextType, NwError, then the access string's size at 44 and
// its UTF-16 text at 48.
std::vector<std::uint8_t> MbimFunction::ConnectInformation(std::uint32_t sessionId) const {
    const auto it = sessions_.find(sessionId);
    // An unknown session is described with default values and not added to the map.
    const Session session = it == sessions_.end() ? Session{} : it->second;
    // The vector starts out zeroed, so the fields not written below, such as the one at offset 8,
    // go out as 0.
    std::vector<std::uint8_t> information(kConnectAccessStringAt);
    Put32(information, 0, sessionId);
    Put32(information, 4, session.activationState);
    Put32(information, 12, session.ipType);
    std::memcpy(information.data() + 16, session.contextType.data(), session.contextType.size());
    Put32(information, 44, static_cast<std::uint32_t>(session.accessString.size()));
    information.insert(information.end(), session.accessString.begin(), session.accessString.end());
    return information;
}

// Queues an unsolicited message with transaction id 0. The session id and activation state matter
// only for Connect. The opened state is not consulted, so an indication can go out before the host
// has sent OPEN.
void MbimFunction::Indicate(Indication what, std::uint32_t sessionId, std::uint32_t activationState) {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> information;
    Uuid service = kBasicConnect;
    std::uint32_t cid = kCidRegisterState;
    switch (what) {
    case Indication::RegisterState:  // home network, automatic registration, LTE
        for (std::uint32_t word : {0u, 3u, 1u, 0x20u, 1u, 0u, 0u, 0u, 0u, 0u, 0u}) Append32(information, word);
        break;
    case Indication::Connect:
        cid = kCidConnect;
        // The stored session changes too, so later queries and ConnectedAccessString agree with
        // what was indicated. Its access string is kept.
        sessions_[sessionId].activationState = activationState;
        information = ConnectInformation(sessionId);
        break;
    case Indication::Sms:  // a new-message flag with no elements
        service = kSms;
        cid = kCidSmsRead;
        for (std::uint32_t word : {0u, 0u}) Append32(information, word);
        break;
    case Indication::Ussd:
        service = kUssd;
        cid = kCidUssd;
        for (std::uint32_t word : {0u, 0u, 0u, 0u, 0u}) Append32(information, word);
        break;
    }
    Answer(WithService(kIndicateStatus, 0, service, cid, 0, information), delayMs_);
}

// Queues `count` equal signal indications under one hold of the lock, so the thread cannot start
// sending until all of them are queued.
void MbimFunction::Burst(unsigned count) {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> information;
    for (std::uint32_t word : {20u, 99u, 0u, 0u, 0u}) Append32(information, word);
    for (unsigned i = 0; i < count; ++i)
        Answer(WithService(kIndicateStatus, 0, kBasicConnect, kCidSignalState, 0, information), delayMs_);
}

void MbimFunction::Answer(std::vector<std::uint8_t> bytes, std::uint32_t delayMs) {
    // The due time is fixed here, so a later SetDelay does not move messages that are already
    // waiting.
    const std::int64_t due = plat::clock::Now() + delayMs * kHundredNsPerMs;
    // upper_bound puts a message behind those with the same due time, which keeps equal ones in
    // sending order. One with a shorter delay can overtake: due times 100 and 300 in the queue and
    // a new 200 give 100, 200, 300.
    auto at = std::upper_bound(outgoing_.begin(), outgoing_.end(), due,
                               [](std::int64_t d, const Outgoing& o) { return d < o.due; });
    outgoing_.insert(at, Outgoing{due, std::move(bytes)});
    changed_.notify_all();
}

void MbimFunction::Violation(const char* what) {
    ++violations_;
    ReportHostViolation(HostViolation::BadMessage, std::string("MBIM function: ") + what);
}

void MbimFunction::Record_(Direction direction, const std::vector<std::uint8_t>& bytes) {
    records_.push_back({direction, plat::clock::Now(), bytes});
    // The tap runs with mutex_ held, so it must not call the public methods that take that lock.
    if (tap_) tap_(records_.back());
    // Wakes WaitForMessages, which shares this condition variable with the sending thread.
    changed_.notify_all();
}

void MbimFunction::Run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const std::int64_t now = plat::clock::Now();
        if (!outgoing_.empty() && outgoing_.front().due <= now) {
            std::vector<std::uint8_t> bytes = std::move(outgoing_.front().bytes);
            outgoing_.pop_front();
            // Recorded before delivery, so the host's reaction to a message comes after it in the
            // records.
            Record_(Direction::ModemToHost, bytes);
            // Released for the delivery, so that OnMessage can take the lock if the host answers
            // at once. The queue may have changed by the time the lock is back, hence the fresh
            // start of the loop.
            lock.unlock();
            engine_.Deliver(kInChannel, std::move(bytes));
            lock.lock();
            continue;
        }
        // The wait is real time while due times are on the simulated clock. The cap of 50 ms
        // limits how long a changed clock rate can go unnoticed, and waking early is harmless
        // because the due time is tested again.
        std::int64_t waitNs = kLongestWaitNs;
        if (!outgoing_.empty())
            waitNs = std::min(waitNs, plat::clock::ToRealNanoseconds(outgoing_.front().due - now));
        changed_.wait_for(lock, std::chrono::nanoseconds(waitNs));
    }
}

// Takes effect with the next OPEN and leaves a session that is already open alone.
void MbimFunction::SetOpenDoneStatus(std::uint32_t status) {
    std::lock_guard lock(mutex_);
    openDoneStatus_ = status;
}

// Sets what the next data-format answer offers. DataFormatInEffect changes only once such an
// answer has been made and accepted by NoteDataFormatAnswer.
void MbimFunction::SetDataFormat(std::uint32_t downlink, std::uint32_t uplink) {
    std::lock_guard lock(mutex_);
    downlinkFormat_ = downlink;
    uplinkFormat_ = uplink;
}

void MbimFunction::SetPowersaveParameters(std::uint32_t first, std::uint32_t second) {
    std::lock_guard lock(mutex_);
    powersave_[0] = first;
    powersave_[1] = second;
}

// The override applies to every matching command until it is replaced or ClearReplies is called.
void MbimFunction::SetReply(const Uuid& service, std::uint32_t cid, const MbimReply& reply) {
    std::lock_guard lock(mutex_);
    replies_[{service, cid}] = reply;
}

void MbimFunction::ClearReplies() {
    std::lock_guard lock(mutex_);
    replies_.clear();
}

void MbimFunction::SetDelay(std::uint32_t ms) {
    std::lock_guard lock(mutex_);
    delayMs_ = ms;
}

void MbimFunction::SetTap(std::function<void(const Record&)> tap) {
    std::lock_guard lock(mutex_);
    tap_ = std::move(tap);
}

std::vector<MbimFunction::Record> MbimFunction::Messages() const {
    std::lock_guard lock(mutex_);
    return records_;
}

// Counts recorded messages of both directions since construction, not just new ones. The timeout
// is in the clock's 100 ns units, and the time left is worked out afresh after each wake-up, so a
// change of clock rate is followed. With enough records present it returns true even for a timeout
// of 0.
bool MbimFunction::WaitForMessages(std::size_t count, std::int64_t timeout) const {
    const std::int64_t deadline = plat::clock::Now() + timeout;
    std::unique_lock lock(mutex_);
    while (records_.size() < count) {
        const std::int64_t remaining = deadline - plat::clock::Now();
        if (remaining <= 0) return false;
        changed_.wait_for(lock, std::chrono::nanoseconds(
                                    std::min(kLongestWaitNs, plat::clock::ToRealNanoseconds(remaining))));
    }
    return true;
}

bool MbimFunction::Opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::uint64_t MbimFunction::Violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

}  // namespace sim
