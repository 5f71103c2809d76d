// The HTTP relay's modem side: the 0x6F segments joined into one request
// (the transaction of the DSD client), the request started through the
// WinHTTP layer, the outcome reported in 0x70.
//
// The modem picks host, port, path, headers and body. Loopback and LAN
// servers stay allowed, but nothing the modem sends may change the shape of
// the request: header names and values with control characters, names with
// ':' or blanks, a path that does not start with '/' or holds a control
// character, and a port above 65535 are refused with a failure result.
#include "assist_http.h"

#include "assist_qmi.h"
#include "assist_qmi_messages.h"

#include <cstdlib>
#include <cstring>

namespace {

// One header in the transaction's list. The entry owns both strings, and FreeHeaders releases them
// with it.
struct HTTP_HEADER_ENTRY {
    LIST_ENTRY Links;
    PWSTR Name;
    PWSTR Value;
};

// A wide copy of `length` bytes, each byte one character.
PWSTR Widen(const char* text, size_t length) {
    auto* out = static_cast<PWSTR>(std::calloc(length + 1, sizeof(WCHAR)));
    if (out == nullptr) return nullptr;
    // The cast keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes 0x00E9, not 0xFFE9.
    // The zero at the end comes from calloc, and the caller frees the copy.
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(text[i]);
    return out;
}

// Tab is let through because header values may hold it; names refuse it separately. CR, LF and
// zero count as control characters, so a value cannot add a header line or end the text early.
// Bytes from 0x80 up pass.
bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

void FreeHeaders(HTTP_TRANSACTION* tx) {
    // In a transaction that is still plain zeroed memory the list head was never initialised.
    // IsListEmpty would call it non-empty, and the removal would follow a null link.
    if (tx->Headers.Flink == nullptr) return;
    while (!IsListEmpty(&tx->Headers)) {
        auto* entry = CONTAINING_RECORD(RemoveHeadList(&tx->Headers), HTTP_HEADER_ENTRY, Links);
        std::free(entry->Name);
        std::free(entry->Value);
        std::free(entry);
    }
}

// The clearing also wipes Failed and FailedId, so once a new transaction starts, the previously
// failed id is forgotten.
void StartTransaction(HTTP_TRANSACTION* tx, USHORT id) {
    AssistHttpClearTransaction(tx);
    tx->RequestId = id;
    tx->Active = 1;
}

// Step F: the modem hears of the failure once; a request of the same id
// still in flight is abandoned, so that it reports nothing after it.
void AssistHttpFail(ASSIST_STATE* state, HTTP_TRANSACTION* tx, USHORT id, const char* why) {
    TraceEvents(TRACE_LEVEL_WARNING, kTraceHttp, "HTTP request %u failed: %s", id, why);
    if (state->Http.Current != nullptr && state->Http.Current->RequestId == id) HttpClientAbandon(state);
    AssistHttpClearTransaction(tx);
    // Set after the clearing, which would wipe it. AssistHttpSegmentJob uses the pair to drop the
    // rest of this request's segments without a second result.
    tx->Failed = 1;
    tx->FailedId = id;
    // Success stays 0, which AssistHttpSendResult turns into a failure report without status or
    // body.
    HTTP_RESULT result{};
    result.RequestId = id;
    AssistHttpSendResult(&result, state);
}

BOOL AssistHttpAddHeader(HTTP_TRANSACTION* tx, const char* name, size_t nameLength, const char* value,
                         size_t valueLength) {
    auto* entry = static_cast<HTTP_HEADER_ENTRY*>(std::calloc(1, sizeof(HTTP_HEADER_ENTRY)));
    if (entry == nullptr) return FALSE;
    entry->Name = Widen(name, nameLength);
    entry->Value = Widen(value, valueLength);
    // Either copy may have failed while the other succeeded; free accepts the null one. The entry
    // is not in the list yet, so nothing has to be unlinked.
    if (entry->Name == nullptr || entry->Value == nullptr) {
        std::free(entry->Name);
        std::free(entry->Value);
        std::free(entry);
        return FALSE;
    }
    InsertTailList(&tx->Headers, &entry->Links);
    ++tx->HeaderCount;
    return TRUE;
}

// "name:value" lines joined by CR LF, none after the last.
void AssistHttpBuildHeaderText(HTTP_TRANSACTION* tx) {
    std::free(tx->HeaderText);
    tx->HeaderText = nullptr;
    if (tx->HeaderCount == 0) return;
    // Each header adds ':' and CR LF, 3 characters; the last has no CR LF, but the terminator
    // takes one, hence the -1. "Host:a" and "Path:/" have 10 characters of names and values: 10 +
    // 6 - 1 = 15, which is 6 + 2 + 6 and the terminator. HeaderTextLength must match the listed
    // headers exactly, or the loop below runs past the buffer.
    const size_t length = tx->HeaderTextLength + 3 * tx->HeaderCount - 1;  // terminator included
    auto* text = static_cast<PWSTR>(std::calloc(length, sizeof(WCHAR)));
    if (text == nullptr) return;
    size_t at = 0;
    for (LIST_ENTRY* e = tx->Headers.Flink; e != &tx->Headers; e = e->Flink) {
        const auto* h = CONTAINING_RECORD(e, HTTP_HEADER_ENTRY, Links);
        if (at != 0) {
            text[at++] = u'\r';
            text[at++] = u'\n';
        }
        for (PCWSTR p = h->Name; *p != 0; ++p) text[at++] = *p;
        text[at++] = u':';
        for (PCWSTR p = h->Value; *p != 0; ++p) text[at++] = *p;
    }
    text[at] = 0;
    tx->HeaderText = text;
}

// The segment's headers; FALSE when the request fails (step F), with why.
BOOL AssistHttpTakeHeaders(HTTP_TRANSACTION* tx, const QMI_DSD_AP_ASST_HTTP_INFO_IND_MSG* seg, const char** why) {
    if (seg->headers_len == 0) {
        *why = "header TLV with no header";
        return FALSE;
    }
    // The count comes from the message, so it is limited to the size of the array before it is
    // used as a bound.
    const ULONG count = seg->headers_len < QMI_DSD_HTTP_HEADER_MAX ? seg->headers_len : QMI_DSD_HTTP_HEADER_MAX;
    for (ULONG i = 0; i < count; ++i) {
        const QMI_DSD_HTTP_HEADER& h = seg->headers[i];
        // The check comes before the name and value are used. It guarantees that the copies hold
        // no embedded zero, so their wide lengths equal the counts added below.
        const AssistHttpHeaderCheck check = AssistHttpCheckHeader(h.name, h.name_len, h.value, h.value_len);
        if (check != AssistHttpHeaderOk) {
            *why = AssistHttpHeaderCheckName(check);
            return FALSE;
        }
        // Counted before the header is listed, and taken back below if the loop stops at it. The
        // paths that return FALSE need no correction, since AssistHttpFail clears the whole
        // transaction.
        tx->HeaderTextLength += h.name_len + h.value_len;
        bool stop = false;
        // The length is compared first because the name carries its own length and need not be
        // terminated. Host and Path are remembered for the connection and also stay in the header
        // list like the others.
        if (h.name_len == 4 && strncasecmp(h.name, "Host", 4) == 0) {
            PWSTR host = nullptr;
            // Preset with the current port, because the parser writes it only when the value names
            // one: "box:8080" followed by "box" keeps 8080.
            USHORT port = tx->Port;
            UCHAR https = 0;
            if (AssistHttpParseHost(h.value, h.value_len, &host, &port, &https)) {
                // A later Host header replaces an earlier one.
                std::free(tx->Host);
                tx->Host = host;
                tx->Port = port;
                tx->HttpsScheme = https;
            } else {
                stop = true;
            }
        } else if (h.name_len == 4 && strncasecmp(h.name, "Path", 4) == 0) {
            // The length test has to come first, as an empty value has no first character to look
            // at.
            if (h.value_len == 0 || h.value[0] != '/') {
                *why = "path does not start with '/'";
                return FALSE;
            }
            PWSTR path = Widen(h.value, h.value_len);
            if (path == nullptr) {
                stop = true;
            } else {
                std::free(tx->Path);
                tx->Path = path;
            }
        }
        if (stop) {
            tx->HeaderTextLength -= h.name_len + h.value_len;
            // An unusable Host or a failed path copy fails the request only as the segment's first
            // header. At index 2, for example, headers 0 and 1 are kept, 2 and those after it are
            // skipped, and the request goes on.
            if (i == 0) {
                *why = "first header of the segment unusable";
                return FALSE;
            }
            TraceEvents(TRACE_LEVEL_WARNING, kTraceHttp, "HTTP request %u: header loop stopped at header %u",
                        tx->RequestId, i);
            return TRUE;
        }
        if (!AssistHttpAddHeader(tx, h.name, h.name_len, h.value, h.value_len)) {
            *why = "no memory for a header";
            return FALSE;
        }
    }
    return TRUE;
}

// The last segment is in: the transaction becomes a request and is cleared.
void AssistHttpStartRequest(ASSIST_STATE* state, HTTP_TRANSACTION* tx) {
    // Only the security TLV chooses TLS, as the modem expects.
    if (tx->HttpsScheme && !tx->Secure)
        TraceEvents(TRACE_LEVEL_WARNING, kTraceHttp, "HTTP request %u: host says https:// but security is off: sent in the clear",
                    tx->RequestId);
    // Must run before the description is filled, which takes over the HeaderText pointer made
    // here.
    AssistHttpBuildHeaderText(tx);
    HTTP_REQUEST_DESCRIPTION description{};
    description.RequestId = tx->RequestId;
    description.HeaderText = tx->HeaderText;
    description.Body = tx->Body;
    description.BodyLength = tx->BodyLength;
    description.Host = tx->Host;
    description.Port = tx->Port;
    description.Path = tx->Path;
    description.IsPost = tx->IsPost;
    description.Http11 = tx->Http11;
    description.Secure = tx->Secure;
    // The description only borrows the transaction's strings and body, which are freed on the next
    // line, so HttpClientStart must be finished with these pointers when it returns. The state
    // goes along as the context that AssistHttpSendResult casts back.
    HttpClientStart(state, &description, AssistHttpSendResult, state);
    AssistHttpClearTransaction(tx);
}

}  // namespace

