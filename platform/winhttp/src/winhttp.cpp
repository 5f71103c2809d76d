// WinHTTP on libcurl. Each request runs its transfer on a thread of its own
// (curl's multi interface, so that a close wakes it at once); the caller's
// calls and the transfer's progress meet in one state record under the
// request's lock, and whatever the caller can be told is posted, in order, to
// the handle's notification queue, which the thread pool drains one
// notification at a time.
#include "../../win32/src/win32.h"

#include <plat/winhttp.h>
#include <win32/winhttp.h>

#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plat::winhttp {
namespace {

// Process-wide settings, read and written under `lock`. A transfer copies what it needs, so a
// change reaches only passes that start later.
struct Settings {
    std::mutex lock;
    std::string roots;  // concatenated PEM; empty: the system's store
    std::string credentials = "bWHbcQgxNI09w2CuLZwaW64k";
};

Settings& Config() {
    // Allocated once and never destroyed, so detached transfer threads can still use it while the
    // process exits.
    static auto* settings = new Settings;
    return *settings;
}

// Counts from Insert until Drain has delivered the handle's HANDLE_CLOSING, so it drops later than
// the WinHttpCloseHandle call.
std::atomic<std::size_t> openHandles{0};

}  // namespace

void SetTrustedRoots(std::vector<std::string> pem) {
    std::string joined;
    // The newline keeps one certificate's last line from running into the next one's first. An
    // empty list gives an empty string, which Perform takes as the system's store.
    for (const auto& p : pem) joined += p + "\n";
    std::lock_guard l(Config().lock);
    Config().roots = std::move(joined);
}

void SetDefaultCredentials(std::string token) {
    std::lock_guard l(Config().lock);
    Config().credentials = std::move(token);
}

std::string DefaultCredentials() {
    std::lock_guard l(Config().lock);
    return Config().credentials;
}

std::size_t OpenHandles() { return openHandles.load(); }

}  // namespace plat::winhttp

namespace {

using plat::win32::Fail;
using plat::win32::Note;

enum class Kind { Session, Connect, Request };

// What the caller asked of a request that the transfer has not answered yet.
enum class Pending { None, Receive, Read };

struct Handle;
using HandlePtr = std::shared_ptr<Handle>;

// The meeting point of the transfer thread and the caller, guarded by the request's lock. Each
// side records its progress here and then calls Pump, which compares the two and posts what has
// become due.
struct Transfer {
    // Set by the transfer thread.
    bool sent = false;           // every body byte handed over (or the answer began)
    // Set for the final response only: interim answers, followed redirects and a challenge that
    // will be retried do not count.
    bool headersDone = false;    // the final response's headers are in
    bool done = false;           // the transfer ended
    DWORD error = 0;             // why it failed (0: it did not)
    bool failedSending = false;  // it failed before the body was sent
    long status = 0;
    std::string rawHeaders;  // the final response's, CR LF separated
    // Bounded by kMaxBuffered in Write, so a slow reader holds the transfer back.
    std::deque<char> body;   // arrived, not yet read
    // Set by the caller.
    bool sendCompletePosted = false;
    // The response can be asked for once per request.
    bool receiveCalled = false;
    // Gates WinHttpReadData and WinHttpQueryHeaders. It is set when the notification is queued,
    // which may be before the callback runs.
    bool headersPosted = false;
    Pending pending = Pending::None;
    // The caller's own memory: it must stay valid until READ_COMPLETE or the error arrives, since
    // Pump copies into it from whichever thread brings the data.
    char* readBuffer = nullptr;
    DWORD readLength = 0;
    bool errorPosted = false;
};

// One record serves all three kinds of handle. The table owns it while it is open; afterwards it
// lives on through its children, its transfer thread and its queued notifications, which hold
// shared pointers, so a close never pulls state from under them.
struct Handle : std::enable_shared_from_this<Handle> {
    Kind kind;
    HINTERNET id = nullptr;
    HandlePtr parent;
    WINHTTP_STATUS_CALLBACK callback = nullptr;
    // Zero until a callback is set or inherited, so nothing is delivered before that.
    DWORD mask = 0;
    // Atomic because Drain reads it without the lock. It is read at delivery, so a notification
    // carries the value current at that time.
    std::atomic<DWORD_PTR> context{0};
    HTTP_VERSION_INFO version{1, 1};
    DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM;
    DWORD redirect = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    std::string userAgent;  // session
    std::string host;       // connect
    INTERNET_PORT port = 0;
    // request
    std::string verb, path;
    bool secure = false;
    std::vector<std::pair<std::string, std::string>> headers;
    // Not copied: the caller's body must stay valid while the transfer runs. A second pass with
    // credentials reads it again from the start, even after SENDREQUEST_COMPLETE.
    const char* sendBody = nullptr;
    DWORD sendLength = 0;

