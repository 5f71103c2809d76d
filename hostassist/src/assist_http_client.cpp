// The HTTP relay's WinHTTP layer: one asynchronous POST at a time. Each
// request has a record of its own (HTTP_REQUEST) that is the context of its
// session and request handles, so a request that was abandoned (replaced or
// stopped) only ever touches its own record: its late notifications find
// that it is no longer the current one and change nothing. The record goes
// with the last of its handles' HANDLE_CLOSING.
#include "assist_http.h"

#include <win32/winhttp.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Runs a POST through WinHTTP's notifications and carries its outcome back to the worker.
// HttpClientStart builds the record and sends; HttpClientStatusCallback then leads it through
// receive, headers and reads until Finish queues HttpClientCompleteJob, which hands the result to
// the stored routine. A record starts with one reference for being Current, and SetContext adds
// one for each handle that carries it. Http.Requests counts the records not yet freed, which is
// what HttpClientStop waits on.
void Release(HTTP_REQUEST* request) {
    if (InterlockedDecrement(&request->References) != 0) return;
    ASSIST_STATE* state = request->State;
    TraceEvents(TRACE_LEVEL_VERBOSE, kTraceHttp, "HTTP request %u: record freed", request->RequestId);
    std::free(request->RequestBody);
    std::free(request->ResponseBuffer);
    std::free(request);
    if (InterlockedDecrement(&state->Http.Requests) == 0) SetEvent(state->Http.Idle);
}

void CloseHandles(HTTP_REQUEST* request) {
    // Both callers still hold the Current reference here, so the record outlives the loop even if
    // a HANDLE_CLOSING arrives during it. Handles that a failed start never opened are null and
    // skipped.
    if (request->HandlesClosed) return;
    request->HandlesClosed = 1;
    // Children first; each handle's context reference goes at its HANDLE_CLOSING.
    for (PVOID handle : {request->RequestHandle, request->ConnectHandle, request->OpenHandle})
        if (handle != nullptr) WinHttpCloseHandle(handle);
}

// On the worker: the current request is done; its completion routine runs
// once, then the handles close.
void HttpClientComplete(ASSIST_STATE* state, HTTP_REQUEST* request) {
    HTTP_CLIENT* http = &state->Http;
    if (http->Current != request) return;
    // Current and the stored routine are cleared before the call, so a request that the routine
    // itself started would not be wiped out afterwards.
    http->Current = nullptr;
    HTTP_RESULT result{};
    result.RequestId = request->RequestId;
    result.Success = request->Success;
    result.Status = static_cast<USHORT>(request->StatusCode & 0xFFFF);
    // BytesRead can pass the limit, because a read may fill the rest of the larger buffer: 900
    // bytes and then 700 make 1600 and are reported as 1000, while 300 stay 300.
    result.Length = request->BytesRead < kHttpResultBodyMax ? request->BytesRead : kHttpResultBodyMax;
    // Points into the record instead of a copy, so it holds only until the record is released. It
    // is null, with length 0, when the request failed before its headers came.
    result.Body = request->ResponseBuffer;
    PFN_HTTP_COMPLETION routine = http->CompletionRoutine;
    PVOID context = http->CompletionContext;
    http->CompletionRoutine = nullptr;
    http->CompletionContext = nullptr;
    if (routine != nullptr) routine(&result, context);
    CloseHandles(request);
    Release(request);
}

// Worker job: the completion of the request with this sequence number, if it
// is still the current one.
void HttpClientCompleteJob(PVOID device, ULONG_PTR sequence, ULONG_PTR) {
    ASSIST_STATE* state = AssistGetState(static_cast<WDFDEVICE>(device));
    // The job carries the sequence number and not the record's address, since the record may be
    // gone by now. If request 5 queued its completion and request 6 has replaced it, 5 does not
    // match 6 and nothing is reported.
    HTTP_REQUEST* request = state->Http.Current;
    if (request == nullptr || request->Sequence != sequence) {
        TraceEvents(TRACE_LEVEL_INFORMATION, kTraceHttp, "HTTP completion of an abandoned request ignored");
        return;
    }
    HttpClientComplete(state, request);
}

