#include "image_download.h"

#include <mhi/mhibus.h>
#include <mhi/mhiioctl.h>
#include <plat/clock.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace modemhost {
namespace {

constexpr std::size_t kGeneratedImageBytes = 384 * 1024;
constexpr std::int64_t kPollMs = 10;
constexpr std::int64_t kPatienceMs = 5000;  // for the boot loader, and again for the modem to move on
// A modem that fails in its boot loader after taking the image (a SYS_ERR
// there) comes back to it and waits for the image again: it gets it again.
constexpr int kAttempts = 3;
constexpr USHORT kHostStateM0 = 2;

std::int64_t NowMs() { return plat::clock::Uptime() / 10000; }
void SleepMs(std::int64_t ms) { plat::clock::SleepFor(ms * 10000); }

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// A recognisable image: a header word, then a byte pattern that does not
// repeat on any power-of-two stride.
std::vector<std::uint8_t> GeneratedImage() {
    std::vector<std::uint8_t> image(kGeneratedImageBytes);
    std::uint32_t x = 0x1D0C0DE5;
    for (std::size_t i = 0; i < image.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        image[i] = static_cast<std::uint8_t>(x >> 24);
    }
    return image;
}

// True once the host has the modem in M0 and the boot host interface
// reports `bootLoader`; `last` keeps why not.
bool BootLoaderWaiting(ControlDevice& device, std::uint32_t bootLoader, MHI_BHI_REGISTERS& bhi, std::string& last) {
    MHI_DIAG_STATUS status{};
    if (!device.Read(IOCTL_MHI_GET_STATUS, status, last)) return false;
    if (status.MhiState != kHostStateM0) {
        last = "host MHI state " + std::to_string(status.MhiState);
        return false;
    }
    if (!device.Read(IOCTL_MHI_GET_BHI_REGISTERS, bhi, last)) return false;
    if (bhi.Words[MHI_BHI_WORD_EXECENV] != bootLoader) {
        last = "boot host interface in " + ExecEnvName(bhi.Words[MHI_BHI_WORD_EXECENV]);
        return false;
    }
    return true;
}

}  // namespace

std::optional<BootImage> LoadBootImage(const std::string& path, std::string& error) {
    if (path.empty()) return BootImage{GeneratedImage(), "generated"};
    std::ifstream file(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof()) bytes.clear();
    if (bytes.empty()) {
        error = "boot image " + path + (file.is_open() ? " is empty or unreadable" : " cannot be opened");
        return std::nullopt;
    }
    return BootImage{std::move(bytes), path};
}

