// The MBIM message format as the driver reads and builds it: header fields
// and their offsets, message types, the services the driver knows, the CIDs
// it acts on and its own vendor-extension commands. All integers are
// little-endian u32; offsets count from the start of the message.
#pragma once

#include <wdf/wdf.h>

// Message types.
constexpr ULONG MBIM_OPEN_MSG = 1;
constexpr ULONG MBIM_CLOSE_MSG = 2;
constexpr ULONG MBIM_COMMAND_MSG = 3;
constexpr ULONG MBIM_HOST_ERROR_MSG = 4;
constexpr ULONG MBIM_OPEN_DONE = 0x80000001;
constexpr ULONG MBIM_CLOSE_DONE = 0x80000002;
constexpr ULONG MBIM_COMMAND_DONE = 0x80000003;
constexpr ULONG MBIM_FUNCTION_ERROR_MSG = 0x80000004;
constexpr ULONG MBIM_INDICATE_STATUS_MSG = 0x80000007;

constexpr ULONG MBIM_STATUS_SUCCESS = 0;
constexpr ULONG MBIM_STATUS_FAILURE = 2;
constexpr ULONG MBIM_COMMAND_TYPE_QUERY = 0;
constexpr ULONG MBIM_COMMAND_TYPE_SET = 1;

// Field offsets and the sizes that make them present.
constexpr ULONG MBIM_OFFSET_TYPE = 0;
constexpr ULONG MBIM_OFFSET_LENGTH = 4;
constexpr ULONG MBIM_OFFSET_TRANSACTION_ID = 8;
constexpr ULONG MBIM_OFFSET_STATUS = 12;  // OPEN: MaxControlTransfer; errors: ErrorStatusCode
constexpr ULONG MBIM_OFFSET_TOTAL_FRAGMENTS = 12;
constexpr ULONG MBIM_OFFSET_CURRENT_FRAGMENT = 16;
constexpr ULONG MBIM_OFFSET_SERVICE = 20;
constexpr ULONG MBIM_OFFSET_CID = 36;
constexpr ULONG MBIM_OFFSET_COMMAND_STATUS = 40;  // COMMAND: CommandType; COMMAND_DONE: Status;
                                                  // INDICATE_STATUS: InformationBufferLength
constexpr ULONG MBIM_OFFSET_INFORMATION_LENGTH = 44;
constexpr ULONG MBIM_OFFSET_INFORMATION = 48;
constexpr ULONG MBIM_OFFSET_INDICATION_INFORMATION = 44;
constexpr ULONG MBIM_HEADER_BYTES = 12;
constexpr ULONG MBIM_STATUS_MESSAGE_BYTES = 16;
constexpr ULONG MBIM_INDICATION_HEADER_BYTES = 44;
constexpr ULONG MBIM_COMMAND_HEADER_BYTES = 48;

// The services the driver knows, by index into its table.
enum MBIM_SERVICE_INDEX : ULONG {
    MBIM_SERVICE_BASIC_CONNECT = 0,
    MBIM_SERVICE_SMS = 1,
    MBIM_SERVICE_USSD = 2,
    MBIM_SERVICE_PHONEBOOK = 3,
    MBIM_SERVICE_STK = 4,
    MBIM_SERVICE_AUTH = 5,
    MBIM_SERVICE_DSS = 6,
    MBIM_SERVICE_MS_BASIC_CONNECT_EXT = 7,
    MBIM_SERVICE_MS_FIRMWAREID = 8,
    MBIM_SERVICE_MS_UICC = 9,
    MBIM_SERVICE_MBIM_EXTENSIBILITY = 10,
    MBIM_SERVICE_MS_HOSTSHUTDOWN = 11,
    MBIM_SERVICE_MS_SAR = 12,
    MBIM_SERVICE_VEXTA_MBIM_EXTENSIBILITY = 13,
    MBIM_SERVICE_NOT_FOUND = 14,
};
constexpr ULONG MBIM_UUID_BYTES = 16;

// Basic-connect CIDs the driver acts on.
constexpr ULONG MBIM_CID_RADIO_STATE = 3;
constexpr ULONG MBIM_CID_REGISTER_STATE = 9;
constexpr ULONG MBIM_CID_CONNECT = 12;
constexpr ULONG MBIM_CID_NETWORK_IDLE_HINT = 21;

// The driver's own commands in the vendor extension service.
constexpr ULONG MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_DATA_FORMAT = 1;
constexpr ULONG MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_ENUMERATION_CONFIG = 2;
constexpr ULONG MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_DFC_FLAG = 4;
constexpr ULONG MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_DFC_VALUE_1 = 5;
constexpr ULONG MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_DFC_VALUE_2 = 6;
constexpr ULONG MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_POWERSAVE_PARAMS = 7;
// Their TransactionIds: the OPEN's X plus these (mod 2^32), CID 1 first.
constexpr ULONG MBIM_ZNET_TRANSACTION_BASE = 0x7FFFFFF0;

// 0 to 13, or MBIM_SERVICE_NOT_FOUND for NULL or an unknown UUID (all 16 bytes compared).
ULONG MbimServiceIndex(const void* uuid);
// The UUID bytes of an index 0 to 13; NULL above.
const UCHAR* MbimServiceUuid(ULONG index);
// 60 s for an OPEN, 5 s for every other message (also one shorter than its header).
UCHAR MbimGetSendTimeout(const void* message, ULONG length);

inline ULONG MbimRead32(const void* message, ULONG offset) {
    ULONG value;
    RtlCopyMemory(&value, static_cast<const UCHAR*>(message) + offset, sizeof(value));
    return value;
}
inline void MbimWrite32(PVOID message, ULONG offset, ULONG value) {
    RtlCopyMemory(static_cast<PUCHAR>(message) + offset, &value, sizeof(value));
}
