// The .reg text loader: parses every line into changes first, so a file with
// an error changes nothing, then applies them under one lock.
#include "registry_store.h"

#include <plat/text.h>

#include <strings.h>
#include <cctype>
#include <fstream>
#include <iterator>

namespace plat::registry {
namespace {

using detail::Change;
using detail::KeyPath;

// Turns .reg text into a list of changes and hands the list over for applying only when the whole
// text has parsed. Text is first decoded to UTF-8 and split into views of its lines; the parser
// then checks the header, joins continued value lines and parses each key or value line into one
// change. Value lines belong to the latest created key, which the parser remembers between lines.
// Helpers report bad input by throwing, and the parser turns that into an error text with the line
// number. The views point into the decoded text, which must outlive the parser.
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";

// A parse failure; carries the reason, the line is added by the caller.
struct ParseError {
    std::string why;
};

std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    return s;
}

std::string_view Trim(std::string_view s) {
    s = TrimLeft(s);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    // The size check comes first because a view has no terminating NUL to stop the comparison.
    return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// UTF-16LE files (as the Windows editor writes them) become UTF-8; a UTF-8 mark is dropped.
std::string Decode(const std::string& text) {
    if (text.size() >= 2 && text[0] == '\xFF' && text[1] == '\xFE') {
        std::u16string units;
        // Starts past the two mark bytes and pairs low byte with high byte, so 41 00 becomes
        // U+0041; an odd last byte is ignored.
        for (std::size_t i = 2; i + 1 < text.size(); i += 2)
            units += static_cast<char16_t>(static_cast<unsigned char>(text[i]) |
                                           (static_cast<unsigned char>(text[i + 1]) << 8));
        return plat::text::ToUtf8(units);
    }
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) return text.substr(3);
    return text;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        // Without a further newline, find returns npos and the minimum makes the rest of the text
        // the last line. A newline at the very end adds no empty line.
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

// A trailing backslash outside any quoted string continues the line.
bool Continues(std::string_view line) {
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Inside quotes a backslash hides the next character, so an escaped quote does not end the
        // string. A line that ends inside an open quote is not continued, and ParseQuoted then
        // rejects it.
        if (quoted && line[i] == '\\')
            ++i;
        else if (line[i] == '"')
            quoted = !quoted;
    }
    return !quoted && !line.empty() && line.back() == '\\';
}

// A quoted string at s[0] with the escapes \\ and \"; advances s past it.
std::string ParseQuoted(std::string_view& s) {
    std::string out;
    // Index 0 is the opening quote. Bytes of multi-byte UTF-8 characters are all 0x80 or above, so
    // none can be mistaken for a quote or a backslash.
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] == '"') {
            s.remove_prefix(i + 1);
            return out;
        }
        if (s[i] == '\\') {
            if (++i == s.size() || (s[i] != '\\' && s[i] != '"'))
                throw ParseError{"only \\\\ and \\\" may follow a backslash in a quoted string"};
        }
        out += s[i];
    }
    throw ParseError{"unterminated quoted string"};
}

