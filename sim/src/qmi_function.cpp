/*
 * Plays the modem's QMI endpoint behind QMUX frames. Control requests are answered here, while
 * messages of other services pass to and from a control device opened by path. Allocating a client
 * id opens a handle and starts a Client, whose thread carries the device's answers to the host;
 * frames from the host find that Client in clients_ by service and id and are written to it. A
 * reset, reboot or SYS_ERR ends the clients and leaves their keys in dropped_, which tells late
 * frames from wrong ones. mutex_ guards both collections and the counters.
 */
#include <sim/mhi_channels.h>
#include <sim/mhi_device.h>
#include <sim/qmi_function.h>
#include <sim/qmux_protocol.h>

#include "sim_trace.h"

#include <plat/devices.h>

#include <cstring>
#include <thread>

namespace sim {
namespace qmuxframe {

// The length counts everything but the marker, low byte first. A 10-byte SDU gives 5 + 10 = 15,
// written 0F 00, in a message of 16 bytes. The SDU must be short enough for the length to fit 16
// bits.
std::vector<std::uint8_t> Encode(const Frame& frame) {
    const std::size_t length = kHeader - 1 + frame.sdu.size();
    std::vector<std::uint8_t> bytes = {kMarker, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                       frame.flags, frame.service, frame.clientId};
    bytes.insert(bytes.end(), frame.sdu.begin(), frame.sdu.end());
    return bytes;
}

// Accepts exactly one whole frame: a short message, or one with bytes after the frame, is refused.
// The output is untouched on failure, since the checks come before the first assignment.
bool Decode(const std::vector<std::uint8_t>& bytes, Frame& frame) {
    if (bytes.size() < kHeader || bytes[0] != kMarker) return false;
    const std::size_t length = bytes[1] | (bytes[2] << 8);
    if (length + 1 != bytes.size()) return false;
    frame.flags = bytes[3];
    frame.service = bytes[4];
    frame.clientId = bytes[5];
    frame.sdu.assign(bytes.begin() + kHeader, bytes.end());
    return true;
}

}  // namespace qmuxframe

namespace {

using namespace qmuxframe;

// Services the version answer looks for on the control device.
constexpr std::uint8_t kKnownServices[] = {0x01, 0x02, 0x03, 0x10, 0x22, 0x2A};
constexpr std::uint16_t kResultTlv = 0x02;

// Appends type, two length bytes (low first) and value. The value must stay below 65536 bytes, or
// the length would lose its upper bits.
void PutTlv(std::vector<std::uint8_t>& tlvs, std::uint8_t type, const std::vector<std::uint8_t>& value) {
    tlvs.push_back(type);
    tlvs.push_back(static_cast<std::uint8_t>(value.size()));
    tlvs.push_back(static_cast<std::uint8_t>(value.size() >> 8));
    tlvs.insert(tlvs.end(), value.begin(), value.end());
}
// Starts a response's TLVs; callers append theirs after it. Result(1, 0x05) gives 02 04 00 01 00
// 05 00.
std::vector<std::uint8_t> Result(std::uint16_t result, std::uint16_t error) {
    std::vector<std::uint8_t> tlvs;
    PutTlv(tlvs, kResultTlv, {static_cast<std::uint8_t>(result), static_cast<std::uint8_t>(result >> 8),
                              static_cast<std::uint8_t>(error), static_cast<std::uint8_t>(error >> 8)});
    return tlvs;
}
// The value of TLV `type` in a control SDU's TLVs, or empty.
std::vector<std::uint8_t> FindTlv(const std::vector<std::uint8_t>& sdu, std::uint8_t type) {
    std::size_t at = kControlHeader;
    // Type and length take three bytes, so fewer than that at the end are not read as a TLV.
    while (at + 3 <= sdu.size()) {
        const std::size_t length = sdu[at + 1] | (sdu[at + 2] << 8);
        // A TLV that claims more than the SDU holds ends the search. The result is then empty, as
        // it is for a missing or zero-length TLV, so callers test for the exact size they need.
        if (at + 3 + length > sdu.size()) break;
        if (sdu[at] == type) return {sdu.begin() + at + 3, sdu.begin() + at + 3 + length};
        at += 3 + length;
    }
    return {};
}

// Sends one request and blocks until it completes. On entry the size of `out` is the room offered
// to the device; on return it is what the device filled in, so callers check both the status and
// the size.
NTSTATUS DeviceControl(plat::devices::File& file, std::uint32_t code, std::uint32_t service, std::vector<std::uint8_t>& out) {
    qmux::ServiceRequest in = {service, 0};
    std::vector<std::uint8_t> input(sizeof in);
    std::memcpy(input.data(), &in, sizeof in);
    auto request = std::make_shared<plat::devices::Request>(plat::devices::Major::DeviceControl, code, input, out.size());
    file.Dispatch(request);
    request->Wait();
    const auto output = request->Output();
    // Information says how many bytes are meant; the minimum keeps the copy inside the buffer
    // whatever it says.
    out.assign(output.begin(), output.begin() + std::min(output.size(), request->Information()));
    return request->Status();
}

// As a program's CloseHandle once nothing is pending: cleanup and close.
void CloseFile(std::shared_ptr<plat::devices::File>& file) {
    // A null file is accepted, so the failure path of an allocation can call this even when the
    // open itself failed.
    if (!file) return;
    file->Cleanup();
    file->Close();
    file.reset();
}

}  // namespace

// One client of one service: its own handle on the control device and a
// thread that keeps a read pending there and sends what it gets framed on
// channel 15. (A read completes under the device's lock, so the next one is
// not issued from its completion.)
class QmiFunction::Client {
public:
    // Takes over the file, which the destructor closes. The engine and the owner are used from the
    // thread, so they must live until the destructor has joined it.
    Client(std::shared_ptr<plat::devices::File> file, MhiChannelEngine& engine, std::uint8_t service,
           std::uint8_t clientId, QmiFunction& owner)
        : file_(std::move(file)), engine_(engine), service_(service), clientId_(clientId), owner_(owner),
          thread_([this] { Run(); }) {}
    // Must not run on the client's own thread, which it joins. The join comes before the close
    // because Run still uses file_ until it returns.
    ~Client() {
        std::shared_ptr<plat::devices::Request> pending;
        {
            // Run checks stop_ and publishes its read under this same lock, so it either sees the
            // stop and returns, or its read is found here and cancelled.
            std::lock_guard lock(mutex_);
            stop_ = true;
            pending = pending_;
        }
        if (pending) file_->Cancel(pending);
        thread_.join();
        CloseFile(file_);
    }

