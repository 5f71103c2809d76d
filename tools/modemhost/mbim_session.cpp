#include "mbim_session.h"

#include <plat/clock.h>
#include <plat/mbbcx.h>
#include <plat/pnp.h>
#include <plat/registry.h>
#include <plat/text.h>
#include <wpp/trace.h>

#include <cstring>

namespace modemhost {
namespace {

constexpr std::int64_t kMs = 10'000;
constexpr std::int64_t kRequestWait = 70'000 * kMs;  // above the driver's 60-s OPEN write
constexpr std::int64_t kSettle = 200 * kMs;          // for the flow-control answers that follow the OPEN_DONE
constexpr std::uint32_t kOpenTransaction = 1;
constexpr std::uint32_t kOpenDone = 0x80000001;
constexpr const char* kNetAdapterInstallation = "HKEY_LOCAL_MACHINE\\SIMULATION\\Drivers\\wwanadapter";

std::vector<std::uint8_t> OpenMessage() {
    const std::uint32_t words[] = {1, 16, kOpenTransaction, 4096};  // OPEN, MaxControlTransfer 4096
    std::vector<std::uint8_t> bytes(sizeof words);
    std::memcpy(bytes.data(), words, sizeof words);
    return bytes;
}

std::uint32_t Word(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

WDFDEVICE NetAdapterOn(sim::PciFunction& modem, std::string& child) {
    for (plat::pnp::Node* node : plat::pnp::Children(modem.Node())) {
        if (plat::pnp::IsRemoved(node)) continue;
        if (WDFDEVICE device = plat::mbbcx::DeviceOn(node)) {
            child = plat::pnp::InstancePath(node);
            return device;
        }
    }
    return nullptr;
}

// Whether the node is the modem's USB emulation child (the child id its configuration names).
bool IsUsbEmulationChild(const sim::PciFunction& modem, const std::string& child) {
    for (const auto& [name, value] : modem.Description().deviceParameters) {
        if (name != "UdePdo" || !value.AsString()) continue;
        return child.find(plat::text::ToUtf8(*value.AsString())) != std::string::npos;
    }
    return false;
}

}  // namespace

MbimSessionResult PlayMbimOpen(sim::PciFunction& modem, sim::MbimFunction& function) {
    MbimSessionResult result;
    WDFDEVICE device = NetAdapterOn(modem, result.child);
    if (device == nullptr) return result;
    const std::uint64_t announced = plat::mbbcx::ResponsesAvailable(device);
    result.sent = plat::mbbcx::SendFragment(device, OpenMessage(), kRequestWait);
    if (result.sent == STATUS_SUCCESS && plat::mbbcx::WaitResponsesAvailable(device, announced + 1, kRequestWait)) {
        const auto answer = plat::mbbcx::ReceiveFragment(device, 4096, kRequestWait);
        if (answer.status == STATUS_SUCCESS && answer.bytes.size() >= 16 && Word(answer.bytes, 0) == kOpenDone &&
            Word(answer.bytes, 8) == kOpenTransaction)
            result.openStatus = static_cast<long>(Word(answer.bytes, 12));
    }
    plat::clock::SleepFor(kSettle);
    for (const auto& record : function.Messages()) {
        const bool host = record.direction == sim::MbimFunction::Direction::HostToModem;
        result.exchange.push_back(std::string(host ? "host  -> modem: " : "modem -> host : ") +
                                  sim::mbim::Describe(record.bytes));
    }
    return result;
}


void ReportMbimSession(sim::PciFunction& modem, sim::MbimFunction& function, Timeline& timeline, Summary& summary) {
    const std::string& name = modem.Description().name;
    const auto result = PlayMbimOpen(modem, function);
    if (result.child.empty()) {
        // Only a configuration that installs the net adapter expects one.
        if (plat::registry::KeyExists(kNetAdapterInstallation))
            summary.Fail(name + ": no net adapter on its child devices");
        else
            summary.Note(name + ": the configuration installs no net adapter");
        return;
    }
    timeline.Block(name + " MBIM session (net adapter on " + result.child + ")", result.exchange);
    const std::string where = name + ": net adapter on " + result.child + ", MBIM OPEN ";
    if (result.openStatus >= 0) {
        summary.Add(where + "answered with Status " + std::to_string(result.openStatus));
        if (result.openStatus != 0) summary.Fail(name + ": MBIM OPEN failed");
    } else if (IsUsbEmulationChild(modem, result.child)) {
        // Its first D0 entry found no mission mode: nothing started it since.
        summary.Note(where + "refused (" + PlatStatusName(result.sent) +
                     "): the MBIM client was not started, the modem was outside mission mode at D0 entry");
    } else {
        summary.Fail(where + "not answered (send " + PlatStatusName(result.sent) + ")");
    }
}

}  // namespace modemhost
