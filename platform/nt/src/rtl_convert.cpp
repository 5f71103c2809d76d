// Conversions: ANSI (Latin-1 here) <-> UTF-16 and integers <-> text.
#include "diag.h"
#include "irql.h"
#include "rtl.h"

using namespace plat::nt;

namespace {

// Converts counted strings between one-byte and UTF-16 text, and between UTF-16 text and ULONG
// values. Each public routine checks the IRQL first, then faults on a NULL argument, and only then
// touches its operands. The two string conversions fill the caller's buffer or, with allocate set,
// hand out a pool buffer tagged kStringTag, which the matching RtlFree routine releases. The
// integer routines share ValidBase, while DigitValue serves the parser alone.
int DigitValue(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'z') return c - u'a' + 10;
    if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
    return -1;
}

// Base 0 fails here, so both callers deal with it apart from this check.
bool ValidBase(ULONG base) { return base == 2 || base == 8 || base == 10 || base == 16; }

}  // namespace

// The destination must hold the text and its terminator; otherwise nothing is written.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING dst, const ANSI_STRING* src, BOOLEAN allocate) {
    if (!IrqlAtMost(PASSIVE_LEVEL, "RtlAnsiStringToUnicodeString")) return STATUS_INVALID_DEVICE_STATE;
    if (!dst || !src) {
        Fault("RtlAnsiStringToUnicodeString with a NULL string");
        return STATUS_INVALID_PARAMETER;
    }
    // Widened before doubling so the product cannot wrap: a Length of 65535 gives 131070.
    const SIZE_T bytes = SIZE_T{src->Length} * sizeof(WCHAR);
    // The limit includes the terminator: 32766 characters need 65534 bytes and pass, 32767 need
    // 65536 and are refused. This keeps the USHORT casts below exact.
    if (bytes + sizeof(WCHAR) > kMaxStringBytes) return STATUS_INVALID_PARAMETER;
    if (allocate) {
        auto* buffer = static_cast<PWSTR>(ExAllocatePool2(POOL_FLAG_PAGED, bytes + sizeof(WCHAR), kStringTag));
        if (!buffer) return STATUS_NO_MEMORY;
        dst->Buffer = buffer;
        dst->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    } else if (bytes >= dst->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // The cast through UCHAR prevents sign extension where CHAR is signed: byte 0xE9 becomes
    // 0x00E9, not 0xFFE9.
    for (USHORT i = 0; i < src->Length; ++i) dst->Buffer[i] = static_cast<UCHAR>(src->Buffer[i]);
    dst->Buffer[src->Length] = 0;
    dst->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// Characters outside Latin-1 become '?'. Without allocation a short
// destination receives what fits and STATUS_BUFFER_OVERFLOW.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING dst, PCUNICODE_STRING src, BOOLEAN allocate) {
    if (!IrqlAtMost(PASSIVE_LEVEL, "RtlUnicodeStringToAnsiString")) return STATUS_INVALID_DEVICE_STATE;
    if (!dst || !src) {
        Fault("RtlUnicodeStringToAnsiString with a NULL string");
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T chars = src->Length / sizeof(WCHAR);
    NTSTATUS status = STATUS_SUCCESS;
    if (allocate) {
        auto* buffer = static_cast<PCHAR>(ExAllocatePool2(POOL_FLAG_PAGED, chars + 1, kStringTag));
        if (!buffer) return STATUS_NO_MEMORY;
        dst->Buffer = buffer;
        dst->MaximumLength = static_cast<USHORT>(chars + 1);
    } else if (chars >= dst->MaximumLength) {
        // With no room even for the terminator nothing is written; the subtraction below would
        // otherwise turn 0 into a huge count.
        if (dst->MaximumLength == 0) return STATUS_BUFFER_OVERFLOW;
        // One place stays reserved for the terminator: six characters into a MaximumLength of 4
        // leave three characters and a Length of 3.
        chars = dst->MaximumLength - 1;
        status = STATUS_BUFFER_OVERFLOW;
    }
    for (SIZE_T i = 0; i < chars; ++i) {
        const WCHAR c = src->Buffer[i];
        // Works on single UTF-16 units, so a surrogate pair turns into two question marks.
        dst->Buffer[i] = c <= 0xFF ? static_cast<CHAR>(c) : '?';
    }
    dst->Buffer[chars] = '\0';
    dst->Length = static_cast<USHORT>(chars);
    return status;
}

// Leading blanks, a sign, then digits of the base up to the first other
// character. Base 0 reads a "0x", "0o" or "0b" prefix and defaults to 10.
// Text without digits is 0; overflow wraps, as the kernel's routine does.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING s, ULONG base, PULONG value) {
    if (!IrqlAtMost(PASSIVE_LEVEL, "RtlUnicodeStringToInteger")) return STATUS_INVALID_DEVICE_STATE;
    if (!s || !value) {
        Fault("RtlUnicodeStringToInteger with a NULL argument");
        return STATUS_INVALID_PARAMETER;
    }
    if (base != 0 && !ValidBase(base)) return STATUS_INVALID_PARAMETER;
    PCWSTR p = s->Buffer;
    PCWSTR end = p + s->Length / sizeof(WCHAR);
    while (p < end && *p <= u' ') ++p;
    bool negative = false;
    if (p < end && (*p == u'+' || *p == u'-')) negative = *p++ == u'-';
    if (base == 0) {
        base = 10;
        if (end - p >= 2 && p[0] == u'0') {
            const WCHAR prefix = p[1];
            // Only lower-case prefixes count, and only for base 0. With an explicit base 16,
            // "0x10" stops at the x and yields 0.
            const ULONG prefixed = prefix == u'x' ? 16 : prefix == u'o' ? 8 : prefix == u'b' ? 2 : 0;
            if (prefixed) {
                base = prefixed;
                p += 2;
            }
        }
    }
    ULONG total = 0;
    for (; p < end; ++p) {
        const int digit = DigitValue(*p);
        // DigitValue accepts letters up to Z whatever the base, so the comparison with base ends
        // the number: "12a" is 12 in base 10 but 298 in base 16.
        if (digit < 0 || static_cast<ULONG>(digit) >= base) break;
        total = total * base + static_cast<ULONG>(digit);
    }
    *value = negative ? 0U - total : total;
    return STATUS_SUCCESS;
}

// Upper-case digits without prefix; the buffer must also hold a terminator.
NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING s) {
    if (!IrqlAtMost(PASSIVE_LEVEL, "RtlIntegerToUnicodeString")) return STATUS_INVALID_DEVICE_STATE;
    if (!s) {
        Fault("RtlIntegerToUnicodeString with a NULL string");
        return STATUS_INVALID_PARAMETER;
    }
    if (base == 0) base = 10;
    if (!ValidBase(base)) return STATUS_INVALID_PARAMETER;
    // Base 2 needs the most room: 32 digits for a value with its top bit set.
    WCHAR digits[33];
    SIZE_T n = 0;
    // Runs at least once so that 0 yields "0". Digits come out lowest first: 26 in base 16 stores
    // A, then 1, and the copy below reverses them to "1A".
    do {
        const ULONG d = value % base;
        digits[n++] = static_cast<WCHAR>(d < 10 ? u'0' + d : u'A' + d - 10);
        value /= base;
    } while (value);
    // Checked before the first write, so a short buffer leaves the string unchanged. 255 in base
    // 10 needs 8 bytes, terminator included.
    if ((n + 1) * sizeof(WCHAR) > s->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (SIZE_T i = 0; i < n; ++i) s->Buffer[i] = digits[n - 1 - i];
    s->Buffer[n] = 0;
    s->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    return STATUS_SUCCESS;
}
