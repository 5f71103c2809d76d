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
// An observer for every line (any level), e.g. the main program's timeline.
int Subscribe(std::function<void(const Line&)> onLine);
void Unsubscribe(int token);

// The in-flight recorder of a provider: its most recent lines (ring buffer).
std::vector<Line> Recorder(const std::string& provider);
void SetRecorderCapacity(std::size_t lines);  // default 1024 per provider

}  // namespace plat::trace
