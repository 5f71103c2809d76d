// Typed registry values over their raw little-endian bytes.
#include <plat/registry.h>

#include <algorithm>

namespace plat::registry {
namespace {

// Lowest byte first: 0x11223344 in 4 bytes gives 44 33 22 11. bytes must not exceed 8, or the
// shift would be wider than v.
std::vector<std::uint8_t> LittleEndian(std::uint64_t v, std::size_t bytes) {
    std::vector<std::uint8_t> out(bytes);
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

// Goes from the last byte to the first so that data[0] ends up lowest. The length isn't checked
// here; AsDword and AsQword do that first.
std::uint64_t ReadLittleEndian(const std::vector<std::uint8_t>& data) {
    std::uint64_t v = 0;
    for (std::size_t i = data.size(); i-- > 0;) v = (v << 8) | data[i];
    return v;
}

// The terminating NUL is written even for an empty string, which therefore takes two bytes.
void AppendUtf16Le(std::vector<std::uint8_t>& out, const std::u16string& s) {
    for (const char16_t u : s) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}

std::u16string Utf16Units(const std::vector<std::uint8_t>& data) {
    std::u16string units;
    // The i + 1 bound drops an odd last byte instead of reading past the end.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    return units;
}

Value Text(Type type, const std::u16string& s) {
    Value v{type, {}};
    AppendUtf16Le(v.data, s);
    return v;
}

}  // namespace

Value Value::Dword(std::uint32_t v) { return {Type::Dword, LittleEndian(v, 4)}; }
Value Value::Qword(std::uint64_t v) { return {Type::Qword, LittleEndian(v, 8)}; }
Value Value::String(const std::u16string& s) { return Text(Type::Sz, s); }
Value Value::ExpandString(const std::u16string& s) { return Text(Type::ExpandSz, s); }
Value Value::BinaryData(std::vector<std::uint8_t> bytes) { return {Type::Binary, std::move(bytes)}; }

// Each string NUL-terminated, then one more NUL ends the list.
Value Value::MultiString(const std::vector<std::u16string>& s) {
    Value v{Type::MultiSz, {}};
    // {"a", "bc"} becomes 61 00 00 00 62 00 63 00 00 00, and the closing NUL adds 00 00. An empty
    // list is just that closing NUL.
    for (const std::u16string& one : s) AppendUtf16Le(v.data, one);
    v.data.push_back(0);
    v.data.push_back(0);
    return v;
}

std::optional<std::uint32_t> Value::AsDword() const {
    // Decided by size and not by type, so four bytes of binary data also read as a number.
    if (data.size() != 4) return std::nullopt;
    return static_cast<std::uint32_t>(ReadLittleEndian(data));
}

std::optional<std::uint64_t> Value::AsQword() const {
    if (data.size() != 8) return std::nullopt;
    return ReadLittleEndian(data);
}

std::optional<std::u16string> Value::AsString() const {
    if (type != Type::Sz && type != Type::ExpandSz) return std::nullopt;
    std::u16string s = Utf16Units(data);
    // Cuts at the first NUL. Without one, find gives npos and substr keeps the whole text, so
    // unterminated data still reads.
    return s.substr(0, s.find(u'\0'));
}

// Stops at the empty string that ends the list (or at the end of the data).
std::optional<std::vector<std::u16string>> Value::AsMultiString() const {
    if (type != Type::MultiSz) return std::nullopt;
    const std::u16string units = Utf16Units(data);
    std::vector<std::u16string> out;
    for (std::size_t at = 0; at < units.size();) {
        // A last string without a NUL runs to the end of the data; at then moves past size() and
        // the loop ends.
        const std::size_t end = std::min(units.find(u'\0', at), units.size());
        if (end == at) break;
        out.push_back(units.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

}  // namespace plat::registry
