// Reading the machine configuration's numbered keys ("UserDevice0",
// "Interface3", ...).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sim::detail {

// N of a key named <prefix><N>; nullopt for any other name.
std::optional<unsigned> KeyNumber(const std::string& keyName, std::string_view prefix);

}  // namespace sim::detail
