// Register space. Each MmMapIoSpace reserves its own inaccessible virtual
// range; register accessors find the mapping holding the address in an
// immutable copy of the mapping list, without a lock, and call the claiming
// device model. Each access publishes its claim for its thread while it is
// in the model (plat::hazard), so Release and MmUnmapIoSpace return only once
// no other thread is inside the model.
#include <plat/mmio.h>

#include "diag.h"
#include "irql.h"
#include <plat/hazard.h>

#include <nt/ntddk.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace plat::mmio {
namespace {

// Shared by the claims list and every mapping made from the claim. Release drops only the list's
// reference, so a mapping that outlives its device still points at a valid record and finds a null
// model there.
struct ClaimRecord {
    std::uint64_t base;
    std::uint64_t length;
    std::atomic<RegisterSpace*> model;  // nullptr once released: reads all ones, as a device that is gone
};
using ClaimPtr = std::shared_ptr<ClaimRecord>;

struct Mapping {
    std::uintptr_t va;  // what MmMapIoSpace returned
    std::size_t length;
    // The page-aligned start and size given to munmap; va may lie inside the first page.
    void* reservation;
    std::size_t reserved;
    ClaimPtr claim;
    std::uint64_t offset;  // of va within the claim
};
using Mappings = std::vector<Mapping>;

struct Space {
    std::mutex lock;  // claims and changes of the mapping list
    std::vector<ClaimPtr> claims;
    std::atomic<const Mappings*> mappings{new Mappings};
};

Space& S() {
    static auto* s = new Space;
    return *s;
}

// Publishes `mappings` (the lock held) and frees the list it replaces once no
// access reads it.
void Publish(Mappings* mappings, std::unique_lock<std::mutex>& lock) {
    // The old list must be out of use before the wait, or a new reader could still pick it up.
    // Unlocking first lets other changes proceed while slow readers finish.
    const Mappings* old = S().mappings.exchange(mappings, std::memory_order_seq_cst);
    lock.unlock();
    hazard::WaitUnprotected(old);
    delete old;
}

struct Access {
    ClaimRecord* claim;
    std::uint64_t offset;
};

// On success `claimGuard` holds the claim for the model call.
bool Begin(std::uintptr_t address, std::size_t bytes, hazard::Guard& claimGuard, Access& access) {
    // Protects the list only for the search. The list's shared_ptr keeps the claim alive until
    // claimGuard has published it, so the claim must be set before this guard goes out of scope.
    hazard::Guard listGuard;
    for (const Mapping& m : *listGuard.Protect(S().mappings)) {
        // Wraps to a huge value when address is below va, which the first test below rejects.
        // Comparing bytes with what is left avoids an overflowing sum: in a 0x10-byte mapping at
        // offset 0xC, 4 bytes fit and 8 do not.
        const std::uintptr_t into = address - m.va;
        if (address >= m.va && into < m.length && bytes <= m.length - into) {
            access = {m.claim.get(), m.offset + into};
            claimGuard.Set(access.claim);
            return true;
        }
    }
    return false;
}

// The model of a claim held by the caller's guard; nullptr once released.
RegisterSpace* ModelOf(const Access& access) { return access.claim->model.load(std::memory_order_acquire); }

// Width is in bytes: 2 gives 0xFFFF. Width 8 is a case of its own because shifting a 64-bit value
// by 64 is undefined.
std::uint64_t Mask(unsigned width) { return width == 8 ? ~0ULL : (1ULL << (8 * width)) - 1; }

void Outside(const char* what, std::uintptr_t address, std::size_t bytes) {
    nt::Fault("register %s of %zu bytes at %#zx outside any register mapping", what, bytes,
              static_cast<std::size_t>(address));
}

std::uint64_t Read(volatile void* reg, unsigned width) {
    const auto address = reinterpret_cast<std::uintptr_t>(reg);
    hazard::Guard guard;
    Access a;
    if (!Begin(address, width, guard, a)) {
        Outside("read", address, width);
        return Mask(width);
    }
    // Loaded after the guard holds the claim, so Release either is seen here as a null model or
    // waits for this call to end.
    RegisterSpace* model = ModelOf(a);
    const std::uint64_t value = model ? model->Read(a.offset, width) : ~0ULL;
    return value & Mask(width);
}

void Write(volatile void* reg, unsigned width, std::uint64_t value) {
    const auto address = reinterpret_cast<std::uintptr_t>(reg);
    hazard::Guard guard;
    Access a;
    if (!Begin(address, width, guard, a)) {
        Outside("write", address, width);
        return;
    }
    if (RegisterSpace* model = ModelOf(a)) model->Write(a.offset, width, value);
}

// Buffer forms move through consecutive registers, as the string instructions do.
void Transfer(volatile ULONG* reg, PULONG buffer, ULONG count, bool read) {
    const auto address = reinterpret_cast<std::uintptr_t>(reg);
    // The whole range is looked up at once, so a transfer running past the mapping moves nothing,
    // not even the part that would fit.
    const std::size_t bytes = std::size_t{count} * sizeof(ULONG);
    if (count == 0) return;
    hazard::Guard guard;
    Access a;
    if (!Begin(address, bytes, guard, a)) {
        Outside(read ? "buffer read" : "buffer write", address, bytes);
        if (read) std::fill(buffer, buffer + count, ~ULONG{0});
        return;
    }
    // Loaded once for the whole loop: a Release during the transfer waits until the last register
    // is done. With a start offset of 0x10 and a count of 3, the model sees 0x10, 0x14 and 0x18.
    RegisterSpace* model = ModelOf(a);
    for (ULONG i = 0; i < count; ++i) {
        const std::uint64_t offset = a.offset + std::uint64_t{i} * sizeof(ULONG);
        if (read) buffer[i] = model ? static_cast<ULONG>(model->Read(offset, sizeof(ULONG))) : ~ULONG{0};
        else if (model) model->Write(offset, sizeof(ULONG), buffer[i]);
    }
}

std::size_t PageSize() {
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// Finds the claim, reserves address space and publishes a list with the new mapping, all under one
// lock. Each failure returns null with a Note, not a Fault.
PVOID Map(std::uint64_t physical, SIZE_T bytes, const char* who) {
    if (bytes == 0) {
        nt::Note("%s: zero bytes", who);
        return nullptr;
    }
    std::unique_lock lock(S().lock);
    const auto claim = std::find_if(S().claims.begin(), S().claims.end(), [&](const ClaimPtr& c) {
        // The range must lie inside a single claim; one that spans two adjacent claims is refused.
        // Subtracting instead of adding keeps large addresses from wrapping.
        return physical >= c->base && physical - c->base < c->length && bytes <= c->length - (physical - c->base);
    });
    if (claim == S().claims.end()) {
        nt::Note("%s: [%#llx, +%#zx) is not register space of any device", who,
                 static_cast<unsigned long long>(physical), bytes);
        return nullptr;
    }
    // Keeps the physical address's offset within its page. With 4096-byte pages, 0x20 bytes at
    // page offset 0xFF0 cross a boundary, so 0x2000 bytes are reserved.
    const std::size_t pageOffset = physical & (PageSize() - 1);
    const std::size_t reserved = (pageOffset + bytes + PageSize() - 1) & ~(PageSize() - 1);
    // PROT_NONE makes a direct dereference trap, so registers are reached only through the
    // accessors. The reservation also gives two mappings of the same registers different
    // addresses.
    void* reservation = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reservation == MAP_FAILED) {
        nt::Note("%s: no address space for %#zx bytes", who, bytes);
        return nullptr;
    }
    const auto va = reinterpret_cast<std::uintptr_t>(reservation) + pageOffset;
    auto* mappings = new Mappings(*S().mappings.load(std::memory_order_relaxed));
    mappings->push_back({va, bytes, reservation, reserved, *claim, physical - (*claim)->base});
    Publish(mappings, lock);
    return reinterpret_cast<PVOID>(va);
}

}  // namespace

