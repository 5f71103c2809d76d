// Device stacks: a lower filter, a function driver and an upper filter
// installed on a node as its configuration says, added and started
// bottom-up, removed top-down, requests travelling down through them, a
// failing member taking the stack down, and the stack's power following the
// power policy owner.
#include "fake_bus.h"
#include "layer_driver.h"

#include <plat/fault.h>
#include <plat/pnp_device.h>
#include <plat/pool.h>
#include <plat/registry.h>
#include <win32/windows.h>

#include <gtest/gtest.h>

namespace pnp = plat::pnp;
using Calls = std::vector<std::string>;

namespace {

// All nodes here share this path and with it one registry key, so what an installation writes
// there lasts until the registry is cleared.
constexpr char kPath[] = "ROOT\\STACK\\0";

// Runs each test against the process-wide layer settings and log, which therefore have to be reset
// before it. PnP events are kept separately under lock_, as they may come from other threads.
class StackTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::fault::Take();
        poolBefore_ = plat::pool::Total().allocations;
        for (LayerConfig& c : Layers().config) c = {};
        // Each layer completes a different control, which leaves IOCTL_LAYER_NOBODY for none of
        // them.
        Layers().config[LayerLower].handles = IOCTL_LAYER_LOWER;
        Layers().config[LayerFunction].handles = IOCTL_LAYER_FUNCTION;
        Layers().config[LayerUpper].handles = IOCTL_LAYER_UPPER;
        // Empties the log of calls from earlier tests.
        Layers().Take();
        token_ = pnp::Subscribe([this](const pnp::Event& e) {
            std::lock_guard<std::mutex> g(lock_);
            events_.push_back(e);
        });
    }

    void TearDown() override {
        // Some tests leave their node in place; Shutdown takes it down before the driver, pool and
        // fault checks.
        pnp::Shutdown();
        pnp::ClearDrivers();
        pnp::Unsubscribe(token_);
        EXPECT_EQ(pnp::LoadedDriverCount(), 0u);
        EXPECT_EQ(plat::pool::Total().allocations, poolBefore_) << plat::pool::Report();
        EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
        plat::registry::Clear();
    }

    // Several ids can be given, the more specific one first. Returns when the start has succeeded
    // or failed, so settings read at add time must be written before this call.
    pnp::Node* Create(std::vector<std::u16string> ids = {u"ROOT\\STACK"}) {
        bus_ = std::make_shared<FakeBus>(std::move(ids));
        pnp::Node* node = pnp::CreateNode(nullptr, kPath, bus_);
        pnp::WaitIdle();
        return node;
    }

    // Searches backwards for the newest event of a kind. The pointer leads into events_ and the
    // lock is released on return, so call it when the PnP manager is idle and use it before new
    // events can move the list.
    const pnp::Event* Last(pnp::EventKind kind) {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = events_.rbegin(); it != events_.rend(); ++it)
            if (it->kind == kind) return &*it;
        return nullptr;
    }

    std::shared_ptr<FakeBus> bus_;

private:
    std::mutex lock_;
    std::vector<pnp::Event> events_;
    int token_ = 0;
    std::uint64_t poolBefore_ = 0;
};

// Devices are added from the bottom up, so a filter attaches above what is already there.
const Calls kAdded = {"lower:Add", "func:Add", "upper:Add"};

