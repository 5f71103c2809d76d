#include "loopback_client.h"

#include <mhi/mhibus.h>
#include <nt/wdm.h>
#include <plat/clock.h>
#include <plat/dma.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace modemhost {
namespace {

constexpr ULONG kOutbound = 0;
constexpr ULONG kInbound = 1;
constexpr std::int64_t kPatience = 10 * 10'000'000ll;  // platform time, 100 ns units
constexpr std::int64_t kPoll = 5 * 10'000ll;
constexpr unsigned kCloseAttempts = 3;

// Where a wait that starts now gives up.
std::int64_t Deadline(std::int64_t until) {
    const std::int64_t patience = plat::clock::Uptime() + kPatience;
    return until > 0 ? std::min(patience, until) : patience;
}

// Host memory the modem reaches through the DMA translation.
class Buffer {
public:
    explicit Buffer(size_t bytes) : size_((bytes + 4095) / 4096 * 4096) {
        memory_ = static_cast<UCHAR*>(std::aligned_alloc(4096, size_));
        std::memset(memory_, 0, size_);
        bus_ = plat::dma::Map(memory_, size_);
    }
    ~Buffer() {
        plat::dma::Unmap(bus_);
        std::free(memory_);
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    UCHAR* Data() { return memory_; }
    ULONG64 Bus() const { return bus_; }

private:
    size_t size_;
    UCHAR* memory_;
    std::uint64_t bus_;
};

// Completions and resets the client waits for, on the platform clock. A
// reset callback the client did not ask for is the bus driver handing its
// requests back: the device is going.
struct Progress {
    std::mutex mutex;
    KEVENT changed;
    std::vector<MHI_TRANSFER_REQUEST*> received;
    unsigned sent = 0;
    unsigned resets = 0;
    std::int64_t until = 0;  // the caller's limit

    Progress() { KeInitializeEvent(&changed, SynchronizationEvent, FALSE); }
    // Waits until `done` holds (under the mutex); false after the patience.
    template <typename Predicate>
    bool Wait(Predicate done) {
        const std::int64_t deadline = Deadline(until);
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (done()) return true;
            }
            const std::int64_t left = deadline - plat::clock::Uptime();
            if (left <= 0) return false;
            LARGE_INTEGER timeout;
            timeout.QuadPart = -left;
            KeWaitForSingleObject(&changed, Executive, KernelMode, FALSE, &timeout);
        }
    }
    unsigned Resets() {
        std::lock_guard lock(mutex);
        return resets;
    }
    template <typename Change>
    void Note(Change change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        KeSetEvent(&changed, 0, FALSE);
    }
    static void OnReceived(PMHI_COMPLETION_INFO info) {
        auto* self = static_cast<Progress*>(info->CompletionContext);
        self->Note([&] { self->received.push_back(static_cast<MHI_TRANSFER_REQUEST*>(info->Context)); });
    }
    static void OnSent(PMHI_COMPLETION_INFO info) {
        auto* self = static_cast<Progress*>(info->CompletionContext);
        self->Note([&] { ++self->sent; });
    }
    static void OnReset(PVOID context) {
        auto* self = static_cast<Progress*>(context);
        self->Note([&] { ++self->resets; });
    }
};

// Polled on the platform clock: the bus interface reports mission mode but
// tells nobody outside the driver when it is reached.
bool WaitForMissionMode(const MHI_BUS_INTERFACE_V6& bus, MHI_INSTANCE_HANDLE instance, std::int64_t until) {
    const std::int64_t deadline = Deadline(until);
    for (;;) {
        ULONG ee = MHI_EE_ERROR;
        ULONG flags = 0;
        if (bus.MhiRegisterExecEnvCallback(instance, MHI_CHILD_UDE, nullptr, &ee, nullptr) != MHI_STATUS_SUCCESS)
            return false;  // the device is going
        if (ee == MHI_EE_AMSS && bus.MhiGetMissionModeFlags(instance, 0, &flags) == MHI_STATUS_SUCCESS) return true;
        if (plat::clock::Uptime() > deadline) return false;
        LARGE_INTEGER poll;
        poll.QuadPart = -kPoll;
        KeDelayExecutionThread(KernelMode, FALSE, &poll);
    }
}

// Buffers, requests and what the callbacks report: they stay until the bus
// driver has let go of every request.
struct Session {
    Session(unsigned messages, std::int64_t until) : receives(messages), sends(messages) { progress.until = until; }
    Progress progress;
    std::vector<std::unique_ptr<Buffer>> receive, send;
    std::vector<MHI_TRANSFER_REQUEST> receives, sends;
};