// On success the caller owns *host; on failure it is null. *port is written only when the value
// holds a valid port, so the caller's preset survives otherwise.
BOOL AssistHttpParseHost(const char* value, size_t length, PWSTR* host, USHORT* port, UCHAR* httpsScheme) {
    *host = nullptr;
    size_t at = 0;
    *httpsScheme = 0;
    // The length is tested before each comparison, as the value need not be terminated.
    if (length >= 8 && std::strncmp(value, "https://", 8) == 0) {
        at = 8;
        *httpsScheme = 1;
    } else if (length >= 7 && std::strncmp(value, "http://", 7) == 0) {
        at = 7;
    }
    const char* rest = value + at;
    const size_t restLength = length - at;
    const char* colon = static_cast<const char*>(std::memchr(rest, ':', restLength));
    if (colon == nullptr) {
        *host = Widen(rest, restLength);
        return *host != nullptr;
    }
    const size_t nameLength = static_cast<size_t>(colon - rest);
    const char* digits = colon + 1;
    const size_t digitCount = restLength - nameLength - 1;
    // A colon with nothing behind it is refused instead of being read as port 0.
    if (digitCount == 0) return FALSE;
    ULONG number = 0;
    for (size_t i = 0; i < digitCount; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return FALSE;  // a second ':' among them too
        number = number * 10 + static_cast<ULONG>(digits[i] - '0');
        // Tested after every digit, so number is at most 65535 * 10 + 9 = 655359 before it is
        // refused and cannot wrap, however many digits follow.
        if (number > 65535) return FALSE;
    }
    *host = Widen(rest, nameLength);
    if (*host == nullptr) return FALSE;
    *port = static_cast<USHORT>(number);
    return TRUE;
}

