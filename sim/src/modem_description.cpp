/*
 * Builds modem descriptions from registry keys. Each subkey named like a modem with a number is
 * read into a fresh description, fault settings and device parameters included, and then checked
 * as a whole. Numbers are range-checked in 64 bits before they are narrowed. A bad value adds a
 * line to a shared problems string and the reading goes on; its key yields no description, while
 * the other keys still do.
 */
#include <sim/modem_description.h>

#include "sim_trace.h"

#include <plat/text.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace sim {
namespace {

// The width is a minimum, padded with zeros, and never cuts: 0x1F with 4 digits gives 001F, 0xFFFF
// with 1 digit gives FFFF. A 64-bit value needs at most 16 digits, so it fits the buffer with its
// terminator.
std::string HexId(std::uint64_t value, int digits) {
    char text[20];
    std::snprintf(text, sizeof text, "%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

// "Modem<N>" -> N; nullopt for any other key name.
std::optional<unsigned> ModemIndex(const std::string& keyName) {
    constexpr std::string_view prefix = "modem";
    // One to six digits must follow the prefix, which keeps the number at or below 999999, so the
    // sum below cannot overflow.
    if (keyName.size() <= prefix.size() || keyName.size() > prefix.size() + 6) return std::nullopt;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(keyName[i])) != prefix[i]) return std::nullopt;
    unsigned n = 0;
    for (std::size_t i = prefix.size(); i < keyName.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(keyName[i]))) return std::nullopt;
        n = n * 10 + static_cast<unsigned>(keyName[i] - '0');
    }
    return n;
}

// Reads an optional numeric value; false (with a problem noted) when it is
// present but not a number or above `max`.
bool ReadNumber(const std::string& key, const char* name, std::uint64_t max, std::uint64_t& value,
                std::string& problems) {
    auto raw = plat::registry::GetValue(key, name);
    // An absent value is no error: the caller's variable keeps what it held, which is how defaults
    // and not-given markers survive.
    if (!raw) return true;
    std::optional<std::uint64_t> number;
    if (auto d = raw->AsDword()) number = *d;
    else if (auto q = raw->AsQword()) number = *q;
    if (!number || *number > max) {
        problems += key + ": " + name + " is not a number up to 0x" + HexId(max, 1) + "\n";
        return false;
    }
    value = *number;
    return true;
}

// Reads an optional string naming one of `choices` (any case) into `field`;
// false (with a problem noted) when it is present but names none of them.
template <typename T>
bool ReadChoice(const std::string& key, const char* name,
                std::initializer_list<std::pair<const char*, T>> choices, T& field, std::string& problems) {
    auto raw = plat::registry::GetValue(key, name);
    if (!raw) return true;
    std::string text;
    // A value that is not a string leaves the text empty. Characters outside ASCII turn into a
    // question mark, since cutting them to a byte could fake a match: U+0145 would become 0x45,
    // the letter E.
    if (auto s = raw->AsString())
        for (char16_t c : *s) text += static_cast<char>(std::toupper(c < 0x80 ? static_cast<int>(c) : '?'));
    std::string names;
    for (const auto& [choice, value] : choices) {
        std::string upper = choice;
        for (char& c : upper) c = static_cast<char>(std::toupper(c));
        if (text == upper) {
            field = value;
            return true;
        }
        names += std::string(names.empty() ? "" : " or ") + "\"" + choice + "\"";
    }
    problems += key + ": " + name + " must be " + names + "\n";
    return false;
}

// An optional number into an optional field (unchanged when absent).
template <typename T>
bool ReadOptional(const std::string& key, const char* name, std::uint64_t max, std::optional<T>& field,
                  std::string& problems) {
    // Starting one above the limit marks the value as absent, because ReadNumber accepts nothing
    // that high: with max 0xFF, a 0x100 still there afterwards leaves the field alone. The limit
    // must stay below the largest 64-bit number, or the mark would wrap to 0.
    std::uint64_t value = max + 1;
    if (!ReadNumber(key, name, max, value, problems)) return false;
    if (value <= max) field = static_cast<T>(value);
    return true;
}

template <typename T>
bool ReadField(const std::string& key, const char* name, std::uint64_t max, T& field, std::string& problems) {
    std::optional<std::uint64_t> value;
    if (!ReadOptional(key, name, max, value, problems)) return false;
    if (value) field = static_cast<T>(*value);
    return true;
}

