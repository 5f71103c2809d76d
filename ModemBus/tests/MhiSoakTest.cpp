// Loopback traffic on the hardware channel pair 100/101 while channel
// resets, SYS_ERRs and M-state changes come at random (fixed seeds): every
// message arrives intact, once and in order, or was lost to a reset or a
// SYS_ERR that came while it was on its way; no completion reaches the client
// for a request it was handed back; nothing of the driver stays after unload.
#include "ioctl_rig.h"
#include "transfer_rig.h"

#include "MhiChannel.h"
#include "MhiCommand.h"
#include "MhiTransfer.h"

#include <sim/mhi_functions.h>

#include <map>
#include <random>

namespace {

using mhitest::DmaBuffer;
using mhitest::WaitUntil;
using sim::SysErrReport;
namespace mhi = sim::mhi;

constexpr ULONG kTx = 100;
constexpr ULONG kRx = 101;
constexpr ULONG kTxSlots = 8;
constexpr ULONG kRxSlots = 16;
constexpr ULONG kBufferBytes = 2048;
constexpr ULONG kHeaderBytes = 8;  // sequence number and length

UCHAR PatternByte(ULONG seq, ULONG i) { return static_cast<UCHAR>(seq * 31 + i); }

// The client of the pair: its buffers, what it sent and what came back. A
// slot is outstanding from its queueing to its completion, or until the
// channel's reset callback (or a recovery) hands it back. Only the test's
// thread queues; the completion callbacks only take their slots back.
class LoopClient {
public:
    LoopClient() : tx_(kTxSlots), rx_(kRxSlots) {}

    bool Open(PMHI_INSTANCE instance) {
        if (MhiOpenChannel(&txChannel_, kTx, instance, OnTx, this, OnReset, &txReset_) != MHI_STATUS_SUCCESS ||
            MhiOpenChannel(&rxChannel_, kRx, instance, OnRx, this, OnReset, &rxReset_) != MHI_STATUS_SUCCESS)
            return false;
        for (Side* side : {&tx_, &rx_})
            for (size_t i = 0; i < side->slots.size(); ++i)
                side->slots[i].request = mhitest::Request(side == &tx_ ? txChannel_ : rxChannel_,
                                                          side->memory.Bus(i * kBufferBytes), kBufferBytes,
                                                          &side->slots[i]);
        return true;
    }
    // Message `seq` of `length` bytes on a free slot: false when none is free or the driver refused it.
    bool Send(ULONG seq, ULONG length) {
        Slot* slot = Take(tx_);
        if (slot == nullptr) return false;
        UCHAR* data = tx_.Data(slot);
        std::memcpy(data, &seq, 4);
        std::memcpy(data + 4, &length, 4);
        for (ULONG i = kHeaderBytes; i < length; ++i) data[i] = PatternByte(seq, i);
        slot->request.Length = length;
        slot->request.Flags = MHI_TRANSFER_FLAG_NOTIFY;
        return Queue(slot);
    }
    // Every receive buffer not with the modem goes back to it.
    void PostReceives() {
        while (Slot* slot = Take(rx_))
            if (!Queue(slot)) return;
    }
    // Resets a channel and waits for its callback. A modem slow to reach M0
    // has the reset refused, the callback not called: the client asks again.
    bool Reset(ULONG channel) {
        ResetWait* reset = channel == kTx ? &txReset_ : &rxReset_;
        const int before = reset->done;
        const auto ask = [&] { return MhiResetChannel(channel == kTx ? txChannel_ : rxChannel_, OnReset, reset); };
        if (!WaitUntil([&] { return ask() == MHI_STATUS_SUCCESS; })) return false;
        if (!WaitUntil([&] { return reset->done > before; })) return false;
        HandBack(channel == kTx ? tx_ : rx_);
        return true;
    }
    // After a recovery: the rings were rewound, nothing is outstanding any more.
    void HandBackAll() {
        HandBack(tx_);
        HandBack(rx_);
    }
    bool Close() {
        return MhiCloseChannel(txChannel_) == MHI_STATUS_SUCCESS && MhiCloseChannel(rxChannel_) == MHI_STATUS_SUCCESS;
    }
    bool TxIdle() {
        std::lock_guard lock(mutex_);
        return std::none_of(tx_.slots.begin(), tx_.slots.end(), [](const Slot& slot) { return slot.outstanding; });
    }
    std::vector<ULONG> Delivered() {
        std::lock_guard lock(mutex_);
        return delivered_;
    }
    std::vector<std::string> Faults() {
        std::lock_guard lock(mutex_);
        return faults_;
    }

private:
    struct Slot {
        MHI_TRANSFER_REQUEST request;
        bool outstanding = false;
    };
    struct Side {
        explicit Side(size_t count) : memory(count * kBufferBytes), slots(count) {}
        UCHAR* Data(const Slot* slot) { return memory.Data() + (slot - slots.data()) * kBufferBytes; }
        DmaBuffer memory;
        std::vector<Slot> slots;
    };
    struct ResetWait {
        std::atomic<int> done{0};
    };

