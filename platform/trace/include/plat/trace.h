// Machine-facing side of tracing: where trace lines go and what the in-flight
// recorders hold. Drivers use <wpp/trace.h>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plat::trace {

struct Line {
    std::int64_t time;      // platform clock, 100 ns since start
    std::string provider;   // the driver (or component) that wrote it
    unsigned level;         // TRACE_LEVEL_*
    std::uint32_t flags;    // the driver's flag bits
    std::string text;       // formatted, prefixed with function and line
};

// The sink: none (default), stderr, or a file; lines at or below `level` go there.
void SinkToStderr(unsigned level);
bool SinkToFile(const std::string& path, unsigned level);
void SinkOff();
// An observer for every line (any level by default), e.g. the main program's timeline.
// Called on the writing thread, one call at a time; lines a callback itself
// writes reach the sink and recorders but not the subscribers. A subscriber
// that only wants lines up to some level says so in `maxLevel`, which spares
// formatting the lines nobody wants. Returns 0 for an empty callback.
int Subscribe(std::function<void(const Line&)> onLine, unsigned maxLevel = 255);
void Unsubscribe(int token);

// The in-flight recorder of a provider: its most recent lines (ring buffer).
// A stopped provider's recorder stays readable until the name starts again.
std::vector<Line> Recorder(const std::string& provider);
void SetRecorderCapacity(std::size_t lines);  // default 1024 per provider

// Whether a line at this level would go anywhere other than a recorder
// (the sink or a subscriber); callers skip formatting otherwise.
bool Wants(unsigned level);
// A line from a component of the machine itself (no recorder, no prefix).
void Write(const std::string& provider, unsigned level, std::uint32_t flags, std::string text);

// The running providers, as PlatTraceStart registered them.
struct ProviderInfo {
    std::string name;
    std::vector<std::string> controlGuids;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    bool recorder;
};
std::vector<ProviderInfo> Providers();

}  // namespace plat::trace