    std::mutex lock;
    // Wakes Write when the body buffer has room or the handle is closed.
    std::condition_variable changed;
    Transfer t;
    bool started = false;
    bool closed = false;
    // Starts true so that a request that was never sent can finish closing at once.
    bool transferEnded = true;  // no transfer thread runs
    CURLM* multi = nullptr;
    // Children whose HANDLE_CLOSING has not been delivered yet. Drain lowers it after the child's
    // callback returns, which puts a parent's closing after its children's.
    int liveChildren = 0;
    bool closingPosted = false;

    // The notification queue.
    std::mutex queueLock;
    // The two queues run in parallel: entry n of one belongs to entry n of the other, so they are
    // always pushed and popped together under `queueLock`.
    std::deque<std::pair<DWORD, std::vector<char>>> queue;  // status, information (copied)
    std::deque<std::pair<LPVOID, DWORD>> queueInfo;         // or a caller's buffer
    // True while one Drain owns the queue; this is what keeps a handle's callbacks from
    // overlapping.
    bool draining = false;
};

struct Table {
    std::mutex lock;
    std::map<HINTERNET, HandlePtr> handles;
    std::uintptr_t next = 0x1000;
};

Table& T() {
    static auto* table = new Table;
    return *table;
}

// A handle of another kind is treated like an unknown one. The returned pointer keeps the record
// alive even if another thread closes the handle meanwhile.
HandlePtr Find(HINTERNET h, Kind kind) {
    std::lock_guard l(T().lock);
    const auto it = T().handles.find(h);
    if (it == T().handles.end() || it->second->kind != kind) return nullptr;
    return it->second;
}

HandlePtr FindAny(HINTERNET h) {
    std::lock_guard l(T().lock);
    const auto it = T().handles.find(h);
    return it == T().handles.end() ? nullptr : it->second;
}

HINTERNET Insert(const HandlePtr& handle) {
    std::lock_guard l(T().lock);
    // Handles are running numbers, not addresses, and are not reused: the first is 0x1008, the
    // next 0x1010. A stale handle therefore finds nothing instead of a newer object.
    T().next += 8;
    handle->id = reinterpret_cast<HINTERNET>(T().next);
    T().handles[handle->id] = handle;
    ++plat::winhttp::openHandles;
    return handle->id;
}

// Turns UTF-16 into UTF-8 up to `length` units or the first NUL, whichever comes first; null gives
// an empty string. U+00E9 becomes C3 A9 and U+20AC becomes E2 82 AC.
std::string Narrow(LPCWSTR text, size_t length = static_cast<size_t>(-1)) {
    std::string out;
    if (text == nullptr) return out;
    for (size_t i = 0; i < length && text[i] != 0; ++i) {
        const char16_t c = text[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void PostClosing(const HandlePtr& handle);

// Runs the queued notifications of one handle, one at a time, in order.
void Drain(HandlePtr handle) {
    for (;;) {
        std::pair<DWORD, std::vector<char>> item;
        std::pair<LPVOID, DWORD> info;
        {
            std::lock_guard l(handle->queueLock);
            if (handle->queue.empty()) {
                // Cleared under the same lock that showed the queue empty. A notification added
                // later finds it false and starts a new Drain, so none is left behind.
                handle->draining = false;
                return;
            }
            item = std::move(handle->queue.front());
            info = handle->queueInfo.front();
            handle->queue.pop_front();
            handle->queueInfo.pop_front();
        }
        const DWORD status = item.first;
        // A caller's buffer takes precedence over copied bytes; with neither, the callback gets
        // null and length 0. The copy lives in `item`, so it is valid only during the callback.
        LPVOID data = info.first != nullptr ? info.first : (item.second.empty() ? nullptr : item.second.data());
        const DWORD length = info.first != nullptr ? info.second : static_cast<DWORD>(item.second.size());
        WINHTTP_STATUS_CALLBACK callback = nullptr;
        DWORD mask = 0;
        {
            // Read again for each item, so a changed callback or mask also applies to
            // notifications already queued. The lock is released before the call because the
            // callback may call back into this API, which takes it.
            std::lock_guard l(handle->lock);
            callback = handle->callback;
            mask = handle->mask;
        }
        if (callback != nullptr && (mask & status) != 0) callback(handle->id, handle->context.load(), status, data, length);
        // This bookkeeping runs even if the mask hides the notification; otherwise the handle
        // count and the parent's close would be stuck.
        if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
            --plat::winhttp::openHandles;
            if (HandlePtr parent = handle->parent) {
                bool last = false;
                {
                    std::lock_guard l(parent->lock);
                    // Both facts are tested under the parent's lock, as in WinHttpCloseHandle, so
                    // whichever comes second, the close or the last child's end, starts the
                    // parent's closing.
                    last = --parent->liveChildren == 0 && parent->closed;
                }
                if (last) PostClosing(parent);
            }
        }
    }
}

// Queues a notification; `copy` is copied now, `buffer` is the caller's.
void Notify(const HandlePtr& handle, DWORD status, const void* copy = nullptr, DWORD copyLength = 0,
            LPVOID buffer = nullptr, DWORD bufferLength = 0) {
    bool start = false;
    {
        std::lock_guard l(handle->queueLock);
        std::vector<char> bytes;
        if (copy != nullptr) bytes.assign(static_cast<const char*>(copy), static_cast<const char*>(copy) + copyLength);
        handle->queue.emplace_back(status, std::move(bytes));
        handle->queueInfo.emplace_back(buffer, bufferLength);
        // Starts a Drain only if none is running. Callers may hold the handle's lock: the order is
        // that lock first, then `queueLock`, and Drain never holds both.
        if (!handle->draining) start = handle->draining = true;
    }
    if (start) plat::win32::Post([handle] { Drain(handle); });
}

// Queues the last notification of a handle, once at most. It takes the handle's lock, so callers
// must have released it.
void PostClosing(const HandlePtr& handle) {
    {
        std::lock_guard l(handle->lock);
        if (handle->closingPosted) return;
        handle->closingPosted = true;
    }
    // The notification's information is the handle value itself, copied into the queue.
    HINTERNET id = handle->id;
    Notify(handle, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, &id, sizeof id);
}

// Under the request's lock: tells the caller what the transfer has answered.
void Pump(const HandlePtr& r) {
    Transfer& t = r->t;
    // After a close nothing more is posted, so HANDLE_CLOSING stays last in the queue.
    if (r->closed) return;
    // Reports a failure against the call that was waiting for it, at most once per request.
    auto error = [&](DWORD_PTR api) {
        if (t.errorPosted) return;
        t.errorPosted = true;
        t.pending = Pending::None;
        const WINHTTP_ASYNC_RESULT result{api, t.error};
        Notify(r, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &result, sizeof result);
    };
    if (!t.sendCompletePosted) {
        // A failure before the body was out belongs to the send, and SENDREQUEST_COMPLETE is then
        // never posted.
        if (t.done && t.error != 0 && (t.failedSending || !t.sent)) return error(API_SEND_REQUEST);
        if (!t.sent && !t.done) return;
        t.sendCompletePosted = true;
        Notify(r, WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
    }
    if (t.pending == Pending::Receive) {
        if (t.headersDone) {
            t.pending = Pending::None;
            t.headersPosted = true;
            Notify(r, WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);
        } else if (t.done) {
            if (t.error == 0) t.error = ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
            error(API_RECEIVE_RESPONSE);
        }
    } else if (t.pending == Pending::Read) {
        // Buffered bytes come before the end or an error, so a transfer that breaks off still
        // delivers what arrived. With 100 bytes buffered, a read of 40 gets 40 and leaves 60; a
        // read of 200 completes with 100.
        if (!t.body.empty()) {
            const DWORD n = static_cast<DWORD>(std::min<size_t>(t.readLength, t.body.size()));
            std::copy_n(t.body.begin(), n, t.readBuffer);
            t.body.erase(t.body.begin(), t.body.begin() + n);
            t.pending = Pending::None;
            r->changed.notify_all();  // room for the transfer
            Notify(r, WINHTTP_CALLBACK_STATUS_READ_COMPLETE, nullptr, 0, t.readBuffer, n);
        } else if (t.done && t.error == 0) {
            t.pending = Pending::None;
            Notify(r, WINHTTP_CALLBACK_STATUS_READ_COMPLETE, nullptr, 0, t.readBuffer, 0);
        } else if (t.done) {
            error(API_READ_DATA);
        }
    }
}

DWORD ErrorOf(CURLcode code) {
    switch (code) {
    case CURLE_OK: return 0;
    case CURLE_COULDNT_CONNECT: return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_COULDNT_RESOLVE_HOST: return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM: return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_OPERATION_TIMEDOUT: return ERROR_WINHTTP_TIMEOUT;
    // A closed request ends in one of these two: Perform's loop reports the first, and curl
    // reports the second when Write returns 0.
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR: return ERROR_WINHTTP_OPERATION_CANCELLED;
    case CURLE_TOO_MANY_REDIRECTS: return ERROR_WINHTTP_REDIRECT_FAILED;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL: return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_URL_MALFORMAT: return ERROR_WINHTTP_INVALID_URL;
    default: return ERROR_WINHTTP_CONNECTION_ERROR;
    }
}

bool Intranet(const std::string& host) {
    // A name such as "printer", with neither dot nor colon, counts as local. IPv6 literals contain
    // colons and go on to the tests below.
    if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4)
        return a == 127 || a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168) ||
               (a == 169 && b == 254);
    return host == "::1" || host.rfind("fe80:", 0) == 0 || host.rfind("fc", 0) == 0 || host.rfind("fd", 0) == 0;
}

// The transfer's state as curl's callbacks see it.
struct Run {
    HandlePtr r;
    size_t offset = 0;       // of the body sent
    bool retryAuth = false;  // this answer asks for credentials we will give
    // Whether the autologon policy allows one retry; cleared before the second pass, so a second
    // 401 goes to the caller.
    bool mayRetryAuth = false;
    long code = 0;
    std::string headers;
    bool challenge = false;
    bool location = false;
    bool follow = true;
};

// Hands curl the next piece of the caller's body. Handing over the last byte marks the request as
// sent, which lets Pump post SENDREQUEST_COMPLETE before any answer arrives.
size_t ReadBody(char* out, size_t size, size_t count, void* data) {
    auto* run = static_cast<Run*>(data);
    Handle& r = *run->r;
    const size_t n = std::min(size * count, static_cast<size_t>(r.sendLength) - run->offset);
    std::memcpy(out, r.sendBody + run->offset, n);
    run->offset += n;
    // An empty body may never bring curl here; then the first status line in Header marks the
    // request as sent.
    if (run->offset == r.sendLength) {
        std::lock_guard l(r.lock);
        if (!r.t.sent) {
            r.t.sent = true;
            Pump(run->r);
        }
    }
    return n;
}

// curl calls this for each header line of each response in the pass. It collects one response at a
// time and publishes it at the blank line, unless another response is to follow.
size_t Header(char* text, size_t size, size_t count, void* data) {
    auto* run = static_cast<Run*>(data);
    const std::string line(text, size * count);
    // A status line starts a new response, so whatever an interim answer or a redirect left behind
    // is dropped.
    if (line.rfind("HTTP/", 0) == 0) {
        run->headers.clear();
        run->challenge = run->location = false;
        // In "HTTP/1.1 404 Not Found" the number is parsed from the first space on, which gives
        // 404.
        run->code = std::strtol(line.c_str() + line.find(' '), nullptr, 10);
        std::lock_guard l(run->r->lock);
        if (!run->r->t.sent) {
            run->r->t.sent = true;  // the server answers: the request is out
            Pump(run->r);
        }
    }
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.rfind("www-authenticate:", 0) == 0 &&
        (lower.find("negotiate") != std::string::npos || lower.find("ntlm") != std::string::npos))
        run->challenge = true;
    if (lower.rfind("location:", 0) == 0) run->location = true;
    if (line == "\r\n" || line == "\n") {
        // An interim answer, a redirect that curl follows and a challenge about to be retried are
        // all followed by another response, so the caller must not see them.
        const bool interim = run->code >= 100 && run->code < 200;
        const bool redirected = run->follow && run->location && run->code >= 300 && run->code < 400;
        run->retryAuth = run->code == 401 && run->challenge && run->mayRetryAuth;
        if (!interim && !redirected && !run->retryAuth) {
            std::lock_guard l(run->r->lock);
            run->r->t.status = run->code;
            run->r->t.rawHeaders = run->headers + "\r\n";
            run->r->t.headersDone = true;
            Pump(run->r);
        }
    } else {
        // Normalizes the line end: a line ended by a bare LF is also stored with CR LF.
        run->headers += line.substr(0, line.find_last_not_of("\r\n") + 1) + "\r\n";
    }
    return size * count;
}

// Checked before a chunk is added, so the buffer can pass this size by one chunk.
constexpr size_t kMaxBuffered = 64 * 1024;

// Runs on the transfer thread and blocks it while the buffer is full; the connection then stops
// being read until Pump makes room.
size_t Write(char* bytes, size_t size, size_t count, void* data) {
    auto* run = static_cast<Run*>(data);
    if (run->retryAuth) return size * count;  // the challenge's own body
    Handle& r = *run->r;
    std::unique_lock l(r.lock);
    r.changed.wait(l, [&] { return r.closed || r.t.body.size() < kMaxBuffered; });
    // Taking fewer bytes than offered makes curl end the transfer with CURLE_WRITE_ERROR.
    if (r.closed) return 0;
    r.t.body.insert(r.t.body.end(), bytes, bytes + size * count);
    Pump(run->r);
    return size * count;
}

// Percent-escapes controls, spaces, non-ASCII bytes and the listed characters: "/a b" becomes
// "/a%20b". A '%' passes unchanged, so a path that is already escaped is not escaped twice.
std::string Escape(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Compares without regard to case. For these names a second value replaces the first even if the
// caller asked only to add.
bool Generated(const std::string& name) {
    static const char* const names[] = {"host", "content-length", "content-type", "accept", "connection", "user-agent"};
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return lower == n; });
}