// On WinHTTP's thread: the outcome is in; the worker reports it.
void Finish(HTTP_REQUEST* request, ULONG success) {
    // Only the first caller gets 0 back, so the first outcome stands and a single job is queued,
    // even if a failing call and a later notification both end the request.
    if (InterlockedExchange(&request->Finished, 1) != 0) return;
    // Has to be written before the job is queued, because the worker reads it there.
    request->Success = success;
    // If the queue refuses the job, the record stays Current without a result until
    // HttpClientAbandon, called from HttpClientStop, lets go of it.
    if (!AssistQueueJob(request->Device, HttpClientCompleteJob, request->Device, request->Sequence, 0))
        TraceEvents(TRACE_LEVEL_INFORMATION, kTraceHttp, "HTTP request %u: completion not queued (stopping)",
                    request->RequestId);
}

void HttpClientQueryStatus(HTTP_REQUEST* request) {
    DWORD status = 0;
    DWORD size = sizeof status;
    // The number flag makes WinHTTP write the code as a DWORD and not as text. If the query fails,
    // StatusCode keeps the 0 from calloc and the request goes on.
    if (WinHttpQueryHeaders(request->RequestHandle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                            &status, &size, nullptr))
        request->StatusCode = status;
    DWORD rawSize = 0;
    // Without a buffer the call fails but leaves the needed size in rawSize, which is all the
    // trace wants.
    WinHttpQueryHeaders(request->RequestHandle, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, nullptr, &rawSize, nullptr);
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceHttp, "HTTP request %u: status %u, %u bytes of headers",
                request->RequestId, request->StatusCode, rawSize);
}

// Reads on until the result's 1000 bytes are there or the body ends.
void ReadMore(HTTP_REQUEST* request) {
    // Appends behind what is already there: with 300 bytes read, up to 7892 more fit. This is
    // reached only with fewer than 1000 bytes read, so there is room left. The count pointer is
    // null because an asynchronous read delivers its count with READ_COMPLETE.
    if (!WinHttpReadData(request->RequestHandle, request->ResponseBuffer + request->BytesRead,
                         kHttpResponseBufferSize - request->BytesRead, nullptr))
        Finish(request, 0);
}

// Each notification starts at most one further asynchronous call, so the steps of a request follow
// one another. A call that fails at once ends the request through Finish; one that fails later
// does so through REQUEST_ERROR.
void CALLBACK HttpClientStatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID information,
                                       DWORD length) {
    auto* request = reinterpret_cast<HTTP_REQUEST*>(context);
    if (request == nullptr) return;  // the connect handle carries none
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        // The platform gives no status information here: receive every time.
        if (!WinHttpReceiveResponse(request->RequestHandle, nullptr)) Finish(request, 0);
        break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        HttpClientQueryStatus(request);
        request->ResponseBuffer = static_cast<PUCHAR>(std::calloc(1, kHttpResponseBufferSize));
        if (request->ResponseBuffer == nullptr) {
            Finish(request, 0);
            break;
        }
        ReadMore(request);
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        TraceEvents(TRACE_LEVEL_VERBOSE, kTraceHttp, "HTTP request %u: read %u bytes", request->RequestId, length);
        request->BytesRead += length;
        // A length of 0 marks the end of the body. Reads of 400, 400 and 300 stop at 1100; an
        // 80-byte body stops at the empty read after it. Both count as success whatever the HTTP
        // status, so a 404 with its body is a success too.
        if (length == 0 || request->BytesRead >= kHttpResultBodyMax) Finish(request, 1);
        else ReadMore(request);
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(information);
        TraceEvents(TRACE_LEVEL_WARNING, kTraceHttp, "HTTP request %u: error %u in call %u", request->RequestId,
                    result != nullptr ? result->dwError : 0, result != nullptr ? static_cast<unsigned>(result->dwResult) : 0);
        Finish(request, 0);
        break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        // This is the handle's last notification, and the call may free the record, so nothing may
        // touch request after it.
        Release(request);
        break;
    default:
        TraceEvents(TRACE_LEVEL_VERBOSE, kTraceHttp, "HTTP handle %p: notification %#x", handle, status);
        break;
    }
}

