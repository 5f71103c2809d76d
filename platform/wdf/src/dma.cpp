// WDFDMAENABLER and WDFCOMMONBUFFER: common buffers are pool memory aligned
// as the device required when the enabler was made, entered into the DMA
// translation table under their logical (bus) address.
#include "device.h"

#include <plat/dma.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace fx {
namespace {

constexpr ULONG kCommonBufferTag = MakePoolTag("FxCb");

// Kept apart from the common buffer tag; each allocation must be freed with the tag it was made
// with.
constexpr ULONG kAdapterBufferTag = MakePoolTag("FxDa");

class DmaEnabler;

// One direction's WDM adapter; DMA_ADAPTER first, so the adapter pointer
// leads back to its record.
struct AdapterRecord {
    DMA_ADAPTER adapter;
    DmaEnabler* owner;
};

// Holds the DMA settings of one device and the two adapters handed out to WDM-style callers. Calls
// through an adapter's operation table come back here by way of its record, and the buffers they
// allocate are tracked until freed or until Dispose.
class DmaEnabler : public Object {
public:
    static constexpr Kind kKind = Kind::DmaEnabler;
    DmaEnabler(const WDF_DMA_ENABLER_CONFIG& config, ULONG alignment);
    WDF_DMA_ENABLER_CONFIG config;
    ULONG alignment;  // 2^n - 1, from the device at creation
    // Zero means no limit was set; the getter then derives one from the maximum length.
    size_t maximumFragments = 0;
    AdapterRecord adapters[2];  // read from device, write to device

