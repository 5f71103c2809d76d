/*
 * Renders MBIM messages as readable text for the software trace. MbimTraceMessage looks the
 * message type up in a layout table, which gives the length the type needs and says whether it
 * carries one plain word or a service and a CID. Messages with a service go on to
 * MbimTraceServiceMessage, which resolves the UUID and the CID through the name tables and adds
 * the command type or status. MbimHexDump works apart from this and prints raw bytes without
 * decoding them. Nothing is kept between calls, and the message itself is not changed.
 */
#include "MbimTrace.h"

#include "MbimMessage.h"
#include "ZNetTrace.h"

namespace {

// Size of the text, not of the message: at two digits a byte plus the terminating zero, 2559 bytes
// are the longest message that is rendered. The array lives on the kernel stack of MbimHexDump, so
// a larger value costs stack in each caller's path.
constexpr ULONG MBIM_DUMP_BUFFER_BYTES = 5120;

// Indexed directly by MBIM_SERVICE_INDEX, so the order must follow that enum.
constexpr PCSTR MBIM_SERVICE_NAMES[] = {
    "MBIM_SERVICE_BASIC_CONNECT",       "MBIM_SERVICE_SMS",
    "MBIM_SERVICE_USSD",                "MBIM_SERVICE_PHONEBOOK",
    "MBIM_SERVICE_STK",                 "MBIM_SERVICE_AUTH",
    "MBIM_SERVICE_DSS",                 "MBIM_SERVICE_MS_BASIC_CONNECT_EXT",
    "MBIM_SERVICE_MS_FIRMWAREID",       "MBIM_SERVICE_MS_UICC",
    "MBIM_SERVICE_MBIM_EXTENSIBILITY",  "MBIM_SERVICE_MS_HOSTSHUTDOWN",
    "MBIM_SERVICE_MS_SAR",              "MBIM_SERVICE_VEXTA_MBIM_EXTENSIBILITY",
};
// Catches a missing or surplus name, but not two names that have changed places.
static_assert(RTL_NUMBER_OF(MBIM_SERVICE_NAMES) == MBIM_SERVICE_NOT_FOUND);

// One row of the CID lookup. A CID number means something only together with its service: CID 1
// exists in several of them.
struct MBIM_CID_NAME {
    ULONG Service;
    ULONG Cid;
    PCSTR Name;
};
// Searched from the top, first match wins. A pair without a row still gets traced: basic-connect
// CID 17, for example, appears as "(no name)" followed by its number.
constexpr MBIM_CID_NAME MBIM_CID_NAMES[] = {
    {MBIM_SERVICE_BASIC_CONNECT, 1, "MBIM_CID_DEVICE_CAPS"},
    {MBIM_SERVICE_BASIC_CONNECT, 2, "MBIM_CID_SUBSCRIBER_READY_STATUS"},
    {MBIM_SERVICE_BASIC_CONNECT, 3, "MBIM_CID_RADIO_STATE"},
    {MBIM_SERVICE_BASIC_CONNECT, 4, "MBIM_CID_PIN"},
    {MBIM_SERVICE_BASIC_CONNECT, 5, "MBIM_CID_PIN_LIST"},
    {MBIM_SERVICE_BASIC_CONNECT, 6, "MBIM_CID_HOME_PROVIDER"},
    {MBIM_SERVICE_BASIC_CONNECT, 7, "MBIM_CID_PREFERRED_PROVIDERS"},
    {MBIM_SERVICE_BASIC_CONNECT, 8, "MBIM_CID_VISIBLE_PROVIDERS"},
    {MBIM_SERVICE_BASIC_CONNECT, 9, "MBIM_CID_REGISTER_STATE"},
    {MBIM_SERVICE_BASIC_CONNECT, 10, "MBIM_CID_PACKET_SERVICE"},
    {MBIM_SERVICE_BASIC_CONNECT, 11, "MBIM_CID_SIGNAL_STATE"},
    {MBIM_SERVICE_BASIC_CONNECT, 12, "MBIM_CID_CONNECT"},
    {MBIM_SERVICE_BASIC_CONNECT, 13, "MBIM_CID_PROVISIONED_CONTEXTS"},
    {MBIM_SERVICE_BASIC_CONNECT, 14, "MBIM_CID_SERVICE_ACTIVATION"},
    {MBIM_SERVICE_BASIC_CONNECT, 15, "MBIM_CID_IP_CONFIGURATION"},
    {MBIM_SERVICE_BASIC_CONNECT, 16, "MBIM_CID_DEVICE_SERVICES"},
    {MBIM_SERVICE_BASIC_CONNECT, 19, "MBIM_CID_DEVICE_SERVICE_SUBSCRIBE_LIST"},
    {MBIM_SERVICE_BASIC_CONNECT, 20, "MBIM_CID_PACKET_STATISTICS"},
    {MBIM_SERVICE_BASIC_CONNECT, 21, "MBIM_CID_NETWORK_IDLE_HINT"},
    {MBIM_SERVICE_BASIC_CONNECT, 22, "MBIM_CID_EMERGENCY_MODE"},
    {MBIM_SERVICE_BASIC_CONNECT, 23, "MBIM_CID_IP_PACKET_FILTERS"},
    {MBIM_SERVICE_BASIC_CONNECT, 24, "MBIM_CID_MULTICARRIER_PROVIDERS"},
    {MBIM_SERVICE_SMS, 1, "MBIM_CID_SMS_CONFIGURATION"},
    {MBIM_SERVICE_SMS, 2, "MBIM_CID_SMS_READ"},
    {MBIM_SERVICE_USSD, 1, "MBIM_CID_USSD"},
    {MBIM_SERVICE_PHONEBOOK, 1, "MBIM_CID_PHONEBOOK_CONFIGURATION"},
    {MBIM_SERVICE_PHONEBOOK, 2, "MBIM_CID_PHONEBOOK_READ"},
    {MBIM_SERVICE_PHONEBOOK, 3, "MBIM_CID_PHONEBOOK_DELETE"},
    {MBIM_SERVICE_PHONEBOOK, 4, "MBIM_CID_PHONEBOOK_WRITE"},
    {MBIM_SERVICE_STK, 1, "MBIM_CID_STK_PAC"},
    {MBIM_SERVICE_STK, 2, "MBIM_CID_STK_TERMINAL_RESPONSE"},
    {MBIM_SERVICE_STK, 3, "MBIM_CID_STK_ENVELOPE"},
    {MBIM_SERVICE_AUTH, 1, "MBIM_CID_AKA_AUTH"},
    {MBIM_SERVICE_AUTH, 2, "MBIM_CID_AKAP_AUTH"},
    {MBIM_SERVICE_AUTH, 3, "MBIM_CID_SIM_AUTH"},
    {MBIM_SERVICE_DSS, 1, "MBIM_CID_DSS_CONNECT"},
    {MBIM_SERVICE_MS_BASIC_CONNECT_EXT, 3, "MBIM_CID_MS_BASIC_CONNECT_LTE_ATTACH_CONFIG"},
    {MBIM_SERVICE_MS_BASIC_CONNECT_EXT, 4, "MBIM_CID_MS_BASIC_CONNECT_LTE_ATTACH_STATUS"},
    {MBIM_SERVICE_MS_BASIC_CONNECT_EXT, 5, "MBIM_CID_MS_BASIC_CONNECT_SYS_CAPS"},
    {MBIM_SERVICE_MS_BASIC_CONNECT_EXT, 6, "MBIM_CID_MS_BASIC_CONNECT_DEVICE_CAPS_V2"},
    {MBIM_SERVICE_MS_BASIC_CONNECT_EXT, 7, "MBIM_CID_MS_BASIC_CONNECT_DEVICE_SLOT_MAPPING"},
    {MBIM_SERVICE_MS_BASIC_CONNECT_EXT, 8, "MBIM_CID_MS_BASIC_CONNECT_SLOT_INFO_STATUS"},
    {MBIM_SERVICE_MS_BASIC_CONNECT_EXT, 9, "MBIM_CID_MS_BASIC_CONNECT_PCO"},
    {MBIM_SERVICE_MS_BASIC_CONNECT_EXT, 10, "MBIM_CID_MS_BASIC_CONNECT_DEVICE_RESET"},
    {MBIM_SERVICE_MS_BASIC_CONNECT_EXT, 11, "MBIM_CID_MS_BASIC_CONNECT_BASE_STATIONS_INFO"},
    {MBIM_SERVICE_MS_BASIC_CONNECT_EXT, 12, "MBIM_CID_MS_BASIC_CONNECT_LOCATION_INFO_STATUS"},
    {MBIM_SERVICE_MS_BASIC_CONNECT_EXT, 13, "MBIM_CID_MS_BASIC_CONNECT_NOT_DEFINED"},
    {MBIM_SERVICE_MS_BASIC_CONNECT_EXT, 15, "MBIM_CID_MS_BASIC_CONNECT_MS_VERSION"},
    {MBIM_SERVICE_MS_FIRMWAREID, 1, "MBIM_CID_MS_FIRMWAREID_UPDATE_SESSION"},
    {MBIM_SERVICE_MS_FIRMWAREID, 2, "MBIM_CID_MS_FIRMWAREID_FILE_OPEN"},
    {MBIM_SERVICE_MS_FIRMWAREID, 3, "MBIM_CID_MS_FIRMWAREID_FILE_WRITE"},
    {MBIM_SERVICE_MS_UICC, 1, "MBIM_CID_MS_UICC_ATR"},
    {MBIM_SERVICE_MS_UICC, 2, "MBIM_CID_MS_UICC_OPEN_CHANNEL"},
    {MBIM_SERVICE_MS_UICC, 3, "MBIM_CID_MS_UICC_CLOSE_CHANNEL"},
    {MBIM_SERVICE_MS_UICC, 4, "MBIM_CID_MS_UICC_APDU"},
    {MBIM_SERVICE_MS_UICC, 5, "MBIM_CID_MS_UICC_TERMINAL_CAPABILITY"},
    {MBIM_SERVICE_MS_UICC, 6, "MBIM_CID_MS_UICC_RESET"},
    {MBIM_SERVICE_MBIM_EXTENSIBILITY, 1, "MBIM_CID_MBIM_EXTENSIBILITY_DIAG_CONFIG"},
    {MBIM_SERVICE_MBIM_EXTENSIBILITY, 2, "MBIM_CID_MBIM_EXTENSIBILITY_DIAG_DATA"},
    {MBIM_SERVICE_MBIM_EXTENSIBILITY, 3, "MBIM_CID_MBIM_EXTENSIBILITY_DEVICE_LOG"},
    {MBIM_SERVICE_MBIM_EXTENSIBILITY, 4, "MBIM_CID_MBIM_EXTENSIBILITY_SIMLOCK"},
    {MBIM_SERVICE_MS_HOSTSHUTDOWN, 1, "MBIM_CID_MS_HOSTSHUTDOWN_SHUTDOWN"},
    {MBIM_SERVICE_MS_SAR, 1, "MBIM_CID_MS_SAR_CONFIG"},
    {MBIM_SERVICE_MS_SAR, 2, "MBIM_CID_MS_SAR_TRANSMISSION_STATUS"},
    {MBIM_SERVICE_VEXTA_MBIM_EXTENSIBILITY, MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_DATA_FORMAT,
     "MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_DATA_FORMAT"},
    {MBIM_SERVICE_VEXTA_MBIM_EXTENSIBILITY, MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_ENUMERATION_CONFIG,
     "MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_ENUMERATION_CONFIG"},
};

// How a message type is decoded: its name, the bytes it needs, what its word at 12 is.
struct MBIM_TYPE_LAYOUT {
    ULONG Type;
    PCSTR Name;
    // Must cover each fixed field that the decoder reads for the type, since this is the one
    // length check before those reads. A COMMAND needs 48 bytes because its information length
    // occupies bytes 44 to 47.
    ULONG MinimumLength;
    PCSTR Word12;  // NULL: the type carries a service and a CID instead
};
constexpr MBIM_TYPE_LAYOUT MBIM_TYPE_LAYOUTS[] = {
    {MBIM_OPEN_MSG, "OPEN", MBIM_STATUS_MESSAGE_BYTES, "MaxControlTransfer"},
    {MBIM_CLOSE_MSG, "CLOSE", MBIM_HEADER_BYTES, ""},
    {MBIM_COMMAND_MSG, "COMMAND", MBIM_COMMAND_HEADER_BYTES, nullptr},
    {MBIM_HOST_ERROR_MSG, "HOST_ERROR", MBIM_STATUS_MESSAGE_BYTES, "ErrorStatusCode"},
    {MBIM_OPEN_DONE, "OPEN_DONE", MBIM_STATUS_MESSAGE_BYTES, "Status"},
    {MBIM_CLOSE_DONE, "CLOSE_DONE", MBIM_STATUS_MESSAGE_BYTES, "Status"},
    {MBIM_COMMAND_DONE, "COMMAND_DONE", MBIM_COMMAND_HEADER_BYTES, nullptr},
    {MBIM_FUNCTION_ERROR_MSG, "FUNCTION_ERROR", MBIM_STATUS_MESSAGE_BYTES, "ErrorStatusCode"},
    {MBIM_INDICATE_STATUS_MSG, "INDICATE_STATUS", MBIM_INDICATION_HEADER_BYTES, nullptr},
};

// The caller has compared length with layout.MinimumLength, at least 44 for the types that come
// here, so the UUID at 20, the CID at 36 and the word at 40 can be read without another check.
void MbimTraceServiceMessage(const MBIM_TYPE_LAYOUT& layout, const UCHAR* message, ULONG length) {
    const UCHAR* uuid = message + MBIM_OFFSET_SERVICE;
    const ULONG service = MbimServiceIndex(uuid);
    const ULONG cid = MbimRead32(message, MBIM_OFFSET_CID);
    const PCSTR cidName = MbimCidName(uuid, cid);
    char detail[48] = "";
    // The meaning of this word depends on the type: a command type in COMMAND, a status in
    // COMMAND_DONE, and a buffer length in INDICATE_STATUS, where it is left out of the line.
    const ULONG word40 = MbimRead32(message, MBIM_OFFSET_COMMAND_STATUS);
    if (layout.Type == MBIM_COMMAND_MSG) {
        // A value other than query or set has no name and is printed as a number. The longest such
        // text, " command type 4294967295", has 24 characters and fits the 48-byte buffer.
        const PCSTR typeName = MbimCommandTypeName(word40);
        if (typeName != nullptr)
            RtlStringCbPrintfA(detail, sizeof(detail), " %s", typeName);
        else
            RtlStringCbPrintfA(detail, sizeof(detail), " command type %u", word40);
    } else if (layout.Type == MBIM_COMMAND_DONE) {
        RtlStringCbPrintfA(detail, sizeof(detail), " Status %u", word40);
    }
    // The name is replaced when it is NULL, as a NULL must not reach a %s. MessageLength is what
    // the header claims, not the number of bytes that arrived.
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_MBIM, "MBIM %s %s TransactionId 0x%x MessageLength %u CID %s (%u)%s",
                layout.Name, MbimServiceName(service), MbimRead32(message, MBIM_OFFSET_TRANSACTION_ID),
                MbimRead32(message, MBIM_OFFSET_LENGTH), cidName != nullptr ? cidName : "(no name)", cid, detail);
    // The service name says only that nothing matched, so the UUID is printed as well, its bytes
    // in message order, to let the service be identified.
    if (service == MBIM_SERVICE_NOT_FOUND)
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_MBIM,
                    "unknown service %02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid[0],
                    uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10],
                    uuid[11], uuid[12], uuid[13], uuid[14], uuid[15]);
    // The host's network idle hint: the first byte of its information buffer, as a signed value.
    if (layout.Type == MBIM_COMMAND_MSG && service == MBIM_SERVICE_BASIC_CONNECT &&
        cid == MBIM_CID_NETWORK_IDLE_HINT && word40 == MBIM_COMMAND_TYPE_SET && length > MBIM_OFFSET_INFORMATION &&
        MbimRead32(message, MBIM_OFFSET_INFORMATION_LENGTH) > 0)
        ZNetDebugPrint(DPFLTR_INFO_LEVEL, "ZNET: NetworkIdleHint=%d\n",
                       static_cast<int>(static_cast<signed char>(message[MBIM_OFFSET_INFORMATION])));
}

}  // namespace