std::uint32_t ParseHexNumber(std::string_view s, const char* what) {
    // Eight digits are the most that fit in 32 bits, so the shifts below cannot lose any; for
    // example "1f" gives 1, then 1 * 16 + 15 = 31.
    if (s.empty() || s.size() > 8) throw ParseError{std::string(what) + " needs 1 to 8 hex digits"};
    std::uint32_t v = 0;
    for (const char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw ParseError{std::string(what) + " '" + std::string(s) + "' has a non-hex digit"};
        v = (v << 4) | static_cast<std::uint32_t>(
                           std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    return v;
}

std::vector<std::uint8_t> ParseBytes(std::string_view s) {
    std::vector<std::uint8_t> bytes;
    // No bytes at all is valid and gives an empty value. Once there is any text, every item must
    // be present, so "01," fails on the empty item after the comma.
    if (Trim(s).empty()) return bytes;
    while (true) {
        const std::size_t comma = s.find(',');
        const std::string_view item = Trim(s.substr(0, comma));
        if (item.empty() || item.size() > 2)
            throw ParseError{"hex bytes must be 1 or 2 hex digits separated by commas"};
        bytes.push_back(static_cast<std::uint8_t>(ParseHexNumber(item, "a hex byte")));
        if (comma == std::string_view::npos) return bytes;
        s.remove_prefix(comma + 1);
    }
}

// The older format keeps hex(1)/(2)/(7) strings as 8-bit characters.
std::vector<std::uint8_t> Widen(const std::vector<std::uint8_t>& narrow) {
    std::vector<std::uint8_t> wide;
    for (const std::uint8_t b : narrow) {
        // Each character becomes a little-endian UTF-16 unit with a zero high byte: 41 42 turns
        // into 41 00 42 00.
        wide.push_back(b);
        wide.push_back(0);
    }
    return wide;
}

void ExpectEnd(std::string_view rest) {
    if (!Trim(rest).empty()) throw ParseError{"unexpected text after the value: '" + std::string(Trim(rest)) + "'"};
}

// The data after '=': null means "delete the value".
std::optional<Value> ParseData(std::string_view s, bool regedit4) {
    s = Trim(s);
    // Only a bare dash deletes; a quoted "-" goes on to the next branch and is stored as text.
    if (s == "-") return std::nullopt;
    if (!s.empty() && s.front() == '"') {
        // ParseQuoted moves s past the closing quote, so ExpectEnd sees only what follows, and
        // even a trailing ';' comment is an error.
        const std::string text = ParseQuoted(s);
        ExpectEnd(s);
        return Value::String(plat::text::ToUtf16(text));
    }
    if (StartsWithNoCase(s, "dword:")) return Value::Dword(ParseHexNumber(Trim(s.substr(6)), "dword"));
    if (StartsWithNoCase(s, "hex:")) return Value::BinaryData(ParseBytes(s.substr(4)));
    if (StartsWithNoCase(s, "hex(")) {
        const std::size_t close = s.find("):");
        if (close == std::string_view::npos) throw ParseError{"hex(type) must be followed by ':'"};
        // For "hex(b):" the text between the parentheses is "b", giving 11, which is Qword.
        // Numbers without an enumerator are kept as they are, and the byte count is not checked
        // against the type.
        const auto type = static_cast<Type>(ParseHexNumber(s.substr(4, close - 4), "the hex(type) number"));
        std::vector<std::uint8_t> bytes = ParseBytes(s.substr(close + 2));
        const bool text = type == Type::Sz || type == Type::ExpandSz || type == Type::MultiSz;
        return Value{type, regedit4 && text ? Widen(bytes) : std::move(bytes)};
    }
    throw ParseError{"unrecognised value data (expected \"text\", dword:, hex:, hex(n): or -)"};
}

class Parser {
public:
    explicit Parser(std::string_view text) : lines_(SplitLines(text)) {}

    // Empty on success; otherwise "line N: why".
    std::string Run(std::vector<Change>& changes) {
        // On failure `changes` may already hold entries from earlier lines, so the caller must
        // discard it.
        try {
            ParseHeader();
            while (NextLogicalLine()) ParseLine(changes);
            return {};
        } catch (const ParseError& e) {
            return "line " + std::to_string(lineNo_) + ": " + e.why;
        }
    }

private:
    void ParseHeader() {
        while (next_ < lines_.size() && Trim(lines_[next_]).empty()) ++next_;
        lineNo_ = next_ + 1;
        const std::string_view first = next_ < lines_.size() ? Trim(lines_[next_++]) : std::string_view{};
        if (first == kHeader4)
            regedit4_ = true;
        else if (first != kHeader5)
            throw ParseError{"expected the header \"" + std::string(kHeader5) + "\" or \"" + std::string(kHeader4) +
                             "\""};
    }

    // Joins continuation lines; lineNo_ names the first of them.
    bool NextLogicalLine() {
        if (next_ >= lines_.size()) return false;
        lineNo_ = next_ + 1;
        line_ = Trim(lines_[next_++]);
        // Only value lines are joined, so a comment or key line that ends in a backslash does not
        // swallow the line after it.
        const bool valueLine = !line_.empty() && (line_.front() == '"' || line_.front() == '@');
        while (valueLine && Continues(line_) && next_ < lines_.size()) {
            // Drops the backslash and the next line's indentation: "hex:01,\" followed by "  02"
            // becomes "hex:01,02". The joined text is then tested again for a further
            // continuation.
            line_.pop_back();
            line_ += Trim(lines_[next_++]);
        }
        return true;
    }

    void ParseLine(std::vector<Change>& changes) {
        if (line_.empty() || line_.front() == ';') return;
        if (line_.front() == '[') return ParseKeyLine(changes);
        if (line_.front() == '"' || line_.front() == '@') return ParseValueLine(changes);
        throw ParseError{"expected [key], a value line or a ';' comment"};
    }

    void ParseKeyLine(std::vector<Change>& changes) {
        // This also rejects a lone "[", so the line has at least two characters and the size minus
        // 2 below cannot wrap around.
        if (line_.back() != ']') throw ParseError{"a key line must end with ']'"};
        std::string_view inner(line_.data() + 1, line_.size() - 2);
        const bool remove = !inner.empty() && inner.front() == '-';
        if (remove) inner.remove_prefix(1);
        std::string why;
        auto path = detail::ParseKeyPath(inner, &why);
        if (!path) throw ParseError{why};
        if (remove && path->IsRoot()) throw ParseError{"a root key cannot be deleted"};
        changes.push_back({remove ? Change::Kind::DeleteKey : Change::Kind::CreateKey, *path, {}, {}});
        // The path was copied into the change above, so it can be moved here. After a deletion
        // there is no current key, and a value line directly below is an error.
        current_ = remove ? std::nullopt : std::move(path);
    }

    void ParseValueLine(std::vector<Change>& changes) {
        if (!current_) throw ParseError{"a value line needs a [key] line before it"};
        std::string_view s = line_;
        std::string name;
        // '@' names the key's default value, which is stored under the empty name.
        if (s.front() == '@')
            s.remove_prefix(1);
        else
            name = ParseQuoted(s);
        s = TrimLeft(s);
        if (s.empty() || s.front() != '=') throw ParseError{"expected '=' after the value name"};
        const std::optional<Value> value = ParseData(s.substr(1), regedit4_);
        changes.push_back(
            {value ? Change::Kind::SetValue : Change::Kind::DeleteValue, *current_, name, value.value_or(Value{})});
    }

    std::vector<std::string_view> lines_;
    std::size_t next_ = 0;
    // The 1-based number of the logical line's first physical line, used in error texts.
    std::size_t lineNo_ = 1;
    std::string line_;
    bool regedit4_ = false;
    std::optional<KeyPath> current_;
};

}  // namespace

std::string LoadRegText(const std::string& text) {
    // Kept in a named variable because the parser's line views point into it.
    const std::string utf8 = Decode(text);
    std::vector<Change> changes;
    const std::string error = Parser(utf8).Run(changes);
    if (!error.empty()) {
        detail::Warn("LoadRegText: " + error + "; nothing applied");
        return error;
    }
    detail::Apply(changes);
    return {};
}

std::string LoadRegFile(const std::string& path) {
    // Binary mode hands the bytes over unchanged, which Decode needs for the byte-order mark and
    // UTF-16 text.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        detail::Warn("LoadRegFile: cannot read " + path);
        return path + ": cannot read the file";
    }
    const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::string error = LoadRegText(content);
    return error.empty() ? error : path + ": " + error;
}

}  // namespace plat::registry
