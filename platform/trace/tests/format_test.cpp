/*
 * Checks the text formatter against exact expected output, for narrow and wide buffers, and the
 * names printed for status codes. Conversion cases are rows: ROW formats its arguments through Fmt
 * and pairs the result with the expected text, and ExpectRows compares them all, so one bad row
 * does not hide the next. Truncation and failure cases call the functions directly, since there
 * the return value and the remaining buffer contents matter. The status name test reads a kernel
 * header at run time, so it needs the source tree in place.
 */
#include <nt/ntddk.h>
#include <wpp/trace.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

template <typename... A>
std::string Fmt(const char* fmt, A... args) {
    char buf[512];
    PlatFormat(buf, sizeof buf, fmt, args...);
    return buf;
}

struct Row {
    const char* call;
    std::string actual;
    const char* expected;
};
#define ROW(expected, ...) \
    Row { #__VA_ARGS__, Fmt(__VA_ARGS__), expected }

void ExpectRows(const std::vector<Row>& rows) {
    for (const Row& r : rows) EXPECT_EQ(r.actual, r.expected) << r.call;
}

constexpr GUID kGuid = {0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};

// The h and hh prefixes narrow the value first: 70000 - 65536 prints as 4464 and 300 - 256 as 44.
// An unknown conversion such as %y is copied as it stands and takes no argument, so the 5 goes to
// %d.
TEST(PlatFormat, PrintfConversions) {
    const ULONG maxUlong = 0xFFFFFFFF;
    const LONG minusOne = -1;
    const ULONG64 big = 0x123456789ABCDEF0ull;
    // 2 to the 40th does not fit in 32 bits, so a size read too narrowly would print 0.
    const SIZE_T size = 1ull << 40;
    ExpectRows({
        ROW("-5|7|4000000000", "%d|%i|%u", -5, 7, 4000000000u),
        ROW("   42|42   |00042|+42| 42", "%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 42, 42),
        ROW("ff|FF|0xff|377|0x00ff", "%x|%X|%#x|%o|0x%04x", 255, 255, 255, 255, 255),
        ROW("4294967295|ffffffff|-1", "%lu|%lx|%ld", maxUlong, maxUlong, minusOne),
        ROW("1311768467463790320|123456789abcdef0|123456789ABCDEF0", "%llu|%I64x|%I64X", big, big, big),
        ROW("1099511627776|1099511627776|-3", "%zu|%Iu|%Id", size, size, static_cast<SIZE_T>(-3)),
        ROW("4464|44|65535", "%hd|%hhu|%hu", 70000, 300, 65535),
        ROW("A|  A|A  |", "%c|%3c|%-3c|", 'A', 'A', 'A'),
        ROW("hello|hel|  hello|hello  |", "%s|%.3s|%7s|%-7s|", "hello", "hello", "hello", "hello"),
        ROW("    1|2    |ab", "%*d|%-*d|%.*s", 5, 1, 5, 2, 2, "abc"),
        ROW("  3.142|1.500000e+00|0.25", "%7.3f|%e|%g", 3.14159, 1.5, 0.25),
        ROW("0000000000001234", "%p", reinterpret_cast<void*>(0x1234)),
        ROW("%|100%", "%%|100%%"),
        ROW("%y 5", "%y %d", 5),
        ROW("tail %", "tail %"),
    });
}

TEST(PlatFormat, WideAndCountedStrings) {
    // Counted buffers are not NUL-terminated: the guard character must never show.
    WCHAR wideBuf[] = {u'a', u'b', u'c', u'X'};
    // Length counts bytes: 6 covers a, b and c, while the MaximumLength of 8 also includes X.
    UNICODE_STRING counted{3 * sizeof(WCHAR), sizeof wideBuf, wideBuf};
    // A null Buffer prints as empty when Length is 0 but as (null) when Length claims there is
    // text.
    UNICODE_STRING emptyNull{0, 0, nullptr};
    UNICODE_STRING badNull{4, 4, nullptr};
    char ansiBuf[] = {'x', 'y', 'z', 'W'};
    ANSI_STRING ansi{3, 4, ansiBuf};
    ExpectRows({
        ROW("wide|Gr\xC3\xBC\xC3\x9F"
            "e|x",
            "%ws|%S|%ls", u"wide", u"Grüße", u"x"),
        ROW("narrow|n", "%hS|%hs", "narrow", "n"),
        ROW("ab|  abc|", "%.2ws|%5.3ws|", wideBuf, wideBuf),
        ROW("\xC3\xA9|\xC3\xA9|z", "%wc|%C|%hC", u'é', u'é', 'z'),
        ROW("\xF0\x9F\x98\x80|\xEF\xBF\xBD", "%ws|%ws", u"\U0001F600", u"\xD800"),
        ROW("[abc]|[  abc]|[ab]", "[%wZ]|[%5wZ]|[%.2wZ]", &counted, &counted, &counted),
        ROW("[]|[(null)]|[(null)]", "[%wZ]|[%wZ]|[%wZ]", &emptyNull, &badNull, static_cast<PUNICODE_STRING>(nullptr)),
        ROW("[xyz]|[(null)]", "[%Z]|[%Z]", &ansi, static_cast<PANSI_STRING>(nullptr)),
        ROW("(null)|(null)|(null)", "%s|%ws|%S", static_cast<const char*>(nullptr), static_cast<const WCHAR*>(nullptr),
            static_cast<const WCHAR*>(nullptr)),
    });
}

// PlatFormat has no call site to offer, so FUNC and FILE print nothing and LINE prints 0. An
// unknown or unterminated %! name is copied literally without consuming an argument.
TEST(PlatFormat, TraceConversions) {
    ExpectRows({
        ROW("STATUS_UNSUCCESSFUL(0xc0000001) 7", "%!STATUS! %d", STATUS_UNSUCCESSFUL, 7),
        ROW("STATUS_SUCCESS(0x00000000)|0xc0001234", "%!STATUS!|%!STATUS!", STATUS_SUCCESS,
            static_cast<NTSTATUS>(0xC0001234)),
        ROW("E_FAIL(0x80004005)|S_OK(0x00000000)|0x80001234", "%!HRESULT!|%!HRESULT!|%!HRESULT!",
            static_cast<LONG>(0x80004005), 0, static_cast<LONG>(0x80001234)),
        ROW("{6B29FC40-CA47-1067-B31D-00DD010662DA}|(null)", "%!GUID!|%!GUID!", &kGuid,
            static_cast<const GUID*>(nullptr)),
        ROW("TRUE|FALSE", "%!bool!|%!bool!", TRUE, FALSE),
        ROW("||0", "%!FUNC!|%!FILE!|%!LINE!"),
        ROW("%!IPADDR!|5|%!open", "%!IPADDR!|%d|%!open", 5),
    });
}

TEST(PlatFormat, TruncatesAtCharacterBoundaryAndReportsFullLength) {
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(PlatFormat(buf, 4, "abcdef"), 6);
    EXPECT_STREQ(buf, "abc");
    // The return value is the full length in bytes, 3, though the buffer has room for two and the
    // NUL. Half of a two-byte character is not written, so only the a remains.
    EXPECT_EQ(PlatFormat(buf, 3, "a%s", "\xC3\xA9"), 3);  // 'é' does not fit whole
    EXPECT_STREQ(buf, "a");
    buf[0] = '#';
    EXPECT_EQ(PlatFormat(buf, 0, "abc"), 3);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(PlatFormat(nullptr, 0, "%d", 12345), 5);
}

TEST(RtlStringCbPrintf, NarrowStatusAndTruncation) {
    char buf[6];
    // Five characters and the NUL fill the 6 bytes exactly; 123-ab needs one more and loses its
    // last character.
    EXPECT_EQ(RtlStringCbPrintfA(buf, sizeof buf, "%d-%s", 12, "ab"), STATUS_SUCCESS);
    EXPECT_STREQ(buf, "12-ab");
    EXPECT_EQ(RtlStringCbPrintfA(buf, sizeof buf, "%d-%s", 123, "ab"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buf, "123-a");
    EXPECT_EQ(RtlStringCbPrintfA(buf, 0, "x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCbPrintfA(nullptr, 4, "x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCbPrintfA(buf, sizeof buf, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(buf, "");
}

TEST(RtlStringCbPrintf, WideOutputKeepsSurrogatePairsWhole) {
    WCHAR buf[4];
    EXPECT_EQ(RtlStringCbPrintfW(buf, sizeof buf, "\xC3\xA9%d%ws", 5, u"z"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buf), u"é5z");
    // The size is in bytes, so three WCHARs hold two units and the NUL. After ab no room remains;
    // after a one unit does, but the pair needs two and is dropped whole.
    EXPECT_EQ(RtlStringCbPrintfW(buf, 3 * sizeof(WCHAR), "%ws", u"ab\U0001F600"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(buf), u"ab");
    EXPECT_EQ(RtlStringCbPrintfW(buf, 3 * sizeof(WCHAR), "%ws", u"a\U0001F600"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(buf), u"a");
    EXPECT_EQ(RtlStringCbPrintfW(buf, 1, "x"), STATUS_INVALID_PARAMETER);  // not one whole WCHAR
}

// Every STATUS_* constant the kernel surface defines must print with a name.
TEST(PlatStatusName, CoversEveryStatusConstant) {
    const std::string here = __FILE__;
    std::ifstream header(here.substr(0, here.rfind("/trace/")) + "/nt/include/nt/types.h");
    ASSERT_TRUE(header) << "nt/types.h not found beside " << here;
    std::stringstream text;
    text << header.rdbuf();
    const std::string source = text.str();
    const std::regex constant(R"(constexpr NTSTATUS (STATUS_\w+) = [^;]*0x([0-9A-Fa-f]+))");
    std::map<std::string, NTSTATUS> byName;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), constant); it != std::sregex_iterator(); ++it)
        byName[(*it)[1]] = static_cast<NTSTATUS>(std::stoul((*it)[2], nullptr, 16));
    // Guards against a pattern that matches next to nothing, which would let the loop below pass
    // without checking.
    ASSERT_GT(byName.size(), 30u);
    for (const auto& [name, code] : byName) {
        // Several constants may share a code, so the printed name need not equal this one; it must
        // be a known name with the same code.
        const std::string printed = PlatStatusName(code);
        ASSERT_TRUE(byName.count(printed)) << name << " prints as " << printed;
        EXPECT_EQ(byName[printed], code) << name;
    }
    EXPECT_STREQ(PlatStatusName(static_cast<NTSTATUS>(0xC0FFEE00)), "UNKNOWN_STATUS");
}

}  // namespace