namespace {

// Before the image goes again: the modem may have taken the last one after
// all (sent just as the boot loader failed, it reached the loader the host's
// recovery brought back) and moved on to `target`, or be about to (`waitMs`).
// True when it has.
bool MovedOnMeanwhile(ControlDevice& device, std::uint32_t target, std::int64_t waitMs,
                      const std::function<void(const std::string&)>& say, DownloadResult& result) {
    ULONG ee = 0;
    std::string error;
    for (const std::int64_t end = NowMs() + waitMs;; SleepMs(kPollMs)) {
        if (!device.Read(IOCTL_MHI_GET_EXEC_ENV, ee, error)) return false;
        if (ee == target) break;
        if (NowMs() >= end) return false;
    }
    result.path.push_back(ee);
    result.error.clear();
    say("modem moved on to " + ExecEnvName(ee) + " with the image sent before");
    return true;
}

// Waits for the boot loader and sends the image; false (with the error) when
// it did not come or refused the image. Sending again (`again`, to reach
// `target`): false without an error when the modem moved on meanwhile.
bool SendImage(ControlDevice& device, const BootImage& image, std::uint32_t bootLoader, std::uint32_t target,
               bool again, const std::function<void(const std::string&)>& say, DownloadResult& result) {
    MHI_BHI_REGISTERS bhi{};
    std::string last;
    for (const std::int64_t end = NowMs() + kPatienceMs; !BootLoaderWaiting(device, bootLoader, bhi, last);) {
        if (again && MovedOnMeanwhile(device, target, 0, say, result)) return false;
        if (NowMs() >= end) {
            result.error = "no " + ExecEnvName(bootLoader) + " boot loader waiting within " +
                           std::to_string(kPatienceMs) + " ms (" + last + ")";
            return false;
        }
        SleepMs(kPollMs);
    }
    if (result.path.empty() || result.path.back() != bootLoader) result.path.push_back(bootLoader);
    say(ExecEnvName(bootLoader) + " boot loader waits for an image: BHI version " + std::to_string(bhi.Words[MHI_BHI_WORD_VERSION_MAJOR]) + "." +
        std::to_string(bhi.Words[MHI_BHI_WORD_VERSION_MINOR]) + ", serial " + Hex(bhi.Words[MHI_BHI_WORD_SERIALNU]) +
        "; sending " +
        std::to_string(image.bytes.size()) + " bytes (" + image.origin + ")");

    const std::int64_t started = plat::clock::Uptime();
    DWORD returned = 0;
    if (!device.Control(IOCTL_MHI_DOWNLOAD_IMAGE, image.bytes.data(), static_cast<DWORD>(image.bytes.size()),
                        nullptr, 0, returned, result.error)) {
        if (again) MovedOnMeanwhile(device, target, kPatienceMs, say, result);  // refused: it left the loader
        return false;
    }
    result.downloadMs = static_cast<double>(plat::clock::Uptime() - started) / 10000.0;
    char took[64];
    std::snprintf(took, sizeof took, "image taken in %.1f ms", result.downloadMs);
    say(took);
    return true;
}

// Follows the modem from the boot loader to `target`. False when it is back
// in the boot loader on the way: announced there again, or, after waiting,
// found waiting for an image there (a recovery from a failure in the boot
// loader announces nothing: the host's view stays ERROR). False with the
// error when something else failed.
bool FollowOn(ControlDevice& device, std::uint32_t bootLoader, std::uint32_t target,
              const std::function<void(const std::string&)>& say, DownloadResult& result) {
    for (const std::int64_t end = NowMs() + kPatienceMs; result.path.back() != target;) {
        ULONG ee = 0;
        if (!device.Read(IOCTL_MHI_GET_EXEC_ENV, ee, result.error)) return false;
        if (ee != result.path.back()) {
            result.path.push_back(ee);
            say("modem moved on to " + ExecEnvName(ee));
            if (ee == bootLoader) return false;
        } else if (NowMs() >= end) {
            MHI_BHI_REGISTERS bhi{};
            std::string last;
            if (ee == bootLoader || (ee == MHI_EE_ERROR && BootLoaderWaiting(device, bootLoader, bhi, last)))
                return false;
            result.error = "modem still in " + ExecEnvName(ee) + " " + std::to_string(kPatienceMs) +
                           " ms after the image, expected " + ExecEnvName(target);
            return false;
        } else {
            SleepMs(kPollMs);
        }
    }
    return true;
}

}  // namespace

DownloadResult DownloadBootImage(ControlDevice& device, const BootImage& image, std::uint32_t bootLoader,
                                 const std::function<void(const std::string&)>& say) {
    DownloadResult result;
    const std::uint32_t target = bootLoader == MHI_EE_PBL ? MHI_EE_AMSS : MHI_EE_FP;
    for (int attempt = 1;; ++attempt) {
        if (!SendImage(device, image, bootLoader, target, attempt > 1, say, result) ||
            FollowOn(device, bootLoader, target, say, result) || !result.error.empty())
            return result;
        if (attempt == kAttempts) {
            result.error = "modem still in " + ExecEnvName(bootLoader) + " after " + std::to_string(kAttempts) +
                           " images, expected " + ExecEnvName(target);
            return result;
        }
        say("the boot loader waits for the image again");
    }
}

}  // namespace modemhost