// Fills the plan in place, so a failure can leave it half updated; ReadDescription then drops the
// whole description. Joining with &= rather than && lets later values be read and reported after a
// bad one.
bool ReadFaultPlan(const std::string& key, ModemFaultPlan& f, std::string& problems) {
    constexpr std::uint64_t kMs = 0xFFFFFFFF;
    bool ok = ReadOptional(key, "SysErrAtMs", kMs, f.sysErrAtMs, problems);
    ok &= ReadOptional(key, "SysErrInEnvironment", 0xFF, f.sysErrInEnvironment, problems);
    ok &= ReadField(key, "SysErrAfterMs", kMs, f.sysErrAfterMs, problems);
    ok &= ReadChoice(key, "SysErrReport",
                     {{"Event", ModemFaultPlan::SysErrReport::Event}, {"Status", ModemFaultPlan::SysErrReport::Status}},
                     f.sysErrReport, problems);
    ok &= ReadOptional(key, "LinkDownAtMs", kMs, f.linkDownAtMs, problems);
    ok &= ReadField(key, "LinkDownForMs", kMs, f.linkDownForMs, problems);
    ok &= ReadOptional(key, "LinkDownInEnvironment", 0xFF, f.linkDownInEnvironment, problems);
    ok &= ReadField(key, "IgnoreReset", 1, f.ignoreReset, problems);
    ok &= ReadOptional(key, "ReadyAfterMs", kMs, f.readyAfterMs, problems);
    ok &= ReadField(key, "NeverReady", 1, f.neverReady, problems);
    ok &= ReadOptional(key, "StallCommandMs", kMs, f.stallCommandMs, problems);
    ok &= ReadField(key, "StallCommandType", 0xFF, f.stallCommandType, problems);
    ok &= ReadOptional(key, "StallCommandChannel", 0xFF, f.stallCommandChannel, problems);
    ok &= ReadOptional(key, "EnvironmentAfterReset", 0xFF, f.environmentAfterReset, problems);
    ok &= ReadField(key, "RefuseM0", 1, f.refuseM0, problems);
    ok &= ReadField(key, "RefuseM3", 1, f.refuseM3, problems);
    ok &= ReadField(key, "D3Cold", 1, f.d3Cold, problems);
    ok &= ReadOptional(key, "BhiOffset", kMs, f.bhiOffset, problems);
    ok &= ReadField(key, "TrafficPerSecond", 100000, f.trafficPerSecond, problems);
    ok &= ReadField(key, "TrafficBytes", 65535, f.trafficBytes, problems);
    // ReadField checks only the upper limit, so 0 gets through it and is turned away here.
    if (ok && f.trafficBytes == 0) {
        problems += key + ": TrafficBytes must not be 0\n";
        ok = false;
    }
    return ok;
}

bool ReadDescription(const std::string& key, const std::string& name, ModemDescription& d, std::string& problems) {
    d.name = name;
    std::uint64_t vendor = d.vendorId, device = d.deviceId, subsystem = d.subsystemId, revision = d.revision;
    std::uint64_t msi = d.msiMessages, bar = d.barSize, present = 1, allOnes = 0;
    std::uint64_t configVendor = 0x10000, configDevice = 0x10000;  // above 16 bits: not given
    std::uint64_t sbl = 0x100000000;                                // above 32 bits: not given
    bool ok = ReadNumber(key, "VendorId", 0xFFFF, vendor, problems);
    ok &= ReadNumber(key, "DeviceId", 0xFFFF, device, problems);
    ok &= ReadNumber(key, "SubsystemId", 0xFFFFFFFF, subsystem, problems);
    ok &= ReadNumber(key, "Revision", 0xFF, revision, problems);
    ok &= ReadNumber(key, "MsiMessages", kMaxMsiMessages, msi, problems);
    ok &= ReadNumber(key, "BarSize", kMaxBarSize, bar, problems);
    ok &= ReadNumber(key, "Present", 1, present, problems);
    ok &= ReadNumber(key, "ConfigAllOnesMs", 0xFFFFFFFF, allOnes, problems);
    ok &= ReadNumber(key, "ConfigVendorId", 0xFFFF, configVendor, problems);
    ok &= ReadNumber(key, "ConfigDeviceId", 0xFFFF, configDevice, problems);
    ok &= ReadNumber(key, "SblMs", 0xFFFFFFFF, sbl, problems);
    ok &= ReadChoice(key, "BootHold", {{"PBL", BootHold::Pbl}, {"EDL", BootHold::Edl}}, d.bootHold, problems);
    ok &= ReadFaultPlan(key + "\\Faults", d.faults, problems);
    // Past this point the numbers are within their limits, so the casts lose no bits; the
    // not-given markers are tested before theirs.
    if (!ok) return false;

    d.vendorId = static_cast<std::uint16_t>(vendor);
    d.deviceId = static_cast<std::uint16_t>(device);
    d.subsystemId = static_cast<std::uint32_t>(subsystem);
    d.revision = static_cast<std::uint8_t>(revision);
    d.msiMessages = static_cast<unsigned>(msi);
    d.barSize = bar;
    d.present = present != 0;
    d.configAllOnesAfterPlugMs = static_cast<std::uint32_t>(allOnes);
    if (configVendor <= 0xFFFF) d.configVendorId = static_cast<std::uint16_t>(configVendor);
    if (configDevice <= 0xFFFF) d.configDeviceId = static_cast<std::uint16_t>(configDevice);
    if (sbl <= 0xFFFFFFFF) d.sblMs = static_cast<std::uint32_t>(sbl);

    const std::string parameters = key + "\\Device Parameters";
    for (const auto& valueName : plat::registry::ValueNames(parameters))
        if (auto value = plat::registry::GetValue(parameters, valueName))
            d.deviceParameters.emplace_back(valueName, *value);

    // Lower limits and checks across fields wait for the finished description: BarSize 0 passes
    // ReadNumber, and BhiOffset has to be held against BarSize.
    if (auto problem = ValidateModemDescription(d); !problem.empty()) {
        problems += key + ": " + problem + "\n";
        return false;
    }
    return true;
}

}  // namespace

