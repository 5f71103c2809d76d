// The GNSS device seen from an application and from the driver's recorder.
#include "gnss_application.h"

#include <plat/trace.h>
#include <win32/windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace modemhost {
namespace {

constexpr ULONG kGetDeviceCapability = 0x220008;
constexpr ULONG kGetChipsetInfo = 0x220118;
constexpr DWORD kReplyWaitMs = 10000;  // platform clock; the readiness gate alone takes 2000

ULONG At(const std::vector<unsigned char>& record, size_t offset) {
    ULONG value = 0;
    std::memcpy(&value, record.data() + offset, sizeof value);
    return value;
}

// A NUL-terminated wide text of at most `count` characters in the record.
std::string Wide(const std::vector<unsigned char>& record, size_t offset, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        char16_t c = 0;
        std::memcpy(&c, record.data() + offset + i * 2, sizeof c);
        if (c == 0) break;
        text += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return text;
}

// One overlapped device control; the NTSTATUS it completed with.
NTSTATUS Ask(HANDLE device, ULONG code, std::vector<unsigned char>& reply) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (!DeviceIoControl(device, code, nullptr, 0, reply.data(), static_cast<DWORD>(reply.size()), &bytes, &ov) &&
        GetLastError() == ERROR_IO_PENDING && WaitForSingleObject(ov.hEvent, kReplyWaitMs) != WAIT_OBJECT_0) {
        CancelIoEx(device, &ov);
        WaitForSingleObject(ov.hEvent, INFINITE);
    }
    status = static_cast<NTSTATUS>(ov.Internal);
    CloseHandle(ov.hEvent);
    return status;
}

std::string Hex(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

}  // namespace

plat::pnp::Node* GnssNode(sim::Machine& machine) {
    for (plat::pnp::Node* node : machine.UserDevices()) {
        const auto ids = plat::pnp::HardwareIds(node);
        if (!ids.empty() && ids.front() == u"ROOT\\GNSS") return node;
    }
    return nullptr;
}

void ReadGnssReplies(Timeline& timeline, Summary& summary) {
    HANDLE device = CreateFileW(u"\\\\.\\GnssDriver", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        summary.Fail("GNSS application: the device did not open (error " + std::to_string(GetLastError()) + ")");
        return;
    }
    std::vector<unsigned char> capability(604);
    NTSTATUS status = Ask(device, kGetDeviceCapability, capability);
    if (NT_SUCCESS(status)) {
        timeline.Say("GNSS application: capability version " + std::to_string(At(capability, 4)) +
                     ", AGNSS formats " + Hex(At(capability, 20)) + " (preferred " + Hex(At(capability, 24)) +
                     "), distance tracking " + std::to_string(At(capability, 28)) + ", " +
                     std::to_string(At(capability, 92)) + " geofences, " + std::to_string(At(capability, 104)) +
                     " breadcrumb fixes");
    } else {
        summary.Fail("GNSS application: capability refused with " + Hex(status));
    }
    std::vector<unsigned char> chipset(660);
    status = Ask(device, kGetChipsetInfo, chipset);
    if (NT_SUCCESS(status)) {
        const std::string hardware = Wide(chipset, 58, 25);
        timeline.Say("GNSS application: chipset " + Wide(chipset, 8, 25) + ", hardware " +
                     (hardware.empty() ? "not known" : hardware) + ", firmware " + Wide(chipset, 108, 20));
    } else {
        summary.Fail("GNSS application: chipset information refused with " + Hex(status));
    }
    CloseHandle(device);
}

void InspectGnss(sim::LocService& location, Summary& summary) {
    std::string state;
    for (const plat::trace::Line& line : plat::trace::Recorder("gnsslink")) {
        if (const size_t at = line.text.find("GNSS state: "); at != std::string::npos) state = line.text.substr(at + 12);
    }
    if (state.empty()) {
        summary.Fail("GNSS driver: no state traced");
        return;
    }
    summary.Add("GNSS driver: " + state + ", " + std::to_string(location.Clients().size()) +
                " LOC client(s) at the location service");
    if (state.find("DevState 4") == std::string::npos) summary.Fail("GNSS driver: not ready (" + state + ")");
}

}  // namespace modemhost
