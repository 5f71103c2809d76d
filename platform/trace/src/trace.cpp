// Trace providers, the sink, subscribers and the in-flight recorders.
#include "format.h"

#include <plat/clock.h>
#include <plat/trace.h>
#include <wpp/trace.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace plat::trace {

// One provider's most recent lines.
class Ring {
public:
    void Push(Line line, std::size_t capacity) {
        std::lock_guard g(lock_);
        lines_.push_back(std::move(line));
        TrimLocked(capacity);
    }
    void Trim(std::size_t capacity) {
        std::lock_guard g(lock_);
        TrimLocked(capacity);
    }
    std::vector<Line> Lines() const {
        std::lock_guard g(lock_);
        return {lines_.begin(), lines_.end()};
    }

private:
    // Needs lock_ held. Drops from the front, the oldest end: with capacity 4 and five lines held,
    // the first one goes. Capacity 0 leaves the ring empty.
    void TrimLocked(std::size_t capacity) {
        while (lines_.size() > capacity) lines_.pop_front();
    }

    mutable std::mutex lock_;
    std::deque<Line> lines_;
};

}  // namespace plat::trace

// What a caller holds between PlatTraceStart and PlatTraceStop. The ring is shared with
// State::recorders, so deleting the provider leaves its recorded lines readable.
struct PLAT_TRACE_PROVIDER {
    std::string name;
    std::vector<GUID> controlGuids;
    std::shared_ptr<plat::trace::Ring> ring;  // null unless it records
};

namespace plat::trace {
namespace {

constexpr int kNone = -1;  // a level limit under which nothing falls
constexpr std::int64_t kUnitsPerSecond = 10'000'000;

struct Subscriber {
    std::function<void(const Line&)> onLine;
    unsigned maxLevel;
};

// Process-wide state in three groups, each with its own mutex. The atomic levels let a writer
// reject a line without locking; the file, the subscribers and the provider tables are touched
// only under their group's lock.
struct State {
    std::atomic<int> sinkLevel{kNone};
    std::mutex sinkLock;
    FILE* sinkFile = nullptr;
    bool sinkOwned = false;  // a file we opened (stderr is not closed)

    std::atomic<int> subscriberLevel{kNone};  // the highest level any subscriber takes
    std::mutex subscriberLock;
    std::map<int, Subscriber> subscribers;
    int nextToken = 1;

    std::mutex providerLock;
    std::set<PLAT_TRACE_PROVIDER*> providers;
    std::map<std::string, std::shared_ptr<Ring>> recorders;
    std::atomic<std::size_t> recorderCapacity{1024};
};

// Never destroyed: static destructors elsewhere may still write lines at exit.
State& S() {
    static State* state = new State;
    return *state;
}

thread_local bool tInSubscriber = false;

// The sign test must precede the cast: kNone converted to unsigned would be the largest value and
// let every level through. The load can be relaxed because it only filters; the data behind it is
// guarded by a mutex.
bool Within(const std::atomic<int>& limit, unsigned level) {
    const int l = limit.load(std::memory_order_relaxed);
    return l >= 0 && level <= static_cast<unsigned>(l);
}

bool SinkWants(unsigned level) { return Within(S().sinkLevel, level); }
bool SubscribersWant(unsigned level) { return Within(S().subscriberLevel, level); }

// Level 2 gives E and level 5 gives V; anything above 5 also reads V, which keeps the index inside
// the string.
char LevelLetter(unsigned level) { return "NCEWIV"[level < 5 ? level : 5]; }

void WriteToSink(const Line& line) {
    State& s = S();
    std::lock_guard g(s.sinkLock);
    // The sink may have been switched off after SinkWants passed but before this lock was taken.
    if (!s.sinkFile) return;
    // Time is split into seconds and seven decimals. The zero padding matters: 10,000,005 units
    // must read 1.0000005 and not 1.5.
    std::fprintf(s.sinkFile, "%6lld.%07lld %-12s %c %s\n", static_cast<long long>(line.time / kUnitsPerSecond),
                 static_cast<long long>(line.time % kUnitsPerSecond), line.provider.c_str(), LevelLetter(line.level),
                 line.text.c_str());
    std::fflush(s.sinkFile);
}

// Callbacks run on the writing thread with subscriberLock held, so they are serialized and must
// not call Subscribe or Unsubscribe. A line written inside a callback returns at the thread-local
// check, which prevents both endless recursion and a second lock of this non-recursive mutex.
void Notify(const Line& line) {
    State& s = S();
    if (tInSubscriber || !SubscribersWant(line.level)) return;
    std::lock_guard g(s.subscriberLock);
    // A guard object, so the flag is cleared even when a callback throws.
    struct Reentry {
        Reentry() { tInSubscriber = true; }
        ~Reentry() { tInSubscriber = false; }
    } reentry;
    for (const auto& [token, subscriber] : s.subscribers)
        if (line.level <= subscriber.maxLevel) subscriber.onLine(line);
}

void SetSink(FILE* file, bool owned, int level) {
    State& s = S();
    // Switching the level off first turns new writers away; taking the lock then waits for a write
    // in progress, so the old file is not closed under it. The new level is published last, once
    // the file is in place.
    s.sinkLevel.store(kNone);
    std::lock_guard g(s.sinkLock);
    if (s.sinkOwned) std::fclose(s.sinkFile);
    s.sinkFile = file;
    s.sinkOwned = owned;
    s.sinkLevel.store(file ? level : kNone);
}

// Called with subscriberLock held.
void UpdateSubscriberLevel(State& s) {
    // Recomputed from scratch, so removing the most verbose subscriber lowers the limit: from 3
    // and 5, dropping 5 gives 3. With none left it falls back to kNone.
    int level = kNone;
    for (const auto& [token, subscriber] : s.subscribers) level = std::max(level, static_cast<int>(subscriber.maxLevel));
    s.subscriberLevel.store(level);
}

// Levels stop at 255; anything above means "everything".
int ClampLevel(unsigned level) { return static_cast<int>(std::min(level, 255u)); }

void Deliver(const std::string& provider, Ring* ring, unsigned level, std::uint32_t flags, std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The timestamp is taken once here, so sink, subscribers and ring agree on it. The ring comes
    // last because it takes the line by move.
    Line line{clock::Uptime(), provider, level, flags, std::move(text)};
    if (SinkWants(level)) WriteToSink(line);
    Notify(line);
    if (ring) ring->Push(std::move(line), S().recorderCapacity.load());
}

std::string GuidText(const GUID& g) {
    char text[40];
    PlatFormat(text, sizeof text, "%!GUID!", &g);
    return text;
}

}  // namespace

void SinkToStderr(unsigned level) { SetSink(stderr, false, ClampLevel(level)); }

bool SinkToFile(const std::string& path, unsigned level) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return false;
    SetSink(file, true, ClampLevel(level));
    return true;
}

