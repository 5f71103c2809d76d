// The host version report: the Windows build, the driver's version and the
// Wi-Fi adapter's MAC address, sent once per start over a DMS client that
// lives only for it.
#include "assist_qmi.h"

#include "assist_qmi_messages.h"

#include <win32/iphlpapi.h>
#include <win32/strsafe.h>

#include <cstdlib>
#include <cstring>

namespace {

// This is a constant, not heap memory, so it must not be stored in state->WifiMac, which
// AssistFreeVersionStrings passes to free.
constexpr const char kDefaultMac[] = "0-0-0-0-0-0";
constexpr size_t kOsVersionBytes = 256;
// Six two-digit bytes and five dashes make 17 characters, 18 with the terminator.
constexpr size_t kMacBytes = 20;

enum class RegType { String, Dword, MultiString };

// A heap copy of the framework string's text; NULL when it is empty.
PWSTR CopyText(WDFSTRING string) {
    UNICODE_STRING value{};
    WdfStringGetUnicodeString(string, &value);
    if (value.Length == 0) return nullptr;
    // Length counts bytes without a terminator, and the source need not have one. A Length of 10
    // gives 5 characters and room for 6; calloc's zero fill supplies the terminator that memcpy
    // doesn't copy.
    auto* text = static_cast<PWSTR>(std::calloc(value.Length / sizeof(WCHAR) + 1, sizeof(WCHAR)));
    if (text != nullptr) std::memcpy(text, value.Buffer, value.Length);
    return text;
}

// *text must be NULL on entry: it is written only when a string was read, and the final test takes
// a non-NULL value as success. The collection is created for single strings too, so that one
// delete releases whatever was read.
NTSTATUS QueryText(WDFKEY key, PCUNICODE_STRING name, RegType type, PWSTR* text) {
    WDFCOLLECTION strings = nullptr;
    NTSTATUS status = WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &strings);
    if (!NT_SUCCESS(status)) return status;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = strings;  // the strings go with the collection
    if (type == RegType::String) {
        WDFSTRING string = nullptr;
        status = WdfStringCreate(nullptr, &attributes, &string);
        if (NT_SUCCESS(status)) status = WdfRegistryQueryString(key, name, string);
        if (NT_SUCCESS(status)) *text = CopyText(string);
    } else {
        status = WdfRegistryQueryMultiString(key, name, &attributes, strings);
        if (NT_SUCCESS(status) && WdfCollectionGetCount(strings) > 1)
            TraceEvents(TRACE_LEVEL_INFORMATION, kTraceVersion, "%wZ holds more than one string", name);
        if (NT_SUCCESS(status) && WdfCollectionGetCount(strings) != 0)
            *text = CopyText(static_cast<WDFSTRING>(WdfCollectionGetFirstItem(strings)));
    }
    // This deletes the framework strings as well, so the text must have been copied by now.
    WdfObjectDelete(strings);
    return NT_SUCCESS(status) && *text != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// A value under HKLM\<path> (or the device's hardware key when path is NULL)
// and an optional subkey: a DWORD into *number, a string (the first of a
// multi-string) as a heap copy into *text; an empty string is a failure.
// Keys are closed on every path.
NTSTATUS AssistRegistryQueryValue(WDFDEVICE device, LPCWSTR path, LPCWSTR subkey, LPCWSTR name, RegType type,
                                  ULONG* number, PWSTR* text) {
    WDFKEY key = nullptr;
    NTSTATUS status;
    if (path != nullptr) {
        UNICODE_STRING keyName;
        RtlInitUnicodeString(&keyName, path);
        status = WdfRegistryOpenKey(nullptr, &keyName, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
    } else {
        status = WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
    }
    if (!NT_SUCCESS(status)) return STATUS_UNSUCCESSFUL;
    // Opening the subkey overwrites key, so the first handle is kept here for closing. Without a
    // subkey both names hold the same handle, which is why key is closed separately only when a
    // subkey was opened.
    WDFKEY parent = key;
    if (subkey != nullptr) {
        UNICODE_STRING subName;
        RtlInitUnicodeString(&subName, subkey);
        status = WdfRegistryOpenKey(parent, &subName, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
    }
    if (NT_SUCCESS(status)) {
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, name);
        // Only the output that fits the type is used, so callers may pass NULL for the other one.
        status = type == RegType::Dword ? WdfRegistryQueryULong(key, &valueName, number)
                                        : QueryText(key, &valueName, type, text);
        if (subkey != nullptr) WdfRegistryClose(key);
    }
    WdfRegistryClose(parent);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

LPSTR AllocText(size_t bytes) { return static_cast<LPSTR>(std::calloc(1, bytes)); }

// "Windows" + CurrentBuildNumber + "." + UBR.
NTSTATUS AssistGetOsVersion(WDFDEVICE device, LPSTR* out) {
    static const WCHAR path[] = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    PWSTR build = nullptr;
    ULONG ubr = 0;
    // build starts as NULL, as QueryText requires, and is freed below on both success and failure.
    NTSTATUS status = AssistRegistryQueryValue(device, path, nullptr, u"CurrentBuildNumber", RegType::String, nullptr, &build);
    if (NT_SUCCESS(status)) status = AssistRegistryQueryValue(device, path, nullptr, u"UBR", RegType::Dword, &ubr, nullptr);
    if (NT_SUCCESS(status)) {
        *out = AllocText(kOsVersionBytes);
        // %S converts the wide build text in a narrow format. Build "19045" with revision 3803
        // gives "Windows19045.3803". If formatting fails, the buffer stays in *out for its owner
        // to free.
        if (*out == nullptr || FAILED(StringCchPrintfA(*out, kOsVersionBytes, "%s%S.%lu", "Windows", build, ubr)))
            status = STATUS_UNSUCCESSFUL;
    }
    std::free(build);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_WARNING, kTraceVersion, "OS version: CurrentBuildNumber or UBR not read");
    return status;
}

NTSTATUS AssistGetDriverVersion(WDFDEVICE device, LPSTR* out) {
    WDF_DEVICE_PROPERTY_DATA property;
    WDF_DEVICE_PROPERTY_DATA_INIT(&property, &DEVPKEY_Device_DriverVersion);
    property.Lcid = 0;  // locale neutral
    property.Flags = 0;
    WDFMEMORY memory = nullptr;
    DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
    // The framework allocates the buffer to fit the value, so its size need not be known
    // beforehand. The memory object is deleted below once the text is converted.
    NTSTATUS status = WdfDeviceAllocAndQueryPropertyEx(device, &property, NonPagedPoolNx, WDF_NO_OBJECT_ATTRIBUTES,
                                                       &memory, &type);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceVersion, "driver version property: %!STATUS!", status);
        return status;
    }
    size_t bytes = 0;
    const auto* wide = static_cast<LPCWSTR>(WdfMemoryGetBuffer(memory, &bytes));
    *out = bytes != 0 ? AllocText(bytes) : nullptr;
    // bytes is the size of the wide text and serves as the narrow capacity: 8 characters and a
    // terminator take 18 bytes, leaving ample room for 9 narrow ones. The type is tested before
    // formatting, so data that isn't a string is never read as one.
    status = *out != nullptr && type == DEVPROP_TYPE_STRING && SUCCEEDED(StringCchPrintfA(*out, bytes, "%S", wide))
                 ? STATUS_SUCCESS
                 : STATUS_UNSUCCESSFUL;
    WdfObjectDelete(memory);
    return status;
}

