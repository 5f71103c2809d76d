#include "diagnostics.h"

#include <mhi/mhiioctl.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <type_traits>

namespace modemhost {
namespace {

constexpr unsigned kLoopbackChannels[] = {0, 1};
constexpr unsigned kMaxRingText = 10;  // the event-ring text is one digit

const char* const kCounterNames[MHI_DIAG_COUNTER_COUNT] = {
    "recoveries", "resets", "commands", "xfer-ev0", "xfer-ev101", "xfer-ev100", "cmd-compl", "state-ev",
    "ee-ev", "unknown-ev", "m3-req", "m2-req", "m0-req", "watchdog", "syserr", "ready", "m0", "m1", "m2", "m3",
    "state6", "pwr-rel", "pwr-ref", "idle-nod3c", "idle-on", "idle-off",
};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string StateName(unsigned state) {
    static const char* const kNames[] = {"RESET", "READY", "M0", "M1", "M2", "M3"};
    return state < std::size(kNames) ? kNames[state] : state == 0xFF ? "SYS_ERR" : std::to_string(state);
}

std::string CounterName(unsigned index) {
    if (index >= MHI_COUNTER_MSI_VECTOR_0) return "msi" + std::to_string(index - MHI_COUNTER_MSI_VECTOR_0);
    return kCounterNames[index];
}

// The decimal text the channel and ring requests take, NUL-padded to N.
template <std::size_t N>
std::array<char, N> NumberText(unsigned number) {
    const std::string digits = std::to_string(number);
    std::array<char, N> text{};
    std::copy_n(digits.begin(), std::min(N, digits.size()), text.begin());
    return text;
}

class Reader {
public:
    Reader(ControlDevice& device, Diagnostics& out) : device_(device), out_(out) {}

