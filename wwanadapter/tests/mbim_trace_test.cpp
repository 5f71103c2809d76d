// The decoded line and the dump every MBIM message leaves in the trace.
#include "MbimTrace.h"
#include "ZNetTrace.h"
#include "znet_test_support.h"

namespace znettest {
namespace {

// Hands hand-built MBIM messages straight to MbimTraceMessage and MbimHexDump, with no simulated
// modem, and checks the text they leave in the trace. The fixture turns tracing on before each
// test and off after it, because the text is read back through DriverLines captures. One test
// covers decoding, including messages too short to decode; the other covers the dump's digits and
// its size limit.
class MbimTraceTest : public ::testing::Test {
protected:
    void SetUp() override { WPP_INIT_TRACING_NAMED("wwanadapter", ZNetTraceControlGuids, 3, TRUE); }
    void TearDown() override { WPP_CLEANUP_NAMED(); }
    DriverLines lines_;
};

// Sixteen different bytes, so a swapped or skipped byte would show in the printed UUID, which is
// expected in stored order.
Bytes Unknown() { return {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}; }
std::array<std::uint8_t, 16> UnknownUuid() {
    std::array<std::uint8_t, 16> uuid;
    const Bytes bytes = Unknown();
    std::copy(bytes.begin(), bytes.end(), uuid.begin());
    return uuid;
}

TEST_F(MbimTraceTest, EachMessageGetsItsDecodedLine) {
    struct Case {
        const char* what;
        Bytes message;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    Bytes commandDone = CommandMessage(UnknownUuid(), 1, MBIM_COMMAND_TYPE_QUERY, 0x33);
    // Only the type word changes. Offset 40, the command type in a COMMAND, is Status in a
    // COMMAND_DONE, so the query's 0 is what reads as "Status 0".
    Put32(commandDone, 0, MBIM_COMMAND_DONE);
    // The expected -1 is the first byte, 0xFF, taken as signed; all four bytes read as one
    // little-endian number would give 255.
    Bytes idleHint = CommandMessage(sim::mbim::kBasicConnect, MBIM_CID_NETWORK_IDLE_HINT, MBIM_COMMAND_TYPE_SET, 9,
                                    Bytes{0xFF, 0, 0, 0});
    // The last two cases are each one byte short: 11 of the 12-byte MBIM header, and 15 of a
    // 16-byte OPEN.
    const Case cases[] = {
        {"OPEN_DONE", Words({MBIM_OPEN_DONE, 16, 0x22, 0}),
         {"MBIM OPEN_DONE TransactionId 0x22 MessageLength 16 Status 0 (16 bytes)"}, {}},
        {"unknown service", commandDone,
         {"MBIM COMMAND_DONE NO_MATCHING_GUID_SERVICE_FOUND TransactionId 0x33", "CID (no name) (1) Status 0",
          "unknown service 01020304-0506-0708-090a-0b0c0d0e0f10"},
         {}},
        {"SMS CID 3", CommandMessage(sim::mbim::kSms, 3, MBIM_COMMAND_TYPE_SET, 4),
         {"MBIM COMMAND MBIM_SERVICE_SMS TransactionId 0x4", "CID (no name) (3) SET_OPERATION"}, {}},
        {"vendor CID 1", CommandMessage(sim::mbim::kVendor, 1, MBIM_COMMAND_TYPE_SET, 5),
         {"MBIM_SERVICE_VEXTA_MBIM_EXTENSIBILITY", "CID MBIM_CID_VEXTA_MBIM_EXTENSIBILITY_ZNET_DATA_FORMAT (1)"}, {}},
        {"vendor CID 4", CommandMessage(sim::mbim::kVendor, 4, MBIM_COMMAND_TYPE_SET, 6), {"CID (no name) (4)"}, {}},
        {"idle hint", idleHint, {"MBIM_CID_NETWORK_IDLE_HINT (21) SET_OPERATION", "ZNET: NetworkIdleHint=-1"}, {}},
        // No information byte: nothing to read past the message.
        {"empty idle hint",
         CommandMessage(sim::mbim::kBasicConnect, MBIM_CID_NETWORK_IDLE_HINT, MBIM_COMMAND_TYPE_SET, 9),
         {"MBIM_CID_NETWORK_IDLE_HINT"}, {"NetworkIdleHint="}},
        {"11 bytes", Bytes(11, 0), {"of 11 bytes: too short to decode"}, {}},
        {"OPEN cut to 15", Bytes{1, 0, 0, 0, 15, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, {"of 15 bytes: too short to decode"},
         {}},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, since the idle hint's CID name appears in two of them and
        // would otherwise count twice.
        DriverLines lines;
        MbimTraceMessage(c.message.data(), static_cast<ULONG>(c.message.size()));
        for (const std::string& part : c.present) EXPECT_EQ(lines.Count(part), 1u) << c.what << ": " << part;
        for (const std::string& part : c.absent) EXPECT_EQ(lines.Count(part), 0u) << c.what << ": " << part;
    }
    EXPECT_EQ(MbimCommandTypeName(2), nullptr);
}

TEST_F(MbimTraceTest, TheDumpCarriesTwoDigitsPerByteUpTo2559Bytes) {
    const Bytes openDone = Words({MBIM_OPEN_DONE, 16, 0x22, 0});
    MbimHexDump(openDone.data(), 16, MbimModemToHost);
    EXPECT_EQ(lines_.Count("MBIM dump modem to host at "), 1u);
    // Bytes appear in memory order: the little-endian type 0x80000001 gives 01000080, and length
    // 16 gives 10000000.
    EXPECT_EQ(lines_.Count(": 01000080100000002200000000000000"), 1u);

    // 2559 bytes need 5118 digits, which fit a 5120-byte text with a terminator; 2560 bytes would
    // need 5120 digits plus the terminator, so the line ends without digits.
    for (auto [length, digits] : {std::pair{2559u, 5118u}, std::pair{2560u, 0u}, std::pair{3000u, 0u}}) {
        DriverLines lines;
        const Bytes message(length, 0xAB);
        MbimHexDump(message.data(), length, MbimHostToModem);
        const std::string text = lines.Text();
        // The search starts at the direction text, so a colon earlier in the line cannot be
        // mistaken for the one before the digits.
        const auto at = text.find(": ", text.find("host to modem at "));
        ASSERT_NE(at, std::string::npos) << length;
        EXPECT_EQ(text.size() - at - 3, digits) << length;  // ": " and the line's end
    }
    MbimHexDump(nullptr, 16, MbimHostToModem);
    EXPECT_EQ(lines_.Count("bytes for a 5120-byte text"), 1u);
}

}  // namespace
}  // namespace znettest
