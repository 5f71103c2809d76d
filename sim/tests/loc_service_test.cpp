// The simulated location service as a bare QMUX client sees it: the
// response, then the response indication; malformed requests refused and
// counted.
#include <sim/loc_service.h>

#include "qmux_test_client.h"

namespace {

using namespace qmux_test;
using sim::qmi_wire::Sdu;
using sim::qmi_wire::Tlv;
namespace wire = sim::qmi_wire;

class LocServiceTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(device.RegistrationStatus(), STATUS_SUCCESS);
        device.AddService(service);
        ASSERT_EQ(client.Allocate(sim::LocService::kServiceId, &id), 0u);
    }

    Sdu Next() {
        Op op;
        const DWORD e = client.StartRead(op);
        EXPECT_TRUE(e == 0 || e == ERROR_IO_PENDING);
        auto sdu = client.Sdu(op);
        EXPECT_TRUE(sdu.has_value());
        return sdu.value_or(Sdu{});
    }

    plat::clock::ScopedRate frozen_{0.0};
    sim::QmuxDevice device;
    std::shared_ptr<sim::LocService> service = std::make_shared<sim::LocService>(device);
    Client client;
    std::uint8_t id = 0;
};

TEST_F(LocServiceTest, ResponseThenResponseIndication) {
    ASSERT_EQ(client.Write(Request(7, 0x84, {wire::U32(0x01, 1), wire::U32(0x02, 0)})), 0u);
    const Sdu response = Next();
    EXPECT_EQ(response.type, qmux::QMI_SDU_RESPONSE);
    EXPECT_EQ(response.txn, 7);
    EXPECT_EQ(response.tlvs, std::vector<Tlv>{wire::Success()});
    const Sdu indication = Next();
    EXPECT_EQ(indication.type, qmux::QMI_SDU_INDICATION);
    EXPECT_EQ(indication.msgId, 0x84);
    EXPECT_EQ(indication.tlvs, std::vector<Tlv>{wire::U32(0x01, 0)});
    EXPECT_EQ(service->Violations(), 0u);
}

TEST_F(LocServiceTest, MalformedRequestsAreRefusedAndCounted) {
    const struct {
        std::uint16_t msgId;
        std::vector<Tlv> tlvs;
        std::uint16_t error;
    } cases[] = {
        {0x24, {}, wire::kErrInvalidQmiCommand},                            // an indication id
        {0x21, {wire::U32(0x01, 1)}, 48},                                   // a 4-byte mask
        {0x21, {wire::U64(0x01, 1), wire::Text(0x10, "TOOLONG")}, 48},      // client string over 4
        {0x22, {}, 48},                                                     // START without a session id
        {0x84, {wire::U32(0x01, 1), wire::U32(0x01, 1)}, 48},               // a TLV twice
    };
    unsigned violations = 0;
    for (const auto& c : cases) {
        ASSERT_EQ(client.Write(Request(1, c.msgId, c.tlvs)), 0u);
        const Sdu response = Next();
        EXPECT_EQ(response.tlvs, std::vector<Tlv>{wire::Result(1, c.error)}) << std::hex << c.msgId;
        EXPECT_EQ(service->Violations(), ++violations) << std::hex << c.msgId;
    }
    // None of them got a response indication: the next SDU answers this one.
    ASSERT_EQ(client.Write(Request(2, 0x21, {wire::U64(0x01, 0x1)})), 0u);
    EXPECT_EQ(Next().txn, 2);
    EXPECT_EQ(service->RegistrationOf(id)->mask, 0x1u);
}

}  // namespace
