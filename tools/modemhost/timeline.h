// The run's timeline on the terminal: PnP and power events and what each
// driver traced, stamped with platform time since the machine started.
#pragma once

#include <plat/pnp.h>
#include <plat/trace.h>

#include <mutex>
#include <string>
#include <vector>

namespace modemhost {

class Timeline {
public:
    explicit Timeline(unsigned driverLevel);
    ~Timeline();
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    // A line from the main program itself.
    void Say(const std::string& text);
    // A block of lines under one stamp (a report the program prints whole).
    void Block(const std::string& title, const std::vector<std::string>& lines);

    unsigned StartFailures() const { return startFailures_; }

private:
    void OnPnp(const plat::pnp::Event& event);
    void OnTrace(const plat::trace::Line& line);
    void Print(const std::string& source, const std::string& text);

    int pnpToken_ = 0;
    int traceToken_ = 0;
    std::mutex mutex_;
    unsigned startFailures_ = 0;
};

}  // namespace modemhost
