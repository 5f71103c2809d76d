/*
 * Tests the .reg text loader and exporter through the public registry functions. Text goes in
 * through LoadRegText or LoadRegFile, which return an empty string on success and a message on
 * failure, and the tests then look at the resulting tree with GetValue and KeyExists. One sample
 * text with many value forms is the starting point for the loading, round-trip and deletion tests.
 * The tree is shared by the whole process, so the fixture empties it around each test.
 */
#include <plat/registry.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

namespace reg = plat::registry;
using reg::Type;
using reg::Value;

// Clearing on both sides keeps a test from seeing keys left by an earlier one and from leaving its
// own behind.
class RegText : public ::testing::Test {
protected:
    void SetUp() override { reg::Clear(); }
    void TearDown() override { reg::Clear(); }
};

// The full spelling of the key that kAllForms opens as HKLM, so the lookups also check that the
// short root name leads to the same place.
constexpr char kKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Mdm";

// Every value form, with comments, blank lines, CRLF and a continued hex line.
constexpr char kAllForms[] =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; the modem's service\r\n"
    "[HKLM\\SYSTEM\\CurrentControlSet\\Services\\Mdm]\r\n"
    "@=\"the default\"\r\n"
    "\"Path\"=\"C:\\\\drivers\\\\\\\"q\\\".sys\"\r\n"
    "\"Start\"=dword:00000003\r\n"
    "\"Short\"=dword:2a\r\n"
    "\"Big\"=hex(b):08,07,06,05,04,03,02,01\r\n"
    "\"Names\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00\r\n"
    "\"Expand\"=hex(2):25,00,58,00,25,00,00,00\r\n"
    "\"Blob\"=hex:01,02,\\\r\n"
    "  03 , ff\r\n"
    "\"Empty\"=hex:\r\n"
    "\"Odd\"=hex(5):00,00,00,01\r\n"
    "  \"Spaced\" = \"ok\"\r\n";

TEST_F(RegText, LoadsEveryValueForm) {
    // An assertion rather than an expectation: after a failed load the lookups below would
    // dereference empty optionals.
    ASSERT_EQ(reg::LoadRegText(kAllForms), "");
    EXPECT_EQ(reg::GetValue(kKey, "")->AsString(), u"the default");
    EXPECT_EQ(reg::GetValue(kKey, "Path")->AsString(), u"C:\\drivers\\\"q\".sys");
    EXPECT_EQ(reg::GetValue(kKey, "Start")->type, Type::Dword);
    EXPECT_EQ(reg::GetValue(kKey, "Start")->AsDword(), 3u);
    // Fewer than eight digits are accepted, and they are hexadecimal: 2a is 42.
    EXPECT_EQ(reg::GetValue(kKey, "Short")->AsDword(), 42u);
    EXPECT_EQ(reg::GetValue(kKey, "Big")->type, Type::Qword);
    // The bytes are listed lowest first, so 08,07,...,01 reads as 0x0102030405060708.
    EXPECT_EQ(reg::GetValue(kKey, "Big")->AsQword(), 0x0102030405060708ull);
    EXPECT_EQ(reg::GetValue(kKey, "Names")->AsMultiString(), (std::vector<std::u16string>{u"a", u"bc"}));
    EXPECT_EQ(reg::GetValue(kKey, "Expand")->type, Type::ExpandSz);
    EXPECT_EQ(reg::GetValue(kKey, "Expand")->AsString(), u"%X%");
    // The backslash joins the next line to this value, and the spaces around "03 , ff" are
    // ignored.
    EXPECT_EQ(*reg::GetValue(kKey, "Blob"), Value::BinaryData({1, 2, 3, 0xff}));
    EXPECT_EQ(*reg::GetValue(kKey, "Empty"), Value::BinaryData({}));
    // The number in hex(5) is kept as the value's type.
    EXPECT_EQ(reg::GetValue(kKey, "Odd")->type, static_cast<Type>(5));
    EXPECT_EQ(reg::GetValue(kKey, "Spaced")->AsString(), u"ok");
}

