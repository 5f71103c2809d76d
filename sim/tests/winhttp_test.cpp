// The WinHTTP stand-in against the simulated HTTP server on loopback: the
// notifications a caller gets and their order, contexts, short reads, the
// platform's defaults (TLS roots, credentials, escaping, the Host header)
// and a close in the middle of a transfer.
#include <plat/winhttp.h>
#include <sim/http_server.h>
#include <sim/platform_wait.h>
#include <win32/winhttp.h>

#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One notification as it arrived. The error stays 0 unless the status is REQUEST_ERROR.
struct Seen {
    HINTERNET handle;
    DWORD_PTR context;
    DWORD status;
    DWORD length;
    DWORD error;  // REQUEST_ERROR's
};

// One request driven as an asynchronous caller does: receive on
// send-complete, read on headers and after every read until 0.
struct Client {
    // Guards seen, which the callback fills while the test thread polls it. The body is not
    // covered, so tests read it after Ended() has reported the end.
    std::mutex lock;
    std::vector<Seen> seen;
    std::string body;
    // A member, because an asynchronous read fills it after WinHttpReadData has returned. One
    // buffer is enough: the next read starts only after the previous one has been copied to body.
    char buffer[8192];
    DWORD readSize = sizeof buffer;
    // Leaves the transfer standing after its first data, so that a test can close the handles with
    // the body unfinished.
    bool closeOnFirstRead = false;
    HINTERNET session = nullptr, connect = nullptr, request = nullptr;

    static void CALLBACK Callback(HINTERNET h, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
        // Only the request carries a context, given with the send. Notifications of the session
        // and connect handles come with 0 and find their Client through current.
        auto* self = reinterpret_cast<Client*>(context != 0 ? context : reinterpret_cast<DWORD_PTR>(current));
        DWORD error = 0;
        // The info pointer is good only during the callback, so the error code is copied out here.
        if (status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        {
            // The lock is released before the WinHTTP calls below. One of them may lead to another
            // notification, and taking this non-recursive mutex again on the same thread would
            // deadlock.
            std::lock_guard l(self->lock);
            self->seen.push_back({h, context, status, length, error});
        }
        // Each notification starts the next step: send-complete asks for the response, the headers
        // start the first read, and every read with data starts another. A read of length 0 is the
        // end of the body and starts nothing.
        if (status == WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE) WinHttpReceiveResponse(h, nullptr);
        if (status == WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) WinHttpReadData(h, self->buffer, self->readSize, nullptr);
        if (status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE && length > 0) {
            self->body.append(self->buffer, length);
            if (self->closeOnFirstRead) return;
            WinHttpReadData(h, self->buffer, self->readSize, nullptr);
        }
    }
    // There is one slot for all clients, so clients run one after another, and CloseAll() must see
    // the last closing before the next Send() changes it.
    static inline Client* current = nullptr;  // for the handles without a context

    bool Send(const std::u16string& host, INTERNET_PORT port, const std::u16string& path, bool tls,
              const std::u16string& headers = u"", const std::string& body = "x", DWORD http11 = 1,
              DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM) {
        // Set before any handle exists, so that the fallback in Callback has a target from the
        // first notification on.
        current = this;
        session = WinHttpOpen(u"test", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
        // The http11 argument is the minor version: 1 gives HTTP/1.1 and 0 gives HTTP/1.0.
        HTTP_VERSION_INFO version{1, http11};
        WinHttpSetOption(session, WINHTTP_OPTION_HTTP_VERSION, &version, sizeof version);
        // Set on the session before the other handles are made, since connect and request handles
        // inherit the callback at creation.
        WinHttpSetStatusCallback(session, Callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
        connect = WinHttpConnect(session, host.c_str(), port, 0);
        request = WinHttpOpenRequest(connect, u"POST", path.c_str(), nullptr, nullptr, nullptr,
                                     tls ? WINHTTP_FLAG_SECURE : 0);
        WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon, sizeof autologon);
        if (!headers.empty() &&
            !WinHttpAddRequestHeaders(request, headers.c_str(), static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD))
            return false;
        // The send may still read the body after this function has returned, so the bytes move
        // into a member that lives as long as the Client.
        sendBody = body;
        // Passing this as the context ties the request's notifications to this Client. The return
        // value only says that the send was started; its outcome comes through the callback.
        return WinHttpSendRequest(request, nullptr, 0, sendBody.data(), static_cast<DWORD>(sendBody.size()),
                                  static_cast<DWORD>(sendBody.size()), reinterpret_cast<DWORD_PTR>(this));
    }
    std::string sendBody;

    void Close() {
        // Children go before their parents, and NotificationsOfARequestInOrder expects the closing
        // notifications in this same order.
        for (HINTERNET h : {request, connect, session}) WinHttpCloseHandle(h);
    }
    // The request finished (error or end of body).
    bool Ended() {
        // True for a failure as well as for a complete body, so a test that cares has to look at
        // the recorded statuses.
        return sim::PollOnPlatformClock([&] {
            std::lock_guard l(lock);
            for (const Seen& s : seen)
                if (s.status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR ||
                    (s.status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE && s.length == 0))
                    return true;
            return false;
        });
    }
    std::vector<DWORD> Statuses() {
        // Hands out a copy, since the callback may add to seen while the caller looks at the
        // result.
        std::lock_guard l(lock);
        std::vector<DWORD> out;
        for (const Seen& s : seen) out.push_back(s.status);
        return out;
    }
    std::vector<Seen> Seens() {
        std::lock_guard l(lock);
        return seen;
    }
};


class WinHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server_.Error(), "");
        // The server's own certificate becomes the trusted root, without which the TLS request to
        // it would fail.
        plat::winhttp::SetTrustedRoots({server_.CertificatePem()});
    }
    void TearDown() override {
        plat::winhttp::SetTrustedRoots({});
        // Handles may finish closing after the close call returns; waiting for zero keeps one
        // test's handles out of the next.
        EXPECT_TRUE(sim::PollOnPlatformClock([] { return plat::winhttp::OpenHandles() == 0; }));
    }
    // Closes the handles and waits for the three HANDLE_CLOSING.
    void CloseAll(Client& c) {
        // The Client lives on the test's stack, and callbacks write to it. Waiting for all three
        // closings keeps it alive until the last one has arrived.
        c.Close();
        ASSERT_TRUE(sim::PollOnPlatformClock([&] {
            const auto s = c.Statuses();
            return std::count(s.begin(), s.end(), WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) == 3;
        }));
    }
    sim::HttpServer server_;
};

