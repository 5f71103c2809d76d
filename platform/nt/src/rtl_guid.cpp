// GUIDs as text: only the braced registry form, hex digits of either case.
#include "diag.h"
#include "irql.h"
#include "rtl.h"

#include <cstdio>

using namespace plat::nt;

namespace {

// Translates between a GUID and its fixed 38-character text. Parsing checks the length and
// punctuation first, then has Hex read each field at a known offset, so no scanning or separator
// search is needed. Formatting builds the text in a local char array and widens it into a pool
// buffer that the caller must free. Both directions require PASSIVE_LEVEL and write their result
// only once nothing can fail any more.
constexpr SIZE_T kGuidChars = 38;  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}

int HexValue(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Reads `digits` hex digits at text[at]; false on anything else.
bool Hex(PCWSTR text, SIZE_T at, int digits, std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const int v = HexValue(text[at + i]);
        if (v < 0) return false;
        // Each digit shifts the earlier ones up four bits: "1F" gives 1, then 0x1F.
        value = value << 4 | static_cast<std::uint64_t>(v);
    }
    return true;
}

}  // namespace

NTSTATUS RtlGUIDFromString(PCUNICODE_STRING s, GUID* guid) {
    if (!IrqlAtMost(PASSIVE_LEVEL, "RtlGUIDFromString")) return STATUS_INVALID_DEVICE_STATE;
    if (!s || !guid) {
        Fault("RtlGUIDFromString with a NULL argument");
        return STATUS_INVALID_PARAMETER;
    }
    // The exact length, 76 bytes, keeps every fixed index below inside the text. Surrounding
    // blanks, or a terminator counted in Length, make the string invalid.
    if (s->Length != kGuidChars * sizeof(WCHAR) || !s->Buffer) return STATUS_INVALID_PARAMETER;
    PCWSTR t = s->Buffer;
    if (t[0] != u'{' || t[9] != u'-' || t[14] != u'-' || t[19] != u'-' || t[24] != u'-' || t[37] != u'}')
        return STATUS_INVALID_PARAMETER;
    std::uint64_t data1, data2, data3, v;
    if (!Hex(t, 1, 8, data1) || !Hex(t, 10, 4, data2) || !Hex(t, 15, 4, data3)) return STATUS_INVALID_PARAMETER;
    // Collected in a local so that a bad digit in the last bytes leaves the caller's GUID
    // untouched.
    GUID parsed{static_cast<ULONG>(data1), static_cast<USHORT>(data2), static_cast<USHORT>(data3), {}};
    // Text offsets of the eight Data4 bytes, two digits each; the step from 22 to 25 passes over
    // the dash at 24.
    static constexpr SIZE_T kByteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!Hex(t, kByteAt[i], 2, v)) return STATUS_INVALID_PARAMETER;
        parsed.Data4[i] = static_cast<UCHAR>(v);
    }
    *guid = parsed;
    return STATUS_SUCCESS;
}

NTSTATUS RtlStringFromGUID(REFGUID guid, PUNICODE_STRING s) {
    if (!IrqlAtMost(PASSIVE_LEVEL, "RtlStringFromGUID")) return STATUS_INVALID_DEVICE_STATE;
    if (!s) {
        Fault("RtlStringFromGUID with a NULL string");
        return STATUS_INVALID_PARAMETER;
    }
    char text[kGuidChars + 1];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    constexpr SIZE_T bytes = (kGuidChars + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWSTR>(ExAllocatePool2(POOL_FLAG_PAGED, bytes, kStringTag));
    if (!buffer) return STATUS_NO_MEMORY;
    // The inclusive bound copies the terminator as well, which MaximumLength (78) counts and
    // Length (76) does not.
    for (SIZE_T i = 0; i <= kGuidChars; ++i) buffer[i] = static_cast<UCHAR>(text[i]);
    // Whatever Buffer pointed to before is replaced without being freed. The new buffer carries
    // kStringTag, so RtlFreeUnicodeString can release it.
    s->Buffer = buffer;
    s->Length = kGuidChars * sizeof(WCHAR);
    s->MaximumLength = bytes;
    return STATUS_SUCCESS;
}