// Lengths are checked first, because they bound the two loops that read the text. An empty value
// is accepted, an empty name is not. The first problem found is the one returned.
AssistHttpHeaderCheck AssistHttpCheckHeader(const char* name, ULONG nameLength, const char* value, ULONG valueLength) {
    if (nameLength == 0 || nameLength > QMI_DSD_HTTP_TEXT_MAX || valueLength > QMI_DSD_HTTP_TEXT_MAX)
        return AssistHttpHeaderBadLength;
    for (ULONG i = 0; i < nameLength; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        // Tab is named separately because IsControl lets it pass.
        if (IsControl(c) || c == '\t') return AssistHttpHeaderControlInName;
        if (c == ':' || c == ' ') return AssistHttpHeaderSeparatorInName;
    }
    for (ULONG i = 0; i < valueLength; ++i)
        if (IsControl(static_cast<unsigned char>(value[i]))) return AssistHttpHeaderControlInValue;
    return AssistHttpHeaderOk;
}

const char* AssistHttpHeaderCheckName(AssistHttpHeaderCheck check) {
    switch (check) {
    case AssistHttpHeaderOk: return "ok";
    case AssistHttpHeaderBadLength: return "header name or value of a bad length";
    case AssistHttpHeaderControlInName: return "control character in a header name";
    case AssistHttpHeaderSeparatorInName: return "':' or blank in a header name";
    case AssistHttpHeaderControlInValue: return "control character in a header value";
    }
    return "?";
}