constexpr DWORD kSent = WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE;
constexpr DWORD kHeaders = WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE;
constexpr DWORD kRead = WINHTTP_CALLBACK_STATUS_READ_COMPLETE;
constexpr DWORD kError = WINHTTP_CALLBACK_STATUS_REQUEST_ERROR;
constexpr DWORD kClosing = WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING;

// A POST over TLS: the notifications in order, without status information
// for send-complete, the send's context on the request's, the body read to
// its end, HANDLE_CLOSING last and once per handle (request, connect, session).
TEST_F(WinHttpTest, NotificationsOfARequestInOrder) {
    sim::HttpServer::Reply reply;
    reply.status = 201;
    reply.body = "created";
    server_.SetReply("/a", reply);
    Client c;
    ASSERT_TRUE(c.Send(u"127.0.0.1", server_.TlsPort(), u"/a", true, u"", "payload"));
    ASSERT_TRUE(c.Ended());
    DWORD status = 0, size = sizeof status;
    // Must come before CloseAll(), since the headers are read through the open request handle.
    ASSERT_TRUE(WinHttpQueryHeaders(c.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status,
                                    &size, nullptr));
    EXPECT_EQ(status, 201u);
    CloseAll(c);
    const auto seen = c.Seens();
    // Two reads: the first brings the seven bytes of "created", the second has length 0 and marks
    // the end.
    EXPECT_EQ(c.Statuses(), (std::vector<DWORD>{kSent, kHeaders, kRead, kRead, kClosing, kClosing, kClosing}));
    EXPECT_EQ(seen[0].length, 0u);
    // Entries 0 to 4 belong to the request, its closing included, and carry the send's context.
    // Entries 5 and 6 are the connect and session handles, which have none.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(seen[i].context, reinterpret_cast<DWORD_PTR>(&c));
    EXPECT_EQ((std::vector<HINTERNET>{seen[4].handle, seen[5].handle, seen[6].handle}),
              (std::vector<HINTERNET>{c.request, c.connect, c.session}));
    EXPECT_EQ(c.body, "created");
    ASSERT_EQ(server_.RequestCount(), 1u);
    const auto got = server_.Requests()[0];
    EXPECT_TRUE(got.tls);
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.body, "payload");
    EXPECT_EQ(got.version, "HTTP/1.1");
}

