/*
 * Plays the host side of an MBIM control session through the net adapter's driver and reports how
 * the modem answered. ReportMbimSession calls PlayMbimOpen, which finds the adapter among the
 * modem's child devices, sends OPEN and, after status 0, lets PlaySessions create adapters,
 * activate a data session and toggle the radio. The outcome travels in one MbimSessionResult,
 * whose fields stay at their defaults for steps that were not reached. OpenAndConnectAgain is a
 * shorter separate path that repeats only OPEN and CONNECT. Requests are matched to answers by the
 * driver's running count of available responses, which has to be read before each send.
 */
#include "mbim_session.h"

#include <plat/clock.h>
#include <plat/etw.h>
#include <plat/mbbcx.h>
#include <plat/netadapter.h>
#include <plat/pnp.h>
#include <plat/registry.h>
#include <plat/text.h>
#include <wpp/trace.h>

#include <cstring>
#include <optional>

namespace modemhost {
namespace {

constexpr std::int64_t kMs = 10'000;
constexpr std::int64_t kRequestWait = 70'000 * kMs;  // above the driver's 60-s OPEN write
constexpr std::int64_t kSettle = 200 * kMs;          // for the flow-control answers that follow the OPEN_DONE
constexpr std::uint32_t kOpenTransaction = 1;
// An answer's type is the request's type with the top bit set: OPEN 1 becomes 0x80000001, and
// COMMAND 3 becomes 0x80000003 below.
constexpr std::uint32_t kOpenDone = 0x80000001;
constexpr const char* kNetAdapterInstallation = "HKEY_LOCAL_MACHINE\\SIMULATION\\Drivers\\wwanadapter";

std::vector<std::uint8_t> OpenMessage(std::uint32_t transactionId = kOpenTransaction) {
    const std::uint32_t words[] = {1, 16, transactionId, 4096};  // OPEN, MaxControlTransfer 4096
    std::vector<std::uint8_t> bytes(sizeof words);
    std::memcpy(bytes.data(), words, sizeof words);
    return bytes;
}

// Does no bounds check, so callers test the size first. The memcpy allows offsets at which the
// buffer is not aligned for a 32-bit read.
std::uint32_t Word(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// Takes the first child that is still present and carries a device. `child` is written only on
// success, so an empty string tells ReportMbimSession that there was no adapter.
WDFDEVICE NetAdapterOn(sim::PciFunction& modem, std::string& child) {
    for (plat::pnp::Node* node : plat::pnp::Children(modem.Node())) {
        if (plat::pnp::IsRemoved(node)) continue;
        if (WDFDEVICE device = plat::mbbcx::DeviceOn(node)) {
            child = plat::pnp::InstancePath(node);
            return device;
        }
    }
    return nullptr;
}

// Whether the node is the modem's USB emulation child (the child id its configuration names).
bool IsUsbEmulationChild(const sim::PciFunction& modem, const std::string& child) {
    // Entries of that name without a string value are skipped; the first one with a string
    // decides, by whether the child's instance path contains it.
    for (const auto& [name, value] : modem.Description().deviceParameters) {
        if (name != "UdePdo" || !value.AsString()) continue;
        return child.find(plat::text::ToUtf8(*value.AsString())) != std::string::npos;
    }
    return false;
}

// The net adapter's radio-state provider and the keyword of its events.
constexpr GUID kRadioProvider = {0x5412704E, 0xB2E1, 0x4624, {0x8F, 0xFD, 0x55, 0x77, 0x7B, 0x8F, 0x73, 0x73}};
constexpr ULONGLONG kRadioKeyword = 0x8000000000000001;
constexpr UCHAR kRadioLevel = 4;
constexpr USHORT kRadioStateEvent = 4;
constexpr std::uint32_t kCommand = 3;
constexpr std::uint32_t kCommandDone = 0x80000003;
constexpr std::uint32_t kSet = 1;
constexpr std::uint32_t kCidRadioState = 3;
constexpr std::uint32_t kCidConnect = 12;
constexpr std::uint32_t kDataSession = 1;
// Bytes before the information buffer, the same in COMMAND and COMMAND_DONE: type, length,
// transaction, fragment count and index, 16-byte service id, command id, one word for set or
// status, and information length.
constexpr std::size_t kCommandHeader = 48;
constexpr int kMaxSkipped = 8;  // indications fetched while waiting for an answer

// Grows the buffer when the word would not fit, so fields can be written in any order.
void Put(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
    if (bytes.size() < offset + 4) bytes.resize(offset + 4);
    std::memcpy(bytes.data() + offset, &value, 4);
}

// Builds a single-fragment COMMAND. Offset 16, the fragment index, is left at the zero the vector
// starts with. The length at offset 4 covers the header too: 4 bytes of radio state give 52.
std::vector<std::uint8_t> BasicConnectSet(std::uint32_t cid, std::uint32_t transactionId,
                                          const std::vector<std::uint8_t>& information) {
    std::vector<std::uint8_t> message(kCommandHeader);
    Put(message, 0, kCommand);
    Put(message, 4, static_cast<std::uint32_t>(kCommandHeader + information.size()));
    Put(message, 8, transactionId);
    Put(message, 12, 1);  // one fragment
    std::memcpy(message.data() + 20, sim::mbim::kBasicConnect.data(), sim::mbim::kBasicConnect.size());
    Put(message, 36, cid);
    Put(message, 40, kSet);
    Put(message, 44, static_cast<std::uint32_t>(information.size()));
    message.insert(message.end(), information.begin(), information.end());
    return message;
}

// CONNECT activate for `sessionId` with an IPv4 context on `accessString`.
std::vector<std::uint8_t> ConnectActivate(std::uint32_t sessionId, const std::u16string& accessString) {
    std::vector<std::uint8_t> information(60);
    Put(information, 0, sessionId);
    Put(information, 4, 1);  // activate
    // The access string's offset, counted from the start of the information buffer: it follows the
    // 60 fixed bytes directly. "internet" is 8 UTF-16 units, so its size is 16 and the whole
    // buffer 76 bytes. The user name and password fields stay zero, meaning absent.
    Put(information, 8, 60);
    Put(information, 12, static_cast<std::uint32_t>(accessString.size() * 2));
    Put(information, 40, 1);  // IPv4
    for (char16_t c : accessString) information.insert(information.end(), {std::uint8_t(c & 0xFF), std::uint8_t(c >> 8)});
    return information;
}

// Sends a command and fetches messages until its COMMAND_DONE: the answer's
// information buffer, or nothing when the send failed or no answer came.
std::optional<std::vector<std::uint8_t>> Exchange(WDFDEVICE device, const std::vector<std::uint8_t>& command) {
    // Read before the send, so an answer that arrives at once still counts as new. With 5
    // announced, the loop waits for 6, then 7, and so on, one more for each message it fetches.
    const std::uint64_t announced = plat::mbbcx::ResponsesAvailable(device);
    if (plat::mbbcx::SendFragment(device, command, kRequestWait) != STATUS_SUCCESS) return std::nullopt;
    for (int fetched = 1; fetched <= kMaxSkipped; ++fetched) {
        if (!plat::mbbcx::WaitResponsesAvailable(device, announced + fetched, kRequestWait)) break;
        const auto answer = plat::mbbcx::ReceiveFragment(device, 4096, kRequestWait);
        // Failed or short reads use up one of the allowed turns, as do messages of another type or
        // transaction, which are dropped here.
        if (answer.status != STATUS_SUCCESS || answer.bytes.size() < kCommandHeader) continue;
        if (Word(answer.bytes, 0) == kCommandDone && Word(answer.bytes, 8) == Word(command, 8))
            return std::vector<std::uint8_t>(answer.bytes.begin() + kCommandHeader, answer.bytes.end());
    }
    return std::nullopt;
}

std::string AdapterLine(ULONG sessionId, const plat::mbbcx::AdapterOutcome& outcome, const std::string& activation) {
    std::string line = "session " + std::to_string(sessionId) + ": ";
    // ReportMbimSession searches the first line for the words "no adapter" to detect a missing
    // primary adapter, so this wording must change together with that search.
    if (!NT_SUCCESS(outcome.status)) return line + "no adapter (" + PlatStatusName(outcome.status) + ")";
    const auto view = plat::netadapter::View(outcome.adapter);
    line += view && view->started ? "adapter started" : "adapter not started";
    return line + ", activation state " + activation;
}

std::string RadioLine(const plat::etw::Event& event) {
    // The size test covers both reads: the later one takes bytes 8 to 11. Anything else is
    // described by its payload size alone.
    if (event.descriptor.Id == kRadioStateEvent && event.payload.size() >= 12)
        return "radio-state event: state " + std::to_string(Word(event.payload, 8)) + ", radio off " +
               std::to_string(Word(event.payload, 4));
    return "capture-state event (" + std::to_string(event.payload.size()) + " bytes)";
}

// After the OPEN, as MbbCx and the OS go on: the primary adapter, a data
// session activated with its adapter, the radio switched off and on, and
// the provider asked for its state.
void PlaySessions(WDFDEVICE device, plat::etw::TraceSession& radio, MbimSessionResult& result) {
    // Session 0 has to come first, because ReportMbimSession looks for the primary adapter at
    // index 0.
    result.adapters.push_back(AdapterLine(0, plat::mbbcx::CreateAdapter(device, 0), "0 (primary)"));
    std::string activation = "unanswered";
    // OPEN used transaction 1, so CONNECT takes 2 and the two radio commands below 3 and 4.
    // Distinct ids keep Exchange from taking a late answer for the current one.
    if (const auto answer = Exchange(device, BasicConnectSet(kCidConnect, 2, ConnectActivate(kDataSession, u"internet")));
        answer && answer->size() >= 8)
        activation = std::to_string(Word(*answer, 4));
    // The adapter is requested whatever the activation gave; the line shows both outcomes side by
    // side.
    result.adapters.push_back(AdapterLine(kDataSession, plat::mbbcx::CreateAdapter(device, kDataSession), activation));
    // State 0 switches the radio off as transaction 3, state 1 switches it on again as transaction
    // 4. The four bytes are the state as a little-endian word. The answers are not evaluated; the
    // effect is read from the provider's events.
    for (std::uint8_t state : {0, 1}) Exchange(device, BasicConnectSet(kCidRadioState, 3 + state, {state, 0, 0, 0}));
    // Has to precede the read of the events, so that the state the provider logs on request can be
    // among them.
    radio.CaptureState(kRadioProvider);
    for (const auto& event : radio.Events()) result.radioEvents.push_back(RadioLine(event));
}

}  // namespace

MbimSessionResult PlayMbimOpen(sim::PciFunction& modem, sim::MbimFunction& function) {
    MbimSessionResult result;
    WDFDEVICE device = NetAdapterOn(modem, result.child);
    if (device == nullptr) return result;
    plat::etw::TraceSession radio;
    // Enabled before OPEN, so that events raised while the session starts are collected as well.
    radio.Enable(kRadioProvider, kRadioLevel, kRadioKeyword, 0);
    const std::uint64_t announced = plat::mbbcx::ResponsesAvailable(device);
    result.sent = plat::mbbcx::SendFragment(device, OpenMessage(), kRequestWait);
    // openStatus is stored only for a complete OPEN_DONE that carries the transaction id sent; in
    // every other case it keeps its default, which the report tells apart by its sign.
    if (result.sent == STATUS_SUCCESS && plat::mbbcx::WaitResponsesAvailable(device, announced + 1, kRequestWait)) {
        const auto answer = plat::mbbcx::ReceiveFragment(device, 4096, kRequestWait);
        if (answer.status == STATUS_SUCCESS && answer.bytes.size() >= 16 && Word(answer.bytes, 0) == kOpenDone &&
            Word(answer.bytes, 8) == kOpenTransaction)
            result.openStatus = static_cast<long>(Word(answer.bytes, 12));
    }
    plat::clock::SleepFor(kSettle);
    if (result.openStatus == 0) PlaySessions(device, radio, result);
    // Read last, so the transcript includes the session commands, and read even when OPEN failed.
    // It comes from the modem's own record rather than from what the driver returned.
    for (const auto& record : function.Messages()) {
        const bool host = record.direction == sim::MbimFunction::Direction::HostToModem;
        result.exchange.push_back(std::string(host ? "host  -> modem: " : "modem -> host : ") +
                                  sim::mbim::Describe(record.bytes));
    }
    return result;
}


// Returns an empty string on success and otherwise the reason. CONNECT uses the next transaction
// id: a call with 10 sends OPEN as 10 and CONNECT as 11. It creates no adapters and leaves the
// radio alone.
std::string OpenAndConnectAgain(sim::PciFunction& modem, std::uint32_t transactionId) {
    std::string child;
    WDFDEVICE device = NetAdapterOn(modem, child);
    if (device == nullptr) return "no net adapter";
    const std::uint64_t announced = plat::mbbcx::ResponsesAvailable(device);
    if (plat::mbbcx::SendFragment(device, OpenMessage(transactionId), kRequestWait) != STATUS_SUCCESS ||
        !plat::mbbcx::WaitResponsesAvailable(device, announced + 1, kRequestWait))
        return "OPEN not answered";
    const auto answer = plat::mbbcx::ReceiveFragment(device, 4096, kRequestWait);
    if (answer.status != STATUS_SUCCESS || answer.bytes.size() < 16 || Word(answer.bytes, 0) != kOpenDone ||
        Word(answer.bytes, 12) != 0)
        return "OPEN failed";
    plat::clock::SleepFor(kSettle);
    const auto connect =
        Exchange(device, BasicConnectSet(kCidConnect, transactionId + 1, ConnectActivate(kDataSession, u"internet")));
    // The activation state is the second word of the answer, so at least 8 bytes are needed; only
    // state 1, activated, counts as success.
    if (!connect || connect->size() < 8) return "CONNECT not answered";
    return Word(*connect, 4) == 1 ? "" : "CONNECT left session " + std::to_string(kDataSession) + " in activation state " +
                                             std::to_string(Word(*connect, 4));
}

void ReportMbimSession(sim::PciFunction& modem, sim::MbimFunction& function, Timeline& timeline, Summary& summary) {
    const std::string& name = modem.Description().name;
    const auto result = PlayMbimOpen(modem, function);
    if (result.child.empty()) {
        // Only a configuration that installs the net adapter expects one.
        if (plat::registry::KeyExists(kNetAdapterInstallation))
            summary.Fail(name + ": no net adapter on its child devices");
        else
            summary.Note(name + ": the configuration installs no net adapter");
        return;
    }
    // Printed before the outcome is judged, so a refused or failed OPEN leaves its transcript in
    // the timeline too.
    timeline.Block(name + " MBIM session (net adapter on " + result.child + ")", result.exchange);
    const std::string where = name + ": net adapter on " + result.child + ", MBIM OPEN ";
    // Zero or more is the status the modem answered with; a negative value means no valid
    // OPEN_DONE was received, and the branches below decide whether that was expected.
    if (result.openStatus >= 0) {
        summary.Add(where + "answered with Status " + std::to_string(result.openStatus));
        if (result.openStatus != 0) summary.Fail(name + ": MBIM OPEN failed");
        if (!result.adapters.empty()) timeline.Block(name + " MbbCx adapters", result.adapters);
        if (!result.radioEvents.empty()) timeline.Block(name + " radio-state events", result.radioEvents);
        for (const std::string& adapter : result.adapters) summary.Add(name + ": " + adapter);
        if (result.openStatus == 0 && (result.adapters.empty() || result.adapters[0].find("no adapter") != std::string::npos))
            summary.Fail(name + ": no primary adapter");
    } else if (IsUsbEmulationChild(modem, result.child)) {
        // Its first D0 entry found no mission mode: nothing started it since.
        summary.Note(where + "refused (" + PlatStatusName(result.sent) +
                     "): the MBIM client was not started, the modem was outside mission mode at D0 entry");
    } else {
        // For any other child a missing answer is a failure. The send status tells a rejected
        // request from one that was sent but never properly answered.
        summary.Fail(where + "not answered (send " + PlatStatusName(result.sent) + ")");
    }
}

}  // namespace modemhost
