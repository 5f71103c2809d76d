// User mode's safe string routines over the stand-in's formatter.
#include "win32.h"

#include <win32/strsafe.h>
#include <wpp/trace.h>

#include <cstdarg>
#include <cstring>

namespace {

// Formats, copies and measures narrow strings within a character limit and reports the outcome as
// an HRESULT. Both writing routines check the destination here first: a null, zero-sized or
// over-large one is noted and left untouched, while a bad argument found later leaves an empty
// string in it.
bool BadDestination(LPSTR dst, size_t cchDest, const char* who) {
    if (dst != nullptr && cchDest != 0 && cchDest <= STRSAFE_MAX_CCH) return false;
    plat::win32::Note("%s: destination %p of %zu characters", who, static_cast<void*>(dst), cchDest);
    return true;
}

}  // namespace

HRESULT StringCchPrintfA(LPSTR dst, size_t cchDest, LPCSTR format, ...) {
    if (BadDestination(dst, cchDest, "StringCchPrintfA")) return STRSAFE_E_INVALID_PARAMETER;
    if (format == nullptr) {
        dst[0] = '\0';
        return STRSAFE_E_INVALID_PARAMETER;
    }
    va_list args;
    va_start(args, format);
    const int whole = PlatFormatV(dst, cchDest, format, args);
    va_end(args);
    if (whole < 0) {
        dst[0] = '\0';
        return STRSAFE_E_INVALID_PARAMETER;
    }
    // The count excludes the terminator, so equality already means truncation: four characters
    // need a cchDest of 5.
    return static_cast<size_t>(whole) < cchDest ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

HRESULT StringCchCopyA(LPSTR dst, size_t cchDest, LPCSTR src) {
    if (BadDestination(dst, cchDest, "StringCchCopyA")) return STRSAFE_E_INVALID_PARAMETER;
    if (src == nullptr) {
        dst[0] = '\0';
        return STRSAFE_E_INVALID_PARAMETER;
    }
    size_t n = 0;
    for (; n + 1 < cchDest && src[n] != '\0'; ++n) dst[n] = src[n];
    dst[n] = '\0';
    // With cchDest 4, "abcd" stops at n = 3 with 'd' uncopied and reports truncation, while "abc"
    // has reached its terminator.
    return src[n] == '\0' ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

HRESULT StringCchLengthA(LPCSTR s, size_t cchMax, size_t* length) {
    if (length != nullptr) *length = 0;
    if (s == nullptr || cchMax == 0 || cchMax > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
    const size_t n = strnlen(s, cchMax);
    // The limit includes the terminator: "abc" passes with cchMax 4 but fails with 3, leaving the
    // length at 0.
    if (n == cchMax) return STRSAFE_E_INVALID_PARAMETER;
    if (length != nullptr) *length = n;
    return S_OK;
}