Calls Join(std::initializer_list<Calls> parts) {
    Calls all;
    for (const Calls& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A driver's request through its kernel handle, waited for.
NTSTATUS SendThrough(pnp::Handle& handle, ULONG code, char* out) {
    pnp::Irp* irp = pnp::AllocateIrp(pnp::IrpMajor::DeviceControl, code, nullptr, 0, out, 1, KernelMode, handle.File());
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    // Installed before the send, since the request may complete on another thread or even before
    // Send returns.
    pnp::PushCompletion(irp, [&](pnp::Irp*) {
        std::lock_guard<std::mutex> g(lock);
        finished = true;
        // Notifies while holding the lock: the waiter can't return and destroy the local condition
        // variable until this callback has released it.
        done.notify_all();
    });
    handle.Send(irp);
    {
        std::unique_lock<std::mutex> g(lock);
        // The flag covers a completion that came before the wait, whose notification would
        // otherwise be missed.
        done.wait(g, [&] { return finished; });
    }
    // Output and status are taken from the request before FreeIrp ends its life.
    irp->CopyOutput(out, 1);
    const NTSTATUS status = irp->Status();
    pnp::FreeIrp(irp);
    return status;
}

// Keeps order while filtering: "D0Exit" picks "upper:D0Exit(4)" and leaves out "upper:Prepare".
Calls Only(const Calls& calls, const std::string& part) {
    Calls out;
    for (const auto& c : calls)
        if (c.find(part) != std::string::npos) out.push_back(c);
    return out;
}

// One member finishes its step before the next begins. The lower filter is prepared and in D0
// before the function driver is prepared, and on removal a member is powered down, released and
// cleaned up before the one below it is touched.
TEST_F(StackTest, StartsBottomUpAndIsRemovedTopDown) {
    RegisterLayerDrivers(u"ROOT\\STACK");
    pnp::Node* node = Create();
    ASSERT_TRUE(pnp::IsStarted(node));
    EXPECT_EQ(Layers().Take(), Join({kAdded,
                                     {"lower:Prepare", "lower:D0Entry(5)", "func:Prepare", "func:D0Entry(5)",
                                      "upper:Prepare", "upper:D0Entry(5)"}}));
    EXPECT_EQ(pnp::StackText(pnp::Stack(node)), "lower (lower filter) > func > upper (upper filter)");
    ASSERT_NE(Last(pnp::EventKind::Started), nullptr);
    EXPECT_NE(Last(pnp::EventKind::Started)->detail.find("lower (lower filter) > func > upper"), std::string::npos);

    pnp::RemoveNode(node);
    pnp::WaitIdle();
    EXPECT_EQ(Layers().Take(),
              (Calls{"upper:D0Exit(5)", "upper:Release", "upper:Cleanup", "func:D0Exit(5)", "func:Release",
                     "func:Cleanup", "lower:D0Exit(5)", "lower:Release", "lower:Cleanup"}));
    // Three drivers leave D0, yet the bus sees a single power-down, because the stack has one
    // power state.
    EXPECT_EQ(bus_->PowerStates(), (std::vector<DEVICE_POWER_STATE>{PowerDeviceD0, PowerDeviceD3}));
    EXPECT_EQ(pnp::LoadedDriverCount(), 0u);
}

TEST_F(StackTest, RequestsTravelDownUntilADriverCompletesThem) {
    struct Case {
        ULONG code;
        bool upperQueue;
        NTSTATUS status;
        char mark;
        Calls calls;
        bool reachesBus;
    };
    // IOCTL_LAYER_LOWER has function number 0x811, so all three layers log Ioctl(2065) before the
    // lower one answers 'L'. Without the upper queue the same control skips the upper log entry
    // but ends the same way, while the upper filter's own control finds no taker and reaches the
    // bus.
    const Case cases[] = {
        {IOCTL_LAYER_UPPER, true, STATUS_SUCCESS, 'U', {"upper:Ioctl(2067)"}, false},
        {IOCTL_LAYER_FUNCTION, true, STATUS_SUCCESS, 'F', {"upper:Ioctl(2066)", "func:Ioctl(2066)"}, false},
        {IOCTL_LAYER_LOWER, true, STATUS_SUCCESS, 'L', {"upper:Ioctl(2065)", "func:Ioctl(2065)", "lower:Ioctl(2065)"}, false},
        {IOCTL_LAYER_NOBODY, true, STATUS_NOT_SUPPORTED, 0,
         {"upper:Ioctl(2068)", "func:Ioctl(2068)", "lower:Ioctl(2068)"}, true},
        // A filter without a queue passes everything on.
        {IOCTL_LAYER_UPPER, false, STATUS_NOT_SUPPORTED, 0, {"func:Ioctl(2067)", "lower:Ioctl(2067)"}, true},
        {IOCTL_LAYER_LOWER, false, STATUS_SUCCESS, 'L', {"func:Ioctl(2065)", "lower:Ioctl(2065)"}, false},
    };
    RegisterLayerDrivers(u"ROOT\\STACK");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code & 0xFFF) + (c.upperQueue ? " with" : " without") + " the upper queue");
        // The queue is created while the device is added, so this takes effect only because every
        // case builds a new node.
        Layers().config[LayerUpper].queue = c.upperQueue;
        pnp::Node* node = Create();
        Layers().Take();
        char out = 0;
        // Starts at a value no case expects, which shows that even a failed request sets the
        // count.
        size_t information = 9;
        EXPECT_EQ(pnp::SendIoControl(node, c.code, nullptr, 0, &out, 1, &information), c.status);
        EXPECT_EQ(out, c.mark);
        EXPECT_EQ(information, c.mark ? 1u : 0u);
        EXPECT_EQ(Layers().Take(), c.calls);
        // The bus sees a control only when all layers have passed it on.
        EXPECT_EQ(bus_->IoControls(), c.reachesBus ? std::vector<ULONG>{c.code} : std::vector<ULONG>{});
        // The next case creates its node at the same path.
        pnp::RemoveNode(node);
        pnp::WaitIdle();
    }
}

