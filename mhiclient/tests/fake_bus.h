// A bus driver stand-in behind the V6 slots: it records what the channel
// client queues and resets, and lets a test complete transfers and answer
// resets at the exact moment it chooses.
#pragma once

#include "PcieIoInternal.h"

#include <plat/clock.h>
#include <plat/dma.h>
#include <plat/pool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pcieiotest {

// Polls, on the platform clock, a condition other threads make true.
inline bool WaitUntil(const std::function<bool()>& done) { return plat::clock::PollUntil(done); }

// Jumps the platform clock once `waiters` threads block on a platform deadline.
inline bool JumpWhenWaiting(std::size_t waiters, std::int64_t seconds) {
    if (!WaitUntil([&] { return plat::clock::TimedWaiters() >= waiters; })) return false;
    plat::clock::Advance(seconds * 10'000'000);
    return true;
}

// How the fake answers MhiResetChannel, as the bus driver does: at once
// (nothing the modem must reset), later (a RESET command the modem answers
// when the test says; a reset asked for meanwhile rides on it), not at all
// (refused), or at once with MHI_STATUS_LINK_DOWN (the link was found lost).
enum class ResetMode { AtOnce, Deferred, Refused, LinkDown };

// A DMA adapter of the bus driver: its common buffers are pool memory
// entered into the bus-address table, so the modem side reaches them only
// through plat::dma. `failAfter` allocations succeed, then each one fails.
class FakeDmaAdapter {
public:
    FakeDmaAdapter() { adapter_.adapter = {3, sizeof(DMA_ADAPTER), &operations_}; adapter_.self = this; }
    ~FakeDmaAdapter() { EXPECT_EQ(Live(), 0u) << "common buffers never freed"; }
    FakeDmaAdapter(const FakeDmaAdapter&) = delete;
    FakeDmaAdapter& operator=(const FakeDmaAdapter&) = delete;

    PDMA_ADAPTER Adapter() { return &adapter_.adapter; }
    size_t Live() {
        std::lock_guard lock(mutex_);
        return buffers_.size();
    }
    size_t failAfter = SIZE_MAX;

private:
    struct Record {
        DMA_ADAPTER adapter;
        FakeDmaAdapter* self;
    };
    static FakeDmaAdapter* Of(PDMA_ADAPTER adapter) { return reinterpret_cast<Record*>(adapter)->self; }
    static PVOID Allocate(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS* logical, BOOLEAN) {
        FakeDmaAdapter* self = Of(adapter);
        std::lock_guard lock(self->mutex_);
        if (self->allocations_ >= self->failAfter) return nullptr;
        ++self->allocations_;
        PVOID va = ExAllocatePool2(POOL_FLAG_NON_PAGED, length, kTag);
        logical->QuadPart = static_cast<LONGLONG>(plat::dma::Map(va, length));
        self->buffers_.emplace_back(va, length);
        return va;
    }
    static void Free(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS logical, PVOID va, BOOLEAN) {
        FakeDmaAdapter* self = Of(adapter);
        std::lock_guard lock(self->mutex_);
        auto it = std::find(self->buffers_.begin(), self->buffers_.end(), std::pair{va, length});
        ASSERT_NE(it, self->buffers_.end()) << "FreeCommonBuffer of a buffer this adapter did not give";
        self->buffers_.erase(it);
        plat::dma::Unmap(static_cast<std::uint64_t>(logical.QuadPart));
        ExFreePoolWithTag(va, kTag);
    }
    static constexpr ULONG kTag = MakePoolTag("FkDa");
    DMA_OPERATIONS operations_ = {sizeof(DMA_OPERATIONS), [](PDMA_ADAPTER) {}, Allocate, Free};
    Record adapter_{};
    std::mutex mutex_;
    size_t allocations_ = 0;
    std::vector<std::pair<PVOID, ULONG>> buffers_;
};

struct FakeChannel {
    ULONG Number = 0;
    MHI_TRANSFER_COMPLETION_CALLBACK Completion = nullptr;
    PVOID CompletionContext = nullptr;
    std::vector<PMHI_TRANSFER_REQUEST> Queued;  // in flight, in queueing order
    ULONG QueuedTotal = 0;
    ULONG Resets = 0;
    std::vector<std::pair<MHI_RESET_COMPLETION_CALLBACK, PVOID>> DeferredResets;
    bool Closed = false;
    ULONG CloseRefusals = 0;
};

class FakeBus {
public:
    FakeBus() { Current() = this; }
    ~FakeBus() { Current() = nullptr; }
    FakeBus(const FakeBus&) = delete;
    FakeBus& operator=(const FakeBus&) = delete;

    static FakeBus*& Current() {
        static FakeBus* current = nullptr;
        return current;
    }

