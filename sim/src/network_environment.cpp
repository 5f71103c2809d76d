/*
 * Reads the simulated network interfaces from numbered registry subkeys, in number order, and
 * appends them to the caller's list. An interface needs a type, a hardware address and a nonzero
 * index; without them it is left out and noted in the returned text, and the rest are still read.
 * Other values fall back to defaults.
 */
#include <sim/network_environment.h>

#include "config_keys.h"
#include "sim_trace.h"

#include <plat/registry.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace sim {
namespace {

constexpr std::string_view kNetworkKey = "HKEY_LOCAL_MACHINE\\SIMULATION\\Network";
constexpr std::string_view kPrefix = "Interface";

// "02-1A-2B-3C-4D-5E" (or with colons): six hexadecimal bytes.
std::optional<std::vector<std::uint8_t>> ParseMac(const std::u16string& text) {
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        // Refuses a seventh byte and a lone last digit: in 02-1 the second byte starts at 3, and 3
        // + 2 is past the length of 4.
        if (out.size() == 6 || i + 2 > text.size()) return std::nullopt;
        unsigned byte = 0;
        for (std::size_t k = i; k < i + 2; ++k) {
            const char16_t c = text[k];
            const int digit = c >= u'0' && c <= u'9' ? c - u'0'
                              : c >= u'a' && c <= u'f' ? c - u'a' + 10
                              : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                                       : -1;
            if (digit < 0) return std::nullopt;
            byte = byte * 16 + static_cast<unsigned>(digit);
        }
        out.push_back(static_cast<std::uint8_t>(byte));
        i += 2;
        // A separator is required between bytes, so 021A is refused, but the two kinds may be
        // mixed.
        if (i < text.size() && text[i] != u'-' && text[i] != u':') return std::nullopt;
        if (i < text.size()) ++i;
    }
    // Too few bytes fail here, empty text included, which is how a missing MacAddress is caught.
    if (out.size() != 6) return std::nullopt;
    return out;
}

std::u16string Text(const std::string& key, const char* name) {
    const auto value = plat::registry::GetValue(key, name);
    const auto text = value ? value->AsString() : std::nullopt;
    return text ? *text : std::u16string{};
}

std::optional<std::uint32_t> Dword(const std::string& key, const char* name) {
    const auto value = plat::registry::GetValue(key, name);
    return value ? value->AsDword() : std::nullopt;
}

}  // namespace

std::string ReadNetworkInterfaces(std::vector<plat::network::Interface>& out) {
    const std::string root(kNetworkKey);
    std::vector<std::pair<unsigned, std::string>> keys;
    for (const auto& name : plat::registry::SubKeys(root))
        if (auto n = detail::KeyNumber(name, kPrefix)) keys.emplace_back(*n, name);
    // Ordered by number, so Interface2 precedes Interface10.
    std::sort(keys.begin(), keys.end());
    std::string problems;
    for (const auto& [n, name] : keys) {
        const std::string key = root + "\\" + name;
        plat::network::Interface i;
        // Interface0 gets index 1 by default, since 0 is refused below.
        i.index = Dword(key, "Index").value_or(n + 1);
        const auto type = Dword(key, "IfType");
        const auto mac = ParseMac(Text(key, "MacAddress"));
        // The type is held to 16 bits because it is narrowed to that size afterwards.
        if (i.index == 0 || !type || *type > 0xFFFF || !mac) {
            problems += key + ": needs IfType (dword), MacAddress (six bytes) and a nonzero Index\n";
            continue;
        }
        i.ifType = static_cast<std::uint16_t>(*type);
        i.physicalMedium = Dword(key, "PhysicalMedium").value_or(0);
        i.physicalAddress = *mac;
        i.alias = Text(key, "Alias");
        i.description = Text(key, "Description");
        i.connected = Dword(key, "Connected").value_or(1) != 0;
        out.push_back(std::move(i));
    }
    if (!problems.empty()) detail::Trace(TRACE_LEVEL_ERROR, "network configuration: %s", problems.c_str());
    return problems;
}

}  // namespace sim