TEST_F(StackTest, FilterPassesWhatItHasNoHandlerForAndTheFunctionDriverDoesNot) {
    RegisterLayerDrivers(u"ROOT\\STACK");
    Create();
    HANDLE h = CreateFileA(kLayerLink, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Drops the calls of the start, leaving the read alone in the log.
    Layers().Take();
    char data = 0;
    DWORD bytes = 0;
    // The upper filter's queue has no read handler: the read reaches the function driver.
    EXPECT_TRUE(ReadFile(h, &data, 1, &bytes, nullptr));
    EXPECT_EQ(data, 'F');
    EXPECT_EQ(Layers().Take(), Calls{"func:Read"});
    // Nobody handles writes; the function driver fails what it has no handler for.
    EXPECT_FALSE(WriteFile(h, &data, 1, &bytes, nullptr));
    // ERROR_INVALID_FUNCTION is the Win32 form of STATUS_INVALID_DEVICE_REQUEST.
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_FUNCTION});
    // The write ended in the function driver and wasn't forwarded to the bus.
    EXPECT_TRUE(bus_->IoControls().empty());
    CloseHandle(h);
}

TEST_F(StackTest, RequestorModeIsTheOriginatorsAndControlsNeedTheirAccess) {
    RegisterLayerDrivers(u"ROOT\\STACK");
    pnp::Node* node = Create();
    // A program's request, passed down by the upper filter, keeps user mode.
    HANDLE h = CreateFileA(kLayerLink, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // 9 is neither KernelMode (0) nor UserMode (1), so a matching value must have been written by
    // the driver.
    char mode = 9;
    DWORD bytes = 0;
    // Works on a write-only handle because this control is declared with FILE_ANY_ACCESS.
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_LAYER_MODE, nullptr, 0, &mode, 1, &bytes, nullptr));
    EXPECT_EQ(mode, UserMode);
    // The handle was opened without read access.
    Layers().Take();
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_LAYER_READ_ACCESS, nullptr, 0, &mode, 1, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_ACCESS_DENIED});
    // The refusal happens before the stack is entered: not even the upper filter logs the control.
    EXPECT_EQ(Layers().Take(), Calls{});
    CloseHandle(h);
    // The kernel's own request and a driver's through its open are kernel mode.
    mode = 9;
    EXPECT_EQ(pnp::SendIoControl(node, IOCTL_LAYER_MODE, nullptr, 0, &mode, 1, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(mode, KernelMode);
    std::shared_ptr<pnp::Handle> handle;
    // Opened for reading, unlike the handle above, so the control that needs read access now gets
    // through.
    ASSERT_EQ(pnp::OpenHandle(kLayerLink, GENERIC_READ, 0, &handle), STATUS_SUCCESS);
    EXPECT_EQ(handle->StackNode(), node);
    mode = 9;
    EXPECT_EQ(SendThrough(*handle, IOCTL_LAYER_MODE, &mode), STATUS_SUCCESS);
    EXPECT_EQ(mode, KernelMode);
    EXPECT_EQ(SendThrough(*handle, IOCTL_LAYER_READ_ACCESS, &mode), STATUS_SUCCESS);
    handle->Close();
}

TEST_F(StackTest, FailedAddOrStartTakesTheStackDown) {
    struct Case {
        const char* what;
        LayerIndex layer;
        bool add;
        Calls after;
    };
    // When the function driver's start fails, the upper filter was added but never started, so it
    // gets only Cleanup. The lower filter was already in D0 and goes through D0Exit and Release,
    // after the two above it are cleaned up. When an add fails, nothing has started, so cleanup
    // from the top down is all there is.
    const Case cases[] = {
        {"function driver's start", LayerFunction, false,
         {"lower:Prepare", "lower:D0Entry(5)", "func:Prepare", "func:Release", "upper:Cleanup", "func:Cleanup",
          "lower:D0Exit(5)", "lower:Release", "lower:Cleanup"}},
        {"upper filter's add", LayerUpper, true, {"upper:Cleanup", "func:Cleanup", "lower:Cleanup"}},
    };
    RegisterLayerDrivers(u"ROOT\\STACK");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Layers().config[c.layer].failAdd = c.add;
        Layers().config[c.layer].failPrepare = !c.add;
        pnp::Node* node = Create();
        EXPECT_FALSE(pnp::IsStarted(node));
        EXPECT_EQ(pnp::LastStartStatus(node), STATUS_UNSUCCESSFUL);
        // kAdded is complete in both cases, because the failing filter logs its Add after creating
        // the device and before returning the error.
        EXPECT_EQ(Layers().Take(), Join({kAdded, c.after}));
        EXPECT_EQ(pnp::LoadedDriverCount(), 0u);
        ASSERT_NE(Last(pnp::EventKind::StartFailed), nullptr);
        // The event names the driver that failed, not the one at the top of the stack.
        EXPECT_EQ(Last(pnp::EventKind::StartFailed)->driver, c.layer == LayerFunction ? "func" : "upper");
        EXPECT_TRUE(pnp::Stack(node).empty());
        // Removes the forced failure, so it doesn't carry over into the next case.
        Layers().config[c.layer] = {};
        pnp::RemoveNode(node);
        pnp::WaitIdle();
        // The next node uses the same path and must not find what this installation left in its
        // key.
        plat::registry::Clear();
    }
}

