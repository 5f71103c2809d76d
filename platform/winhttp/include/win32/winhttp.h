// WinHTTP in asynchronous mode: session, connect and request handles, each
// with its context value; status callbacks inherited from the session.
//
// Notifications arrive on the stand-in's threads, one at a time per request
// and in order: SENDREQUEST_COMPLETE (no status information), after
// WinHttpReceiveResponse HEADERS_AVAILABLE, after each WinHttpReadData
// READ_COMPLETE with the bytes read (what has arrived, up to the length asked;
// 0 at the end of the body), REQUEST_ERROR with a WINHTTP_ASYNC_RESULT, and
// HANDLE_CLOSING last, once per handle, after WinHttpCloseHandle (a parent's
// only after its children's). A request's notifications carry the context
// given to WinHttpSendRequest; the other handles' carry their context value.
//
// What the stand-in does as the platform does by default: HTTP/1.1 unless the
// session or request says 1.0; no proxy (none is read from the environment);
// redirects followed, up to 10, never from https to http; TLS server
// certificates checked against the stand-in's trusted roots (plat/winhttp.h)
// and the host name; unsafe characters of the object name percent-escaped.
// Default credentials go to a server that asks for them only when the
// request's autologon policy allows it: LOW always, MEDIUM (the default) for
// intranet servers (loopback, private addresses, dotless names), HIGH never.
//
// Headers added with WinHttpAddRequestHeaders go out in the order added. An
// added header of a name the stand-in generates itself (Host, Content-Length,
// Content-Type, Accept, Connection, User-Agent) replaces the generated one:
// the request carries one Host line, the added value, while the connection
// still goes to the server named at WinHttpConnect.
#pragma once

#include <win32/windows.h>

using HINTERNET = LPVOID;
using INTERNET_PORT = WORD;

constexpr INTERNET_PORT INTERNET_DEFAULT_PORT = 0;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;

constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;
constexpr DWORD WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY = 4;
#define WINHTTP_NO_PROXY_NAME nullptr
#define WINHTTP_NO_PROXY_BYPASS nullptr
#define WINHTTP_NO_REFERER nullptr
#define WINHTTP_DEFAULT_ACCEPT_TYPES nullptr
#define WINHTTP_NO_ADDITIONAL_HEADERS nullptr
#define WINHTTP_NO_REQUEST_DATA nullptr
#define WINHTTP_HEADER_NAME_BY_INDEX nullptr
#define WINHTTP_NO_HEADER_INDEX nullptr
constexpr DWORD WINHTTP_FLAG_ASYNC = 0x10000000;
constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;
constexpr DWORD WINHTTP_FLAG_ESCAPE_DISABLE = 0x00000040;

constexpr DWORD WINHTTP_ADDREQ_FLAG_ADD = 0x20000000;
constexpr DWORD WINHTTP_ADDREQ_FLAG_REPLACE = 0x80000000;

// Options.
constexpr DWORD WINHTTP_OPTION_CONTEXT_VALUE = 45;
constexpr DWORD WINHTTP_OPTION_HTTP_VERSION = 59;
constexpr DWORD WINHTTP_OPTION_AUTOLOGON_POLICY = 77;
constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY = 88;
constexpr DWORD WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM = 0;
constexpr DWORD WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW = 1;
constexpr DWORD WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH = 2;
constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY_NEVER = 0;
constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP = 1;
constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS = 2;

struct HTTP_VERSION_INFO {
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
};

// Header queries.
constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD WINHTTP_QUERY_RAW_HEADERS_CRLF = 22;
constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;

// Notifications.
constexpr DWORD WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING = 0x00000800;
constexpr DWORD WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE = 0x00020000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE = 0x00040000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_READ_COMPLETE = 0x00080000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE = 0x00100000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_REQUEST_ERROR = 0x00200000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE = 0x00400000;
constexpr DWORD WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS = 0xFFFFFFFF;
#define WINHTTP_INVALID_STATUS_CALLBACK (reinterpret_cast<WINHTTP_STATUS_CALLBACK>(static_cast<LONG_PTR>(-1)))

// WINHTTP_ASYNC_RESULT.dwResult: the call whose work failed.
constexpr DWORD_PTR API_RECEIVE_RESPONSE = 1;
constexpr DWORD_PTR API_QUERY_DATA_AVAILABLE = 2;
constexpr DWORD_PTR API_READ_DATA = 3;
constexpr DWORD_PTR API_WRITE_DATA = 4;
constexpr DWORD_PTR API_SEND_REQUEST = 5;

struct WINHTTP_ASYNC_RESULT {
    DWORD_PTR dwResult;
    DWORD dwError;
};

// Errors.
constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
constexpr DWORD ERROR_WINHTTP_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
constexpr DWORD ERROR_WINHTTP_INVALID_OPTION = 12009;
constexpr DWORD ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_WINHTTP_INVALID_HEADER = 12153;
constexpr DWORD ERROR_WINHTTP_REDIRECT_FAILED = 12156;
constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;
constexpr DWORD ERROR_WINHTTP_SECURE_INVALID_CA = 12045;

using WINHTTP_STATUS_CALLBACK = void(CALLBACK*)(HINTERNET handle, DWORD_PTR context, DWORD status,
                                                 LPVOID statusInformation, DWORD statusInformationLength);

HINTERNET WINAPI WinHttpOpen(LPCWSTR userAgent, DWORD accessType, LPCWSTR proxyName, LPCWSTR proxyBypass,
                             DWORD flags);
// Callbacks of handles created afterwards from this one are the same.
WINHTTP_STATUS_CALLBACK WINAPI WinHttpSetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback,
                                                        DWORD notificationFlags, DWORD_PTR reserved);
BOOL WINAPI WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength);
BOOL WINAPI WinHttpQueryOption(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD bufferLength);
HINTERNET WINAPI WinHttpConnect(HINTERNET session, LPCWSTR serverName, INTERNET_PORT port, DWORD reserved);
// Version NULL: the session's; object name NULL: "/".
HINTERNET WINAPI WinHttpOpenRequest(HINTERNET connect, LPCWSTR verb, LPCWSTR objectName, LPCWSTR version,
                                    LPCWSTR referrer, LPCWSTR* acceptTypes, DWORD flags);
// Lines "name: value" separated by CR LF; length (DWORD)-1: up to the NUL.
// A line without ':' or with a control character: ERROR_WINHTTP_INVALID_HEADER.
BOOL WINAPI WinHttpAddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD headersLength, DWORD modifiers);
BOOL WINAPI WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                               DWORD optionalLength, DWORD totalLength, DWORD_PTR context);
BOOL WINAPI WinHttpReceiveResponse(HINTERNET request, LPVOID reserved);
BOOL WINAPI WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer, LPDWORD bufferLength,
                                LPDWORD index);
BOOL WINAPI WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead);
BOOL WINAPI WinHttpCloseHandle(HINTERNET handle);