// Works on zeroed memory and may be repeated: free ignores null pointers, and FreeHeaders copes
// with a list that was never set up. The entries must be freed before the memset, which would lose
// the only links to them.
void AssistHttpClearTransaction(HTTP_TRANSACTION* tx) {
    FreeHeaders(tx);
    std::free(tx->HeaderText);
    std::free(tx->Host);
    std::free(tx->Path);
    std::free(tx->Body);
    std::memset(tx, 0, sizeof *tx);
    // Zeroed links are not an empty list, and InsertTailList would follow a null pointer.
    InitializeListHead(&tx->Headers);
}

// Serves both as the completion routine given to HttpClientStart and as the direct way out for
// AssistHttpFail; context is the ASSIST_STATE in either case.
void AssistHttpSendResult(const HTTP_RESULT* result, PVOID context) {
    auto* state = static_cast<ASSIST_STATE*>(context);
    TraceEvents(result->Success ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_WARNING, kTraceHttp,
                "HTTP result %u: %s, status %u, %u body bytes", result->RequestId,
                result->Success ? "success" : "failure", result->Status, result->Length);
    ASSIST_QMI_MSG* message = nullptr;
    if (AssistQmiMsgAlloc(AssistServiceDsd, QMI_DSD_NOTIFY_AP_ASST_HTTP_RESULT, &message) != S_OK) return;
    auto* request = static_cast<QMI_DSD_NOTIFY_AP_ASST_HTTP_RESULT_REQ_MSG*>(message->Request);
    request->request_id = result->RequestId;
    // The sense is reversed in the message: 0 reports success and 1 failure. Status and body are
    // sent only with a success.
    if (result->Success == 1) {
        request->result = 0;
        request->status_code_valid = 1;
        request->status_code = result->Status;
        if (result->Length > 0) {
            // Limited to the message's body array, whatever length the result claims.
            const ULONG n = result->Length < QMI_DSD_HTTP_BODY_MAX ? result->Length : QMI_DSD_HTTP_BODY_MAX;
            request->body_valid = 1;
            request->body_len = n;
            std::memcpy(request->body, result->Body, n);
        }
    } else {
        request->result = 1;
    }
    message->Sync = 1;
    // The client is looked up at the time of sending, as it can have gone since the request
    // started. The message is not handed to AssistQmiSend on this path and so is freed here.
    if (state->DsdClient == nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceHttp, "HTTP result %u not sent: the DSD client is not open", result->RequestId);
        AssistQmiMsgFree(message);
        return;
    }
    AssistQmiSend(state->DsdClient, message);
}