    // Does not wait for the write or look at its status; an answer from the service arrives
    // through the pending read.
    void Write(const std::vector<std::uint8_t>& sdu) {
        auto request = std::make_shared<plat::devices::Request>(plat::devices::Major::Write, 0, sdu, 0);
        file_->Dispatch(request);
    }

private:
    void Run() {
        for (;;) {
            auto request = std::make_shared<plat::devices::Request>(plat::devices::Major::Read, 0,
                                                                    std::vector<std::uint8_t>{}, qmux::kMaxReadLength);
            {
                // The read is published before it is dispatched, because it may stay with the
                // device for long and the destructor needs it to end the wait.
                std::lock_guard lock(mutex_);
                if (stop_) return;
                pending_ = request;
            }
            file_->Dispatch(request);
            request->Wait();
            {
                std::lock_guard lock(mutex_);
                // The read has completed, so the destructor must not find it and cancel it.
                pending_ = nullptr;
            }
            // A cancelled read ends here too. The thread is not started again, but the Client
            // stays in the map until it is released or dropped.
            if (!NT_SUCCESS(request->Status())) return;  // closed, or the device went
            const auto output = request->Output();
            // The device returns the bare SDU, so service and client id come from this object;
            // they are what lets the host find the right client.
            Frame frame{kFromModem, service_, clientId_,
                        {output.begin(), output.begin() + std::min(output.size(), request->Information())}};
            owner_.Count([](Counters& c) { ++c.framesOut; });
            engine_.Deliver(kInChannel, Encode(frame));
        }
    }

