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
constexpr std::int64_t kPatience = 10 * 10000000LL;  // platform time, 100 ns units
constexpr std::int64_t kMissionModePoll = 5 * 10000LL;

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

// Completions and resets the client waits for, on an event and the
// platform clock: each completion sets `changed` under the lock.
struct Progress {
    Progress() { KeInitializeEvent(&changed, NotificationEvent, FALSE); }

    std::mutex mutex;
    KEVENT changed;
    std::vector<MHI_TRANSFER_REQUEST*> received;
    unsigned sent = 0;
    unsigned resets = 0;

    // True once `done` holds; false when kPatience of platform time passed first.
    template <typename Predicate>
    bool Wait(Predicate done) {
        const std::int64_t deadline = plat::clock::Uptime() + kPatience;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (done()) return true;
                KeClearEvent(&changed);
            }
            LARGE_INTEGER timeout;
            timeout.QuadPart = -std::max<std::int64_t>(deadline - plat::clock::Uptime(), 0);
            if (KeWaitForSingleObject(&changed, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) {
                std::lock_guard lock(mutex);
                return done();
            }
        }
    }
    void Changed() { KeSetEvent(&changed, 0, FALSE); }
    static void OnReceived(PMHI_COMPLETION_INFO info) {
        auto* self = static_cast<Progress*>(info->CompletionContext);
        std::lock_guard lock(self->mutex);
        self->received.push_back(static_cast<MHI_TRANSFER_REQUEST*>(info->Context));
        self->Changed();
    }
    static void OnSent(PMHI_COMPLETION_INFO info) {
        auto* self = static_cast<Progress*>(info->CompletionContext);
        std::lock_guard lock(self->mutex);
        ++self->sent;
        self->Changed();
    }
    static void OnReset(PVOID context) {
        auto* self = static_cast<Progress*>(context);
        std::lock_guard lock(self->mutex);
        ++self->resets;
        self->Changed();
    }
};

// Polled on the platform clock: the bus interface reports mission mode but
// tells nobody outside the driver when it is reached.
bool WaitForMissionMode(const MHI_BUS_INTERFACE_V6& bus, MHI_INSTANCE_HANDLE instance) {
    const std::int64_t deadline = plat::clock::Uptime() + kPatience;
    for (;;) {
        ULONG ee = MHI_EE_ERROR;
        ULONG flags = 0;
        if (bus.MhiRegisterExecEnvCallback(instance, MHI_CHILD_UDE, nullptr, &ee, nullptr) == MHI_STATUS_SUCCESS &&
            ee == MHI_EE_AMSS && bus.MhiGetMissionModeFlags(instance, 0, &flags) == MHI_STATUS_SUCCESS)
            return true;
        if (plat::clock::Uptime() > deadline) return false;
        plat::clock::SleepFor(kMissionModePoll);
    }
}

// Buffers and requests; they outlive the channel resets that hand them back.
struct Session {
    explicit Session(unsigned messages) : receives(messages), sends(messages) {}
    std::vector<std::unique_ptr<Buffer>> receive, send;
    std::vector<MHI_TRANSFER_REQUEST> receives, sends;
};

// The transfers themselves, on two open channels.
LoopbackResult Loop(const MHI_BUS_INTERFACE_V6& bus, MHI_CHANNEL_HANDLE out, MHI_CHANNEL_HANDLE in, Progress& progress,
                    Session& session, unsigned bytes) {
    LoopbackResult result;
    auto& [receive, send, receives, sends] = session;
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
    progress.Wait([&] { return progress.received.size() >= result.sent && progress.sent >= result.sent; });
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
    if (result.received != result.sent) result.error = "messages lost";
    return result;
}

}  // namespace

LoopbackResult RunLoopbackClient(plat::pnp::Node* busNode, unsigned messages, unsigned bytes) {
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
    } else if (!WaitForMissionMode(bus, instance)) {
        result.error = "the modem did not reach mission mode";
    } else {
        Progress progress;
        Session session(messages);
        MHI_CHANNEL_HANDLE out = nullptr;
        MHI_CHANNEL_HANDLE in = nullptr;
        if (bus.MhiOpenChannel(&out, kOutbound, instance, Progress::OnSent, &progress, Progress::OnReset, &progress) !=
                MHI_STATUS_SUCCESS ||
            bus.MhiOpenChannel(&in, kInbound, instance, Progress::OnReceived, &progress, Progress::OnReset,
                               &progress) != MHI_STATUS_SUCCESS) {
            result.error = "channels 0/1 not opened";
        } else {
            result = Loop(bus, out, in, progress, session, bytes);
        }
        // Take every buffer back from the modem before closing.
        for (MHI_CHANNEL_HANDLE channel : {out, in})
            if (channel != nullptr) bus.MhiResetChannel(channel, Progress::OnReset, &progress);
        const unsigned expected = (out != nullptr) + (in != nullptr);
        progress.Wait([&] { return progress.resets >= expected; });
        for (MHI_CHANNEL_HANDLE channel : {out, in})
            if (channel != nullptr && bus.MhiCloseChannel(channel) != MHI_STATUS_SUCCESS && result.error.empty())
                result.error = "close refused";
    }
    bus.InterfaceDereference(bus.Context);
    return result;
}

}  // namespace modemhost
