// The C library's wide-string routines for the 16-bit WCHAR.
#include "diag.h"

#include <nt/ntddk.h>

namespace {

WCHAR Lower(WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c + 0x20) : c; }

bool Valid(const void* a, const void* b, const char* who) {
    if (a && b) return true;
    plat::nt::Fault("%s with a NULL string", who);
    return false;
}

}  // namespace

SIZE_T wcslen(PCWSTR s) {
    if (!Valid(s, s, "wcslen")) return 0;
    SIZE_T n = 0;
    while (s[n]) ++n;
    return n;
}

PCWSTR wcsstr(PCWSTR haystack, PCWSTR needle) {
    if (!Valid(haystack, needle, "wcsstr")) return nullptr;
    for (PCWSTR start = haystack;; ++start) {
        SIZE_T i = 0;
        while (needle[i] && start[i] == needle[i]) ++i;
        if (!needle[i]) return start;
        if (!*start) return nullptr;
    }
}

int wcscmp(PCWSTR a, PCWSTR b) {
    if (!Valid(a, b, "wcscmp")) return a ? 1 : (b ? -1 : 0);
    while (*a && *a == *b) ++a, ++b;
    return static_cast<int>(*a) - static_cast<int>(*b);
}

// Case-insensitive as the C library in the "C" locale: ASCII letters folded to lower case.
int _wcsicmp(PCWSTR a, PCWSTR b) {
    if (!Valid(a, b, "_wcsicmp")) return a ? 1 : (b ? -1 : 0);
    while (*a && Lower(*a) == Lower(*b)) ++a, ++b;
    return static_cast<int>(Lower(*a)) - static_cast<int>(Lower(*b));
}
