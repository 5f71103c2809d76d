// An MHI core in mission mode over a simulated modem whose channel engine
// consumes the command and transfer rings: channels are started through the
// command ring, clients open them through the bus-interface slots and see
// their completions in a Recorder.
#pragma once

#include "MhiChannel.h"
#include "MhiCommand.h"
#include "MhiCoreRig.h"
#include "MhiDriver.h"
#include "MhiTransfer.h"

#include <sim/dma_buffer.h>
#include <sim/mhi_channels.h>

#include <condition_variable>
#include <mutex>

namespace mhitest {

// One completion copied by value out of the callback's info block, so a test can look at it after
// the callback has returned.
struct Completion {
    PVOID Context;
    ULONG64 Address;
    ULONG Bytes;
    LONG Status;
    ULONG Tag;
};

// What a client saw: completions in order and reset callbacks.
class Recorder {
public:
    // Static so that it fits the callback signature; the recorder comes back through
    // CompletionContext, which Open fills in. The lock covers both the append and the wake-up, so
    // a waiter sees the new entry when its predicate runs.
    static void OnCompletion(PMHI_COMPLETION_INFO info) {
        auto* self = static_cast<Recorder*>(info->CompletionContext);
        std::lock_guard lock(self->mutex_);
        self->completions_.push_back({info->Context, info->Address, info->BytesTransferred, info->Status, info->RscTag});
        self->changed_.notify_all();
    }
    static void OnReset(PVOID context) {
        auto* self = static_cast<Recorder*>(context);
        std::lock_guard lock(self->mutex_);
        ++self->resets_;
        self->changed_.notify_all();
    }
    // The count is a total since the recorder was made, not a number of new completions: after
    // three have arrived, waiting for two returns true at once. False means the hang guard ran out
    // first.
    bool WaitCompletions(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, plat::clock::kHangGuard, [&] { return completions_.size() >= count; });
    }
    bool WaitResets(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, plat::clock::kHangGuard, [&] { return resets_ >= count; });
    }
    // Returns a copy, so the caller can walk it while further completions are appended.
    std::vector<Completion> Completions() {
        std::lock_guard lock(mutex_);
        return completions_;
    }
    int Resets() {
        std::lock_guard lock(mutex_);
        return resets_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Completion> completions_;
    int resets_ = 0;
};

using DmaBuffer = sim::DmaBuffer;

// Puts the core into the global instance table for its lifetime. The table slot and the global
// mutex are shared by all rigs, so two must not exist at once. rig_ is declared before engine_
// because the engine is built on the rig's device and has to be destroyed first.
class TransferRig {
public:
    static constexpr ULONG kRegistryIndex = MHI_MAX_INSTANCES - 1;

    explicit TransferRig(const CoreRigOptions& options = {}) : rig_(options), engine_(rig_.Device()) {
        // The mutex is initialised before the instance is entered in the table.
        KeInitializeMutex(&MhiGlobals.Mutex, 0);
        MhiGlobals.Instances[kRegistryIndex] = &rig_.Instance();
        // A failure here does not stop the constructor, so a test has to check Ready() before it
        // uses the core.
        ready_ = rig_.Built() && rig_.ProgramLikeReady() == 0;
        // Host and modem in M0 and mission mode, as the state thread would leave them.
        rig_.Device().SetExecEnv(MHI_EE_AMSS);
        rig_.Device().SetMhiState(MHI_STATE_M0);
        // The core keeps its own copies of state and environment, so setting the device alone
        // would leave the two sides disagreeing.
        MhiStore(&Core()->MhiState, static_cast<ULONG>(MHI_STATE_M0));
        MhiStore(&Core()->CurrentExecEnv, static_cast<ULONG>(MHI_EE_AMSS));
    }
    ~TransferRig() {
        // The engine stops while the instance is still registered and the rig's memory still
        // exists.
        engine_.Stop();
        MhiGlobals.Instances[kRegistryIndex] = nullptr;
    }

    bool Ready() const { return ready_; }
    CoreRig& Rig() { return rig_; }
    PMHI_CORE Core() { return rig_.Core(); }
    MHI_INSTANCE& Instance() { return rig_.Instance(); }
    sim::MhiChannelEngine& Engine() { return engine_; }
    // Rings, pending commands and doorbell counts are indexed by this slot, not by the channel
    // number.
    ULONG Slot(ULONG channel) { return Instance().ChannelMap[channel]; }
    MHI_RING_CONTEXT Shadow(ULONG channel) { return rig_.ChannelShadow(Slot(channel)); }

    // START through the command ring, answered by the modem.
    bool Start(ULONG channel) {
        if (MhiSendChannelCommand(Core(), MHI_COMMAND_START, Slot(channel), MHI_OS_WAIT_FOREVER) != 0) return false;
        // A zero return from the send is not taken as the answer; the start counts once the slot's
        // Pending flag has cleared.
        return PollUntil([&] { return !MhiLoad(&Core()->PendingCommands[Slot(channel)].Pending); });
    }
    // The recorder is the context of both callbacks, so it must outlive the channel. A failed open
    // gives nullptr.
    MHI_CHANNEL_HANDLE Open(ULONG channel, Recorder& recorder) {
        MHI_CHANNEL_HANDLE handle = nullptr;
        const MHI_STATUS status =
            channel == MHI_CHANNEL_RSC
                ? MhiOpenRscChannel(&handle, channel, &Instance(), Recorder::OnCompletion, &recorder, Recorder::OnReset,
                                    &recorder)
                : MhiOpenChannel(&handle, channel, &Instance(), Recorder::OnCompletion, &recorder, Recorder::OnReset,
                                 &recorder);
        return status == MHI_STATUS_SUCCESS ? handle : nullptr;
    }
    // The element at `index` of the channel's ring.
    const MHI_RING_ELEMENT& Element(ULONG channel, ULONG64 index) {
        return reinterpret_cast<const MHI_RING_ELEMENT*>(Core()->ChannelRings[Slot(channel)])[index];
    }
    // Ring elements are 16 bytes: with a base of 0x1000, pointer 0x1030 gives index 3. The pointer
    // must not lie below the base, since the subtraction is unsigned.
    ULONG64 ElementIndex(ULONG channel, ULONG64 pointer) { return (pointer - Shadow(channel).RingBase) / 16; }
    std::uint64_t Doorbells(ULONG channel) { return rig_.Device().ChannelDoorbellWrites(Slot(channel)); }

private:
    CoreRig rig_;
    sim::MhiChannelEngine engine_;
    bool ready_ = false;
};

inline MHI_TRANSFER_REQUEST Request(MHI_CHANNEL_HANDLE channel, ULONG64 address, ULONG length, PVOID context,
                                    ULONG flags = MHI_TRANSFER_FLAG_NOTIFY) {
    MHI_TRANSFER_REQUEST request = {};
    request.Channel = channel;
    request.Address = address;
    request.Length = length;
    request.Flags = flags;
    request.Context = context;
    return request;
}

}  // namespace mhitest
