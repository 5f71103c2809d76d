// The OS version the stand-in reports: Windows 10.0, build 22631.
#include "diag.h"

#include <nt/ntddk.h>

static_assert(sizeof(RTL_OSVERSIONINFOW) == 276);

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW info) {
    if (!info || info->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOW)) {
        plat::nt::Note("RtlGetVersion: size field %lu, expected %zu",
                       info ? static_cast<unsigned long>(info->dwOSVersionInfoSize) : 0UL, sizeof(RTL_OSVERSIONINFOW));
        return STATUS_INVALID_PARAMETER;
    }
    info->dwMajorVersion = 10;
    info->dwMinorVersion = 0;
    info->dwBuildNumber = 22631;
    info->dwPlatformId = 2;  // VER_PLATFORM_WIN32_NT
    info->szCSDVersion[0] = 0;
    return STATUS_SUCCESS;
}
