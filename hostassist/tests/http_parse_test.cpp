// What the relay takes from the modem's "Host" value and headers.
#include "assist_http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Runs tables of inputs through the host parser and the header check and compares the results with
// literals. Outputs are preset to marker values, so a write to something that should stay
// untouched shows up. The wide host string is narrowed first, with null read as empty, which lets
// one comparison serve both parsed and refused values.
std::string Narrow(PCWSTR text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) out += static_cast<char>(*text);
    return out;
}

TEST(HttpParseTest, HostValues) {
    const struct {
        std::string value;
        bool parsed;
        std::string host;
        USHORT port;  // 77: left as it was
        UCHAR https;
    } cases[] = {
        {"http://h", true, "h", 77, 0},
        {"https://h:8443", true, "h", 8443, 1},
        {"h", true, "h", 77, 0},
        {"h:0", true, "h", 0, 0},
        {"h:65535", true, "h", 65535, 0},
        {"h:", false, "", 77, 0},
        {"h:1x", false, "", 77, 0},
        {"a:b:c", false, "", 77, 0},
        {"h:1:2", false, "", 77, 0},
        {"[::1]:80", false, "", 77, 0},
        {"h:70000", false, "", 77, 0},
        {"h:65536", false, "", 77, 0},
        {"HTTPS://h", false, "", 77, 0},  // the scheme is case-sensitive: "HTTPS" then ":" and no digits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        PWSTR host = nullptr;
        // A case that expects 77 proves that the port was not written, as for "h" without a port
        // or the refused "h:65536", one past the USHORT range.
        USHORT port = 77;
        UCHAR https = 9;
        EXPECT_EQ(AssistHttpParseHost(c.value.data(), c.value.size(), &host, &port, &https), c.parsed ? TRUE : FALSE);
        EXPECT_EQ(Narrow(host), c.host);
        EXPECT_EQ(port, c.port);
        // https is compared only after a successful parse; its value after a failure is left open.
        if (c.parsed) {
            EXPECT_EQ(https, c.https);
        }
        // The caller owns the host string; after a failure the pointer may be null, which free
        // accepts.
        std::free(host);
    }
}

TEST(HttpParseTest, HeaderChecks) {
    // 256 characters is the longest name the table expects to pass.
    const std::string n256(256, 'n');
    const struct {
        std::string name, value;
        AssistHttpHeaderCheck expected;
    } cases[] = {
        {"X-A", "1", AssistHttpHeaderOk},
        {"X-A", "a\tb", AssistHttpHeaderOk},
        {n256, std::string(256, 'v'), AssistHttpHeaderOk},
        {"", "1", AssistHttpHeaderBadLength},
        {"X\r\nY", "1", AssistHttpHeaderControlInName},
        {"X\tY", "1", AssistHttpHeaderControlInName},
        {std::string("X\0Y", 3), "1", AssistHttpHeaderControlInName},
        {"X:Y", "1", AssistHttpHeaderSeparatorInName},
        {"X Y", "1", AssistHttpHeaderSeparatorInName},
        {"X", "1\r\nY: 2", AssistHttpHeaderControlInValue},
        {"X", std::string("1\0", 2), AssistHttpHeaderControlInValue},
        {"X", "\x7f", AssistHttpHeaderControlInValue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        // Lengths are passed explicitly, so a zero byte inside a name or value is checked and does
        // not end the text.
        EXPECT_EQ(AssistHttpCheckHeader(c.name.data(), static_cast<ULONG>(c.name.size()), c.value.data(),
                                        static_cast<ULONG>(c.value.size())),
                  c.expected);
    }
    // The literal is far shorter than the stated 257, so the length must be refused before the
    // name is read.
    EXPECT_EQ(AssistHttpCheckHeader("X", 257, "v", 1), AssistHttpHeaderBadLength);
}

}  // namespace
