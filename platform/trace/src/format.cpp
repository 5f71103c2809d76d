// The one formatter behind trace lines, PlatFormat, the safe string routines
// and DbgPrint: printf conversions with Windows length prefixes, plus the
// counted-string, wide-string and %!NAME! trace conversions.
#include "format.h"

#include <plat/text.h>
#include <wpp/trace.h>

#include <strings.h>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace plat::trace {
namespace {

// Caps width and precision: a garbage '*' argument must not allocate gigabytes.
constexpr int kMaxField = 4096;
constexpr char kNull[] = "(null)";

// The prefix decides how wide an integer argument is read and whether text is UTF-16. Wide matters
// only to text; an integer conversion with it falls into the default 32-bit read.
enum class Len { Default, Char, Short, Long32, Long64, Size, LongDouble, Wide };

// One parsed conversion, filled by ParseDirective and then only read. Width is never negative: a
// negative '*' argument becomes the '-' flag plus its absolute value. Both numbers stay at or
// below kMaxField.
struct Directive {
    std::string flags;  // any of "-+ #0" as written
    int width = 0;
    int precision = -1;  // -1: none given
    Len len = Len::Default;
    char conv = 0;

    bool Left() const { return flags.find('-') != std::string::npos; }
    bool WideText() const { return len == Len::Long32 || len == Len::Wide; }
};

// Walks the variable arguments; a class so helpers can share one position.
class Args {
public:
    // Copies the caller's list, so the caller still owns its own and must end it. Helpers take
    // Args by reference; each Next moves the shared position, so arguments must be read in format
    // order.
    explicit Args(va_list ap) { va_copy(ap_, ap); }
    ~Args() { va_end(ap_); }
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    // T must be the type after default promotion: char, short and BOOLEAN arrive as int, and float
    // as double.
    template <typename T>
    T Next() {
        return va_arg(ap_, T);
    }

private:
    va_list ap_;
};

// Appends C library output of any length by formatting twice, first to measure and then into the
// grown string. A zero or negative result appends nothing.
void AppendPrintf(std::string& out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The measuring pass uses up its list, so it runs on a copy and leaves ap fresh for the real
    // pass.
    va_list measure;
    va_copy(measure, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (n > 0) {
        const std::size_t at = out.size();
        // vsnprintf also writes a terminating NUL, so one extra byte is reserved here and trimmed
        // off afterwards.
        out.resize(at + n + 1);
        std::vsnprintf(out.data() + at, n + 1, fmt, ap);
        out.resize(at + n);
    }
    va_end(ap);
}

// Counts every byte except UTF-8 continuation bytes (10xxxxxx), which gives one per character in
// well-formed text.
std::size_t CodePoints(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Pads with spaces to a width measured in code points, not bytes: a two-byte character in width 6
// gets five spaces. The '0' flag has no effect on text, and precision must already have been
// applied by the caller.
void AppendPadded(std::string& out, const Directive& directive, std::string_view text) {
    const std::size_t chars = CodePoints(text);
    const std::size_t pad = static_cast<std::size_t>(directive.width) > chars ? directive.width - chars : 0;
    if (!directive.Left()) out.append(pad, ' ');
    out += text;
    if (directive.Left()) out.append(pad, ' ');
}

// ------------------------------------------------------------ directive parsing

int ClampField(long long v) { return static_cast<int>(std::min<long long>(v, kMaxField)); }

// With no digits the value is 0 and p does not move, so "%.f" means precision 0, as in printf.
// Clamping at each digit keeps a long run from overflowing: "99999" reaches 4096 at its fourth
// digit and stays there.
const char* ParseNumber(const char* p, int& value) {
    long long v = 0;
    while (*p >= '0' && *p <= '9') v = std::min<long long>(v * 10 + (*p++ - '0'), kMaxField);
    value = ClampField(v);
    return p;
}

const char* ParseLength(const char* p, Len& len) {
    struct Prefix {
        const char* text;
        Len len;
    };
    // Longest first: "I64" before "I", "ll" before "l".
    static constexpr Prefix kPrefixes[] = {
        {"I64", Len::Long64}, {"I32", Len::Long32},   {"hh", Len::Char},  {"ll", Len::Long64}, {"h", Len::Short},
        {"l", Len::Long32},   {"L", Len::LongDouble}, {"q", Len::Long64}, {"j", Len::Long64},  {"z", Len::Size},
        {"t", Len::Size},     {"I", Len::Size},       {"w", Len::Wide},
    };
    // The first match wins, which is why the table order matters. With no match, len keeps its
    // Default and p stays on the conversion character.
    for (const Prefix& prefix : kPrefixes) {
        const std::size_t n = std::strlen(prefix.text);
        if (std::strncmp(p, prefix.text, n) == 0) {
            len = prefix.len;
            return p + n;
        }
    }
    return p;
}

// Parses flags, width, precision and length after '%'; null when fmt ends first.
const char* ParseDirective(const char* p, Directive& directive, Args& args) {
    while (*p && std::strchr("-+ #0", *p)) directive.flags += *p++;
    if (*p == '*') {
        const int w = args.Next<int>();
        if (w < 0) directive.flags += '-';
        // Negating as long long keeps INT_MIN from overflowing before it is clamped.
        directive.width = ClampField(w < 0 ? -static_cast<long long>(w) : w);
        ++p;
    } else {
        p = ParseNumber(p, directive.width);
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            // A negative '*' precision counts as none given, unlike a negative width, which turns
            // into left alignment.
            const int prec = args.Next<int>();
            directive.precision = prec < 0 ? -1 : ClampField(prec);
            ++p;
        } else {
            p = ParseNumber(p, directive.precision);
        }
    }
    p = ParseLength(p, directive.len);
    if (!*p) return nullptr;
    directive.conv = *p;
    return p + 1;
}

// The printf directive rebuilt for the C library, with our length replaced by `length`.
std::string CDirective(const Directive& directive, const char* length) {
    std::string s = "%" + directive.flags;
    // Width 0 is left out because a written "0" would be read as a flag. Precision 0 is kept,
    // since "%.0f" differs from "%f". As an example, "%-8.3I64x" is rebuilt with "ll" as
    // "%-8.3llx".
    if (directive.width) s += std::to_string(directive.width);
    if (directive.precision >= 0) s += "." + std::to_string(directive.precision);
    return s + length + directive.conv;
}

// ------------------------------------------------------------ conversions

long long SignedArg(Len len, Args& args) {
    switch (len) {
    // Variadic char and short values arrive as int, so they are cut back to size here: 255 under
    // %hhd prints -1.
    case Len::Char: return static_cast<signed char>(args.Next<int>());
    case Len::Short: return static_cast<short>(args.Next<int>());
    case Len::Long64: return args.Next<long long>();
    case Len::Size: return args.Next<std::ptrdiff_t>();
    default: return args.Next<int>();  // l is 32 bits, as LONG and ULONG are
    }
}

// The default case reads 32 bits and widens with zeros, so -1 under %x prints ffffffff and not
// sixteen digits.
unsigned long long UnsignedArg(Len len, Args& args) {
    switch (len) {
    case Len::Char: return static_cast<unsigned char>(args.Next<unsigned>());
    case Len::Short: return static_cast<unsigned short>(args.Next<unsigned>());
    case Len::Long64: return args.Next<unsigned long long>();
    case Len::Size: return args.Next<std::size_t>();
    default: return args.Next<unsigned>();
    }
}

void AppendInteger(std::string& out, const Directive& directive, Args& args) {
    // Every integer is widened to 64 bits after being read at its own size, so a single "ll"
    // prefix suits them all.
    const std::string c = CDirective(directive, "ll");
    if (directive.conv == 'd' || directive.conv == 'i')
        AppendPrintf(out, c.c_str(), SignedArg(directive.len, args));
    else
        AppendPrintf(out, c.c_str(), UnsignedArg(directive.len, args));
}

void AppendFloat(std::string& out, const Directive& directive, Args& args) {
    if (directive.len == Len::LongDouble)
        AppendPrintf(out, CDirective(directive, "L").c_str(), args.Next<long double>());
    else
        AppendPrintf(out, CDirective(directive, "").c_str(), args.Next<double>());
}

// Pointers print as Windows does: 16 upper-case hex digits, no prefix.
void AppendPointer(std::string& out, const Directive& directive, Args& args) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(args.Next<void*>())));
    AppendPadded(out, directive, text);
}

