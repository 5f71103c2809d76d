/*
 * Reads the decimal number that must make up the whole rest of a key name after its prefix.
 */
#include "config_keys.h"

#include <charconv>

namespace sim::detail {

std::optional<unsigned> KeyNumber(const std::string& keyName, std::string_view prefix) {
    if (keyName.size() <= prefix.size() || keyName.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    unsigned n = 0;
    const char* end = keyName.data() + keyName.size();
    const auto [ptr, ec] = std::from_chars(keyName.data() + prefix.size(), end, n);
    // With the prefix "Interface", "Interface3x" stops early and "Interface99999999999" overflows.
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return n;
}

}  // namespace sim::detail
