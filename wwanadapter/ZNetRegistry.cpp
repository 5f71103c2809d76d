/*
 * Reads numeric driver settings so that callers end up with a usable value even when the registry
 * has none. ZNetReadCancelTimeout builds on the general reader and must run before the MBIM client
 * is opened, which copies its result.
 */
#include "ZNetRegistry.h"

#include "ZNetDevice.h"
#include "ZNetTrace.h"

namespace {

constexpr ULONG ZNET_REGISTRY_NAME_BYTES = 160;
constexpr ULONG ZNET_CANCEL_TIMEOUT_MAX = 120;
constexpr ULONG ZNET_CANCEL_TIMEOUT_DEFAULT = 5;

}  // namespace

NTSTATUS ZNetReadRegistryULong(PCWSTR name, PULONG value, ULONG minimum, ULONG maximum, ULONG defaultValue) {
    if (name == nullptr || value == nullptr || maximum < minimum || defaultValue < minimum ||
        defaultValue > maximum)
        return STATUS_UNSUCCESSFUL;
    *value = defaultValue;
    WDFKEY key = nullptr;
    NTSTATUS status = WdfDriverOpenParametersRegistryKey(WdfGetDriver(), KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_DRIVER, "Parameters key not opened %!STATUS!", status);
        return status;
    }
    // 160 bytes hold 80 characters, so a name may have 79 and its terminator; a longer one fails
    // the copy and leaves the default.
    WCHAR buffer[ZNET_REGISTRY_NAME_BYTES / sizeof(WCHAR)];
    status = RtlStringCbCopyW(buffer, sizeof(buffer), name);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, buffer);
        ULONG read = 0;
        status = WdfRegistryQueryULong(key, &valueName, &read);
        // A CancelTimeout of 200, for example, exceeds 120: *value keeps the default 5 and the
        // caller gets STATUS_INVALID_PARAMETER.
        if (NT_SUCCESS(status) && (read < minimum || read > maximum)) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_DRIVER, "%ws %u outside %u..%u: %u used", name, read,
                        minimum, maximum, defaultValue);
            status = STATUS_INVALID_PARAMETER;
        } else if (NT_SUCCESS(status)) {
            *value = read;
        }
    }
    WdfRegistryClose(key);
    return status;
}

NTSTATUS ZNetReadCancelTimeout(WDFDEVICE device) {
    if (device == nullptr) return STATUS_INVALID_PARAMETER;
    ULONG seconds = ZNET_CANCEL_TIMEOUT_DEFAULT;
    ZNetReadRegistryULong(u"CancelTimeout", &seconds, 0, ZNET_CANCEL_TIMEOUT_MAX, ZNET_CANCEL_TIMEOUT_DEFAULT);
    // The cast loses nothing, as the value is at most 120.
    ZNetGetDeviceContext(device)->CancelTimeout = static_cast<UCHAR>(seconds);
    return STATUS_SUCCESS;
}