void AppendChar(std::string& out, const Directive& directive, Args& args, bool wide) {
    // Both char and WCHAR arguments are fetched as int because of promotion. The narrow form emits
    // the byte unchanged; the wide form converts a single UTF-16 unit, so half of a surrogate pair
    // becomes U+FFFD.
    const int c = args.Next<int>();
    if (!wide) {
        const char ch = static_cast<char>(c);
        AppendPadded(out, directive, std::string_view(&ch, 1));
        return;
    }
    const char16_t u = static_cast<char16_t>(c);
    AppendPadded(out, directive, text::ToUtf8(std::u16string_view(&u, 1)));
}

// Turns the precision into an upper bound on units read: bytes for narrow text, UTF-16 units for
// wide text.
std::size_t Limit(const Directive& directive) {
    return directive.precision < 0 ? SIZE_MAX : static_cast<std::size_t>(directive.precision);
}

// NUL-terminated strings: never read past the precision or the terminator.
std::string TerminatedText(const Directive& directive, Args& args, bool wide) {
    if (!wide) {
        const char* s = args.Next<const char*>();
        // strnlen stops at the precision, so "%.8s" may be given an 8-byte field that has no
        // terminator. The null text ignores the precision and prints whole, though the width still
        // applies to it.
        return s ? std::string(s, strnlen(s, Limit(directive))) : kNull;
    }
    const char16_t* s = args.Next<const char16_t*>();
    if (!s) return kNull;
    std::size_t n = 0;
    while (n < Limit(directive) && s[n]) ++n;
    return text::ToUtf8(std::u16string_view(s, n));
}

