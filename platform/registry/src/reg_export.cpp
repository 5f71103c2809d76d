// The .reg text exporter: what LoadRegText reads back into the same tree.
#include "registry_store.h"

#include <plat/text.h>

#include <cstdio>

namespace plat::registry {
namespace {

constexpr std::size_t kWrapColumn = 76;  // hex data continues on the next line past this

std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A REG_SZ that a quoted string reproduces byte for byte: one final NUL,
// no line breaks, valid UTF-16.
std::optional<std::string> QuotableText(const Value& v) {
    const std::optional<std::u16string> s = v.AsString();
    if (v.type != Type::Sz || !s || v.data.size() != (s->size() + 1) * 2) return std::nullopt;
    if (s->find_first_of(u"\r\n") != std::u16string::npos) return std::nullopt;
    std::string utf8 = plat::text::ToUtf8(*s);
    if (plat::text::ToUtf16(utf8) != *s) return std::nullopt;
    return utf8;
}

// Comma-separated bytes, wrapped with "\" continuations as the Windows editor does.
void AppendHex(std::string& line, const std::vector<std::uint8_t>& bytes) {
    std::size_t column = line.size();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        line += hex;
        column += 2;
        if (i + 1 == bytes.size()) break;
        line += ',';
        if (++column >= kWrapColumn) {
            line += "\\\n  ";
            column = 2;
        }
    }
}

std::string ValueLine(const std::string& name, const Value& v) {
    std::string line = (name.empty() ? "@" : Quote(name)) + "=";
    if (const auto text = QuotableText(v)) return line + Quote(*text) + "\n";
    if (v.type == Type::Dword && v.data.size() == 4) {
        char dword[16];
        std::snprintf(dword, sizeof dword, "dword:%08x", *v.AsDword());
        return line + dword + "\n";
    }
    if (v.type == Type::Binary) {
        line += "hex:";
    } else {
        char prefix[20];
        std::snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<unsigned>(v.type));
        line += prefix;
    }
    AppendHex(line, v.data);
    return line + "\n";
}

}  // namespace

std::string ExportRegText(const std::string& keyPath) {
    std::string out = "Windows Registry Editor Version 5.00\n";
    std::string why;
    const auto path = detail::ParseKeyPath(keyPath, &why);
    if (!path) {
        detail::Warn("ExportRegText: " + why);
        return out;
    }
    detail::Walk(*path, [&out](const std::string& keyText, const detail::Key& key) {
        out += "\n[" + keyText + "]\n";
        for (const auto& [name, value] : key.values) out += ValueLine(name, value);
    });
    return out;
}

}  // namespace plat::registry