// One pass of the request; curl's result.
CURLcode Perform(Run& run, bool withCredentials) {
    Handle& r = *run.r;
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return CURLE_OUT_OF_MEMORY;
    const bool https = r.secure;
    // Port 0 means the scheme's default.
    const INTERNET_PORT port = r.parent->port != 0 ? r.parent->port : (https ? 443 : 80);
    std::string host = r.parent->host;
    // A colon in the host means an IPv6 literal, which a URL needs in brackets: "::1" becomes
    // "[::1]".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const std::string url = std::string(https ? "https://" : "http://") + host + ":" + std::to_string(port) + r.path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // never from the environment
    // Transfers run on several threads, so curl must not use signals for its time-outs.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     r.version.dwMinorVersion == 0 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    run.follow = r.redirect != WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, run.follow ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // Under the default policy a request that starts on https may be redirected only to https;
    // curl fails on an http target instead of following it.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                     https && r.redirect == WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP ? "https"
                                                                                                  : "http,https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string roots;
    {
        std::lock_guard l(plat::winhttp::Config().lock);
        roots = plat::winhttp::Config().roots;
    }
    curl_blob blob{roots.data(), roots.size(), CURL_BLOB_COPY};
    // The given roots replace curl's default file and directory, so the system's store does not
    // count as well.
    if (!roots.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!r.parent->parent->userAgent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, r.parent->parent->userAgent.c_str());
    curl_slist* list = nullptr;
    bool hasType = false;
    for (const auto& [name, value] : r.headers) {
        list = curl_slist_append(list, (name + ": " + value).c_str());
        if (strcasecmp(name.c_str(), "content-type") == 0) hasType = true;
    }
    // A name with nothing after the colon tells curl to leave out the header it would add itself,
    // such as the form content type of a POST. The caller's own Content-Type is kept.
    if (!hasType) list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Accept:");
    list = curl_slist_append(list, "Expect:");
    if (withCredentials)
        list = curl_slist_append(list, ("Authorization: Negotiate " + plat::winhttp::DefaultCredentials()).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    if (r.verb == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else if (r.verb != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.verb.c_str());
        // Makes curl fetch the body through ReadBody while the custom verb stays on the request
        // line.
        if (r.sendLength != 0) curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    }
    if (r.verb != "GET" || r.sendLength != 0) {
        // A second pass sends the body again from its first byte.
        run.offset = 0;
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, ReadBody);
        curl_easy_setopt(easy, CURLOPT_READDATA, &run);
        // POST takes its length from the first of these, an upload from the second. A known length
        // lets curl send Content-Length.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.sendLength));
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.sendLength));
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, Header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &run);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &run);

    curl_multi_add_handle(r.multi, easy);
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        curl_multi_perform(r.multi, &running);
        int left = 0;
        if (CURLMsg* msg = curl_multi_info_read(r.multi, &left); msg != nullptr && msg->msg == CURLMSG_DONE) {
            result = msg->data.result;
            break;
        }
        {
            std::lock_guard l(r.lock);
            if (r.closed) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
        }
        // Sleeps until there is network activity, a curl_multi_wakeup or one second has passed. A
        // wakeup sent between the check above and this call is not lost: it makes the poll return
        // at once.
        curl_multi_poll(r.multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(r.multi, easy);
    curl_easy_cleanup(easy);
    // curl does not copy the header list, so it can be freed only after the handle that used it.
    curl_slist_free_all(list);
    return result;
}