    template <typename Record, typename Input = std::nullptr_t>
    bool Read(DWORD code, Record& record, const Input& input = nullptr) {
        std::string error;
        bool ok;
        if constexpr (std::is_same_v<Input, std::nullptr_t>)
            ok = device_.Read(code, record, error);
        else
            ok = device_.Read(code, record, error, input.data(), static_cast<DWORD>(input.size()));
        if (!ok) {
            out_.failures.push_back(error);
            Line("", "FAILED: " + error);
        }
        return ok;
    }
    void Line(const std::string& label, const std::string& text) {
        out_.lines.push_back(Format("  %-13s %s", label.c_str(), text.c_str()));
    }

private:
    ControlDevice& device_;
    Diagnostics& out_;
};

void ReadStatus(Reader& reader, Diagnostics& out, unsigned& eventRings) {
    ULONG ee = 0;
    if (reader.Read(IOCTL_MHI_GET_EXEC_ENV, ee)) {
        out.executionEnvironment = ee;
        reader.Line("exec env", ExecEnvName(ee));
    }
    MHI_DIAG_STATUS s{};
    if (!reader.Read(IOCTL_MHI_GET_STATUS, s)) return;
    eventRings = s.EventRings;
    reader.Line("status", Format("device 0x%04X, host %s, EE %s, MHI version 0x%08X, busy 0x%llX", s.DeviceId,
                                 StateName(s.MhiState).c_str(), ExecEnvName(s.ExecEnv).c_str(), s.MhiVersion,
                                 static_cast<unsigned long long>(s.BusyMask)));
    reader.Line("", Format("%u channel slots, %u event rings, inactivity %llu ms", s.ChannelSlots, s.EventRings,
                           static_cast<unsigned long long>(s.InactivityPeriodMs)));
    reader.Line("", Format("control buffer bus 0x%llX, host memory 0x%llX+0x%llX",
                           static_cast<unsigned long long>(s.ControlBusAddress),
                           static_cast<unsigned long long>(s.HostMemBase),
                           static_cast<unsigned long long>(s.HostMemSize)));
}

void ReadCounters(Reader& reader) {
    MHI_DIAG_COUNTERS c{};
    if (!reader.Read(IOCTL_MHI_GET_COUNTERS, c)) return;
    std::string line;
    bool first = true;
    for (unsigned i = 0; i < MHI_DIAG_COUNTER_COUNT; ++i) {
        if (c.Counters[i] == 0) continue;
        std::string item = CounterName(i) + "=" + std::to_string(c.Counters[i]);
        if (!line.empty() && line.size() + item.size() > 80) {
            reader.Line(first ? "counters" : "", line);
            first = false;
            line.clear();
        }
        line += (line.empty() ? "" : " ") + item;
    }
    reader.Line(first ? "counters" : "", line.empty() ? "all zero" : line);
}

void ReadRings(Reader& reader, unsigned eventRings) {
    MHI_DIAG_COMMAND_RING cmd{};
    if (reader.Read(IOCTL_MHI_GET_COMMAND_RING, cmd))
        reader.Line("command ring", Format("base 0x%llX, %llu elements, read %u write %u",
                                           static_cast<unsigned long long>(cmd.RingBase),
                                           static_cast<unsigned long long>(cmd.RingLength / 16), cmd.ReadIndex,
                                           cmd.WriteIndex));
    for (unsigned channel : kLoopbackChannels) {
        MHI_DIAG_CHANNEL_INFO ch{};
        if (!reader.Read(IOCTL_MHI_GET_CHANNEL_INFO, ch, NumberText<MHI_IOCTL_CHANNEL_TEXT_BYTES>(channel))) continue;
        reader.Line("channel " + std::to_string(channel),
                    Format("state %u, read %u write %u, %u free; queued %llu, doorbells %llu, events %llu, "
                           "callbacks %llu",
                           ch.ChannelState, ch.ReadIndex, ch.WriteIndex, ch.FreeElements,
                           static_cast<unsigned long long>(ch.QueuedRequests),
                           static_cast<unsigned long long>(ch.DoorbellWrites),
                           static_cast<unsigned long long>(ch.TransferEvents),
                           static_cast<unsigned long long>(ch.CallbacksMade)));
        reader.Line("", Format("completions: success %llu, end of transfer %llu, end of block %llu, overflow %llu",
                               static_cast<unsigned long long>(ch.CompletedSuccess),
                               static_cast<unsigned long long>(ch.CompletedEndOfTransfer),
                               static_cast<unsigned long long>(ch.CompletedEndOfBlock),
                               static_cast<unsigned long long>(ch.CompletedOverflow)));
    }
    for (unsigned ring = 0; ring < std::min(eventRings, kMaxRingText); ++ring) {
        MHI_DIAG_EVENT_RING_INFO er{};
        if (!reader.Read(IOCTL_MHI_GET_EVENT_RING_INFO, er, NumberText<MHI_IOCTL_EVENT_RING_TEXT_BYTES>(ring)))
            continue;
        reader.Line("event ring " + std::to_string(ring),
                    Format("%llu elements, read %u write %u, moderation %u, doorbells %llu",
                           static_cast<unsigned long long>(er.RingLength / 16), er.ReadIndex, er.WriteIndex,
                           er.Moderation, static_cast<unsigned long long>(er.DoorbellWrites)));
    }
}

void ReadLinkAndRegisters(Reader& reader) {
    MHI_DIAG_PCIE_LINK_STATUS link{};
    if (reader.Read(IOCTL_MHI_GET_PCIE_LINK_STATUS, link))
        reader.Line("PCIe link", Format("VEN_%04X DEV_%04X, D%u, type %u, speed %u width x%u (max %u x%u), ASPM %u",
                                        link.VendorId, link.DeviceId, link.PowerState, link.DeviceType,
                                        link.CurrentLinkSpeed, link.NegotiatedLinkWidth, link.MaxLinkSpeed,
                                        link.MaxLinkWidth, link.AspmSupport));
    MHI_DIAG_REGISTERS regs{};
    if (reader.Read(IOCTL_MHI_GET_REGISTERS_WAKE, regs))
        reader.Line("registers", Format("VEN_%04X DEV_%04X, modem %s, device wake %u", regs.VendorId, regs.DeviceId,
                                        StateName(regs.ModemMhiState).c_str(), regs.DeviceWake));
}

}  // namespace

Diagnostics ReadDiagnostics(ControlDevice& device) {
    Diagnostics out;
    Reader reader(device, out);
    unsigned eventRings = 0;
    ReadStatus(reader, out, eventRings);
    ReadCounters(reader);
    ReadRings(reader, eventRings);
    ReadLinkAndRegisters(reader);
    return out;
}

}  // namespace modemhost
