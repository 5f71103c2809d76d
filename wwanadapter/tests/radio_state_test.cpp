// The radio-state event: a host RADIO_STATE SET on its way to the modem
// writes the requested state to a trace session that enabled the driver's
// provider at level 4 or above; capture state writes the fixed event; the
// provider goes with the last device.
#include "MbimRadioState.h"
#include "znet_test_support.h"

#include <plat/etw.h>

namespace znettest {
namespace {

using RadioStateTest = NetAdapterTest;

// Only bits 63 and 0 are set. The any-masks used below either share bit 0 (0x1) or share nothing
// (0x2).
constexpr ULONGLONG kKeyword = 0x8000000000000001;

// The information is passed on as raw bytes, so a test can also build a SET without a state: four
// bytes make a 52-byte message with the state at offset 48, an empty list makes one of 48 bytes.
Bytes RadioSet(std::uint32_t transactionId, Bytes information) {
    return CommandMessage(sim::mbim::kBasicConnect, MBIM_CID_RADIO_STATE, MBIM_COMMAND_TYPE_SET, transactionId,
                          information);
}

// Events keep the session's order, so a comparison with the result checks the number and the
// sequence of writes as well as their content.
std::vector<Bytes> Payloads(const plat::etw::TraceSession& session, USHORT id) {
    std::vector<Bytes> payloads;
    for (const auto& event : session.Events())
        if (event.descriptor.Id == id) payloads.push_back(event.payload);
    return payloads;
}

// Five commands go out but two events are expected, so the three that must stay silent are checked
// by the exact payload list.
TEST_F(RadioStateTest, EachHostRadioSetWritesItsStateAndNothingElseDoes) {
    plat::etw::TraceSession session;
    session.Enable(ZNET_RADIO_ETW_PROVIDER, 4, kKeyword, 0);
    Start();
    ASSERT_EQ(Open(1), 0u);
    const std::size_t written = HostMessages().size();
    ASSERT_EQ(Send(RadioSet(2, {0, 0, 0, 0})), STATUS_SUCCESS);
    ASSERT_EQ(Send(RadioSet(3, {1, 0, 0, 0})), STATUS_SUCCESS);
    ASSERT_EQ(Send(CommandMessage(sim::mbim::kBasicConnect, MBIM_CID_RADIO_STATE, MBIM_COMMAND_TYPE_QUERY, 4)),
              STATUS_SUCCESS);
    // The type and CID are right but no state follows the fixed part, so there is nothing to
    // report.
    ASSERT_EQ(Send(RadioSet(5, {})), STATUS_SUCCESS);
    // This has the same CID number and SET type under another service, which shows that the
    // service takes part in the match.
    ASSERT_EQ(Send(CommandMessage(sim::mbim::kSms, MBIM_CID_RADIO_STATE, MBIM_COMMAND_TYPE_SET, 6, {0, 0, 0, 0})),
              STATUS_SUCCESS);
    ASSERT_TRUE(WaitRecords(written + 5));
    // A requested state of 0 gives the words 1, 0 after the leading one, and a requested state of
    // 1 gives 0, 1. Their order also follows the order of sending.
    EXPECT_EQ(Payloads(session, ZNET_EVENT_RADIO_STATE.Id),
              (std::vector<Bytes>{Words({9005, 1, 0}), Words({9005, 0, 1})}));
    for (const auto& event : session.Events()) {
        EXPECT_EQ(event.descriptor.Channel, 0x10);
        EXPECT_EQ(event.descriptor.Keyword, kKeyword);
    }
}

// The driver's own filter: below level 4 it writes nothing, at 0 (every
// level) and above it writes; capture state only while enabled.
TEST(RadioStateEvents, SessionLevelsAndCaptureState) {
    struct Case {
        UCHAR level;
        ULONGLONG any;
        std::size_t events;
    };
    // Two events means one from the radio SET and one from the capture request. Level 5 with mask
    // 0x2 gives none because the mask shares no bit with the event keyword, while level 4 with 0x1
    // passes through bit 0 alone.
    const Case cases[] = {{3, kKeyword, 0}, {0, kKeyword, 2}, {5, kKeyword, 2}, {5, 0x2, 0}, {4, 0x1, 2}};
    const Bytes set = RadioSet(1, {0, 0, 0, 0});
    ASSERT_EQ(MbimEtwRegister(), STATUS_SUCCESS);
    for (const Case& c : cases) {
        plat::etw::TraceSession session;
        session.Enable(ZNET_RADIO_ETW_PROVIDER, c.level, c.any, 0);
        MbimReportRadioState(set.data(), static_cast<ULONG>(set.size()));
        session.CaptureState(ZNET_RADIO_ETW_PROVIDER);
        EXPECT_EQ(session.Events().size(), c.events) << int(c.level);
        if (c.events == 0) continue;
        // The expected payload is one word, the name as UTF-16 with its terminator, then the words
        // 0 and 1. The name takes 17 * 2 + 2 = 36 bytes, so the last two words start at offsets 40
        // and 44 with no padding needed.
        Bytes capture = Words({9005});
        for (char c16 : std::string("MODEM_RADIO_STATE")) capture.insert(capture.end(), {std::uint8_t(c16), 0});
        capture.insert(capture.end(), {0, 0});
        Put32(capture, capture.size(), 0);
        Put32(capture, capture.size(), 1);
        EXPECT_EQ(Payloads(session, ZNET_EVENT_RADIO_CAPTURE_STATE.Id), std::vector<Bytes>{capture});
        // Once the provider is disabled the same report must add nothing, so the count stays at
        // the two events already collected.
        session.Disable(ZNET_RADIO_ETW_PROVIDER);
        MbimReportRadioState(set.data(), static_cast<ULONG>(set.size()));
        EXPECT_EQ(session.Events().size(), c.events);
    }
    // Short or absent messages are only traced.
    MbimReportRadioState(nullptr, 0);
    // The first 48 bytes are the fixed part of the command; the state would start right after
    // them.
    MbimReportRadioState(set.data(), 48);
    MbimEtwUnregister();
}

// Registration is counted: two calls add one provider, and the first unregister must leave it able
// to write, which the single event in between proves. The provider count is compared with its
// value at the start, so providers registered elsewhere do not matter.
TEST(RadioStateEvents, TheProviderGoesWithTheLastDevice) {
    const std::size_t before = plat::etw::RegisteredProviders();
    ASSERT_EQ(MbimEtwRegister(), STATUS_SUCCESS);
    ASSERT_EQ(MbimEtwRegister(), STATUS_SUCCESS);
    EXPECT_EQ(plat::etw::RegisteredProviders(), before + 1);
    MbimEtwUnregister();
    plat::etw::TraceSession session;
    session.Enable(ZNET_RADIO_ETW_PROVIDER, 4, kKeyword, 0);
    const Bytes set = RadioSet(1, {1, 0, 0, 0});
    MbimReportRadioState(set.data(), static_cast<ULONG>(set.size()));
    EXPECT_EQ(session.Events().size(), 1u);
    MbimEtwUnregister();
    EXPECT_EQ(plat::etw::RegisteredProviders(), before);
}

}  // namespace
}  // namespace znettest