// Body of the detached thread of one request: a pass without credentials, a second with them if
// the server asked and the policy allows, then the final state for the caller. Its shared pointer
// keeps the request alive until it ends.
void TransferThread(HandlePtr r) {
    Run run;
    run.r = r;
    const DWORD policy = r->autologon;
    run.mayRetryAuth = policy == WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW ||
                       (policy == WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM && Intranet(r->parent->host));
    CURLcode result = Perform(run, false);
    // The first pass ended in a challenge that Header held back, so the caller sees only the
    // second pass's answer.
    if (result == CURLE_OK && run.retryAuth) {
        run.mayRetryAuth = false;
        run.retryAuth = false;
        result = Perform(run, true);
    }
    bool closed = false;
    {
        std::lock_guard l(r->lock);
        r->t.done = true;
        r->t.error = ErrorOf(result);
        r->t.failedSending = !r->t.sent;
        // curl can succeed without a final response having been published; the waiting receive
        // then gets an error instead of no answer.
        if (r->t.error == 0 && !r->t.headersDone) r->t.error = ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
        r->transferEnded = true;
        // Done under the lock with the pointer cleared, because WinHttpCloseHandle wakes the multi
        // handle under the same lock and must never reach a freed one.
        curl_multi_cleanup(r->multi);
        r->multi = nullptr;
        Pump(r);
        // Read under the lock that also set `transferEnded`: if the close came first, the closing
        // is posted here; if it comes later, WinHttpCloseHandle posts it.
        closed = r->closed;
    }
    if (closed) PostClosing(r);
}

