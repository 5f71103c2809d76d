// The QMI service layer's message record and tables.
#pragma once

#include "assist_device.h"

// One request: built from the size table of its service, freed by the send.
struct ASSIST_QMI_MSG {
    ULONG MsgId;
    PVOID Request;
    ULONG RequestSize;
    PVOID Response;
    ULONG ResponseSize;
    PVOID Transaction;  // not used by synchronous sends
    ULONG Sync;
    UCHAR Kind;  // ASSIST_SERVICE_KIND
};

constexpr HRESULT kAssistUnknownMessage = static_cast<HRESULT>(0x80004021);
constexpr HRESULT kAssistNullArgument = static_cast<HRESULT>(0x80290104);
constexpr DWORD kAssistNullSendArgument = 160;
constexpr DWORD kAssistServiceWaitMs = 5000;
constexpr DWORD kAssistSendTimeoutMs = 5000;
constexpr DWORD kAssistRetryMs = 5000;

// Sizes of the decoded request (or indication) and response structures of a
// message; indications have response size 0.
HRESULT AssistDsdGetMsgSizes(ULONG msgId, ULONG* requestSize, ULONG* responseSize);
HRESULT AssistDmsGetMsgSizes(ULONG msgId, ULONG* requestSize, ULONG* responseSize);
const char* HSRDSD_QmiToNameStr(ULONG msgId);
const char* HSRDMS_QmiToNameStr(ULONG msgId);

// Zero-filled request and response; kAssistUnknownMessage for an unknown
// kind or id (*message NULL).
HRESULT AssistQmiMsgAlloc(UCHAR kind, ULONG msgId, ASSIST_QMI_MSG** message);
void AssistQmiMsgFree(ASSIST_QMI_MSG* message);
// 0 when the exchange itself succeeded (whatever the modem's result), 1 when
// not, kAssistNullSendArgument for a NULL argument. Always frees the message.
DWORD AssistQmiSend(ASSIST_QMI_CLIENT* client, ASSIST_QMI_MSG* message);
