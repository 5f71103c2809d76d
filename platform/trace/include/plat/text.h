// UTF-16 (WCHAR, registry strings) <-> UTF-8 (trace lines, .reg text, paths).
// Malformed input never fails: lone surrogates and invalid bytes become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace plat::text {

std::string ToUtf8(std::u16string_view s);
std::u16string ToUtf16(std::string_view s);

}  // namespace plat::text
