// Counted UTF-16 strings: initialisation, copying, appending, comparison.
#include "diag.h"
#include "irql.h"
#include "rtl.h"

#include <algorithm>

using namespace plat::nt;

namespace {

// Terminates the string when the buffer has room, as the kernel's routines do.
void TerminateIfRoom(PUNICODE_STRING s) {
    // A string that fills its buffer exactly stays unterminated, so readers must rely on Length
    // rather than on a closing zero.
    if (s->Length + sizeof(WCHAR) <= s->MaximumLength) s->Buffer[s->Length / sizeof(WCHAR)] = 0;
}

// Orders by the first differing UTF-16 unit, then by length: "ab" against "abc" gives 4 - 6 = -2.
// Ignoring case, both units are upcased first, so "B" against "a" gives 1 instead of -31.
LONG Compare(const UNICODE_STRING& a, const UNICODE_STRING& b, bool caseInsensitive) {
    const SIZE_T n = std::min(a.Length, b.Length) / sizeof(WCHAR);
    for (SIZE_T i = 0; i < n; ++i) {
        WCHAR ca = a.Buffer[i];
        WCHAR cb = b.Buffer[i];
        if (caseInsensitive) {
            ca = RtlUpcaseUnicodeChar(ca);
            cb = RtlUpcaseUnicodeChar(cb);
        }
        if (ca != cb) return static_cast<LONG>(ca) - static_cast<LONG>(cb);
    }
    return static_cast<LONG>(a.Length) - static_cast<LONG>(b.Length);
}

// Appends everything or nothing. With Length 6 and MaximumLength 10, 4 more bytes fit but leave no
// room for a terminator, while 6 bytes are refused and the string stays as it was.
NTSTATUS Append(PUNICODE_STRING dst, PCWSTR src, SIZE_T bytes, const char* who) {
    if (!dst) {
        Fault("%s with a NULL destination", who);
        return STATUS_INVALID_PARAMETER;
    }
    // Comes before the size check and the copy, so a NULL or empty source succeeds even on a full
    // destination.
    if (bytes == 0) return STATUS_SUCCESS;
    if (dst->Length + bytes > dst->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    std::memmove(dst->Buffer + dst->Length / sizeof(WCHAR), src, bytes);
    dst->Length = static_cast<USHORT>(dst->Length + bytes);
    TerminateIfRoom(dst);
    return STATUS_SUCCESS;
}

}  // namespace

// Copies no text: the string points at src, which must outlive it and must not go to
// RtlFreeUnicodeString unless it is a pool buffer with that tag. Longer text is cut to 0xFFFC
// bytes so that MaximumLength, terminator included, still fits in a USHORT.
void RtlInitUnicodeString(PUNICODE_STRING dst, PCWSTR src) {
    if (!dst) {
        Fault("RtlInitUnicodeString with a NULL destination");
        return;
    }
    const SIZE_T bytes = src ? std::min(wcslen(src) * sizeof(WCHAR), kMaxStringBytes - sizeof(WCHAR)) : 0;
    dst->Length = static_cast<USHORT>(bytes);
    dst->MaximumLength = static_cast<USHORT>(src ? bytes + sizeof(WCHAR) : 0);
    dst->Buffer = const_cast<PWSTR>(src);
}

void RtlInitAnsiString(PANSI_STRING dst, PCSTR src) {
    if (!dst) {
        Fault("RtlInitAnsiString with a NULL destination");
        return;
    }
    const SIZE_T bytes = src ? std::min<SIZE_T>(std::strlen(src), kMaxStringBytes - 1) : 0;
    dst->Length = static_cast<USHORT>(bytes);
    dst->MaximumLength = static_cast<USHORT>(src ? bytes + 1 : 0);
    dst->Buffer = const_cast<PCHAR>(src);
}

// Truncates silently, since there is no status to return. Masking the low bit keeps whole
// characters: 10 source bytes into a MaximumLength of 7 copy 6 and add no terminator. A NULL
// source only sets Length to 0.
void RtlCopyUnicodeString(PUNICODE_STRING dst, PCUNICODE_STRING src) {
    if (!dst) {
        Fault("RtlCopyUnicodeString with a NULL destination");
        return;
    }
    if (!src) {
        dst->Length = 0;
        return;
    }
    const USHORT bytes = std::min(src->Length, dst->MaximumLength) & ~USHORT{1};
    std::memmove(dst->Buffer, src->Buffer, bytes);
    dst->Length = bytes;
    TerminateIfRoom(dst);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING dst, PCWSTR src) {
    return Append(dst, src, src ? wcslen(src) * sizeof(WCHAR) : 0, "RtlAppendUnicodeToString");
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING dst, PCUNICODE_STRING src) {
    return Append(dst, src ? src->Buffer : nullptr, src ? src->Length : 0, "RtlAppendUnicodeStringToString");
}

// The comparison routines are pageable: above PASSIVE_LEVEL they fault, and
// compare all the same (they have no way to refuse).
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    IrqlAtMost(PASSIVE_LEVEL, "RtlCompareUnicodeString");
    if (!a || !b) {
        Fault("RtlCompareUnicodeString with a NULL string");
        // A NULL string sorts before any other, and two NULLs compare equal.
        return a ? 1 : (b ? -1 : 0);
    }
    return Compare(*a, *b, caseInsensitive);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    IrqlAtMost(PASSIVE_LEVEL, "RtlEqualUnicodeString");
    if (!a || !b) {
        Fault("RtlEqualUnicodeString with a NULL string");
        return FALSE;
    }
    // Upcasing maps one unit to one unit, so strings of different length can never match and skip
    // the character loop.
    return a->Length == b->Length && Compare(*a, *b, caseInsensitive) == 0;
}

// Basic Latin, Latin-1, Greek and Cyrillic: the scripts names and ids use.
WCHAR RtlUpcaseUnicodeChar(WCHAR c) {
    if (c >= u'a' && c <= u'z') return c - 0x20;
    if (c < 0xE0) return c;
    if (c <= 0xFE) return c == 0xF7 ? c : c - 0x20;
    if (c == 0xFF) return 0x178;
    // Final sigma (0x3C2) is left alone because 0x20 below it lies no capital letter.
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return c - 0x20;
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;
    // This Cyrillic row sits 0x50 above its capitals, unlike the row before it: 0x451 becomes
    // 0x401.
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    return c;
}

// Clearing the whole string afterwards makes a second free of the same string harmless, as its
// Buffer is then NULL.
void RtlFreeUnicodeString(PUNICODE_STRING s) {
    if (!s) return;
    if (s->Buffer) ExFreePoolWithTag(s->Buffer, kStringTag);
    *s = {};
}

void RtlFreeAnsiString(PANSI_STRING s) {
    if (!s) return;
    if (s->Buffer) ExFreePoolWithTag(s->Buffer, kStringTag);
    *s = {};
}
