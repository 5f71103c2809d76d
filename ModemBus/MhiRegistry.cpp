// Registry configuration of the bus device.
#include "MhiRegistry.h"

#include "MhiTrace.h"

namespace {

// Loads the bus device's settings from its hardware key into the instance configuration and the
// device context. MhiReadRegistryConfig opens the key, then fills the numbers and the four
// child-identity strings; if the key can't be opened, it takes built-in defaults for both and
// still reports success. A single missing or out-of-range number also falls back to its default,
// so a bad value doesn't stop the start. MhiParseGuidString stands apart: it turns such a string
// into a GUID, and its failure status does reach the caller.
constexpr ULONG64 MHI_DEFAULT_MEM_SIZE = 0x2000000000ULL;
constexpr ULONG64 MHI_DEFAULT_INACTIVITY_THRESHOLD_MS = 300000;
constexpr ULONG MHI_DEFAULT_DEV_RESET_TIMER_MS = 60000;
constexpr ULONG MHI_DEFAULT_BURST_MODE = 1;
constexpr ULONG MHI_OS_INFO_MASK = 0x00FFFFFF;
constexpr ULONG MHI_MAX_INTMODT = 0xFFFF;  // the event-ring context holds 16 bits
constexpr ULONG MHI_MAX_TRI_STATE = 2;     // false, true, default

#define MHI_DEFAULT_BUS_PDO_GUID u"DA07590B-4C4C-47A2-A04C-933F00E7FD54"

// A raw value of `width` bytes; the default when the query fails.
template <typename T>
T MhiQueryNumber(WDFKEY key, PCWSTR name, T defaultValue) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    // Starting from zero matters when the stored data is shorter than T: a 4-byte value read into
    // a ULONG64 fills the low half and the upper half stays 0.
    T value = 0;
    ULONG length = 0;
    ULONG type = 0;
    NTSTATUS status = WdfRegistryQueryValue(key, &valueName, sizeof(T), &value, &length, &type);
    // Data too large for T fails the query as well, so it ends in the default and not in a
    // truncated number.
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_REGISTRY, "%ws absent (%!STATUS!), default 0x%llx", name, status,
                    static_cast<ULONG64>(defaultValue));
        return defaultValue;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_REGISTRY, "%ws = 0x%llx", name, static_cast<ULONG64>(value));
    return value;
}

// A value outside [low, high] falls back to the default.
template <typename T>
T MhiQueryNumberInRange(WDFKEY key, PCWSTR name, T defaultValue, T low, T high) {
    // An absent value comes back as the default and passes the check, because both callers choose
    // a default inside their range. An outside value is replaced, not clamped: HwInERIntMod
    // 0x10000 becomes 0, not 0xFFFF.
    const T value = MhiQueryNumber<T>(key, name, defaultValue);
    if (value >= low && value <= high) return value;
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_REGISTRY, "%ws 0x%llx outside 0x%llx-0x%llx: default 0x%llx", name,
                static_cast<ULONG64>(value), static_cast<ULONG64>(low), static_cast<ULONG64>(high),
                static_cast<ULONG64>(defaultValue));
    return defaultValue;
}

// The host memory window must hold something and end inside the address space.
void MhiCheckHostMemWindow(PMHI_INSTANCE_CONFIG config) {
    // Comparing size - 1 with the room above the base avoids a sum that could overflow. With base
    // 0xFFFFFFFFFFFFF000, size 0x1000 passes (0xFFF <= 0xFFF) and 0x1001 fails. The zero test
    // comes first because 0 - 1 would wrap. Base and size are replaced together, so a valid base
    // is not kept beside a bad size.
    if (config->HostMemSize != 0 && config->HostMemSize - 1 <= ~0ULL - config->HostMemBase) return;
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_REGISTRY, "host memory window 0x%llx+0x%llx unusable: defaults",
                config->HostMemBase, config->HostMemSize);
    config->HostMemBase = 0;
    config->HostMemSize = MHI_DEFAULT_MEM_SIZE;
}

// Used when the hardware key can't be opened. The zero defaults are written out both here and in
// MhiReadNumbers, so a change to one of them has to be made in both places. BurstMode is not
// written here and keeps what the caller put in config.
void MhiSetDefaults(PMHI_INSTANCE_CONFIG config, PULONG osInfo) {
    config->HostMemBase = 0;
    config->HostMemSize = MHI_DEFAULT_MEM_SIZE;
    config->HwInERIntMod = 0;
    config->InactivityThreshold = MHI_DEFAULT_INACTIVITY_THRESHOLD_MS;
    config->S0IdleExcludeD3 = 0;
    config->DevResetTimer = MHI_DEFAULT_DEV_RESET_TIMER_MS;
    *osInfo = 0;
}

