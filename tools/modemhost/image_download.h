// Boot image download through the control device, as a flashing tool does
// it: wait until the host has the modem in M0 and its boot loader (PBL or
// EDL) asks for an image, send the image, then follow the modem to the
// environment it moves on to (mission mode from PBL, the flash programmer
// from EDL); a modem back in its boot loader on the way gets the image
// again. Every wait runs on the platform clock.
#pragma once

#include "control_device.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace modemhost {

struct BootImage {
    std::vector<std::uint8_t> bytes;
    std::string origin;  // the file, or "generated"
};

// The file at `path`, or a generated test image when `path` is empty;
// nothing (with `error`) when the file cannot be read or is empty.
std::optional<BootImage> LoadBootImage(const std::string& path, std::string& error);

struct DownloadResult {
    std::string error;                  // empty when the modem took the image and moved on
    std::vector<std::uint32_t> path;    // environments seen, the boot loader's first
    double downloadMs = 0;              // platform time the download request took
};

// `bootLoader` is where the modem waits: MHI_EE_PBL (0) or MHI_EE_EDL (6).
// `say` gets the steps for the timeline.
DownloadResult DownloadBootImage(ControlDevice& device, const BootImage& image, std::uint32_t bootLoader,
                                 const std::function<void(const std::string&)>& say);

}  // namespace modemhost
