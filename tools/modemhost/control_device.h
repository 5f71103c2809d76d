// The bus driver's control device as a user-mode tool opens and uses it:
// CreateFileW on the modem's GUID_DEVINTERFACE_MHI_CONTROL interface, then
// DeviceIoControl with the buffered records of <mhi/mhiioctl.h>.
#pragma once

#include <win32/windows.h>

#include <plat/pnp.h>

#include <memory>
#include <string>

namespace modemhost {

class ControlDevice {
public:
    // Opens the control interface the bus device `busNode` enabled; nullptr
    // with `error` set when it has none or it does not open.
    static std::unique_ptr<ControlDevice> Open(plat::pnp::Node* busNode, std::string& error);
    ~ControlDevice();
    ControlDevice(const ControlDevice&) = delete;
    ControlDevice& operator=(const ControlDevice&) = delete;

    const std::string& Path() const { return path_; }

    // One request; false with `error` naming the request and the Win32 error.
    // `returned` gets the byte count the driver answered with.
    bool Control(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength,
                 DWORD& returned, std::string& error);
    // A request whose answer is exactly one `Record`: a short answer fails
    // too (the diagnostic group answers a wrong size with success and no data).
    template <typename Record>
    bool Read(DWORD code, Record& record, std::string& error, const void* input = nullptr, DWORD inputLength = 0) {
        DWORD returned = 0;
        if (!Control(code, input, inputLength, &record, sizeof(Record), returned, error)) return false;
        if (returned == sizeof(Record)) return true;
        error = Name(code) + ": " + std::to_string(returned) + " bytes, expected " + std::to_string(sizeof(Record));
        return false;
    }

    static std::string Name(DWORD code);  // "IOCTL_MHI_GET_STATUS", or the code in hex

private:
    ControlDevice(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}

    HANDLE handle_;
    std::string path_;
};

// "AMSS (2)", "EDL (6)", ... for an MHI_EE value.
std::string ExecEnvName(std::uint32_t executionEnvironment);

}  // namespace modemhost