void MhiReadNumbers(WDFKEY key, PMHI_INSTANCE_CONFIG config, PULONG osInfo) {
    config->HostMemBase = MhiQueryNumber<ULONG64>(key, u"ModemBusMemBase", 0);
    config->HostMemSize = MhiQueryNumber<ULONG64>(key, u"ModemBusMemSize", MHI_DEFAULT_MEM_SIZE);
    // Needs both halves of the window, so it runs after base and size have been read.
    MhiCheckHostMemWindow(config);
    config->HwInERIntMod = MhiQueryNumberInRange<ULONG>(key, u"HwInERIntMod", 0, 0, MHI_MAX_INTMODT);
    config->InactivityThreshold =
        MhiQueryNumber<ULONG64>(key, u"MhiInactivityThreshold", MHI_DEFAULT_INACTIVITY_THRESHOLD_MS);
    config->DevResetTimer = MhiQueryNumber<ULONG>(key, u"MhiDevResetTimer", MHI_DEFAULT_DEV_RESET_TIMER_MS);
    config->BurstMode = MhiQueryNumber<ULONG>(key, u"BurstMode", MHI_DEFAULT_BURST_MODE);
    // The low 24 bits are handed out; the two bytes above them are just traced. A raw value of
    // 0x0201123456 gives *osInfo = 0x123456 and the trace shows 1.2.
    const ULONG64 rawOsInfo = MhiQueryNumber<ULONG64>(key, u"RS6OSInfo", 0);
    *osInfo = static_cast<ULONG>(rawOsInfo & MHI_OS_INFO_MASK);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_REGISTRY, "RS6OSInfo 0x%06x (%u.%u)", *osInfo,
                static_cast<ULONG>((rawOsInfo >> 24) & 0xFF), static_cast<ULONG>((rawOsInfo >> 32) & 0xFF));
    config->S0IdleExcludeD3 = MhiQueryNumberInRange<ULONG>(key, u"MhiS0IdleExcludeD3", 0, 0, MHI_MAX_TRI_STATE);
}

// One row per string: the registry value name, the text used without it, and the device-context
// member that receives the handle. The member pointer lets one loop serve all rows, so another
// string needs a new row and no new code.
struct MHI_IDENTITY_STRING {
    PCWSTR Name;
    PCWSTR Default;
    WDFSTRING DEVICE_CONTEXT::*Field;
};
constexpr MHI_IDENTITY_STRING MhiIdentityStrings[] = {
    {u"BusPdoGuid", MHI_DEFAULT_BUS_PDO_GUID, &DEVICE_CONTEXT::BusPdoGuid},
    {u"BusPdoQmuxGuid", MHI_DEFAULT_BUS_PDO_GUID, &DEVICE_CONTEXT::BusPdoQmuxGuid},
    {u"UdePdo", u"NV_UDE", &DEVICE_CONTEXT::UdePdo},
    {u"QmuxPdo", u"QMUX", &DEVICE_CONTEXT::QmuxPdo},
};

// Creates the four strings with their defaults; a present key overrides them.
void MhiReadIdentityStrings(WDFDEVICE device, WDFKEY key) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(device);
    for (const MHI_IDENTITY_STRING& entry : MhiIdentityStrings) {
        WDFSTRING& string = context->*entry.Field;
        // Without this delete, each restart would leave the previous string object parented to the
        // device until the device itself goes.
        if (string != nullptr) {  // from an earlier start
            WdfObjectDelete(string);
            string = nullptr;
        }
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, entry.Default);
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = device;
        NTSTATUS status = WdfStringCreate(&text, &attributes, &string);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_REGISTRY, "%ws string failed %!STATUS!", entry.Name, status);
            // The field stays NULL after a failed creation and the loop goes on with the next
            // string. Users of the field have to allow for NULL, as MhiParseGuidString does.
            string = nullptr;
            continue;
        }
        if (key == nullptr) continue;
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, entry.Name);
        status = WdfRegistryQueryString(key, &valueName, string);
        // The text is fetched again because the query may have replaced the string's contents; the
        // earlier `text` still points at the default literal. A failed query is traced and does
        // not end the loop.
        WdfStringGetUnicodeString(string, &text);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_REGISTRY, "%ws = %wZ (%!STATUS!)", entry.Name, &text, status);
    }
}

}  // namespace

NTSTATUS MhiReadRegistryConfig(WDFDEVICE device, PMHI_INSTANCE_CONFIG config, PULONG osInfo) {
    WDFKEY key = nullptr;
    NTSTATUS status =
        WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        // Burst mode stays off on this path; the children keep their default identities.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_REGISTRY, "hardware key unavailable %!STATUS!; defaults", status);
        MhiSetDefaults(config, osInfo);
        MhiReadIdentityStrings(device, nullptr);
        return STATUS_SUCCESS;
    }
    MhiReadNumbers(key, config, osInfo);
    MhiReadIdentityStrings(device, key);
    WdfRegistryClose(key);
    return STATUS_SUCCESS;
}

NTSTATUS MhiParseGuidString(WDFSTRING string, GUID* guid) {
    if (string == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_REGISTRY, "no GUID string");
        return STATUS_INVALID_PARAMETER;
    }
    UNICODE_STRING text;
    WdfStringGetUnicodeString(string, &text);
    // Length counts bytes, so it is halved to get characters. An empty string gives 0, which skips
    // the look at Buffer[0] and is then refused by the length check.
    const USHORT chars = text.Length / sizeof(WCHAR);
    if (chars > 0 && text.Buffer[0] == u'{') return RtlGUIDFromString(&text, guid);

    // The unbraced form, as the default is written: parse it braced.
    constexpr USHORT guidChars = 36;
    if (chars != guidChars) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_REGISTRY, "malformed GUID %wZ", &text);
        return STATUS_INVALID_PARAMETER;
    }
    // RtlGUIDFromString accepts the braced form, so the 36 characters are copied between braces.
    // The buffer has no terminator: UNICODE_STRING carries its length, here 38 characters or 76
    // bytes.
    WCHAR braced[guidChars + 2];
    braced[0] = u'{';
    RtlCopyMemory(&braced[1], text.Buffer, guidChars * sizeof(WCHAR));
    braced[guidChars + 1] = u'}';
    UNICODE_STRING bracedText = {sizeof(braced), sizeof(braced), braced};
    return RtlGUIDFromString(&bracedText, guid);
}
