// GpsRegistryAccess and its string buffers, the number reader every tuning
// value goes through, and the server-address parser.
#include "registry.h"

#include "gnss_device.h"
#include "gnss_trace.h"

namespace {

// The driver-writable part of the device's hardware key and, when named, a
// subkey of it; on failure nothing stays open.
NTSTATUS GpsOpenDeviceKeys(PCUNICODE_STRING subKey, BOOLEAN writeAccess, WDFKEY* key, WDFKEY* sub) {
    // KEY_SET_VALUE is asked for only on request, so a caller that assigns or removes a value must
    // pass writeAccess as TRUE. The same mask opens the device key and the subkey.
    const ACCESS_MASK access = writeAccess ? (KEY_READ | KEY_SET_VALUE) : KEY_READ;
    *key = nullptr;
    *sub = nullptr;
    NTSTATUS status = WdfDeviceOpenRegistryKey(GpsDevice, PLUGPLAY_REGKEY_DEVICE | WDF_REGKEY_DEVICE_SUBKEY, access,
                                               WDF_NO_OBJECT_ATTRIBUTES, key);
    if (!NT_SUCCESS(status)) {
        *key = nullptr;
        return status;
    }
    if (subKey != nullptr) {
        // The subkey is opened relative to the device key, so that key must be open first. On
        // success both handles stay open and the caller closes them; on failure the device key is
        // closed here, so the caller has nothing to clean up.
        status = WdfRegistryOpenKey(*key, subKey, access, WDF_NO_OBJECT_ATTRIBUTES, sub);
        if (!NT_SUCCESS(status)) {
            WdfRegistryClose(*key);
            *key = nullptr;
            *sub = nullptr;
        }
    }
    return status;
}

// Copies as much of `from` as `to` holds.
void GpsCopyCountedString(PUNICODE_STRING to, PCUNICODE_STRING from) {
    // Lengths are in bytes. Clearing the lowest bit keeps whole UTF-16 units: a source of 10 bytes
    // and a MaximumLength of 7 give 7, then 6, which is three characters. No terminator is
    // written, so readers must go by Length.
    const USHORT bytes = from->Length < to->MaximumLength ? from->Length : to->MaximumLength;
    RtlCopyMemory(to->Buffer, from->Buffer, bytes & ~1u);
    to->Length = bytes & ~1u;
}

}  // namespace

NTSTATUS GpsRegistryAccess(ULONG operation, PCUNICODE_STRING subKey, PCUNICODE_STRING valueName,
                           PUNICODE_STRING value, BOOLEAN writeAccess) {
    if (GpsDevice == nullptr) return STATUS_INTERNAL_ERROR;
    WDFKEY key = nullptr;
    WDFKEY sub = nullptr;
    NTSTATUS status = GpsOpenDeviceKeys(subKey, writeAccess, &key, &sub);
    if (!NT_SUCCESS(status)) {
        GNSS_TRACE(TRACE_LEVEL_VERBOSE, "registry key of %wZ not opened: %!STATUS!", valueName, status);
        return status;
    }
    // The framework string takes a query's text at its full length before it is cut to the
    // caller's buffer. It is deleted explicitly below; otherwise it would live as long as its
    // default parent, the driver object.
    WDFSTRING text = nullptr;
    status = WdfStringCreate(nullptr, WDF_NO_OBJECT_ATTRIBUTES, &text);
    if (NT_SUCCESS(status)) {
        // The operation's own status is kept apart from the one returned. A missing value, a
        // refused write and an unknown operation code all reach the caller as
        // GPS_STATUS_REGISTRY_IO_FAILED, while failures to open the keys or create the string are
        // returned unchanged.
        NTSTATUS result = STATUS_SUCCESS;
        switch (operation) {
        case GPS_REG_QUERY: {
            result = WdfRegistryQueryString(sub != nullptr ? sub : key, valueName, text);
            if (NT_SUCCESS(result)) {
                UNICODE_STRING read;
                // `read` points into memory owned by `text`, so the copy must be made before the
                // string object is deleted.
                WdfStringGetUnicodeString(text, &read);
                GpsCopyCountedString(value, &read);
            }
            break;
        }
        case GPS_REG_ASSIGN:
            result = WdfRegistryAssignUnicodeString(key, valueName, value);
            break;
        case GPS_REG_REMOVE:
            result = WdfRegistryRemoveValue(key, valueName);
            break;
        default:
            result = STATUS_INVALID_PARAMETER;
            break;
        }
        if (!NT_SUCCESS(result)) status = GPS_STATUS_REGISTRY_IO_FAILED;
        WdfObjectDelete(text);
    }
    // Reached by success and failure of the operation alike; the subkey is closed before the key
    // it was opened from.
    if (sub != nullptr) WdfRegistryClose(sub);
    WdfRegistryClose(key);
    return status;
}