    // What the library's interface query returns.
    static NTSTATUS Query(WDFDEVICE, PMHI_BUS_INTERFACE_V6 bus) {
        FakeBus* self = Current();
        if (self->queryStatus != STATUS_SUCCESS) return self->queryStatus;
        *bus = {};
        bus->Size = sizeof(*bus);
        bus->Version = 6;
        bus->Context = self;
        bus->InterfaceReference = [](PVOID) {};
        bus->InterfaceDereference = [](PVOID context) { ++static_cast<FakeBus*>(context)->dereferences; };
        bus->MhiGetInstance = GetInstance;
        bus->MhiGetHostMemWindow = [](MHI_INSTANCE_HANDLE, PMHI_HOST_MEM_WINDOW window) {
            *window = {0, ~0ull};
            return MHI_STATUS_SUCCESS;
        };
        bus->MhiGetDmaAdapters = [](MHI_INSTANCE_HANDLE, PULONG alignment, PVOID, PDMA_ADAPTER* read,
                                    PDMA_ADAPTER* write) {
            *alignment = 1;
            *read = *write = nullptr;
            return MHI_STATUS_SUCCESS;
        };
        bus->MhiOpenChannel = OpenChannel;
        bus->MhiQueueTransfer = QueueTransfer;
        // Channel 104 only through the coalescing operations, as the bus driver has it.
        bus->MhiOpenRscChannel = OpenChannel;
        bus->MhiQueueRscTransfer = QueueTransfer;
        bus->MhiCloseRscChannel = CloseChannel;
        bus->MhiResetChannel = ResetChannel;
        bus->MhiCloseChannel = CloseChannel;
        bus->MhiRegisterExecEnvCallback = [](MHI_INSTANCE_HANDLE, ULONG, MHI_EXEC_ENV_CALLBACK, PULONG ee, PVOID) {
            std::lock_guard lock(Current()->mutex);
            *ee = Current()->environment;
            return Current()->environmentStatus;
        };
        return STATUS_SUCCESS;
    }

    // The record a client that asks for V4 gets (not a prefix of V6): the
    // same operations, and DMA adapters whose buffers are real.
    static NTSTATUS QueryV4(PMHI_BUS_INTERFACE_V4 bus) {
        MHI_BUS_INTERFACE_V6 v6;
        const NTSTATUS status = Query(nullptr, &v6);
        if (status != STATUS_SUCCESS) return status;
        *bus = {};
        bus->Size = sizeof(*bus);
        bus->Version = 4;
        bus->Context = v6.Context;
        bus->InterfaceReference = v6.InterfaceReference;
        bus->InterfaceDereference = v6.InterfaceDereference;
        bus->MhiGetInstance = v6.MhiGetInstance;
        bus->MhiGetHostMemWindow = v6.MhiGetHostMemWindow;
        bus->MhiOpenChannel = v6.MhiOpenChannel;
        bus->MhiQueueTransfer = v6.MhiQueueTransfer;
        bus->MhiResetChannel = v6.MhiResetChannel;
        bus->MhiRegisterExecEnvCallback = v6.MhiRegisterExecEnvCallback;
        bus->MhiCloseChannel = v6.MhiCloseChannel;
        bus->MhiGetDmaAdapters = [](MHI_INSTANCE_HANDLE, PULONG alignment, PVOID, PDMA_ADAPTER* read,
                                    PDMA_ADAPTER* write) {
            *alignment = 1;
            *read = Current()->readAdapter.Adapter();
            *write = Current()->writeAdapter.Adapter();
            return Current()->dmaAdaptersStatus;
        };
        return STATUS_SUCCESS;
    }

    // Completes the oldest request in flight on a channel, as the bus driver's thread would.
    PMHI_TRANSFER_REQUEST Complete(ULONG channel, ULONG bytes, LONG status = MHI_STATUS_SUCCESS, ULONG rscTag = 0) {
        FakeChannel* target = nullptr;
        PMHI_TRANSFER_REQUEST request = nullptr;
        {
            std::lock_guard lock(mutex);
            target = &channels[channel];
            if (target->Queued.empty()) return nullptr;
            request = target->Queued.front();
            target->Queued.erase(target->Queued.begin());
        }
        Deliver(*target, request, bytes, status, rscTag);
        return request;
    }
    // A completion for a request the bus no longer holds (late, after a reset).
    static void Deliver(FakeChannel& target, PMHI_TRANSFER_REQUEST request, ULONG bytes, LONG status,
                        ULONG rscTag = 0) {
        MHI_COMPLETION_INFO info = {};
        info.Context = request->Context;
        info.Address = request->Address;
        info.BytesTransferred = bytes;
        info.Status = status;
        info.Kind = MHI_COMPLETION_KIND_TRANSFER;
        info.RscTag = rscTag;
        info.CompletionContext = target.CompletionContext;
        target.Completion(&info);
    }
    // The modem answers the reset owed on a channel: the ring starts again,
    // every request still queued is dropped, and the client is called back.
    bool AnswerReset(ULONG channel) {
        std::pair<MHI_RESET_COMPLETION_CALLBACK, PVOID> reset;
        {
            std::lock_guard lock(mutex);
            auto& owed = channels[channel].DeferredResets;
            if (owed.empty()) return false;
            reset = owed.front();
            owed.erase(owed.begin());
            channels[channel].Queued.clear();
        }
        reset.first(reset.second);
        return true;
    }
    size_t InFlight(ULONG channel) {
        std::lock_guard lock(mutex);
        return channels[channel].Queued.size();
    }
    ULONG QueuedTotal(ULONG channel) {
        std::lock_guard lock(mutex);
        return channels[channel].QueuedTotal;
    }
    ULONG Resets(ULONG channel) {
        std::lock_guard lock(mutex);
        return channels[channel].Resets;
    }
    void SetEnvironment(ULONG ee, MHI_STATUS status = MHI_STATUS_SUCCESS) {
        std::lock_guard lock(mutex);
        environment = ee;
        environmentStatus = status;
    }

