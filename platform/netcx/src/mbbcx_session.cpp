// The mobile broadband extension's own MBIM session, when the host lets it
// run one (plat::mbbcx::Automate): after a device's first D0 entry it sends
// OPEN; it fetches one fragment after each MbbDeviceResponseAvailable and
// puts the modem's fragmented messages together; it splits host messages
// above the function's fragment size; it creates the primary adapter once
// OPEN succeeds and one adapter per further session activated, deletes a
// non-primary adapter when its session is deactivated, and opens again, at
// intervals, when a request fails or the function says it is not opened.
#include "diag.h"
#include "mbbcx_state.h"

#include <plat/clock.h>
#include <plat/mbbcx.h>

#include <cstring>
#include <deque>
#include <map>
#include <thread>

namespace netcx {
namespace {

constexpr std::uint32_t kOpenMsg = 1;
constexpr std::uint32_t kCommandMsg = 3;
constexpr std::uint32_t kOpenDone = 0x80000001;
constexpr std::uint32_t kCommandDone = 0x80000003;
constexpr std::uint32_t kFunctionError = 0x80000004;
constexpr std::uint32_t kIndicateStatus = 0x80000007;
constexpr std::uint32_t kErrorNotOpened = 5;
constexpr std::uint32_t kCidConnect = 12;
constexpr std::uint8_t kBasicConnect[16] = {0xa2, 0x89, 0xcc, 0x33, 0xbc, 0xbb, 0x8b, 0x4f,
                                            0xb6, 0xb0, 0x13, 0x3e, 0xc2, 0xaa, 0xe6, 0xdf};
constexpr std::uint32_t kActivated = 1;
constexpr std::uint32_t kDeactivated = 3;
// The offsets used below are type at 0, length at 4, transaction id at 8, fragment total at 12 and
// fragment index at 16, with the payload from 20.
constexpr std::size_t kFragmentHeader = 20;  // message header and fragment header
constexpr NTSTATUS kRequestCanceled = static_cast<NTSTATUS>(0xC0000703);  // the driver had nothing queued

using Bytes = std::vector<std::uint8_t>;

// A field that lies beyond the end reads as 0, so callers that must tell it from a real zero check
// the size first.
std::uint32_t Get32(const Bytes& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    if (offset + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}
// Does no bounds check: the caller must have at least offset + 4 bytes.
void Put32(Bytes& bytes, std::size_t offset, std::uint32_t value) { std::memcpy(bytes.data() + offset, &value, 4); }
bool Fragmented(std::uint32_t type) { return type == kCommandMsg || type == kCommandDone || type == kIndicateStatus; }

}  // namespace

// One device's session. The device record and the worker thread share ownership. The worker sends
// OPEN, fetches and changes the adapter map; host calls reach it through the fields under Lock()
// and the wake event.
struct MbbSession {
    WDFDEVICE device = nullptr;
    plat::mbbcx::SessionOptions options;
    std::thread worker;
    KEVENT wake{};  // synchronisation
    // Guarded by Lock().
    bool stopping = false;
    // Stays set from ScheduleOpen until a successful OPEN_DONE, so the worker keeps retrying at
    // `openAt`.
    bool openWanted = false;
    std::int64_t openAt = 0;  // platform time of the next OPEN
    // Responses announced by the driver and not yet fetched. It is a count because several signals
    // of the wake event can merge into one.
    std::uint64_t toFetch = 0;
    bool opened = false;
    std::uint32_t openAttempts = 0;
    std::uint32_t nextTransactionId = 1;
    // A message stays here until a WaitMessage call takes it.
    std::deque<Bytes> messages;             // whole messages from the modem, oldest first
    std::map<ULONG, NETADAPTER> adapters;   // by session id
    Bytes partial;                          // a fragmented message being put together
    // Index of the fragment that must come next.
    std::uint32_t partialNext = 0;
};

namespace {

// Null while automation is off, otherwise points at the static copy in Automate.
plat::mbbcx::SessionOptions* automation = nullptr;  // Lock() held: the options new devices run with

// The event keeps a signal sent before the worker waits, so a change made just ahead of the wait
// is not lost.
void Signal(MbbSession& session) { KeSetEvent(&session.wake, 0, FALSE); }

std::uint32_t NextTransactionId(MbbSession& session) {
    std::lock_guard lock(Lock());
    return session.nextTransactionId++;
}

std::shared_ptr<MbbDeviceRecord> Record(WDFDEVICE device) {
    std::lock_guard lock(Lock());
    return FindDevice(device);
}

ULONG FragmentSize(const MbbDeviceRecord& record) {
    std::lock_guard lock(Lock());
    // 4096 stands until the driver sets its parameters. The same size goes into OPEN, limits what
    // is sent and sizes the fetch buffer.
    return record.mbimParameters ? record.mbimParameters->MaximumFragmentSize : 4096;
}

// One host message in fragments of at most the function's size.
std::vector<Bytes> Split(const Bytes& message, std::size_t fragmentSize) {
    const std::uint32_t type = Get32(message, 0);
    // Types without a fragment header cannot be split. A fragment size of 20 or less leaves no
    // room for payload, and would make the chunk zero or wrap it round.
    if (message.size() <= fragmentSize || !Fragmented(type) || fragmentSize <= kFragmentHeader) return {message};
    const std::size_t chunk = fragmentSize - kFragmentHeader;
    const std::size_t payload = message.size() - kFragmentHeader;
    // Rounds up. For 150 bytes and a fragment size of 64, the chunk is 44 and the payload 130, so
    // there are 3 fragments with payloads of 44, 44 and 42.
    const std::uint32_t total = static_cast<std::uint32_t>((payload + chunk - 1) / chunk);
    std::vector<Bytes> fragments;
    for (std::uint32_t i = 0; i < total; ++i) {
        const std::size_t begin = kFragmentHeader + i * chunk;
        const std::size_t size = std::min(chunk, message.size() - begin);
        Bytes fragment(kFragmentHeader + size);
        Put32(fragment, 0, type);
        // Each fragment carries its own length, not the message's, while the transaction id is
        // repeated in all of them so that the receiver can join them.
        Put32(fragment, 4, static_cast<std::uint32_t>(fragment.size()));
        Put32(fragment, 8, Get32(message, 8));
        Put32(fragment, 12, total);
        Put32(fragment, 16, i);
        std::memcpy(fragment.data() + kFragmentHeader, message.data() + begin, size);
        fragments.push_back(std::move(fragment));
    }
    return fragments;
}

// Sends each fragment of `message` in turn: the first failure ends it.
NTSTATUS SendFragments(const MbbDeviceRecord& record, const Bytes& message, std::int64_t timeout) {
    for (const Bytes& fragment : Split(message, FragmentSize(record))) {
        // RunRequest returns after the driver has completed the fragment or the wait has ended, so
        // the fragments of one message go out in order.
        const NTSTATUS status = RunRequest(record, false, fragment, timeout).status;
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

// A fragment from the modem; a whole message once its last fragment is in.
std::optional<Bytes> Reassemble(MbbSession& session, Bytes fragment) {
    const std::uint32_t type = Get32(fragment, 0);
    // Other types have no fragment header, so their bytes at 12 and 16 mean something else; they
    // pass through as whole messages.
    if (!Fragmented(type) || fragment.size() < kFragmentHeader) return fragment;
    const std::uint32_t total = Get32(fragment, 12);
    const std::uint32_t current = Get32(fragment, 16);
    std::lock_guard lock(Lock());
    if (current == 0) {
        if (!session.partial.empty()) Note("MbbCx: a fragmented message was left unfinished");
        // Fragment 0 is kept with its header, whose transaction id and total the later fragments
        // are checked against. It replaces anything unfinished.
        session.partial = std::move(fragment);
        session.partialNext = 1;
    } else if (session.partial.empty() || current != session.partialNext || Get32(fragment, 8) != Get32(session.partial, 8) ||
               Get32(session.partial, 12) != total) {
        // This also covers a fragment with no beginning, another transaction id or a different
        // total. With the partial message cleared, its remaining fragments end here too, until a
        // new fragment 0.
        Note("MbbCx: fragment %u of %u out of order: the message is dropped", current, total);
        session.partial.clear();
        return std::nullopt;
    } else {
        // Only the payload is added, as the header from fragment 0 already stands at the front.
        session.partial.insert(session.partial.end(), fragment.begin() + kFragmentHeader, fragment.end());
        ++session.partialNext;
    }
    // With a total of 3, `partialNext` goes 1, 2, 3 and the third fragment completes the message.
    // With a total of 1, fragment 0 does so at once.
    if (session.partialNext < total) return std::nullopt;
    Bytes whole = std::move(session.partial);
    session.partial.clear();
    // The header is rewritten to describe one unsplit message: fragments of 64, 64 and 62 bytes
    // become 150 bytes with total 1 and index 0.
    Put32(whole, 4, static_cast<std::uint32_t>(whole.size()));
    Put32(whole, 12, 1);
    Put32(whole, 16, 0);
    return whole;
}

void ScheduleOpen(MbbSession& session, std::int64_t delay) {
    {
        std::lock_guard lock(Lock());
        // WaitOpened callers wait again from here until the next successful OPEN_DONE.
        session.opened = false;
        session.openWanted = true;
        session.openAt = plat::clock::Now() + delay;
    }
    // The worker may be waiting without a limit or for a later time, so it is woken to work out
    // its wait again.
    Signal(session);
}

// The modem's CONNECT state for a session (the information at `info`): a
// non-primary session has an adapter while it is activated.
void FollowConnect(MbbSession& session, const Bytes& message, std::size_t info) {
    // Both the session id and the activation state, four bytes each, must be there.
    if (message.size() < info + 8) return;
    const ULONG sessionId = Get32(message, info);
    const std::uint32_t activation = Get32(message, info + 4);
    if (sessionId == 0) return;  // the primary adapter follows the OPEN, not its session
    NETADAPTER existing = nullptr;
    {
        std::lock_guard lock(Lock());
        auto it = session.adapters.find(sessionId);
        // The lock is released before an adapter is made or deleted, because both take it and call
        // the driver. The answer stays true meanwhile, as only the worker thread changes the map.
        if (it != session.adapters.end()) existing = it->second;
    }
    // A repeated activation keeps the adapter there is, and states other than activated and
    // deactivated change nothing.
    if (activation == kActivated && existing == nullptr) {
        const auto created = plat::mbbcx::CreateAdapter(session.device, sessionId);
        if (!NT_SUCCESS(created.status)) {
            Note("MbbCx: no adapter for session %u (%#x)", sessionId, static_cast<unsigned>(created.status));
            return;
        }
        std::lock_guard lock(Lock());
        session.adapters[sessionId] = created.adapter;
    } else if (activation == kDeactivated && existing != nullptr) {
        {
            std::lock_guard lock(Lock());
            // Removed from the map before deletion, so Session() no longer hands out a handle that
            // is being deleted.
            session.adapters.erase(sessionId);
        }
        plat::mbbcx::DeleteAdapter(existing);
    }
}

bool IsConnect(const Bytes& message) {
    // 44 bytes cover the header, the 16-byte service id at 20, the command id at 36 and the word
    // at 40 that Handle reads.
    return message.size() >= 44 && std::memcmp(message.data() + 20, kBasicConnect, 16) == 0 &&
           Get32(message, 36) == kCidConnect;
}

// Acts on the message before queueing it, so a host that receives a CONNECT reply through
// WaitMessage already sees the adapter change it caused.
void Handle(MbbSession& session, Bytes message) {
    const std::uint32_t type = Get32(message, 0);
    if (type == kOpenDone) {
        if (Get32(message, 12) != 0) {
            ScheduleOpen(session, session.options.retryInterval);
        } else {
            bool primary = false;
            {
                std::lock_guard lock(Lock());
                // Cleared before the driver is called: if SendMessage fails meanwhile and
                // schedules another OPEN, that request is not overwritten.
                session.openWanted = false;
                // After a reopening the primary adapter from the earlier OPEN is still in the map
                // and is kept.
                primary = session.adapters.count(0) == 0;
            }
            const auto created = primary ? plat::mbbcx::CreateAdapter(session.device, 0)
                                         : plat::mbbcx::AdapterOutcome{STATUS_SUCCESS, nullptr};
            std::lock_guard lock(Lock());
            if (created.adapter != nullptr) session.adapters[0] = created.adapter;
            if (!NT_SUCCESS(created.status))
                Note("MbbCx: no primary adapter (%#x)", static_cast<unsigned>(created.status));
            session.opened = true;  // the host sees it opened with its primary adapter
        }
    } else if (type == kFunctionError && Get32(message, 12) == kErrorNotOpened) {
        ScheduleOpen(session, 0);
    } else if (type == kCommandDone && IsConnect(message) && Get32(message, 40) == 0) {
        // A command reply has a status word at 40, which must be zero here, and a length at 44. An
        // indication has no status, so its information starts four bytes earlier.
        FollowConnect(session, message, 48);
    } else if (type == kIndicateStatus && IsConnect(message)) {
        FollowConnect(session, message, 44);
    }
    {
        std::lock_guard lock(Lock());
        session.messages.push_back(std::move(message));
    }
    // Outside the block above, because NotifyWaiters takes Lock() itself.
    NotifyWaiters();
}

void SendOpen(MbbSession& session, const MbbDeviceRecord& record) {
    Bytes open(16);
    Put32(open, 0, kOpenMsg);
    Put32(open, 4, 16);
    Put32(open, 8, NextTransactionId(session));
    // Tells the function the largest fragment this side uses.
    Put32(open, 12, FragmentSize(record));
    {
        std::lock_guard lock(Lock());
        ++session.openAttempts;
        // Moved on before sending, so the next pass can fetch the reply instead of sending OPEN
        // again. `openWanted` stays set, which makes this the retry time, and a failed send needs
        // no scheduling of its own.
        session.openAt = plat::clock::Now() + session.options.retryInterval;  // again unless OPEN_DONE comes
    }
    const NTSTATUS status = SendFragments(record, open, session.options.requestTimeout);
    if (!NT_SUCCESS(status)) Note("MbbCx: OPEN failed (%#x): it is tried again", static_cast<unsigned>(status));
}

void FetchOne(MbbSession& session, const MbbDeviceRecord& record) {
    auto outcome = RunRequest(record, true, Bytes(FragmentSize(record)), session.options.requestTimeout);
    // The announcement was already counted off in Run, so the session carries on without opening
    // again.
    if (outcome.status == kRequestCanceled) return;  // nothing was queued after all
    if (!NT_SUCCESS(outcome.status)) {
        Note("MbbCx: a fetch failed (%#x): the session opens again", static_cast<unsigned>(outcome.status));
        ScheduleOpen(session, session.options.retryInterval);
        return;
    }
    if (auto message = Reassemble(session, std::move(outcome.bytes))) Handle(session, std::move(*message));
}

// The worker's loop does one thing per pass, an OPEN that is due, one fetch or a wait, and then
// looks at the shared state afresh.
void Run(MbbSession& session) {
    for (;;) {
        bool open = false;
        bool fetch = false;
        std::int64_t waitUntil = 0;
        {
            std::lock_guard lock(Lock());
            if (session.stopping) return;
            const std::int64_t now = plat::clock::Now();
            // With OPEN sent at 1000 and a retry interval of 500, passes before 1500 may fetch,
            // which is how OPEN_DONE arrives; from 1500 OPEN is due again and goes before any
            // fetch.
            open = session.openWanted && now >= session.openAt;
            fetch = !open && session.toFetch > 0 && session.options.fetchResponses;
            // Counted off before the request runs, so responses announced during it add to what
            // remains.
            if (fetch) --session.toFetch;
            if (session.openWanted) waitUntil = session.openAt;
        }
        auto record = Record(session.device);
        // Cleanup has erased the device's record, so the worker ends even before it sees
        // `stopping`.
        if (record == nullptr) return;
        if (open) {
            SendOpen(session, *record);
            continue;
        }
        if (fetch) {
            FetchOne(session, *record);
            continue;
        }
        LARGE_INTEGER wait;
        wait.QuadPart = -(waitUntil - plat::clock::Now());
        // A `waitUntil` of 0 means no OPEN is wanted: the wait then has no limit and ends with a
        // signal.
        KeWaitForSingleObject(&session.wake, Executive, KernelMode, FALSE, waitUntil != 0 ? &wait : nullptr);
    }
}

}  // namespace

std::shared_ptr<MbbSession> MakeSession(WDFDEVICE device) {
    std::lock_guard lock(Lock());
    if (automation == nullptr) return nullptr;
    auto session = std::make_shared<MbbSession>();
    session->device = device;
    // Copied, so a later Automate call does not alter a session that already exists.
    session->options = *automation;
    KeInitializeEvent(&session->wake, SynchronizationEvent, FALSE);
    return session;
}

void StartSession(const std::shared_ptr<MbbSession>& session) {
    // A joinable worker marks the session as started, which makes repeated calls harmless.
    if (session == nullptr || session->worker.joinable()) return;
    // The thread holds its own reference, so the session outlives Run whatever happens to the
    // device record.
    session->worker = std::thread([session] { Run(*session); });
    ScheduleOpen(*session, 0);
}

void SessionResponseAvailable(MbbSession* session) {
    if (session == nullptr) return;
    ++session->toFetch;  // Lock() held by the caller
    // Setting the event is enough for the worker. ScheduleOpen or NotifyWaiters would take the
    // lock the caller already holds.
    KeSetEvent(&session->wake, 0, FALSE);
}

// Call it without Lock(), which the worker needs in order to finish, and after the device's
// requests are released; otherwise the join could last as long as a request's timeout.
void EndSession(const std::shared_ptr<MbbSession>& session) {
    if (session == nullptr) return;
    {
        std::lock_guard lock(Lock());
        session->stopping = true;
    }
    Signal(*session);
    if (session->worker.joinable()) session->worker.join();
}

}  // namespace netcx

using namespace netcx;

namespace plat::mbbcx {

void Automate(const SessionOptions* options) {
    static SessionOptions kept;
    std::lock_guard lock(Lock());
    // The options are copied into static storage, so the caller's object may go afterwards. Null
    // turns automation off for devices initialised later.
    if (options != nullptr) kept = *options;
    automation = options != nullptr ? &kept : nullptr;
}

bool WaitOpened(WDFDEVICE device, std::int64_t timeout) {
    return WaitUntil(
        [&] {
            auto record = FindDevice(device);
            return record != nullptr && record->session != nullptr && record->session->opened;
        },
        timeout);
}

SessionView Session(WDFDEVICE device) {
    std::lock_guard lock(Lock());
    auto record = FindDevice(device);
    if (record == nullptr || record->session == nullptr) return {};
    // The adapter map is copied under the lock, so the view is a snapshot that does not follow
    // later changes.
    return {record->session->opened, record->session->openAttempts, record->session->adapters,
            record->session->toFetch};
}

std::uint32_t SendMessage(WDFDEVICE device, std::vector<std::uint8_t> message, NTSTATUS* status,
                          std::int64_t timeout) {
    auto record = Record(device);
    // 12 bytes are the least that hold the transaction id written at offset 8.
    if (record == nullptr || record->session == nullptr || message.size() < 12) {
        if (status != nullptr) *status = STATUS_INVALID_DEVICE_STATE;
        return 0;
    }
    const std::uint32_t transactionId = NextTransactionId(*record->session);
    // Overwrites the caller's id with one from the counter OPEN also uses. The counter starts at
    // 1, and 0 is what a refused message returns.
    Put32(message, 8, transactionId);
    const NTSTATUS sent = SendFragments(*record, message, timeout);
    // A failed send makes the session open again after the retry interval. The id is returned all
    // the same, so `status` is what tells the caller.
    if (!NT_SUCCESS(sent)) ScheduleOpen(*record->session, record->session->options.retryInterval);
    if (status != nullptr) *status = sent;
    return transactionId;
}

std::optional<std::vector<std::uint8_t>> WaitMessage(WDFDEVICE device,
                                                     const std::function<bool(std::span<const std::uint8_t>)>& match,
                                                     std::int64_t timeout) {
    std::optional<Bytes> found;
    WaitUntil(
        [&] {
            auto record = FindDevice(device);
            if (record == nullptr || record->session == nullptr) return false;
            auto& messages = record->session->messages;
            for (auto it = messages.begin(); it != messages.end(); ++it) {
                // Runs with Lock() held, so `match` must not call back into functions that take
                // it. Messages it turns down stay queued for other callers.
                if (!match(*it)) continue;
                // The oldest match is moved out and its entry erased, so one message goes to one
                // caller.
                found = std::move(*it);
                messages.erase(it);
                return true;
            }
            return false;
        },
        timeout);
    return found;
}

}  // namespace plat::mbbcx
