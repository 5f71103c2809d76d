// The channel filters as the main program runs them with
// config/machine-filters.reg: the driver modules loaded from disk, the
// simulated function driver on the QMUX child above the message pipe filter
// and the MBIM/QMAP filter, the modem answering QMI on 14/15 (its services
// behind it), MBIM on 12/13 and looping QMAP on 100/105; programs reach the
// modem's QMI services through the function driver's QMUX control device
// over the pipe; then mission mode lost and regained.
#include "mbim_machine.h"
#include "qmux_test_client.h"

#include <ctlpipe/ctlpipe.h>
#include <plat/devices.h>
#include <plat/text.h>
#include <qmuxfunction_host.h>
#include <sim/mhi_functions.h>
#include <sim/platform_wait.h>
#include <sim/qmi_function.h>
#include <sim/qmux_protocol.h>
#include <sim/qmux_services.h>
#include <wwanfilter/znetfltr.h>

#include <future>

namespace {

class FiltersMachineTest : public MbimMachineTest {
protected:
    void SetUp() override {
        MbimMachineTest::SetUp();
        machine_.SetRegisterModelFactory([this](sim::PciFunction& function) {
            modem_ = std::make_shared<sim::MhiModem>(function);
            channels_ = std::make_unique<sim::MhiChannelEngine>(*modem_);
            boot_ = std::make_unique<sim::MhiBoot>(*modem_, bootBehaviour_);
            mbim_ = std::make_shared<sim::MbimFunction>(*modem_, *channels_);
            channels_->SetFunction(sim::MbimFunction::kOutChannel, mbim_);
            qmi_ = std::make_shared<sim::QmiFunction>(*modem_, sim::QmiFunction::kModemServicesPath);
            channels_->SetFunction(sim::QmiFunction::kOutChannel, qmi_);
            channels_->SetFunction(100, std::make_shared<sim::LoopbackFunction>(101));
            channels_->SetFunction(105, std::make_shared<sim::LoopbackFunction>(106));
            return modem_;
        });
        ASSERT_EQ(machine_.LoadConfig(std::string(MH_CONFIG_DIR) + "/machine-filters.reg"), "");
        ASSERT_GE(machine_.RegisterDriverModules(MH_DRIVER_DIR), 4u);
        ASSERT_EQ(machine_.PlugPresentModems(), 1u);
        ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Child() != nullptr && Report().DeviceReady > 0; }));
    }
    void TearDown() override {
        MbimMachineTest::TearDown();
        if (qmi_) qmi_->Forget();
    }

    plat::pnp::Node* Child() { return qmuxfn::QmuxChild(machine_.Modems().at(0)->Node()); }
    QMUXFN_REPORT Report() { return qmuxfn::Report(Child()); }
    void SetReaderDelay(ULONG us) { ASSERT_EQ(qmuxfn::SetReaderDelay(Child(), us), STATUS_SUCCESS); }
    size_t Waiting() { return qmuxfn::Waiting(Child()); }
    // The pipe as a second kernel-mode caller writes to it.
    std::shared_ptr<plat::devices::File> KernelPipe() {
        std::shared_ptr<plat::devices::File> file;
        const auto interfaces = plat::pnp::DeviceInterfaces(GUID_DEVINTERFACE_CTLPIPE);
        EXPECT_EQ(interfaces.size(), 1u);
        if (interfaces.size() == 1) {
            EXPECT_EQ(plat::devices::Open(plat::text::ToUtf8(interfaces[0]), 0, 0, &file, true), STATUS_SUCCESS);
        }
        return file;
    }
    static NTSTATUS Write(plat::devices::File& pipe, std::vector<std::uint8_t> bytes) {
        auto request = std::make_shared<plat::devices::Request>(plat::devices::Major::Write, 0, std::move(bytes), 0);
        pipe.Dispatch(request);
        request->Wait();
        return request->Status();
    }
    // A control-service request of no known message: the modem answers it with an error.
    static std::vector<std::uint8_t> UnknownControlRequest(std::uint8_t txn) {
        return {0x01, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, txn, 0xFF, 0x00, 0x00, 0x00};
    }

    plat::clock::ScopedRate rate_{10.0};
    sim::QmuxServices qmux_{sim::QmiFunction::kModemServicesPath};
    std::shared_ptr<sim::QmiFunction> qmi_;
};