void SinkOff() { SetSink(nullptr, false, kNone); }

int Subscribe(std::function<void(const Line&)> onLine, unsigned maxLevel) {
    if (!onLine) {
        Write("trace", TRACE_LEVEL_ERROR, 0, "Subscribe: empty callback ignored");
        return 0;
    }
    State& s = S();
    std::lock_guard g(s.subscriberLock);
    // Tokens start at 1, leaving 0 to mean failure.
    const int token = s.nextToken++;
    s.subscribers.emplace(token, Subscriber{std::move(onLine), static_cast<unsigned>(ClampLevel(maxLevel))});
    UpdateSubscriberLevel(s);
    return token;
}

void Unsubscribe(int token) {
    State& s = S();
    std::lock_guard g(s.subscriberLock);
    s.subscribers.erase(token);
    UpdateSubscriberLevel(s);
}

std::vector<Line> Recorder(const std::string& provider) {
    State& s = S();
    std::lock_guard g(s.providerLock);
    const auto it = s.recorders.find(provider);
    return it == s.recorders.end() ? std::vector<Line>{} : it->second->Lines();
}

void SetRecorderCapacity(std::size_t lines) {
    State& s = S();
    s.recorderCapacity.store(lines);
    std::lock_guard g(s.providerLock);
    for (const auto& [name, ring] : s.recorders) ring->Trim(lines);
}

bool Wants(unsigned level) { return SinkWants(level) || SubscribersWant(level); }

void Write(const std::string& provider, unsigned level, std::uint32_t flags, std::string text) {
    if (Wants(level)) Deliver(provider, nullptr, level, flags, std::move(text));
}

std::vector<ProviderInfo> Providers() {
    State& s = S();
    std::lock_guard g(s.providerLock);
    std::vector<ProviderInfo> out;
    for (const PLAT_TRACE_PROVIDER* p : s.providers) {
        ProviderInfo info{p->name, {}, p->ring != nullptr};
        for (const GUID& guid : p->controlGuids) info.controlGuids.push_back(GuidText(guid));
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace plat::trace

PLAT_TRACE_PROVIDER* PlatTraceStart(const char* providerName, const GUID* controlGuids, ULONG guidCount,
                                    BOOLEAN recorder) {
    using namespace plat::trace;
    if (!providerName || (!controlGuids && guidCount)) {
        Write("trace", TRACE_LEVEL_ERROR, 0, "PlatTraceStart: NULL name or GUID array; tracing not started");
        return nullptr;
    }
    auto* provider = new PLAT_TRACE_PROVIDER{providerName, {}, nullptr};
    if (guidCount) provider->controlGuids.assign(controlGuids, controlGuids + guidCount);
    if (recorder) provider->ring = std::make_shared<Ring>();
    State& s = S();
    std::lock_guard g(s.providerLock);
    s.providers.insert(provider);
    // Starting a name again replaces its old ring with an empty one, or forgets it when this run
    // does not record.
    if (provider->ring)
        s.recorders[provider->name] = provider->ring;
    else
        s.recorders.erase(provider->name);
    return provider;
}

void PlatTraceStop(PLAT_TRACE_PROVIDER* provider) {
    using namespace plat::trace;
    if (!provider) return;
    State& s = S();
    bool running;
    {
        std::lock_guard g(s.providerLock);
        // The pointer is only compared with the running set, not dereferenced, so an unknown one
        // is reported instead of deleted.
        running = s.providers.erase(provider) == 1;
    }
    if (running)
        delete provider;
    else
        Write("trace", TRACE_LEVEL_ERROR, 0, "PlatTraceStop: not a running provider");
}

void PlatTraceWrite(PLAT_TRACE_PROVIDER* provider, unsigned level, ULONG flags, const char* file, int line,
                    const char* function, const char* fmt, ...) {
    using namespace plat::trace;
    Ring* ring = provider ? provider->ring.get() : nullptr;
    // A recording provider keeps every level, so the level check applies only when there is no
    // ring; returning here skips the formatting cost.
    if (!ring && !Wants(level)) return;
    std::string text;
    if (function) text = std::string(function) + ":" + std::to_string(line) + " ";
    const CallSite site{file, line, function};
    va_list args;
    va_start(args, fmt);
    AppendFormatV(text, &site, fmt ? fmt : "(null format)", args);
    va_end(args);
    Deliver(provider ? provider->name : "?", ring, level, flags, std::move(text));
}