// Stores the model as a plain pointer and does not own it: the caller must keep it alive until
// Release returns.
void Claim(std::uint64_t physicalBase, std::uint64_t length, RegisterSpace* model) {
    if (!model || length == 0 || physicalBase + length < physicalBase) {
        nt::Fault("plat::mmio::Claim(%#llx, %#llx): no model or an empty or wrapping range",
                  static_cast<unsigned long long>(physicalBase), static_cast<unsigned long long>(length));
        return;
    }
    std::unique_lock lock(S().lock);
    for (const ClaimPtr& c : S().claims) {
        // Ranges are half-open, so claims that merely touch are accepted: one ending at 0x2000 and
        // one starting there do not overlap.
        if (physicalBase < c->base + c->length && c->base < physicalBase + length) {
            lock.unlock();
            nt::Fault("plat::mmio::Claim(%#llx, %#llx) overlaps the claim at %#llx",
                      static_cast<unsigned long long>(physicalBase), static_cast<unsigned long long>(length),
                      static_cast<unsigned long long>(c->base));
            return;
        }
    }
    auto claim = std::make_shared<ClaimRecord>();
    claim->base = physicalBase;
    claim->length = length;
    claim->model = model;
    S().claims.push_back(std::move(claim));
}

// Takes the exact base given to Claim. Mappings of the range stay in place until MmUnmapIoSpace;
// their reads then give all ones and their writes are dropped.
void Release(std::uint64_t physicalBase) {
    ClaimPtr claim;
    {
        std::lock_guard lock(S().lock);
        const auto it = std::find_if(S().claims.begin(), S().claims.end(),
                                     [&](const ClaimPtr& c) { return c->base == physicalBase; });
        if (it != S().claims.end()) {
            // This reference keeps the record alive for the wait below, even if its last mapping
            // goes meanwhile.
            claim = *it;
            claim->model.store(nullptr, std::memory_order_seq_cst);
            S().claims.erase(it);
        }
    }
    if (!claim) {
        nt::Fault("plat::mmio::Release(%#llx): no such claim", static_cast<unsigned long long>(physicalBase));
        return;
    }
    // Waits without the lock, so a model call that itself maps or claims can still finish. The
    // calling thread's own guards are skipped, so a release from inside the model does not wait
    // for itself.
    hazard::WaitUnprotected(claim.get());
}

