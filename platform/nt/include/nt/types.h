// Base types of the kernel surface: integer widths, NTSTATUS, counted strings,
// GUIDs, IRQLs and the handful of macros drivers lean on.
#pragma once

#include <cstddef>
#include <cstdint>

#define NTAPI
#define IN
#define OUT
#define OPTIONAL
#define _In_
#define _Out_
#define _Inout_
// The cast to void evaluates p and discards it, which silences the unused-parameter warning; an
// argument with side effects would still run them.
#define UNREFERENCED_PARAMETER(p) ((void)(p))

using UCHAR = std::uint8_t;
using BOOLEAN = std::uint8_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using ULONG64 = std::uint64_t;
using ULONGLONG = std::uint64_t;
using LONGLONG = std::int64_t;
using LONG64 = std::int64_t;
using ULONG_PTR = std::uintptr_t;
using KAFFINITY = ULONG_PTR;
using PKAFFINITY = KAFFINITY*;
using SIZE_T = std::size_t;
using CHAR = char;
using CCHAR = char;
using WCHAR = char16_t;
using PVOID = void*;
using PCHAR = char*;
using PCSTR = const char*;
using PWCHAR = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PULONG = ULONG*;
using PUCHAR = UCHAR*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
using NTSTATUS = LONG;
using ACCESS_MASK = ULONG;
// Generic access rights, shared by kernel and user-mode headers.
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
// A bit of its own, not the OR of the three rights above, so testing a mask for GENERIC_READ
// misses a caller that passed only GENERIC_ALL.
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK DELETE = 0x00010000;
// Sharing and attributes of an open, shared by kernel and user-mode headers.
constexpr ULONG FILE_SHARE_READ = 0x00000001;
constexpr ULONG FILE_SHARE_WRITE = 0x00000002;
constexpr ULONG FILE_SHARE_DELETE = 0x00000004;
constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x00000080;
using KPRIORITY = LONG;

// BOOLEAN is a plain byte, so a value such as 2 is true in an if yet unequal to TRUE; test for
// nonzero instead of comparing.
constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

// Two views of the same eight bytes, with the low half first as on a little-endian machine.
// QuadPart = -10000 reads back as LowPart 0xFFFFD8F0 and HighPart -1. Brace initialisation fills
// u, so set a full 64-bit value through QuadPart.
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;
using PHYSICAL_ADDRESS = LARGE_INTEGER;

// IRQLs as the dispatcher enforces them.
constexpr KIRQL PASSIVE_LEVEL = 0;
// The levels are compared as numbers: a higher one masks interrupts at or below it, and from
// DISPATCH_LEVEL up a thread must not block.
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL DEVICE_LEVEL = 5;  // every simulated device interrupts here
constexpr KIRQL HIGH_LEVEL = 15;

