// Public interface of the MHI bus driver: execution-environment values, the
// MHI_STATUS result codes with their printable names, the execution-environment
// callback object and the control device interface. Kernel clients of the bus
// driver include this header.
#pragma once

#include <nt/wdm.h>

// ------------------------------------------------------------ MHI_STATUS
// Result of the bus driver's MHI operations and of its bus-interface slots.
enum MHI_STATUS : LONG {
    MHI_STATUS_SUCCESS = 0,
    MHI_STATUS_ERROR = 1,
    MHI_STATUS_DEV_NOT_FOUND = 2,
    MHI_STATUS_RING_FULL = 3,
    MHI_STATUS_RING_EMPTY = 4,
    MHI_STATUS_ALLOC_ERROR = 5,
    MHI_STATUS_OBJ_BUSY = 6,
    MHI_STATUS_DEVICE_NOT_READY = 7,
    MHI_STATUS_INACTIVE = 8,
    MHI_STATUS_INVALID_CHAN = 9,
    MHI_STATUS_CHAN_CMD_PENDING = 10,
    MHI_HW_CHAN_XFER_ERROR = 11,
    MHI_STATUS_XFERS_CANCELLED = static_cast<LONG>(0xC0000120),
    MHI_STATUS_LINK_DOWN = -1,
};

struct MHI_STATUS_NAME {
    LONG Value;
    PCSTR Name;
};
inline constexpr MHI_STATUS_NAME MhiStatusNames[] = {
    {MHI_STATUS_SUCCESS, "MHI_STATUS_SUCCESS"},
    {MHI_STATUS_ERROR, "MHI_STATUS_ERROR"},
    {MHI_STATUS_DEV_NOT_FOUND, "MHI_STATUS_DEV_NOT_FOUND"},
    {MHI_STATUS_RING_FULL, "MHI_STATUS_RING_FULL"},
    {MHI_STATUS_RING_EMPTY, "MHI_STATUS_RING_EMPTY"},
    {MHI_STATUS_ALLOC_ERROR, "MHI_STATUS_ALLOC_ERROR"},
    {MHI_STATUS_OBJ_BUSY, "MHI_STATUS_OBJ_BUSY"},
    {MHI_STATUS_DEVICE_NOT_READY, "MHI_STATUS_DEVICE_NOT_READY"},
    {MHI_STATUS_INACTIVE, "MHI_STATUS_INACTIVE"},
    {MHI_STATUS_INVALID_CHAN, "MHI_STATUS_INVALID_CHAN"},
    {MHI_STATUS_CHAN_CMD_PENDING, "MHI_STATUS_CHAN_CMD_PENDING"},
    {MHI_HW_CHAN_XFER_ERROR, "MHI_HW_CHAN_XFER_ERROR"},
    {MHI_STATUS_XFERS_CANCELLED, "MHI_STATUS_XFERS_CANCELLED"},
    {MHI_STATUS_LINK_DOWN, "MHI_STATUS_LINK_DOWN"},
};

// The printable name of a result; unknown values print as "MHI_STATUS_OUT_OF_BOUND".
inline constexpr PCSTR MhiStatusName(LONG status) {
    for (const MHI_STATUS_NAME& entry : MhiStatusNames)
        if (entry.Value == status) return entry.Name;
    return "MHI_STATUS_OUT_OF_BOUND";
}

// --------------------------------------------------------------- MHI_EE
// The modem's execution environment, as announced to clients.
enum MHI_EE : ULONG {
    MHI_EE_PBL = 0,   // primary boot loader
    MHI_EE_SBL = 1,   // secondary boot loader
    MHI_EE_AMSS = 2,  // mission mode
    MHI_EE_RDDM = 3,  // RAM dump
    MHI_EE_WFW = 4,
    MHI_EE_PT = 5,
    MHI_EE_EDL = 6,   // emergency download
    MHI_EE_FP = 7,    // flash programmer
    MHI_EE_UEFI = 8,
    MHI_EE_ERROR = 255,
};

// The printable name of an environment; unknown values print as "MHI_EE_OUT_OF_BOUND".
inline constexpr PCSTR MhiExecEnvName(ULONG ee) {
    constexpr PCSTR names[] = {"MHI_EE_PBL", "MHI_EE_SBL", "MHI_EE_AMSS", "MHI_EE_RDDM", "MHI_EE_WFW",
                               "MHI_EE_PT",  "MHI_EE_EDL", "MHI_EE_FP",   "MHI_EE_UEFI"};
    if (ee < RTL_NUMBER_OF(names)) return names[ee];
    return ee == MHI_EE_ERROR ? "MHI_EE_ERROR" : "MHI_EE_OUT_OF_BOUND";
}

// ---------------------------------------------------- announcements
// Named callback object on which every execution-environment change is
// announced: Argument1 = the MHI_EE value (pointer-sized), Argument2 = NULL.
// Clients open it with ExCreateCallback (Create = FALSE) and ExRegisterCallback.
#define MHI_EXEC_ENV_CALLBACK_NAME u"\\Callback\\MhiExecEnvNotification"

// ---------------------------------------------------- control device
// Device interface of the bus device's image-download and diagnostic I/O controls.
// {3A4D657C-0A42-4501-9627-BA1B76FFC39D}
inline constexpr GUID GUID_DEVINTERFACE_MHI_CONTROL = {
    0x3A4D657C, 0x0A42, 0x4501, {0x96, 0x27, 0xBA, 0x1B, 0x76, 0xFF, 0xC3, 0x9D}};

// ---------------------------------------------------- shared records
// The operating-system version as the bus driver reports it.
struct MHI_OS_VERSION {
    ULONG MajorVersion;
    ULONG MinorVersion;
    ULONG BuildNumber;
    ULONG PlatformId;
};
using PMHI_OS_VERSION = MHI_OS_VERSION*;
