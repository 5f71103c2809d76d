// Platform time = uptime at the last rebase + real time since then x rate.
// Readers go through a sequence lock so the clock costs no lock on the data
// path; SetRate rebases and Advance moves the uptime base forward.
#include <plat/clock.h>

#include "diag.h"
#include "dispatcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>

namespace plat::clock {
namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpoch = 116444736000000000LL;

std::int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t SystemTimeAtStart() {
    const auto unix100ns = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
        std::chrono::system_clock::now().time_since_epoch());
    return kUnixEpoch + unix100ns.count();
}

struct Base {
    std::int64_t realNs;
    std::int64_t uptime;
    double rate;
};

struct State {
    const std::int64_t boot = SystemTimeAtStart();
    std::mutex writer;  // serialises rebases
    std::atomic<std::uint64_t> seq{0};
    std::atomic<std::int64_t> realNs{SteadyNs()};
    std::atomic<std::int64_t> uptime{0};
    std::atomic<double> rate{1.0};

    // Recursive: a subscriber may (un)subscribe from its callback.
    std::recursive_mutex subscriberLock;
    std::map<int, std::function<void()>> subscribers;
    int nextToken = 1;
};

State& S() {
    static auto* s = new State;  // lives past static destruction for late threads
    return *s;
}

// Sequence lock without fences: the fields are published with release after
// the odd count and read with acquire, so a reader that sees any new field
// also sees the count change and retries.
Base Read() {
    State& s = S();
    for (;;) {
        const std::uint64_t before = s.seq.load(std::memory_order_acquire);
        if (before & 1) continue;
        const Base b{s.realNs.load(std::memory_order_acquire), s.uptime.load(std::memory_order_acquire),
                     s.rate.load(std::memory_order_acquire)};
        if (s.seq.load(std::memory_order_relaxed) == before) return b;
    }
}

std::int64_t UptimeAt(const Base& b, std::int64_t realNs) {
    const std::int64_t elapsed = realNs > b.realNs ? realNs - b.realNs : 0;
    return b.uptime + static_cast<std::int64_t>(static_cast<double>(elapsed) * b.rate / 100.0);
}

// Writer lock held.
void Publish(const Base& b) {
    State& s = S();
    const std::uint64_t seq = s.seq.load(std::memory_order_relaxed);
    s.seq.store(seq + 1, std::memory_order_relaxed);
    s.realNs.store(b.realNs, std::memory_order_release);
    s.uptime.store(b.uptime, std::memory_order_release);
    s.rate.store(b.rate, std::memory_order_release);
    s.seq.store(seq + 2, std::memory_order_release);
}

// Timed waits and the timer thread first, so they see the new time, then subscribers.
void Changed() {
    nt::WakeSleepers();
    State& s = S();
    std::lock_guard lock(s.subscriberLock);
    std::vector<int> tokens;
    for (const auto& [token, fn] : s.subscribers) tokens.push_back(token);
    for (int token : tokens) {
        const auto it = s.subscribers.find(token);
        if (it == s.subscribers.end()) continue;  // unsubscribed by an earlier callback
        const auto fn = it->second;                // survives the callback unsubscribing itself
        fn();
    }
}

}  // namespace

std::int64_t Uptime() { return UptimeAt(Read(), SteadyNs()); }

std::int64_t Now() { return S().boot + Uptime(); }

void SetRate(double rate) {
    if (!(rate >= 0.0) || std::isinf(rate)) {
        nt::Fault("plat::clock::SetRate(%g): the rate must be finite and not negative", rate);
        return;
    }
    {
        std::lock_guard lock(S().writer);
        const std::int64_t real = SteadyNs();
        Publish({real, UptimeAt(Read(), real), rate});
    }
    Changed();
}

double Rate() { return Read().rate; }

void Advance(std::int64_t hundredNs) {
    if (hundredNs < 0) {
        nt::Fault("plat::clock::Advance(%lld): platform time only moves forward", static_cast<long long>(hundredNs));
        return;
    }
    {
        std::lock_guard lock(S().writer);
        const std::int64_t real = SteadyNs();
        const Base b = Read();
        Publish({real, UptimeAt(b, real) + hundredNs, b.rate});
    }
    Changed();
}

std::int64_t ToRealNanoseconds(std::int64_t platformHundredNs) {
    if (platformHundredNs <= 0) return 0;
    const double rate = Rate();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (rate == 0.0) return kMax;
    const double ns = static_cast<double>(platformHundredNs) * 100.0 / rate;
    return ns >= static_cast<double>(kMax) ? kMax : static_cast<std::int64_t>(ns);
}

int Subscribe(std::function<void()> onChange) {
    State& s = S();
    std::lock_guard lock(s.subscriberLock);
    const int token = s.nextToken++;
    s.subscribers.emplace(token, std::move(onChange));
    return token;
}

// Waits for a callback running on another thread: it holds the subscriber lock.
void Unsubscribe(int token) {
    State& s = S();
    std::lock_guard lock(s.subscriberLock);
    s.subscribers.erase(token);
}

void SleepFor(std::int64_t hundredNs) {
    LARGE_INTEGER interval;
    interval.QuadPart = -std::max<std::int64_t>(hundredNs, 0);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

bool PollUntil(const std::function<bool()>& condition, std::int64_t limitMs) {
    constexpr std::int64_t kPoll = 10000;  // 100 ns units
    constexpr std::int64_t kShortestPauseNs = 50'000, kLongestPauseNs = 1'000'000;
    const std::int64_t end = Uptime() + limitMs * 10000;
    const auto guard = std::chrono::steady_clock::now() + kHangGuard;
    while (!condition()) {
        if (Uptime() >= end) return false;
        if (std::chrono::steady_clock::now() >= guard) {
            std::fprintf(stderr, "plat::clock::PollUntil: gave up after %ld real minutes (a hang), clock rate %g\n",
                         static_cast<long>(kHangGuard.count()), Rate());
            return false;
        }
        nt::TimedSleeper pause;
        pause.counted = false;
        pause.poll = true;
        std::unique_lock lock(nt::DispatcherLock());
        nt::AddSleeper(pause);  // a jump or a rate change ends the pause
        pause.wake.wait_for(lock, std::chrono::nanoseconds(
                                      std::clamp(ToRealNanoseconds(kPoll), kShortestPauseNs, kLongestPauseNs)));
        nt::RemoveSleeper(pause);
    }
    return true;
}

std::size_t TimedWaiters() { return nt::CountSleepers(); }

std::size_t UntimedWaiters() { return nt::CountUntimedWaiters(); }

std::int64_t EarliestWaiterDeadline() { return nt::EarliestSleeperDeadline(); }

}  // namespace plat::clock