// A program's DMS request through the function driver's QMUX control device;
// true when the modem's service took it and the answer came back.
void SetApVersion(qmux_test::Client& client, std::uint16_t txn, const char* os) {
    qmux_test::Op read;
    ASSERT_EQ(client.StartRead(read), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(client.Write(qmux_test::Request(txn, sim::DmsService::kSetApVersion, {sim::qmi_wire::Text(0x10, os)})), 0u);
    const auto answer = client.Sdu(read);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, qmux::QMI_SDU_RESPONSE);
    EXPECT_EQ(answer->txn, txn);
    ASSERT_NE(answer->Find(0x02), nullptr);
    EXPECT_EQ(answer->Find(0x02)->value, sim::qmi_wire::Success().value);
}

TEST_F(FiltersMachineTest, TheDriverAboveTalksQmiMbimAndQmapThroughTheFilters) {
    EXPECT_EQ(plat::pnp::StackText(plat::pnp::Stack(Child())),
              "ModemBus (PDO) > wwanfilter (lower filter) > ctlpipe (lower filter) > qmuxfunction");
    ASSERT_TRUE(sim::PollOnPlatformClock([&] {
        const QMUXFN_REPORT r = Report();
        return r.ClientIdsReleased == 1 && r.MbimOpenDoneStatus == 0 && r.QmapCompletions[1] == 1;
    }));
    const QMUXFN_REPORT r = Report();
    EXPECT_TRUE(r.HoldInterface && r.MbimInterface && r.QmapInterface);
    EXPECT_EQ(r.Registrations, 1u);
    EXPECT_EQ(r.VersionAnswers, 1u);
    EXPECT_EQ(r.ServicesListed, 6u);  // the control service and the location, DMS, DSD, NAS and COEX services
    EXPECT_EQ(r.ClientIdsAllocated, 1u);
    EXPECT_EQ(r.QmapCompletions[0], 1u);
    EXPECT_EQ(r.QmapCookieMismatches, 0u);
    // 105 comes back on 106; the modem coalesces data into 104 with a tag when asked.
    EXPECT_TRUE(sim::PollOnPlatformClock([&] { return Report().QmapCompletions[3] == 1; }));
    channels_->Deliver(104, std::vector<std::uint8_t>(256, 0x3C), 0x2A);
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Report().QmapCompletions[4] == 1; }));
    EXPECT_EQ(Report().QmapRscExtra, 0x2Au);
    EXPECT_EQ(qmi_->GetCounters().violations, 0u);

    // A program reaches the pipe through the driver above, but may not register.
    std::shared_ptr<plat::devices::File> file;
    const auto interfaces = plat::pnp::DeviceInterfaces(GUID_DEVINTERFACE_CTLPIPE);
    ASSERT_EQ(interfaces.size(), 1u);
    ASSERT_EQ(plat::devices::Open(plat::text::ToUtf8(interfaces[0]), 0, 0, &file), STATUS_SUCCESS);
    auto request = std::make_shared<plat::devices::Request>(plat::devices::Major::DeviceControl,
                                                            IOCTL_CTLPIPE_REGISTER_EVENTS,
                                                            std::vector<std::uint8_t>(sizeof(CTLPIPE_EVENTS), 1), 0);
    file->Dispatch(request);
    request->Wait();
    EXPECT_EQ(request->Status(), STATUS_ACCESS_DENIED);
    file->Cleanup();
    file->Close();
}

TEST_F(FiltersMachineTest, MissionModeLostAndRegainedDropsTheRegistrationAndTheDriverAboveRegistersAgain) {
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Report().ClientIdsReleased == 1; }));
    modem_->RaiseSysErr(sim::SysErrReport::StateEvent);
    ASSERT_TRUE(sim::PollOnPlatformClock([&] {
        const QMUXFN_REPORT r = Report();
        return r.DeviceNotReady == 1 && r.DeviceReady == 2 && r.VersionAnswers == 2;
    }));
    const QMUXFN_REPORT r = Report();
    EXPECT_EQ(r.Registrations, 2u);
    EXPECT_GE(r.QmapOtherStates, 1u);
    EXPECT_GE(r.QmapMissionModeStates, 1u);
    EXPECT_EQ(qmi_->GetCounters().violations, 0u);
}

}  // namespace