// The returned pointer lives only as long as the memory object, so the caller keeps `memory` and
// releases the buffer through GpsFreeRegistryStringBuffer.
PVOID GpsAllocRegistryStringBuffer(WDFMEMORY* memory, POOL_TYPE poolType, size_t size, ULONG poolTag) {
    PVOID buffer = nullptr;
    if (!NT_SUCCESS(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, poolType, poolTag, size, memory, &buffer))) {
        *memory = nullptr;
        return nullptr;
    }
    return buffer;
}

// Clearing the handle makes a second call on the same variable do nothing.
void GpsFreeRegistryStringBuffer(WDFMEMORY* memory) {
    if (*memory != nullptr) WdfObjectDelete(*memory);
    *memory = nullptr;
}

ULONG GpsReadRegistryNumber(PCWSTR subKey, PCWSTR valueName, ULONG def) {
    WDFMEMORY memory = nullptr;
    // The buffer comes from pool because 40960 bytes would overrun a kernel stack. As it is paged,
    // this function must run at a low IRQL.
    auto* buffer = static_cast<PWCHAR>(GpsAllocRegistryStringBuffer(&memory, PagedPool, GPS_REG_STRING_BYTES, GPS_POOL_TAG));
    if (buffer == nullptr) return def;
    // Starts empty with the whole buffer as its capacity; 40960 still fits the USHORT length
    // fields.
    UNICODE_STRING text{0, static_cast<USHORT>(GPS_REG_STRING_BYTES), buffer};
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    UNICODE_STRING sub;
    if (subKey != nullptr) RtlInitUnicodeString(&sub, subKey);
    ULONG number = def;
    if (NT_SUCCESS(GpsRegistryAccess(GPS_REG_QUERY, subKey != nullptr ? &sub : nullptr, &name, &text, FALSE))) {
        // A text that does not start with a digit is no number.
        const WCHAR* const end = text.Buffer + text.Length / sizeof(WCHAR);
        // This scan only decides whether the text is a number; the conversion below gets the whole
        // string. "-5" keeps the default because its first character is no digit, while "0x1F"
        // passes on its leading 0 and base 0 then reads it as 31.
        const WCHAR* p = text.Buffer;
        while (p < end && *p == u' ') ++p;
        ULONG parsed = 0;
        if (p < end && *p >= u'0' && *p <= u'9' && NT_SUCCESS(RtlUnicodeStringToInteger(&text, 0, &parsed))) {
            number = parsed;
        }
    }
    GpsFreeRegistryStringBuffer(&memory);
    return number;
}

// Octets and the port are range-checked: an octet above 255, four or more
// digits in any octet, more than four octets and a port above 65535 are
// refused; fewer than four octets are taken as they come.
NTSTATUS GpsParseIpv4Port(const char* text, ULONG* address, USHORT* port) {
    // The outputs are written only after the whole text is accepted, so the caller's variables
    // keep their values on every failure.
    if (text == nullptr || address == nullptr || port == nullptr) return STATUS_INVALID_PARAMETER;
    ULONG value = 0;
    ULONG octet = 0;
    ULONG digits = 0;
    ULONG dots = 0;
    const char* p = text;
    for (;; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            octet = octet * 10 + static_cast<ULONG>(c - '0');
            // Counting digits, leading zeros included, stops the octet at four digits, long before
            // the ULONG could overflow.
            if (++digits > 3) return STATUS_INVALID_PARAMETER;
            continue;
        }
        if (c != '.' && c != ':' && c != '\0') return STATUS_INVALID_PARAMETER;
        if (octet > 255) return STATUS_INVALID_PARAMETER;
        // The fourth dot is refused before the shift, so at most four octets enter `value` and
        // none is pushed out at the top.
        if (c == '.' && ++dots > 3) return STATUS_INVALID_PARAMETER;
        // Each octet moves the earlier ones up a byte: "1.2:80" gives 1, then 1 * 256 + 2 =
        // 0x0102. The address is thus in host order with the first octet highest.
        value = (value << 8) | octet;
        octet = 0;
        digits = 0;
        // The loop ends with `p` on the colon or the terminator, which the port step below relies
        // on.
        if (c != '.') break;
    }
    ULONG portValue = 0;
    if (*p == ':') {
        for (++p; *p != '\0'; ++p) {
            if (*p < '0' || *p > '9') return STATUS_INTERNAL_ERROR;
            portValue = portValue * 10 + static_cast<ULONG>(*p - '0');
            // Checked after every digit, so the value never exceeds 655359 before it is refused
            // and cannot wrap: "70000" passes as 7000 and fails on the last digit.
            if (portValue > 0xFFFF) return STATUS_INVALID_PARAMETER;
        }
    }
    *address = value;
    *port = static_cast<USHORT>(portValue);
    return STATUS_SUCCESS;
}
