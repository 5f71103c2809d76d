// Counted-string helpers shared by the framework's sources.
#pragma once

#include <plat/text.h>
#include <wdf/wdf.h>

#include <string>

namespace fx {

// nullptr or a malformed string (odd length, no buffer) gives an empty string and `ok` false.
inline std::u16string FromUnicode(PCUNICODE_STRING s, bool* ok = nullptr) {
    bool good = s != nullptr && (s->Length % 2) == 0 && (s->Length == 0 || s->Buffer != nullptr) &&
                s->Length <= s->MaximumLength;
    if (ok) *ok = good;
    return good ? std::u16string(s->Buffer, s->Length / 2) : std::u16string();
}

inline std::string Utf8(PCUNICODE_STRING s) { return plat::text::ToUtf8(FromUnicode(s)); }

}  // namespace fx
