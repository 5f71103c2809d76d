/*
 * Pins down the runtime library's string, number, GUID, memory and version routines, mostly
 * through tables of inputs with the status and result expected. Much of it concerns limits: which
 * lengths count bytes and which characters, whether the terminator needs room, and whether a short
 * buffer gets a truncated result or none. Routines that allocate their result take it from the
 * pool, and the tests give it back with the matching free call.
 */
#include "kernel_test.h"

#include <plat/pool.h>

#include <string>

using namespace nt_test;

namespace {

using RtlTest = KernelTest;

// A counted string over a literal (or any buffer) for the table tests.
UNICODE_STRING Str(const std::u16string& s) {
    // Lengths are in bytes, two per character. The result borrows the string's buffer, so the
    // string must outlive it, and the const_cast means it may serve only as input.
    return {static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2), const_cast<PWSTR>(s.data())};
}

TEST_F(RtlTest, GuidFromStringAcceptsOnlyTheBracedForm) {
    const GUID expected = {0x496B8280, 0x6F25, 0x11D0, {0xBE, 0xAF, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};
    // The rejected texts each break one rule: a brace missing or of the wrong kind, a character
    // after the end, a character that is not a hex digit, or a separator that is wrong or
    // misplaced. The one with the moved hyphen has the right length and number of hyphens, so
    // counting them is not enough.
    struct Case {
        std::u16string text;
        NTSTATUS status;
    } cases[] = {
        {u"{496B8280-6F25-11D0-BEAF-08002BE2092F}", STATUS_SUCCESS},
        {u"{496b8280-6f25-11d0-beaf-08002be2092f}", STATUS_SUCCESS},
        {u"{496b8280-6F25-11d0-BeAf-08002bE2092F}", STATUS_SUCCESS},
        {u"496B8280-6F25-11D0-BEAF-08002BE2092F", STATUS_INVALID_PARAMETER},
        {u"(496B8280-6F25-11D0-BEAF-08002BE2092F)", STATUS_INVALID_PARAMETER},
        {u"{496B8280-6F25-11D0-BEAF-08002BE2092F", STATUS_INVALID_PARAMETER},
        {u"{496B8280-6F25-11D0-BEAF-08002BE2092F}x", STATUS_INVALID_PARAMETER},
        {u"{496B828G-6F25-11D0-BEAF-08002BE2092F}", STATUS_INVALID_PARAMETER},
        {u"{496B8280-6F25-11D0-BEAF-08002BE2092 }", STATUS_INVALID_PARAMETER},
        {u"{496B8280-6F2511D0--BEAF-08002BE2092F}", STATUS_INVALID_PARAMETER},
        {u"{496B8280+6F25-11D0-BEAF-08002BE2092F}", STATUS_INVALID_PARAMETER},
        {u"", STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        const UNICODE_STRING s = Str(c.text);
        GUID g{};
        EXPECT_EQ(RtlGUIDFromString(&s, &g), c.status) << std::string(c.text.begin(), c.text.end());
        if (c.status == STATUS_SUCCESS) {
            EXPECT_TRUE(g == expected);
        }
    }

    UNICODE_STRING text;
    ASSERT_EQ(RtlStringFromGUID(expected, &text), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2), u"{496B8280-6F25-11D0-BEAF-08002BE2092F}");
    // Length leaves out the terminator, but the allocated buffer has one.
    EXPECT_EQ(text.Buffer[text.Length / 2], 0);
    RtlFreeUnicodeString(&text);
    EXPECT_EQ(text.Buffer, nullptr);
}

TEST_F(RtlTest, UnicodeStringToIntegerFollowsTheBaseRules) {
    // Base 0 takes the base from a prefix and falls back to decimal. Parsing stops at the first
    // character that is not a digit of the base, and stopping at once is still success with 0. So
    // "1012" in base 2 reads 101 and gives 5, and "-5" wraps to 2^32 - 5, which is 0xFFFFFFFB.
    struct Case {
        std::u16string text;
        ULONG base;
        NTSTATUS status;
        ULONG value;
    } cases[] = {
        {u"123", 0, STATUS_SUCCESS, 123},
        {u"0x1F", 0, STATUS_SUCCESS, 31},
        {u"0o17", 0, STATUS_SUCCESS, 15},
        {u"0b101", 0, STATUS_SUCCESS, 5},
        {u"0X1F", 0, STATUS_SUCCESS, 0},  // prefixes are lower case: "0" then a stop
        {u"017", 0, STATUS_SUCCESS, 17},  // no octal by leading zero
        {u"  \t+42", 0, STATUS_SUCCESS, 42},
        {u"-5", 10, STATUS_SUCCESS, 0xFFFFFFFB},
        {u"1f", 16, STATUS_SUCCESS, 31},
        {u"0x1F", 16, STATUS_SUCCESS, 0},  // an explicit base reads no prefix
        {u"12abc", 10, STATUS_SUCCESS, 12},
        {u"777", 8, STATUS_SUCCESS, 511},
        {u"9", 8, STATUS_SUCCESS, 0},
        {u"1012", 2, STATUS_SUCCESS, 5},
        {u"4294967295", 10, STATUS_SUCCESS, 0xFFFFFFFF},
        {u"", 0, STATUS_SUCCESS, 0},
        {u"10", 3, STATUS_INVALID_PARAMETER, 77},
        {u"10", 36, STATUS_INVALID_PARAMETER, 77},
    };
    for (const Case& c : cases) {
        const UNICODE_STRING s = Str(c.text);
        // A marker: the rows with an unsupported base expect 77 back, so a refused call must leave
        // the output alone.
        ULONG value = 77;
        EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), c.status)
            << std::string(c.text.begin(), c.text.end()) << " base " << c.base;
        EXPECT_EQ(value, c.value) << std::string(c.text.begin(), c.text.end()) << " base " << c.base;
    }
}