// The first native 802.11 interface's address, "%.2X-..." (NULL when none).
NTSTATUS AssistGetWifiMacAddress(LPSTR* out) {
    PMIB_IF_TABLE2 table = nullptr;
    const NETIO_STATUS listed = GetIfTable2(&table);
    if (listed != NO_ERROR) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceVersion, "GetIfTable2: %u", listed);
        // A failed listing counts as success with *out still NULL, so the report goes out with the
        // default address instead of being dropped.
        return STATUS_SUCCESS;
    }
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        // The interface type is already in the LUID, which spares a GetIfEntry2 call for other
        // interfaces.
        if (table->Table[i].InterfaceLuid.Info.IfType != IF_TYPE_IEEE80211) continue;
        MIB_IF_ROW2 row{};
        row.InterfaceLuid = table->Table[i].InterfaceLuid;
        // A failed query ends the whole search, whereas a row with another physical medium is only
        // passed over.
        if (GetIfEntry2(&row) != NO_ERROR) break;
        if (row.PhysicalMediumType != NdisPhysicalMediumNative802_11) continue;
        *out = AllocText(kMacBytes);
        if (*out == nullptr) break;
        const UCHAR* a = row.PhysicalAddress;
        if (FAILED(StringCchPrintfA(*out, kMacBytes, "%.2X-%.2X-%.2X-%.2X-%.2X-%.2X", a[0], a[1], a[2], a[3], a[4], a[5])))
            TraceEvents(TRACE_LEVEL_WARNING, kTraceVersion, "MAC address formatting failed");
        break;
    }
    // GetIfTable2 allocated the table, and every break in the loop leads here to release it.
    FreeMibTable(table);
    return STATUS_SUCCESS;
}

// Copies with room for the terminator: a text that fills the field fails.
bool CopyField(char* field, size_t chars, LPCSTR text, const char* what) {
    // On failure the field may hold a truncated copy, so the caller must drop the message rather
    // than send it.
    const HRESULT hr = StringCchCopyA(field, chars, text);
    if (SUCCEEDED(hr)) return true;
    TraceEvents(TRACE_LEVEL_WARNING, kTraceVersion, "%s too long (%#x): nothing sent", what, static_cast<unsigned>(hr));
    return false;
}

