// Safe string copy and length: the destination always ends terminated,
// truncation reports STATUS_BUFFER_OVERFLOW.
#include "diag.h"

#include <nt/ntddk.h>

namespace {

// Bounded length and copy for both character widths, written once as the templates Length and
// Copy. The exported routines only choose the type and turn byte counts into characters. Limits
// count the terminator.
constexpr SIZE_T kMaxChars = 2147483647;  // the safe-string limit on any count

template <typename Char>
NTSTATUS Length(const Char* s, SIZE_T cchMax, SIZE_T* len) {
    // Cleared before validation, so each failure leaves a length of 0; len itself may be NULL.
    if (len) *len = 0;
    if (!s || cchMax == 0 || cchMax > kMaxChars) return STATUS_INVALID_PARAMETER;
    SIZE_T n = 0;
    while (n < cchMax && s[n]) ++n;
    if (n == cchMax) return STATUS_INVALID_PARAMETER;  // not terminated within cchMax
    if (len) *len = n;
    return STATUS_SUCCESS;
}

template <typename Char>
NTSTATUS Copy(Char* dst, SIZE_T cchDst, const Char* src, const char* who) {
    if (!dst || cchDst == 0 || cchDst > kMaxChars) {
        plat::nt::Note("%s: destination %p of %zu characters", who, static_cast<void*>(dst), cchDst);
        return STATUS_INVALID_PARAMETER;
    }
    if (!src) {
        dst[0] = 0;
        plat::nt::Note("%s: NULL source", who);
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T n = 0;
    // Stops one short of the end to keep room for the terminator. With room for 4, "abc" fits,
    // while "abcd" becomes "abc" and its unread d makes the result an overflow.
    for (; n + 1 < cchDst && src[n]; ++n) dst[n] = src[n];
    dst[n] = 0;
    return src[n] ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RtlStringCchLengthA(PCSTR s, SIZE_T cchMax, SIZE_T* len) { return Length(s, cchMax, len); }

NTSTATUS RtlStringCchLengthW(PCWSTR s, SIZE_T cchMax, SIZE_T* len) { return Length(s, cchMax, len); }

NTSTATUS RtlStringCbCopyA(PCHAR dst, SIZE_T cbDst, PCSTR src) { return Copy(dst, cbDst, src, "RtlStringCbCopyA"); }

NTSTATUS RtlStringCbCopyW(PWCHAR dst, SIZE_T cbDst, PCWSTR src) {
    // Division drops an odd last byte, so a size of 1 becomes 0 characters and is rejected.
    return Copy(dst, cbDst / sizeof(WCHAR), src, "RtlStringCbCopyW");
}