TEST_F(RtlTest, IntegerToUnicodeStringNeedsRoomForTheTerminator) {
    WCHAR buffer[4];
    UNICODE_STRING s{0, sizeof buffer, buffer};
    EXPECT_EQ(RtlIntegerToUnicodeString(255, 16, &s), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), u"FF");
    // Base 0 means decimal here, and "4095" with its terminator needs five characters where the
    // buffer has four. "101" below fits exactly.
    EXPECT_EQ(RtlIntegerToUnicodeString(4095, 0, &s), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(RtlIntegerToUnicodeString(5, 2, &s), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), u"101");
    EXPECT_EQ(RtlIntegerToUnicodeString(5, 7, &s), STATUS_INVALID_PARAMETER);
}

TEST_F(RtlTest, CountedStringsCopyAppendAndCompare) {
    WCHAR buffer[8];
    UNICODE_STRING dst{0, sizeof buffer, buffer};
    EXPECT_EQ(RtlAppendUnicodeToString(&dst, u"Modem"), STATUS_SUCCESS);
    UNICODE_STRING tail;
    RtlInitUnicodeString(&tail, u"Bus!");
    // Four characters make 8 bytes; MaximumLength adds the terminator's two.
    EXPECT_EQ(tail.Length, 8);
    EXPECT_EQ(tail.MaximumLength, 10);
    // 5 + 4 characters do not fit in 8, and nothing is appended in part: the next append still
    // starts from "Modem".
    EXPECT_EQ(RtlAppendUnicodeStringToString(&dst, &tail), STATUS_BUFFER_TOO_SMALL);
    // Four bytes, so the tail is now "Bu". The result has seven characters, which leaves the
    // eighth place for a terminator.
    tail.Length = 4;
    EXPECT_EQ(RtlAppendUnicodeStringToString(&dst, &tail), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(dst.Buffer, dst.Length / 2), u"ModemBu");
    EXPECT_EQ(buffer[7], 0);

    WCHAR small[3];
    UNICODE_STRING copy{0, sizeof small, small};
    // Copying truncates instead of failing: the three characters fill the buffer, leaving no room
    // for a terminator.
    RtlCopyUnicodeString(&copy, &dst);
    EXPECT_EQ(std::u16string(copy.Buffer, copy.Length / 2), u"Mod");

    struct Case {
        std::u16string a, b;
        bool caseInsensitive;
        int sign;
    } cases[] = {
        {u"modem", u"MODEM", true, 0}, {u"modem", u"MODEM", false, 1}, {u"mode", u"modem", true, -1},
        {u"abc", u"abd", false, -1},   {u"\u00e9t\u00e9", u"\u00c9T\u00c9", true, 0},
    };
    for (const Case& c : cases) {
        const UNICODE_STRING a = Str(c.a), b = Str(c.b);
        const LONG r = RtlCompareUnicodeString(&a, &b, c.caseInsensitive);
        // Only the sign of the result matters, so it is reduced to -1, 0 or 1 before comparing.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << std::string(c.a.begin(), c.a.end());
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.caseInsensitive), c.sign == 0);
    }
}

TEST_F(RtlTest, AnsiAndUnicodeConversionsAllocateFromThePool) {
    const ULONG tag = MakePoolTag("Strg");
    // Usage is compared with this starting point, so other live strings under the same tag do not
    // matter.
    const auto before = plat::pool::Usage(tag);
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "Caf\xe9");
    UNICODE_STRING wide;
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(wide.Buffer, wide.Length / 2), u"Caf\u00e9");
    EXPECT_EQ(plat::pool::Usage(tag).allocations, before.allocations + 1);

    wide.Buffer[0] = u'\u0416';  // outside Latin-1
    ANSI_STRING back;
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &wide, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(back.Buffer, back.Length), "?af\xe9");
    EXPECT_EQ(back.Buffer[back.Length], '\0');

    // Three bytes hold two characters and a terminator. When the buffer is too short, this
    // direction keeps the part that fits, while the conversion to wide characters below leaves
    // Length at 0.
    CHAR two[3];
    ANSI_STRING shortAnsi{0, sizeof two, two};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&shortAnsi, &wide, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::string(shortAnsi.Buffer, shortAnsi.Length), "?a");
    WCHAR four[4];
    UNICODE_STRING shortWide{0, sizeof four, four};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&shortWide, &ansi, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(shortWide.Length, 0);

    RtlFreeUnicodeString(&wide);
    RtlFreeAnsiString(&back);
    EXPECT_EQ(plat::pool::Usage(tag).allocations, before.allocations);
}