// The bound keeps the table access inside its 14 entries; MBIM_SERVICE_NOT_FOUND and larger values
// get the fallback text, so the result is never NULL.
PCSTR MbimServiceName(ULONG serviceIndex) {
    return serviceIndex < MBIM_SERVICE_NOT_FOUND ? MBIM_SERVICE_NAMES[serviceIndex] : "NO_MATCHING_GUID_SERVICE_FOUND";
}

// An unknown or NULL UUID becomes MBIM_SERVICE_NOT_FOUND, which no row of the table uses, so it
// ends in NULL without a separate test.
PCSTR MbimCidName(const void* serviceUuid, ULONG cid) {
    const ULONG service = MbimServiceIndex(serviceUuid);
    for (const MBIM_CID_NAME& entry : MBIM_CID_NAMES)
        if (entry.Service == service && entry.Cid == cid) return entry.Name;
    return nullptr;
}

// NULL tells the caller to print the number instead.
PCSTR MbimCommandTypeName(ULONG commandType) {
    switch (commandType) {
    case MBIM_COMMAND_TYPE_QUERY: return "QUERY_OPERATION";
    case MBIM_COMMAND_TYPE_SET: return "SET_OPERATION";
    default: return nullptr;
    }
}

void MbimTraceMessage(const void* message, ULONG length) {
    const auto* bytes = static_cast<const UCHAR*>(message);
    // Stays NULL for a missing message or one below 12 bytes, where not even the type can be
    // relied on; the length test further down reports both cases.
    const MBIM_TYPE_LAYOUT* layout = nullptr;
    if (bytes != nullptr && length >= MBIM_HEADER_BYTES) {
        for (const MBIM_TYPE_LAYOUT& candidate : MBIM_TYPE_LAYOUTS)
            if (candidate.Type == MbimRead32(bytes, MBIM_OFFSET_TYPE)) layout = &candidate;
        // Unknown types leave no decoded line at all, unlike short messages, which get one.
        if (layout == nullptr) return;  // not a type the driver decodes
    }
    // The NULL test must come first, as the second condition reads through the pointer.
    if (layout == nullptr || length < layout->MinimumLength) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_MBIM, "MBIM message %p of %u bytes: too short to decode",
                    message, length);
        return;
    }
    // Types with a service and a CID leave here; what follows handles the types whose layout
    // describes the word at 12.
    if (layout->Word12 == nullptr) return MbimTraceServiceMessage(*layout, bytes, length);
    // Stays empty for a type without a word at 12. Such a message may end after its 12-byte
    // header, so the word is read only when the layout names it.
    char word12[40] = "";
    if (layout->Word12[0] != '\0')
        RtlStringCbPrintfA(word12, sizeof(word12), " %s %u", layout->Word12, MbimRead32(bytes, MBIM_OFFSET_STATUS));
    // Prints the length from the header and the received byte count side by side, so that a
    // difference between them shows in the trace.
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_MBIM, "MBIM %s TransactionId 0x%x MessageLength %u%s (%u bytes)",
                layout->Name, MbimRead32(bytes, MBIM_OFFSET_TRANSACTION_ID), MbimRead32(bytes, MBIM_OFFSET_LENGTH),
                word12, length);
}