TEST_F(StackTest, StackComesFromTheNodesKeyAsTheInstallationWroteIt) {
    // The function driver's own INF adds no filters; the configuration put an
    // upper filter on the node; a generic INF loses to the one for the more
    // specific hardware id.
    pnp::DriverBinding generic;
    generic.service = "lower";
    generic.hardwareIdMatch = u"ROOT\\STACK";
    RegisterLayerDrivers(u"");
    pnp::RegisterDriver(generic);
    // Neither binding sets an entry point or filters. The entry points for "lower" and "func" were
    // registered under those service names by RegisterLayerDrivers above.
    pnp::DriverBinding specific = generic;
    specific.service = "func";
    specific.hardwareIdMatch = u"STACK&REV_2";
    pnp::RegisterDriver(specific);
    const std::string key = plat::registry::DeviceKeyPath(kPath);
    // Must be in the key before the node is created, as the stack is put together from it then.
    plat::registry::SetValue(key, "UpperFilters", plat::registry::Value::MultiString({u"upper"}));

    // The first id matches both bindings and the second only the generic one; "func" wins, so
    // "lower" doesn't become the function driver.
    pnp::Node* node = Create({u"ROOT\\STACK&REV_2", u"ROOT\\STACK"});
    ASSERT_TRUE(pnp::IsStarted(node));
    EXPECT_EQ(pnp::StackText(pnp::Stack(node)), "func > upper (upper filter)");
    // The installation records its choice of function driver in the node's key.
    EXPECT_EQ(plat::registry::GetValue(key, "Service")->AsString(), u"func");
    pnp::RemoveNode(node);
    pnp::WaitIdle();

    // A filter the database does not know fails the node before any driver loads.
    plat::registry::SetValue(key, "LowerFilters", plat::registry::Value::MultiString({u"missing"}));
    Layers().Take();
    node = Create({u"ROOT\\STACK&REV_2"});
    EXPECT_FALSE(pnp::IsStarted(node));
    EXPECT_EQ(pnp::LastStartStatus(node), STATUS_OBJECT_NAME_NOT_FOUND);
    // An empty log shows that no layer got as far as adding a device.
    EXPECT_EQ(Layers().Take(), Calls{});
    EXPECT_EQ(pnp::LoadedDriverCount(), 0u);
}

TEST_F(StackTest, PowerPolicyOwnerTakesTheWholeStackOutOfD0AndBack) {
    // Read while the device is added, so it has to be set before Create.
    Layers().config[LayerFunction].idleMs = 20;
    RegisterLayerDrivers(u"ROOT\\STACK");
    pnp::Node* node = Create();
    // The lower filter leaves D0 last, so once its exit is logged the other two are in the log as
    // well.
    Layers().WaitFor("lower:D0Exit", 1);
    pnp::WaitIdle();
    // The argument is 4 for an idle D3, not the 5 of a removal: the devices stay in place and can
    // come back.
    EXPECT_EQ(Only(Layers().Take(), "D0Exit"), (Calls{"upper:D0Exit(4)", "func:D0Exit(4)", "lower:D0Exit(4)"}));
    EXPECT_EQ(pnp::PowerState(node), PowerDeviceD3);

    // A request for the function driver's power-managed queue wakes the stack, bottom-up.
    char out = 0;
    EXPECT_EQ(pnp::SendIoControl(node, IOCTL_LAYER_FUNCTION, nullptr, 0, &out, 1, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(out, 'F');
    // The upper filter enters D0 last, so its entry marks the end of the wake-up.
    Layers().WaitFor("upper:D0Entry", 1);
    EXPECT_EQ(Only(Layers().Take(), "D0Entry"), (Calls{"lower:D0Entry(4)", "func:D0Entry(4)", "upper:D0Entry(4)"}));
    const auto states = bus_->PowerStates();
    // After the wake-up the 20 ms idle time may run out again and add another D3, so only the
    // first three states are compared.
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(std::vector<DEVICE_POWER_STATE>(states.begin(), states.begin() + 3),
              (std::vector<DEVICE_POWER_STATE>{PowerDeviceD0, PowerDeviceD3, PowerDeviceD0}));
}

}  // namespace
