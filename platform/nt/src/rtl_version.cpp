// The OS version the stand-in reports: Windows 10.0, build 22631 by default.
#include "diag.h"

#include <nt/ntddk.h>
#include <plat/os_version.h>

#include <mutex>

// Keeps one process-wide version triple that SetVersion replaces and RtlGetVersion reports, with
// versionLock guarding each access. The size check matters because callers state the structure
// size and RtlGetVersion accepts only an exact match.
static_assert(sizeof(RTL_OSVERSIONINFOW) == 276);

namespace {

struct Version {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t build;
};
constexpr Version kDefault = {10, 0, 22631};
std::mutex versionLock;
Version reported = kDefault;

}  // namespace

namespace plat::os {

void SetVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
    std::lock_guard lock(versionLock);
    reported = {major, minor, build};
}
// Must not hold versionLock itself: SetVersion takes it, and a std::mutex cannot be locked twice
// by one thread.
void ResetVersion() { SetVersion(kDefault.major, kDefault.minor, kDefault.build); }

}  // namespace plat::os

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW info) {
    if (!info || info->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOW)) {
        plat::nt::Note("RtlGetVersion: size field %lu, expected %zu",
                       info ? static_cast<unsigned long>(info->dwOSVersionInfoSize) : 0UL, sizeof(RTL_OSVERSIONINFOW));
        return STATUS_INVALID_PARAMETER;
    }
    Version version;
    {
        // Copying all three numbers under the lock prevents a mix of old and new values when
        // SetVersion runs at the same time.
        std::lock_guard lock(versionLock);
        version = reported;
    }
    info->dwMajorVersion = version.major;
    info->dwMinorVersion = version.minor;
    info->dwBuildNumber = version.build;
    info->dwPlatformId = 2;  // VER_PLATFORM_WIN32_NT
    info->szCSDVersion[0] = 0;
    return STATUS_SUCCESS;
}
