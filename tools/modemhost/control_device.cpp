#include "control_device.h"

#include <mhi/mhibus.h>
#include <mhi/mhiioctl.h>
#include <plat/text.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace modemhost {
namespace {

bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
           });
}

// An interface of a device is named after its instance path:
// "\??\<instance path, '\' as '#'>#{class}".
std::string InterfacePrefix(plat::pnp::Node* node) {
    std::string path = plat::pnp::InstancePath(node);
    std::replace(path.begin(), path.end(), '\\', '#');
    return "\\??\\" + path + "#";
}

}  // namespace

std::unique_ptr<ControlDevice> ControlDevice::Open(plat::pnp::Node* busNode, std::string& error) {
    const std::string prefix = InterfacePrefix(busNode);
    for (const std::u16string& link : plat::pnp::DeviceInterfaces(GUID_DEVINTERFACE_MHI_CONTROL)) {
        const std::string path = plat::text::ToUtf8(link);
        if (!StartsWithNoCase(path, prefix)) continue;
        HANDLE handle = CreateFileW(link.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            error = "cannot open " + path + ": error " + std::to_string(GetLastError());
            return nullptr;
        }
        return std::unique_ptr<ControlDevice>(new ControlDevice(handle, path));
    }
    error = "no control device interface for " + plat::pnp::InstancePath(busNode);
    return nullptr;
}

ControlDevice::~ControlDevice() { CloseHandle(handle_); }

bool ControlDevice::Control(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength,
                            DWORD& returned, std::string& error) {
    returned = 0;
    if (DeviceIoControl(handle_, code, const_cast<void*>(input), inputLength, output, outputLength, &returned,
                        nullptr))
        return true;
    error = Name(code) + " failed: error " + std::to_string(GetLastError());
    return false;
}

std::string ControlDevice::Name(DWORD code) {
    struct Known {
        DWORD code;
        const char* name;
    } static const kKnown[] = {
        {IOCTL_MHI_GET_BHI_REGISTERS, "IOCTL_MHI_GET_BHI_REGISTERS"},
        {IOCTL_MHI_DOWNLOAD_IMAGE, "IOCTL_MHI_DOWNLOAD_IMAGE"},
        {IOCTL_MHI_GET_EXEC_ENV, "IOCTL_MHI_GET_EXEC_ENV"},
        {IOCTL_MHI_GET_STATUS, "IOCTL_MHI_GET_STATUS"},
        {IOCTL_MHI_GET_COUNTERS, "IOCTL_MHI_GET_COUNTERS"},
        {IOCTL_MHI_GET_COMMAND_RING, "IOCTL_MHI_GET_COMMAND_RING"},
        {IOCTL_MHI_GET_CHANNEL_INFO, "IOCTL_MHI_GET_CHANNEL_INFO"},
        {IOCTL_MHI_GET_EVENT_RING_INFO, "IOCTL_MHI_GET_EVENT_RING_INFO"},
        {IOCTL_MHI_GET_PCIE_LINK_STATUS, "IOCTL_MHI_GET_PCIE_LINK_STATUS"},
        {IOCTL_MHI_GET_REGISTERS_WAKE, "IOCTL_MHI_GET_REGISTERS_WAKE"},
    };
    for (const Known& known : kKnown)
        if (known.code == code) return known.name;
    char text[32];
    std::snprintf(text, sizeof text, "IOCTL 0x%X", static_cast<unsigned>(code));
    return text;
}

std::string ExecEnvName(std::uint32_t ee) {
    static const char* const kNames[] = {"PBL", "SBL", "AMSS", "RDDM", "WFW", "PT", "EDL", "FP", "UEFI"};
    const char* name = ee < std::size(kNames) ? kNames[ee] : ee == 255 ? "ERROR" : "?";
    return std::string(name) + " (" + std::to_string(ee) + ")";
}

}  // namespace modemhost
