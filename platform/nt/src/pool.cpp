// The pool: 16-byte aligned blocks tracked by address, so every free is
// checked against what was handed out, with live blocks and bytes per tag.
#include <plat/pool.h>

#include "diag.h"
#include "irql.h"

#include <nt/ntddk.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

namespace plat::pool {
namespace {

constexpr std::size_t kAlignment = 16;
// Beyond this the real pool fails too; keeps a bad length from aborting a sanitizer build.
constexpr std::size_t kLargest = std::size_t{1} << 30;
constexpr POOL_FLAGS kKnownFlags = POOL_FLAG_NON_PAGED | POOL_FLAG_PAGED | POOL_FLAG_UNINITIALIZED;

// Holds the size the caller asked for, not the rounded one, so the usage figures add up to
// requested bytes.
struct Block {
    std::size_t bytes;
    std::uint32_t tag;
    bool paged;
};

struct Pool {
    std::mutex lock;
    std::unordered_map<void*, Block> blocks;
    std::map<std::uint32_t, TagUsage> tags;
    std::unordered_map<std::uint32_t, unsigned> failIn;  // allocations until an injected failure
};

Pool& P() {
    static auto* p = new Pool;  // blocks may be freed by threads still running at exit
    return *p;
}

// Lock held.
bool InjectedFailure(std::uint32_t tag) {
    const auto it = P().failIn.find(tag);
    // Counts down only for tags with an injection set, and disarms itself when it fires: with a
    // count of 3, two allocations go ahead, the third fails and the fourth is normal again.
    if (it == P().failIn.end() || --it->second > 0) return false;
    P().failIn.erase(it);
    return true;
}

// Paged pool may page: up to APC_LEVEL; non-paged pool up to DISPATCH_LEVEL.
KIRQL HighestIrql(bool paged) { return paged ? APC_LEVEL : DISPATCH_LEVEL; }

void* Allocate(std::size_t bytes, std::uint32_t tag, bool paged, bool zero, const char* who) {
    // These checks come before the injection countdown, so a call refused for its IRQL, tag or
    // size does not use up a step of it.
    if (!nt::IrqlAtMost(HighestIrql(paged), paged ? "paged pool allocation" : who)) return nullptr;
    if (tag == 0 || bytes > kLargest) {
        nt::Note("%s: %s", who, tag == 0 ? "tag 0 is not a pool tag" : "allocation larger than the pool");
        return nullptr;
    }
    {
        std::lock_guard lock(P().lock);
        if (InjectedFailure(tag)) return nullptr;
    }
    // Rounds up to a multiple of 16, which aligned_alloc expects of its size: 17 bytes become 32,
    // and 0 becomes 16, so an empty request still gets a block of its own. The kLargest check
    // above keeps the addition from overflowing.
    const std::size_t size = (std::max<std::size_t>(bytes, 1) + kAlignment - 1) & ~(kAlignment - 1);
    void* p = std::aligned_alloc(kAlignment, size);
    if (!p) return nullptr;
    // Clears the rounded size, so the padding after the requested bytes is zero too.
    if (zero) std::memset(p, 0, size);
    std::lock_guard lock(P().lock);
    P().blocks.emplace(p, Block{bytes, tag, paged});
    TagUsage& usage = P().tags[tag];
    ++usage.allocations;
    usage.bytes += bytes;
    return p;
}

// A tag, when given, must be the block's.
void Free(void* p, std::optional<std::uint32_t> tag, const char* who) {
    {
        std::unique_lock lock(P().lock);
        const auto it = P().blocks.find(p);
        // Null is never entered in the table, so freeing it is reported like any other unknown
        // address.
        if (it == P().blocks.end()) {
            lock.unlock();
            nt::Fault("%s(%p): not a block the pool handed out (or already freed)", who, p);
            return;
        }
        // Copied, because the checks and the accounting below need the values after the entry is
        // erased.
        const Block block = it->second;
        // Compares the level directly while the lock is held, then calls IrqlAtMost to report it
        // once the lock is released. The block stays allocated and tracked, as it does after a tag
        // mismatch.
        if (KeGetCurrentIrql() > HighestIrql(block.paged)) {
            lock.unlock();
            nt::IrqlAtMost(HighestIrql(block.paged), block.paged ? "freeing paged pool" : who);
            return;
        }
        if (tag && *tag != block.tag) {
            lock.unlock();
            nt::Fault("%s(%p): tag %s, but the block was allocated with %s", who, p, TagName(*tag).c_str(),
                      TagName(block.tag).c_str());
            return;
        }
        // The entry must go before std::free. Once the memory is returned, another thread may be
        // given the same address, and its emplace would leave an old entry in place.
        P().blocks.erase(it);
        const auto usage = P().tags.find(block.tag);
        --usage->second.allocations;
        usage->second.bytes -= block.bytes;
        // A tag with no live blocks is dropped, so Report lists only tags that still hold memory.
        if (usage->second.allocations == 0) P().tags.erase(usage);
    }
    std::free(p);
}

}  // namespace

TagUsage Usage(std::uint32_t tag) {
    std::lock_guard lock(P().lock);
    const auto it = P().tags.find(tag);
    return it == P().tags.end() ? TagUsage{} : it->second;
}

TagUsage Total() {
    std::lock_guard lock(P().lock);
    TagUsage total;
    for (const auto& [tag, usage] : P().tags) {
        total.allocations += usage.allocations;
        total.bytes += usage.bytes;
    }
    return total;
}

// Packs four characters with the first in the lowest byte, padding short names with spaces: "ab"
// gives 0x20206261. A null pointer gives four spaces. Once the end is seen, no later character is
// read.
std::uint32_t Tag(const char* four) {
    std::uint32_t tag = 0;
    bool ended = !four;
    for (int i = 0; i < 4; ++i) {
        ended = ended || four[i] == '\0';
        const auto c = static_cast<std::uint8_t>(ended ? ' ' : four[i]);
        tag |= static_cast<std::uint32_t>(c) << (8 * i);
    }
    return tag;
}

// Reverses Tag, low byte first, so 0x20206261 prints as "ab" and two spaces. Bytes outside
// printable ASCII become '?', which means different tags can print alike.
std::string TagName(std::uint32_t tag) {
    std::string name;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        name += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return name;
}

std::string Report() {
    std::lock_guard lock(P().lock);
    std::ostringstream out;
    for (const auto& [tag, usage] : P().tags)
        out << TagName(tag) << ": " << usage.allocations << " blocks, " << usage.bytes << " bytes\n";
    return out.str();
}

// Makes the n-th coming allocation with this tag fail, so 1 means the very next. Zero cancels a
// pending failure, and a new count replaces the old one.
void FailAllocation(std::uint32_t tag, unsigned n) {
    std::lock_guard lock(P().lock);
    if (n == 0) P().failIn.erase(tag);
    else P().failIn[tag] = n;
}

}  // namespace plat::pool

PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T bytes, ULONG tag) {
    // Refuses any unknown bit, and requires the caller to name paged or non-paged pool.
    if ((flags & ~plat::pool::kKnownFlags) || !(flags & (POOL_FLAG_NON_PAGED | POOL_FLAG_PAGED))) {
        plat::nt::Note("ExAllocatePool2: flags 0x%llx name no pool type or unknown bits",
                       static_cast<unsigned long long>(flags));
        return nullptr;
    }
    // Memory is zeroed unless the caller asks for it uninitialized.
    return plat::pool::Allocate(bytes, tag, (flags & POOL_FLAG_PAGED) != 0, !(flags & POOL_FLAG_UNINITIALIZED),
                                "ExAllocatePool2");
}

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    // Contents are left unset here, and every type other than PagedPool counts as non-paged.
    return plat::pool::Allocate(bytes, tag, type == PagedPool, false, "ExAllocatePoolWithTag");
}

void ExFreePoolWithTag(PVOID p, ULONG tag) { plat::pool::Free(p, tag, "ExFreePoolWithTag"); }

void ExFreePool(PVOID p) { plat::pool::Free(p, std::nullopt, "ExFreePool"); }