TEST_F(RtlTest, SafeCopyAndLengthTruncateAndTerminate) {
    // cb includes the terminator: "modem" needs 6, and 4 leaves room for "mod". Even the
    // overflowing copies end with a terminator.
    struct Case {
        const char* src;
        SIZE_T cb;
        NTSTATUS status;
        std::string result;
    } cases[] = {
        {"modem", 8, STATUS_SUCCESS, "modem"},
        {"modem", 6, STATUS_SUCCESS, "modem"},
        {"modem", 4, STATUS_BUFFER_OVERFLOW, "mod"},
        {"modem", 1, STATUS_BUFFER_OVERFLOW, ""},
    };
    for (const Case& c : cases) {
        // Filled with x so that a missing terminator would show up as extra characters in the
        // comparison.
        char a[8] = "xxxxxxx";
        WCHAR w[8] = {};
        const std::u16string wide(c.src, c.src + std::strlen(c.src));
        EXPECT_EQ(RtlStringCbCopyA(a, c.cb, c.src), c.status) << c.cb;
        EXPECT_EQ(std::string(a), c.result);
        EXPECT_EQ(RtlStringCbCopyW(w, c.cb * 2, wide.c_str()), c.status) << c.cb;
        EXPECT_EQ(std::u16string(w), std::u16string(c.result.begin(), c.result.end()));
    }
    char a[2];
    // With zero bytes there is no room even for the terminator, so the call is refused rather than
    // truncated.
    EXPECT_EQ(RtlStringCbCopyA(a, 0, "x"), STATUS_INVALID_PARAMETER);

    SIZE_T len = 99;
    EXPECT_EQ(RtlStringCchLengthA("modem", 6, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, 5u);
    // The limit counts the terminator, so five characters are not enough to find it. The length is
    // then set to 0, not left at its earlier value.
    EXPECT_EQ(RtlStringCchLengthA("modem", 5, &len), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(RtlStringCchLengthW(u"bus", 100, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(RtlStringCchLengthW(nullptr, 100, &len), STATUS_INVALID_PARAMETER);
}

TEST_F(RtlTest, WideCrtRoutinesAndMemoryCompare) {
    EXPECT_EQ(wcslen(u"modem"), 5u);
    EXPECT_EQ(wcslen(u""), 0u);
    const WCHAR* hay = u"PCI\\VEN_1234&DEV_5678";
    EXPECT_EQ(wcsstr(hay, u"DEV_"), hay + 13);
    EXPECT_EQ(wcsstr(hay, u""), hay);
    EXPECT_EQ(wcsstr(hay, u"DEV_9"), nullptr);
    EXPECT_EQ(wcscmp(u"abc", u"abc"), 0);
    EXPECT_LT(wcscmp(u"abc", u"abd"), 0);
    EXPECT_GT(wcscmp(u"abcd", u"abc"), 0);
    // Compares code units, 0xE9 against 0x7A, not dictionary order.
    EXPECT_GT(wcscmp(u"\u00e9", u"z"), 0);
    EXPECT_EQ(_wcsicmp(u"Modem", u"mODEM"), 0);
    // '_' is 0x5F, between 'A' at 0x41 and 'a' at 0x61, so folding to upper case would reverse
    // this result.
    EXPECT_LT(_wcsicmp(u"A_", u"aa"), 0);  // folded to lower case: '_' sorts before 'a'

    const char x[] = "abcdef", y[] = "abcxef";
    // Returns how many leading bytes match, not an ordering: the arrays first differ at index 3,
    // and a full match gives the length.
    EXPECT_EQ(RtlCompareMemory(x, y, 6), 3u);
    EXPECT_EQ(RtlCompareMemory(x, x, 6), 6u);
}

TEST_F(RtlTest, GetVersionChecksTheSizeField) {
    RTL_OSVERSIONINFOW info{};
    // The zeroed structure has a size field of 0, so the call is refused until the caller fills in
    // the real size.
    EXPECT_EQ(RtlGetVersion(&info), STATUS_INVALID_PARAMETER);
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_EQ(RtlGetVersion(&info), STATUS_SUCCESS);
    EXPECT_EQ(info.dwMajorVersion, 10u);
    EXPECT_EQ(info.dwMinorVersion, 0u);
    EXPECT_EQ(info.dwBuildNumber, 22631u);
    EXPECT_EQ(info.dwPlatformId, 2u);
}

}  // namespace