// A read returns what has arrived: the first part of a held body alone.
TEST_F(WinHttpTest, AReadReturnsWhatHasArrived) {
    sim::HttpServer::Reply reply;
    reply.body = std::string(5000, 'b');
    // The body goes out as 100 bytes and then the remaining 4900, which the server holds back
    // until Release().
    reply.splits = {100};
    reply.holdAfterFirstPart = true;
    server_.SetReply("/held", reply);
    Client c;
    ASSERT_TRUE(c.Send(u"127.0.0.1", server_.PlainPort(), u"/held", false));
    // Exactly one read completes while the body is held; the callback has already issued the next,
    // which stays waiting.
    ASSERT_TRUE(sim::PollOnPlatformClock([&] {
        const auto s = c.Statuses();
        return std::count(s.begin(), s.end(), kRead) == 1;
    }));
    // The buffer has room for the whole 5000 bytes, so a length of 100 shows that the read did not
    // wait to fill it.
    EXPECT_EQ(c.Seens().back().length, 100u);
    server_.Release();
    ASSERT_TRUE(c.Ended());
    EXPECT_EQ(c.body.size(), 5000u);
    CloseAll(c);
}

// What the platform does by default, each against the server.
TEST_F(WinHttpTest, PlatformDefaults) {
    // The first block of fields is what the caller asks for, the second what the server must see.
    // An empty host means that the Host header is not checked.
    const struct {
        const char* name;
        std::u16string path, headers;
        DWORD http11, autologon;
        std::string sentPath, version, host;
        std::size_t requests;  // two when credentials were offered
    } cases[] = {
        {"HTTP/1.0", u"/v", u"", 0, WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM, "/v", "HTTP/1.0", "", 1},
        {"escaped path", u"/a b\"c", u"", 1, WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM, "/a%20b%22c", "HTTP/1.1", "", 1},
        {"added Host replaces", u"/h", u"Host: other.example\r\nX-A: 1", 1, WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM,
         "/h", "HTTP/1.1", "other.example", 1},
        {"credentials to loopback", u"/auth", u"", 1, WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM, "/auth", "HTTP/1.1", "", 2},
        {"no credentials at HIGH", u"/auth", u"", 1, WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH, "/auth", "HTTP/1.1", "", 1},
    };
    // The server answers every request for /auth with 401. At the medium level the client tries
    // once more with credentials, making two requests; at the high level it stops after one.
    sim::HttpServer::Reply challenge;
    challenge.status = 401;
    challenge.headers = {{"WWW-Authenticate", "Negotiate"}};
    server_.SetReply("/auth", challenge);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The server's list grows over the cases, so each case is measured from its own starting
        // count.
        const std::size_t before = server_.RequestCount();
        Client c;
        ASSERT_TRUE(c.Send(u"127.0.0.1", server_.PlainPort(), k.path, false, k.headers, "x", k.http11, k.autologon));
        ASSERT_TRUE(c.Ended());
        CloseAll(c);
        const auto all = server_.Requests();
        ASSERT_EQ(all.size(), before + k.requests);
        // The last request of the case, which is the one with credentials where there were two.
        const auto& got = all.back();
        EXPECT_EQ(got.path, k.sentPath);
        EXPECT_EQ(got.version, k.version);
        if (!k.host.empty()) {
            EXPECT_EQ(got.Header("Host"), k.host);
            // Looking up the value alone would miss a second header, so the count must be 1: the
            // added Host took the place of the default.
            EXPECT_EQ(std::count_if(got.headers.begin(), got.headers.end(),
                                    [](const auto& h) { return strcasecmp(h.first.c_str(), "Host") == 0; }),
                      1);
        }
        EXPECT_EQ(got.Header("Authorization").empty(), k.requests == 1);
        // Credentials go out only in answer to the challenge; the first request of a case has
        // none.
        EXPECT_EQ(all[before].Header("Authorization"), "");
    }
}