// NTSTATUS values in use by the drivers and the stand-in.
constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
// Same value as STATUS_SUCCESS, so one switch cannot have a case for both.
constexpr NTSTATUS STATUS_WAIT_0 = 0x00000000;
constexpr NTSTATUS STATUS_ALERTED = 0x00000101;
// Positive, so NT_SUCCESS accepts a wait that timed out; callers that care must compare with this
// value. The same goes for STATUS_PENDING.
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
constexpr NTSTATUS STATUS_PENDING = 0x00000103;
constexpr NTSTATUS STATUS_USER_APC = 0x000000C0;
constexpr NTSTATUS STATUS_MORE_ENTRIES = 0x00000105;
// The literal does not fit a signed 32-bit LONG, hence the cast, which makes it negative. Values
// starting with 0x8 are warnings: both NT_SUCCESS and NT_ERROR are false for them.
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS STATUS_DEVICE_OFF_LINE = static_cast<NTSTATUS>(0x80000010);
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = static_cast<NTSTATUS>(0x8000001A);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = static_cast<NTSTATUS>(0xC000000E);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS STATUS_SHARING_VIOLATION = static_cast<NTSTATUS>(0xC0000043);
constexpr NTSTATUS STATUS_DELETE_PENDING = static_cast<NTSTATUS>(0xC0000056);
constexpr NTSTATUS STATUS_MUTANT_NOT_OWNED = static_cast<NTSTATUS>(0xC0000046);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = static_cast<NTSTATUS>(0xC00000A3);
constexpr NTSTATUS STATUS_IO_TIMEOUT = static_cast<NTSTATUS>(0xC00000B5);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
constexpr NTSTATUS STATUS_INTERNAL_ERROR = static_cast<NTSTATUS>(0xC00000E5);
constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120);
constexpr NTSTATUS STATUS_OPEN_FAILED = static_cast<NTSTATUS>(0xC0000136);
constexpr NTSTATUS STATUS_NOT_FOUND = static_cast<NTSTATUS>(0xC0000225);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = static_cast<NTSTATUS>(0xC0000184);
constexpr NTSTATUS STATUS_POWER_STATE_INVALID = static_cast<NTSTATUS>(0xC00002D3);
constexpr NTSTATUS STATUS_DEVICE_REMOVED = static_cast<NTSTATUS>(0xC00002B6);
constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = static_cast<NTSTATUS>(0xC0000206);
constexpr NTSTATUS STATUS_INTEGER_OVERFLOW = static_cast<NTSTATUS>(0xC0000095);
constexpr NTSTATUS STATUS_DATA_ERROR = static_cast<NTSTATUS>(0xC000003E);

constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }
// The cast to ULONG makes the shift bring in zeros; shifting the signed value would give -1 and
// never equal 3. 0xC000000D gives 3, an error, while 0x80000005 gives 2, a warning.
constexpr bool NT_ERROR(NTSTATUS s) { return (static_cast<ULONG>(s) >> 30) == 3; }

// Counted UTF-16 string; Length and MaximumLength are in bytes.
struct UNICODE_STRING {
    // Leaves out any terminator, and Buffer need not have one, so readers must stop at Length
    // instead of looking for a zero.
    USHORT Length;
    // Being a USHORT, it caps a string at 65535 bytes, or 32767 whole UTF-16 units.
    USHORT MaximumLength;
    // Copying the struct copies only this pointer, so both copies share the characters.
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
};
using PANSI_STRING = ANSI_STRING*;

// The first three fields are integers in host byte order, so the raw bytes differ from the printed
// form: Data1 0x496B8280 lies in memory as 80 82 6B 49.
struct GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};
using LPGUID = GUID*;
using LPCGUID = const GUID*;
using REFGUID = const GUID&;

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

// u"..." literal turned into a counted string without copying.
#define RTL_CONSTANT_STRING(s) \
    UNICODE_STRING { sizeof(s) - sizeof((s)[0]), sizeof(s), const_cast<PWSTR>(s) }
// The argument must be an array or literal, since sizeof on a pointer would give the pointer's
// size. For u"abc", Length is 6 and MaximumLength 8, terminator included. The const_cast only
// satisfies the type of Buffer; writing through it to a literal is undefined.
#define DECLARE_CONST_UNICODE_STRING(name, s) const UNICODE_STRING name = RTL_CONSTANT_STRING(s)

#define FIELD_OFFSET(type, field) offsetof(type, field)
// Works on true arrays only; an array parameter has decayed to a pointer and would give a wrong
// count.
#define RTL_NUMBER_OF(a) (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a) RTL_NUMBER_OF(a)

// Pool tags are four characters read as a little-endian ULONG: 'VMHI' in
// source order becomes the tag the pool tracks.
constexpr ULONG MakePoolTag(const char (&t)[5]) {
    // Each character goes through UCHAR first, because a signed char of 0x80 or more would
    // sign-extend and set the bits of the others. "VMHI" yields 0x49484D56. The array reference of
    // size 5 makes the compiler reject literals that are not four characters plus terminator.
    return static_cast<ULONG>(static_cast<UCHAR>(t[0])) |
           (static_cast<ULONG>(static_cast<UCHAR>(t[1])) << 8) |
           (static_cast<ULONG>(static_cast<UCHAR>(t[2])) << 16) |
           (static_cast<ULONG>(static_cast<UCHAR>(t[3])) << 24);
}