// A handle's context is the record: one more reference, dropped at its
// HANDLE_CLOSING.
BOOL SetContext(HTTP_REQUEST* request, HINTERNET handle) {
    DWORD_PTR value = reinterpret_cast<DWORD_PTR>(request);
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof value)) return FALSE;
    // Counted only once the option is set: a handle without this context would bring no record to
    // its HANDLE_CLOSING, and the reference would stay.
    InterlockedIncrement(&request->References);
    return TRUE;
}

BOOL HttpClientConfigure(HTTP_REQUEST* request, UCHAR http11) {
    if (!SetContext(request, request->OpenHandle)) return FALSE;
    HTTP_VERSION_INFO version{};
    DWORD size = sizeof version;
    WinHttpQueryOption(request->OpenHandle, WINHTTP_OPTION_HTTP_VERSION, &version, &size);
    // Gives HTTP/1.1 when http11 is set and HTTP/1.0 otherwise.
    version = {1, http11 ? 1u : 0u};
    if (!WinHttpSetOption(request->OpenHandle, WINHTTP_OPTION_HTTP_VERSION, &version, sizeof version)) return FALSE;
    // Set on the session before the other handles exist, because they inherit the callback from
    // it.
    return WinHttpSetStatusCallback(request->OpenHandle, HttpClientStatusCallback,
                                    WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) != WINHTTP_INVALID_STATUS_CALLBACK;
}

// Steps up to the send; FALSE when one failed (the request then fails).
BOOL HttpClientSendPost(HTTP_REQUEST* request, const HTTP_REQUEST_DESCRIPTION* d) {
    // Each handle goes into the record as soon as it is made, so an early FALSE leaves the opened
    // ones to HttpClientComplete, which the caller runs.
    request->OpenHandle = WinHttpOpen(u"NV_HostAssist", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (request->OpenHandle == nullptr || !HttpClientConfigure(request, d->Http11)) return FALSE;
    request->ConnectHandle = WinHttpConnect(request->OpenHandle, d->Host, d->Port, 0);
    if (request->ConnectHandle == nullptr) return FALSE;
    request->RequestHandle = WinHttpOpenRequest(request->ConnectHandle, u"POST", d->Path, nullptr, WINHTTP_NO_REFERER,
                                                WINHTTP_DEFAULT_ACCEPT_TYPES, d->Secure ? WINHTTP_FLAG_SECURE : 0);
    if (request->RequestHandle == nullptr || !SetContext(request, request->RequestHandle)) return FALSE;
    // The modem chooses the server: the user's credentials never go to it.
    DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    if (!WinHttpSetOption(request->RequestHandle, WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon, sizeof autologon))
        return FALSE;
    // A length of -1 has WinHTTP measure the text itself, so HeaderText must end in a null
    // character.
    if (d->HeaderText != nullptr && !WinHttpAddRequestHeaders(request->RequestHandle, d->HeaderText,
                                                              static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD))
        return FALSE;
    // Sends the record's own copy of the body, which WinHTTP may still read after this returns.
    // Equal part and total lengths mean that the whole body goes with this call. The context is
    // the one SetContext has already counted.
    return WinHttpSendRequest(request->RequestHandle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, request->RequestBody,
                              request->RequestBodySize, request->RequestBodySize,
                              reinterpret_cast<DWORD_PTR>(request));
}

}  // namespace