// Failures come as REQUEST_ERROR with their cause, then the handles close.
TEST_F(WinHttpTest, FailuresComeAsRequestErrors) {
    // Each case fails before a request gets through, so the server's count is still 0 at the end.
    const struct {
        const char* name;
        INTERNET_PORT port;
        bool tls;
        DWORD error;
    } cases[] = {
        {"closed port", sim::HttpServer::ClosedPort(), false, ERROR_WINHTTP_CANNOT_CONNECT},
        {"untrusted certificate", server_.UntrustedPort(), true, ERROR_WINHTTP_SECURE_FAILURE},
        {"TLS to a plain listener", server_.PlainPort(), true, ERROR_WINHTTP_SECURE_FAILURE},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Client c;
        ASSERT_TRUE(c.Send(u"127.0.0.1", k.port, u"/", k.tls));
        ASSERT_TRUE(c.Ended());
        CloseAll(c);
        const auto seen = c.Seens();
        // One REQUEST_ERROR and three HANDLE_CLOSING. No send-complete comes before the error.
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[0].status, kError);
        EXPECT_EQ(seen[0].error, k.error);
    }
    EXPECT_EQ(server_.RequestCount(), 0u);
}

// Headers that would break the request's shape are refused.
TEST_F(WinHttpTest, MalformedHeadersAreRefused) {
    // Nothing is sent in this test: the headers are judged when they are added, so no callback is
    // needed.
    HINTERNET session = WinHttpOpen(u"t", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
    HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", server_.PlainPort(), 0);
    HINTERNET request = WinHttpOpenRequest(connect, u"POST", nullptr, nullptr, nullptr, nullptr, 0);
    // In order: no colon, an empty name, a space inside the name, and a control character in the
    // value.
    for (const char16_t* bad : {u"NoColon", u": empty name", u"Bad Name: x", u"X: a\x01"}) {
        EXPECT_FALSE(WinHttpAddRequestHeaders(request, bad, static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD));
        EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_HEADER);
    }
    // A tab inside a value is allowed. Success here also shows that the refusals above left the
    // request usable.
    EXPECT_TRUE(WinHttpAddRequestHeaders(request, u"Good: a\tb", static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD));
    for (HINTERNET h : {request, connect, session}) WinHttpCloseHandle(h);
}

// Closed in the middle of a held body: HANDLE_CLOSING comes, nothing after it.
TEST_F(WinHttpTest, CloseInTheMiddleOfATransfer) {
    sim::HttpServer::Reply reply;
    reply.body = std::string(3000, 'c');
    // Ten bytes arrive and the other 2990 are held, so the transfer is still open when the handles
    // close.
    reply.splits = {10};
    reply.holdAfterFirstPart = true;
    server_.SetReply("/slow", reply);
    Client c;
    c.closeOnFirstRead = true;
    ASSERT_TRUE(c.Send(u"127.0.0.1", server_.PlainPort(), u"/slow", false));
    // Send-complete, headers and the first read. With closeOnFirstRead set nothing more is asked
    // for, so the count rests at three.
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return c.Statuses().size() == 3; }));
    CloseAll(c);
    // The rest of the body is released only after the closings were seen. If it still caused a
    // notification, that would show up behind them in the list.
    server_.Release();
    const auto s = c.Statuses();
    EXPECT_EQ(s, (std::vector<DWORD>{kSent, kHeaders, kRead, kClosing, kClosing, kClosing}));
}

}  // namespace
