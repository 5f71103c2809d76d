// The bus-address translation table behind device DMA. Windows start above
// 4 GiB (a driver truncating an address to 32 bits hits nothing), are
// separated by an unmapped guard page, and are never handed out twice.
// Devices translate on every access, the table changes when buffers come and
// go: translations read an immutable copy without a lock, and each change
// publishes a new copy, freeing the old one once no translation uses it.
#include <plat/dma.h>

#include "diag.h"
#include <plat/hazard.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define PLAT_DMA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLAT_DMA_TSAN 1
#endif
#endif
#ifdef PLAT_DMA_TSAN
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace plat::dma {
namespace {

constexpr std::uint64_t kFirstWindow = 0x1'0000'0000ULL;
constexpr std::uint64_t kPage = 4096;

struct Entry {
    std::uint64_t bus;
    std::size_t length;
    std::byte* va;
};

// Ordered by bus address: windows are handed out in ascending order.
using Entries = std::vector<Entry>;

struct Table {
    std::mutex writer;  // changes, one at a time
    std::atomic<const Entries*> current{new Entries};
    std::uint64_t next = kFirstWindow;
};

Table& T() {
    static auto* t = new Table;
    return *t;
}

// Publishes `entries` (the writer lock held) and frees the copy it replaces
// once no translation reads it.
void Publish(Entries* entries, std::unique_lock<std::mutex>& writer) {
    const Entries* old = T().current.exchange(entries, std::memory_order_seq_cst);
    writer.unlock();
    hazard::WaitUnprotected(old);
    delete old;
}

// The device's side of a transfer. Hardware reads and writes host memory while
// the driver runs, ordered only by the driver's barriers, doorbells and
// interrupts, which the race detector does not see; it watches the host's own
// accesses to that memory, not the device's.
void DeviceCopy(void* dst, const void* src, std::size_t length) {
#ifdef PLAT_DMA_TSAN
    __tsan_ignore_thread_begin();
    std::memcpy(dst, src, length);
    __tsan_ignore_thread_end();
#else
    std::memcpy(dst, src, length);
#endif
}

}  // namespace

std::uint64_t Map(void* va, std::size_t length, std::size_t alignment) {
    if (!va || length == 0 || (alignment & (alignment - 1)) != 0) {
        nt::Fault("plat::dma::Map(%p, %zu, %zu): nothing to map or a bad alignment", va, length, alignment);
        return 0;
    }
    alignment = std::max<std::size_t>(alignment, kPage);
    const std::uint64_t offset = reinterpret_cast<std::uintptr_t>(va) & (alignment - 1);
    const std::uint64_t window = (offset + length + kPage - 1) & ~(kPage - 1);
    std::unique_lock lock(T().writer);
    const std::uint64_t base = (T().next + alignment - 1) & ~std::uint64_t(alignment - 1);
    const std::uint64_t bus = base + offset;
    T().next = base + window + kPage;
    auto* entries = new Entries(*T().current.load(std::memory_order_relaxed));
    entries->push_back({bus, length, static_cast<std::byte*>(va)});
    Publish(entries, lock);
    return bus;
}

void Unmap(std::uint64_t busAddress) {
    std::unique_lock lock(T().writer);
    const Entries& now = *T().current.load(std::memory_order_relaxed);
    const auto it = std::lower_bound(now.begin(), now.end(), busAddress,
                                     [](const Entry& e, std::uint64_t bus) { return e.bus < bus; });
    if (it == now.end() || it->bus != busAddress) {
        lock.unlock();
        nt::Fault("plat::dma::Unmap(%#llx): not a mapped bus address", static_cast<unsigned long long>(busAddress));
        return;
    }
    auto* entries = new Entries(now);
    entries->erase(entries->begin() + (it - now.begin()));
    Publish(entries, lock);
}

void* Translate(std::uint64_t busAddress, std::size_t length, const char* who) {
    {
        hazard::Guard guard;
        const Entries& entries = *guard.Protect(T().current);
        auto it = std::upper_bound(entries.begin(), entries.end(), busAddress,
                                   [](std::uint64_t bus, const Entry& e) { return bus < e.bus; });
        if (it != entries.begin()) {
            --it;
            const std::uint64_t into = busAddress - it->bus;
            if (into < it->length && length <= it->length - into) return it->va + into;
        }
    }
    nt::Fault("DMA by %s at bus %#llx (+%zu bytes) outside any mapped buffer", who ? who : "a device",
              static_cast<unsigned long long>(busAddress), length);
    return nullptr;
}

bool Read(std::uint64_t busAddress, void* dst, std::size_t length, const char* who) {
    const void* src = Translate(busAddress, length, who);
    if (src) DeviceCopy(dst, src, length);
    return src != nullptr;
}

bool Write(std::uint64_t busAddress, const void* src, std::size_t length, const char* who) {
    void* dst = Translate(busAddress, length, who);
    if (dst) DeviceCopy(dst, src, length);
    return dst != nullptr;
}

std::size_t LiveMappings() {
    hazard::Guard guard;
    return guard.Protect(T().current)->size();
}

}  // namespace plat::dma