// Each segment is first matched against the transaction being joined and the request in flight,
// then its parts are stored, and the last one starts the request. The job owns the segment and
// frees it on each way out.
void AssistHttpSegmentJob(PVOID segment, ULONG_PTR, ULONG_PTR device) {
    auto* seg = static_cast<QMI_DSD_AP_ASST_HTTP_INFO_IND_MSG*>(segment);
    ASSIST_STATE* state = AssistGetState(reinterpret_cast<WDFDEVICE>(device));
    ASSIST_QMI_CLIENT* client = state->DsdClient;
    if (client == nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceHttp, "HTTP segment dropped: the DSD client is not open");
        std::free(segment);
        return;
    }
    HTTP_TRANSACTION* tx = &client->Transaction;
    const USHORT id = seg->request_id;
    const UCHAR count = seg->segment_count;
    const UCHAR index = seg->segment_index;
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceHttp, "HTTP segment %u of %u for request %u", index + 1u, count, id);
    // Doubles as the failure flag: while it is null the segment is still good, and the steps below
    // test it before they store something.
    const char* why = nullptr;
    // Indexes count from 0, so a count of 3 admits 0 to 2. Refusing a count of 0 also keeps the
    // count - 1 below from going negative.
    if (count == 0 || index >= count) {
        why = "segment index out of the count";
    } else if (tx->Active && tx->RequestId == id) {
        // The number of segments taken so far is also the next index expected: after 0 and 1 only
        // 2 fits, and a repeated 1 fails the request.
        if (index != tx->SegmentsReceived) why = "segment out of order or repeated";
    } else if (tx->Active) {
        // Another id: the transaction in progress is dropped unreported, and
        // this segment is taken whatever its index.
        TraceEvents(TRACE_LEVEL_WARNING, kTraceHttp, "HTTP request %u replaced by %u", tx->RequestId, id);
        if (state->Http.Current != nullptr) HttpClientAbandon(state);
        StartTransaction(tx, id);
    } else if (state->Http.Current != nullptr && state->Http.Current->RequestId == id) {
        // The ids match, so AssistHttpFail also abandons the running request, and the modem gets
        // this failure in place of its result.
        why = "segment of a request already started";
    } else if (tx->Failed && tx->FailedId == id && index != 0) {
        // Only later segments end up here. Index 0 of the same id goes to the branch below and
        // begins a new attempt.
        TraceEvents(TRACE_LEVEL_INFORMATION, kTraceHttp, "HTTP segment of failed request %u dropped", id);
        std::free(segment);
        return;
    } else {
        // There is room for one request in flight, so the older one gives way as soon as a new id
        // begins, not when its last segment arrives.
        if (state->Http.Current != nullptr) {
            TraceEvents(TRACE_LEVEL_WARNING, kTraceHttp, "HTTP request %u abandoned for %u",
                        state->Http.Current->RequestId, id);
            HttpClientAbandon(state);
        }
        StartTransaction(tx, id);
        // The transaction has been started all the same; the failure below clears it and remembers
        // the id, so the segments that follow are dropped quietly.
        if (index != 0) why = "first segment is not the first";
    }
    if (why == nullptr && seg->body_valid) {
        const ULONG length = seg->body_len < QMI_DSD_HTTP_BODY_MAX ? seg->body_len : QMI_DSD_HTTP_BODY_MAX;
        // One byte more for the zero written below, which BodyLength does not count. It also keeps
        // the size above 0 for an empty body.
        auto* body = static_cast<PUCHAR>(std::malloc(length + 1));
        if (body == nullptr) {
            why = "no memory for the body";
        } else {
            std::memcpy(body, seg->body, length);
            body[length] = 0;
            std::free(tx->Body);  // a later part replaces an earlier one
            tx->Body = body;
            tx->BodyLength = length;
        }
    }
    // The return value is not needed, because each FALSE comes with a reason in why.
    if (why == nullptr && seg->headers_valid) AssistHttpTakeHeaders(tx, seg, &why);
    if (why != nullptr) {
        AssistHttpFail(state, tx, id, why);
        std::free(segment);
        return;
    }
    // A value other than 1 or 2 leaves the choice as it was, and after a clear that is not POST.
    // The HTTP version below follows the same pattern, while a security TLV with a value other
    // than 6 turns Secure off.
    if (seg->method_valid && (seg->method == 1 || seg->method == 2)) tx->IsPost = seg->method == 1;
    if (seg->http_version_valid && (seg->http_version == 1 || seg->http_version == 2))
        tx->Http11 = seg->http_version == 2;
    if (seg->security_valid) tx->Secure = seg->security == 6;
    // Counted only once the whole segment has been accepted, so the order check for the next one
    // can rely on it.
    ++tx->SegmentsReceived;
    // The count is the one in this segment; none is remembered from earlier ones. A request of one
    // segment has index 0 and count 1 and starts at once.
    if (index == count - 1) AssistHttpStartRequest(state, tx);
    // The transaction holds copies of the body and the headers, so nothing points into the segment
    // any more.
    std::free(segment);
}