    static void OnReset(PVOID context) { ++static_cast<ResetWait*>(context)->done; }
    static void OnTx(PMHI_COMPLETION_INFO info) {
        auto* self = static_cast<LoopClient*>(info->CompletionContext);
        std::lock_guard lock(self->mutex_);
        self->Complete(static_cast<Slot*>(info->Context), "send");
    }
    static void OnRx(PMHI_COMPLETION_INFO info) {
        if (info->Kind != MHI_COMPLETION_KIND_TRANSFER) return;
        auto* self = static_cast<LoopClient*>(info->CompletionContext);
        auto* slot = static_cast<Slot*>(info->Context);
        std::lock_guard lock(self->mutex_);
        if (self->Complete(slot, "receive")) self->Check(self->rx_.Data(slot), info->BytesTransferred);
    }
    Slot* Take(Side& side) {
        std::lock_guard lock(mutex_);
        for (Slot& slot : side.slots)
            if (!slot.outstanding) {
                slot.outstanding = true;
                return &slot;
            }
        return nullptr;
    }
    bool Queue(Slot* slot) {
        if (MhiQueueTransfer(&slot->request) == MHI_STATUS_SUCCESS) return true;
        std::lock_guard lock(mutex_);
        slot->outstanding = false;
        return false;
    }
    // mutex_ held. FALSE (a fault) for a slot the client does not expect back.
    bool Complete(Slot* slot, const char* side) {
        if (slot->outstanding) {
            slot->outstanding = false;
            return true;
        }
        faults_.push_back(std::string(side) + " completion of a request handed back");
        return false;
    }
    // mutex_ held: the message is whole, new and later than the last one.
    void Check(const UCHAR* data, ULONG bytes) {
        ULONG seq = 0;
        ULONG length = 0;
        std::memcpy(&seq, data, 4);
        std::memcpy(&length, data + 4, 4);
        bool whole = bytes >= kHeaderBytes && length == bytes;
        for (ULONG i = kHeaderBytes; whole && i < bytes; ++i) whole = data[i] == PatternByte(seq, i);
        if (!whole)
            faults_.push_back("message " + std::to_string(seq) + " corrupt (" + std::to_string(bytes) + " bytes)");
        else if (!delivered_.empty() && seq <= delivered_.back())
            faults_.push_back("message " + std::to_string(seq) + " after " + std::to_string(delivered_.back()));
        else
            delivered_.push_back(seq);
    }
    void HandBack(Side& side) {
        std::lock_guard lock(mutex_);
        for (Slot& slot : side.slots) slot.outstanding = false;
    }

    std::mutex mutex_;
    Side tx_;
    Side rx_;
    MHI_CHANNEL_HANDLE txChannel_ = nullptr;
    MHI_CHANNEL_HANDLE rxChannel_ = nullptr;
    ResetWait txReset_;
    ResetWait rxReset_;
    std::vector<ULONG> delivered_;
    std::vector<std::string> faults_;
};

// Reads the diagnostic status while it runs: the request races the READY
// handler's register programming after every recovery.
class StatusPoller {
public:
    explicit StatusPoller(const std::function<void()>& poll)
        : thread_([this, poll] {
              while (running_) {
                  poll();
                  plat::clock::SleepFor(10000);
              }
          }) {}
    ~StatusPoller() {
        running_ = false;
        thread_.join();
    }

private:
    std::atomic<bool> running_{true};
    std::thread thread_;
};

class MhiSoakTest : public mhitest::IoctlTest, public ::testing::WithParamInterface<unsigned> {
protected:
    enum class Loss { ResetTx, ResetRx, SysErr };
    static const char* Name(Loss loss) {
        return loss == Loss::ResetTx ? "reset of 100" : loss == Loss::ResetRx ? "reset of 101" : "SYS_ERR";
    }

