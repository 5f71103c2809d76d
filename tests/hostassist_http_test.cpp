// The host-assist driver relays the modem's HTTP requests: segments sent by
// the simulated DSD service, requests performed against the simulated HTTP
// server on loopback (plain and TLS), results read back field by field.
#include <plat/winhttp.h>
#include <sim/http_server.h>

#include "hostassist_rig.h"

namespace {

using e2e::WaitUntil;
using hostassist_rig::HostAssistTest;
using hostassist_rig::MachineSetup;
using sim::DsdService;
using Result = DsdService::HttpResult;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class HostAssistHttpTest : public HostAssistTest {
protected:
    void SetUp() override {
        HostAssistTest::SetUp();
        ASSERT_EQ(server_.Error(), "");
        plat::winhttp::SetTrustedRoots({server_.CertificatePem()});
        Start(MachineSetup{});
        ASSERT_TRUE(Started());
    }
    void TearDown() override {
        HostAssistTest::TearDown();
        plat::winhttp::SetTrustedRoots({});
        EXPECT_EQ(plat::winhttp::OpenHandles(), 0u);
    }

    std::string Plain() const { return "http://127.0.0.1:" + std::to_string(server_.PlainPort()); }
    std::string Tls() const { return "https://127.0.0.1:" + std::to_string(server_.TlsPort()); }

    // A one-segment POST over HTTP/1.1.
    static DsdService::HttpSegment Post(std::uint16_t id, Headers headers, std::uint32_t security = 0,
                                        const std::string& body = "question") {
        DsdService::HttpSegment s;
        s.requestId = id;
        s.body = Bytes(body);
        s.method = 1;
        s.version = 2;
        s.security = security;
        s.headers = std::move(headers);
        return s;
    }
    static DsdService::HttpSegment Part(std::uint16_t id, std::uint8_t count, std::uint8_t index, Headers headers = {}) {
        DsdService::HttpSegment s = Post(id, std::move(headers));
        s.count = count;
        s.index = index;
        return s;
    }

    // Sends the segments and waits for `expected` results, then sends a
    // marker request the worker handles after them (one request is relayed
    // at a time: the marker abandons a request still in flight); the
    // results that came before the marker's.
    std::vector<Result> Relay(const std::vector<DsdService::HttpSegment>& segments, std::size_t expected) {
        const std::size_t before = Dsd().HttpResults().size();
        for (const auto& s : segments) EXPECT_EQ(Dsd().SendHttpInfo(s), 1u);
        EXPECT_TRUE(WaitUntil([&] { return Dsd().HttpResults().size() >= before + expected; }));
        EXPECT_EQ(Dsd().SendHttpInfo(Post(kMarker, {{"Host", Plain()}, {"Path", "/marker"}})), 1u);
        EXPECT_TRUE(WaitUntil([&] {
            const auto all = Dsd().HttpResults();
            return all.size() > before && all.back().requestId == kMarker;
        }));
        auto all = Dsd().HttpResults();
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end() - 1};
    }
    std::vector<Result> Relay(const std::vector<DsdService::HttpSegment>& segments, const std::vector<Result>& expected) {
        return Relay(segments, expected.size());
    }

    static Result Success(std::uint16_t id, std::uint16_t status, const std::string& body) {
        Result r{id, 0, status, std::nullopt};
        if (!body.empty()) r.body = Bytes(body);
        return r;
    }
    static Result Failure(std::uint16_t id) { return Result{id, 1, std::nullopt, std::nullopt}; }

    static constexpr std::uint16_t kMarker = 999;
    sim::HttpServer server_;
};

// One segment: a TLS POST to the server, port and path the modem named,
// with its headers and body; the result carries status and body.
TEST_F(HostAssistHttpTest, OneSegmentBecomesATlsPost) {
    sim::HttpServer::Reply reply;
    reply.body = "answer";
    server_.SetReply("/modem/ask", reply);
    const auto results = Relay({Post(7, {{"Host", Tls()}, {"Path", "/modem/ask"}}, 6)}, 1);
    EXPECT_EQ(results, std::vector<Result>{Success(7, 200, "answer")});
    const auto got = server_.Requests().at(0);
    EXPECT_TRUE(got.tls);
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/modem/ask");
    EXPECT_EQ(got.version, "HTTP/1.1");
    EXPECT_EQ(got.body, "question");
    EXPECT_EQ(got.Header("Host"), Tls());
    EXPECT_EQ(got.Header("Path"), "/modem/ask");
    EXPECT_EQ(got.Header("User-Agent"), "NV_HostAssist");
}

