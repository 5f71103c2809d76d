/*
 * Gathers the run's findings as text and turns them into the final report and exit code. The
 * Inspect methods read the state of the simulated platform, the Add methods format results
 * measured elsewhere, and both fill the same lists, which Print writes out. The modems have to be
 * inspected while the machine is up, and InspectAfterShutdown belongs after the drivers are
 * unloaded, because it treats anything still held as a failure.
 */
#include "summary.h"

#include <mhi/mhibus.h>
#include <plat/dma.h>
#include <plat/fault.h>
#include <plat/mmio.h>
#include <plat/pool.h>
#include <sim/host_violations.h>
#include <wpp/trace.h>

#include <cstdio>

namespace modemhost {
namespace {

std::string Narrow(const std::u16string& s) {
    std::string out;
    // Code units from 0x80 up become a question mark each, so a character made of a surrogate pair
    // gives two.
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

std::string Hex4(unsigned v) {
    char buf[8];
    // The mask keeps the result to four digits, which fit the buffer with their terminator: 0x1A
    // gives "001A".
    std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFF);
    return buf;
}

// The control links the bus driver made ("\??\NvMhiDrv_<index>").
std::vector<std::string> ControlLinks() {
    std::vector<std::string> links;
    // Each index from 0 to 31 is probed, without stopping at a gap, so a link with number 2 is
    // found even when 1 is absent.
    for (unsigned index = 0; index < 32; ++index) {
        std::u16string name = u"\\??\\NvMhiDrv_";
        for (char c : std::to_string(index)) name += static_cast<char16_t>(c);
        if (plat::pnp::SymbolicLinkExists(name)) links.push_back(Narrow(name));
    }
    return links;
}

}  // namespace

void Summary::InspectModems(sim::Machine& machine) {
    for (sim::PciFunction* modem : machine.Modems()) {
        const auto& d = modem->Description();
        plat::pnp::Node* node = modem->Node();
        std::string line = d.name + " (DEV_" + Hex4(d.deviceId) + "): ";
        if (node != nullptr && plat::pnp::IsStarted(node)) {
            line += "started, stack " + plat::pnp::StackText(plat::pnp::Stack(node));
        } else {
            // A modem without a node has no start status to ask for, so a fixed one stands in for
            // it.
            const NTSTATUS status = node ? plat::pnp::LastStartStatus(node) : STATUS_NO_SUCH_DEVICE;
            line += std::string("not started, ") + PlatStatusName(status) + ", re-enumerated " +
                    std::to_string(modem->GetCounters().reenumerationRequests) + " time(s)";
        }
        lines_.push_back(line);
        // Called for a modem that is absent or not started too; InspectChildren returns at once
        // for those.
        InspectChildren(node);
    }
    const auto links = ControlLinks();
    const auto interfaces = plat::pnp::DeviceInterfaces(GUID_DEVINTERFACE_MHI_CONTROL);
    for (const auto& link : links) lines_.push_back("control link " + link);
    lines_.push_back(std::to_string(interfaces.size()) + " control device interface(s)");
}

void Summary::InspectChildren(plat::pnp::Node* node) {
    if (node == nullptr || !plat::pnp::IsStarted(node)) return;
    for (plat::pnp::Node* child : plat::pnp::Children(node)) {
        if (plat::pnp::IsRemoved(child)) continue;
        const bool started = plat::pnp::IsStarted(child);
        lines_.push_back("  child " + plat::pnp::InstancePath(child) + " (" + Narrow(plat::pnp::Description(child)) +
                         (started ? ", started, stack " + plat::pnp::StackText(plat::pnp::Stack(child)) + ")"
                                  : ", not started)"));
    }
}

void Summary::AddLoopback(const std::string& modem, const LoopbackResult& result) {
    // Only states the numbers: lost or damaged messages are not made a failure here.
    lines_.push_back(modem + ": loopback channel 0 -> 1: " + std::to_string(result.sent) + " sent, " +
                     std::to_string(result.received) + " back, " + std::to_string(result.intact) + " intact" +
                     (result.error.empty() ? "" : " (" + result.error + ")"));
}

void Summary::AddTraffic(const std::string& modem, const TrafficResult& result) {
    std::string line = modem + ": traffic during the run: " + std::to_string(result.rounds) + " round(s), " +
                       std::to_string(result.roundsIntact) + " intact; " + std::to_string(result.intact) + " of " +
                       std::to_string(result.sent) + " message(s) back intact";
    for (const auto& [what, count] : result.failures) line += "; " + std::to_string(count) + "x " + what;
    lines_.push_back(line);
}

void Summary::AddVerdict(const std::string& modem, const Expectation& expected, const Observation& seen) {
    // Judge returns one text for each difference, so an empty list means that the modem did what
    // was expected. A modem expected not to start therefore passes when it does not, and each
    // difference otherwise becomes a failure of its own.
    const std::vector<std::string> wrong = Judge(expected, seen);
    if (wrong.empty()) {
        lines_.push_back(modem + ": " + OutcomeText(expected.outcome) + ", as expected (" + expected.reason + ")");
        return;
    }
    for (const std::string& what : wrong)
        Fail(modem + ": " + what + " (expected " + OutcomeText(expected.outcome) + ": " + expected.reason + ")");
}

void Summary::InspectAfterShutdown() {
    // The totals are listed even when they are zero, so that the report shows the check was made.
    const auto pool = plat::pool::Total();
    lines_.push_back("pool after unload: " + std::to_string(pool.allocations) + " allocation(s), " +
                     std::to_string(pool.bytes) + " byte(s)");
    if (pool.allocations != 0) Fail("pool not freed after shutdown:\n" + plat::pool::Report());
    // Each kind of leftover is tested by itself, so one leak does not hide another.
    if (plat::mmio::LiveMappings() != 0) Fail("register space still mapped after shutdown");
    if (plat::dma::LiveMappings() != 0) Fail("DMA buffers still mapped after shutdown");
    if (plat::pnp::LoadedDriverCount() != 0) Fail("driver modules still loaded after shutdown");
    for (const std::string& fault : plat::fault::Take()) Fail("fault: " + fault);
    for (const auto& violation : sim::TakeHostViolations())
        Fail(std::string("host protocol violation (") + sim::HostViolationName(violation.kind) + "): " + violation.text);
}

int Summary::Print() const {
    std::printf("\n==== summary ====\n");
    for (const auto& line : lines_) std::printf("  %s\n", line.c_str());
    for (const auto& note : notes_) std::printf("  note: %s\n", note.c_str());
    for (const auto& failure : failures_) std::printf("  FAILED: %s\n", failure.c_str());
    std::printf("%s\n", failures_.empty() ? "result: ok" : "result: FAILED");
    // The exit code depends on the failures alone: lines and notes never change it, and a single
    // failure makes it 1.
    return failures_.empty() ? 0 : 1;
}

}  // namespace modemhost
