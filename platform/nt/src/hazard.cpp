#include <plat/hazard.h>

#include "diag.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <thread>

namespace plat::hazard {

bool detail::asymmetric = false;

namespace {

constexpr unsigned kDepth = 8;

bool Membarrier(int command) { return syscall(__NR_membarrier, command, 0, 0) == 0; }

// Writers of a process that may use membarrier fence every thread for them.
const bool g_registered = [] {
    detail::asymmetric = Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED);
    return true;
}();

// Orders the caller's earlier stores (a pointer taken out of use) before its
// loads of every thread's slots, against the readers' fences.
void WriterFence() {
    if (!detail::asymmetric || !Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED))
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

// One thread's slots, on a cache line of their own. Records are never freed:
// a thread that ends hands its record to the next thread that needs one.
struct alignas(64) ThreadRecord {
    std::atomic<const void*> slots[kDepth] = {};
    unsigned depth = 0;  // the owner's only
    std::atomic<bool> owned{true};
    ThreadRecord* next = nullptr;
};

std::atomic<ThreadRecord*> g_records{nullptr};

ThreadRecord* Adopt() {
    for (ThreadRecord* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        bool free = false;
        if (!r->owned.load(std::memory_order_relaxed) &&
            r->owned.compare_exchange_strong(free, true, std::memory_order_acquire)) {
            return r;
        }
    }
    auto* r = new ThreadRecord;
    r->next = g_records.load(std::memory_order_relaxed);
    while (!g_records.compare_exchange_weak(r->next, r, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return r;
}

// The thread's record, and a key whose destructor hands it back when the thread ends.
[[gnu::tls_model("initial-exec")]] thread_local ThreadRecord* t_record = nullptr;

void HandBack(void* record) {
    t_record = nullptr;
    static_cast<ThreadRecord*>(record)->owned.store(false, std::memory_order_release);
}

pthread_key_t ThreadEndKey() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, HandBack);
        return k;
    }();
    return key;
}

ThreadRecord& Mine() {
    if (t_record == nullptr) {
        t_record = Adopt();
        pthread_setspecific(ThreadEndKey(), t_record);
    }
    return *t_record;
}

}  // namespace

Guard::Guard() {
    ThreadRecord& r = Mine();
    if (r.depth == kDepth) {
        nt::Fault("plat::hazard: guards nested more than %u deep", kDepth);
        std::terminate();
    }
    slot_ = &r.slots[r.depth++];
    depth_ = &r.depth;
}

void Guard::Release() {
    slot_->store(nullptr, std::memory_order_release);
    --*depth_;
}

void WaitUnprotected(const void* p) {
    if (p == nullptr) return;
    WriterFence();
    const ThreadRecord* mine = &Mine();
    for (const ThreadRecord* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        if (r == mine) continue;
        for (const auto& slot : r->slots) {
            while (slot.load(std::memory_order_seq_cst) == p) std::this_thread::yield();
        }
    }
}

}  // namespace plat::hazard