    // M0, or M1 and M2 that the modem drops to on its own.
    bool Active() {
        const ULONG state = MhiLoad(&Core()->MhiState);
        return state == MHI_STATE_M0 || state == MHI_STATE_M1 || state == MHI_STATE_M2;
    }
    bool InMissionMode() {
        return WaitUntil([&] {
            return Active() && MhiLoad(&Core()->CurrentExecEnv) == MHI_EE_AMSS && channels_->Running(kTx) &&
                   channels_->Running(kRx);
        });
    }
    // The modem fails, the host recovers it, the modem comes back to mission mode.
    bool SysErr(std::mt19937& random) {
        const LONG64 recoveries = MhiReadCount(&Core()->StateStats.Recoveries);
        const auto how = static_cast<SysErrReport>(random() % 3);
        device_->RaiseSysErr(how);
        if (how == SysErrReport::Silent) device_->Events().Post(0, sim::StateChangeEvent(mhi::kStateM2));
        return WaitUntil([&] { return MhiReadCount(&Core()->StateStats.Recoveries) > recoveries; }) &&
               InMissionMode();  // the modem announces mission mode again by itself
    }
    // The host asks for M3 with work queued, then for M0 again.
    bool M3Window(LoopClient& client, ULONG& seq) {
        if (MhiLoad(&Core()->MhiState) != MHI_STATE_M0) return true;
        const LONG64 m3 = MhiReadCount(&Core()->StateStats.StateHandlers[MHI_STATE_M3]);
        if (Send(IOCTL_MHI_SET_M3).status != STATUS_SUCCESS ||
            !WaitUntil([&] { return MhiReadCount(&Core()->StateStats.StateHandlers[MHI_STATE_M3]) > m3; }))
            return false;
        for (int i = 0; i < 3; ++i) seq += client.Send(seq, 64) ? 1 : 0;
        return Send(IOCTL_MHI_REQUEST_M0).status == STATUS_SUCCESS && WaitUntil([&] { return Active(); });
    }
};

TEST_P(MhiSoakTest, EveryMessageArrivesOrIsLostToAResetOrASysErr) {
    constexpr int kSteps = 400;
    constexpr ULONG kFinalMessages = 32;
    std::mt19937 random(GetParam());
    ASSERT_TRUE(Plug(0x0308));
    ASSERT_TRUE(ToMissionMode());
    channels_->SetFunction(kTx, std::make_shared<sim::LoopbackFunction>(kRx));
    StatusPoller poller([this] {
        MHI_DIAG_STATUS status;
        Get(IOCTL_MHI_GET_STATUS, &status);
    });
    {
        LoopClient client;
        ASSERT_TRUE(client.Open(Mhi()));
        client.PostReceives();
        std::vector<std::pair<ULONG, Loss>> losses;  // what was sent before each, and what it was
        ULONG seq = 0;
        for (int step = 0; step < kSteps; ++step) {
            SCOPED_TRACE(step);
            client.PostReceives();
            const unsigned roll = random() % 100;
            if (roll < 82) {
                seq += client.Send(seq, kHeaderBytes + random() % (kBufferBytes - kHeaderBytes + 1)) ? 1 : 0;
            } else if (roll < 87) {
                losses.emplace_back(seq, roll < 85 ? Loss::ResetTx : Loss::ResetRx);
                ASSERT_TRUE(client.Reset(roll < 85 ? kTx : kRx));
            } else if (roll < 90) {
                losses.emplace_back(seq, Loss::SysErr);
                ASSERT_TRUE(SysErr(random));
                client.HandBackAll();
            } else if (roll < 95) {
                ASSERT_TRUE(M3Window(client, seq));
            } else {
                device_->SetM1After(roll % 2 == 0 ? 2 : 0);  // the modem drops to M1 on its own, or stops doing so
            }
        }
        device_->SetM1After(0);

        // Undisturbed at last: everything sent from here arrives.
        const ULONG first = seq;
        while (seq < first + kFinalMessages) {
            ASSERT_TRUE(WaitUntil([&] {
                client.PostReceives();
                return client.Send(seq, 100 + seq % 1000);
            }));
            ++seq;
        }
        EXPECT_TRUE(WaitUntil([&] {
            client.PostReceives();
            const auto delivered = client.Delivered();
            return !delivered.empty() && delivered.back() == seq - 1;
        }));
        EXPECT_TRUE(WaitUntil([&] { return client.TxIdle(); }));

        // Every message: delivered, or lost to the first reset or SYS_ERR after it was sent.
        const auto delivered = client.Delivered();
        std::map<std::string, ULONG> lost;
        size_t next = 0;
        for (ULONG message = 0; message < seq; ++message) {
            if (next < delivered.size() && delivered[next] == message) {
                ++next;
                continue;
            }
            const auto cause = std::find_if(losses.begin(), losses.end(), [&](const auto& l) { return l.first > message; });
            if (cause == losses.end()) {
                ADD_FAILURE() << "message " << message << " lost with no reset or SYS_ERR after it";
                continue;
            }
            ++lost[Name(cause->second)];
        }
        EXPECT_EQ(next, delivered.size());
        EXPECT_EQ(client.Faults(), std::vector<std::string>{});
        std::string summary = std::to_string(delivered.size()) + " of " + std::to_string(seq) + " delivered";
        for (const auto& [reason, count] : lost) summary += ", " + std::to_string(count) + " lost to " + reason;
        RecordProperty("messages", summary);
        std::printf("seed %u: %s after %zu losses of a kind\n", GetParam(), summary.c_str(), losses.size());

        ASSERT_TRUE(client.Reset(kTx));
        ASSERT_TRUE(client.Reset(kRx));
        EXPECT_TRUE(client.Close());
        EXPECT_EQ(PresentChildren(modem_).size(), 2u);  // recovered every time, never failed
        RemoveAndWait(modem_);  // before the client's buffers go
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, MhiSoakTest, ::testing::Values(1u, 7u, 2024u));

}  // namespace
