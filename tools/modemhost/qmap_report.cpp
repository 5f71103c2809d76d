#include "qmap_report.h"

#include <plat/clock.h>
#include <plat/trace.h>

namespace modemhost {
namespace {

constexpr std::uint32_t kDataSession = 1;  // activated by the MBIM session's play
constexpr unsigned kPackets = 45;
constexpr std::size_t kPacketBytes = 1400;
constexpr std::int64_t kSettle = 200 * 10'000LL;  // platform time

// The last line of the net adapter's trace that contains `part`, from it on.
std::string LastTraced(const std::vector<plat::trace::Line>& lines, const std::string& part) {
    std::string found;
    for (const plat::trace::Line& line : lines)
        if (const std::size_t at = line.text.find(part); at != std::string::npos) found = line.text.substr(at);
    return found;
}

}  // namespace

QmapReport PlayQmapTraffic(sim::QmapFunction& qmap) {
    QmapReport report;
    const std::uint32_t format = qmap.Format();
    const auto layout = sim::qmap::LayoutOf(format);
    if (qmap.Send({.session = kDataSession, .packets = kPackets, .size = kPacketBytes, .flows = 4,
                   .protocol = sim::qmap::kTcp}))
        plat::clock::SleepFor(kSettle);  // the net adapter takes the aggregates in
    const auto traced = plat::trace::Recorder("wwanadapter");
    const std::string channels = LastTraced(traced, "channels 100");
    const std::string posted = LastTraced(traced, "downlink buffers posted");
    report.lines.push_back("data format " + std::to_string(format) + " both ways: UL header " +
                           std::to_string(layout->uplinkHeader) + ", DL header " + std::to_string(layout->downlinkHeader) +
                           ", DL trailer " + std::to_string(layout->downlinkTrailer));
    report.lines.push_back(channels.empty() ? "no QMAP channel opened" : channels);
    report.lines.push_back(posted.empty() ? "no downlink buffer posted" : posted);
    for (const auto& [session, counts] : qmap.Sessions())
        report.lines.push_back("session " + std::to_string(session) + ": uplink " +
                               std::to_string(counts.uplinkPackets) + " frame(s) (" +
                               std::to_string(counts.uplinkBytes) + " bytes), downlink " +
                               std::to_string(counts.downlinkPackets) + " frame(s) (" +
                               std::to_string(counts.downlinkBytes) + " bytes)");
    if (channels.empty() || posted.empty()) report.failures.push_back("the net adapter's data channels did not start");
    for (const std::string& refused : qmap.MalformedReports()) report.failures.push_back(refused);
    return report;
}

void ReportQmap(sim::PciFunction& modem, sim::QmapFunction& qmap, Timeline& timeline, Summary& summary) {
    const std::string& name = modem.Description().name;
    const QmapReport report = PlayQmapTraffic(qmap);
    timeline.Block(name + " QMAP data path", report.lines);
    for (const std::string& line : report.lines) summary.Add(name + " QMAP: " + line);
    for (const std::string& failure : report.failures) summary.Fail(name + " QMAP: " + failure);
}

}  // namespace modemhost
