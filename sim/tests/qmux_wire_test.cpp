/*
 * Pins the byte layout of an SDU in both directions and checks that decoding refuses inconsistent
 * lengths.
 */
#include <sim/qmux_service.h>

#include <gtest/gtest.h>

namespace wire = sim::qmi_wire;

namespace {

TEST(QmuxWireTest, EncodesTheHeaderAndTlvsLittleEndian) {
    const wire::Sdu sdu{qmux::QMI_SDU_RESPONSE, 0x1234, 0x0056, {wire::Success(), wire::U16(0x10, 0xBEEF)}};
    // The 0x0C is the sum of two TLVs, each with a three-byte header: 3 + 4 for the result and 3 +
    // 2 for the U16.
    const std::vector<std::uint8_t> expected = {0x02, 0x34, 0x12, 0x56, 0x00, 0x0C, 0x00,  // header, 12 bytes of TLVs
                                                0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,  // result: success
                                                0x10, 0x02, 0x00, 0xEF, 0xBE};
    EXPECT_EQ(sdu.Encode(), expected);
    const auto back = wire::Sdu::Decode(expected);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->txn, 0x1234);
    EXPECT_EQ(back->tlvs, sdu.tlvs);
}

TEST(QmuxWireTest, RefusesMessagesWhoseLengthsDoNotAddUp) {
    // In the third case the two announced bytes are there, but a TLV header needs three. In the
    // fourth the total of 4 is right, while the TLV claims 5 value bytes and has one.
    const std::vector<std::vector<std::uint8_t>> bad = {
        {0x00, 0x01, 0x00},                                      // short header
        {0x00, 0x01, 0x00, 0x20, 0x00, 0x05, 0x00, 0x01, 0x00},  // header length says 5, 2 follow
        {0x00, 0x01, 0x00, 0x20, 0x00, 0x02, 0x00, 0x01, 0x00},  // TLV header cut
        {0x00, 0x01, 0x00, 0x20, 0x00, 0x04, 0x00, 0x01, 0x05, 0x00, 0xAA},  // TLV value cut
    };
    for (const auto& b : bad) EXPECT_FALSE(wire::Sdu::Decode(b)) << ::testing::PrintToString(b);
}

}  // namespace
