// The line-state service on the started bus driver: host lines reach the
// modem on channel 18, the modem's serial state reaches the target
// channel's client as a line-state completion, on both families.
#include "bus_modem_support.h"

#include "MhiBusInterface.h"
#include "MhiChannel.h"
#include "MhiLineState.h"
#include "MhiRingOps.h"

#include <sim/mhi_line_state.h>

#include <condition_variable>
#include <cstdio>

namespace {

using mhitest::WaitUntil;

// A client of one channel that keeps the line-state notices it gets.
class LineClient {
public:
    struct Notice {
        ULONG Bits;
        PVOID Context;
    };
    static void OnCompletion(PMHI_COMPLETION_INFO info) {
        auto* self = static_cast<LineClient*>(info->CompletionContext);
        std::lock_guard lock(self->mutex_);
        if (info->Kind == MHI_COMPLETION_KIND_LINE_STATE) self->notices_.push_back({info->LineState, info->Context});
        else ++self->transfers_;
        self->changed_.notify_all();
    }
    static void OnReset(PVOID) {}
    bool Wait(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, plat::clock::kHangGuard, [&] { return notices_.size() >= count; });
    }
    std::vector<Notice> Notices() {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    int Transfers() {
        std::lock_guard lock(mutex_);
        return transfers_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Notice> notices_;
    int transfers_ = 0;
};

struct Family {
    USHORT deviceId;
    ULONG posted;  // receive buffers its ring holds
};
void PrintTo(const Family& family, std::ostream* out) { *out << "device 0x" << std::hex << family.deviceId; }

class MhiLineStateTest : public mhitest::BusModemTest, public ::testing::WithParamInterface<Family> {};

TEST_P(MhiLineStateTest, LinesTravelBothWays) {
    const Family& c = GetParam();
    {
        ASSERT_TRUE(announcements.Register());
        sim::PciFunction* modem = PlugInM0(c.deviceId);
        ASSERT_NE(modem, nullptr);
        PMHI_INSTANCE instance = Instance(0);
        auto lines = std::make_shared<sim::LineStateFunction>();
        channels_->SetFunction(sim::kLineStateOutChannel, lines);
        LineClient client;
        MHI_CHANNEL_HANDLE channel = nullptr;
        ASSERT_EQ(MhiOpenChannel(&channel, 14, instance, LineClient::OnCompletion, &client, LineClient::OnReset, &client),
                  MHI_STATUS_SUCCESS);

        // Before mission mode the service is not up: nothing is sent.
        EXPECT_EQ(MhiSetModemSignals(channel, MHI_LINE_STATE_DTR), MHI_STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(MhiSetModemSignals(nullptr, MHI_LINE_STATE_DTR), MHI_STATUS_ERROR);

        ASSERT_TRUE(ToSbl());
        ASSERT_TRUE(Announce(MHI_EE_AMSS));
        ASSERT_TRUE(MhiLoad(&instance->Core.LineState->Up));
        EXPECT_EQ(instance->Core.LineState->ReceivePosted, c.posted);

        // Host to modem: only DTR and RTS travel; each sent message is
        // answered with the modem lines last received (none yet).
        ASSERT_EQ(MhiSetModemSignals(channel, 0xFF), MHI_STATUS_SUCCESS);
        ASSERT_TRUE(client.Wait(1));
        EXPECT_TRUE(WaitUntil([&] { return lines->HostLines(14) == (MHI_LINE_STATE_DTR | MHI_LINE_STATE_RTS); }));
        ASSERT_EQ(MhiSetModemSignals(channel, MHI_LINE_STATE_RTS), MHI_STATUS_SUCCESS);
        ASSERT_TRUE(client.Wait(2));
        EXPECT_TRUE(WaitUntil([&] { return lines->HostLines(14) == MHI_LINE_STATE_RTS; }));
        EXPECT_EQ(client.Notices()[0].Bits, 0u);
        EXPECT_EQ(client.Notices()[0].Context, &client);

        // Modem to host: more notices than buffers posted, so every buffer
        // comes back; other channels' and malformed ones behave as documented.
        channels_->Deliver(sim::kLineStateInChannel, sim::EncodeLineState(sim::kLineStateModemId, 200, 1));
        channels_->Deliver(sim::kLineStateInChannel, sim::EncodeLineState(sim::kLineStateModemId, 14, 0x40, 0xBAD));
        for (ULONG i = 0; i < c.posted + 5; ++i)
            sim::LineStateFunction::SendSerialState(*channels_, 14, i & 0xFF);
        ASSERT_TRUE(client.Wait(2 + 1 + c.posted + 5));
        const auto notices = client.Notices();
        EXPECT_EQ(notices[2].Bits, 0x40u);  // wrong magic: still delivered
        EXPECT_EQ(notices.back().Bits, (c.posted + 4) & 0xFF);
        EXPECT_EQ(notices.back().Context, &client);
        EXPECT_EQ(client.Transfers(), 0);

        // A host message after the notices carries the last modem lines.
        ASSERT_EQ(MhiSetModemSignals(channel, 0), MHI_STATUS_SUCCESS);
        ASSERT_TRUE(client.Wait(notices.size() + 1));
        EXPECT_EQ(client.Notices().back().Bits, (c.posted + 4) & 0xFF);
        EXPECT_EQ(lines->Malformed(), 0u);
        EXPECT_EQ(lines->Received(), 3u);

        // A second mission-mode entry without a recovery finds the receive
        // buffers still with the modem: none is posted on top of them.
        ASSERT_TRUE(Announce(MHI_EE_AMSS));
        const MHI_RING_CONTEXT in = MhiSnapshotRing(&instance->Core, sim::kLineStateInChannel);
        const ULONG64 n = instance->Layout.TransferRingElements;
        EXPECT_EQ((in.WritePointer - in.ReadPointer + n * 16) / 16 % n, c.posted);
        ASSERT_EQ(MhiSetModemSignals(channel, MHI_LINE_STATE_DTR), MHI_STATUS_SUCCESS);
        ASSERT_TRUE(client.Wait(notices.size() + 2));
        EXPECT_EQ(client.Notices().back().Bits, (c.posted + 4) & 0xFF);

        EXPECT_EQ(MhiCloseChannel(channel), MHI_STATUS_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, MhiLineStateTest,
                         ::testing::Values(Family{0x0304, 255}, Family{0x0306, 255}, Family{0x0308, 1014}),
                         [](const auto& info) {
                             char name[16];
                             std::snprintf(name, sizeof(name), "Device%04X", info.param.deviceId);
                             return std::string(name);
                         });

}  // namespace