// Counted strings: Length (bytes) bounds the read; a NULL string or buffer is "(null)".
template <typename Counted>
bool Readable(const Counted* s) {
    // A null Buffer with Length 0 is a valid empty string and prints as nothing, not as "(null)".
    return s && (s->Buffer || s->Length == 0);
}

std::string CountedText(const Directive& directive, Args& args, bool wide) {
    if (wide) {
        const UNICODE_STRING* s = args.Next<const UNICODE_STRING*>();
        if (!Readable(s)) return kNull;
        // Length is in bytes, so it is divided by the unit size first: Length 10 gives 5 units,
        // and a precision of 3 then cuts them to 3.
        return text::ToUtf8(
            std::u16string_view(s->Buffer, std::min<std::size_t>(s->Length / sizeof(WCHAR), Limit(directive))));
    }
    const ANSI_STRING* s = args.Next<const ANSI_STRING*>();
    if (!Readable(s)) return kNull;
    return std::string(s->Buffer, std::min<std::size_t>(s->Length, Limit(directive)));
}

// Returns false for a conversion it does not know (the caller prints it as written).
bool AppendConversion(std::string& out, const Directive& directive, Args& args) {
    switch (directive.conv) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X': AppendInteger(out, directive, args); return true;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A': AppendFloat(out, directive, args); return true;
    case 'p': AppendPointer(out, directive, args); return true;
    case 'c': AppendChar(out, directive, args, directive.WideText()); return true;
    // The capital forms are wide unless an 'h' prefix makes them narrow, whereas 'c' and 's' are
    // narrow unless 'l' or 'w' makes them wide.
    case 'C': AppendChar(out, directive, args, directive.len != Len::Short); return true;
    case 's': AppendPadded(out, directive, TerminatedText(directive, args, directive.WideText())); return true;
    case 'S': AppendPadded(out, directive, TerminatedText(directive, args, directive.len != Len::Short)); return true;
    case 'Z': AppendPadded(out, directive, CountedText(directive, args, directive.WideText())); return true;
    case '%': out += '%'; return true;
    default: return false;
    }
}

// ---------------------------------------------------- %!NAME! conversions

void AppendCode(std::string& out, const char* name, LONG code) {
    if (name)
        AppendPrintf(out, "%s(0x%08x)", name, static_cast<unsigned>(code));
    else
        AppendPrintf(out, "0x%08x", static_cast<unsigned>(code));
}

