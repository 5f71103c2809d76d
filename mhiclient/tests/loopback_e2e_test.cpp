// End to end: a channel client on the bus driver of a simulated machine
// whose modem loops channel 12 back onto channel 13 in mission mode.
#include "../../ModemBus/tests/bus_modem_support.h"

#include "PcieIoInternal.h"

#include <sim/mhi_functions.h>

namespace {

class LoopbackTest : public mhitest::BusModemTest {
protected:
    void TearDown() override {
        PcieIoQueryBusInterface = saved_;
        BusModemTest::TearDown();
    }
    // The client queries the bus device's stack, as a driver above it would.
    static NTSTATUS QueryBusNode(WDFDEVICE, PMHI_BUS_INTERFACE_V6 bus) {
        return plat::pnp::QueryInterface(Node(), GUID_MHI_BUS_INTERFACE_V6, sizeof(*bus), 6,
                                         reinterpret_cast<INTERFACE*>(bus));
    }
    static plat::pnp::Node*& Node() {
        static plat::pnp::Node* node = nullptr;
        return node;
    }
    static void OnReceive(PPCIEIO_CLIENT, PVOID buffer, USHORT length, PVOID context) {
        auto* self = static_cast<LoopbackTest*>(context);
        std::lock_guard lock(self->mutex_);
        self->received_.emplace_back(static_cast<const char*>(buffer), length);
    }
    static void OnState(PPCIEIO_CLIENT, PCIEIO_DEVICE_STATE state, PVOID context) {
        auto* self = static_cast<LoopbackTest*>(context);
        std::lock_guard lock(self->mutex_);
        self->states_.push_back(state);
    }
    std::vector<std::string> Received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<PCIEIO_DEVICE_STATE> States() {
        std::lock_guard lock(mutex_);
        return states_;
    }
    PCIEIO_CONFIG Config(sim::PciFunction* modem) {
        PCIEIO_CONFIG config = {};
        config.InstanceIndex = 0;
        config.Device = reinterpret_cast<WDFDEVICE>(modem);
        config.TxTimeout = 240;  // the loop answers at once; the limit only catches a hang
        config.RxChannel = 13;
        config.TxChannel = 12;
        config.RxBufferCount = 8;
        config.TxBufferCount = 8;
        config.RxBufferSize = 4096;
        config.TxBufferSize = 4096;
        config.RxCallback = OnReceive;
        config.RxContext = this;
        config.StateCallback = OnState;
        config.StateContext = this;
        config.TxFlushTimeout = 240;
        config.RxFlushTimeout = 240;
        RtlStringCbCopyA(config.Name, sizeof(config.Name), "Loop_tx12_rx13");
        return config;
    }

private:
    PCIEIO_QUERY_BUS_INTERFACE saved_ = PcieIoQueryBusInterface;
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::vector<PCIEIO_DEVICE_STATE> states_;
};

TEST_F(LoopbackTest, MessagesLoopThroughChannels12And13InOrder) {
    ASSERT_TRUE(announcements.Register());
    sim::PciFunction* modem = PlugInM0();
    ASSERT_NE(modem, nullptr);
    channels_->SetFunction(12, std::make_shared<sim::LoopbackFunction>());
    Node() = modem->Node();
    PcieIoQueryBusInterface = QueryBusNode;
    ASSERT_TRUE(Announce(MHI_EE_SBL));
    ASSERT_TRUE(Announce(MHI_EE_AMSS));

    PCIEIO_CONFIG config = Config(modem);
    PPCIEIO_CLIENT client = nullptr;
    ASSERT_EQ(PcieIoOpen(&config, &client), STATUS_SUCCESS);
    EXPECT_EQ(PcieIoGetDeviceState(client), PCIEIO_DEVICE_STATE_AMSS);
    ASSERT_EQ(PcieIoStart(client), STATUS_SUCCESS);

    std::vector<std::string> sent;
    for (int i = 0; i < 40; ++i) {
        sent.push_back("message " + std::to_string(i) + std::string(static_cast<size_t>(i) * 50, 'x'));
        ASSERT_EQ(PcieIoWrite(client, sent.back().data(), static_cast<USHORT>(sent.back().size())), STATUS_SUCCESS)
            << i;
    }
    ASSERT_TRUE(mhitest::WaitUntil([&] { return Received().size() == sent.size(); }));
    EXPECT_EQ(Received(), sent);

    // A stop in mission mode resets both channels through the modem; a restart loops again.
    ASSERT_EQ(PcieIoStop(client), STATUS_SUCCESS);
    ASSERT_EQ(PcieIoStart(client), STATUS_SUCCESS);
    sent.push_back("after restart");
    ASSERT_EQ(PcieIoWrite(client, sent.back().data(), static_cast<USHORT>(sent.back().size())), STATUS_SUCCESS);
    ASSERT_TRUE(mhitest::WaitUntil([&] { return Received().size() == sent.size(); }));
    EXPECT_EQ(Received(), sent);

    // A system error reaches the client as a state; it stops, as its own rules say.
    ASSERT_TRUE(Announce(MHI_EE_ERROR));
    ASSERT_TRUE(mhitest::WaitUntil([&] { return !States().empty() && States().back() == PCIEIO_DEVICE_STATE_ERROR; }));
    EXPECT_EQ(PcieIoStop(client), STATUS_SUCCESS);
    EXPECT_EQ(PcieIoClose(&client), STATUS_SUCCESS);
    for (const char* tag : {"PIOg", "PIOw", "PIOr", "PIOt"})
        EXPECT_EQ(plat::pool::Usage(plat::pool::Tag(tag)).allocations, 0u) << tag;
}

}  // namespace
