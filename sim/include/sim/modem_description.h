// What a plugged modem looks like on the PCIe bus, and how the machine's
// configuration describes it: one key HKLM\SIMULATION\Modem<N> per modem.
#pragma once

#include <plat/registry.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// A made-up vendor id for the simulated modem (no real vendor's).
constexpr std::uint16_t kModemVendorId = 0x1FA5;
constexpr std::uint16_t kDefaultDeviceId = 0x0308;
constexpr std::uint32_t kDefaultSubsystemId = 0x00011FA5;  // subsystem id << 16 | subsystem vendor id
constexpr std::uint8_t kDefaultRevision = 0x01;
constexpr unsigned kDefaultMsiMessages = 8;
constexpr unsigned kMaxMsiMessages = 32;
// Room for the MHI registers, 128 channel doorbells, the event-ring doorbells
// and the boot host interface block.
constexpr std::uint64_t kDefaultBarSize = 0x2000;
constexpr std::uint64_t kMinBarSize = 0x1000;
constexpr std::uint64_t kMaxBarSize = 0x1000000;

// Where the modem waits after the host first brings it to M0: nowhere (it
// boots on to mission mode), in its primary boot loader, or in emergency
// download; a held modem moves on only when the host downloads an image.
enum class BootHold : std::uint8_t { None, Pbl, Edl };

// Faults the configuration schedules on a modem (its "Faults" subkey),
// platform milliseconds from plug. Unset: not scheduled.
struct ModemFaultPlan {
    enum class SysErrReport : std::uint8_t { Event, Status };  // a state-change event, or MHISTATUS only
    std::optional<std::uint32_t> sysErrAtMs;                // SYS_ERR at this time
    std::optional<std::uint8_t> sysErrInEnvironment;        // SYS_ERR once the modem entered this environment,
    std::uint32_t sysErrAfterMs = 0;                        //   this long after
    SysErrReport sysErrReport = SysErrReport::Event;
    std::optional<std::uint32_t> linkDownAtMs;              // the PCIe link goes down,
    std::uint32_t linkDownForMs = 0;                        //   and comes back this long after (0: never);
    std::optional<std::uint8_t> linkDownInEnvironment;      //   linkDownAtMs counted from the first run there
    bool ignoreReset = false;                               // resets never acknowledged
    std::optional<std::uint32_t> readyAfterMs;              // READY late
    bool neverReady = false;
    std::optional<std::uint32_t> stallCommandMs;            // the next command's completion held (0: for good),
    std::uint8_t stallCommandType = 0x12;                   //   a command of this type
    std::optional<std::uint8_t> stallCommandChannel;        //   for this channel (unset: any)
    std::optional<std::uint8_t> environmentAfterReset;      // where the modem returns after a reset
    bool refuseM0 = false;
    bool refuseM3 = false;
    bool d3Cold = false;                                    // the modem loses its state in D3
    std::optional<std::uint32_t> bhiOffset;
    // Loopback traffic the main program runs on channels 0/1 while it follows
    // the modem: messages per second (0: none) of trafficBytes each.
    std::uint32_t trafficPerSecond = 0;
    std::uint32_t trafficBytes = 1500;
};

// Where the configuration lives in the registry.
constexpr const char* kSimulationKey = "HKEY_LOCAL_MACHINE\\SIMULATION";

struct ModemDescription {
    std::string name = "Modem";  // the configuration key's name, for traces
    std::uint16_t vendorId = kModemVendorId;
    std::uint16_t deviceId = kDefaultDeviceId;
    std::uint32_t subsystemId = kDefaultSubsystemId;
    std::uint8_t revision = kDefaultRevision;
    unsigned msiMessages = kDefaultMsiMessages;  // 1..32
    std::uint64_t barSize = kDefaultBarSize;     // power of two, kMinBarSize..kMaxBarSize
    bool present = true;                         // plugged when the machine starts
    // Faults from the start: configuration space reads all ones for this long
    // after plug; configuration space reports other ids than the hardware id.
    std::uint32_t configAllOnesAfterPlugMs = 0;
    std::optional<std::uint16_t> configVendorId;
    std::optional<std::uint16_t> configDeviceId;
    // How long the modem stays in its secondary boot loader before mission mode; none: the boot's own time.
    std::optional<std::uint32_t> sblMs;
    BootHold bootHold = BootHold::None;
    ModemFaultPlan faults;
    // Copied into the node's hardware key (Device Parameters) at plug.
    std::vector<std::pair<std::string, plat::registry::Value>> deviceParameters;
};

// Empty when the description is usable, else what is wrong with it.
std::string ValidateModemDescription(const ModemDescription& description);

// The PCI hardware ids, most specific first:
// PCI\VEN_v&DEV_d&SUBSYS_s&REV_r, PCI\VEN_v&DEV_d&SUBSYS_s, PCI\VEN_v&DEV_d&REV_r, PCI\VEN_v&DEV_d.
std::vector<std::u16string> HardwareIds(const ModemDescription& description);

// Reads every HKLM\SIMULATION\Modem<N> key (N ascending) into `out`. Values:
// VendorId, DeviceId, SubsystemId, Revision, MsiMessages, BarSize (dword or
// qword), Present, ConfigAllOnesMs, ConfigVendorId, ConfigDeviceId, SblMs, BootHold
// (string "PBL" or "EDL", any case; absent: no hold); subkey
// "Device Parameters"; subkey "Faults" (values named after the fields of
// ModemFaultPlan: SysErrAtMs, SysErrInEnvironment, SysErrAfterMs,
// SysErrReport "Event" or "Status", LinkDownAtMs, LinkDownForMs, IgnoreReset,
// ReadyAfterMs, NeverReady, StallCommandMs, StallCommandType,
// StallCommandChannel, EnvironmentAfterReset, RefuseM0, RefuseM3, D3Cold,
// BhiOffset, TrafficPerSecond, TrafficBytes). Returns empty,
// or the problems found (one per line); a modem with a problem is left out.
std::string ReadModemDescriptions(std::vector<ModemDescription>& out);

}  // namespace sim
