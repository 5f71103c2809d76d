// The framework's registry functions over the machine's registry: the
// device's hardware and software keys, the driver's Parameters key, typed
// queries and their size and type errors.
#include "framework_fixture.h"

#include <plat/registry.h>

namespace {

namespace reg = plat::registry;

class RegistryTest : public FrameworkTest {
protected:
    // The result only points at the characters, with no copy made, so the argument has to outlive
    // it. String literals do.
    static UNICODE_STRING Name(PCWSTR name) {
        UNICODE_STRING s;
        RtlInitUnicodeString(&s, name);
        return s;
    }
};

TEST_F(RegistryTest, KeysOpenWhereThePnpManagerKeepsThem) {
    Start();
    struct Case {
        ULONG type;
        std::string path;
    };
    const Case cases[] = {
        {PLUGPLAY_REGKEY_DEVICE, reg::HardwareKeyPath("ROOT\\FXTEST\\0")},
        {PLUGPLAY_REGKEY_DRIVER, reg::SoftwareKeyPath("ROOT\\FXTEST\\0")},
        {PLUGPLAY_REGKEY_DEVICE | WDF_REGKEY_DEVICE_SUBKEY, reg::HardwareKeyPath("ROOT\\FXTEST\\0") + "\\fxtest"},
    };
    // Each case writes through the framework and reads back through the platform's registry at the
    // expected path. The value written is the case's own type, which differs in each row, so a
    // value left by another row cannot satisfy the check.
    for (const Case& c : cases) {
        WDFKEY key;
        ASSERT_EQ(WdfDeviceOpenRegistryKey(Device(), c.type, KEY_ALL_ACCESS, WDF_NO_OBJECT_ATTRIBUTES, &key), STATUS_SUCCESS);
        UNICODE_STRING name = Name(u"Probe");
        EXPECT_EQ(WdfRegistryAssignULong(key, &name, c.type), STATUS_SUCCESS);
        EXPECT_EQ(reg::GetValue(c.path, "Probe"), reg::Value::Dword(c.type)) << c.path;
        WdfRegistryClose(key);
    }
    WDFKEY parameters;
    ASSERT_EQ(WdfDriverOpenParametersRegistryKey(WdfGetDriver(), KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &parameters),
              STATUS_SUCCESS);
    EXPECT_TRUE(reg::KeyExists(reg::ParametersKeyPath("fxtest")));
    WdfRegistryClose(parameters);
}

TEST_F(RegistryTest, QueriesCheckTypeAndSize) {
    Start();
    std::string path = reg::HardwareKeyPath("ROOT\\FXTEST\\0");
    // Written straight to the platform's registry, so that the framework's queries are tested
    // apart from its own assign functions.
    reg::SetValue(path, "Count", reg::Value::Dword(42));
    reg::SetValue(path, "Name", reg::Value::String(u"modem"));
    reg::SetValue(path, "List", reg::Value::MultiString({u"a", u"bc"}));
    WDFKEY key;
    ASSERT_EQ(WdfDeviceOpenRegistryKey(Device(), PLUGPLAY_REGKEY_DEVICE, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key),
              STATUS_SUCCESS);
    UNICODE_STRING count = Name(u"Count"), text = Name(u"Name"), list = Name(u"List"), none = Name(u"None");

    ULONG value = 0;
    EXPECT_EQ(WdfRegistryQueryULong(key, &count, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(WdfRegistryQueryULong(key, &text, &value), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(WdfRegistryQueryULong(key, &none, &value), STATUS_OBJECT_NAME_NOT_FOUND);

    ULONG length = 0, type = 0;
    // Four bytes, while "modem" with its terminator takes 12. The query fails but still reports
    // the full length and the type, which lets a caller allocate and try again.
    WCHAR small[2];
    EXPECT_EQ(WdfRegistryQueryValue(key, &text, sizeof(small), small, &length, &type), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(length, sizeof(u"modem"));
    EXPECT_EQ(type, static_cast<ULONG>(REG_SZ));

    WCHAR buffer[16];
    // Length 0, MaximumLength 32 bytes. The query sets Length in bytes, so it is halved to count
    // characters.
    UNICODE_STRING out{0, sizeof(buffer), buffer};
    USHORT bytes = 0;
    EXPECT_EQ(WdfRegistryQueryUnicodeString(key, &text, &bytes, &out), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(out.Buffer, out.Length / 2), u"modem");
    UNICODE_STRING tiny{0, 4, buffer};
    EXPECT_EQ(WdfRegistryQueryUnicodeString(key, &text, &bytes, &tiny), STATUS_BUFFER_OVERFLOW);
    // Five characters of two bytes each: this length leaves out the terminator, while the raw
    // query above counted it and gave 12.
    EXPECT_EQ(bytes, 10);

    WDFSTRING string;
    ASSERT_EQ(WdfStringCreate(nullptr, WDF_NO_OBJECT_ATTRIBUTES, &string), STATUS_SUCCESS);
    EXPECT_EQ(WdfRegistryQueryString(key, &text, string), STATUS_SUCCESS);
    UNICODE_STRING view;
    WdfStringGetUnicodeString(string, &view);
    EXPECT_EQ(std::u16string(view.Buffer, view.Length / 2), u"modem");

    WDFCOLLECTION strings;
    ASSERT_EQ(WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &strings), STATUS_SUCCESS);
    EXPECT_EQ(WdfRegistryQueryMultiString(key, &list, WDF_NO_OBJECT_ATTRIBUTES, strings), STATUS_SUCCESS);
    // Checked with ASSERT because the last item is used next; it must be the second string of the
    // list, "bc".
    ASSERT_EQ(WdfCollectionGetCount(strings), 2u);
    WdfStringGetUnicodeString(static_cast<WDFSTRING>(WdfCollectionGetLastItem(strings)), &view);
    EXPECT_EQ(std::u16string(view.Buffer, view.Length / 2), u"bc");

    EXPECT_EQ(WdfRegistryRemoveValue(key, &count), STATUS_SUCCESS);
    // The first removal really took the value away, so a second finds no such name.
    EXPECT_EQ(WdfRegistryRemoveValue(key, &count), STATUS_OBJECT_NAME_NOT_FOUND);
    WdfObjectDelete(strings);
    WdfObjectDelete(string);
    WdfRegistryClose(key);
}

TEST_F(RegistryTest, HardwareIdPropertyIsAMultiString) {
    Start();
    ULONG length = 0;
    // A null buffer of size 0 asks only for the length needed.
    EXPECT_EQ(WdfDeviceQueryProperty(Device(), DevicePropertyHardwareID, 0, nullptr, &length), STATUS_BUFFER_TOO_SMALL);
    // 11 characters and a terminator make 24 bytes; the extra WCHAR, the empty string that ends a
    // multi-string, brings it to 26.
    EXPECT_EQ(length, sizeof(u"ROOT\\FXTEST") + sizeof(WCHAR));
    WDFMEMORY memory;
    ASSERT_EQ(WdfDeviceAllocAndQueryProperty(Device(), DevicePropertyHardwareID, NonPagedPoolNx,
                                             WDF_NO_OBJECT_ATTRIBUTES, &memory),
              STATUS_SUCCESS);
    size_t size = 0;
    auto* ids = static_cast<PCWSTR>(WdfMemoryGetBuffer(memory, &size));
    // The explicit count of 13 takes in both closing nulls; without it the string would be built
    // only up to the first one.
    EXPECT_EQ(std::u16string(ids, size / 2), std::u16string(u"ROOT\\FXTEST\0\0", 13));
}

}  // namespace
