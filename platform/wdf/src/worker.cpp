/*
 * Runs posted jobs on up to 32 threads, each job tagged with an owner so that it can be dropped or
 * waited for. Post queues a job and may start a thread; Run is the loop of each thread. Run moves
 * a job from the queue to the running list under one hold of the lock, so Cancel and Flush, which
 * look under the same lock, never find it in neither place. Each finished job signals `done`,
 * which makes the waiters check again.
 */
#include "worker.h"

#include "../../nt/src/irql.h"

#include <algorithm>
#include <plat/threads.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace fx::worker {
namespace {

constexpr unsigned kMaxThreads = 32;

struct Job {
    const void* owner;
    std::function<void()> work;
};

struct Pool {
    std::mutex lock;
    std::condition_variable wake;  // work queued
    std::condition_variable done;  // a job finished
    std::deque<Job> queued;
    std::vector<const void*> running;  // owners of running jobs, one entry per job
    unsigned threads = 0;
    unsigned idle = 0;
};

Pool& P() {
    static Pool* p = new Pool;  // the threads run until the process ends
    return *p;
}

thread_local const void* tRunning = nullptr;

void Run() {
    Pool& p = P();
    std::unique_lock<std::mutex> lock(p.lock);
    for (;;) {
        ++p.idle;
        p.wake.wait(lock, [&] { return !p.queued.empty(); });
        --p.idle;
        Job job = std::move(p.queued.front());
        p.queued.pop_front();
        p.running.push_back(job.owner);
        lock.unlock();
        tRunning = job.owner;
        job.work();
        plat::nt::CheckReturnState(PASSIVE_LEVEL, "framework callback on a worker thread");
        tRunning = nullptr;
        job.work = nullptr;  // release captures before reporting completion
        lock.lock();
        // Removes a single entry, since the owner may have other jobs running.
        p.running.erase(std::find(p.running.begin(), p.running.end(), job.owner));
        p.done.notify_all();
    }
}

// Running jobs of `owner` other than the calling thread's own.
bool OthersRunning(Pool& p, const void* owner) {
    // With two jobs of the owner running and one of them asking, the count is 2 against an
    // allowance of 1, so the other is waited for. Without the allowance a job that cancels its own
    // owner would wait for itself forever.
    long n = std::count(p.running.begin(), p.running.end(), owner);
    return n > (tRunning == owner ? 1 : 0);
}

}  // namespace

void Post(const void* owner, std::function<void()> work) {
    Pool& p = P();
    std::lock_guard<std::mutex> g(p.lock);
    p.queued.push_back({owner, std::move(work)});
    if (p.idle == 0 && p.threads < kMaxThreads) {
        ++p.threads;
        plat::threads::Start(Run);
    }
    p.wake.notify_one();
}

void Cancel(const void* owner) {
    Pool& p = P();
    // Declared before the lock so that it is destroyed after the unlock.
    std::deque<Job> dropped;  // destroyed outside the lock
    std::unique_lock<std::mutex> lock(p.lock);
    for (auto it = p.queued.begin(); it != p.queued.end();) {
        if (it->owner == owner) {
            dropped.push_back(std::move(*it));
            it = p.queued.erase(it);
        } else {
            ++it;
        }
    }
    p.done.wait(lock, [&] { return !OthersRunning(p, owner); });
}

void Flush(const void* owner) {
    Pool& p = P();
    std::unique_lock<std::mutex> lock(p.lock);
    p.done.wait(lock, [&] {
        bool queued = std::any_of(p.queued.begin(), p.queued.end(), [&](const Job& j) { return j.owner == owner; });
        return !queued && !OthersRunning(p, owner);
    });
}

}  // namespace fx::worker
