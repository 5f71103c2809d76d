/*
 * Serves prepared HTTP replies on three loopback listeners, one plain and two TLS with separate
 * certificates, and records the requests. For each request libmicrohttpd calls UriLog, which
 * creates an Exchange, then Answer several times for headers, body and end, then ReadReply to
 * fetch the body, and finally Completed, which frees the Exchange. These callbacks run on
 * connection threads and reach the replies, the recorded requests and the release flags through
 * HttpServer, which guards them with lock_.
 */
#include <sim/http_server.h>

#include "sim_trace.h"

#include <plat/clock.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace sim {

// Its raw address is handed to the daemon as callback argument, so it must stay in place until the
// daemon has stopped. Holding it by unique_ptr keeps the address fixed while listeners_ grows.
struct HttpServer::Listener {
    MHD_Daemon* daemon = nullptr;
    bool tls = false;
    std::uint16_t port = 0;
    HttpServer* server = nullptr;
};

// What the server's callbacks reach of it.
struct HttpServerAccess {
    static HttpServer::Reply ReplyFor(HttpServer& s, const std::string& path) { return s.ReplyFor(path); }
    static void Record(HttpServer& s, HttpServer::Request r) { s.Record(std::move(r)); }
    static bool WaitRelease(HttpServer& s) { return s.WaitRelease(); }
};

namespace {

// A file that cannot be opened reads as an empty text, which the constructor's check on the
// certificates then catches.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A key and a self-signed certificate for 127.0.0.1 by the openssl command
// (fixed arguments, no shell); empty texts when it fails.
std::pair<std::string, std::string> MakeCertificate(const std::string& folder, const char* name) {
    const std::string key = folder + "/" + name + ".key";
    const std::string cert = folder + "/" + name + ".pem";
    const char* argv[] = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", key.c_str(), "-out", cert.c_str(), "-days", "2", "-subj",
                          "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the command's standard output and error to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The order matters: waitpid runs only when the spawn gave a pid, and status is read only
    // after waitpid filled it. Death by a signal counts as failure, like a non-zero exit.
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    std::pair<std::string, std::string> out{ReadFile(key), ReadFile(cert)};
    // The texts are in memory by now, and the folder has to be empty for the constructor's rmdir
    // to succeed.
    std::remove(key.c_str());
    std::remove(cert.c_str());
    return out;
}

// Per connection: the request as it arrives and the answer being sent.
struct Exchange {
    HttpServer* server = nullptr;
    HttpServer::Request request;
    HttpServer::Reply reply;
    // Set when the pause is taken, so that a second read at the same position does not wait again.
    bool held = false;
};

void* UriLog(void* cls, const char* uri, MHD_Connection*) {
    auto* listener = static_cast<HttpServer::Listener*>(cls);
    // The returned pointer comes back as *state in Answer and Completed. Completed deletes it, so
    // the reply can be read from it for as long as it is being sent.
    auto* exchange = new Exchange;
    exchange->server = listener->server;
    exchange->request.tls = listener->tls;
    exchange->request.port = listener->port;
    exchange->request.path = uri != nullptr ? uri : "";
    return exchange;
}

// Paths are kept as sent: nothing is unescaped.
size_t KeepEscapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    // Headers stay in the order received, repeated names included.
    static_cast<HttpServer::Request*>(cls)->headers.emplace_back(key, value != nullptr ? value : "");
    return MHD_YES;
}