void AppendGuid(std::string& out, const GUID* g) {
    if (!g) {
        out += kNull;
        return;
    }
    AppendPrintf(out, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g->Data1, g->Data2, g->Data3, g->Data4[0],
                 g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5], g->Data4[6], g->Data4[7]);
}

// Accepts both slash kinds. A path without a separator is returned whole; the result points into
// the caller's string.
const char* BaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

// Returns false for a name it does not know.
bool AppendNamed(std::string& out, std::string_view name, const CallSite* site, Args& args) {
    const auto is = [name](const char* n) {
        // The length check is needed because strncasecmp compares only name.size() characters, and
        // "STAT" would otherwise match "STATUS". Case is ignored.
        return name.size() == std::strlen(n) && strncasecmp(name.data(), n, name.size()) == 0;
    };
    if (is("STATUS")) {
        const NTSTATUS s = args.Next<int>();
        AppendCode(out, FindStatusName(s), s);
    } else if (is("HRESULT")) {
        const LONG hr = args.Next<int>();
        AppendCode(out, FindHresultName(hr), hr);
    } else if (is("GUID")) {
        AppendGuid(out, args.Next<const GUID*>());
    } else if (is("bool") || is("BOOLEAN")) {
        out += args.Next<int>() ? "TRUE" : "FALSE";
    } else if (is("FUNC")) {
        out += site && site->function ? site->function : "";
    } else if (is("LINE")) {
        out += std::to_string(site ? site->line : 0);
    } else if (is("FILE")) {
        out += site && site->file ? BaseName(site->file) : "";
    } else {
        // No argument has been read when the name is unknown, so later conversions still line up
        // with theirs.
        return false;
    }
    return true;
}

}  // namespace

// Steps back from the cut while it would land on a continuation byte. For the bytes 61 C3 A9 and a
// limit of 2, index 2 is a continuation and index 1 is a lead byte, so the result is 1. Reading
// text[n] is in range because the early return covers text that fits.
std::size_t Utf8Prefix(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    std::size_t n = maxBytes;
    while (n > 0 && (text[n] & 0xC0) == 0x80) --n;
    return n;
}

// Copies plain text up to each '%', then handles either a %!NAME! form or a printf directive. fmt
// must not be null; the front ends substitute or reject that before calling.
void AppendFormatV(std::string& out, const CallSite* site, const char* fmt, va_list ap) {
    Args args(ap);
    const char* p = fmt;
    while (*p) {
        const std::size_t plain = std::strcspn(p, "%");
        out.append(p, plain);
        p += plain;
        if (!*p) break;
        const char* start = p++;
        if (*p == '!') {
            const char* close = std::strchr(p + 1, '!');
            if (close && AppendNamed(out, std::string_view(p + 1, close - p - 1), site, args)) {
                p = close + 1;
            } else {
                // Only the '%' is written here, and p still points at the '!', so the name follows
                // as plain text on the next pass. With the argument 7, "%!FOO! %d" prints "%!FOO!
                // 7".
                out += '%';  // unknown or unterminated: printed as written
            }
            continue;
        }
        Directive directive;
        const char* end = ParseDirective(p, directive, args);
        if (!end) {
            out.append(start);  // the format ended inside a conversion
            break;
        }
        p = end;
        // An unknown conversion is copied from its '%' through its last character. It consumes no
        // argument beyond those taken by '*'.
        if (!AppendConversion(out, directive, args)) out.append(start, p);
    }
}

}  // namespace plat::trace

// Formats the whole text before copying, because the return value is the full length even when dst
// is too small. A null dst or zero cbDst therefore just measures.
int PlatFormatV(char* dst, SIZE_T cbDst, const char* fmt, va_list args) {
    std::string text;
    plat::trace::AppendFormatV(text, nullptr, fmt ? fmt : "(null)", args);
    if (dst && cbDst) {
        // One byte is held back for the terminator; with cbDst 1 the result is an empty string.
        const std::size_t n = plat::trace::Utf8Prefix(text, cbDst - 1);
        std::memcpy(dst, text.data(), n);
        dst[n] = '\0';
    }
    return static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
}

int PlatFormat(char* dst, SIZE_T cbDst, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = PlatFormatV(dst, cbDst, fmt, args);
    va_end(args);
    return n;
}