namespace {

// The QMUX control device programs open is the function driver's: version
// and client id come from the modem's control service over the pipe, requests
// reach the modem's services, answers come back; after SYS_ERR the modem has
// dropped its clients, the service exits and returns, and a new client works.
TEST_F(FiltersMachineTest, ProgramsReachTheModemsQmiServicesThroughThePipe) {
    using qmux_test::Client;
    constexpr std::uint32_t kDms = sim::DmsService::kServiceId;
    Client client;
    ASSERT_NE(client.h, INVALID_HANDLE_VALUE);
    std::uint32_t version = 0;
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return client.Version(kDms, &version) == 0 && version != 0; }));
    EXPECT_EQ(version, sim::DmsService::kVersion);
    Client watcher;  // opened with the services up: its events are what comes after
    std::uint8_t id = 0;
    ASSERT_EQ(client.Allocate(kDms, &id), 0u);
    EXPECT_EQ(qmux_.Device().ClientIds(kDms), std::vector<std::uint8_t>{id});  // the modem's own id
    SetApVersion(client, 7, "through the pipe");
    ASSERT_TRUE(qmux_.Dms().LastApVersion().has_value());
    EXPECT_EQ(qmux_.Dms().LastApVersion()->os, "through the pipe");

    modem_->RaiseSysErr(sim::SysErrReport::StateEvent);
    for (int events = 0;; ++events) {  // the other services may still have been coming up at its open
        ASSERT_LT(events, 6);
        qmux_test::Op op;
        const DWORD started = watcher.StartWaitEvent(op);
        ASSERT_TRUE(started == 0 || started == ERROR_IO_PENDING) << started;
        const qmux::ServiceEvent event = watcher.Event(op);
        if (event.event == qmux::QMUX_EVENT_SERVICE_EXIT && event.serviceId == kDms) break;
    }
    EXPECT_TRUE(sim::PollOnPlatformClock([&] { return qmux_.Device().ClientIds(kDms).empty(); }));
    EXPECT_GE(qmi_->GetCounters().clientsDropped, 1u);
    Client again;
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return again.Allocate(kDms) == 0; }));
    SetApVersion(again, 8, "after SYS_ERR");
    EXPECT_EQ(qmux_.Dms().LastApVersion()->os, "after SYS_ERR");
    EXPECT_EQ(client.Write(qmux_test::Request(9, sim::DmsService::kSetApVersion)), static_cast<DWORD>(ERROR_NOT_READY));

    EXPECT_TRUE(sim::PollOnPlatformClock([&] { return Report().ProgramDeliveries == 2; }));  // counted after the hand-over
    const QMUXFN_REPORT r = Report();
    EXPECT_EQ(r.ProgramClientIds, 2u);
    EXPECT_EQ(r.ProgramRequests, 2u);
    EXPECT_EQ(qmi_->GetCounters().violations, 0u);
    EXPECT_EQ(qmux_.Dms().Violations(), 0u);
}

}  // namespace

namespace {

// Knobs of the modem's QMI function: an 8192-byte message reaches the driver
// above whole; a burst while the reader is behind loses what passes sixteen
// unread, the rest is read and the pipe goes on.
TEST_F(FiltersMachineTest, LongMessagesAndBurstsPastSixteenUnread) {
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Report().ClientIdsReleased == 1; }));  // the exchange is over
    const ULONG before = Report().ControlIndications;
    qmi_->SendLong(*channels_, CTLPIPE_MAX_MESSAGE);
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Report().ControlIndications == before + 1; }));
    EXPECT_EQ(Report().LongestRead, CTLPIPE_MAX_MESSAGE);

    SetReaderDelay(5'000'000);  // the reader takes 5 s to come
    qmi_->Burst(*channels_, 20);
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Report().ControlIndications == before + 17; }));
    EXPECT_EQ(Waiting(), 0u);
    SetReaderDelay(0);
    qmi_->Burst(*channels_, 1);
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Report().ControlIndications == before + 18; }));
    EXPECT_EQ(qmi_->GetCounters().violations, 0u);
}