ssize_t ReadReply(void* cls, uint64_t pos, char* buf, size_t max) {
    auto* exchange = static_cast<Exchange*>(cls);
    const std::string& body = exchange->reply.body;
    if (pos >= body.size()) return MHD_CONTENT_READER_END_OF_STREAM;
    const auto& splits = exchange->reply.splits;
    // Reaching the first split means the part before it has already been handed over, so the pause
    // falls between the first and second part.
    if (exchange->reply.holdAfterFirstPart && !splits.empty() && pos == splits.front() && !exchange->held) {
        exchange->held = true;
        // Without a release the reply ends as an error, and the client sees a body shorter than
        // announced.
        if (!HttpServerAccess::WaitRelease(*exchange->server)) return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    // Ends each read at the next split. With a 10 byte body and splits 4 and 7, reads from 0, 4
    // and 7 return at most 4, 3 and 3 bytes. The loop stops at the first cut beyond pos, so the
    // splits must be in ascending order.
    std::size_t end = body.size();
    for (std::size_t cut : splits)
        if (cut > pos) {
            end = std::min(end, cut);
            break;
        }
    const std::size_t n = std::min<std::size_t>(max, end - pos);
    std::memcpy(buf, body.data() + pos, n);
    return static_cast<ssize_t>(n);
}

MHD_Result Answer(void*, MHD_Connection* connection, const char* url, const char* method, const char* version,
                  const char* upload, size_t* uploadSize, void** state) {
    auto* exchange = static_cast<Exchange*>(*state);
    if (exchange == nullptr) return MHD_NO;
    // An empty method marks the first call, when only the headers are there. Returning without a
    // queued response makes libmicrohttpd go on to the body.
    if (exchange->request.method.empty()) {
        exchange->request.method = method;
        exchange->request.version = version;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, CollectHeader, &exchange->request);
        return MHD_YES;
    }
    // Setting the size to 0 reports the piece as consumed. A later call that arrives with size 0
    // marks the end of the request.
    if (*uploadSize != 0) {
        exchange->request.body.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }
    // A copy taken now, so a SetReply during the transfer does not alter the body being read.
    exchange->reply = HttpServerAccess::ReplyFor(*exchange->server, url);
    // Recorded before the response is queued, so a client that has its answer can count on finding
    // the request in Requests.
    HttpServerAccess::Record(*exchange->server, exchange->request);
    // The known size lets libmicrohttpd announce the body length. No free callback is given,
    // because the Exchange belongs to Completed.
    MHD_Response* response = MHD_create_response_from_callback(exchange->reply.body.size(), 4096, ReadReply,
                                                               exchange, nullptr);
    if (response == nullptr) return MHD_NO;
    for (const auto& [name, value] : exchange->reply.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result rc = MHD_queue_response(connection, exchange->reply.status, response);
    // Gives up only this function's reference; the queued response keeps its own until it is sent.
    MHD_destroy_response(response);
    return rc;
}

void Completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    delete static_cast<Exchange*>(*state);
    *state = nullptr;
}

}  // namespace

std::string HttpServer::Request::Header(const std::string& name) const {
    // Names compare without regard to case, and the first match wins. A missing header and an
    // empty one both give an empty text.
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return {};
}

