// The HTTP relay's two halves: the modem side (segments, transaction,
// result) and the WinHTTP layer that performs one request at a time.
#pragma once

#include "assist_device.h"

// What the modem side hands the WinHTTP layer; the layer copies what it keeps.
struct HTTP_REQUEST_DESCRIPTION {
    USHORT RequestId;
    PCWSTR HeaderText;
    const UCHAR* Body;
    ULONG BodyLength;
    PCWSTR Host;
    USHORT Port;
    PCWSTR Path;
    UCHAR IsPost;
    UCHAR Http11;
    UCHAR Secure;
};

// The longest response body a result carries, and the read buffer.
constexpr ULONG kHttpResultBodyMax = 1000;
constexpr ULONG kHttpResponseBufferSize = 8192;

// ------------------------------------------------------------ modem side
// Host and port from a "Host" value: an optional "https://" or "http://",
// then a name and optionally ':' and a decimal port of 0 to 65535. FALSE
// (no host) otherwise; *httpsScheme says whether https:// was given.
BOOL AssistHttpParseHost(const char* value, size_t length, PWSTR* host, USHORT* port, UCHAR* httpsScheme);

enum AssistHttpHeaderCheck {
    AssistHttpHeaderOk,
    AssistHttpHeaderBadLength,
    AssistHttpHeaderControlInName,
    AssistHttpHeaderSeparatorInName,
    AssistHttpHeaderControlInValue,
};
// A header as the modem gave it, by its lengths: a name of 1 to 256
// characters without control characters, ':' or blanks; a value of up to 256
// without control characters (a tab allowed).
AssistHttpHeaderCheck AssistHttpCheckHeader(const char* name, ULONG nameLength, const char* value, ULONG valueLength);
const char* AssistHttpHeaderCheckName(AssistHttpHeaderCheck check);

// The completion routine: sends 0x70 for the request's own id.
void AssistHttpSendResult(const HTTP_RESULT* result, PVOID state);

// ------------------------------------------------------------ WinHTTP layer
// On the worker: abandons a request still held, then starts this one (a POST
// with a body and a host; anything else is not performed and gets no result).
void HttpClientStart(ASSIST_STATE* state, const HTTP_REQUEST_DESCRIPTION* description, PFN_HTTP_COMPLETION routine,
                     PVOID context);
// On the worker: the request in flight gets no result; its handles close.
void HttpClientAbandon(ASSIST_STATE* state);
