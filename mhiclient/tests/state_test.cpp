// Device states: the environment map, the names, and the state callbacks
// that announcements on the bus driver's callback object cause.
#include "client_test_support.h"

namespace pcieiotest {
namespace {

// Checks the pure lookup functions, which need no client or bus, hence TEST without the fixture.
// Values outside the known range matter as much as the known ones: environments 9 and 200 map to
// the error state, and each name function answers with an OUT_OF_BOUND string instead of a null
// pointer, so callers can print the result unchecked.
TEST(DeviceStateMap, EnvironmentsAndNames) {
    const std::pair<ULONG, PCIEIO_DEVICE_STATE> map[] = {
        {MHI_EE_PBL, PCIEIO_DEVICE_STATE_PBL},   {MHI_EE_SBL, PCIEIO_DEVICE_STATE_SBL},
        {MHI_EE_AMSS, PCIEIO_DEVICE_STATE_AMSS}, {MHI_EE_RDDM, PCIEIO_DEVICE_STATE_RDDM},
        {MHI_EE_WFW, PCIEIO_DEVICE_STATE_WFW},   {MHI_EE_PT, PCIEIO_DEVICE_STATE_PT},
        {MHI_EE_EDL, PCIEIO_DEVICE_STATE_EDL},   {MHI_EE_FP, PCIEIO_DEVICE_STATE_FP},
        {MHI_EE_UEFI, PCIEIO_DEVICE_STATE_UEFI}, {9, PCIEIO_DEVICE_STATE_ERROR},
        {200, PCIEIO_DEVICE_STATE_ERROR},        {MHI_EE_ERROR, PCIEIO_DEVICE_STATE_ERROR},
    };
    // The rows share one test, so the environment is printed to tell which of them failed.
    for (const auto& [ee, state] : map) EXPECT_EQ(PcieIoEeToDeviceState(ee), state) << ee;
    EXPECT_STREQ(PcieIoGetDeviceStateName(PCIEIO_DEVICE_STATE_AMSS), "PCIEIO_DEVICE_STATE_AMSS");
    EXPECT_STREQ(PcieIoGetDeviceStateName(PCIEIO_DEVICE_STATE_LINK_DOWN), "PCIEIO_DEVICE_STATE_LINK_DOWN");
    EXPECT_STREQ(PcieIoGetDeviceStateName(static_cast<PCIEIO_DEVICE_STATE>(12)), "PCIEIO_DEVICE_STATE_OUT_OF_BOUND");
    EXPECT_STREQ(PcieIoEeToString(MHI_EE_FP), "MHI_EE_FP");
    EXPECT_STREQ(PcieIoEeToString(9), "MHI_EE_OUT_OF_BOUND");
    EXPECT_STREQ(PcieIoMhiStatusToString(MHI_STATUS_LINK_DOWN), "MHI_STATUS_LINK_DOWN");
    EXPECT_STREQ(PcieIoMhiStatusToString(77), "MHI_STATUS_OUT_OF_BOUND");
    EXPECT_STREQ(PcieIoStatusToString(STATUS_REQUEST_ABORTED), "STATUS_REQUEST_ABORTED");
    EXPECT_STREQ(PcieIoStatusToString(0x12345), "STATUS_OUT_OF_BOUND");
}

TEST_F(ClientTest, DeviceStateFollowsTheBusDriversAnswer) {
    Open();
    // The status is judged before the environment. With MHI_STATUS_SUCCESS the environment
    // decides, and an unknown one such as 42 gives the error state; with another status the same
    // MHI_EE_AMSS gives error, link down or invalid instead.
    const std::tuple<ULONG, MHI_STATUS, PCIEIO_DEVICE_STATE> answers[] = {
        {MHI_EE_AMSS, MHI_STATUS_SUCCESS, PCIEIO_DEVICE_STATE_AMSS},
        {MHI_EE_EDL, MHI_STATUS_SUCCESS, PCIEIO_DEVICE_STATE_EDL},
        {42, MHI_STATUS_SUCCESS, PCIEIO_DEVICE_STATE_ERROR},
        {MHI_EE_AMSS, MHI_STATUS_ERROR, PCIEIO_DEVICE_STATE_ERROR},
        {MHI_EE_AMSS, MHI_STATUS_LINK_DOWN, PCIEIO_DEVICE_STATE_LINK_DOWN},
        {MHI_EE_AMSS, MHI_STATUS_DEVICE_NOT_READY, PCIEIO_DEVICE_STATE_INVALID},
    };
    for (const auto& [ee, status, state] : answers) {
        bus.SetEnvironment(ee, status);
        EXPECT_EQ(PcieIoGetDeviceState(client), state) << ee << " " << status;
    }
    EXPECT_EQ(PcieIoGetDeviceState(nullptr), PCIEIO_DEVICE_STATE_ERROR);
}

// Boot, mission mode, a system error and the recovery back to mission mode,
// then environments the library does not know.
TEST_F(ClientTest, AnnouncementsReachTheStateCallbackInOrder) {
    Open();
    const ULONG announced[] = {MHI_EE_PBL, MHI_EE_SBL, MHI_EE_AMSS, MHI_EE_ERROR, MHI_EE_PBL,
                               MHI_EE_SBL, MHI_EE_AMSS, 9,           200};
    for (size_t i = 0; i < RTL_NUMBER_OF(announced); ++i) {
        // A value above MHI_EE_UEFI leaves the bus's answer at what the previous step set, so the
        // error state expected for it cannot come from that answer alone.
        if (announced[i] <= MHI_EE_UEFI) bus.SetEnvironment(announced[i]);
        Announce(announced[i]);
        // Waiting for each callback before the next step keeps the sequence exact. The worker asks
        // the bus when it runs, so a later SetEnvironment could otherwise overtake an item still
        // queued and change the state it reports.
        ASSERT_TRUE(WaitUntil([&] { return States().size() == i + 1; })) << announced[i];
    }
    const std::vector<PCIEIO_DEVICE_STATE> expected = {
        PCIEIO_DEVICE_STATE_PBL,   PCIEIO_DEVICE_STATE_SBL, PCIEIO_DEVICE_STATE_AMSS,
        PCIEIO_DEVICE_STATE_ERROR, PCIEIO_DEVICE_STATE_PBL, PCIEIO_DEVICE_STATE_SBL,
        PCIEIO_DEVICE_STATE_AMSS,  PCIEIO_DEVICE_STATE_ERROR, PCIEIO_DEVICE_STATE_ERROR};
    EXPECT_EQ(States(), expected);
}

// The worker reads the environment when the item runs, not when it was announced.
TEST_F(ClientTest, StateReportedIsTheOneHeldWhenTheItemRuns) {
    Open();
    // The bus is made to fail before AMSS is announced. Had the worker trusted the announced
    // value, the state would be AMSS; the error state shows that it asked the bus.
    bus.SetEnvironment(MHI_EE_ERROR, MHI_STATUS_ERROR);
    Announce(MHI_EE_AMSS);
    ASSERT_TRUE(WaitUntil([&] { return States().size() == 1; }));
    EXPECT_EQ(States().front(), PCIEIO_DEVICE_STATE_ERROR);
}

TEST_F(ClientTest, NoStateCallbackNoWorkItems) {
    config.StateCallback = nullptr;
    Open();
    // The baseline is taken after the open because the worker itself allocates under this tag.
    // Comparing the count catches more than an empty state list would: an item that was queued and
    // then found no callback would still show up here.
    const auto before = plat::pool::Usage(plat::pool::Tag("PIOw")).allocations;
    Announce(MHI_EE_AMSS);
    EXPECT_EQ(plat::pool::Usage(plat::pool::Tag("PIOw")).allocations, before);
    EXPECT_TRUE(States().empty());
}

TEST_F(ClientTest, ItemsQueuedAtCloseAreFreedWithoutRunning) {
    Open();
    // A do-nothing item gives the drain something to get through before the null worker is tried.
    PcieIoWorkerQueue(client->Worker, [](PVOID, ULONG_PTR, ULONG_PTR) {}, nullptr, 0, 0);
    EXPECT_EQ(PcieIoWorkerDrain(client->Worker), STATUS_SUCCESS);
    EXPECT_EQ(PcieIoWorkerDrain(nullptr), STATUS_INVALID_PARAMETER);
    // Announced back to back without waiting, so that close can find items still queued. How many
    // have run by then depends on timing, so the test says nothing about the states received.
    for (int i = 0; i < 50; ++i) Announce(MHI_EE_AMSS);
    EXPECT_EQ(PcieIoClose(&client), STATUS_SUCCESS);  // TearDown checks nothing is left
}

}  // namespace
}  // namespace pcieiotest
