// End to end: a channel client on the bus driver of a simulated machine
// whose modem loops channel 12 back onto channel 13 in mission mode.
#include "../../ModemBus/tests/bus_modem_support.h"

#include "PcieIoInternal.h"

#include <sim/mhi_functions.h>

#include <atomic>
#include <thread>

namespace {

class LoopbackTest : public mhitest::BusModemTest {
protected:
    void TearDown() override {
        if (client_ != nullptr) {  // a test that stopped half-way
            EXPECT_EQ(PcieIoClose(&client_), STATUS_SUCCESS);
        }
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
        if (self->closed_) ++self->callsAfterClose_;
        std::lock_guard lock(self->mutex_);
        self->received_.emplace_back(static_cast<const char*>(buffer), length);
    }
    static void OnState(PPCIEIO_CLIENT, PCIEIO_DEVICE_STATE state, PVOID context) {
        auto* self = static_cast<LoopbackTest*>(context);
        if (self->closed_) ++self->callsAfterClose_;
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

    // Plugged, in mission mode, the client querying the bus device's stack.
    sim::PciFunction* ModemInMissionMode() {
        if (!announcements.Register()) return nullptr;
        sim::PciFunction* modem = PlugInM0();
        if (modem == nullptr) return nullptr;
        channels_->SetFunction(12, std::make_shared<sim::LoopbackFunction>());
        Node() = modem->Node();
        PcieIoQueryBusInterface = QueryBusNode;
        return Announce(MHI_EE_SBL) && Announce(MHI_EE_AMSS) ? modem : nullptr;
    }
    bool HasState(PCIEIO_DEVICE_STATE state) {
        std::lock_guard lock(mutex_);
        return std::find(states_.begin(), states_.end(), state) != states_.end();
    }

    PPCIEIO_CLIENT client_ = nullptr;
    std::atomic<bool> closed_{false};
    std::atomic<int> callsAfterClose_{0};

private:
    PCIEIO_QUERY_BUS_INTERFACE saved_ = PcieIoQueryBusInterface;
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::vector<PCIEIO_DEVICE_STATE> states_;
};

TEST_F(LoopbackTest, MessagesLoopThroughChannels12And13InOrder) {
    sim::PciFunction* modem = ModemInMissionMode();
    ASSERT_NE(modem, nullptr);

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

// Writes on its own thread until told to stop, counting the outcomes.
class Traffic {
public:
    explicit Traffic(PPCIEIO_CLIENT client)
        : thread_([this, client] {
              for (unsigned n = 0; !stop_; ++n) {
                  const std::string text = "traffic " + std::to_string(n);
                  const NTSTATUS status = PcieIoWrite(client, const_cast<char*>(text.data()), static_cast<USHORT>(text.size()));
                  (status == STATUS_SUCCESS ? sent_ : failed_)++;
              }
          }) {}
    ~Traffic() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    unsigned Sent() const { return sent_; }
    unsigned Failed() const { return failed_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> sent_{0};
    std::atomic<unsigned> failed_{0};
    std::thread thread_;
};

enum class Fault { SysErr, DeviceFailure, SurpriseRemoval };

class LoopbackFaultTest : public LoopbackTest, public ::testing::WithParamInterface<Fault> {};

// The client keeps the bus interface while the modem fails under traffic. It
// stops once it learns of the fault, starts again when mission mode returns
// after a system error, and its close leaves nothing of it behind and
// nothing that calls it, whatever became of the bus device.
TEST_P(LoopbackFaultTest, AClientHoldingTheInterfaceOutlivesTheFault) {
    sim::PciFunction* modem = ModemInMissionMode();
    ASSERT_NE(modem, nullptr);
    PCIEIO_CONFIG config = Config(modem);
    config.TxTimeout = 1;
    config.TxFlushTimeout = config.RxFlushTimeout = 1;
    ASSERT_EQ(PcieIoOpen(&config, &client_), STATUS_SUCCESS);
    PPCIEIO_CLIENT client = client_;
    ASSERT_EQ(PcieIoStart(client), STATUS_SUCCESS);
    Traffic traffic(client);
    ASSERT_TRUE(mhitest::WaitUntil([&] { return Received().size() >= 8; }));
    mhitest::TraceCapture trace;

    switch (GetParam()) {
    case Fault::SysErr:
        // The receive buffers stay posted; the modem still serves doorbells
        // queued before its own reset, so the writes stop first.
        traffic.Stop();
        ASSERT_TRUE(channels_->WaitIdle());
        device_->RaiseSysErr(sim::SysErrReport::StateEvent);
        break;
    case Fault::DeviceFailure: device_->Events().Post(0, sim::TransferEvent(0x40, 8, MHI_CC_EOT, 14)); break;
    case Fault::SurpriseRemoval: machine_.UnplugModem(*modem); break;
    }
    ASSERT_TRUE(mhitest::WaitUntil([&] {
        return GetParam() == Fault::SurpriseRemoval ? traffic.Failed() > 0 : HasState(PCIEIO_DEVICE_STATE_ERROR);
    }));
    if (GetParam() == Fault::DeviceFailure) {  // the client acts once the failed device is being torn down
        ASSERT_TRUE(mhitest::WaitUntil([&] { return trace.Contains("removal waits for 1 copies of the bus interface"); }));
    }
    traffic.Stop();
    const NTSTATUS stopped = PcieIoStop(client);  // the bus may refuse the reset of a device on its way out
    EXPECT_TRUE(stopped == STATUS_SUCCESS || stopped == STATUS_CANNOT_ABORT_TRANSACTIONS) << std::hex << stopped;

    if (GetParam() == Fault::SysErr) {  // recovered: the modem returns to mission mode, and the client with it
        ASSERT_TRUE(mhitest::WaitUntil([&] { return States().back() == PCIEIO_DEVICE_STATE_AMSS; }));
        ASSERT_TRUE(mhitest::WaitUntil([&] { return channels_->WaitIdle(); }));
        ASSERT_EQ(PcieIoStart(client), STATUS_SUCCESS);
        const size_t before = Received().size();
        char text[] = "after recovery";
        ASSERT_EQ(PcieIoWrite(client, text, sizeof(text) - 1), STATUS_SUCCESS);
        ASSERT_TRUE(mhitest::WaitUntil([&] { return Received().size() > before; }));
        EXPECT_EQ(Received().back(), "after recovery");
        EXPECT_EQ(PcieIoStop(client), STATUS_SUCCESS);
    }
    EXPECT_EQ(PcieIoClose(&client_), STATUS_SUCCESS);
    closed_ = true;
    for (const char* tag : {"PIOg", "PIOw", "PIOr", "PIOt"})
        EXPECT_EQ(plat::pool::Usage(plat::pool::Tag(tag)).allocations, 0u) << tag;
    plat::pnp::WaitIdle();  // the bus device's removal, held until the client let go
    EXPECT_EQ(callsAfterClose_, 0);
    if (GetParam() == Fault::DeviceFailure) {  // the failed device started again, its modem in mission mode
        EXPECT_TRUE(mhitest::WaitUntil([&] { return announcements.Object().back() == MHI_EE_AMSS; }));
        EXPECT_TRUE(mhitest::WaitUntil([&] { return channels_->WaitIdle(); }));
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, LoopbackFaultTest,
                         ::testing::Values(Fault::SysErr, Fault::DeviceFailure, Fault::SurpriseRemoval),
                         [](const auto& info) {
                             switch (info.param) {
                             case Fault::SysErr: return "SysErr";
                             case Fault::DeviceFailure: return "DeviceFailure";
                             default: return "SurpriseRemoval";
                             }
                         });

}  // namespace