void AssistDmsSetApVersion(ASSIST_STATE* state, LPCSTR wifiMac) {
    if (state->OsVersion == nullptr || state->DriverVersion == nullptr || wifiMac == nullptr) return;
    ASSIST_QMI_MSG* message = nullptr;
    // The request arrives zero-filled, so only the flags and texts need setting.
    if (AssistQmiMsgAlloc(AssistServiceDms, QMI_DMS_SET_AP_VERSION, &message) != S_OK) return;
    auto* request = static_cast<QMI_DMS_SET_AP_VERSION_REQ_MSG*>(message->Request);
    request->os_version_valid = 1;
    request->driver_version_valid = 1;
    request->wifi_mac_valid = 1;
    if (!CopyField(request->os_version, QMI_DMS_OS_VERSION_MAX, state->OsVersion, "OS version") ||
        !CopyField(request->driver_version, QMI_DMS_DRIVER_VERSION_MAX, state->DriverVersion, "driver version") ||
        !CopyField(request->wifi_mac, QMI_DMS_WIFI_MAC_MAX, wifiMac, "Wi-Fi MAC address")) {
        // The message hasn't reached AssistQmiSend, which would free it, so it must be freed here.
        AssistQmiMsgFree(message);
        return;
    }
    message->Sync = 1;
    // The texts are traced before the send because the send frees the message, and request points
    // into it.
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceVersion, "host versions: \"%s\", \"%s\", \"%s\"", request->os_version,
                request->driver_version, request->wifi_mac);
    if (AssistQmiSend(state->DmsClient, message) != 0)
        TraceEvents(TRACE_LEVEL_WARNING, kTraceVersion, "host versions not exchanged");
}

}  // namespace

void AssistFreeVersionStrings(ASSIST_STATE* state) {
    std::free(state->OsVersion);
    std::free(state->DriverVersion);
    std::free(state->WifiMac);
    // Clearing the pointers makes a second call harmless and lets the NULL tests in
    // AssistDmsSetApVersion work.
    state->OsVersion = state->DriverVersion = state->WifiMac = nullptr;
}

// state->DmsClient must be set up before this call. A missing OS or driver version ends the
// report, while a missing Wi-Fi address doesn't. The strings stay in the state until
// AssistFreeVersionStrings.
void AssistReportHostVersions(WDFDEVICE device) {
    ASSIST_STATE* state = AssistGetState(device);
    if (!NT_SUCCESS(AssistGetOsVersion(device, &state->OsVersion))) return;
    if (!NT_SUCCESS(AssistGetWifiMacAddress(&state->WifiMac))) return;
    if (!NT_SUCCESS(AssistGetDriverVersion(device, &state->DriverVersion))) return;
    // The constant default address is used, not kept.
    AssistDmsSetApVersion(state, state->WifiMac != nullptr ? state->WifiMac : kDefaultMac);
}

DWORD AssistDmsReleaseClient(ASSIST_QMI_CLIENT** slot) { return AssistDsdReleaseClient(slot); }

DWORD AssistDmsCreateClient(ASSIST_QMI_CLIENT** slot, WDFDEVICE device) {
    auto* client = static_cast<ASSIST_QMI_CLIENT*>(std::calloc(1, sizeof(ASSIST_QMI_CLIENT)));
    if (client == nullptr) return 1;
    client->Kind = AssistServiceDms;
    client->State = AssistGetState(device);
    *slot = client;
    // The slot is filled before this call so that the failure path can release the client through
    // it.
    const HRESULT hr = AssistQmiClientInit(
        device, client, qmiDms_get_service_object_v01(DMS_V01_IDL_MAJOR_VERS, DMS_V01_IDL_MINOR_VERS, QMI_IDL_LIB_VERSION));
    if (hr != S_OK) {
        AssistDmsReleaseClient(slot);
        // Anything but S_OK is nonzero as a DWORD, so the retry loop can't mistake it for success.
        return static_cast<DWORD>(hr);
    }
    client->Connected = 1;
    // The report returns nothing, so a failed one still leaves this function returning 0 and
    // causes no retry.
    AssistReportHostVersions(device);
    return 0;
}

DWORD AssistDmsCreateClientWithRetry(WDFDEVICE device) {
    ASSIST_STATE* state = AssistGetState(device);
    for (;;) {
        const DWORD result = AssistDmsCreateClient(&state->DmsClient, device);
        if (result == 0) return 0;
        TraceEvents(TRACE_LEVEL_WARNING, kTraceVersion, "DMS client attempt failed (%#x); next in %u ms", result,
                    kAssistRetryMs);
        // A false return ends the loop, and the caller gets the error of the last attempt.
        if (!AssistRetryAfter(state, kAssistRetryMs)) return result;
    }
}
