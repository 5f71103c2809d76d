// The HTTP peer of the modem's relayed requests: a small server on
// 127.0.0.1 with a plain and a TLS listener (ports chosen by the system),
// plus a TLS listener whose certificate nobody trusts and a port where
// nothing listens. The TLS key and certificate (for 127.0.0.1) are made at
// start by the openssl command in a temporary folder; CertificatePem() is
// what a client must trust. It records every request it receives as it
// arrived (raw path, headers in order, body) and answers each path as told:
// any status, bodies of any length, sent in parts, a part held back until
// Release().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace sim {

class HttpServer {
public:
    struct Request {
        bool tls = false;
        std::uint16_t port = 0;
        std::string method, path, version;  // path as sent, query included
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string Header(const std::string& name) const;  // first of that name (any case), or ""
    };
    struct Reply {
        unsigned status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        // Offsets where the body is cut into separate writes.
        std::vector<std::size_t> splits;
        // The write after the first cut waits for Release().
        bool holdAfterFirstPart = false;
    };

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Empty when all listeners run, else why not.
    const std::string& Error() const { return error_; }
    std::uint16_t PlainPort() const { return plainPort_; }
    std::uint16_t TlsPort() const { return tlsPort_; }
    std::uint16_t UntrustedPort() const { return untrustedPort_; }
    // A port on 127.0.0.1 where nothing listens.
    static std::uint16_t ClosedPort();
    const std::string& CertificatePem() const { return trustedCert_; }

    // The answer for a path (without query); others get 200 with "ok".
    void SetReply(const std::string& path, Reply reply);
    void Release();

    std::vector<Request> Requests() const;
    std::size_t RequestCount() const;

    struct Listener;  // one listening daemon

private:
    friend struct HttpServerAccess;

    Reply ReplyFor(const std::string& path) const;
    void Record(Request request);
    bool WaitRelease();

    std::string error_;
    std::string trustedKey_, trustedCert_, untrustedKey_, untrustedCert_;
    std::uint16_t plainPort_ = 0, tlsPort_ = 0, untrustedPort_ = 0;
    std::vector<std::unique_ptr<Listener>> listeners_;

    mutable std::mutex lock_;
    std::condition_variable released_;
    bool release_ = false;
    bool stopping_ = false;
    std::map<std::string, Reply> replies_;
    std::vector<Request> requests_;
};

}  // namespace sim
