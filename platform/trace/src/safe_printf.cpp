// RtlStringCbPrintfA / W: the formatter into a caller's byte-counted buffer.
#include "format.h"

#include <nt/ntddk.h>
#include <plat/text.h>
#include <plat/trace.h>
#include <wpp/trace.h>

#include <algorithm>

namespace {

constexpr SIZE_T kMaxChars = 2147483647;  // the safe string routines' limit

// Logs the reason as an error line and hands back the status, so a caller can report and return in
// one statement.
NTSTATUS Reject(const char* routine, const char* why) {
    plat::trace::Write("nt", TRACE_LEVEL_ERROR, 0, std::string(routine) + ": " + why);
    return STATUS_INVALID_PARAMETER;
}

std::string FormatV(PCSTR fmt, va_list args) {
    std::string text;
    plat::trace::AppendFormatV(text, nullptr, fmt, args);
    return text;
}

}  // namespace

// The buffer is checked before the format, because the null-format path writes a terminator into
// dst. Text that does not fit is still copied up to a whole character and terminated, with
// STATUS_BUFFER_OVERFLOW as the result.
NTSTATUS RtlStringCbPrintfA(PCHAR dst, SIZE_T cbDst, PCSTR fmt, ...) {
    if (!dst || cbDst == 0 || cbDst > kMaxChars) return Reject("RtlStringCbPrintfA", "NULL or bad-sized buffer");
    if (!fmt) {
        dst[0] = '\0';
        return Reject("RtlStringCbPrintfA", "NULL format");
    }
    va_list args;
    va_start(args, fmt);
    const std::string text = FormatV(fmt, args);
    va_end(args);
    const std::size_t n = plat::trace::Utf8Prefix(text, cbDst - 1);
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
    return n == text.size() ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// The format is narrow: text is built as UTF-8 and converted afterwards, so the limit applies to
// UTF-16 units. An odd trailing byte is ignored: cbDst 7 gives 3 units, two for text and one for
// the terminator.
NTSTATUS RtlStringCbPrintfW(PWCHAR dst, SIZE_T cbDst, PCSTR fmt, ...) {
    const SIZE_T cchDst = cbDst / sizeof(WCHAR);
    if (!dst || cchDst == 0 || cchDst > kMaxChars) return Reject("RtlStringCbPrintfW", "NULL or bad-sized buffer");
    if (!fmt) {
        dst[0] = u'\0';
        return Reject("RtlStringCbPrintfW", "NULL format");
    }
    va_list args;
    va_start(args, fmt);
    const std::u16string text = plat::text::ToUtf16(FormatV(fmt, args));
    va_end(args);
    std::size_t n = std::min<std::size_t>(text.size(), cchDst - 1);
    if (n < text.size() && n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;  // keep pairs whole
    std::copy_n(text.data(), n, dst);
    dst[n] = u'\0';
    return n == text.size() ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}
