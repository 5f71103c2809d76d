// Providers and trace sessions: a session's level and keyword masks decide
// which events it keeps; the enable callback hears every enable, disable and
// capture-state request, also those made before the provider registered.
#include <plat/etw.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr GUID kProvider = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

// Both vectors grow together, so entry i of each describes the same callback.
struct Heard {
    std::vector<ULONG> codes;
    std::vector<UCHAR> levels;
};

void OnEnable(LPCGUID source, ULONG code, UCHAR level, ULONGLONG, ULONGLONG, PEVENT_FILTER_DESCRIPTOR, PVOID context) {
    EXPECT_EQ(std::memcmp(source, &kProvider, sizeof(GUID)), 0);
    auto* heard = static_cast<Heard*>(context);
    heard->codes.push_back(code);
    heard->levels.push_back(level);
}

// Writes one event in two pieces, the 4-byte value and the tag, to show that pieces are joined in
// order.
NTSTATUS WriteOne(REGHANDLE handle, UCHAR level, ULONGLONG keyword, ULONG value) {
    const EVENT_DESCRIPTOR descriptor{7, 0, 0x10, level, 0, 7, keyword};
    EVENT_DATA_DESCRIPTOR data[2];
    const char tag[] = "ab";
    EventDataDescCreate(&data[0], &value, sizeof(value));
    // sizeof counts the terminating null, so this piece is 3 bytes long.
    EventDataDescCreate(&data[1], tag, sizeof(tag));
    return EtwWrite(handle, &descriptor, nullptr, 2, data);
}

TEST(Etw, SessionKeepsTheEventsItsLevelAndKeywordsAccept) {
    // The session's settings, the event sent to it, and whether the session should keep that
    // event.
    struct Case {
        UCHAR sessionLevel;
        ULONGLONG any, all;
        UCHAR eventLevel;
        ULONGLONG keyword;
        bool kept;
    };
    // The first three cases vary the level, where session level 0 sets no limit. The next three
    // vary the masks: 0x1 misses matchAny 0x2, meets 0x3, and falls short of matchAll 0x3. The
    // seventh has a high bit that the masks ignore. The last two use keyword 0, which skips the
    // masks, so only level 4 against 1 rejects the first of them.
    const Case cases[] = {
        {4, 0, 0, 4, 0x1, true},        {3, 0, 0, 4, 0x1, false},      {0, 0, 0, 5, 0x1, true},
        {5, 0x2, 0, 4, 0x1, false},     {5, 0x3, 0, 4, 0x1, true},     {5, 0, 0x3, 4, 0x1, false},
        {5, 0x1, 0x1, 4, 0x8000000000000001, true}, {1, 0x2, 0x2, 4, 0, false}, {5, 0x2, 0x2, 4, 0, true},
    };
    REGHANDLE handle = 0;
    // A null callback is allowed; this test needs only the writing side, and one registration
    // serves the whole table.
    ASSERT_EQ(EtwRegister(&kProvider, nullptr, nullptr, &handle), STATUS_SUCCESS);
    for (const Case& c : cases) {
        // A new session for each case starts with no events, and its destructor disables the
        // provider before the next case.
        plat::etw::TraceSession session;
        session.Enable(kProvider, c.sessionLevel, c.any, c.all);
        EXPECT_EQ(WriteOne(handle, c.eventLevel, c.keyword, 42), STATUS_SUCCESS);
        const auto events = session.Events();
        ASSERT_EQ(events.size(), c.kept ? 1u : 0u) << int(c.sessionLevel) << " " << c.any << " " << c.all;
        if (c.kept) {
            EXPECT_EQ(events[0].descriptor.Id, 7);
            // 42 as a little-endian ULONG, then the tag with its null.
            const std::vector<std::uint8_t> payload = {42, 0, 0, 0, 'a', 'b', 0};
            EXPECT_EQ(events[0].payload, payload);
        }
    }
    EXPECT_EQ(EtwUnregister(handle), STATUS_SUCCESS);
    EXPECT_EQ(WriteOne(handle, 4, 1, 1), STATUS_INVALID_HANDLE);
    EXPECT_EQ(EtwUnregister(handle), STATUS_INVALID_HANDLE);
}

TEST(Etw, EnableCallbackHearsEnableCaptureAndDisableEvenBeforeRegistration) {
    Heard heard;
    plat::etw::TraceSession session;
    plat::etw::TraceSession other;
    // Enabled before the provider exists, so the callback's first call comes from EtwRegister.
    session.Enable(kProvider, 5, 1, 0);
    // Counted first, so that the checks do not depend on other registrations.
    const std::size_t before = plat::etw::RegisteredProviders();
    REGHANDLE handle = 0;
    ASSERT_EQ(EtwRegister(&kProvider, OnEnable, &heard, &handle), STATUS_SUCCESS);
    EXPECT_EQ(plat::etw::RegisteredProviders(), before + 1);
    other.CaptureState(kProvider);  // not enabled there: nothing
    session.CaptureState(kProvider);
    // Enabling again replaces the settings and is reported as a second enable, with no disable in
    // between.
    session.Enable(kProvider, 3, 1, 0);
    session.Disable(kProvider);
    session.Disable(kProvider);  // twice: told once
    EXPECT_EQ(heard.codes, (std::vector<ULONG>{EVENT_CONTROL_CODE_ENABLE_PROVIDER, EVENT_CONTROL_CODE_CAPTURE_STATE,
                                               EVENT_CONTROL_CODE_ENABLE_PROVIDER,
                                               EVENT_CONTROL_CODE_DISABLE_PROVIDER}));
    // 5 at registration, 5 again because the capture request passes the stored settings, 3 from
    // the second enable, and 0 because a disable passes zeroed settings.
    EXPECT_EQ(heard.levels, (std::vector<UCHAR>{5, 5, 3, 0}));
    // The provider is still registered, so the write succeeds although no session takes the event.
    EXPECT_EQ(WriteOne(handle, 4, 1, 1), STATUS_SUCCESS);
    EXPECT_TRUE(session.Events().empty());
    EXPECT_EQ(EtwUnregister(handle), STATUS_SUCCESS);
    EXPECT_EQ(plat::etw::RegisteredProviders(), before);
}

}  // namespace
