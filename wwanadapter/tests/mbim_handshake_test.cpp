// The opening handshake: MbbCx's OPEN, the modem's OPEN_DONE, the driver's
// data-format and flow-control commands byte for byte, their answers, and
// the one OPEN_DONE the driver builds for MbbCx.
#include "znet_test_support.h"

namespace znettest {
namespace {

using sim::MbimReply;
using sim::mbim::kVendor;

// Wraps the payload in a command for the vendor service, so the tests below differ only in CID,
// type, id and payload.
Bytes Vendor(std::uint32_t cid, std::uint32_t type, std::uint32_t transactionId, const Bytes& information) {
    return CommandMessage(kVendor, cid, type, transactionId, information);
}
// The driver's offer: formats 5, 1 and 4.
Bytes Proposal() {
    // After the leading 1 comes the entry count 3, then one offset and size pair per entry: 32/32,
    // 64/32 and 96/32. These eight words are themselves 32 bytes, so the first entry starts at 32
    // and the whole proposal is 128 bytes.
    Bytes proposal = Words({1, 3, 32, 32, 64, 32, 96, 32});
    for (std::uint32_t format : {5u, 1u, 4u}) {
        const Bytes entry = Words({1, format, 20, 30720, format, 10, 15360, 0});
        proposal.insert(proposal.end(), entry.begin(), entry.end());
    }
    return proposal;
}
// Every command the driver sends for an OPEN with TransactionId x, in order (with flow control on).
std::vector<Bytes> DriverCommands(std::uint32_t x, bool flowControl) {
    // The ids are offsets from the OPEN's own id in 32-bit arithmetic and may wrap. For x = 7 the
    // first is 0x7FFFFFF7.
    std::vector<Bytes> commands = {Vendor(1, MBIM_COMMAND_TYPE_SET, x + 0x7FFFFFF0, Proposal())};
    if (!flowControl) return commands;
    // The payload is five bytes, a 32-bit 1 followed by a single flag byte, and not two words as
    // in the next two commands.
    commands.push_back(Vendor(4, MBIM_COMMAND_TYPE_SET, x + 0x7FFFFFF1, {1, 0, 0, 0, 1}));
    commands.push_back(Vendor(5, MBIM_COMMAND_TYPE_SET, x + 0x7FFFFFF2, Words({1, 1})));
    commands.push_back(Vendor(6, MBIM_COMMAND_TYPE_SET, x + 0x7FFFFFF3, Words({1, 2})));
    commands.push_back(Vendor(7, MBIM_COMMAND_TYPE_QUERY, x + 0x7FFFFFF4, {}));
    return commands;
}
// Everything the modem should have received, with the OPEN first. Comparing whole lists also
// catches extra, missing or reordered messages.
std::vector<Bytes> OpenThen(std::uint32_t x, bool flowControl) {
    std::vector<Bytes> messages = {OpenMessage(x)};
    for (Bytes& command : DriverCommands(x, flowControl)) messages.push_back(std::move(command));
    return messages;
}

using HandshakeTest = NetAdapterTest;

TEST_F(HandshakeTest, WithFlowControlOffTheDataFormatAnswerAloneAnswersTheOpenOnce) {
    Start();
    // Chosen to overflow: 0x90000000 + 0x7FFFFFF0 is 0x10FFFFFF0, of which 32 bits are kept.
    ASSERT_EQ(Open(0x90000000), 0u);
    EXPECT_EQ(HostMessages(), OpenThen(0x90000000, false));  // the data-format command carries 0x0FFFFFF0
    EXPECT_EQ(Announced(), 1u);
    // The OPEN_DONE was already consumed by Open, so a further read finds nothing and ends
    // cancelled.
    EXPECT_EQ(Receive().status, STATUS_REQUEST_CANCELED);  // the vendor answer never reaches MbbCx
    EXPECT_EQ(static_cast<ULONG>(context_->DfcConfig), DFC_CONFIG_OFF);
    EXPECT_EQ(context_->Qmap.AcceptedFormat.UlFormat, 5u);
}

TEST_F(HandshakeTest, WithFlowControlOnTheFourCommandsFollowAndTheWordCompletes) {
    SetParameter("QmapDfc_disable", 0);
    DriverLines lines;
    Start();
    ASSERT_EQ(Open(7), 0u);
    // The open may succeed before the flow-control answers are in, so the test waits for this line
    // before it looks at the message list and the parameters.
    ASSERT_TRUE(lines.WaitFor("DFC configuration 0x1111: complete"));
    EXPECT_EQ(HostMessages(), OpenThen(7, true));
    EXPECT_EQ(Announced(), 1u);
    EXPECT_EQ(Receive().status, STATUS_REQUEST_CANCELED);
    EXPECT_EQ(context_->PowersaveParameters[0], 100u);
    EXPECT_EQ(context_->PowersaveParameters[1], 200u);
}

TEST_F(HandshakeTest, AModemRefusingTheOpenGetsNoVendorCommand) {
    SetParameter("QmapDfc_disable", 0);
    Start();
    mbim_->SetOpenDoneStatus(1);
    EXPECT_EQ(Open(3), MBIM_STATUS_FAILURE);
    // One message in all: the data-format command is sent only after a successful OPEN_DONE.
    EXPECT_EQ(HostMessages(), std::vector<Bytes>{OpenMessage(3)});
}

TEST_F(HandshakeTest, ABadFlowControlAnswerSwitchesFlowControlOffButTheOpenSucceeds) {
    SetParameter("QmapDfc_disable", 0);
    DriverLines lines;
    Start();
    // The driver sent 1, 2 with CID 6, and this answer returns 1, 3. The differing value makes it
    // a bad answer.
    mbim_->SetReply(kVendor, 6, MbimReply{.information = Words({1, 3})});
    EXPECT_EQ(Open(9), 0u);
    // The answer to CID 7 is the last to arrive, so once it is reported as ignored the
    // configuration word no longer changes.
    ASSERT_TRUE(lines.WaitFor("answer to DFC command 7 ignored"));
    EXPECT_EQ(static_cast<ULONG>(context_->DfcConfig), DFC_CONFIG_OFF);
    EXPECT_EQ(context_->PowersaveParameters[0], 0u);  // the later answer was not read
}

TEST_F(HandshakeTest, EachOpenRenegotiatesTheDataFormat) {
    struct Case {
        std::uint32_t downlink, uplink;
        std::size_t extraBytes;
        std::uint32_t openStatus;
        ULONG ulHeader, dlHeader, dlTrailer;  // after the answer (a refused one leaves the last)
        std::size_t staleLines;
    };
    // The rows run in order on one device and build on each other. The refused last row expects
    // the sizes of the row before it, and staleLines is a running total, so it stays at 1 there.
    const Case cases[] = {
        {5, 5, 0, 0, 8, 8, 0, 0},
        {5, 4, 0, 0, 8, 4, 8, 0},  // the UL format selects both directions
        {1, 1, 0, 0, 4, 4, 0, 0},
        {5, 5, 8, 0, 8, 8, 0, 1},  // 40 bytes: the first 32 are taken
        {2, 5, 0, MBIM_STATUS_FAILURE, 8, 8, 0, 1},
    };
    DriverLines lines;
    Start();
    std::uint32_t transactionId = 100;
    for (const Case& c : cases) {
        mbim_->SetDataFormat(c.downlink, c.uplink);
        mbim_->SetReply(kVendor, 1, MbimReply{.extraBytes = c.extraBytes});
        // The id grows before each use, 101 to 105, so no OPEN or derived command repeats an id of
        // the row before.
        EXPECT_EQ(Open(++transactionId), c.openStatus) << c.downlink << "/" << c.uplink;
        EXPECT_EQ(context_->Qmap.UplinkHeaderSize, c.ulHeader);
        EXPECT_EQ(context_->Qmap.DownlinkHeaderSize, c.dlHeader);
        EXPECT_EQ(context_->Qmap.DownlinkTrailerSize, c.dlTrailer);
        EXPECT_EQ(lines.Count("ZNET: stale data received from ZBX with Data Format CID response"), c.staleLines);
    }
}

// Answers that do not hold the words their check reads are bad answers.
struct ShortAnswer {
    const char* name;
    std::uint32_t cid;
    MbimReply reply;
    // Only a bad data-format answer fails the OPEN. The flow-control cases expect 0 here, whatever
    // becomes of flow control.
    std::uint32_t openStatus;
    ULONG flowControl;  // the configuration word once it ended
};

// GoogleTest finds this overload by argument lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const ShortAnswer& answer, std::ostream* out) { *out << answer.name; }

class ShortAnswerTest : public NetAdapterTest, public ::testing::WithParamInterface<ShortAnswer> {};

TEST_P(ShortAnswerTest, IsReadOnlyWithinWhatArrived) {
    const ShortAnswer& c = GetParam();
    SetParameter("QmapDfc_disable", 0);
    DriverLines lines;
    Start();
    mbim_->SetReply(kVendor, c.cid, c.reply);
    EXPECT_EQ(Open(1), c.openStatus);
    // Flow control may still be settling when Open returns. Each outcome has its own closing line,
    // and waiting for the expected one makes the check below see the final word.
    ASSERT_TRUE(lines.WaitFor(c.flowControl == DFC_CONFIG_OFF ? "flow control off" : "0x1111: complete"));
    EXPECT_EQ(static_cast<ULONG>(context_->DfcConfig), c.flowControl);
}

// The cuts count from the start of the message, whose header takes 48 bytes: 48 + 31 leaves the
// data format one byte short of its 32. CID 7 needs three words, so 1, 100 is too short. In the
// last case word zero is 0, and then the missing second word is accepted and the configuration
// completes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortAnswerTest,
    ::testing::Values(ShortAnswer{"DataFormatOf31Bytes", 1, MbimReply{.cutTo = 48 + 31}, MBIM_STATUS_FAILURE,
                                  DFC_CONFIG_OFF},
                      ShortAnswer{"DataFormatEmpty", 1, MbimReply{.information = Bytes{}}, MBIM_STATUS_FAILURE,
                                  DFC_CONFIG_OFF},
                      ShortAnswer{"FlagWithoutItsByte", 4, MbimReply{.information = Words({1})}, 0, DFC_CONFIG_OFF},
                      ShortAnswer{"ValueCutAfterWordZero", 5, MbimReply{.cutTo = 48 + 4}, 0, DFC_CONFIG_OFF},
                      ShortAnswer{"PowersaveWithOneParameter", 7, MbimReply{.information = Words({1, 100})}, 0,
                                  DFC_CONFIG_OFF},
                      ShortAnswer{"ValueWithWordZeroNotOne", 5, MbimReply{.information = Words({0})}, 0,
                                  DFC_CONFIG_COMPLETE}),
    [](const ::testing::TestParamInfo<ShortAnswer>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace znettest