std::string ValidateModemDescription(const ModemDescription& d) {
    if (d.msiMessages < 1 || d.msiMessages > kMaxMsiMessages) return "MsiMessages must be 1..32";
    // ANDing a size with itself minus one clears its lowest set bit, so only a power of two leaves
    // 0: 0x1000 & 0xFFF is 0, but 0x3000 & 0x2FFF is 0x2000 and is refused.
    if (d.barSize < kMinBarSize || d.barSize > kMaxBarSize || (d.barSize & (d.barSize - 1)) != 0)
        return "BarSize must be a power of two from 0x1000 to 0x1000000";
    // The boot host interface block (0x44 bytes) between the MHI registers and the doorbell arrays.
    const std::uint32_t bhi = d.faults.bhiOffset.value_or(0x100);
    // The default 0x100 skips these tests, though it lies below 0x130. A block that starts below
    // 0x1000 must end by 0x400: at 0x3BC it ends exactly there and passes, at 0x3C0 it ends at
    // 0x404 and fails.
    if (bhi != 0x100 && (bhi < 0x130 || bhi % 4 != 0 || (bhi + 0x44 > 0x400 && bhi < 0x1000) || bhi + 0x44 > d.barSize))
        return "BhiOffset must be a multiple of 4 past the MHI registers, clear of the doorbells, inside the BAR";
    return {};
}

// The order runs from most to least specific, as Plug and Play ranks a match on an earlier ID
// higher. IDs are compared as text, so the widths are fixed: device 0x12 appears as DEV_0012.
std::vector<std::u16string> HardwareIds(const ModemDescription& d) {
    const std::string base = "PCI\\VEN_" + HexId(d.vendorId, 4) + "&DEV_" + HexId(d.deviceId, 4);
    const std::string subsys = "&SUBSYS_" + HexId(d.subsystemId, 8);
    const std::string rev = "&REV_" + HexId(d.revision, 2);
    return {plat::text::ToUtf16(base + subsys + rev), plat::text::ToUtf16(base + subsys),
            plat::text::ToUtf16(base + rev), plat::text::ToUtf16(base)};
}

// Appends to the list without clearing it. The returned text is empty when there were no problems,
// and the list gains the good modems either way.
std::string ReadModemDescriptions(std::vector<ModemDescription>& out) {
    std::vector<std::pair<unsigned, std::string>> keys;
    for (const auto& name : plat::registry::SubKeys(kSimulationKey))
        if (auto index = ModemIndex(name)) keys.emplace_back(*index, name);
    // Sorts by number first, so Modem2 comes before Modem10, which plain name order would reverse.
    // Equal numbers, as in Modem1 and Modem01, are both kept and fall back to name order.
    std::sort(keys.begin(), keys.end());

    std::string problems;
    for (const auto& [index, name] : keys) {
        ModemDescription d;
        if (ReadDescription(std::string(kSimulationKey) + "\\" + name, name, d, problems)) out.push_back(std::move(d));
    }
    if (!problems.empty()) detail::Trace(TRACE_LEVEL_ERROR, "modem configuration: %s", problems.c_str());
    return problems;
}

}  // namespace sim
