// The stand-in's threads: started detached from their creator, joined by
// one reaper thread once their body returns.
#include <plat/threads.h>

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace plat::threads {
namespace {

struct Ended {
    std::thread thread;
    std::function<void()> then;
};

struct Reaper {
    std::mutex lock;
    std::condition_variable work;
    std::condition_variable idle;
    std::deque<std::shared_ptr<Ended>> ended;  // bodies returned, threads not yet joined
    std::size_t joining = 0;
    bool started = false;

    void Run() {
        pthread_setname_np(pthread_self(), "reaper");
        std::unique_lock l(lock);
        for (;;) {
            work.wait(l, [&] { return !ended.empty(); });
            const auto next = std::move(ended.front());
            ended.pop_front();
            ++joining;
            l.unlock();
            next->thread.join();
            if (next->then) next->then();
            l.lock();
            --joining;
            if (ended.empty() && joining == 0) idle.notify_all();
        }
    }

    // At exit, before the sanitizers' own exit-time work: every thread whose
    // body returned has ended.
    void Drain() {
        std::unique_lock l(lock);
        idle.wait(l, [&] { return ended.empty() && joining == 0; });
    }
};

// Never destroyed: threads may still end while static objects go.
Reaper& R() {
    static Reaper* const r = new Reaper;
    return *r;
}

void StartReaper(Reaper& r) {
    std::thread([&r] { r.Run(); }).detach();
    r.started = true;
    std::atexit([] { R().Drain(); });
}

}  // namespace

void Start(std::function<void()> body, std::function<void()> ended) {
    Reaper& r = R();
    auto record = std::make_shared<Ended>();
    record->then = std::move(ended);
    std::lock_guard l(r.lock);  // held until the record holds its thread: the body cannot hand it over earlier
    if (!r.started) StartReaper(r);
    record->thread = std::thread([record, body = std::move(body)] {
        body();
        std::lock_guard done(R().lock);
        R().ended.push_back(record);
        R().work.notify_one();
    });
}

void Adopt(std::thread thread) {
    Reaper& r = R();
    auto record = std::make_shared<Ended>();
    record->thread = std::move(thread);
    std::lock_guard l(r.lock);
    if (!r.started) StartReaper(r);
    r.ended.push_back(std::move(record));
    r.work.notify_one();
}

}  // namespace plat::threads
