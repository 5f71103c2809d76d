// Registry access through a started GNSS device: the driver's part of the
// hardware key, subkeys, truncation, and the client table's size from the
// driver key.
#include "gnss_rig.h"
#include "registry.h"

namespace gnss_test {
namespace {

// The string is borrowed, not copied: Buffer points at the literal itself, so the result may be
// read or passed on but not written through or freed.
UNICODE_STRING Text(const char16_t* s) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, s);
    return u;
}

class GnssRegistryTest : public GnssRig {
protected:
    void SetUp() override {
        GnssRig::SetUp();
        // Only the service comes up here. Each test calls Start itself, because the tuning and
        // driver values it checks have to be in place first.
        ServiceUp();
    }
};

TEST_F(GnssRegistryTest, QueryAssignRemoveOnTheDriversPartOfTheHardwareKey) {
    UNICODE_STRING name = Text(u"Counter");
    WCHAR buffer[8];
    // Length starts at 0 and the maximum is 16 bytes, room for eight characters.
    UNICODE_STRING value{0, sizeof buffer, buffer};
    EXPECT_EQ(GpsRegistryAccess(GPS_REG_QUERY, nullptr, &name, &value, FALSE), STATUS_INTERNAL_ERROR);  // no device

    SetTuning("IsDBTSupported", u"0");
    // 100 characters are 200 bytes, far above the 16 that the query's buffer holds.
    SetTuning("Long", std::u16string(100, u'7'));
    SetTuning("GC", u"0x2", "veskpremiumconf");
    Start();
    ASSERT_TRUE(WaitDevState(GpsDevReady));
    UNICODE_STRING written = Text(u"42");
    // The same assignment runs twice and differs only in the last argument: FALSE is refused, TRUE
    // writes the value.
    EXPECT_EQ(GpsRegistryAccess(GPS_REG_ASSIGN, nullptr, &name, &written, FALSE), GPS_STATUS_REGISTRY_IO_FAILED);
    EXPECT_EQ(GpsRegistryAccess(GPS_REG_ASSIGN, nullptr, &name, &written, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(GpsRegistryAccess(GPS_REG_QUERY, nullptr, &name, &value, FALSE), STATUS_SUCCESS);
    // Length counts bytes, so 4 / 2 gives the two characters of "42".
    EXPECT_EQ(std::u16string(value.Buffer, value.Length / 2), u"42");
    EXPECT_EQ(GpsReadRegistryNumber(nullptr, u"Counter", 7), 42u);
    EXPECT_EQ(GpsRegistryAccess(GPS_REG_REMOVE, nullptr, &name, nullptr, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(GpsRegistryAccess(GPS_REG_QUERY, nullptr, &name, &value, FALSE), GPS_STATUS_REGISTRY_IO_FAILED);
    EXPECT_EQ(GpsRegistryAccess(0x1234, nullptr, &name, &value, TRUE), GPS_STATUS_REGISTRY_IO_FAILED);

    UNICODE_STRING longName = Text(u"Long");
    EXPECT_EQ(GpsRegistryAccess(GPS_REG_QUERY, nullptr, &longName, &value, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(value.Length, sizeof buffer);  // cut to the caller's string

    UNICODE_STRING missing = Text(u"nosuchkey");
    UNICODE_STRING gc = Text(u"GC");
    // A missing subkey has a status of its own, distinct from the one a missing value gives above.
    EXPECT_EQ(GpsRegistryAccess(GPS_REG_QUERY, &missing, &gc, &value, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    // Each default differs from the stored value, so a match shows where the number came from.
    // IsDBTSupported is stored as 0 with a default of 1: a stored zero must not be taken for a
    // missing value.
    const struct {
        const char16_t* subKey;
        const char16_t* name;
        ULONG def;
        ULONG read;
    } numbers[] = {
        {u"veskpremiumconf", u"GC", 1, 2}, {u"nosuchkey", u"GC", 1, 1}, {nullptr, u"IsDBTSupported", 1, 0},
        {nullptr, u"Missing", 195, 195},
    };
    for (const auto& n : numbers) EXPECT_EQ(GpsReadRegistryNumber(n.subKey, n.name, n.def), n.read);
}

TEST_F(GnssRegistryTest, NumbersAreBaseZeroWithTheDefaultForAnythingElse) {
    const struct {
        const char16_t* text;
        ULONG value;
    } cases[] = {{u"0x0F", 15}, {u"0o17", 15}, {u"0b1111", 15}, {u"15", 15}, {u"abc", 99}, {u"", 99}};
    Start();
    ASSERT_TRUE(WaitDevState(GpsDevReady));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The text is replaced while the device runs, and the read that follows must see the new
        // one.
        SetTuning("Number", c.text);
        EXPECT_EQ(GpsReadRegistryNumber(nullptr, u"Number", 99), c.value);
    }
}

// MAXCONNECTCNT sizes the table: 1 admits one handle at a time, 0 fails the
// device, and a count whose table would wrap falls back to 256.
TEST_F(GnssRegistryTest, MaxConnectCountSizesTheClientTable) {
    SetDriverDword("MAXCONNECTCNT", 1);
    Start();
    ASSERT_TRUE(WaitDevState(GpsDevReady));
    HANDLE first = Open();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // The one slot is held by the first handle. Closing that handle has to free it, which the next
    // Open proves.
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    CloseHandle(first);
    HANDLE again = Open();
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
    Shutdown();

    SetDriverDword("MAXCONNECTCNT", 0);
    Start();
    EXPECT_FALSE(plat::pnp::IsStarted(node));
    Shutdown();

    // With a 16-byte entry, for example, 0x10000001 * 16 is 0x100000010, of which 32 bits keep
    // only 0x10.
    SetDriverDword("MAXCONNECTCNT", 0x10000001);
    Start();
    ASSERT_TRUE(WaitDevState(GpsDevReady));
    EXPECT_EQ(GpsMaxConnectCount, 256u);
    std::vector<HANDLE> handles;
    // All three are opened before one is closed, so they need three slots at once.
    for (int i = 0; i < 3; ++i) handles.push_back(Open());
    for (HANDLE h : handles) {
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    }
}

}  // namespace
}  // namespace gnss_test
