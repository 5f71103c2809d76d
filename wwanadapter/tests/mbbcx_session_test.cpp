// The net adapter under MbbCx's own MBIM session: after the first D0 entry
// MbbCx opens, gets the driver's OPEN_DONE (after the data-format exchange)
// and creates the primary adapter; a session the host activates with CONNECT
// gets its adapter, and loses it when deactivated.
#include "ZNetAdapter.h"
#include "znet_test_support.h"

#include <plat/netadapter.h>

namespace znettest {
namespace {

class MbbSessionTest : public NetAdapterTest {
protected:
    void TearDown() override {
        NetAdapterTest::TearDown();
        plat::mbbcx::Automate(nullptr);
    }
    // CONNECT for `sessionId` through MbbCx: the activation state the modem answered (~0u: none).
    std::uint32_t Connect(std::uint32_t sessionId, std::uint32_t command) {
        NTSTATUS status = STATUS_PENDING;
        const std::uint32_t transactionId =
            plat::mbbcx::SendMessage(device_, ConnectSet(sessionId, command, u"internet", 0), &status, kWait);
        if (status != STATUS_SUCCESS) return ~0u;
        const auto answer = plat::mbbcx::WaitMessage(
            device_, [&](std::span<const std::uint8_t> m) { return Get32(Bytes(m.begin(), m.end()), 8) == transactionId; },
            kWait);
        return answer && answer->size() >= 56 ? Get32(*answer, 52) : ~0u;
    }
};

TEST_F(MbbSessionTest, MbbCxOpensAndEachActivatedSessionGetsItsAdapter) {
    const plat::mbbcx::SessionOptions options;
    plat::mbbcx::Automate(&options);
    Start();
    ASSERT_TRUE(plat::mbbcx::WaitOpened(device_, kWait));
    const auto session = plat::mbbcx::Session(device_);
    EXPECT_EQ(session.openAttempts, 1u);
    ASSERT_EQ(session.adapters.count(0), 1u);
    const NETADAPTER primary = session.adapters.at(0);
    EXPECT_EQ(context_->Adapters[0], primary);
    EXPECT_TRUE(plat::netadapter::WaitDatapath(primary, kWait));

    EXPECT_EQ(Connect(1, 1), 1u);  // activated
    const auto activated = plat::mbbcx::Session(device_);
    ASSERT_EQ(activated.adapters.count(1), 1u);
    EXPECT_EQ(ZNetGetAdapterContext(activated.adapters.at(1))->SessionId, 1u);
    EXPECT_EQ(context_->Qmap.Sessions[1].Registered, 1);

    EXPECT_EQ(Connect(1, 0), 3u);  // deactivated: the adapter and its session slot go
    EXPECT_EQ(plat::mbbcx::Session(device_).adapters.count(1), 0u);
    EXPECT_EQ(context_->Qmap.Sessions[1].Registered, 0);
    EXPECT_EQ(plat::netadapter::AdaptersOf(device_), std::vector<NETADAPTER>{primary});
    EXPECT_EQ(mbim_->Violations(), 0u);
}

}  // namespace
}  // namespace znettest