// Three headers over two segments reach the request in order; HTTP/1.0 is
// honoured; the body of the last part is sent.
TEST_F(HostAssistHttpTest, HeadersOverTwoSegmentsInOrder) {
    auto first = Part(3, 2, 0, {{"Host", Plain()}, {"X-First", "1"}});
    auto second = Part(3, 2, 1, {{"X-Second", "2"}});
    second.version = 1;
    second.body = Bytes("second part");
    EXPECT_EQ(Relay({first, second}, 1), std::vector<Result>{Success(3, 200, "ok")});
    const auto got = server_.Requests().at(0);
    EXPECT_EQ(got.version, "HTTP/1.0");
    EXPECT_EQ(got.body, "second part");
    std::vector<std::string> names;
    for (const auto& h : got.headers)
        if (h.first == "Host" || h.first.rfind("X-", 0) == 0) names.push_back(h.first);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-First", "X-Second"}));
}

// Segments out of order, repeated or out of their count fail the request
// once, with its id; id 0 is an id like any other.
TEST_F(HostAssistHttpTest, SegmentSequences) {
    const Headers host = {{"Host", "http://127.0.0.1:1"}};
    const struct {
        const char* name;
        std::vector<DsdService::HttpSegment> segments;
        std::vector<Result> results;
    } cases[] = {
        {"index 1 first", {Part(5, 2, 1, host)}, {Failure(5)}},
        {"repeated, then the rest", {Part(6, 3, 0, host), Part(6, 3, 0), Part(6, 3, 1), Part(6, 3, 2)}, {Failure(6)}},
        {"count 0", {Part(8, 0, 0, host)}, {Failure(8)}},
        {"index beyond the count", {Part(9, 2, 2, host)}, {Failure(9)}},
        {"repeated after the start", {Post(10, {{"Host", Plain()}, {"Path", "/held"}}), Part(10, 1, 0)}, {Failure(10)}},
        {"id 0 over two segments", {Part(0, 2, 0, {{"Host", Plain()}}), Part(0, 2, 1)}, {Success(0, 200, "ok")}},
    };
    sim::HttpServer::Reply held;
    held.body = std::string(50, 'h');
    held.splits = {1};
    held.holdAfterFirstPart = true;
    server_.SetReply("/held", held);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Relay(c.segments, c.results), c.results);
    }
    server_.Release();
}