// The modem withholds the completions of channel 14: each write gives up
// after 5 s with its buffer still the modem's; once all 16 are, the next
// write is refused and the channels restart, and once the modem takes
// messages again a write goes through.
TEST_F(FiltersMachineTest, WithAllSixteenTransmitBuffersPendingAWriteIsRefusedAndTheChannelsRestart) {
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Report().ClientIdsReleased == 1; }));
    auto pipe = KernelPipe();
    ASSERT_NE(pipe, nullptr);
    channels_->WithholdOutbound(sim::QmiFunction::kOutChannel, true);
    std::vector<std::future<NTSTATUS>> writes;
    for (std::uint8_t i = 0; i < 16; ++i)
        writes.push_back(std::async(std::launch::async, [&, i] { return Write(*pipe, UnknownControlRequest(0x80 + i)); }));
    for (auto& write : writes) EXPECT_EQ(write.get(), STATUS_TIMEOUT);
    EXPECT_EQ(Write(*pipe, UnknownControlRequest(0x90)), STATUS_INSUFFICIENT_RESOURCES);
    channels_->WithholdOutbound(sim::QmiFunction::kOutChannel, false);
    const std::uint64_t framesIn = qmi_->GetCounters().framesIn;
    EXPECT_EQ(Write(*pipe, UnknownControlRequest(0x91)), STATUS_SUCCESS);
    EXPECT_EQ(qmi_->GetCounters().framesIn, framesIn + 1);  // only this one: the restart dropped the withheld
    EXPECT_EQ(Report().DeviceNotReady, 0u);
    pipe->Cleanup();
    pipe->Close();
}

// The MBIM side's knobs, through the interface a second caller queries: a
// 4096-byte message comes back whole; while the modem withholds channel 12's
// completions, 24 sends stay out past 5 s and a 25th is refused without its
// routine; once the modem takes messages again each completes once, with
// success, and every descriptor is back.
TEST_F(FiltersMachineTest, MbimLongMessagesAndCompletionsWithheldPastFiveSeconds) {
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Report().MbimOpenDoneStatus == 0; }));
    ZNET_FLTR_MBIM_INTERFACE mbim = {};
    ASSERT_EQ(plat::pnp::QueryInterface(Child(), GUID_ZNET_FLTR_MBIM_INTERFACE, sizeof(mbim), 1,
                                        reinterpret_cast<INTERFACE*>(&mbim)),
              STATUS_SUCCESS);
    WDFDEVICE filter = static_cast<WDFDEVICE>(mbim.Context);
    channels_->SetFunction(sim::MbimFunction::kOutChannel, std::make_shared<sim::LoopbackFunction>(13));
    std::vector<std::uint8_t> message(ZNET_FLTR_MAX_MESSAGE, 0x6B);
    const ULONG received = Report().MbimReceived;
    EXPECT_EQ(mbim.SendSync(filter, message.data(), ZNET_FLTR_MAX_MESSAGE, 5), STATUS_SUCCESS);
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Report().MbimReceived == received + 1; }));
    EXPECT_EQ(Report().MbimLongestReceived, ZNET_FLTR_MAX_MESSAGE);

    struct Sends {
        std::atomic<int> succeeded{0};
        std::atomic<int> other{0};
        static void Done(PVOID context, NTSTATUS status) {
            auto* self = static_cast<Sends*>(context);
            ++(NT_SUCCESS(status) ? self->succeeded : self->other);
        }
    } sends, refused;
    channels_->WithholdOutbound(sim::MbimFunction::kOutChannel, true);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(mbim.SendAsync(filter, message.data(), 64, Sends::Done, &sends), STATUS_SUCCESS);
    constexpr auto kNotAccepted = static_cast<NTSTATUS>(0xC00000D0);  // STATUS_REQUEST_NOT_ACCEPTED: no descriptor
    EXPECT_EQ(mbim.SendAsync(filter, message.data(), 64, Sends::Done, &refused), kNotAccepted);
    plat::clock::SleepFor(6 * 10'000'000LL);
    EXPECT_EQ(sends.succeeded + sends.other, 0);
    channels_->WithholdOutbound(sim::MbimFunction::kOutChannel, false);
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return sends.succeeded == 24; }));
    for (int i = 0; i < 24; ++i) EXPECT_EQ(mbim.SendAsync(filter, message.data(), 64, Sends::Done, &sends), STATUS_SUCCESS);
    EXPECT_TRUE(sim::PollOnPlatformClock([&] { return sends.succeeded == 48; }));
    EXPECT_EQ(sends.other, 0);
    EXPECT_EQ(refused.succeeded + refused.other, 0);
}

}  // namespace
