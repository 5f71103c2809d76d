// The PnP manager driving a driver module through the framework's sequences:
// start, orderly and surprise removal, failures at each step, interrupts,
// I/O, query interface, failure recovery, re-enumeration and rebalance.
#include "fake_bus.h"
#include "recorder_abi.h"

#include <plat/clock.h>
#include <plat/fault.h>
#include <plat/pnp.h>
#include <plat/pool.h>
#include <plat/registry.h>
#include <plat/trace.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace pnp = plat::pnp;
using Calls = std::vector<std::string>;

namespace {

// Resolves the running executable instead of the current directory, so the tests can be started
// from anywhere.
std::string RecorderModule() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../drivers/fxrecorder.sys.so").string();
}

// Asks the process's own memory map, which shows whether the module is really gone, independently
// of the PnP manager's count.
bool ModuleMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("fxrecorder.sys.so") != std::string::npos) return true;
    return false;
}

// Polls for something another thread (a DPC, the PnP thread) does soon.
bool Eventually(const std::function<bool()>& done) { return plat::clock::PollUntil(done); }

// Collects the recorder's trace lines and the PnP events of one test. Both arrive through
// subscriptions and possibly on other threads, so lock_ guards the two lists. The checks in
// TearDown apply to every test: no driver left loaded, no pool allocation left over and no fault
// recorded.
class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Discards faults recorded before this test, so that TearDown sees only its own.
        plat::fault::Take();
        poolBefore_ = plat::pool::Total().allocations;
        traceToken_ = plat::trace::Subscribe([this](const plat::trace::Line& line) {
            // The recorder marks a callback with '@', and only the text behind it is kept: a line
            // ending in "@Isr(0) irql=5" is stored as "Isr(0) irql=5". Its other lines, and those
            // of other providers, are ignored.
            auto at = line.text.find('@');
            if (line.provider != "Recorder" || at == std::string::npos) return;
            std::lock_guard<std::mutex> g(lock_);
            calls_.push_back(line.text.substr(at + 1));
        });
        pnpToken_ = pnp::Subscribe([this](const pnp::Event& e) {
            std::lock_guard<std::mutex> g(lock_);
            events_.push_back(e);
        });
        // The hardware id that Create gives its FakeBus contains "REC_", which is how the nodes
        // find this driver.
        pnp::RegisterDriver({"fxrecorder", RecorderModule(), u"REC_"});
    }

    // Shutdown comes first, so devices a test left behind are torn down before the leak checks.
    // The subscriptions end after it because their callbacks capture this fixture and may still be
    // called during the teardown.
    void TearDown() override {
        pnp::Shutdown();
        pnp::ClearDrivers();
        pnp::Unsubscribe(pnpToken_);
        plat::trace::Unsubscribe(traceToken_);
        EXPECT_EQ(pnp::LoadedDriverCount(), 0u);
        EXPECT_EQ(plat::pool::Total().allocations, poolBefore_) << plat::pool::Report();
        EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
        // Tests reuse instance paths such as PCI\REC_1\0; a RefuseStop or FailAt left in the
        // hardware key would steer the next one.
        plat::registry::Clear();
    }

    // Writes the settings before creating the node, because the driver needs them during the
    // start: FailAt 1 already applies to AddDevice. It returns once the start has finished or
    // failed, so the node isn't necessarily started. bus_ is replaced on every call and belongs to
    // the latest node.
    pnp::Node* Create(const std::string& path, const std::map<std::string, ULONG>& settings = {},
                      unsigned messages = 2) {
        for (auto& [name, value] : settings)
            plat::registry::SetValue(plat::registry::HardwareKeyPath(path), name, plat::registry::Value::Dword(value));
        bus_ = std::make_shared<FakeBus>(u"PCI\\REC_1&SUBSYS_0", messages);
        pnp::Node* node = pnp::CreateNode(nullptr, path, bus_);
        pnp::WaitIdle();
        return node;
    }

    // The recorded callbacks since the last call, without the IRQL notes.
    Calls Take(bool keepIrql = false) {
        std::lock_guard<std::mutex> g(lock_);
        Calls out;
        // When a call has no IRQL note, find returns npos and substr keeps the whole text.
        for (auto& c : calls_) out.push_back(keepIrql ? c : c.substr(0, c.find(" irql")));
        calls_.clear();
        return out;
    }

    // Empties the list like Take does, so each call returns only the events since the previous
    // one.
    std::vector<pnp::EventKind> EventKinds() {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<pnp::EventKind> kinds;
        for (auto& e : events_) kinds.push_back(e.kind);
        events_.clear();
        return kinds;
    }

    size_t Count(const Calls& calls, const std::string& call) { return std::count(calls.begin(), calls.end(), call); }

    std::shared_ptr<FakeBus> bus_;