    PVOID AllocateAdapterBuffer(ULONG length, PHYSICAL_ADDRESS* logical);
    void FreeAdapterBuffer(ULONG length, PHYSICAL_ADDRESS logical, PVOID va);

protected:
    // Buffers a client never freed go with the enabler, as its memory would.
    void Dispose() override;

private:
    // The pool pointer is kept because it can differ from the aligned address the client sees, and
    // only the pool pointer may be freed. Length and bus address are kept to check the client's
    // arguments on free.
    struct AdapterBuffer {
        void* allocation;
        ULONG length;
        std::uint64_t bus;
    };
    // Guards buffers_, which allocation, free and Dispose all change.
    std::mutex buffersLock_;
    std::map<void*, AdapterBuffer> buffers_;  // by aligned virtual address
};

// Valid only for an adapter that sits inside an AdapterRecord; the cast depends on that member
// staying first.
AdapterRecord* RecordOf(PDMA_ADAPTER adapter) { return reinterpret_cast<AdapterRecord*>(adapter); }

void PutAdapter(PDMA_ADAPTER) {}  // the enabler owns its adapters

PVOID AllocateAdapterBuffer(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS* logical, BOOLEAN) {
    if (adapter == nullptr || logical == nullptr) return nullptr;
    return RecordOf(adapter)->owner->AllocateAdapterBuffer(length, logical);
}

void FreeAdapterBuffer(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS logical, PVOID va, BOOLEAN) {
    if (adapter != nullptr) RecordOf(adapter)->owner->FreeAdapterBuffer(length, logical, va);
}

// One table serves every enabler, since the functions hold no state and find their enabler through
// the adapter they are given.
DMA_OPERATIONS kAdapterOperations = {sizeof(DMA_OPERATIONS), PutAdapter, AllocateAdapterBuffer, FreeAdapterBuffer};

DmaEnabler::DmaEnabler(const WDF_DMA_ENABLER_CONFIG& config, ULONG alignment)
    : Object(kKind), config(config), alignment(alignment) {
    // Each record stores a raw pointer to this enabler, so the object must stay at its address for
    // as long as an adapter is in use.
    for (AdapterRecord& r : adapters) {
        r.adapter = {3, sizeof(DMA_ADAPTER), &kAdapterOperations};
        r.owner = this;
    }
}

PVOID DmaEnabler::AllocateAdapterBuffer(ULONG length, PHYSICAL_ADDRESS* logical) {
    if (length == 0) return nullptr;
    // The stored alignment is 2^n - 1, so adding one gives a power of two, which the mask below
    // requires. Eight is the floor: a stored 0 gives 8, a stored 63 gives 64.
    const size_t align = std::max<size_t>(size_t(alignment) + 1, 8);
    void* allocation = ExAllocatePool2(POOL_FLAG_NON_PAGED, length + align - 1, kAdapterBufferTag);
    if (allocation == nullptr) return nullptr;
    auto address = reinterpret_cast<std::uintptr_t>(allocation);
    // Rounds up to the next multiple of align. With align 64, an allocation at 0x1010 becomes
    // 0x1040, which uses 48 of the 63 spare bytes requested above.
    void* aligned = reinterpret_cast<void*>((address + align - 1) & ~(std::uintptr_t(align) - 1));
    const std::uint64_t bus = plat::dma::Map(aligned, length, align);
    {
        std::lock_guard lock(buffersLock_);
        // Keyed by the aligned address, as that is the pointer the client passes back to free.
        buffers_[aligned] = {allocation, length, bus};
    }
    logical->QuadPart = static_cast<LONGLONG>(bus);
    return aligned;
}

void DmaEnabler::FreeAdapterBuffer(ULONG length, PHYSICAL_ADDRESS logical, PVOID va) {
    AdapterBuffer buffer{};
    {
        std::lock_guard lock(buffersLock_);
        auto it = buffers_.find(va);
        // Address, length and logical address must all match the record. On a mismatch the entry
        // stays in the map, so a later correct call can still free the buffer.
        if (it == buffers_.end() || it->second.length != length ||
            it->second.bus != static_cast<std::uint64_t>(logical.QuadPart)) {
            Fault("FreeCommonBuffer(%p, %u): not a common buffer of this adapter with that length and address", va,
                  length);
            return;
        }
        buffer = it->second;
        // Removed under the lock, so a second free of the same address finds no entry and ends in
        // the Fault above.
        buffers_.erase(it);
    }
    // The translation goes first, so that no bus address leads to memory already returned to the
    // pool.
    plat::dma::Unmap(buffer.bus);
    ExFreePoolWithTag(buffer.allocation, kAdapterBufferTag);
}

void DmaEnabler::Dispose() {
    std::lock_guard lock(buffersLock_);
    for (auto& [va, buffer] : buffers_) {
        Note("DMA enabler deleted with its adapter buffer %p (%u bytes) still allocated", va, buffer.length);
        plat::dma::Unmap(buffer.bus);
        ExFreePoolWithTag(buffer.allocation, kAdapterBufferTag);
    }
    buffers_.clear();
}

// Owns both the pool allocation and its DMA mapping. Teardown has two steps: Dispose removes the
// mapping, and the destructor frees the original allocation, not the aligned address inside it.
class CommonBuffer : public Object {
public:
    static constexpr Kind kKind = Kind::CommonBuffer;
    CommonBuffer(void* allocation, void* aligned, size_t length, std::uint64_t bus)
        : Object(kKind), allocation_(allocation), aligned_(aligned), length_(length), bus_(bus) {}
    void* Va() const { return aligned_; }
    std::uint64_t Bus() const { return bus_; }
    size_t Length() const { return length_; }

protected:
    ~CommonBuffer() override { ExFreePoolWithTag(allocation_, kCommonBufferTag); }
    void Dispose() override { plat::dma::Unmap(bus_); }

private:
    void* allocation_;
    void* aligned_;
    size_t length_;
    std::uint64_t bus_;
};

bool ValidProfile(WDF_DMA_PROFILE p) { return p > WdfDmaProfileInvalid && p < WdfDmaProfileMaximum; }

}  // namespace
}  // namespace fx