// Copies the settings at creation, so later changes to the parent do not reach existing children.
// The context value is not inherited. Counting the child here delays the parent's HANDLE_CLOSING
// until the child's is delivered.
HandlePtr NewChild(const HandlePtr& parent, Kind kind) {
    auto h = std::make_shared<Handle>();
    h->kind = kind;
    h->parent = parent;
    std::lock_guard l(parent->lock);
    h->callback = parent->callback;
    h->mask = parent->mask;
    h->version = parent->version;
    h->autologon = parent->autologon;
    h->redirect = parent->redirect;
    ++parent->liveChildren;
    return h;
}

}  // namespace

HINTERNET WINAPI WinHttpOpen(LPCWSTR userAgent, DWORD accessType, LPCWSTR, LPCWSTR, DWORD flags) {
    static std::once_flag once;
    // curl's global set-up has to happen once, before other curl calls; every request hangs from a
    // session, so this is early enough.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        Note("WinHttpOpen: named proxies are not served");
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if ((flags & WINHTTP_FLAG_ASYNC) == 0) {
        Note("WinHttpOpen: only the asynchronous mode is served");
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto h = std::make_shared<Handle>();
    h->kind = Kind::Session;
    h->userAgent = Narrow(userAgent);
    return Insert(h);
}

WINHTTP_STATUS_CALLBACK WINAPI WinHttpSetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback,
                                                        DWORD flags, DWORD_PTR) {
    HandlePtr h = FindAny(handle);
    if (h == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        // Null is a valid previous callback, so failure needs this separate value.
        return WINHTTP_INVALID_STATUS_CALLBACK;
    }
    std::lock_guard l(h->lock);
    WINHTTP_STATUS_CALLBACK previous = h->callback;
    h->callback = callback;
    h->mask = flags;
    return previous;
}