// What the server answers comes back: its status whatever it is, the
// first 1000 bytes of a longer body, no body TLV for an empty one.
TEST_F(HostAssistHttpTest, Answers) {
    const struct {
        const char* path;
        unsigned status;
        std::string body;
        Result expected;
    } cases[] = {
        {"/missing", 404, "not here", Success(1, 404, "not here")},
        {"/long", 200, std::string(5000, 'L'), Success(1, 200, std::string(1000, 'L'))},
        {"/empty", 204, "", Success(1, 204, "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        sim::HttpServer::Reply reply;
        reply.status = c.status;
        reply.body = c.body;
        reply.splits = {700, 1500, 4000};
        server_.SetReply(c.path, reply);
        EXPECT_EQ(Relay({Post(1, {{"Host", Plain()}, {"Path", c.path}})}, 1), std::vector<Result>{c.expected});
    }
}

// A first read shorter than 1000 bytes is followed by more reads.
TEST_F(HostAssistHttpTest, ReadsOnAfterAShortFirstRead) {
    sim::HttpServer::Reply reply;
    reply.body = std::string(100, 'a') + std::string(4900, 'b');
    reply.splits = {100};
    reply.holdAfterFirstPart = true;
    server_.SetReply("/slow", reply);
    EXPECT_EQ(Dsd().SendHttpInfo(Post(2, {{"Host", Tls()}, {"Path", "/slow"}}, 6)), 1u);
    ASSERT_TRUE(WaitUntil([&] { return Traced("HTTP request 2: read 100 bytes") == 1; }));
    server_.Release();
    ASSERT_TRUE(WaitUntil([&] { return Dsd().HttpResults().size() == 1; }));
    EXPECT_EQ(Dsd().HttpResults()[0], Success(2, 200, reply.body.substr(0, 1000)));
}

// Nothing to reach, an untrusted certificate or credentials asked for: the
// modem hears of a failure or of the status, and the user's credentials
// never go to the modem's server.
TEST_F(HostAssistHttpTest, UnreachableUntrustedAndChallengingServers) {
    sim::HttpServer::Reply challenge;
    challenge.status = 401;
    challenge.headers = {{"WWW-Authenticate", "Negotiate"}};
    server_.SetReply("/auth", challenge);
    const std::string closed = "127.0.0.1:" + std::to_string(sim::HttpServer::ClosedPort());
    const std::string untrusted = "127.0.0.1:" + std::to_string(server_.UntrustedPort());
    const struct {
        const char* name;
        DsdService::HttpSegment segment;
        Result expected;
    } cases[] = {
        {"closed port", Post(11, {{"Host", closed}}), Failure(11)},
        {"untrusted certificate", Post(12, {{"Host", untrusted}}, 6), Failure(12)},
        {"credentials asked for", Post(13, {{"Host", Plain()}, {"Path", "/auth"}}), Success(13, 401, "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Relay({c.segment}, 1), std::vector<Result>{c.expected});
    }
    unsigned challenged = 0;
    for (const auto& r : server_.Requests()) {
        if (r.path == "/auth") ++challenged;
        EXPECT_EQ(r.Header("Authorization"), "");
    }
    EXPECT_EQ(challenged, 1u);
}

// Requests the relay does not perform get no result and reach no server.
TEST_F(HostAssistHttpTest, RequestsNotPerformed) {
    auto noMethod = Post(20, {{"Host", Plain()}});
    noMethod.method.reset();
    auto notPost = Post(21, {{"Host", Plain()}});
    notPost.method = 2;
    auto noBody = Post(22, {{"Host", Plain()}});
    noBody.body.reset();
    const auto noHost = Post(23, {{"X-Other", "1"}});
    EXPECT_EQ(Relay({noMethod, notPost, noBody, noHost}, 0), std::vector<Result>{});
    EXPECT_EQ(server_.RequestCount(), 1u);  // the marker's
}

// The modem picks host, port, path and headers, but cannot change the
// request's shape: each of these fails the request before anything is sent.
// A name of the full 256 characters is taken by its length.
TEST_F(HostAssistHttpTest, InjectionIsRefused) {
    const std::string name256(256, 'N');
    const struct {
        const char* name;
        Headers headers;
        bool performed;
    } cases[] = {
        {"CR LF in a value", {{"Host", Plain()}, {"X-A", "1\r\nInjected: yes"}}, false},
        {"LF in a value", {{"Host", Plain()}, {"X-A", "1\nInjected: yes"}}, false},
        {"NUL in a value", {{"Host", Plain()}, {"X-A", std::string("1\0x", 3)}}, false},
        {"CR LF in a name", {{"Host", Plain()}, {"X-A\r\nInjected", "yes"}}, false},
        {"colon in a name", {{"Host", Plain()}, {"X:A", "1"}}, false},
        {"blank in a name", {{"Host", Plain()}, {"X A", "1"}}, false},
        {"empty name", {{"Host", Plain()}, {"", "1"}}, false},
        {"control in the host", {{"Host", "127.0.0.1\r\nInjected: yes"}}, false},
        {"path without a slash", {{"Host", Plain()}, {"Path", "evil"}}, false},
        {"control in the path", {{"Host", Plain()}, {"Path", "/a\r\nInjected: yes"}}, false},
        {"port above 65535", {{"Host", "127.0.0.1:" + std::to_string(server_.PlainPort() + 65536)}}, false},
        {"a 256-character name", {{"Host", Plain()}, {name256, "v"}}, true},
    };
    std::uint16_t id = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server_.RequestCount();
        const auto results = Relay({Post(id, c.headers)}, 1);
        EXPECT_EQ(results, std::vector<Result>{c.performed ? Success(id, 200, "ok") : Failure(id)});
        const auto got = server_.Requests();
        ASSERT_EQ(got.size(), before + (c.performed ? 2 : 1));
        if (c.performed) {
            EXPECT_EQ(got[before].Header(name256), "v");
        }
        for (const auto& r : got) EXPECT_EQ(r.Header("Injected"), "");
        ++id;
    }
}

// A new id while a request is in flight: the old one never reports, even
// when its answer arrives afterwards.
TEST_F(HostAssistHttpTest, ANewIdAbandonsTheRequestInFlight) {
    sim::HttpServer::Reply held;
    held.body = std::string(3000, 'h');
    held.splits = {10};
    held.holdAfterFirstPart = true;
    server_.SetReply("/held", held);
    EXPECT_EQ(Dsd().SendHttpInfo(Post(40, {{"Host", Plain()}, {"Path", "/held"}})), 1u);
    ASSERT_TRUE(WaitUntil([&] { return Traced("HTTP request 40: read 10 bytes") == 1; }));
    EXPECT_EQ(Relay({Post(41, {{"Host", Plain()}})}, 1), std::vector<Result>{Success(41, 200, "ok")});
    server_.Release();
    ASSERT_TRUE(WaitUntil([] { return plat::winhttp::OpenHandles() == 0; }));
    EXPECT_EQ(Traced("HTTP request 40: record freed"), 1u);
    EXPECT_EQ(Dsd().HttpResults().size(), 2u);  // 41 and the marker
}

// The DSD service goes and comes back while a request is in flight: the
// result goes to the new client, with the request's own id.
TEST_F(HostAssistHttpTest, ARequestOutlivesTheDsdClientsReinit) {
    sim::HttpServer::Reply held;
    held.body = "late answer";
    held.splits = {4};
    held.holdAfterFirstPart = true;
    server_.SetReply("/held", held);
    EXPECT_EQ(Dsd().SendHttpInfo(Post(60, {{"Host", Plain()}, {"Path", "/held"}})), 1u);
    ASSERT_TRUE(WaitUntil([&] { return Traced("HTTP request 60: read 4 bytes") == 1; }));
    qmux_.Device().ServiceBounce(DsdService::kServiceId, 1000);
    JumpToNextWait(2);  // the service's return and the driver's wait for it
    ASSERT_TRUE(WaitUntil([&] { return Traced("re-init done") == 1; }));
    server_.Release();
    ASSERT_TRUE(WaitUntil([&] { return Dsd().HttpResultCount() == 1; }));
    EXPECT_EQ(Dsd().HttpResults()[0], Success(60, 200, "late answer"));
}

// Leaving D0 in the middle of a request closes it and waits: its record is
// gone before the stop ends, and nothing of it runs afterwards.
TEST_F(HostAssistHttpTest, StopInTheMiddleOfARequest) {
    sim::HttpServer::Reply held;
    held.body = std::string(3000, 'h');
    held.splits = {10};
    held.holdAfterFirstPart = true;
    server_.SetReply("/held", held);
    EXPECT_EQ(Dsd().SendHttpInfo(Post(50, {{"Host", Tls()}, {"Path", "/held"}}, 6)), 1u);
    ASSERT_TRUE(WaitUntil([&] { return Traced("HTTP request 50: read 10 bytes") == 1; }));
    machine_.Shutdown();
    EXPECT_EQ(Traced("HTTP request 50: record freed"), 1u);
    const unsigned lines = Traced("HTTP");
    server_.Release();
    ASSERT_TRUE(WaitUntil([] { return plat::winhttp::OpenHandles() == 0; }));
    EXPECT_EQ(Traced("HTTP"), lines);
    EXPECT_TRUE(Dsd().HttpResults().empty());
}

}  // namespace