TEST_F(RegText, ExportLoadsBackToTheSameTree) {
    ASSERT_EQ(reg::LoadRegText(kAllForms), "");
    // A hundred bytes can't fit on one line of hex, which forces the exporter to wrap.
    reg::SetValue(std::string(kKey) + "\\Sub\\Deeper", "Long", Value::BinaryData(std::vector<std::uint8_t>(100, 0xab)));
    reg::SetValue(std::string(kKey) + "\\Sub", "Lines", Value::String(u"two\nlines"));  // not quotable
    // U+1F600 lies outside the basic plane and takes two UTF-16 units, so this checks that a
    // surrogate pair survives the trip.
    reg::SetValue(std::string(kKey) + "\\Sub", "Unicode", Value::String(u"é\U0001F600"));
    // Two bytes marked as Dword, which AsDword would refuse; the type and the exact bytes must
    // still come back.
    reg::SetValue(std::string(kKey) + "\\Sub", "ShortDword", Value{Type::Dword, {1, 2}});
    reg::CreateKey(std::string(kKey) + "\\NoValues");

    // Asked for in another case on purpose: the export must show the names as they were stored, as
    // the next check expects.
    const std::string exported = reg::ExportRegText("hklm\\system\\currentcontrolset\\services\\MDM");
    EXPECT_NE(exported.find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Mdm\\NoValues]"),
              std::string::npos)
        << exported;
    EXPECT_NE(exported.find("\"Start\"=dword:00000003"), std::string::npos) << exported;
    EXPECT_NE(exported.find(",\\\n  ab,"), std::string::npos) << "long hex must wrap:\n" << exported;
    // Measures each line without its newline; none may be longer than 80 characters.
    for (std::size_t start = 0, end; (end = exported.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 80u) << exported.substr(start, end - start);

    // Without this the reload could pass on values still present from before the export.
    reg::Clear();
    ASSERT_EQ(reg::LoadRegText(exported), "") << exported;
    // Comparing a second export with the first covers the whole subtree at once, including keys
    // and values not checked one by one below.
    EXPECT_EQ(reg::ExportRegText(kKey), exported);
    EXPECT_EQ(reg::GetValue(std::string(kKey) + "\\Sub", "Lines")->AsString(), u"two\nlines");
    EXPECT_EQ(reg::GetValue(std::string(kKey) + "\\Sub", "Unicode")->AsString(), u"é\U0001F600");
    EXPECT_EQ(*reg::GetValue(std::string(kKey) + "\\Sub", "ShortDword"), (Value{Type::Dword, {1, 2}}));
}

TEST_F(RegText, DeletionForms) {
    ASSERT_EQ(reg::LoadRegText(kAllForms), "");
    // Puts a key two levels down so that deleting Sub has a subtree to remove.
    reg::SetValue(std::string(kKey) + "\\Sub\\Deeper", "x", Value::Dword(1));
    // A minus before the key path deletes the key, and a minus as the data deletes a value, with @
    // for the default one. SUB is written in another case, and deleting the absent NotThere must
    // not be an error.
    ASSERT_EQ(reg::LoadRegText("Windows Registry Editor Version 5.00\n"
                               "[-HKEY_LOCAL_MACHINE\\system\\CurrentControlSet\\Services\\Mdm\\SUB]\n"
                               "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Mdm]\n"
                               "\"Start\"=-\n"
                               "@=-\n"
                               "\"NotThere\"=-\n"),
              "");
    EXPECT_FALSE(reg::KeyExists(std::string(kKey) + "\\Sub"));
    EXPECT_EQ(reg::GetValue(kKey, "Start"), std::nullopt);
    EXPECT_EQ(reg::GetValue(kKey, ""), std::nullopt);
    // A value the text didn't mention has to survive, since opening a key again adds to it and
    // doesn't replace it.
    EXPECT_TRUE(reg::GetValue(kKey, "Path").has_value());
}