    std::mutex mutex;
    FakeChannel channels[128];
    FakeDmaAdapter readAdapter;   // read from device: downlink buffers
    FakeDmaAdapter writeAdapter;  // write to device: uplink buffers
    MHI_STATUS dmaAdaptersStatus = MHI_STATUS_SUCCESS;
    NTSTATUS queryStatus = STATUS_SUCCESS;
    ULONG instanceCount = 1;
    ULONG refuseOpenOf = 0xFFFF;
    bool refuseQueue = false;
    ResetMode resetMode = ResetMode::AtOnce;
    ULONG environment = MHI_EE_AMSS;
    MHI_STATUS environmentStatus = MHI_STATUS_SUCCESS;
    int dereferences = 0;

private:
    static FakeChannel* Channel(MHI_CHANNEL_HANDLE handle) { return reinterpret_cast<FakeChannel*>(handle); }
    static MHI_STATUS GetInstance(MHI_INSTANCE_HANDLE* instance, PULONG count) {
        *instance = reinterpret_cast<MHI_INSTANCE_HANDLE>(Current());
        *count = Current()->instanceCount;
        return MHI_STATUS_SUCCESS;
    }
    static MHI_STATUS OpenChannel(MHI_CHANNEL_HANDLE* handle, ULONG number, MHI_INSTANCE_HANDLE,
                                  MHI_TRANSFER_COMPLETION_CALLBACK completion, PVOID completionContext,
                                  MHI_RESET_COMPLETION_CALLBACK, PVOID) {
        FakeBus* self = Current();
        std::lock_guard lock(self->mutex);
        if (number == self->refuseOpenOf) return MHI_STATUS_ERROR;
        FakeChannel& channel = self->channels[number];
        channel = {};
        channel.Number = number;
        channel.Completion = completion;
        channel.CompletionContext = completionContext;
        *handle = reinterpret_cast<MHI_CHANNEL_HANDLE>(&channel);
        return MHI_STATUS_SUCCESS;
    }
    // Like the bus driver: no close while the modem may still use requests.
    static MHI_STATUS CloseChannel(MHI_CHANNEL_HANDLE handle) {
        std::lock_guard lock(Current()->mutex);
        FakeChannel* channel = Channel(handle);
        if (channel == nullptr) return MHI_STATUS_ERROR;
        if (!channel->Queued.empty()) {
            ++channel->CloseRefusals;
            return MHI_STATUS_ERROR;
        }
        channel->Closed = true;
        return MHI_STATUS_SUCCESS;
    }
    static MHI_STATUS QueueTransfer(PMHI_TRANSFER_REQUEST request) {
        FakeBus* self = Current();
        std::lock_guard lock(self->mutex);
        if (self->refuseQueue) return MHI_STATUS_RING_FULL;
        FakeChannel* channel = Channel(request->Channel);
        channel->Queued.push_back(request);
        ++channel->QueuedTotal;
        return MHI_STATUS_SUCCESS;
    }
    // The requests outstanding at a reset are dropped without completion:
    // at once, or when the deferred reset is answered. A reset asked for
    // while one is owed joins it: one answer, to the latest callback.
    static MHI_STATUS ResetChannel(MHI_CHANNEL_HANDLE handle, MHI_RESET_COMPLETION_CALLBACK callback, PVOID context) {
        FakeBus* self = Current();
        {
            std::lock_guard lock(self->mutex);
            if (self->resetMode == ResetMode::Refused) return MHI_STATUS_ERROR;
            FakeChannel* channel = Channel(handle);
            ++channel->Resets;
            if (self->resetMode == ResetMode::Deferred) {
                if (channel->DeferredResets.empty())
                    channel->DeferredResets.emplace_back(callback, context);
                else
                    channel->DeferredResets.front() = {callback, context};
                return MHI_STATUS_SUCCESS;
            }
            channel->Queued.clear();
        }
        callback(context);
        return self->resetMode == ResetMode::LinkDown ? MHI_STATUS_LINK_DOWN : MHI_STATUS_SUCCESS;
    }
};

// Live blocks of the library's pool tags.
inline std::uint64_t LiveLibraryBlocks() {
    std::uint64_t live = 0;
    for (const char* tag : {"PIOg", "PIOw", "PIOr", "PIOt"}) live += plat::pool::Usage(plat::pool::Tag(tag)).allocations;
    return live;
}

inline size_t ListLength(PKSPIN_LOCK lock, PLIST_ENTRY head) {
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    size_t n = 0;
    for (PLIST_ENTRY entry = head->Flink; entry != head; entry = entry->Flink) ++n;
    KeReleaseSpinLock(lock, irql);
    return n;
}

}  // namespace pcieiotest
