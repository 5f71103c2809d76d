// Registry access of the GNSS driver: every REG_SZ value in the device's
// hardware key (its driver-writable part) goes through GpsRegistryAccess;
// numbers are parsed in base 0 with the caller's default on any failure.
#pragma once

#include <wdf/wdf.h>

// Operations of GpsRegistryAccess, as access-mask values.
constexpr ULONG GPS_REG_QUERY = 0x20019;   // KEY_READ
constexpr ULONG GPS_REG_ASSIGN = 0x20006;  // KEY_WRITE
constexpr ULONG GPS_REG_REMOVE = 0x10000;  // DELETE

constexpr ULONG GPS_REG_STRING_BYTES = 40960;
constexpr NTSTATUS GPS_STATUS_REGISTRY_IO_FAILED = static_cast<NTSTATUS>(0xC0000272);

// Query: the value's text into `value` (cut to its MaximumLength). Assign
// and remove act on the key itself, never on `subKey`.
NTSTATUS GpsRegistryAccess(ULONG operation, PCUNICODE_STRING subKey, PCUNICODE_STRING valueName,
                           PUNICODE_STRING value, BOOLEAN writeAccess);

// A buffer in a framework memory object without parent; NULL on failure.
PVOID GpsAllocRegistryStringBuffer(WDFMEMORY* memory, POOL_TYPE poolType, size_t size, ULONG poolTag);
void GpsFreeRegistryStringBuffer(WDFMEMORY* memory);

// A REG_SZ number of the device key (or of `subKey`), base 0; `def` when the
// buffer, the value or the number is missing.
ULONG GpsReadRegistryNumber(PCWSTR subKey, PCWSTR valueName, ULONG def);

// "a.b.c.d[:port]" with up to four decimal octets.
NTSTATUS GpsParseIpv4Port(const char* text, ULONG* address, USHORT* port);