// Three outcomes by length: up to 2559 bytes give the full dump, 2560 to 5120 give a line with
// empty text, and 0, more than 5120 or a NULL message give a line with the pointer and sizes
// alone.
void MbimHexDump(const void* message, ULONG length, MBIM_DIRECTION direction) {
    char text[MBIM_DUMP_BUFFER_BYTES];
    // Supplies the terminating zero for each dump, as the loop below writes digits only, and makes
    // the text empty when the loop is skipped.
    RtlZeroMemory(text, sizeof(text));
    if (message == nullptr || length == 0 || length > MBIM_DUMP_BUFFER_BYTES) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_ZNET_MBIM, "MBIM dump of %p: %u bytes for a %u-byte text", message,
                    length, MBIM_DUMP_BUFFER_BYTES);
        return;
    }
    // Two digits a byte and the terminating zero must fit: longer messages dump an empty text.
    if (length * 2 < MBIM_DUMP_BUFFER_BYTES) {
        constexpr char digits[] = "0123456789ABCDEF";
        const auto* bytes = static_cast<const UCHAR*>(message);
        for (ULONG i = 0; i < length; ++i) {
            // High digit first: the byte 0xA7 at index 3 puts 'A' at position 6 and '7' at
            // position 7.
            text[2 * i] = digits[bytes[i] >> 4];
            text[2 * i + 1] = digits[bytes[i] & 0xF];
        }
    }
    LARGE_INTEGER now;
    // The trace line takes the low 32 bits of this 100 ns clock, which wrap about every 429
    // seconds; they order neighbouring dumps but give no date.
    KeQuerySystemTime(&now);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_ZNET_MBIM, "MBIM dump %s at %u: %s",
                direction == MbimHostToModem ? "host to modem" : "modem to host", now.u.LowPart, text);
}