TEST_F(RegText, OlderHeaderAndUtf16FilesAreRead) {
    // Under the REGEDIT4 header, hex(2) and hex(7) hold one byte per character: 25,41,25,00 is
    // "%A%". The 5.00 sample above needs two bytes for each.
    ASSERT_EQ(reg::LoadRegText("REGEDIT4\n\n[HKLM\\Old]\n\"E\"=hex(2):25,41,25,00\n\"M\"=hex(7):61,00,62,00,00\n"), "");
    EXPECT_EQ(reg::GetValue("HKLM\\Old", "E")->AsString(), u"%A%");
    EXPECT_EQ(reg::GetValue("HKLM\\Old", "M")->AsMultiString(), (std::vector<std::u16string>{u"a", u"b"}));

    const std::u16string wide = u"Windows Registry Editor Version 5.00\r\n[HKLM\\Wide]\r\n\"N\"=\"ü\"\r\n";
    // FF FE is the UTF-16 little-endian byte order mark; the loop then writes each unit low byte
    // first to match.
    std::string bytes = "\xFF\xFE";
    for (const char16_t u : wide) bytes += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    const std::string path = ::testing::TempDir() + "reg_text_test_utf16.reg";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is loaded.
    std::ofstream(path, std::ios::binary) << bytes;
    EXPECT_EQ(reg::LoadRegFile(path), "");
    std::remove(path.c_str());
    EXPECT_EQ(reg::GetValue("HKLM\\Wide", "N")->AsString(), u"ü");

    const std::string missing = reg::LoadRegFile("/nonexistent/file.reg");
    EXPECT_NE(missing.find("/nonexistent/file.reg"), std::string::npos) << missing;
}

// Each bad file starts with valid lines: nothing of it may be applied.
TEST_F(RegText, ErrorsNameTheLineAndApplyNothing) {
    struct Case {
        const char* body;  // after the header and a valid key and value (lines 1-3)
        int line;
        const char* why;
    };
    const Case cases[] = {
        {"\"D\"=dword:123456789\n", 4, "dword"},
        {"\"D\"=dword:xyz\n", 4, "hex"},
        {"\"S\"=\"open\n", 4, "unterminated"},
        {"\"S\"=\"a\\n\"\n", 4, "backslash"},
        {"\"S\"=\"a\" junk\n", 4, "unexpected text"},
        {"\"B\"=hex:01,,02\n", 4, "hex bytes"},
        {"\"B\"=hex:01,\\\n  zz\n", 4, "hex"},
        {"\n\"B\"=hex(7:00\n", 5, "':'"},
        {"\"N\" \"x\"\n", 4, "'='"},
        {"\"N\"=word:1\n", 4, "unrecognised"},
        {"[HKXX\\Foo]\n", 4, "root"},
        {"[HKLM\\Foo\n", 4, "']'"},
        {"[-HKLM]\n", 4, "root key cannot be deleted"},
        {"[-HKLM\\Foo]\n\"v\"=dword:1\n", 5, "[key]"},
        {"; fine\nrandom text\n", 5, "expected [key]"},
    };
    for (const Case& c : cases) {
        const std::string text =
            std::string("Windows Registry Editor Version 5.00\n[HKLM\\Good]\n\"v\"=dword:1\n") + c.body;
        const std::string error = reg::LoadRegText(text);
        EXPECT_EQ(error.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << c.body << " -> " << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.body << " -> " << error;
        // Good was valid and came before the error, so finding it would mean the loader had
        // applied changes while still parsing. Its absence also leaves the tree empty for the next
        // case.
        EXPECT_FALSE(reg::KeyExists("HKLM\\Good")) << c.body;
    }
    EXPECT_EQ(reg::LoadRegText("[HKLM\\Good]\n").rfind("line 1: expected the header", 0), 0u);
    EXPECT_EQ(reg::LoadRegText("").rfind("line 1: expected the header", 0), 0u);
}

}  // namespace
