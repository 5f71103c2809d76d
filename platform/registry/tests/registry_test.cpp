/*
 * Tests the in-memory registry through its public functions: typed values and their raw bytes,
 * path and name matching, deletion, bad paths, the path builders and use from several threads.
 * Most tests write with SetValue or CreateKey and read back through GetValue, SubKeys, ValueNames
 * or KeyExists. They share one process-wide tree, which the fixture empties before and after each
 * test.
 */
#include <plat/registry.h>
#include <plat/trace.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace reg = plat::registry;
using reg::Type;
using reg::Value;

// The roots themselves survive Clear, so a test starts with empty roots and nothing below them.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { reg::Clear(); }
    void TearDown() override { reg::Clear(); }
};

constexpr char kKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Mdm\\Parameters";

TEST_F(Registry, TypedValuesKeepTheirBytesAndReadBack) {
    reg::SetValue(kKey, "D", Value::Dword(0x11223344));
    reg::SetValue(kKey, "Q", Value::Qword(0x0102030405060708ull));
    reg::SetValue(kKey, "S", Value::String(u"Grüße"));
    reg::SetValue(kKey, "E", Value::ExpandString(u"%SystemRoot%"));
    reg::SetValue(kKey, "M", Value::MultiString({u"a", u"bc"}));
    reg::SetValue(kKey, "B", Value::BinaryData({1, 2, 3, 4}));

    const Value d = *reg::GetValue(kKey, "D");
    EXPECT_EQ(d.type, Type::Dword);
    EXPECT_EQ(d.data, (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(d.AsDword(), 0x11223344u);
    // The two refusals have different grounds: AsQword wants eight bytes whatever the type, while
    // AsString wants a string type.
    EXPECT_EQ(d.AsQword(), std::nullopt);
    EXPECT_EQ(d.AsString(), std::nullopt);

    EXPECT_EQ(reg::GetValue(kKey, "Q")->AsQword(), 0x0102030405060708ull);
    EXPECT_EQ(reg::GetValue(kKey, "Q")->data.front(), 0x08);
    EXPECT_EQ(reg::GetValue(kKey, "S")->AsString(), u"Grüße");
    EXPECT_EQ(reg::GetValue(kKey, "S")->data.size(), 12u);  // five units and a NUL
    EXPECT_EQ(reg::GetValue(kKey, "E")->type, Type::ExpandSz);
    EXPECT_EQ(reg::GetValue(kKey, "E")->AsString(), u"%SystemRoot%");
    const Value m = *reg::GetValue(kKey, "M");
    // Each string ends with its own two-byte NUL, and the last two zeros close the list.
    EXPECT_EQ(m.data, (std::vector<std::uint8_t>{'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}));
    EXPECT_EQ(m.AsMultiString(), (std::vector<std::u16string>{u"a", u"bc"}));
    // An empty list is stored as the closing NUL alone, which the reader takes for the end before
    // it has collected anything.
    EXPECT_EQ(Value::MultiString({}).AsMultiString(), std::vector<std::u16string>{});
    EXPECT_EQ(reg::GetValue(kKey, "B")->AsDword(), 0x04030201u);  // any 4-byte value reads as a DWORD
    EXPECT_EQ(reg::GetValue(kKey, "missing"), std::nullopt);
}

TEST_F(Registry, PathsAndNamesAreCaseInsensitiveAndKeepTheirCase) {
    reg::SetValue("HKLM\\Software\\Vendor\\Modem", "Speed", Value::Dword(1));
    // Reaches the key and value made by the line above, so the data becomes 2 while the names keep
    // the case of the first write, as the SubKeys and ValueNames checks show.
    reg::SetValue("hkey_local_machine\\SOFTWARE\\vendor\\MODEM", "SPEED", Value::Dword(2));
    EXPECT_EQ(reg::GetValue("HKEY_LOCAL_MACHINE\\software\\VENDOR\\modem", "speed")->AsDword(), 2u);
    // The leading backslash is dropped and Registry\Machine is taken as HKEY_LOCAL_MACHINE.
    EXPECT_EQ(reg::GetValue("\\Registry\\Machine\\Software\\Vendor\\Modem", "Speed")->AsDword(), 2u);
    EXPECT_EQ(reg::SubKeys("HKLM\\SOFTWARE"), std::vector<std::string>{"Vendor"});
    EXPECT_EQ(reg::ValueNames("HKLM\\Software\\Vendor\\Modem"), std::vector<std::string>{"Speed"});
    EXPECT_TRUE(reg::KeyExists("HKLM\\software\\vendor\\"));
    // A root exists even when nothing was ever stored under it.
    EXPECT_TRUE(reg::KeyExists("HKLM"));
}

TEST_F(Registry, DeletionRemovesValuesAndWholeSubtrees) {
    reg::SetValue("HKLM\\A\\B\\C", "v", Value::Dword(1));
    reg::SetValue("HKLM\\A", "", Value::String(u"default"));
    EXPECT_TRUE(reg::DeleteValue("HKLM\\a", ""));
    // The first call already removed the default value, so this one has nothing to erase and says
    // so.
    EXPECT_FALSE(reg::DeleteValue("HKLM\\a", ""));
    EXPECT_FALSE(reg::DeleteValue("HKLM\\nowhere", "v"));
    // C goes together with its parent, while A, which is above the deleted key, stays.
    reg::DeleteKey("HKLM\\a\\b");
    EXPECT_FALSE(reg::KeyExists("HKLM\\A\\B\\C"));
    EXPECT_FALSE(reg::KeyExists("HKLM\\A\\B"));
    EXPECT_TRUE(reg::KeyExists("HKLM\\A"));
    // A key can exist without values, which is why KeyExists and ValueNames are checked
    // separately.
    reg::CreateKey("HKLM\\Empty");
    EXPECT_TRUE(reg::KeyExists("HKLM\\Empty"));
    EXPECT_TRUE(reg::ValueNames("HKLM\\Empty").empty());
}

TEST_F(Registry, UnknownRootIsTracedAndChangesNothing) {
    std::vector<std::string> warnings;
    // The callback writes to the local vector by reference, so it has to be unsubscribed before
    // the test returns.
    const int token = plat::trace::Subscribe([&](const plat::trace::Line& l) {
        if (l.provider == "registry") warnings.push_back(l.text);
    });
    reg::SetValue("HKXX\\Foo", "v", Value::Dword(1));
    // An empty path has no names at all and is rejected like an unknown root.
    reg::SetValue("", "v", Value::Dword(1));
    EXPECT_FALSE(reg::KeyExists("HKXX\\Foo"));
    EXPECT_EQ(reg::GetValue("HKXX\\Foo", "v"), std::nullopt);
    plat::trace::Unsubscribe(token);
    // The two writes must each warn; the reads do as well, so the count may be higher. Asserting
    // stops the test before warnings[0] could be read from an empty vector.
    ASSERT_GE(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("HKXX"), std::string::npos) << warnings[0];
}

TEST_F(Registry, WellKnownKeysSitUnderCurrentControlSet) {
    // The instance path has backslashes of its own, which must pass unchanged into the built path.
    const std::string instance = "PCI\\VEN_1234&DEV_5678\\4&1";
    EXPECT_EQ(reg::HardwareKeyPath(instance),
              "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" + instance + "\\Device Parameters");
    EXPECT_EQ(reg::ParametersKeyPath("Mdm"),
              "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Mdm\\Parameters");
    EXPECT_EQ(reg::SoftwareKeyPath(instance),
              "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\" + instance);
}

// Each thread writes under its own key, so it must read back exactly the number it just stored.
// The keys share a parent, so SubKeys lists a map that other threads may be adding to, which works
// only if the store locks correctly.
TEST_F(Registry, ConcurrentWritersAndReaders) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            const std::string key = "HKLM\\Load\\T" + std::to_string(t);
            for (std::uint32_t i = 0; i < 200; ++i) {
                reg::SetValue(key, "n", Value::Dword(i));
                EXPECT_EQ(reg::GetValue(key, "n")->AsDword(), i);
                reg::SubKeys("HKLM\\Load");
            }
        });
    // All threads must finish before the count, which expects T0 to T3, and before the fixture
    // clears the tree.
    for (auto& t : threads) t.join();
    EXPECT_EQ(reg::SubKeys("HKLM\\Load").size(), 4u);
}

}  // namespace
