// The safe string routines a user-mode driver formats its reports with, and
// IP Helper's interface table over the machine's interfaces.
#include <plat/network.h>
#include <win32/iphlpapi.h>
#include <win32/strsafe.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Every size passed here counts characters including the terminator, and each failing call with a
// usable size still leaves a terminated string, so the test can compare the truncated text as well
// as the result.
TEST(SafeStrings, FormatAndCopyFailWhenTheTerminatorHasNoRoom) {
    char out[24];
    // %S in the narrow formatter takes a UTF-16 string, so one format mixes both widths. The
    // result is 17 characters plus the terminator, which fits in 24.
    EXPECT_EQ(StringCchPrintfA(out, sizeof out, "%s%S.%lu", "Windows", u"22631", ULONG{2861}), S_OK);
    EXPECT_STREQ(out, "Windows22631.2861");
    // The precision pads to two hex digits: 0xA becomes "0A". Five characters and the terminator
    // fit in 8.
    EXPECT_EQ(StringCchPrintfA(out, 8, "%.2X-%.2X", 0xA, 0xBC), S_OK);
    EXPECT_STREQ(out, "0A-BC");

    // "abcd" needs exactly 5. "abcde" needs 6, so with 5 it fails but keeps four characters and
    // the terminator.
    const struct {
        const char* text;
        size_t cch;
        HRESULT expected;
        const char* kept;
    } copies[] = {
        {"abcd", 5, S_OK, "abcd"},
        {"abcde", 5, STRSAFE_E_INSUFFICIENT_BUFFER, "abcd"},
        {"", 1, S_OK, ""},
    };
    for (const auto& c : copies) {
        EXPECT_EQ(StringCchCopyA(out, c.cch, c.text), c.expected) << c.text;
        EXPECT_STREQ(out, c.kept);
    }
    EXPECT_EQ(StringCchPrintfA(out, 4, "%S", u"abcd"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(out, "abc");
    // A size of 0 leaves no room even for a terminator, so this is a bad argument and not a
    // truncation.
    EXPECT_EQ(StringCchCopyA(out, 0, "a"), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(StringCchCopyA(nullptr, 4, "a"), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(static_cast<DWORD>(STRSAFE_E_INSUFFICIENT_BUFFER), 0x8007007Au);
}

// The interface list is process-wide state, so TearDown empties it to keep these two entries out
// of later tests.
class InterfaceTable : public ::testing::Test {
protected:
    void SetUp() override {
        plat::network::SetInterfaces({
            {.index = 3, .ifType = 6, .physicalMedium = 14, .physicalAddress = {0, 1, 2, 3, 4, 5}, .description = u"wired"},
            {.index = 7, .ifType = 71, .physicalMedium = 9, .physicalAddress = {0xA, 0xB, 0xC, 0xD, 0xE, 0xF}},
        });
    }
    void TearDown() override { plat::network::SetInterfaces({}); }
};

TEST_F(InterfaceTable, ListsEveryInterfaceInOrderAndReadsOneByLuidOrIndex) {
    PMIB_IF_TABLE2 table = nullptr;
    ASSERT_EQ(GetIfTable2(&table), DWORD{NO_ERROR});
    ASSERT_EQ(table->NumEntries, 2u);
    EXPECT_EQ(table->Table[0].InterfaceLuid.Info.IfType, 6u);
    EXPECT_EQ(std::u16string(table->Table[0].Description), u"wired");
    const MIB_IF_ROW2& wifi = table->Table[1];
    EXPECT_EQ(wifi.InterfaceLuid.Info.IfType, IF_TYPE_IEEE80211);
    EXPECT_EQ(wifi.InterfaceLuid.Info.NetLuidIndex, 7u);
    EXPECT_EQ(wifi.PhysicalAddressLength, 6u);
    EXPECT_EQ(wifi.PhysicalAddress[5], 0xF);

    // GetIfEntry2 reads its key from the row it fills. The LUID is copied out here because `wifi`
    // refers into the table, which must not be used after FreeMibTable.
    MIB_IF_ROW2 row{};
    row.InterfaceLuid = wifi.InterfaceLuid;
    ASSERT_EQ(GetIfEntry2(&row), DWORD{NO_ERROR});
    EXPECT_EQ(row.PhysicalMediumType, NdisPhysicalMediumNative802_11);
    EXPECT_EQ(row.InterfaceIndex, 7u);
    FreeMibTable(table);

    MIB_IF_ROW2 byIndex{};
    // With the LUID left at zero, the index alone picks the row.
    byIndex.InterfaceIndex = 3;
    ASSERT_EQ(GetIfEntry2(&byIndex), DWORD{NO_ERROR});
    EXPECT_EQ(byIndex.Type, IF_TYPE_ETHERNET_CSMACD);

    MIB_IF_ROW2 missing{};
    missing.InterfaceIndex = 99;
    EXPECT_EQ(GetIfEntry2(&missing), DWORD{ERROR_FILE_NOT_FOUND});
    // Neither key is set, which is a bad argument, unlike index 99 above, which is a valid key
    // with no match.
    MIB_IF_ROW2 unnamed{};
    EXPECT_EQ(GetIfEntry2(&unnamed), DWORD{ERROR_INVALID_PARAMETER});
    EXPECT_EQ(GetIfTable2(nullptr), DWORD{ERROR_INVALID_PARAMETER});
}

TEST_F(InterfaceTable, AnEmptyMachineGivesAnEmptyTable) {
    plat::network::SetInterfaces({});
    PMIB_IF_TABLE2 table = nullptr;
    ASSERT_EQ(GetIfTable2(&table), DWORD{NO_ERROR});
    // No interfaces still counts as success: the call hands back a table with zero entries, which
    // must be freed like any other.
    EXPECT_EQ(table->NumEntries, 0u);
    FreeMibTable(table);
}

}  // namespace