unsigned LiveMappings() {
    hazard::Guard guard;
    return static_cast<unsigned>(guard.Protect(S().mappings)->size());
}

}  // namespace plat::mmio

using namespace plat::mmio;

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physical, SIZE_T bytes, MEMORY_CACHING_TYPE) {
    if (!plat::nt::IrqlAtMost(DISPATCH_LEVEL, "MmMapIoSpace")) return nullptr;
    return Map(static_cast<std::uint64_t>(physical.QuadPart), bytes, "MmMapIoSpace");
}

PVOID MmMapIoSpaceEx(PHYSICAL_ADDRESS physical, SIZE_T bytes, ULONG) {
    if (!plat::nt::IrqlAtMost(DISPATCH_LEVEL, "MmMapIoSpaceEx")) return nullptr;
    return Map(static_cast<std::uint64_t>(physical.QuadPart), bytes, "MmMapIoSpaceEx");
}

// Takes the exact pointer MmMapIoSpace returned. A wrong byte count is reported, but the mapping
// is still removed in full.
void MmUnmapIoSpace(PVOID base, SIZE_T bytes) {
    if (!plat::nt::IrqlAtMost(DISPATCH_LEVEL, "MmUnmapIoSpace")) return;
    std::unique_lock lock(S().lock);
    const Mappings& now = *S().mappings.load(std::memory_order_relaxed);
    const auto it = std::find_if(now.begin(), now.end(),
                                 [&](const Mapping& m) { return m.va == reinterpret_cast<std::uintptr_t>(base); });
    if (it == now.end()) {
        lock.unlock();
        plat::nt::Fault("MmUnmapIoSpace(%p): not a register mapping", base);
        return;
    }
    // Copied because Publish frees the list that `it` points into; the copy also holds the claim
    // through the wait.
    const Mapping mapping = *it;
    auto* mappings = new Mappings(now);
    // An iterator is valid only for its own vector, so the position is carried over to the copy as
    // an index.
    mappings->erase(mappings->begin() + (it - now.begin()));
    Publish(mappings, lock);
    if (bytes != mapping.length)
        plat::nt::Fault("MmUnmapIoSpace(%p, %#zx): mapped with %#zx bytes", base, bytes, mapping.length);
    // Accesses that found the mapping earlier may still be in the model. The wait covers the whole
    // claim, so accesses through its other mappings count too. The munmap comes last, so the
    // address range cannot be reused before then.
    plat::hazard::WaitUnprotected(mapping.claim.get());
    munmap(mapping.reservation, mapping.reserved);
}

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg) { return static_cast<UCHAR>(Read(reg, 1)); }
USHORT READ_REGISTER_USHORT(volatile USHORT* reg) { return static_cast<USHORT>(Read(reg, 2)); }
ULONG READ_REGISTER_ULONG(volatile ULONG* reg) { return static_cast<ULONG>(Read(reg, 4)); }
ULONG64 READ_REGISTER_ULONG64(volatile ULONG64* reg) { return Read(reg, 8); }
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value) { Write(reg, 1, value); }
void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value) { Write(reg, 2, value); }
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) { Write(reg, 4, value); }
void WRITE_REGISTER_ULONG64(volatile ULONG64* reg, ULONG64 value) { Write(reg, 8, value); }

void READ_REGISTER_BUFFER_ULONG(volatile ULONG* reg, PULONG buffer, ULONG count) {
    Transfer(reg, buffer, count, true);
}

void WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* reg, PULONG buffer, ULONG count) {
    Transfer(reg, buffer, count, false);
}