// Each option needs its exact size. A change applies to this handle and to children created from
// it later.
BOOL WINAPI WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
    HandlePtr h = FindAny(handle);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (buffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard l(h->lock);
    switch (option) {
    case WINHTTP_OPTION_CONTEXT_VALUE:
        if (length != sizeof(DWORD_PTR)) return Fail(ERROR_INSUFFICIENT_BUFFER);
        h->context = *static_cast<DWORD_PTR*>(buffer);
        return TRUE;
    case WINHTTP_OPTION_HTTP_VERSION:
        if (length != sizeof(HTTP_VERSION_INFO)) return Fail(ERROR_INSUFFICIENT_BUFFER);
        h->version = *static_cast<HTTP_VERSION_INFO*>(buffer);
        return TRUE;
    case WINHTTP_OPTION_AUTOLOGON_POLICY:
    case WINHTTP_OPTION_REDIRECT_POLICY: {
        if (length != sizeof(DWORD)) return Fail(ERROR_INSUFFICIENT_BUFFER);
        const DWORD value = *static_cast<DWORD*>(buffer);
        // Both policies use the values 0 to 2.
        if (value > 2) return Fail(ERROR_INVALID_PARAMETER);
        if (option == WINHTTP_OPTION_AUTOLOGON_POLICY) {
            if (h->kind != Kind::Request) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
            h->autologon = value;
        } else {
            h->redirect = value;
        }
        return TRUE;
    }
    default:
        Note("WinHttpSetOption: option %u is not served", option);
        return Fail(ERROR_WINHTTP_INVALID_OPTION);
    }
}