// The transfers themselves, on two open channels.
LoopbackResult Loop(const MHI_BUS_INTERFACE_V6& bus, MHI_CHANNEL_HANDLE out, MHI_CHANNEL_HANDLE in, Session& session,
                    unsigned bytes) {
    LoopbackResult result;
    auto& [progress, receive, send, receives, sends] = session;
    const auto messages = static_cast<unsigned>(receives.size());
    for (unsigned i = 0; i < messages; ++i) {
        receive.push_back(std::make_unique<Buffer>(bytes));
        receives[i] = {in, receive[i]->Bus(), bytes, MHI_TRANSFER_FLAG_NOTIFY, 0, 0, &receives[i], nullptr};
        if (bus.MhiQueueTransfer(&receives[i]) != MHI_STATUS_SUCCESS) {
            result.error = "receive buffer " + std::to_string(i) + " refused";
            return result;
        }
    }
    for (unsigned i = 0; i < messages; ++i) {
        send.push_back(std::make_unique<Buffer>(bytes));
        std::memset(send[i]->Data(), static_cast<int>(i + 1), bytes);
        sends[i] = {out, send[i]->Bus(), bytes, MHI_TRANSFER_FLAG_NOTIFY, 0, 0, &sends[i], nullptr};
        if (bus.MhiQueueTransfer(&sends[i]) == MHI_STATUS_SUCCESS) ++result.sent;
    }
    const bool done = progress.Wait([&] {
        return progress.resets > 0 || (progress.received.size() >= result.sent && progress.sent >= result.sent);
    });
    std::lock_guard lock(progress.mutex);
    result.received = static_cast<unsigned>(progress.received.size());
    for (unsigned i = 0; i < result.received; ++i) {
        MHI_TRANSFER_REQUEST* request = progress.received[i];
        const auto index = static_cast<unsigned>(request - receives.data());
        const UCHAR* data = receive[index]->Data();
        bool intact = request->BytesTransferred == bytes && index == i;
        for (unsigned b = 0; intact && b < bytes; ++b) intact = data[b] == static_cast<UCHAR>(i + 1);
        result.intact += intact ? 1 : 0;
    }
    if (progress.resets > 0) result.error = "the device went away";
    else if (!done && progress.until > 0 && plat::clock::Uptime() >= progress.until)
        result.error = "messages outstanding at the end of the run";
    else if (result.received != result.sent) result.error = "messages lost";
    return result;
}

// Takes every request back from the bus driver: a reset it accepts is
// answered by the callback (a lost link calls back before it returns), one
// it refuses leaves nothing to wait for.
void ResetAndWait(const MHI_BUS_INTERFACE_V6& bus, MHI_CHANNEL_HANDLE channel, Progress& progress) {
    const unsigned before = progress.Resets();
    if (bus.MhiResetChannel(channel, Progress::OnReset, &progress) != MHI_STATUS_SUCCESS) return;
    progress.Wait([&] { return progress.resets > before; });
}

// The bus driver refuses to close a channel whose requests it still holds:
// reset again before the next try. False when it never lets go.
bool Close(const MHI_BUS_INTERFACE_V6& bus, MHI_CHANNEL_HANDLE channel, Progress& progress) {
    for (unsigned attempt = 0; attempt < kCloseAttempts; ++attempt) {
        ResetAndWait(bus, channel, progress);
        if (bus.MhiCloseChannel(channel) == MHI_STATUS_SUCCESS) return true;
    }
    return false;
}

}  // namespace

LoopbackResult RunLoopbackClient(plat::pnp::Node* busNode, unsigned messages, unsigned bytes, std::int64_t until) {
    LoopbackResult result;
    MHI_BUS_INTERFACE_V6 bus = {};
    if (!NT_SUCCESS(plat::pnp::QueryInterface(busNode, GUID_MHI_BUS_INTERFACE_V6, sizeof(bus), 6,
                                              reinterpret_cast<INTERFACE*>(&bus)))) {
        result.error = "no bus interface V6";
        return result;
    }
    MHI_INSTANCE_HANDLE instance = nullptr;
    ULONG count = 0;
    if (bus.MhiGetInstance(&instance, &count) != MHI_STATUS_SUCCESS || count != 1) {
        result.error = "no instance";
    } else if (!WaitForMissionMode(bus, instance, until)) {
        result.error = "the modem did not reach mission mode";
    } else {
        auto session = std::make_unique<Session>(messages, until);
        Progress& progress = session->progress;
        MHI_CHANNEL_HANDLE out = nullptr;
        MHI_CHANNEL_HANDLE in = nullptr;
        if (bus.MhiOpenChannel(&out, kOutbound, instance, Progress::OnSent, &progress, Progress::OnReset, &progress) !=
                MHI_STATUS_SUCCESS ||
            bus.MhiOpenChannel(&in, kInbound, instance, Progress::OnReceived, &progress, Progress::OnReset,
                               &progress) != MHI_STATUS_SUCCESS) {
            result.error = "channels 0/1 not opened";
        } else {
            result = Loop(bus, out, in, *session, bytes);
        }
        progress.until = 0;  // taking the requests back is not cut short
        bool closed = true;
        for (MHI_CHANNEL_HANDLE channel : {out, in})
            if (channel != nullptr) closed = Close(bus, channel, progress) && closed;
        if (!closed) {
            if (result.error.empty()) result.error = "close refused";
            // The bus driver still holds requests in these buffers and may still call back.
            static_cast<void>(session.release());
        }
    }
    bus.InterfaceDereference(bus.Context);
    return result;
}

}  // namespace modemhost
