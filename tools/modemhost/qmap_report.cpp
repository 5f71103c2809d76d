/*
 * Drives traffic through the data session in both directions and turns what the modem, the host's
 * stack and the driver trace say about it into report lines and failures. PlayQmapTraffic runs the
 * sequence: grant, uplink, downlink, then one copy of the trace from which the channel, buffer and
 * cache lines are taken, and last the end marker. The helpers return a line of text and append to
 * a shared failure list, so one failed direction does not keep the other from being tried. The
 * modem must already have an open MBIM session with the data session activated.
 */
#include "qmap_report.h"

#include <plat/clock.h>
#include <plat/mbbcx.h>
#include <plat/netadapter.h>
#include <plat/pnp.h>
#include <plat/trace.h>
#include <sim/platform_wait.h>
#include <sim/upper_edge_host.h>

namespace modemhost {
namespace {

constexpr std::uint32_t kDataSession = 1;  // activated by the MBIM session's play
constexpr unsigned kPackets = 45;
constexpr std::size_t kPacketBytes = 1400;

constexpr unsigned kUplinkPackets = 200;
constexpr std::uint8_t kBearer = 5;
constexpr std::uint32_t kGrant = 60000;  // the modem's answers to queries renew it
// In units of 100 ns: 120 times 10,000,000 is two minutes.
constexpr std::int64_t kUplinkWait = 120 * 10'000'000LL;  // platform time; only a hang reaches it

// The net adapter's adapter for `session` on the modem; NULL without one.
NETADAPTER SessionAdapter(sim::PciFunction& modem, ULONG session, WDFDEVICE& device) {
    for (plat::pnp::Node* node : plat::pnp::Children(modem.Node())) {
        if (plat::pnp::IsRemoved(node)) continue;
        // The caller's variable is written for every child tried, so it is meaningful only when an
        // adapter is returned.
        device = plat::mbbcx::DeviceOn(node);
        if (device == nullptr) continue;
        for (NETADAPTER adapter : plat::netadapter::AdaptersOf(device))
            if (auto view = plat::netadapter::View(adapter); view && view->sessionId == session) return adapter;
    }
    return nullptr;
}

// The host's stack sends test traffic of many flows, sizes and fragments on
// the data session (its transport checksums left to the offload where the
// format has one); the line of what it posted and got back.
std::string PlayUplink(sim::PciFunction& modem, sim::QmapFunction& qmap, std::vector<std::string>& failures) {
    WDFDEVICE device = nullptr;
    const NETADAPTER adapter = SessionAdapter(modem, kDataSession, device);
    // Finding the adapter is not enough: its data path may still be starting, and packets can be
    // posted only once it runs.
    if (adapter == nullptr || !plat::netadapter::WaitDatapath(adapter, kUplinkWait)) {
        failures.push_back("no data path on session " + std::to_string(kDataSession));
        return "no uplink: the data session has no data path";
    }
    sim::UpperEdgeHost host(device, kUplinkWait);
    // Checksum offload is asked for in every format but 1, which has no place for it.
    const auto packets = host.MakeUplink(
        kDataSession, {.packets = kUplinkPackets, .flows = 8, .fragments = 3, .offload = qmap.Format() != 1});
    std::uint64_t bytes = 0;
    for (const auto& packet : packets)
        for (const auto& fragment : packet.fragments) bytes += fragment.size();
    // Both totals may already hold earlier traffic, as in the second play after a recovery, so
    // they are read before posting and only the growth is judged.
    const std::uint64_t before = qmap.Sessions()[kDataSession].uplinkPackets;
    const std::uint64_t returned = plat::netadapter::TxReturned(adapter);
    const std::size_t posted = plat::netadapter::PostTx(adapter, 0, packets);
    // Waits for the number the adapter accepted, not the number generated: with 200 counted before
    // and 200 posted, the modem must reach 400.
    if (!sim::PollOnPlatformClock([&] { return qmap.Sessions()[kDataSession].uplinkPackets >= before + posted; }))
        failures.push_back("the modem did not get the data session's uplink packets");
    return "session " + std::to_string(kDataSession) + " uplink from the host: " + std::to_string(posted) +
           " packet(s) (" + std::to_string(bytes) + " bytes) posted, " +
           std::to_string(plat::netadapter::TxReturned(adapter) - returned) + " given back";
}

// The modem sends downlink traffic on the data session and the host's stack
// takes it, checking each packet; the line of what it got, on which RX
// queues and with which checksum verdicts.
std::string PlayDownlink(sim::PciFunction& modem, sim::QmapFunction& qmap, std::vector<std::string>& failures) {
    WDFDEVICE device = nullptr;
    // No failure is added here, because PlayUplink ran first and has already recorded the missing
    // data path.
    if (SessionAdapter(modem, kDataSession, device) == nullptr) return "no downlink: the data session has no adapter";
    sim::UpperEdgeHost host(device, kUplinkWait);
    if (!qmap.Send({.session = kDataSession, .packets = kPackets, .size = kPacketBytes, .flows = 4,
                    .protocol = sim::qmap::kTcp}))
        return "no downlink: the modem has no data session";
    std::size_t taken = 0;
    // The condition does work of its own: each poll takes the packets that have arrived and adds
    // them up, so the total grows over several polls until all 45 are in.
    if (!sim::PollOnPlatformClock([&] {
            taken += host.Receive(kDataSession).size();
            return taken >= kPackets;
        }))
        failures.push_back("the host got " + std::to_string(taken) + " of " + std::to_string(kPackets) +
                           " downlink packets");
    const auto counts = host.CountsOf(kDataSession);
    // Arrival alone is not enough: the contents, the order and the checksum verdicts are checked
    // too. A packet marked invalid or left unchecked is only counted in the line, while one marked
    // valid despite a bad checksum is a failure.
    if (counts.rxPayloadErrors != 0 || counts.rxOutOfOrder != 0 || counts.rxValidOnBadChecksum != 0)
        failures.push_back("downlink packets as the host checked them: " + std::to_string(counts.rxPayloadErrors) +
                           " not as sent, " + std::to_string(counts.rxOutOfOrder) + " out of order, " +
                           std::to_string(counts.rxValidOnBadChecksum) + " marked valid with a bad checksum");
    std::string queues;
    // Gives text such as "0 (23), 1 (22)", the queue number followed by its packets.
    for (const auto& [queue, packets] : counts.rxPerQueue)
        queues += (queues.empty() ? "" : ", ") + std::to_string(queue) + " (" + std::to_string(packets) + ")";
    // Packets without a verdict are what remains: 45 received with 40 valid and 2 invalid leave 3
    // not checked.
    return "session " + std::to_string(kDataSession) + " downlink to the host: " + std::to_string(counts.rxPackets) +
           " packet(s) (" + std::to_string(counts.rxBytes) + " bytes) on RX queue(s) " + queues +
           "; checksum verdicts " + std::to_string(counts.rxChecksumValid) + " valid, " +
           std::to_string(counts.rxChecksumInvalid) + " invalid, " +
           std::to_string(counts.rxPackets - counts.rxChecksumValid - counts.rxChecksumInvalid) + " not checked";
}

// The last line of the net adapter's trace that contains `part`, from it on.
std::string LastTraced(const std::vector<plat::trace::Line>& lines, const std::string& part) {
    // Later matches overwrite earlier ones, so the result tells of the newest event. An empty
    // result means that no line matched, which the callers turn into a message of their own or a
    // failure.
    std::string found;
    for (const plat::trace::Line& line : lines)
        if (const std::size_t at = line.text.find(part); at != std::string::npos) found = line.text.substr(at);
    return found;
}

// The driver's trace is what tells this code that flow control was set up; without that line no
// grant is given and no flow-control report is made.
bool FlowControlComplete() { return !LastTraced(plat::trace::Recorder("wwanadapter"), "0x1111: complete").empty(); }

// The data session's end marker, acknowledged in band; the flow-control lines.
void ReportFlowControl(sim::QmapFlowControl& flow, const std::vector<plat::trace::Line>& traced,
                       QmapReport& report) {
    // Sent only after both directions have run, since it closes the uplink of the bearer that was
    // granted. The acknowledgement is awaited before the counters are read, so that the lines
    // below include it.
    flow.EndMarker(kDataSession, kBearer);
    if (!sim::PollOnPlatformClock([&] { return flow.Sessions()[kDataSession].endMarkerAcks != 0; }))
        report.failures.push_back("the end marker was not acknowledged");
    for (const auto& [session, counts] : flow.Sessions())
        report.lines.push_back("session " + std::to_string(session) + " flow control: " +
                               std::to_string(counts.grants) + " grant(s), " + std::to_string(counts.grantAcks) +
                               " acknowledged; " + std::to_string(counts.queries) + " query(ies), " +
                               std::to_string(counts.replies) + " reply(ies); " + std::to_string(counts.endMarkers) +
                               " end marker(s), " + std::to_string(counts.endMarkerAcks) + " acknowledged; " +
                               std::to_string(counts.received) + " of " + std::to_string(counts.granted) +
                               " granted bytes used");
    const auto device = flow.GetCounters();
    report.lines.push_back("powersave: " + std::to_string(device.powersaveEnter) + " enter, " +
                           std::to_string(device.powersaveLeave) + " leave, " +
                           std::to_string(device.powersaveAcks) + " acknowledged");
    // The trace was copied before the end marker went out, so this line tells of the cache during
    // the traffic.
    const std::string cache = LastTraced(traced, "uplink cache:");
    report.lines.push_back(cache.empty() ? "uplink cache: never used" : cache);
    // Breaches of the flow-control rules noted by the modem become failures even when all packets
    // arrived.
    for (const std::string& violation : flow.Violations()) report.failures.push_back(violation);
}

}  // namespace

QmapReport PlayQmapTraffic(sim::PciFunction& modem, sim::QmapFunction& qmap, sim::QmapFlowControl& flow) {
    QmapReport report;
    // Decided once, so that the grant at the start and the report at the end agree.
    const bool flowControl = FlowControlComplete();
    // The grant must come before the uplink, whose packets use up granted bytes.
    if (flowControl) flow.Grant(kDataSession, kBearer, kGrant);
    const std::string uplink = PlayUplink(modem, qmap, report.failures);
    const std::string downlink = PlayDownlink(modem, qmap, report.failures);
    const std::uint32_t format = qmap.Format();
    const auto layout = sim::qmap::LayoutOf(format);
    // Copied after the traffic so that it holds what the driver wrote meanwhile; all lookups below
    // then work on the same lines.
    const auto traced = plat::trace::Recorder("wwanadapter");
    const std::string channels = LastTraced(traced, "channels 100");
    const std::string posted = LastTraced(traced, "downlink buffers posted");
    report.lines.push_back("data format " + std::to_string(format) + " both ways: UL header " +
                           std::to_string(layout->uplinkHeader) + ", DL header " + std::to_string(layout->downlinkHeader) +
                           ", DL trailer " + std::to_string(layout->downlinkTrailer));
    report.lines.push_back(channels.empty() ? "no QMAP channel opened" : channels);
    report.lines.push_back(posted.empty() ? "no downlink buffer posted" : posted);
    report.lines.push_back(uplink);
    report.lines.push_back(downlink);
    // These are the modem's totals since it began counting, not those of this play alone.
    // PlayPowerScenario subtracts an earlier reading for that reason.
    for (const auto& [session, counts] : qmap.Sessions())
        report.lines.push_back("session " + std::to_string(session) + ": uplink " +
                               std::to_string(counts.uplinkPackets) + " frame(s) (" +
                               std::to_string(counts.uplinkBytes) + " bytes), downlink " +
                               std::to_string(counts.downlinkPackets) + " frame(s) (" +
                               std::to_string(counts.downlinkBytes) + " bytes)");
    if (flowControl) ReportFlowControl(flow, traced, report);
    // The report lines already carry a substitute text for a missing trace line; this makes the
    // absence count against the result as well.
    if (channels.empty() || posted.empty()) report.failures.push_back("the net adapter's data channels did not start");
    for (const std::string& refused : qmap.MalformedReports()) report.failures.push_back(refused);
    return report;
}

void ReportQmap(sim::PciFunction& modem, sim::QmapFunction& qmap, sim::QmapFlowControl& flow, Timeline& timeline,
                Summary& summary) {
    const std::string& name = modem.Description().name;
    const QmapReport report = PlayQmapTraffic(modem, qmap, flow);
    timeline.Block(name + " QMAP data path", report.lines);
    for (const std::string& line : report.lines) summary.Add(name + " QMAP: " + line);
    // Failures go to the summary alone; the timeline shows only the report lines.
    for (const std::string& failure : report.failures) summary.Fail(name + " QMAP: " + failure);
}

}  // namespace modemhost