BOOL WINAPI WinHttpQueryOption(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD length) {
    HandlePtr h = FindAny(handle);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (length == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard l(h->lock);
    // Follows the usual size protocol: a null or short buffer fails and reports the size needed,
    // and success reports the size written.
    auto give = [&](const void* value, DWORD size) -> BOOL {
        if (buffer == nullptr || *length < size) {
            *length = size;
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(buffer, value, size);
        *length = size;
        return TRUE;
    };
    switch (option) {
    case WINHTTP_OPTION_CONTEXT_VALUE: {
        const DWORD_PTR v = h->context;
        return give(&v, sizeof v);
    }
    case WINHTTP_OPTION_HTTP_VERSION: return give(&h->version, sizeof h->version);
    case WINHTTP_OPTION_AUTOLOGON_POLICY: return give(&h->autologon, sizeof h->autologon);
    case WINHTTP_OPTION_REDIRECT_POLICY: return give(&h->redirect, sizeof h->redirect);
    default:
        Note("WinHttpQueryOption: option %u is not served", option);
        return Fail(ERROR_WINHTTP_INVALID_OPTION);
    }
}

HINTERNET WINAPI WinHttpConnect(HINTERNET session, LPCWSTR serverName, INTERNET_PORT port, DWORD) {
    HandlePtr s = Find(session, Kind::Session);
    if (s == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const std::string host = Narrow(serverName);
    // The name goes into a URL as it is, where these characters would start a path, query,
    // fragment or user name instead of being part of the host.
    if (host.empty() || host.find_first_of("/?#@ \t\r\n") != std::string::npos) {
        SetLastError(ERROR_WINHTTP_INVALID_URL);
        return nullptr;
    }
    HandlePtr c = NewChild(s, Kind::Connect);
    c->host = host;
    c->port = port;
    return Insert(c);
}

HINTERNET WINAPI WinHttpOpenRequest(HINTERNET connect, LPCWSTR verb, LPCWSTR objectName, LPCWSTR version, LPCWSTR,
                                    LPCWSTR*, DWORD flags) {
    HandlePtr c = Find(connect, Kind::Connect);
    if (c == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HandlePtr r = NewChild(c, Kind::Request);
    r->verb = verb != nullptr ? Narrow(verb) : "GET";
    std::string path = objectName != nullptr ? Narrow(objectName) : "/";
    // An object name without a leading slash gets one: "index" becomes "/index", and an empty name
    // becomes "/".
    if (path.empty() || path[0] != '/') path = "/" + path;
    r->path = (flags & WINHTTP_FLAG_ESCAPE_DISABLE) != 0 ? path : Escape(path);
    r->secure = (flags & WINHTTP_FLAG_SECURE) != 0;
    if (version != nullptr) {
        // An unknown version string is ignored, and the inherited version stays.
        const std::string v = Narrow(version);
        if (v == "HTTP/1.0") r->version = {1, 0};
        else if (v == "HTTP/1.1") r->version = {1, 1};
    }
    return Insert(r);
}

// Parses and checks all lines before it changes the request, so one bad line adds none of them.
// Headers can no longer be added once the request is sent.
BOOL WINAPI WinHttpAddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD length, DWORD modifiers) {
    HandlePtr r = Find(request, Kind::Request);
    if (r == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (headers == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const std::string text = Narrow(headers, length == static_cast<DWORD>(-1) ? static_cast<size_t>(-1) : length);
    std::vector<std::pair<std::string, std::string>> parsed;
    // Splits at CR LF: for "A: 1\r\nB: 2" the lines start at 0 and 6, and the position then
    // becomes 12, past the size of 10, which ends the loop. Empty lines are skipped.
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 2;
        if (line.empty()) continue;
        const size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos) return Fail(ERROR_WINHTTP_INVALID_HEADER);
        // Only the pair CR LF separates lines, so a lone CR or LF is still inside the line here
        // and is refused. A tab is allowed.
        for (unsigned char ch : line)
            if ((ch < 0x20 && ch != '\t') || ch == 0x7F) return Fail(ERROR_WINHTTP_INVALID_HEADER);
        std::string name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string::npos) return Fail(ERROR_WINHTTP_INVALID_HEADER);
        std::string value = line.substr(colon + 1);
        // A value of blanks only becomes empty, since the search then finds no position and
        // everything is erased.
        value.erase(0, value.find_first_not_of(" \t"));
        parsed.emplace_back(std::move(name), std::move(value));
    }
    std::lock_guard l(r->lock);
    if (r->started) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    for (auto& h : parsed) {
        const bool replace = (modifiers & WINHTTP_ADDREQ_FLAG_REPLACE) != 0 || Generated(h.first);
        if (replace)
            std::erase_if(r->headers, [&](const auto& e) { return strcasecmp(e.first.c_str(), h.first.c_str()) == 0; });
        r->headers.push_back(std::move(h));
    }
    return TRUE;
}

BOOL WINAPI WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                               DWORD optionalLength, DWORD totalLength, DWORD_PTR context) {
    HandlePtr r = Find(request, Kind::Request);
    if (r == nullptr) return Fail(ERROR_INVALID_HANDLE);
    // Must come before the lock below, because that call takes the same lock.
    if (headers != nullptr && !WinHttpAddRequestHeaders(request, headers, headersLength, WINHTTP_ADDREQ_FLAG_ADD))
        return FALSE;
    if (totalLength != optionalLength || (optional == nullptr && optionalLength != 0)) {
        Note("WinHttpSendRequest: a body sent in parts (WinHttpWriteData) is not served");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::lock_guard l(r->lock);
    // A request can be sent once; another send needs a new handle.
    if (r->started) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    r->multi = curl_multi_init();
    if (r->multi == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    r->started = true;
    r->transferEnded = false;
    // Set before the thread starts, so even the first notification carries it.
    r->context = context;
    r->sendBody = static_cast<const char*>(optional);
    r->sendLength = optionalLength;
    try {
        // The thread gets its own shared pointer and is never joined; `transferEnded` tells the
        // rest of the code when it is through.
        std::thread(TransferThread, r).detach();
    } catch (const std::system_error&) {
        r->transferEnded = true;
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return TRUE;
}

BOOL WINAPI WinHttpReceiveResponse(HINTERNET request, LPVOID) {
    HandlePtr r = Find(request, Kind::Request);
    if (r == nullptr) return Fail(ERROR_INVALID_HANDLE);
    std::lock_guard l(r->lock);
    // SENDREQUEST_COMPLETE must have been queued first, and only one operation may be pending at a
    // time.
    if (!r->t.sendCompletePosted || r->t.receiveCalled || r->t.pending != Pending::None)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    r->t.receiveCalled = true;
    r->t.pending = Pending::Receive;
    // If the headers are already in, this answers at once, though still through the queue and
    // never within this call.
    Pump(r);
    return TRUE;
}

BOOL WINAPI WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead) {
    HandlePtr r = Find(request, Kind::Request);
    if (r == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (buffer == nullptr && bytesToRead != 0) return Fail(ERROR_INVALID_PARAMETER);
    if (bytesRead != nullptr) *bytesRead = 0;  // asynchronous: the count comes with READ_COMPLETE
    std::lock_guard l(r->lock);
    // One read at a time, and only after HEADERS_AVAILABLE. Pump completes it now if bytes are
    // buffered or the body has ended, and otherwise when the transfer next reports.
    if (!r->t.headersPosted || r->t.pending != Pending::None) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    r->t.pending = Pending::Read;
    r->t.readBuffer = static_cast<char*>(buffer);
    r->t.readLength = bytesToRead;
    Pump(r);
    return TRUE;
}

BOOL WINAPI WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR, LPVOID buffer, LPDWORD bufferLength,
                                LPDWORD) {
    HandlePtr r = Find(request, Kind::Request);
    if (r == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (bufferLength == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard l(r->lock);
    if (!r->t.headersPosted) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    // The low 16 bits name the header; flags such as the number flag sit above them.
    const DWORD level = infoLevel & 0xFFFF;
    if (level == WINHTTP_QUERY_STATUS_CODE && (infoLevel & WINHTTP_QUERY_FLAG_NUMBER) != 0) {
        if (buffer == nullptr || *bufferLength < sizeof(DWORD)) {
            *bufferLength = sizeof(DWORD);
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        *static_cast<DWORD*>(buffer) = static_cast<DWORD>(r->t.status);
        *bufferLength = sizeof(DWORD);
        return TRUE;
    }
    std::u16string text;
    if (level == WINHTTP_QUERY_STATUS_CODE) {
        for (char ch : std::to_string(r->t.status)) text += static_cast<char16_t>(ch);
    } else if (level == WINHTTP_QUERY_RAW_HEADERS_CRLF) {
        // Widens byte by byte, so each byte of a header becomes one UTF-16 unit without decoding.
        for (unsigned char ch : r->t.rawHeaders) text += static_cast<char16_t>(ch);
    } else {
        return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
    }
    // The size needed includes the terminator, but the length reported on success does not: "404"
    // needs 8 bytes and reports 6.
    const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(char16_t));
    if (buffer == nullptr || *bufferLength < bytes) {
        *bufferLength = bytes;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, text.c_str(), bytes);
    *bufferLength = bytes - sizeof(char16_t);
    return TRUE;
}

// Returns without waiting for the transfer. HANDLE_CLOSING follows at once if nothing is
// outstanding, and otherwise from the transfer thread or the last child.
BOOL WINAPI WinHttpCloseHandle(HINTERNET handle) {
    HandlePtr h;
    {
        std::lock_guard l(T().lock);
        const auto it = T().handles.find(handle);
        if (it == T().handles.end()) return Fail(ERROR_INVALID_HANDLE);
        h = it->second;
        // Removed first, so later calls with this handle, a second close included, fail with
        // ERROR_INVALID_HANDLE.
        T().handles.erase(it);
    }
    bool closeNow = false;
    {
        std::lock_guard l(h->lock);
        h->closed = true;
        // The transfer can be blocked in two places: this wakes it from Write's wait for room, and
        // the curl wakeup below from the poll in Perform.
        h->changed.notify_all();
        if (h->multi != nullptr) curl_multi_wakeup(h->multi);
        closeNow = h->transferEnded && h->liveChildren == 0;
    }
    if (closeNow) PostClosing(h);
    return TRUE;
}