HttpServer::HttpServer() {
    char folder[] = "/tmp/simhttp.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        error_ = "no temporary folder";
        return;
    }
    std::tie(trustedKey_, trustedCert_) = MakeCertificate(folder, "trusted");
    std::tie(untrustedKey_, untrustedCert_) = MakeCertificate(folder, "untrusted");
    rmdir(folder);
    // From here on a failure shows only in error_ and the trace, as the constructor does not throw
    // for it.
    if (trustedCert_.empty() || untrustedCert_.empty()) {
        error_ = "the openssl command made no certificate";
        detail::Trace(TRACE_LEVEL_ERROR, "HTTP server: %s", error_.c_str());
        return;
    }
    // The port stays 0, so the system picks a free one for each listener; it is read back after
    // the start.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct Wanted {
        const std::string* key;
        const std::string* cert;
        std::uint16_t* port;
    } wanted[] = {{nullptr, nullptr, &plainPort_}, {&trustedKey_, &trustedCert_, &tlsPort_},
                 {&untrustedKey_, &untrustedCert_, &untrustedPort_}};
    for (const Wanted& w : wanted) {
        auto listener = std::make_unique<Listener>();
        listener->server = this;
        listener->tls = w.key != nullptr;
        // With a thread per connection, a reply held in WaitRelease blocks only its own
        // connection.
        unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION;
        if (listener->tls) flags |= MHD_USE_TLS;
        listener->daemon =
            listener->tls
                ? MHD_start_daemon(flags, 0, nullptr, nullptr, Answer, listener.get(), MHD_OPTION_SOCK_ADDR, &address,
                                   MHD_OPTION_URI_LOG_CALLBACK, UriLog, listener.get(), MHD_OPTION_UNESCAPE_CALLBACK,
                                   KeepEscapes, nullptr, MHD_OPTION_NOTIFY_COMPLETED, Completed, nullptr,
                                   MHD_OPTION_HTTPS_MEM_KEY, w.key->c_str(), MHD_OPTION_HTTPS_MEM_CERT,
                                   w.cert->c_str(), MHD_OPTION_END)
                : MHD_start_daemon(flags, 0, nullptr, nullptr, Answer, listener.get(), MHD_OPTION_SOCK_ADDR, &address,
                                   MHD_OPTION_URI_LOG_CALLBACK, UriLog, listener.get(), MHD_OPTION_UNESCAPE_CALLBACK,
                                   KeepEscapes, nullptr, MHD_OPTION_NOTIFY_COMPLETED, Completed, nullptr,
                                   MHD_OPTION_END);
        if (listener->daemon == nullptr) {
            error_ = "a listener did not start";
            detail::Trace(TRACE_LEVEL_ERROR, "HTTP server: %s", error_.c_str());
            return;
        }
        const MHD_DaemonInfo* info = MHD_get_daemon_info(listener->daemon, MHD_DAEMON_INFO_BIND_PORT);
        listener->port = info != nullptr ? info->port : 0;
        *w.port = listener->port;
        listeners_.push_back(std::move(listener));
    }
    detail::Trace(TRACE_LEVEL_INFORMATION, "HTTP server: plain port %u, TLS port %u, untrusted TLS port %u",
                  plainPort_, tlsPort_, untrustedPort_);
}

HttpServer::~HttpServer() {
    {
        std::lock_guard l(lock_);
        // Must be set and announced before the daemons stop: stopping waits for the connection
        // threads, and one of them may be sitting in WaitRelease.
        stopping_ = true;
    }
    released_.notify_all();
    for (auto& listener : listeners_) MHD_stop_daemon(listener->daemon);
}

// Returns a port on which a connection should be refused, or 0 when none could be bound. The
// number is not reserved, so another socket may take it later.
std::uint16_t HttpServer::ClosedPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (s >= 0) close(s);  // bound, never listened on, now free
    return port;
}

void HttpServer::SetReply(const std::string& path, Reply reply) {
    std::lock_guard l(lock_);
    replies_[path] = std::move(reply);
    // Arms the hold again, so Release has to come after SetReply. A release given earlier is
    // forgotten, whichever path the new reply is for.
    release_ = false;
}

void HttpServer::Release() {
    {
        std::lock_guard l(lock_);
        release_ = true;
    }
    released_.notify_all();
}

bool HttpServer::WaitRelease() {
    std::unique_lock l(lock_);
    // True only after a release; the time-out and shutdown both give false. The flag stays set, so
    // further held replies pass straight through until the next SetReply.
    return released_.wait_for(l, plat::clock::kHangGuard, [&] { return release_ || stopping_; }) && !stopping_;
}

HttpServer::Reply HttpServer::ReplyFor(const std::string& path) const {
    std::lock_guard l(lock_);
    const auto it = replies_.find(path);
    if (it != replies_.end()) return it->second;
    // A path without a prepared reply is answered with the default Reply and the body "ok".
    Reply ok;
    ok.body = "ok";
    return ok;
}

void HttpServer::Record(Request request) {
    // Traced first, because the request is moved away below.
    detail::Trace(TRACE_LEVEL_INFORMATION, "HTTP server: %s %s %s (%s, %zu body bytes)", request.method.c_str(),
                  request.path.c_str(), request.version.c_str(), request.tls ? "TLS" : "plain", request.body.size());
    std::lock_guard l(lock_);
    requests_.push_back(std::move(request));
}

std::vector<HttpServer::Request> HttpServer::Requests() const {
    std::lock_guard l(lock_);
    return requests_;
}

std::size_t HttpServer::RequestCount() const {
    std::lock_guard l(lock_);
    return requests_.size();
}

}  // namespace sim
