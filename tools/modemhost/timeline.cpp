/*
 * Writes the run's timeline to the terminal while the machine runs. The constructor subscribes to
 * PnP events and to driver trace lines. Trace lines, and what the main program says, end up in a
 * printf under one mutex, so text arriving from different threads does not mix, while PnP events
 * print nothing here and only raise the count of failed starts.
 */
#include "timeline.h"

#include <plat/clock.h>

#include <cstdio>

namespace modemhost {
namespace {

const char* LevelTag(unsigned level) {
    switch (level) {
    case 1: return "CRIT ";
    case 2: return "ERROR";
    case 3: return "WARN ";
    default: return "";
    }
}

}  // namespace

Timeline::Timeline(unsigned driverLevel) {
    // Both callbacks capture this, so the object has to stay at one address for as long as the
    // subscriptions last.
    pnpToken_ = plat::pnp::Subscribe([this](const plat::pnp::Event& e) { OnPnp(e); });
    traceToken_ = plat::trace::Subscribe([this](const plat::trace::Line& l) { OnTrace(l); }, driverLevel);
}

Timeline::~Timeline() {
    // The destructor body runs before the members are destroyed, so mutex_ still exists while the
    // subscriptions are withdrawn.
    plat::trace::Unsubscribe(traceToken_);
    plat::pnp::Unsubscribe(pnpToken_);
}

void Timeline::Say(const std::string& text) { Print("modemhost", text); }

void Timeline::Block(const std::string& title, const std::vector<std::string>& lines) {
    // Uptime counts 100 ns units, 10000 to the millisecond: 12345678 prints as 1234.568 ms.
    const double ms = static_cast<double>(plat::clock::Uptime()) / 10000.0;
    std::lock_guard<std::mutex> lock(mutex_);
    std::printf("%10.3f ms  %-10s %s\n", ms, "modemhost", title.c_str());
    for (const std::string& line : lines) std::printf("%24s %s\n", "", line.c_str());
    std::fflush(stdout);
}

void Timeline::OnPnp(const plat::pnp::Event& event) {
    // The PnP manager traces its own events; only failures are counted here.
    if (event.kind == plat::pnp::EventKind::StartFailed) ++startFailures_;
}

void Timeline::OnTrace(const plat::trace::Line& line) {
    std::string text = LevelTag(line.level);
    if (!text.empty()) text += " ";
    Print(line.provider, text + line.text);
}

void Timeline::Print(const std::string& source, const std::string& text) {
    // The stamp is taken before the lock, so it tells when the caller arrived, and a line that had
    // to wait can print below one with a later stamp.
    const double ms = static_cast<double>(plat::clock::Uptime()) / 10000.0;
    std::lock_guard<std::mutex> lock(mutex_);
    std::printf("%10.3f ms  %-10s %s\n", ms, source.c_str(), text.c_str());
    std::fflush(stdout);
}

}  // namespace modemhost