void HttpClientAbandon(ASSIST_STATE* state) {
    HTTP_REQUEST* request = state->Http.Current;
    if (request == nullptr) return;
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceHttp, "HTTP request %u abandoned", request->RequestId);
    // From here on a completion already queued for this request finds another Current or none and
    // is ignored.
    state->Http.Current = nullptr;
    state->Http.CompletionRoutine = nullptr;
    state->Http.CompletionContext = nullptr;
    CloseHandles(request);
    Release(request);
}

void HttpClientStart(ASSIST_STATE* state, const HTTP_REQUEST_DESCRIPTION* d, PFN_HTTP_COMPLETION routine,
                     PVOID context) {
    HTTP_CLIENT* http = &state->Http;
    // Comes before the checks, so even a request that is refused below ends the one in flight.
    HttpClientAbandon(state);
    if (!d->IsPost) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceHttp, "HTTP request %u: not a POST, not performed", d->RequestId);
        return;
    }
    if (d->Body == nullptr || d->BodyLength == 0 || d->Host == nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceHttp, "HTTP request %u: no body or no host, not performed",
                    d->RequestId);
        return;
    }
    // Made with the first request and kept until HttpClientStop: manual reset, and signalled at
    // first because no record exists yet.
    if (http->Idle == nullptr) http->Idle = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    auto* request = static_cast<HTTP_REQUEST*>(std::calloc(1, sizeof(HTTP_REQUEST)));
    if (http->Idle == nullptr || request == nullptr) {
        std::free(request);
        // With no record to complete, the failure is reported at once from this call, with Success
        // and Length 0.
        HTTP_RESULT failed{};
        failed.RequestId = d->RequestId;
        routine(&failed, context);
        return;
    }
    // The reference for being Current, dropped by HttpClientComplete or HttpClientAbandon.
    request->References = 1;
    request->State = state;
    request->Device = CONTAINING_RECORD(state, DEVICE_CONTEXT, State)->Device;
    // A number of our own, so that two requests with the same modem id can still be told apart.
    request->Sequence = ++http->NextSequence;
    request->RequestId = d->RequestId;
    // Only the step from 0 to 1 clears the event, as records of abandoned requests may still be
    // counted when a new one starts.
    if (InterlockedIncrement(&http->Requests) == 1) ResetEvent(http->Idle);
    http->Current = request;
    http->CompletionRoutine = routine;
    http->CompletionContext = context;
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceHttp, "HTTP request %u: POST %s port %u, HTTP/1.%u, %u body bytes",
                d->RequestId, d->Secure ? "with TLS" : "in the clear", d->Port, d->Http11 ? 1u : 0u, d->BodyLength);
    request->RequestBody = static_cast<PUCHAR>(std::malloc(d->BodyLength));
    if (request->RequestBody == nullptr) {
        HttpClientAbandon(state);
        return;
    }
    std::memcpy(request->RequestBody, d->Body, d->BodyLength);
    request->RequestBodySize = d->BodyLength;
    if (!HttpClientSendPost(request, d)) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceHttp, "HTTP request %u: WinHTTP refused it (%u)", d->RequestId,
                    GetLastError());
        request->Success = 0;
        // Reported directly, since this already runs on the worker. A job that Finish may have
        // queued meanwhile then finds the request no longer current.
        HttpClientComplete(state, request);
    }
}

void HttpClientStop(ASSIST_STATE* state) {
    HTTP_CLIENT* http = &state->Http;
    HttpClientAbandon(state);
    if (http->Idle == nullptr) return;
    // The count decides, not the event, which may still be signalled from earlier. Since the count
    // is read again after the reset, a signal lost to that reset still shows as 0.
    while (InterlockedCompareExchange(&http->Requests, 0, 0) != 0) {
        WaitForSingleObject(http->Idle, INFINITE);
        ResetEvent(http->Idle);
    }
    CloseHandle(http->Idle);
    http->Idle = nullptr;
}
