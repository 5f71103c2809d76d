// Power references and S0 idle: the device leaves D0 after the idle time-out
// on the platform clock, and a power reference or a request to a
// power-managed queue brings it back.
#include "framework_fixture.h"

#include <plat/clock.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace {

// Guards gCalls, since the framework may run the callbacks on threads other than the test's.
std::mutex gLock;
std::vector<std::string> gCalls;

void Record(std::string call) {
    std::lock_guard<std::mutex> g(gLock);
    gCalls.push_back(std::move(call));
}

// Empties the list as it returns it, so every comparison covers only the calls since the last one.
std::vector<std::string> TakeCalls() {
    std::lock_guard<std::mutex> g(gLock);
    return std::exchange(gCalls, {});
}

NTSTATUS D0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE previous) {
    Record("D0Entry(" + std::to_string(previous) + ")");
    return STATUS_SUCCESS;
}

NTSTATUS D0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE target) {
    Record("D0Exit(" + std::to_string(target) + ")");
    return STATUS_SUCCESS;
}

NTSTATUS Suspend(WDFDEVICE) {
    Record("Suspend");
    return STATUS_SUCCESS;
}

NTSTATUS Restart(WDFDEVICE) {
    Record("Restart");
    return STATUS_SUCCESS;
}

void CompleteAtOnce(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
    // Recorded before completing: completion releases the sender, which may take the list straight
    // away.
    Record("Request");
    WdfRequestComplete(request, STATUS_SUCCESS);
}

class PowerTest : public FrameworkTest {
protected:
    // A device that idles after `idleMs` and answers device controls on a power-managed queue.
    void StartIdling(ULONG idleMs) {
        TakeCalls();
        Driver().pnp.EvtDeviceD0Entry = D0Entry;
        Driver().pnp.EvtDeviceD0Exit = D0Exit;
        Driver().pnp.EvtDeviceSelfManagedIoSuspend = Suspend;
        Driver().pnp.EvtDeviceSelfManagedIoRestart = Restart;
        // The time-out is captured by value because the callback is stored in the driver and must
        // not depend on this function's parameter.
        Driver().onAdd = [idleMs](WDFDEVICE device) {
            WDF_IO_QUEUE_CONFIG queue;
            WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchSequential);
            queue.EvtIoDeviceControl = CompleteAtOnce;
            NTSTATUS status = WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
            // With 0 no idle settings are assigned at all, so the device never idles out.
            if (!NT_SUCCESS(status) || idleMs == 0) return status;
            WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
            WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
            idle.IdleTimeout = idleMs;
            return WdfDeviceAssignS0IdleSettings(device, &idle);
        };
        Start();
        // 5 is WdfPowerDeviceD3Final, the state a device is in before its first start. "Restart"
        // is absent because it follows a suspend, and there has been none yet.
        EXPECT_EQ(TakeCalls(), std::vector<std::string>{"D0Entry(5)"});
    }

    void IdleOut(ULONG ms) {
        plat::clock::AdvanceMs(ms);
        // Polls the platform's own power state. That may change before the transition is fully
        // over, hence the WaitIdle after it.
        ASSERT_TRUE(Eventually([&] { return plat::pnp::PowerState(node_) == PowerDeviceD3; }));
        plat::pnp::WaitIdle();
    }
};

TEST_F(PowerTest, StopIdleCountsReferences) {
    StartIdling(0);
    EXPECT_EQ(plat::pnp::IdleReferences(node_), 0);
    EXPECT_EQ(WdfDeviceStopIdle(Device(), TRUE), STATUS_SUCCESS);
    EXPECT_EQ(WdfDeviceStopIdleWithTag(Device(), FALSE, 7), STATUS_SUCCESS);
    EXPECT_EQ(plat::pnp::IdleReferences(node_), 2);
    // A tagged reference is released with the tag it was taken with.
    WdfDeviceResumeIdleWithTag(Device(), 7);
    WdfDeviceResumeIdle(Device());
    EXPECT_EQ(plat::pnp::IdleReferences(node_), 0);
    plat::clock::AdvanceMs(60000);  // idle not enabled: stays in D0
    plat::pnp::WaitIdle();
    EXPECT_EQ(plat::pnp::PowerState(node_), PowerDeviceD0);
}

TEST_F(PowerTest, IdleTimeoutLeavesD0AndStopIdleReturns) {
    StartIdling(2000);
    // Half the time-out: still in D0. The next 1000 ms complete the 2000.
    plat::clock::AdvanceMs(1000);
    plat::pnp::WaitIdle();
    EXPECT_EQ(plat::pnp::PowerState(node_), PowerDeviceD0);
    IdleOut(1000);
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"Suspend", "D0Exit(4)"}));
    EXPECT_EQ(bus_->PowerStates().back(), PowerDeviceD3);

    // TRUE waits for D0, so the state and the calls can be checked without another wait.
    EXPECT_EQ(WdfDeviceStopIdle(Device(), TRUE), STATUS_SUCCESS);
    EXPECT_EQ(plat::pnp::PowerState(node_), PowerDeviceD0);
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"D0Entry(4)", "Restart"}));
    plat::clock::AdvanceMs(5000);  // a reference is held: no idling
    plat::pnp::WaitIdle();
    EXPECT_EQ(plat::pnp::PowerState(node_), PowerDeviceD0);

    WdfDeviceResumeIdle(Device());
    // The whole 2000 ms are needed again: the idle period starts when the last reference is
    // dropped, however long the device had been quiet.
    IdleOut(2000);
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"Suspend", "D0Exit(4)"}));
}

TEST_F(PowerTest, RequestToAPowerManagedQueueWakesTheDevice) {
    StartIdling(2000);
    IdleOut(2000);
    TakeCalls();
    EXPECT_EQ(plat::pnp::SendIoControl(node_, 0x220000, nullptr, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
    // Held until D0 entry; the queue resumes alongside self-managed I/O.
    plat::pnp::WaitIdle();
    auto calls = TakeCalls();
    // Stops the test here if a call is missing, before the indexing below.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "D0Entry(4)");
    // Only D0 entry has a fixed place. "Request" and "Restart" may come in either order, so they
    // are sorted: 'q' precedes 's', which gives "RequestRestart" for both.
    std::sort(calls.begin() + 1, calls.end());
    EXPECT_EQ(calls[1] + calls[2], "RequestRestart");
    IdleOut(2000);  // idles again once the request is done
}

}  // namespace
