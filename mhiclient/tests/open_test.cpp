// Opening, starting and closing a channel client over the fake bus driver.
#include "client_test_support.h"

namespace pcieiotest {
namespace {

// One row of the configuration table. The test applies `change` to the fixture's config just
// before the open, and `expected` is the status that open must return. `name` becomes the suffix
// of the generated test, so it has to be unique in the table and made of letters and digits.
struct ConfigCase {
    const char* name;
    std::function<void(PCIEIO_CONFIG&)> change;
    NTSTATUS expected;
};

// Adding WithParamInterface here, rather than in ClientTest, lets plain TEST_F tests and
// table-driven ones share the same fixture.
class OpenConfigTest : public ClientTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(OpenConfigTest, OpensOnlyValidConfigurations) {
    GetParam().change(config);
    EXPECT_EQ(PcieIoOpen(&config, &client), GetParam().expected);
    // The handle must be set exactly when the row expects success; a refused open that still
    // handed out a pointer fails here even if its status was right.
    EXPECT_EQ(client != nullptr, GetParam().expected == STATUS_SUCCESS);
    if (client == nullptr) {
        EXPECT_EQ(LiveLibraryBlocks(), 0u);
    }
}

// The accepted row "Limits" and the refused rows meet at the boundaries: a TxTimeout of 240 opens
// and 241 does not, channel 127 opens and 128 does not. Each refused row changes a single field,
// so a failing test names the check that broke. "Limits" also clears StateCallback, which shows
// that callback to be optional, while "NoRxCallback" shows the receive one to be required.
INSTANTIATE_TEST_SUITE_P(
    Configurations, OpenConfigTest,
    ::testing::Values(ConfigCase{"Valid", [](PCIEIO_CONFIG&) {}, STATUS_SUCCESS},
                      ConfigCase{"Limits", [](PCIEIO_CONFIG& c) { c.TxTimeout = 240; c.RxChannel = 127; c.TxChannel = 0; c.StateCallback = nullptr; }, STATUS_SUCCESS},
                      ConfigCase{"TxTimeoutZero", [](PCIEIO_CONFIG& c) { c.TxTimeout = 0; }, STATUS_INVALID_PARAMETER},
                      ConfigCase{"TxTimeout241", [](PCIEIO_CONFIG& c) { c.TxTimeout = 241; }, STATUS_INVALID_PARAMETER},
                      ConfigCase{"RxBuffer511", [](PCIEIO_CONFIG& c) { c.RxBufferSize = 511; }, STATUS_INVALID_PARAMETER},
                      ConfigCase{"TxBuffer511", [](PCIEIO_CONFIG& c) { c.TxBufferSize = 511; }, STATUS_INVALID_PARAMETER},
                      ConfigCase{"RxChannel128", [](PCIEIO_CONFIG& c) { c.RxChannel = 128; }, STATUS_INVALID_PARAMETER},
                      ConfigCase{"TxChannel128", [](PCIEIO_CONFIG& c) { c.TxChannel = 128; }, STATUS_INVALID_PARAMETER},
                      ConfigCase{"NoRxBuffers", [](PCIEIO_CONFIG& c) { c.RxBufferCount = 0; }, STATUS_INVALID_PARAMETER},
                      ConfigCase{"NoTxBuffers", [](PCIEIO_CONFIG& c) { c.TxBufferCount = 0; }, STATUS_INVALID_PARAMETER},
                      ConfigCase{"NoRxCallback", [](PCIEIO_CONFIG& c) { c.RxCallback = nullptr; }, STATUS_INVALID_PARAMETER},
                      ConfigCase{"NoDevice", [](PCIEIO_CONFIG& c) { c.Device = nullptr; }, STATUS_INVALID_PARAMETER}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, OpenRefusesNullArguments) {
    EXPECT_EQ(PcieIoOpen(nullptr, &client), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcieIoOpen(&config, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcieIoStart(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcieIoStop(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcieIoClose(nullptr), STATUS_INVALID_PARAMETER);
    // Close takes the address of the handle, so it has two null cases: the line above passes no
    // address, this one a good address whose handle was never opened.
    EXPECT_EQ(PcieIoClose(&client), STATUS_INVALID_PARAMETER);
}

// Failures along the open: the status, and nothing left behind.
struct FailureCase {
    // `arrange` sets up one failure before the open. The bus rows alter the fake bus they are
    // given; the memory rows ignore it and arm the pool instead.
    const char* name;
    std::function<void(FakeBus&)> arrange;
    NTSTATUS expected;
};

class OpenFailureTest : public ClientTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OpenFailureTest, ReleasesTheHalfBuiltClient) {
    GetParam().arrange(bus);
    EXPECT_EQ(PcieIoOpen(&config, &client), GetParam().expected);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(LiveLibraryBlocks(), 0u) << plat::pool::Report();
    // Only a channel with a recorded completion routine is checked, since one the open never
    // reached has nothing to close.
    for (ULONG channel : {kTx, kRx})
        if (bus.channels[channel].Completion != nullptr) {
            EXPECT_TRUE(bus.channels[channel].Closed) << channel;
        }
    // The armed failure lives in the pool and not in the fixture, so it is cleared for all four
    // tags the table uses; one that had not fired would otherwise hit a later test.
    for (const char* tag : {"PIOg", "PIOw", "PIOr", "PIOt"}) plat::pool::FailAllocation(plat::pool::Tag(tag), 0);
}

// The number given to FailAllocation picks which allocation under the tag fails: 1 is the first, 3
// the third. Running out of memory does not always give the same status: the client and the two
// arrays report STATUS_MEMORY_NOT_ALLOCATED, the worker STATUS_INVALID_THREAD and the transmit
// common buffer STATUS_UNSUCCESSFUL.
INSTANTIATE_TEST_SUITE_P(
    Failures, OpenFailureTest,
    ::testing::Values(
        FailureCase{"NoBusInterface", [](FakeBus& b) { b.queryStatus = STATUS_NOT_SUPPORTED; }, STATUS_NOT_SUPPORTED},
        FailureCase{"NoInstance", [](FakeBus& b) { b.instanceCount = 0; }, STATUS_UNSUCCESSFUL},
        FailureCase{"TxChannelRefused", [](FakeBus& b) { b.refuseOpenOf = kTx; }, STATUS_UNSUCCESSFUL},
        FailureCase{"RxChannelRefused", [](FakeBus& b) { b.refuseOpenOf = kRx; }, STATUS_UNSUCCESSFUL},
        FailureCase{"NoClientMemory", [](FakeBus&) { plat::pool::FailAllocation(plat::pool::Tag("PIOg"), 1); },
                    STATUS_MEMORY_NOT_ALLOCATED},
        FailureCase{"NoWorker", [](FakeBus&) { plat::pool::FailAllocation(plat::pool::Tag("PIOw"), 1); },
                    STATUS_INVALID_THREAD},
        FailureCase{"NoRxArray", [](FakeBus&) { plat::pool::FailAllocation(plat::pool::Tag("PIOr"), 1); },
                    STATUS_MEMORY_NOT_ALLOCATED},
        FailureCase{"NoTxArray", [](FakeBus&) { plat::pool::FailAllocation(plat::pool::Tag("PIOt"), 1); },
                    STATUS_MEMORY_NOT_ALLOCATED},
        FailureCase{"NoTxCommonBuffer", [](FakeBus&) { plat::pool::FailAllocation(plat::pool::Tag("PIOt"), 3); },
                    STATUS_UNSUCCESSFUL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, MissingRxCommonBufferLeavesFewerBuffers) {
    plat::pool::FailAllocation(plat::pool::Tag("PIOr"), 3);  // array, buffer 1, then buffer 2 fails
    Open();
    // A missing receive buffer is tolerated, unlike a missing transmit one, which fails the open
    // in the table above. The count shrinks to the buffers that were built, and start posts just
    // that one.
    EXPECT_EQ(client->Rx.BufferCount, 1);
    ASSERT_EQ(PcieIoStart(client), STATUS_SUCCESS);
    EXPECT_EQ(bus.InFlight(kRx), 1u);
}

TEST_F(ClientTest, StartPostsEveryFreeBufferAndASecondStartFindsNone) {
    Open();
    EXPECT_EQ(bus.InFlight(kRx), 0u);  // nothing posted before start
    EXPECT_EQ(PcieIoStart(client), STATUS_SUCCESS);
    EXPECT_EQ(bus.InFlight(kRx), 4u);
    // With nothing free, a direct refill answers ALL_POSTED, yet starting again still succeeds.
    // The count staying at 4 shows that no buffer was posted twice.
    EXPECT_EQ(PcieIoRxReplenish(&client->Rx), PCIEIO_STATUS_ALL_POSTED);
    EXPECT_EQ(PcieIoStart(client), STATUS_SUCCESS);
    EXPECT_EQ(bus.InFlight(kRx), 4u);
}

TEST_F(ClientTest, StartRefusedByTheBusStaysStopped) {
    Open();
    bus.refuseQueue = true;
    EXPECT_EQ(PcieIoStart(client), STATUS_REQUEST_NOT_ACCEPTED);
    EXPECT_FALSE(PcieIoIsStarted(client));
    EXPECT_EQ(RxFree(), 4u);
    char byte = 1;
    // The status tells where the write was turned away: a started client whose bus refuses the
    // request reports STATUS_REQUEST_CANCELED, so this one was refused for being stopped, before
    // it reached the bus.
    EXPECT_EQ(PcieIoWrite(client, &byte, 1), STATUS_REQUEST_NOT_ACCEPTED);
}

TEST_F(ClientTest, CloseFlushesClosesAndReleasesEverything) {
    OpenAndStart();
    EXPECT_EQ(PcieIoClose(&client), STATUS_SUCCESS);
    EXPECT_EQ(client, nullptr);
    EXPECT_TRUE(bus.channels[kTx].Closed);
    EXPECT_TRUE(bus.channels[kRx].Closed);
    EXPECT_EQ(bus.Resets(kRx), 1u);
    // The reference on the bus interface must be given back exactly once.
    EXPECT_EQ(bus.dereferences, 1);
}

}  // namespace
}  // namespace pcieiotest
