/*
 * Gathers protocol violations in one process-wide store behind a mutex and turns them into text.
 * ReportHostViolation adds to the store and TakeHostViolations empties it, while describing and
 * counting by kind work on the vector a caller has taken.
 */
#include <sim/host_violations.h>

#include "sim_trace.h"

#include <algorithm>
#include <mutex>

namespace sim {
namespace {

// A runaway host must not eat the memory: the first records are kept, all counted.
constexpr std::size_t kKept = 256;

struct Store {
    std::mutex mutex;
    std::vector<HostViolationRecord> records;
    std::size_t count = 0;
};

Store& S() {
    static auto* store = new Store;  // outlives threads that may still report at exit
    return *store;
}

}  // namespace

const char* HostViolationName(HostViolation kind) {
    switch (kind) {
    case HostViolation::WrongState: return "wrong state";
    case HostViolation::WrongWindow: return "wrong window";
    case HostViolation::Unaligned: return "unaligned";
    case HostViolation::DoorbellPastRing: return "doorbell past the ring";
    case HostViolation::ChannelNotRunning: return "channel not running";
    case HostViolation::ReadOnlyRegister: return "read-only register";
    case HostViolation::SplitWrite: return "split 64-bit write";
    case HostViolation::BadCommand: return "bad command";
    case HostViolation::BadMessage: return "bad message";
    }
    // Reached only by a value outside the cases above.
    return "?";
}

void ReportHostViolation(HostViolation kind, const std::string& text) {
    // Traced before the limit applies, so violations that are not kept still show in the trace.
    detail::Trace(TRACE_LEVEL_ERROR, "host protocol violation (%s): %s", HostViolationName(kind), text.c_str());
    std::lock_guard lock(S().mutex);
    ++S().count;
    // After 300 reports the store holds the first 256 records and a count of 300.
    if (S().records.size() < kKept) S().records.push_back({kind, text});
}

std::vector<HostViolationRecord> TakeHostViolations() {
    std::lock_guard lock(S().mutex);
    std::vector<HostViolationRecord> taken;
    // Records and count are reset under one lock, so a concurrent report falls wholly into this
    // batch or the next.
    taken.swap(S().records);
    S().count = 0;
    return taken;
}

std::size_t HostViolationCount() {
    std::lock_guard lock(S().mutex);
    return S().count;
}

std::string DescribeHostViolations(const std::vector<HostViolationRecord>& records) {
    std::string text;
    for (const auto& record : records)
        text += std::string(HostViolationName(record.kind)) + ": " + record.text + "\n";
    return text;
}

// Empties the store as well; the text is empty when nothing was reported.
std::string TakeHostViolationReport() { return DescribeHostViolations(TakeHostViolations()); }

std::size_t CountHostViolations(const std::vector<HostViolationRecord>& records, HostViolation kind) {
    return static_cast<std::size_t>(
        std::count_if(records.begin(), records.end(), [kind](const auto& record) { return record.kind == kind; }));
}

}  // namespace sim