private:
    std::mutex lock_;
    Calls calls_;
    std::vector<pnp::Event> events_;
    int traceToken_ = 0;
    int pnpToken_ = 0;
    std::uint64_t poolBefore_ = 0;
};

// A full healthy start, from module load to self-managed I/O, for a device with two interrupt
// messages.
const Calls kStart = {"DriverEntry", "AddDevice", "PrepareHardware(2)", "D0Entry(5)", "InterruptEnable(0)",
                      "InterruptEnable(1)", "D0EntryPostInterruptsEnabled(5)", "SelfManagedIoInit"};
// Undoes kStart in reverse, with interrupt 1 disabled before interrupt 0. Unloading is kept apart
// in kUnload, since a driver stays loaded while another device uses it or its own device is coming
// back.
const Calls kTeardown = {"SelfManagedIoSuspend", "D0ExitPreInterruptsDisabled(5)", "InterruptDisable(1)",
                         "InterruptDisable(0)", "D0Exit(5)", "ReleaseHardware", "SelfManagedIoFlush",
                         "SelfManagedIoCleanup", "DeviceCleanup"};
const Calls kUnload = {"DriverUnload", "DriverCleanup"};

Calls Join(std::initializer_list<Calls> parts) {
    Calls all;
    for (const Calls& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_F(RecorderTest, StartsAndRemovesInTheFrameworksOrder) {
    pnp::Node* node = Create("PCI\\REC_1\\0");
    EXPECT_TRUE(pnp::IsStarted(node));
    EXPECT_EQ(pnp::PowerState(node), PowerDeviceD0);
    // Keeps the IRQL notes for the one check below; they are then stripped by hand to compare with
    // kStart.
    Calls start = Take(true);
    // Asserts rather than expects, because start[4] is read next and needs the full list.
    ASSERT_EQ(start.size(), kStart.size());
    EXPECT_EQ(start[4], "InterruptEnable(0) irql=5");  // at DIRQL
    for (auto& c : start) c = c.substr(0, c.find(" irql"));
    EXPECT_EQ(start, kStart);

    pnp::RemoveNode(node);
    pnp::WaitIdle();
    EXPECT_EQ(Take(), Join({kTeardown, kUnload}));
    // The node pointer may still be queried after removal; later tests rely on this too.
    EXPECT_FALSE(pnp::IsStarted(node));
    EXPECT_EQ(bus_->RemovedCount(), 1);
    // The bus powers the device up once and down once over its whole life.
    EXPECT_EQ(bus_->PowerStates(), (std::vector<DEVICE_POWER_STATE>{PowerDeviceD0, PowerDeviceD3}));
    using K = pnp::EventKind;
    // DriverUnloaded comes last because this was the module's only device.
    EXPECT_EQ(EventKinds(), (std::vector<K>{K::NodeCreated, K::DriverLoaded, K::AddDevice, K::PowerUp, K::Started,
                                            K::PowerDown, K::Removed, K::DriverUnloaded}));

    pnp::RaiseMsi(node, 1);  // disconnected: dropped
    pnp::WaitIdle();
    EXPECT_EQ(Take(), Calls{});
}

TEST_F(RecorderTest, InterruptsRunAtDeviceLevelAndDpcsAtDispatch) {
    pnp::Node* node = Create("PCI\\REC_1\\0");
    Take();
    pnp::RaiseMsi(node, 0);
    Calls seen;
    // The interrupt and its DPC run on other threads and Take empties the list, so each poll
    // appends what it got. Otherwise an Isr seen in one poll would be lost before the Dpc arrives
    // in the next.
    ASSERT_TRUE(Eventually([&] {
        for (auto& c : Take(true)) seen.push_back(c);
        return seen.size() >= 2;
    }));
    EXPECT_EQ(seen, (Calls{"Isr(0) irql=5", "Dpc(0) irql=2"}));
}

// A step that fails gets only part of its counterpart. A failed PrepareHardware is still followed
// by ReleaseHardware, but a failed D0Entry isn't followed by D0Exit, and a failed
// InterruptEnable(0) brings no InterruptDisable(0). A failed SelfManagedIoInit brings
// D0ExitPreInterruptsDisabled, but none of the self-managed I/O teardown calls.
TEST_F(RecorderTest, FailureAtEachStepUndoesWhatWasDone) {
    struct Case {
        RecorderStep step;
        Calls after;  // following DriverEntry and AddDevice
    };
    const Calls prepared = {"PrepareHardware(2)", "D0Entry(5)"};
    const Case cases[] = {
        {RecorderAddDevice, {"DeviceCleanup"}},
        {RecorderPrepareHardware, {"PrepareHardware(2)", "ReleaseHardware", "DeviceCleanup"}},
        {RecorderD0Entry, Join({prepared, {"ReleaseHardware", "DeviceCleanup"}})},
        {RecorderInterruptEnable,
         Join({prepared, {"InterruptEnable(0)", "D0Exit(5)", "ReleaseHardware", "DeviceCleanup"}})},
        {RecorderPostInterruptsEnabled,
         Join({prepared,
               {"InterruptEnable(0)", "InterruptEnable(1)", "D0EntryPostInterruptsEnabled(5)", "InterruptDisable(1)",
                "InterruptDisable(0)", "D0Exit(5)", "ReleaseHardware", "DeviceCleanup"}})},
        {RecorderSelfManagedIoInit,
         Join({prepared,
               {"InterruptEnable(0)", "InterruptEnable(1)", "D0EntryPostInterruptsEnabled(5)", "SelfManagedIoInit",
                "D0ExitPreInterruptsDisabled(5)", "InterruptDisable(1)", "InterruptDisable(0)", "D0Exit(5)",
                "ReleaseHardware", "DeviceCleanup"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        // Nodes of earlier cases aren't removed, so each step gets its own path and hardware key,
        // such as PCI\REC_1\3 for D0Entry.
        std::string path = "PCI\\REC_1\\" + std::to_string(c.step);
        pnp::Node* node = Create(path, {{"FailAt", c.step}});
        EXPECT_FALSE(pnp::IsStarted(node));
        EXPECT_EQ(pnp::LastStartStatus(node), STATUS_UNSUCCESSFUL);
        // No RemoveNode is needed: a failed start releases the device and unloads the driver by
        // itself.
        EXPECT_EQ(Take(), Join({{"DriverEntry", "AddDevice"}, c.after, kUnload}));
        EXPECT_EQ(pnp::LoadedDriverCount(), 0u);
        EXPECT_TRUE(pnp::DeviceInterfaces(GUID_RECORDER_DEVICE_INTERFACE).empty());
    }
}

TEST_F(RecorderTest, SurpriseRemovalCallsTheDriverFirst) {
    pnp::Node* node = Create("PCI\\REC_1\\0");
    Take();
    pnp::SurpriseRemoveNode(node);
    pnp::WaitIdle();
    // After the extra callback the teardown is the same as for an orderly removal.
    EXPECT_EQ(Take(), Join({{"SurpriseRemoval"}, kTeardown, kUnload}));
    EXPECT_EQ(bus_->RemovedCount(), 1);
}

TEST_F(RecorderTest, ModuleLoadsOnceAndUnloadsAfterTheLastDevice) {
    pnp::Node* a = Create("PCI\\REC_1\\A");
    pnp::Node* b = Create("PCI\\REC_1\\B");
    // Two devices share one loaded module, so DriverEntry runs once for both.
    EXPECT_EQ(pnp::LoadedDriverCount(), 1u);
    EXPECT_EQ(Count(Take(), "DriverEntry"), 1u);
    pnp::RemoveNode(a);
    pnp::WaitIdle();
    EXPECT_EQ(pnp::LoadedDriverCount(), 1u);
    // Removing the first device must leave the module mapped, as the second still runs its code.
    EXPECT_EQ(Count(Take(), "DriverUnload"), 0u);
    EXPECT_TRUE(ModuleMapped());
    pnp::RemoveNode(b);
    pnp::WaitIdle();
    EXPECT_EQ(pnp::LoadedDriverCount(), 0u);
    EXPECT_EQ(Count(Take(), "DriverUnload"), 1u);
    EXPECT_FALSE(ModuleMapped());
}

TEST_F(RecorderTest, DeviceControlReachesTheDefaultQueueAndRemovalCancelsWhatIsPending) {
    pnp::Node* node = Create("PCI\\REC_1\\0");
    const char in[] = {'a', 'b', 'c'};
    char out[8] = {};
    size_t information = 0;
    // The buffer has room for 8 bytes, but information reports the 3 that were written.
    EXPECT_EQ(pnp::SendIoControl(node, IOCTL_RECORDER_REVERSE, in, 3, out, sizeof(out), &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 3u);
    EXPECT_EQ(std::string(out, 3), "cba");

    NTSTATUS pended = STATUS_PENDING;
    // SendIoControl waits for completion, and this control is held by the driver, so it needs a
    // thread of its own.
    std::thread sender([&] { pended = pnp::SendIoControl(node, IOCTL_RECORDER_PEND, nullptr, 0, nullptr, 0, nullptr); });
    // Removal may start only after the driver holds the request; a request sent to a node already
    // removed is refused with STATUS_NO_SUCH_DEVICE, as the last check shows, instead of being
    // cancelled.
    ASSERT_TRUE(Eventually([&] { return Count(Take(), "Pend") == 1; }));
    pnp::RemoveNode(node);
    pnp::WaitIdle();
    // The thread writes pended, so it may be read only after the join.
    sender.join();
    EXPECT_EQ(pended, STATUS_CANCELLED);
    EXPECT_EQ(Count(Take(), "RequestCancel"), 1u);
    EXPECT_EQ(pnp::SendIoControl(node, IOCTL_RECORDER_REVERSE, in, 3, out, 3, &information), STATUS_NO_SUCH_DEVICE);
}

TEST_F(RecorderTest, AddedInterfaceIsCopiedToTheRequesterAndReferenced) {
    pnp::Node* node = Create("PCI\\REC_1\\0");
    RECORDER_INTERFACE iface{};
    ASSERT_EQ(pnp::QueryInterface(node, GUID_RECORDER_INTERFACE, sizeof(iface), 1, &iface.Header), STATUS_SUCCESS);
    EXPECT_EQ(iface.Header.Size, sizeof(iface));
    EXPECT_EQ(iface.Magic(iface.Header.Context), RECORDER_MAGIC);
    // The query took one reference for the caller, which the caller has to give back.
    EXPECT_EQ(iface.References(iface.Header.Context), 1);
    iface.Header.InterfaceDereference(iface.Header.Context);

    // An interface the driver didn't add is asked of the bus. Version 7 differs from the requested
    // 1, which proves that the answer came from this lambda.
    bus_->query = [](const GUID& guid, USHORT, USHORT, INTERFACE* out) {
        if (!(guid == GUID_BUS_INTERFACE_STANDARD)) return STATUS_NOT_SUPPORTED;
        out->Version = 7;
        return STATUS_SUCCESS;
    };
    BUS_INTERFACE_STANDARD bus{};
    EXPECT_EQ(pnp::QueryInterface(node, GUID_BUS_INTERFACE_STANDARD, sizeof(bus), 1, reinterpret_cast<INTERFACE*>(&bus)),
              STATUS_SUCCESS);
    EXPECT_EQ(bus.Version, 7);
    EXPECT_EQ(pnp::QueryInterface(node, GUID_D3COLD_SUPPORT_INTERFACE, sizeof(bus), 1, reinterpret_cast<INTERFACE*>(&bus)),
              STATUS_NOT_SUPPORTED);

    // The device interface is listed only while the device exists; removal withdraws it.
    EXPECT_EQ(pnp::DeviceInterfaces(GUID_RECORDER_DEVICE_INTERFACE).size(), 1u);
    pnp::RemoveNode(node);
    pnp::WaitIdle();
    EXPECT_TRUE(pnp::DeviceInterfaces(GUID_RECORDER_DEVICE_INTERFACE).empty());
}

// With SetFailed 1 the restarted device reads the same setting and fails again, so two adds and no
// third show that the restart isn't repeated. With 2 there is no restart and one add.
TEST_F(RecorderTest, FailedDeviceIsRestartedOnceWhenAsked) {
    struct Case {
        ULONG setFailed;
        size_t adds;
    };
    for (Case c : {Case{1, 2}, Case{2, 1}}) {
        SCOPED_TRACE(c.setFailed);
        pnp::Node* node = Create("PCI\\REC_1\\F" + std::to_string(c.setFailed), {{"SetFailed", c.setFailed}});
        pnp::WaitIdle();
        Calls calls = Take();
        EXPECT_EQ(Count(calls, "AddDevice"), c.adds);
        EXPECT_EQ(Count(calls, "DeviceCleanup"), c.adds);
        EXPECT_FALSE(pnp::IsStarted(node));
        EXPECT_EQ(pnp::LoadedDriverCount(), 0u);
    }
}

// The driver stays loaded while its device comes back: no module is
// unloaded and loaded again per round, however often a device asks.
TEST_F(RecorderTest, ReenumerationSurpriseRemovesAndAddsAgain) {
    pnp::Node* node = Create("PCI\\REC_1\\0");
    // Drops the calls and events of the first start, so round 0 compares only what the
    // re-enumeration caused.
    Take();
    EventKinds();
    for (int round = 0; round < 3; ++round) {
        pnp::RequestReenumeration(node);
        pnp::WaitIdle();
        // Skips DriverEntry, the first entry of kStart, and expects no kUnload, because the module
        // stays loaded.
        EXPECT_EQ(Take(), Join({{"SurpriseRemoval"}, kTeardown, {kStart.begin() + 1, kStart.end()}}));
        EXPECT_TRUE(pnp::IsStarted(node));
        auto kinds = EventKinds();
        ASSERT_FALSE(kinds.empty());
        EXPECT_EQ(kinds.front(), pnp::EventKind::ReenumerationRequested);
        EXPECT_EQ(kinds.back(), pnp::EventKind::Started);
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), pnp::EventKind::DriverUnloaded), 0);
    }
}

// A removal asked for while a re-enumeration is on its way wins: the node
// is not built again.
TEST_F(RecorderTest, RemovalDuringAReenumerationIsForGood) {
    pnp::Node* node = Create("PCI\\REC_1\\0");
    // There is deliberately no WaitIdle after this request, so the removal is asked for while it
    // may still be in progress.
    pnp::RequestReenumeration(node);
    pnp::RemoveNode(node);
    pnp::WaitIdle();
    EXPECT_TRUE(pnp::IsRemoved(node));
    EXPECT_FALSE(pnp::IsStarted(node));
    EXPECT_EQ(pnp::LoadedDriverCount(), 0u);
}

TEST_F(RecorderTest, RebalanceStopsAndRestartsUnlessQueryStopRefuses) {
    pnp::Node* node = Create("PCI\\REC_1\\0", {{"RefuseStop", 1}});
    Take();
    pnp::RequestRebalance(node);
    pnp::WaitIdle();
    // A refusal ends the rebalance right there: nothing is suspended or powered down, and the
    // device is still started at the end of the test.
    EXPECT_EQ(Take(), Calls{"QueryStop"});

    // Needs another path, because the first one's hardware key holds RefuseStop.
    pnp::Node* other = Create("PCI\\REC_1\\1");
    Take();
    pnp::RequestRebalance(other);
    pnp::WaitIdle();
    // The device object survives a rebalance. There is no flush, cleanup or AddDevice, and the
    // sequence ends in SelfManagedIoRestart where a first start has SelfManagedIoInit.
    EXPECT_EQ(Take(), (Calls{"QueryStop", "SelfManagedIoSuspend", "D0ExitPreInterruptsDisabled(5)",
                             "InterruptDisable(1)", "InterruptDisable(0)", "D0Exit(5)", "ReleaseHardware",
                             "PrepareHardware(2)", "D0Entry(5)", "InterruptEnable(0)", "InterruptEnable(1)",
                             "D0EntryPostInterruptsEnabled(5)", "SelfManagedIoRestart"}));
    EXPECT_TRUE(pnp::IsStarted(node));
    EXPECT_TRUE(pnp::IsStarted(other));
}

}  // namespace