    std::shared_ptr<plat::devices::File> file_;
    MhiChannelEngine& engine_;
    const std::uint8_t service_;
    const std::uint8_t clientId_;
    QmiFunction& owner_;
    std::mutex mutex_;
    // Guarded by mutex_, like pending_; once set it stays set.
    bool stop_ = false;
    std::shared_ptr<plat::devices::Request> pending_;  // the read the device holds
    std::thread thread_;  // last: starts once the rest is set
};

QmiFunction::QmiFunction(MhiDevice& device, std::string qmuxPath) : device_(device), path_(std::move(qmuxPath)) {
    // One event may bring several of these changes. The later ones find clients_ empty, so Drop
    // counts and traces nothing more for them.
    changeToken_ = device_.AddChangeListener(Lifeline::Guard(lifeline_, [this](const DeviceChange& change) {
        if (change.kind == DeviceChange::Kind::Reset) Drop("an MHI reset");
        if (change.kind == DeviceChange::Kind::Reboot) Drop("a reboot");
        if (change.kind == DeviceChange::Kind::StateEntered && change.state == mhi::kStateSysErr) Drop("a SYS_ERR");
    }));
}

// The listener is removed and the lifeline ended before the clients go, so that device changes
// stop calling into this object while it is torn down.
QmiFunction::~QmiFunction() {
    device_.RemoveChangeListener(changeToken_);
    lifeline_->End();
    Forget();
}

// The clients the host holds are gone; frames it sends them before it learns
// so are stale, not violations.
void QmiFunction::Drop(const char* why) {
    std::size_t count = 0;
    {
        std::lock_guard lock(mutex_);
        // The keys have to be noted before Forget empties the map. A key leaves dropped_ when the
        // same service and id are allocated again.
        for (const auto& [key, client] : clients_) dropped_.insert(key);
        count = clients_.size();
        counters_.clientsDropped += count;
    }
    if (count != 0) detail::Trace(TRACE_LEVEL_INFORMATION, "QMI function: %zu client(s) dropped by %s", count, why);
    Forget();
}

// Swaps the map out under the lock and destroys the clients after it, because each destructor
// joins a thread and others would wait on mutex_ meanwhile.
void QmiFunction::Forget() {
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::shared_ptr<Client>> gone;
    {
        std::lock_guard lock(mutex_);
        gone.swap(clients_);
    }
    gone.clear();  // each handle's close cancels its read and frees its id
}

void QmiFunction::OnMessage(MhiChannelEngine& engine, unsigned channel, std::vector<std::uint8_t> message) {
    Frame frame;
    // Decode fills the frame before its flags are tested, so the order matters. A frame marked as
    // coming from the modem is refused, since this channel carries the host's frames.
    if (channel != kOutChannel || !Decode(message, frame) || (frame.flags & kFromModem) != 0) {
        Violation("malformed QMUX frame");
        return;
    }
    Count([](Counters& c) { ++c.framesIn; });
    if (frame.service == kControlService) Control(engine, frame);
    else Service(engine, frame);
}

// Builds the control header: type, transaction, then message id and TLV length, low byte first.
// Responses, bursts and long messages go out this way, under client id 0.
void QmiFunction::SendControl(MhiChannelEngine& engine, std::uint8_t type, std::uint8_t txn, std::uint16_t msgId,
                              const std::vector<std::uint8_t>& tlvs) {
    std::vector<std::uint8_t> sdu = {type, txn, static_cast<std::uint8_t>(msgId), static_cast<std::uint8_t>(msgId >> 8),
                                     static_cast<std::uint8_t>(tlvs.size()), static_cast<std::uint8_t>(tlvs.size() >> 8)};
    sdu.insert(sdu.end(), tlvs.begin(), tlvs.end());
    Count([](Counters& c) { ++c.framesOut; });
    engine.Deliver(kInChannel, Encode({kFromModem, kControlService, 0, sdu}));
}

void QmiFunction::Control(MhiChannelEngine& engine, const Frame& frame) {
    const auto& sdu = frame.sdu;
    // The size test protects the indexed bytes after it. The stated TLV length must match exactly,
    // and a request failing here gets no response, just a violation.
    if (sdu.size() < kControlHeader || sdu[0] != kControlRequest ||
        static_cast<std::size_t>(sdu[4] | (sdu[5] << 8)) + kControlHeader != sdu.size()) {
        Violation("malformed control request");
        return;
    }
    // Sent back unchanged, so the host can match the response to its request.
    const std::uint8_t txn = sdu[1];
    const std::uint16_t msgId = static_cast<std::uint16_t>(sdu[2] | (sdu[3] << 8));
    std::vector<std::uint8_t> tlvs;
    switch (msgId) {
    case kGetVersionInfo: {
        Count([](Counters& c) { ++c.versionRequests; });
        // Byte 0 is the number of entries, raised as each is added. An entry is five bytes:
        // service, major version low byte first, and two zeros. Two services make 1 + 2 * 5 = 11
        // bytes.
        std::vector<std::uint8_t> list = {0};
        for (const auto& [service, major] : Services()) {
            list.insert(list.end(), {service, static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(major >> 8), 0, 0});
            ++list[0];
        }
        tlvs = Result(0, 0);
        PutTlv(tlvs, 0x01, list);
        break;
    }
    case kGetClientId: {
        const auto service = FindTlv(sdu, 0x01);
        std::shared_ptr<plat::devices::File> file;
        std::vector<std::uint8_t> id(1);
        // The tests stop at the first failure, so a malformed request opens nothing. A well-formed
        // one gets its own handle, which the Client then keeps, because closing that handle frees
        // the id. A failed open answers 0x05 as well.
        if (service.size() != 1 || !NT_SUCCESS(plat::devices::Open(path_, 0, 0, &file)) ||
            !NT_SUCCESS(DeviceControl(*file, qmux::IOCTL_QMUX_ALLOCATE_CLIENT_ID, service[0], id)) || id.size() != 1) {
            CloseFile(file);
            tlvs = Result(1, service.size() == 1 ? 0x05 : 0x30);  // no free client id, or a malformed request
            break;
        }
        auto client = std::make_shared<Client>(file, engine, service[0], id[0], *this);
        {
            std::lock_guard lock(mutex_);
            clients_[{service[0], id[0]}] = client;
            // The id is in use again, so later frames for it go to the new client, and after a
            // release they count as violations rather than stale.
            dropped_.erase({service[0], id[0]});
            ++counters_.clientsAllocated;
        }
        tlvs = Result(0, 0);
        PutTlv(tlvs, 0x01, {service[0], id[0]});
        break;
    }
    case kReleaseClientId: {
        const auto which = FindTlv(sdu, 0x01);
        // Declared outside the locked block so that the Client, whose destructor joins a thread,
        // is not destroyed under the lock. It goes when this case ends, before the response is
        // sent, unless a Write still holds it.
        std::shared_ptr<Client> gone;
        if (which.size() == 2) {
            std::lock_guard lock(mutex_);
            auto it = clients_.find({which[0], which[1]});
            if (it != clients_.end()) {
                gone = std::move(it->second);
                clients_.erase(it);
                ++counters_.clientsReleased;
            }
        }
        // An unknown id and a TLV of the wrong size get the same error, and neither changes the
        // map.
        tlvs = Result(gone ? 0 : 1, gone ? 0 : 0x30);
        if (gone) PutTlv(tlvs, 0x01, which);
        break;
    }
    default:
        // Still answered, so the host is not left waiting for this transaction.
        tlvs = Result(1, 0x47);  // not a command of this function
    }
    SendControl(engine, kControlResponse, txn, msgId, tlvs);
}

// Three outcomes: a known client gets the SDU, one lost to a reset is traced as a warning, and an
// id neither known nor dropped is a violation.
void QmiFunction::Service(MhiChannelEngine&, const Frame& frame) {
    std::shared_ptr<Client> client;
    bool stale = false;
    {
        std::lock_guard lock(mutex_);
        auto it = clients_.find({frame.service, frame.clientId});
        // The shared pointer keeps the client alive through the Write below, which runs without
        // the lock even if the client is released or dropped meanwhile.
        if (it != clients_.end()) client = it->second;
        else if ((stale = dropped_.count({frame.service, frame.clientId}) != 0)) ++counters_.staleFrames;
    }
    if (stale) {
        detail::Trace(TRACE_LEVEL_WARNING, "QMI function: message for client %u of service 0x%x, dropped by a reset",
                      frame.clientId, frame.service);
        return;
    }
    if (!client) {
        Violation("message for a client id the host was never given");
        return;
    }
    client->Write(frame.sdu);
}

// Asks the device afresh on each call through a handle of its own. The control service comes first
// with version 1, and is the whole list when the device cannot be opened.
std::vector<std::pair<std::uint8_t, std::uint16_t>> QmiFunction::Services() const {
    std::vector<std::pair<std::uint8_t, std::uint16_t>> services = {{kControlService, 1}};
    std::shared_ptr<plat::devices::File> file;
    if (!NT_SUCCESS(plat::devices::Open(path_, 0, 0, &file))) return services;
    for (std::uint8_t service : kKnownServices) {
        std::vector<std::uint8_t> version(4);
        // A major version of zero means the service is left out, even though the query succeeded.
        // Bytes 01 00 give version 1; the last two bytes are not used.
        if (NT_SUCCESS(DeviceControl(*file, qmux::IOCTL_QMUX_QUERY_SERVICE_VERSION, service, version)) &&
            version.size() == 4 && (version[0] | version[1]) != 0)
            services.emplace_back(service, static_cast<std::uint16_t>(version[0] | (version[1] << 8)));
    }
    CloseFile(file);
    return services;
}

// Sends the indications back to back, without TLVs and with transaction 0, as they answer no
// request.
void QmiFunction::Burst(MhiChannelEngine& engine, unsigned count) {
    for (unsigned i = 0; i < count; ++i) SendControl(engine, kControlIndication, 0, 0x0024, {});
}

void QmiFunction::SendLong(MhiChannelEngine& engine, std::size_t length) {
    // QMUX header, control header and the three bytes of one TLV's type and length. With 6-byte
    // headers that is 15, so a length of 100 needs 85 bytes of filler, and the finished message is
    // exactly as long as asked.
    const std::size_t overhead = kHeader + kControlHeader + 3;
    // A length that cannot be met sends nothing. One equal to the overhead is allowed and gives a
    // TLV with an empty value.
    if (length < overhead || length > kMaxMessage) return;
    std::vector<std::uint8_t> tlvs;
    PutTlv(tlvs, 0x10, std::vector<std::uint8_t>(length - overhead, 0xA5));
    SendControl(engine, kControlIndication, 0, 0x0024, tlvs);
}

QmiFunction::Counters QmiFunction::GetCounters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

// Counts and traces but sends the host nothing, so a bad frame shows up in GetCounters and the
// trace alone.
void QmiFunction::Violation(const char* what) {
    Count([](Counters& c) { ++c.violations; });
    detail::Trace(TRACE_LEVEL_ERROR, "QMI function: %s", what);
}

}  // namespace sim