NTSTATUS WdfDmaEnablerCreate(WDFDEVICE device, PWDF_DMA_ENABLER_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes,
                             WDFDMAENABLER* dmaEnablerHandle) {
    if (!fx::AtPassive("WdfDmaEnablerCreate")) return STATUS_INVALID_DEVICE_STATE;
    auto* d = fx::Get<fx::Device>(device, "WdfDmaEnablerCreate");
    if (d == nullptr) return STATUS_INVALID_HANDLE;
    if (config == nullptr || config->Size != sizeof(WDF_DMA_ENABLER_CONFIG) || !fx::ValidProfile(config->Profile) ||
        config->MaximumLength == 0 || dmaEnablerHandle == nullptr) {
        fx::Note("WdfDmaEnablerCreate: needs a config of the right Size, a valid profile and a maximum length");
        return STATUS_INVALID_PARAMETER;
    }
    if (config->WdmDmaVersionOverride > 3) {
        fx::Note("WdfDmaEnablerCreate: DMA version %u is not supported", config->WdmDmaVersionOverride);
        return STATUS_NOT_SUPPORTED;
    }
    // A null parent is accepted, as is the device itself named explicitly; another object is
    // refused.
    if (attributes != nullptr && attributes->ParentObject != nullptr &&
        attributes->ParentObject != static_cast<WDFOBJECT>(device)) {
        fx::Note("WdfDmaEnablerCreate: an enabler's parent is its device");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    auto* e = fx::Create<fx::DmaEnabler>(attributes, d, &status, "WdfDmaEnablerCreate", *config, d->alignment);
    if (e == nullptr) return status;
    *dmaEnablerHandle = e->HandleAs<WDFDMAENABLER>();
    return STATUS_SUCCESS;
}

PDMA_ADAPTER WdfDmaEnablerWdmGetDmaAdapter(WDFDMAENABLER dmaEnabler, WDF_DMA_DIRECTION direction) {
    auto* e = fx::Get<fx::DmaEnabler>(dmaEnabler, "WdfDmaEnablerWdmGetDmaAdapter");
    if (e == nullptr || (direction != WdfDmaDirectionReadFromDevice && direction != WdfDmaDirectionWriteToDevice))
        return nullptr;
    // The direction doubles as the array index, so it must be one of the two values checked above.
    // The pointer leads into the enabler itself and is good only while the enabler exists.
    return &e->adapters[direction].adapter;
}

size_t WdfDmaEnablerGetMaximumLength(WDFDMAENABLER dmaEnabler) {
    auto* e = fx::Get<fx::DmaEnabler>(dmaEnabler, "WdfDmaEnablerGetMaximumLength");
    return e ? e->config.MaximumLength : 0;
}

size_t WdfDmaEnablerGetMaximumScatterGatherElements(WDFDMAENABLER dmaEnabler) {
    auto* e = fx::Get<fx::DmaEnabler>(dmaEnabler, "WdfDmaEnablerGetMaximumScatterGatherElements");
    if (e == nullptr) return 0;
    // The single-transfer flag wins over a limit set by the caller. Without either, the count is
    // the maximum length in 4096-byte pages plus one: 64 KB gives 17, because a buffer that starts
    // inside a page touches one page more.
    if (e->config.Flags & WDF_DMA_ENABLER_CONFIG_REQUIRE_SINGLE_TRANSFER) return 1;
    return e->maximumFragments ? e->maximumFragments : e->config.MaximumLength / 4096 + 1;
}

void WdfDmaEnablerSetMaximumScatterGatherElements(WDFDMAENABLER dmaEnabler, size_t maximumFragments) {
    auto* e = fx::Get<fx::DmaEnabler>(dmaEnabler, "WdfDmaEnablerSetMaximumScatterGatherElements");
    if (e == nullptr) return;
    // Zero is refused because the field uses it to mean that no limit was set.
    if (maximumFragments == 0) {
        fx::Note("WdfDmaEnablerSetMaximumScatterGatherElements: zero elements");
        return;
    }
    e->maximumFragments = maximumFragments;
}

NTSTATUS WdfCommonBufferCreateWithConfig(WDFDMAENABLER dmaEnabler, size_t length, PWDF_COMMON_BUFFER_CONFIG config,
                                         PWDF_OBJECT_ATTRIBUTES attributes, WDFCOMMONBUFFER* commonBuffer) {
    if (!fx::AtPassive("WdfCommonBufferCreateWithConfig")) return STATUS_INVALID_DEVICE_STATE;
    auto* e = fx::Get<fx::DmaEnabler>(dmaEnabler, "WdfCommonBufferCreate");
    if (e == nullptr) return STATUS_INVALID_HANDLE;
    // x & (x + 1) is zero only for values of the form 2^n - 1: 63 & 64 is 0 and passes, while 64 &
    // 65 is 64 and fails. Zero passes too and asks for no extra alignment.
    if (length == 0 || commonBuffer == nullptr ||
        (config != nullptr && (config->Size != sizeof(WDF_COMMON_BUFFER_CONFIG) ||
                               (config->AlignmentRequirement & (config->AlignmentRequirement + 1)) != 0))) {
        fx::Note("WdfCommonBufferCreate: needs a length and (with a config) an alignment of 2^n - 1");
        return STATUS_INVALID_PARAMETER;
    }
    // Stricter than for the enabler: even naming the right parent explicitly is refused.
    if (attributes != nullptr && attributes->ParentObject != nullptr) {
        fx::Note("WdfCommonBufferCreate: a common buffer's parent is its enabler");
        return STATUS_INVALID_PARAMETER;
    }
    // The larger requirement wins, and a null config adds none. An enabler at 63 with a config at
    // 4095 gives 4096. Both have the form 2^n - 1, so the larger one also satisfies the smaller.
    size_t alignment = size_t(std::max(e->alignment, config ? config->AlignmentRequirement : 0u)) + 1;
    // The extra alignment - 1 bytes leave room to round the start up and still have length usable
    // bytes.
    void* allocation = ExAllocatePool2(POOL_FLAG_NON_PAGED, length + alignment - 1, fx::kCommonBufferTag);
    if (allocation == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto address = reinterpret_cast<std::uintptr_t>(allocation);
    void* aligned = reinterpret_cast<void*>((address + alignment - 1) & ~(std::uintptr_t(alignment) - 1));
    std::uint64_t bus = plat::dma::Map(aligned, length, alignment);
    NTSTATUS status;
    auto* b = fx::Create<fx::CommonBuffer>(attributes, e, &status, "WdfCommonBufferCreate", allocation, aligned, length,
                                           bus);
    // Without an object to own them, the mapping and the memory are undone here, in the reverse
    // order of their making.
    if (b == nullptr) {
        plat::dma::Unmap(bus);
        ExFreePoolWithTag(allocation, fx::kCommonBufferTag);
        return status;
    }
    *commonBuffer = b->HandleAs<WDFCOMMONBUFFER>();
    return STATUS_SUCCESS;
}

NTSTATUS WdfCommonBufferCreate(WDFDMAENABLER dmaEnabler, size_t length, PWDF_OBJECT_ATTRIBUTES attributes,
                               WDFCOMMONBUFFER* commonBuffer) {
    if (!fx::AtPassive("WdfCommonBufferCreate")) return STATUS_INVALID_DEVICE_STATE;
    // The null config leaves the enabler's alignment as the sole requirement.
    return WdfCommonBufferCreateWithConfig(dmaEnabler, length, nullptr, attributes, commonBuffer);
}

PVOID WdfCommonBufferGetAlignedVirtualAddress(WDFCOMMONBUFFER commonBuffer) {
    auto* b = fx::Get<fx::CommonBuffer>(commonBuffer, "WdfCommonBufferGetAlignedVirtualAddress");
    return b ? b->Va() : nullptr;
}

PHYSICAL_ADDRESS WdfCommonBufferGetAlignedLogicalAddress(WDFCOMMONBUFFER commonBuffer) {
    PHYSICAL_ADDRESS a;
    // Preset so that a handle that fails the lookup yields logical address 0.
    a.QuadPart = 0;
    if (auto* b = fx::Get<fx::CommonBuffer>(commonBuffer, "WdfCommonBufferGetAlignedLogicalAddress"))
        a.QuadPart = static_cast<LONGLONG>(b->Bus());
    return a;
}

size_t WdfCommonBufferGetLength(WDFCOMMONBUFFER commonBuffer) {
    auto* b = fx::Get<fx::CommonBuffer>(commonBuffer, "WdfCommonBufferGetLength");
    // This is the length the caller asked for, without the alignment padding.
    return b ? b->Length() : 0;
}
